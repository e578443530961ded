// Process control for Taqen (module tqclib): running programs and waiting
// for them, collecting their output, background starts with output sent to
// files, children behind pipes (a table of MAX_PIPES slots), and Taqen
// callbacks for the exit of a child or the arrival of a signal.
//
// Programs run from argument vectors; a call that takes a user's command
// line splits it with plat_split_command and runs the words, never through
// a shell. Every child started here is tracked by pid with a status of its
// own: only those children are ever reaped, so code elsewhere that waits
// for its own children never loses them, and waits for different children
// (nested ones included) never disturb each other.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int MAX_PIPES = 10;

// Open-pipe flags.
enum PipeFlag : int {
    PIPE_REQUIRED = 1,   // must accompany PIPE_OUT and PIPE_ERR
    PIPE_IN = 2,         // a pipe to the child's standard input
    PIPE_OUT = 4,        // a pipe from its standard output
    PIPE_ERR = 8,        // a separate pipe from its error output
    PIPE_KEEP_ERR = 16,  // without PIPE_ERR: error output stays ours
};

// Background-start flags.
enum AsyncFlag : int {
    ASYNC_INHERIT = 1,
    ASYNC_APPEND = 2,
    ASYNC_SHOW = 0x100,
    ASYNC_HIDE = 0x200,
};

// Adds the module's process-control table to the master list.
void bindings_register_tqclib_proc();

// The Linux signal of a Taqen signal number (1 to 31, the numbering the
// scripts use); -1 for a number without one.
int Unix_map_signal(int script_signal);

// Prints "op: Cannot execute command 'command': <text of errno>" on stderr.
void Tqclib_perror_exec(const char* op, std::string_view command);

// Runs a user's command line and waits; the wait status, or -1 after
// Tqclib_perror_exec when it cannot be started.
int Tqclib_exec_system_hide_impl(std::string_view command);
// Starts program (with its argument vector, whose first word is replaced by
// program; or, with args null, the words of the command line program) with
// output and error output sent to the named files ("" leaves a stream
// alone). The pid, or -1 after Tqclib_perror_exec.
int Tqclib_exec_async_common(std::string_view program, const std::vector<std::string>* args,
                             const char* out, const char* err, int flags);
// Starts as above with ASYNC_SHOW (and ASYNC_APPEND) and waits; the wait
// status or -1.
int Tqclib_exec_serial_common(std::string_view program, const std::vector<std::string>& args,
                              const char* out, const char* err, bool append);
// Starts a child with the pipes the flags ask for in the lowest free slot;
// the slot, or -1 (all slots taken, or after a message).
int Tqclib_open_pipe_common(std::string_view program, const std::vector<std::string>* args,
                            int flags);

// ---- children -------------------------------------------------------------------
// Tracks a child this process started, so that its status is kept for it.
void proc_child_track(pid_t pid);
// Records the exits of the tracked children that have ended; run before
// every start. Ended children nobody took are kept up to a bound, beyond
// which the records of the lowest process ids go.
void callback_init_sigchld();
// Drops what is kept under pid: the record of an earlier process that had
// the same id. Run when a child is started.
void callback_forget_child(pid_t pid);
// Registers module:function for the exit of a tracked child (an empty
// module removes it); a child that has already ended is reported at the
// next delivery. 1, or 0 for a process that is not a child started here.
int callback_register_child(pid_t pid, std::string_view module, std::string_view function);
// Registers module:function for the Taqen signal number sig (an empty
// module removes it) and catches the signal either way. Child exits, the
// trace toggle, fault signals and numbers without a signal are refused: 0
// with the reason in why (when given); else 1.
int callback_register_signal(int sig, std::string_view module, std::string_view function,
                             std::string* why = nullptr);
// Waits for a tracked child and forgets it: its wait status, or nullopt
// with errno ECHILD for a pid that is not tracked. With the serve flag set
// and a serve hook installed, the hook runs between checks.
std::optional<int> callback_wait_child(pid_t pid);
// Whether waits serve remote calls meanwhile.
void callback_set_wait_serve(bool on);
bool callback_get_wait_serve();
// One pass of the remote-call event loop without waiting, installed by the
// program that serves calls.
using ProcServeFn = void (*)();
void proc_set_serve_hook(ProcServeFn fn);
// Runs the serve hook once when one is installed.
void proc_serve_once();
// Reaps the tracked children that have ended and delivers the pending
// child-exit and signal callbacks (Taqen functions called with two ints:
// pid and status, or the signal number twice). Run from the event loop.
void callback_run_pending();
// The milliseconds until callback_run_pending must run again to notice a
// child's exit in time: -1 when no child's exit has a callback.
int callback_next_due_ms();
// Called (on the signal watcher's thread) when a signal with a callback
// arrived, to end the event loop's wait.
using ProcWakeFn = void (*)();
void proc_set_wake_hook(ProcWakeFn fn);
// How a program that serves remote calls delivers the callbacks: as one-way
// calls to its own address, made with the privilege that was active when
// the callback was registered, so that a callback is served like any call
// (and must be a public function). Without hooks (or when a send fails) the
// callback is called directly.
struct ProcEventHooks {
    bool (*send)(const std::string& module, const std::string& function, int a, int b,
                 std::int32_t privilege);
    std::int32_t (*privilege)();  // the privilege active now
};
void proc_set_event_hooks(const ProcEventHooks& hooks);
// The number of tracked children (running or ended and not yet taken).
int proc_child_count();
