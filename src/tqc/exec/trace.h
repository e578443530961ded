// Tracing of Taqen execution: one indented line for every call of a Taqen
// function, method, C binding or remote function with its arguments, and one
// for every return with its result.
//
// Tracing is on for everything or for chosen names: modules, functions,
// "module:function" pairs, the traced value types ("compver", "bindsite",
// "array", "table") and "type:method" pairs. It starts from KIV_TRACE at the
// first execution context, from the host's start-up request, from signal 25
// (a toggle: SIGUSR1, which scripts number 30) and from the Taqen library. Functions that read
// passwords are never traced, and the arguments of calls that carry secrets are masked.
#pragma once

#include <csignal>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tqc/value/dval.h"

// The trace toggle: the runtime's signal 25, the script signal 30 of the
// process bindings' signal map. Scripts cannot register a callback for it.
inline constexpr int EXEC_TRACE_TOGGLE_SIGNAL = SIGUSR1;

struct XCON;

// ---- state ------------------------------------------------------------------------
// Everything on (the flush flag is read from KIV_TRACE_FLUSH).
void exec_start_trace();
// Everything off; the traced names are forgotten too.
void exec_stop_trace();
bool exec_trace_is_set();
// Traces one name; false with 4303 when it names no loaded module, function,
// traced type or method of one (or is longer than 259 characters).
bool exec_start_ftrace(std::string_view name);
bool exec_stop_ftrace(std::string_view name);
bool exec_ftrace_is_set(std::string_view name);
// The traced names, in table order.
std::vector<std::string> exec_traced_funcs();
// Elements printed per array or table (3 at start).
void exec_set_trace_length(int n);
int exec_get_trace_length();
// The value-dump switches of the Taqen library: this system has no value
// dump, so starting and stopping do nothing and the test answers false.
inline void exec_start_dump() {}
inline void exec_stop_dump() {}
inline bool exec_dump_is_set() {
    return false;
}
// The host's start-up request: a target traced once the first execution
// context exists ("all" for everything). Set before any context is made.
void exec_startup_trace(std::string_view target);

// Called once by the first execution context: the start-up request,
// KIV_TRACE and the signal-25 toggle.
void exec_trace_first_create();
// True when anything at all is traced: callers skip all trace work otherwise.
bool exec_trace_active();
// Whether a call of module:function (a type name for a method) is traced.
bool exec_trace_wanted(std::string_view module, std::string_view function);
// The trace toggle of signal 25.
void exec_trace_toggle();

// ---- output -----------------------------------------------------------------------
// Where trace lines go and how each is stamped. The Taqen I/O module plugs
// in the personal log; by default: standard output and the log stamp
// "%m/%d/%Y %H:%M:%S (ms) ".
struct TraceIo {
    std::FILE* (*stream)();
    std::string (*timestamp)();
};
void exec_set_trace_io(const TraceIo& io);
std::FILE* exec_trace_stream();
std::string exec_trace_timestamp();

// The printed form of a value ("int(3)", "string(abc)", "array[int(1), ...]").
std::string exec_trace_value(const DVAL* cell);

// The kinds of traced calls and their line heads:
//   Taqen   "calling m:f(args)"           "return from m:f(args): result"
//   method  "calling <receiver>:name(args)" "return from <receiver>:name(args): result"
//   C       "calling C:name(args)"        "return from C:name(): result"
//   remote  "calling remote m:f(args)"    "return from f: result"
enum class TraceKind { Taqen, Method, C, Remote };

struct TraceCall {
    TraceKind kind;
    std::string head;               // "m:f", "<receiver>:name", "C:name", "m:f" / "f" for remote
    std::vector<std::string> args;  // printed arguments (already masked)
};
// Prints the call line and raises the depth.
void exec_trace_call(const TraceCall& call);
// Prints the return line (result nullptr: none; hide_result: the result is
// not shown) and lowers the depth.
void exec_trace_return(const TraceCall& call, const DVAL* result, bool hide_result = false);
// A traced call failed: no return line, the depth goes back.
void exec_trace_unwind();
// The printed arguments, masked where bit i of secret is set.
std::vector<std::string> exec_trace_args(std::span<const DVAL* const> args, unsigned secret = 0);

// Whether the C binding of this function name (after "module:") is never
// traced, and whether its result is hidden.
bool exec_trace_ccall_hidden(std::string_view function);
bool exec_trace_ccall_result_hidden(std::string_view module, std::string_view function);

// The hooks of the instruction loop: a Taqen call begins / returns.
bool exec_trace_call_begin(const XCON* callee);
void exec_trace_call_return(const XCON* callee, const DVAL* result);
// An abort or report line: written stamped to the trace stream when that is
// not standard output; false when it is (the caller pushes it instead).
bool exec_trace_report_line(const char* text);
