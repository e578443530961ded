// Process control for Taqen: the tracked children, the pipe table, signal
// callbacks and the tqclib keys built on them.
#include "tqc/bindings/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>

#include "platform/process.h"
#include "platform/signals.h"
#include "tqc/bindings/fileio.h"
#include "tqc/exec/ccall.h"
#include "tqc/exec/embed.h"
#include "tqc/exec/trace.h"

namespace {

// ---- tracked children ---------------------------------------------------------------

struct Child {
    bool ended = false;
    int status = 0;
    std::string module;  // exit callback, when module is not empty
    std::string function;
    std::int32_t privilege = 0;  // active when the callback was registered
};

// Ended children whose status nobody took are kept up to this many; beyond
// that the records of the lowest process ids are dropped.
constexpr std::size_t kMaxEnded = 1024;
// How often the event loop looks for the exit of a child with a callback.
constexpr int kChildCheckMs = 10;

std::map<pid_t, Child> children;
bool wait_serve = false;
ProcServeFn serve_hook = nullptr;

void reap(pid_t pid, Child& c) {
    if (c.ended) return;
    std::optional<int> st = plat_try_wait(pid);
    if (st) {
        c.ended = true;
        c.status = *st;
    } else if (errno != 0) {
        // Not ours after all (someone reaped it): it can never report.
        c.ended = true;
        c.status = -1;
    }
}

void trim_ended() {
    std::size_t ended = 0;
    for (auto& [pid, c] : children) ended += c.ended && c.module.empty();
    for (auto it = children.begin(); ended > kMaxEnded && it != children.end();) {
        if (it->second.ended && it->second.module.empty()) {
            it = children.erase(it);
            --ended;
        } else {
            ++it;
        }
    }
}

// Blocks until the child may have ended or timeout_ms passed.
void await_child(pid_t pid, int timeout_ms) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd p{fd, POLLIN, 0};
    poll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, timeout_ms);
    if (fd >= 0) close(fd);
}

// ---- signals ----------------------------------------------------------------------

struct SignalCallback {
    std::atomic<int> pending{0};
    std::string module;
    std::string function;
    std::int32_t privilege = 0;
};

ProcEventHooks event_hooks{};

std::int32_t active_privilege() {
    return event_hooks.privilege ? event_hooks.privilege() : 0;
}
SignalCallback signal_callbacks[32];  // by Taqen signal number
// Set after a count above grew: the event loop looks at the counts only
// then, as it passes here before every wait.
std::atomic<bool> any_signal_pending{false};

// Linux signal -> Taqen number, read by the watcher thread.
std::atomic<int> script_of[65];

// Ends the event loop's wait, so that the callback runs without delay.
std::atomic<ProcWakeFn> wake_hook{nullptr};

void on_signal(int signo) {
    if (signo > 0 && signo < 65 && script_of[signo] > 0) {
        signal_callbacks[script_of[signo]].pending.fetch_add(1);
        any_signal_pending.store(true);
        if (ProcWakeFn wake = wake_hook.load()) wake();
    }
}

// ---- command lines and vectors ------------------------------------------------------

std::vector<std::string> make_argv(std::string_view program, const std::vector<std::string>* args) {
    if (!args) return plat_split_command(program);
    std::vector<std::string> argv{std::string(program)};
    for (std::size_t i = 1; i < args->size(); ++i) argv.push_back((*args)[i]);
    return argv;
}

std::vector<std::string> to_strings(std::span<const char* const> v) {
    return {v.begin(), v.end()};
}

const char* name_or_null(const char* s) {
    return s && *s ? s : nullptr;
}

// ---- the pipe table -----------------------------------------------------------------

struct PipeSlot {
    Fd in;   // write end to the child's standard input
    Fd out;  // read end of its standard output
    Fd err;  // read end of its error output
    pid_t pid = 0;
    bool eof = false;
};
PipeSlot pipes[MAX_PIPES];

