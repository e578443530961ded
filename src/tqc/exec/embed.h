// The embedding interface: how C code runs Taqen functions.
//
// A call names a module and a function, passes its arguments as value cells
// in an argument block (TQCARGS) or as typed C values (interp_callf), and
// gets the result as a value cell owned by a context the caller names, or as
// a C value. Each call builds a fresh execution stack and context; the link
// of a module and function pair is resolved once and cached.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emi/msgno.h"
#include "tqc/value/dval.h"
#include "util/mtx.h"

struct OSET;

inline constexpr int INTERP_MAXARGS = 20;
inline constexpr const char* INIT_FUNC_NAME = "__INIT__";

// Installs the services around the executor core: the C-call bridge and
// the method families in the handler table, and the trace, profiler and
// module-initialisation hooks. Hosts call it once before running anything;
// a handler or hook installed before it (the remote-call service's, a
// program's own) stays in place, and only the empty ones are filled.
void interp_init();

// ---- argument blocks ------------------------------------------------------------------

struct TQCARGS {
    MTXID mtx;  // the block's own context: every value the adders make lives here
    int numargs;
    DVAL args[INTERP_MAXARGS];
};

// A block in a new context under parent; nullptr after 3005.
TQCARGS* interp_args_create(MTXID parent);
// Closes the block's context: the block and every value the adders made.
bool interp_args_destroy(TQCARGS* args);
MTXID interp_args_mtx(const TQCARGS* args);
// The adders append one argument each (a 21st is a fatal assertion).
// The cell's words as they are: the caller keeps its heap part alive.
bool interp_args_add_dval(TQCARGS* args, const DVAL* cell);
// Every element of an initialised array as an argument of its own.
bool interp_args_add_array(TQCARGS* args, const DVAL* array);
// An integral (or void) value; bt 15 gives an unassigned generic.
bool interp_args_add_int(TQCARGS* args, std::int32_t value, int bt = BT_INTEGER);
// An integral value held by a generic cell.
bool interp_args_add_generic(TQCARGS* args, std::int32_t value, int bt);
bool interp_args_add_float(TQCARGS* args, double value);
bool interp_args_add_string(TQCARGS* args, std::string_view text);
// Arrays built in the block's context; false when memory runs out.
bool interp_args_add_cary(TQCARGS* args, std::span<const std::int32_t> values, int bt);
bool interp_args_add_fltv(TQCARGS* args, std::span<const float> values);
bool interp_args_add_strv(TQCARGS* args, std::span<const std::string_view> texts);

// ---- calls ----------------------------------------------------------------------------

// Runs module:function (the module by id, or by name with modid -1) with the
// block's arguments. check: the arguments are matched against the declared
// parameters (3002, 3003, 3004) and converted where needed. The value lands
// in result, its heap part owned by result_mtx; a null result calls the
// function as a procedure. False after messages, which stay on the stack.
bool interp_call(MTXID result_mtx, OSET* oset, int modid, const char* module, const char* function,
                 TQCARGS* args, bool check, DVAL* result);
// As interp_call with a result, for a result context that the caller closes
// right after the call (a served request's): the function allocates in it,
// not in a context of its own, so that its result is taken in place. What
// its locals held stays there until that close.
bool interp_call_within(MTXID result_mtx, OSET* oset, int modid, const char* module,
                        const char* function, TQCARGS* args, bool check, DVAL* result);
// A cached link, as interp_known_link hands it out; it stays valid until
// interp_forget_module drops its module's links.
struct InterpLink;
// As interp_call_within, for a function whose cached link the caller just
// found: the call runs it without looking the pair up again.
bool interp_call_linked(MTXID result_mtx, OSET* oset, InterpLink* link, TQCARGS* args, bool check,
                        DVAL* result);
// Runs the module's "__INIT__" once (the init-done flag is set first).
bool interp_run_init(OSET* oset, int modid, const char* module);
// The number of interp_call invocations so far.
unsigned interp_call_count();
// Drops every cached link into the module; needed before it is replaced.
void interp_forget_module(std::string_view module);
// Counts the drops of interp_forget_module: a link handed out while it had
// one value stays valid while it keeps that value.
unsigned interp_link_epoch();
// The cached link of module's function, when a call of it was linked: then
// the function is a public global one of that module (the link looks for no
// other). nullptr says nothing; it looks nothing up. A call by the link
// completes what the cache keeps of the function.
InterpLink* interp_known_link(std::string_view module, std::string_view function);

// ---- calls with C values -----------------------------------------------------------------

// One argument of interp_callf, typed by its constructor.
struct CallfArg {
    enum class Kind { Int, Float, Text, IntArray, FloatArray, TextArray, Cell };
    Kind kind;
    int bt = BT_INTEGER;  // Int: its base type; IntArray: the element type
    std::int32_t i = 0;
    double f = 0;
    std::string_view text;
    std::span<const std::int32_t> ints;
    std::span<const float> floats;
    std::span<const std::string_view> texts;
    const DVAL* cell = nullptr;

    CallfArg(std::int32_t v, int basetype = BT_INTEGER) : kind(Kind::Int), bt(basetype), i(v) {}
    CallfArg(bool v) : kind(Kind::Int), bt(BT_BOOLEAN), i(v ? 1 : 0) {}
    CallfArg(double v) : kind(Kind::Float), f(v) {}
    CallfArg(const char* v) : kind(Kind::Text), text(v) {}
    CallfArg(std::string_view v) : kind(Kind::Text), text(v) {}
    CallfArg(const std::string& v) : kind(Kind::Text), text(v) {}
    template <std::size_t N>
    CallfArg(std::span<const std::int32_t, N> v, int elem = BT_INTEGER)
        : kind(Kind::IntArray), bt(elem), ints(v) {}
    template <std::size_t N>
    CallfArg(std::span<const float, N> v) : kind(Kind::FloatArray), floats(v) {}
    template <std::size_t N>
    CallfArg(std::span<const std::string_view, N> v) : kind(Kind::TextArray), texts(v) {}
    CallfArg(const DVAL* v) : kind(Kind::Cell), cell(v) {}
};
using CallfArgs = std::initializer_list<CallfArg>;

// Calls module:function in the process-wide object set and hands back its
// result as a C value. Each form is false when the call fails or the result
// is not of the type asked for (integral results: base type bt; a generic
// value counts as 15).
bool interp_callf(std::string_view module, std::string_view function, CallfArgs args = {});
bool interp_callf(std::int32_t* out, int bt, std::string_view module, std::string_view function,
                  CallfArgs args = {});
bool interp_callf(float* out, std::string_view module, std::string_view function,
                  CallfArgs args = {});
bool interp_callf(std::string* out, std::string_view module, std::string_view function,
                  CallfArgs args = {});
// Array results of integral elements of base type elem (1 to 10).
bool interp_callf(std::vector<std::int32_t>* out, int elem, std::string_view module,
                  std::string_view function, CallfArgs args = {});
bool interp_callf(std::vector<float>* out, std::string_view module, std::string_view function,
                  CallfArgs args = {});
bool interp_callf(std::vector<std::string>* out, std::string_view module, std::string_view function,
                  CallfArgs args = {});