PipeSlot* slot_get(const CCALLREC& rec, int pinx) {
    if (pinx >= 0 && pinx < MAX_PIPES && pipes[pinx].pid != 0) return &pipes[pinx];
    bindings_refuse(rec, "no open pipe " + std::to_string(pinx));
    return nullptr;
}

// Writes all of text to fd; a child that closed its input gives EPIPE, not
// SIGPIPE: the signal is held during the write and a pending one consumed.
bool write_all(int fd, std::string_view text) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    bool ok = true;
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!ok && errno == EPIPE) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

// ---- the keys -----------------------------------------------------------------------

int Tqclib_get_errno() {
    return errno;
}

std::string Tqclib_get_errtxt(int n) {
    return std::strerror(n >= 1 && strerrorname_np(n) ? n : errno);
}

void Tqclib_signal_notify(CCALLREC& rec, int sig, std::string_view module,
                          std::string_view function) {
    std::string why;
    if (!callback_register_signal(sig, module, function, &why)) bindings_refuse(rec, why);
}

void Tqclib_process_notify(CCALLREC& rec, int pid, std::string_view module,
                           std::string_view function) {
    if (!callback_register_child(pid, module, function)) {
        bindings_refuse(rec, "process " + std::to_string(pid) + " is not a child started here");
    }
}

std::string Tqclib_exec_cmd(std::string_view command) {
    auto message = [&] {
        return "Tqclib_exec_cmd: Cannot execute command '" + std::string(command) + "'\n";
    };
    std::vector<std::string> argv = plat_split_command(command);
    std::optional<std::string> text;
    callback_init_sigchld();
    if (command.starts_with("echo $HOME/")) {
        errno = ENOTSUP;
    } else {
        text = plat_run_capture(argv);
    }
    if (!text) {
        Tqclib_perror_exec("Tqclib_exec_cmd", command);
        return message();
    }
    return *text;
}

std::string Tqclib_exec_cmd_input(std::string_view, std::string_view) {
    return "";
}

int Tqclib_exec_pipe(std::string_view, std::string_view) {
    return -1;
}

int Tqclib_open_pipe(std::string_view command, int flags) {
    return Tqclib_open_pipe_common(command, nullptr, flags);
}

int Tqclib_open_pipev(std::string_view program, std::span<const char* const> args, int flags) {
    std::vector<std::string> v = to_strings(args);
    return Tqclib_open_pipe_common(program, &v, flags);
}

int Tqclib_pipe_get_pid(CCALLREC& rec, int pinx) {
    PipeSlot* s = slot_get(rec, pinx);
    return s ? s->pid : 0;
}

void Tqclib_put_pipe(CCALLREC& rec, std::string_view text, int pinx) {
    PipeSlot* s = slot_get(rec, pinx);
    if (s && s->in.valid()) write_all(s->in.get(), text);
}

std::string Tqclib_get_pipe(CCALLREC& rec, int pinx, int max) {
    PipeSlot* s = slot_get(rec, pinx);
    if (!s || s->eof || !s->out.valid()) return "";
    if (max <= 0 || max > 4095) max = 4095;
    char buf[4096];
    ssize_t n;
    do {
        n = read(s->out.get(), buf, static_cast<std::size_t>(max));
    } while (n < 0 && errno == EINTR);
    if (n == 0) s->eof = true;
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// The stream reads its own duplicate of the output end, so that closing
// the slot and closing the stream each close one descriptor.
int Tqclib_pipe_out_stream(CCALLREC& rec, int pinx, std::string_view mode) {
    PipeSlot* s = slot_get(rec, pinx);
    if (!s) return 0;
    if (!s->out.valid()) {
        bindings_refuse(rec, "pipe " + std::to_string(pinx) + " has no output");
        return 0;
    }
    Fd dup(fcntl(s->out.get(), F_DUPFD_CLOEXEC, 0));
    FILE* fp = dup.valid() ? fdopen(dup.get(), std::string(mode).c_str()) : nullptr;
    if (!fp) {
        bindings_refuse(rec,
                        std::string("cannot open a stream on the pipe: ") + std::strerror(errno));
        return 0;
    }
    dup.release();
    return Tqcio_stream_add(fp);
}

int Tqclib_pipe_eof(CCALLREC& rec, int pinx) {
    PipeSlot* s = slot_get(rec, pinx);
    return s && s->eof ? 1 : 0;
}

void Tqclib_close_pipe(CCALLREC& rec, int pinx) {
    if (PipeSlot* s = slot_get(rec, pinx)) *s = PipeSlot();
}

int Tqclib_exec_system(std::string_view command) {
    return Tqclib_exec_system_hide_impl(command);
}

int Tqclib_exec_system2(std::string_view command) {
    callback_init_sigchld();
    pid_t pid = plat_spawn(plat_split_command(command));
    if (pid < 0) {
        Tqclib_perror_exec("Tqclib_exec_system2", command);
        return -1;
    }
    proc_child_track(pid);
    bool saved = wait_serve;
    wait_serve = true;
    std::optional<int> st = callback_wait_child(pid);
    wait_serve = saved;
    return st.value_or(-1);
}

std::string Tqclib_exec_sync(std::string_view program, std::span<const char* const> args) {
    std::vector<std::string> v = to_strings(args);
    callback_init_sigchld();
    std::optional<std::string> text = plat_run_capture(make_argv(program, &v));
    if (!text) {
        Tqclib_perror_exec("Tqclib_exec_sync", program);
        return "Tqclib_exec_sync: Cannot execute command '" + std::string(program) + "'\n";
    }
    if (text->size() >= static_cast<std::size_t>(TQCIO_MAX_FILE)) {
        std::fprintf(stderr, "Output of '%.*s' is too big (%zu) to be read into memory\n",
                     static_cast<int>(program.size()), program.data(), text->size());
        return "";
    }
    return *text;
}

int async_keyed(std::string_view program, std::span<const char* const> args, const char* out,
                const char* err, int flags) {
    std::vector<std::string> v = to_strings(args);
    return Tqclib_exec_async_common(program, &v, out, err, flags);
}

int Tqclib_exec_async(std::string_view p, std::span<const char* const> a, const char* o,
                      const char* e) {
    return async_keyed(p, a, o, e, ASYNC_SHOW);
}

int Tqclib_exec_async_append(std::string_view p, std::span<const char* const> a, const char* o,
                             const char* e) {
    return async_keyed(p, a, o, e, ASYNC_SHOW | ASYNC_APPEND);
}

int Tqclib_exec_async_hide(std::string_view p, std::span<const char* const> a, const char* o,
                           const char* e) {
    return async_keyed(p, a, o, e, ASYNC_HIDE);
}

int Tqclib_exec_async_ex(std::string_view p, std::span<const char* const> a, const char* o,
                         const char* e, std::span<const char* const> options) {
    static constexpr struct {
        std::string_view word;
        int flag;
    } kOptions[] = {{"inherit", ASYNC_INHERIT},
                    {"append", ASYNC_APPEND},
                    {"show", ASYNC_SHOW},
                    {"hide", ASYNC_HIDE}};
    int flags = 0;
    for (const char* w : options) {
        for (const auto& opt : kOptions) {
            if (opt.word == w) flags |= opt.flag;
        }
    }
    return async_keyed(p, a, o, e, flags);
}

int Tqclib_exec_async_str(std::string_view command, const char* o, const char* e) {
    return Tqclib_exec_async_common(command, nullptr, o, e, ASYNC_SHOW);
}

int Tqclib_exec_serial(std::string_view p, std::span<const char* const> a, const char* o,
                       const char* e) {
    return Tqclib_exec_serial_common(p, to_strings(a), o, e, false);
}

int Tqclib_exec_serial_append(std::string_view p, std::span<const char* const> a, const char* o,
                              const char* e) {
    return Tqclib_exec_serial_common(p, to_strings(a), o, e, true);
}

template <auto Fn>
bool guarded(CCALLREC& rec, std::span<const CcallArg> args) {
    bindings_refused_reset();
    bool ok = ccall_bind<Fn>()(rec, args);
    return ok && !bindings_refused();
}

constexpr CcallEntry kProcTable[] = {
    {"tqclib:Tqclib_get_errno", guarded<&Tqclib_get_errno>},
    {"tqclib:Tqclib_get_errtxt", guarded<&Tqclib_get_errtxt>},
    {"tqclib:Tqclib_signal_notify", guarded<&Tqclib_signal_notify>},
    {"tqclib:Tqclib_process_notify", guarded<&Tqclib_process_notify>},
    {"tqclib:Tqclib_exec_cmd", guarded<&Tqclib_exec_cmd>},
    {"tqclib:Tqclib_exec_cmd_input", guarded<&Tqclib_exec_cmd_input>},
    {"tqclib:Tqclib_exec_pipe", guarded<&Tqclib_exec_pipe>},
    {"tqclib:Tqclib_open_pipe", guarded<&Tqclib_open_pipe>},
    {"tqclib:Tqclib_open_pipev", guarded<&Tqclib_open_pipev>},
    {"tqclib:Tqclib_pipe_get_pid", guarded<&Tqclib_pipe_get_pid>},
    {"tqclib:Tqclib_put_pipe", guarded<&Tqclib_put_pipe>},
    {"tqclib:Tqclib_get_pipe", guarded<&Tqclib_get_pipe>},
    {"tqclib:Tqclib_pipe_out_stream", guarded<&Tqclib_pipe_out_stream>},
    {"tqclib:Tqclib_pipe_eof", guarded<&Tqclib_pipe_eof>},
    {"tqclib:Tqclib_close_pipe", guarded<&Tqclib_close_pipe>},
    {"tqclib:Tqclib_exec_system", guarded<&Tqclib_exec_system>},
    {"tqclib:Tqclib_exec_system_hide", guarded<&Tqclib_exec_system_hide_impl>},
    {"tqclib:Tqclib_exec_system2", guarded<&Tqclib_exec_system2>},
    {"tqclib:Tqclib_exec_sync", guarded<&Tqclib_exec_sync>},
    {"tqclib:Tqclib_exec_async", guarded<&Tqclib_exec_async>},
    {"tqclib:Tqclib_exec_async_daemon", guarded<&Tqclib_exec_async>},
    {"tqclib:Tqclib_exec_async_append", guarded<&Tqclib_exec_async_append>},
    {"tqclib:Tqclib_exec_async_hide", guarded<&Tqclib_exec_async_hide>},
    {"tqclib:Tqclib_exec_async_ex", guarded<&Tqclib_exec_async_ex>},
    {"tqclib:Tqclib_exec_async_str", guarded<&Tqclib_exec_async_str>},
    {"tqclib:Tqclib_exec_serial", guarded<&Tqclib_exec_serial>},
    {"tqclib:Tqclib_exec_serial_append", guarded<&Tqclib_exec_serial_append>},
};

}  // namespace

void bindings_register_tqclib_proc() {
    ccall_add_table(kProcTable);
}

int Unix_map_signal(int script_signal) {
    static constexpr struct {
        int script;
        int linux_sig;
    } kSignals[] = {{1, SIGHUP},   {2, SIGINT},   {3, SIGQUIT},  {4, SIGILL},   {8, SIGFPE},
                    {11, SIGSEGV}, {13, SIGPIPE}, {14, SIGALRM}, {15, SIGTERM}, {19, SIGCONT},
                    {20, SIGCHLD}, {22, SIGTTOU}, {30, SIGUSR1}, {31, SIGUSR2}};
    for (const auto& s : kSignals) {
        if (s.script == script_signal) return s.linux_sig;
    }
    return -1;
}

void Tqclib_perror_exec(const char* op, std::string_view command) {
    int saved = errno;
    std::fprintf(stderr, "%s: Cannot execute command '%.*s': %s\n", op,
                 static_cast<int>(command.size()), command.data(), std::strerror(saved));
    errno = saved;
}

int Tqclib_exec_system_hide_impl(std::string_view command) {
    std::optional<int> st = plat_run(plat_split_command(command));
    if (!st) {
        Tqclib_perror_exec("Tqclib_exec_system", command);
        return -1;
    }
    return *st;
}

// Window modes have no meaning here: every child shares this process's
// terminal, as the inherit flag asks for.
int Tqclib_exec_async_common(std::string_view program, const std::vector<std::string>* args,
                             const char* out, const char* err, int flags) {
    callback_init_sigchld();
    pid_t pid = plat_spawn_to_files(make_argv(program, args), name_or_null(out), name_or_null(err),
                                    (flags & ASYNC_APPEND) != 0);
    if (pid < 0) {
        Tqclib_perror_exec("Tqclib_exec_async", program);
        return -1;
    }
    proc_child_track(pid);
    return pid;
}

int Tqclib_exec_serial_common(std::string_view program, const std::vector<std::string>& args,
                              const char* out, const char* err, bool append) {
    int pid = Tqclib_exec_async_common(program, &args, out, err,
                                       ASYNC_SHOW | (append ? ASYNC_APPEND : 0));
    if (pid < 0) return -1;
    bool saved = wait_serve;
    wait_serve = true;
    std::optional<int> st = callback_wait_child(pid);
    wait_serve = saved;
    return st.value_or(-1);
}

int Tqclib_open_pipe_common(std::string_view program, const std::vector<std::string>* args,
                            int flags) {
    int pinx = 0;
    while (pinx < MAX_PIPES && pipes[pinx].pid != 0) ++pinx;
    if (pinx == MAX_PIPES) return -1;
    auto fail = [&] {
        Tqclib_perror_exec("Tqclib_open_pipe", program);
        return -1;
    };
    if ((flags & (PIPE_OUT | PIPE_ERR)) && !(flags & PIPE_REQUIRED)) {
        errno = EINVAL;
        return fail();
    }
    PipeSlot slot;
    Fd child_in, child_out, child_err;
    if ((flags & PIPE_IN) && !plat_pipe(child_in, slot.in)) return fail();
    if ((flags & PIPE_OUT) && !plat_pipe(slot.out, child_out)) return fail();
    if ((flags & PIPE_ERR) && !plat_pipe(slot.err, child_err)) return fail();
    ChildIo io{child_in.get(), child_out.get(), child_err.get()};
    callback_init_sigchld();
    if ((flags & PIPE_OUT) && !(flags & (PIPE_ERR | PIPE_KEEP_ERR))) io.err = child_out.get();
    pid_t pid = plat_spawn(make_argv(program, args), io);
    if (pid < 0) return fail();  // the slot stays free; slot's ends close here
    proc_child_track(pid);
    slot.pid = pid;
    pipes[pinx] = std::move(slot);
    return pinx;
}

void proc_child_track(pid_t pid) {
    callback_forget_child(pid);
    children.emplace(pid, Child());
}

// Every start comes here first, so that children nobody waits for do not
// linger as zombies: their exits are kept for a later wait or registration.
void callback_init_sigchld() {
    for (auto& [p, c] : children) reap(p, c);
    trim_ended();
}

// A record left under this id belongs to an earlier process that the
// kernel has since given the same id: it must not be taken for the new one.
void callback_forget_child(pid_t pid) {
    children.erase(pid);
}

int callback_register_signal(int sig, std::string_view module, std::string_view function,
                             std::string* why) {
    auto refuse = [&](std::string text) {
        if (why) *why = std::move(text);
        return 0;
    };
    int linux_sig = Unix_map_signal(sig);
    if (linux_sig == SIGCHLD) return refuse("child exits are reported by Tqclib_process_notify");
    // The trace toggle stays the trace's: a callback would take it away.
    if (linux_sig == EXEC_TRACE_TOGGLE_SIGNAL) {
        return refuse("signal " + std::to_string(sig) + " switches the trace");
    }
    // A fault signal returns to the faulting instruction: a callback that
    // runs later could never stop it from faulting again.
    if (linux_sig < 0 || linux_sig == SIGSEGV || linux_sig == SIGILL || linux_sig == SIGFPE) {
        return refuse("signal " + std::to_string(sig) + " cannot be notified");
    }
    SignalCallback& cb = signal_callbacks[sig];
    cb.module = module;
    cb.function = module.empty() ? std::string() : std::string(function);
    cb.privilege = active_privilege();
    script_of[linux_sig] = sig;
    if (!sig_watch(linux_sig, on_signal)) {
        return refuse(std::string("cannot catch signal: ") + std::strerror(errno));
    }
    return 1;
}

int callback_register_child(pid_t pid, std::string_view module, std::string_view function) {
    auto it = children.find(pid);
    if (it == children.end()) return 0;
    it->second.module = module;
    it->second.function = module.empty() ? std::string() : std::string(function);
    it->second.privilege = active_privilege();
    // A child that has already ended is reported at the next delivery.
    callback_init_sigchld();
    return 1;
}

std::optional<int> callback_wait_child(pid_t pid) {
    auto it = children.find(pid);
    if (it == children.end()) {
        errno = ECHILD;
        return std::nullopt;
    }
    for (;;) {
        // Callbacks run from the hook may start or wait for children.
        it = children.find(pid);
        if (it == children.end()) {
            errno = ECHILD;
            return std::nullopt;
        }
        if (!(wait_serve && serve_hook) && !it->second.ended) {
            std::optional<int> st = plat_wait(pid);
            it->second.ended = true;
            it->second.status = st.value_or(-1);
        }
        reap(pid, it->second);
        if (it->second.ended) {
            int status = it->second.status;
            children.erase(it);
            return status;
        }
        serve_hook();
        await_child(pid, 10);
    }
}

void callback_set_wait_serve(bool on) {
    wait_serve = on;
}

bool callback_get_wait_serve() {
    return wait_serve;
}

void proc_set_serve_hook(ProcServeFn fn) {
    serve_hook = fn;
}

void proc_serve_once() {
    if (serve_hook) serve_hook();
}

void callback_run_pending() {
    struct Event {
        std::string module, function;
        int a, b;
        std::int32_t privilege;
    };
    std::vector<Event> events;
    for (auto it = children.begin(); it != children.end();) {
        reap(it->first, it->second);
        if (it->second.ended && !it->second.module.empty()) {
            events.push_back({it->second.module, it->second.function, it->first, it->second.status,
                              it->second.privilege});
            it = children.erase(it);
        } else {
            ++it;
        }
    }
    // Cleared before the counts are read: a signal counted meanwhile sets
    // it again and is taken here or on the next pass.
    if (any_signal_pending.exchange(false)) {
        for (int sig = 1; sig < 32; ++sig) {
            SignalCallback& cb = signal_callbacks[sig];
            for (int n = cb.pending.exchange(0); n > 0 && !cb.module.empty(); --n) {
                events.push_back({cb.module, cb.function, sig, sig, cb.privilege});
            }
        }
    }
    for (const Event& e : events) {
        if (event_hooks.send && event_hooks.send(e.module, e.function, e.a, e.b, e.privilege))
            continue;
        interp_callf(e.module, e.function, {e.a, e.b});
    }
}

void proc_set_wake_hook(ProcWakeFn fn) {
    wake_hook = fn;
}

int callback_next_due_ms() {
    // A child whose exit has a callback is looked for as often as before;
    // signals wake the loop themselves.
    for (const auto& [pid, c] : children)
        if (!c.ended && !c.module.empty()) return kChildCheckMs;
    return -1;
}

void proc_set_event_hooks(const ProcEventHooks& hooks) {
    event_hooks = hooks;
}

int proc_child_count() {
    return static_cast<int>(children.size());
}
