#include "platform/process.h"

#include "platform/fs.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <spawn.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

// ---- command lines --------------------------------------------------------

std::string plat_quote_arg(std::string_view arg) {
    const bool enclose = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
    std::string out;
    out.reserve(arg.size() + 2);
    if (enclose) out += '"';
    std::size_t slashes = 0;  // the run of backslashes not yet written
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"') {
            out.append(2 * slashes + 1, '\\');
        } else {
            out.append(slashes, '\\');
        }
        slashes = 0;
        out += c;
    }
    // A closing quote turns the run before it into an escape: double it.
    if (enclose) {
        out.append(2 * slashes, '\\');
        out += '"';
    } else {
        out.append(slashes, '\\');
    }
    return out;
}

std::string plat_join_command(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (&arg != &argv.front()) line += ' ';
        line += plat_quote_arg(arg);
    }
    return line;
}

std::vector<std::string> plat_split_command(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    const std::size_t n = line.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    for (;;) {
        while (i < n && blank(line[i])) ++i;
        if (i == n) break;
        std::string word;
        bool quoted = false;
        while (i < n && (quoted || !blank(line[i]))) {
            char c = line[i];
            if (c == '\\') {
                std::size_t run = 0;
                while (i < n && line[i] == '\\') ++run, ++i;
                if (i < n && line[i] == '"') {
                    word.append(run / 2, '\\');
                    if (run % 2 == 1) {
                        word += '"';
                        ++i;
                    }
                } else {
                    word.append(run, '\\');
                }
            } else if (c == '"') {
                // Inside quotes a doubled quote stands for one quote.
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    word += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                word += c;
                ++i;
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

// ---- descriptors ----------------------------------------------------------

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) {
        int saved = errno;  // closing never hides the error a caller reports
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

bool plat_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

int plat_open_output(const char* path, bool append) {
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return -1;
    }
    if (strcasecmp(path, "NUL") == 0) path = "/dev/null";
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    return ::open(path, flags, 0666);
}

int plat_temp_file() {
    std::optional<std::string> dir = fs_temp_dir();
    if (!dir) return -1;
    int fd = ::open(dir->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // File systems without unnamed files: a name in our private directory,
    // unlinked at once.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    dir = fs_private_temp_dir();
    if (!dir) return -1;
    std::string name = *dir + "/kivtmp.XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

// ---- starting and waiting -------------------------------------------------

namespace {

// What a child tells its parent on the report pipe. A start that succeeds
// says nothing: the pipe is close-on-exec, so its end is the news.
enum ReportKind : int {
    kReportError = 1,  // value: the errno of the step that failed
    kReportReady = 2,  // the child waits on its hold descriptor
    kReportPid = 3,    // value: the pid of a detached grandchild
};
struct Report {
    int kind;
    int value;
};

// Everything a child needs, made before the fork. After it only
// async-signal-safe calls are allowed (the caller may have threads), so the
// child allocates nothing and writes only into storage made here.
struct ChildPlan {
    const SpawnOptions* options = nullptr;
    std::vector<std::string> candidates;  // the program's paths to try, in order
    std::vector<char*> args;
    std::vector<std::string> env_text;  // a copy of the environment when the child edits it
    std::vector<char*> envp;
    char** env = nullptr;
    std::vector<int> sources, targets;  // descriptor moves, later ones winning
    std::vector<int> keep;              // room for the descriptors the child keeps
    int top = 2;                        // the highest target
    pid_t parent = 0;
};

void report(int fd, int kind, int value) {
    Report r{kind, value};
    ssize_t n;
    do n = ::write(fd, &r, sizeof r);
    while (n < 0 && errno == EINTR);
}

[[noreturn]] void child_fail(int fd, int err) {
    report(fd, kReportError, err);
    ::_exit(127);
}

bool enter_group(SpawnGroup group) {
    if (group == SpawnGroup::NewSession) return ::setsid() >= 0;
    if (group == SpawnGroup::NewGroup) return ::setpgid(0, 0) == 0;
    return true;
}

// Installs the descriptor moves and closes every other descriptor above the
// standard handles but the report and hold descriptors, whose new numbers go
// to *report_fd and *hold_fd. Every source is first copied above the highest
// target, so that no move overwrites a source still to come.
bool place_descriptors(ChildPlan& plan, int* report_fd, int* hold_fd) {
    const int above = plan.top + 1;
    *report_fd = ::fcntl(*report_fd, F_DUPFD_CLOEXEC, above);
    if (*report_fd < 0) return false;
    if (*hold_fd >= 0) {
        *hold_fd = ::fcntl(*hold_fd, F_DUPFD_CLOEXEC, above);
        if (*hold_fd < 0) return false;
    }
    for (int& fd : plan.sources) {
        fd = ::fcntl(fd, F_DUPFD_CLOEXEC, above);
        if (fd < 0) return false;
    }
    for (std::size_t i = 0; i < plan.sources.size(); ++i)
        if (::dup2(plan.sources[i], plan.targets[i]) < 0) return false;

    std::size_t kept = 0;
    for (int t : plan.targets)
        if (t > 2) plan.keep[kept++] = t;
    plan.keep[kept++] = *report_fd;
    if (*hold_fd >= 0) plan.keep[kept++] = *hold_fd;
    for (std::size_t i = 1; i < kept; ++i)  // insertion sort: a handful of numbers
        for (std::size_t j = i; j > 0 && plan.keep[j - 1] > plan.keep[j]; --j)
            std::swap(plan.keep[j - 1], plan.keep[j]);
    unsigned low = 3;
    for (std::size_t i = 0; i < kept; ++i) {
        unsigned fd = static_cast<unsigned>(plan.keep[i]);
        if (fd > low) ::close_range(low, fd - 1, 0);
        if (fd + 1 > low) low = fd + 1;
    }
    ::close_range(low, ~0U, 0);
    return true;
}

// Gives up our identity for good: groups, group, user, and no way back.
bool drop_identity(const SpawnIdentity& who) {
    if (::setgroups(who.groups.size(), who.groups.data()) != 0) return false;
    if (::setresgid(who.gid, who.gid, who.gid) != 0) return false;
    if (::setresuid(who.uid, who.uid, who.uid) != 0) return false;
    if ((who.uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) || ::getuid() != who.uid ||
        ::geteuid() != who.uid || ::getgid() != who.gid || ::getegid() != who.gid) {
        errno = EPERM;
        return false;
    }
    return true;
}

// Caught signals go back to their default (a handler of ours has no place
// in the child), SIGPIPE and the listed ones too; nothing stays blocked.
void reset_signals(const SpawnOptions& options) {
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        if (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL) ::signal(sig, SIG_DFL);
    }
    ::signal(SIGPIPE, SIG_DFL);
    for (int sig : options.default_signals) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Makes the environment's TMPDIR in place (see SpawnOptions::make_tmpdir).
// False with errno.
bool make_own_tmpdir(char** envp) {
    for (char** e = envp; *e; ++e) {
        if (std::strncmp(*e, "TMPDIR=", 7) != 0) continue;
        char* dir = *e + 7;
        std::size_t len = std::strlen(dir);
        if (len < 8 || std::strcmp(dir + len - 7, ".XXXXXX") != 0) return true;
        dir[len - 7] = '\0';
        struct stat st;
        if (::mkdir(dir, 0700) == 0 ||
            (errno == EEXIST && ::lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) &&
             st.st_uid == ::geteuid() && (st.st_mode & 077) == 0))
            return true;
        // Somebody else holds the name: a fresh one of our own.
        dir[len - 7] = '.';
        return ::mkdtemp(dir) != nullptr;
    }
    return true;
}

// The first candidate that we may run; nullptr with errno.
const char* runnable(const ChildPlan& plan) {
    int err = ENOENT;
    for (const std::string& path : plan.candidates) {
        if (::access(path.c_str(), X_OK) == 0) return path.c_str();
        if (errno == EACCES) err = EACCES;
    }
    errno = err;
    return nullptr;
}

// Runs the program of the plan as the path search of execvp does: a
// candidate that is missing or denied passes to the next, any other failure
// ends the search. Returns the errno of the failure.
int exec_program(const ChildPlan& plan) {
    bool denied = false;
    for (const std::string& path : plan.candidates) {
        ::execve(path.c_str(), plan.args.data(), plan.env);
        if (errno == EACCES) {
            denied = true;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            return errno;
        }
    }
    return denied ? EACCES : ENOENT;
}

// The child's side, once it stands in its group: every step of the contract
// in order, then the program.
[[noreturn]] void child_main(ChildPlan& plan, int report_fd) {
    const SpawnOptions& options = *plan.options;
    int hold_fd = options.hold_fd;
    if (!place_descriptors(plan, &report_fd, &hold_fd)) child_fail(report_fd, errno);
    if (options.identity && !drop_identity(*options.identity)) child_fail(report_fd, errno);
    if (options.parent_death_signal != 0) {
        if (::prctl(PR_SET_PDEATHSIG, options.parent_death_signal) != 0)
            child_fail(report_fd, errno);
        if (::getppid() != plan.parent) child_fail(report_fd, ESRCH);
    }
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) child_fail(report_fd, errno);
    reset_signals(options);
    if (options.make_tmpdir && !make_own_tmpdir(plan.env)) child_fail(report_fd, errno);
    if (hold_fd >= 0) {
        const char* program = runnable(plan);
        if (program == nullptr) child_fail(report_fd, errno);
        report(report_fd, kReportReady, 0);
        char go;
        ssize_t n;
        do n = ::read(hold_fd, &go, 1);
        while (n < 0 && errno == EINTR);
        if (n != 1) ::_exit(127);
        // Nobody listens any more: a failure now is only the exit code.
        ::execve(program, plan.args.data(), plan.env);
        ::_exit(127);
    }
    child_fail(report_fd, exec_program(plan));
}

// The paths to try for a program: itself when it holds a "/", else each
// directory of our PATH in order (an empty entry is the current directory).
std::vector<std::string> program_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* set = std::getenv("PATH");
    std::string_view path = set != nullptr ? set : "/bin:/usr/bin";
    std::vector<std::string> out;
    for (;;) {
        std::size_t colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return out;
}

bool options_valid(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty() || argv[0].empty()) return false;
    if (options.detach && (options.hold_fd >= 0 || options.parent_death_signal != 0)) return false;
    for (const SpawnFd& fd : options.fds)
        if (fd.source < 0 || fd.target < 0) return false;
    return true;
}

int encode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw) << 8;
    if (WIFSIGNALED(raw)) return PLAT_SIGNALED | WTERMSIG(raw) << 8;
    return raw;
}

std::optional<int> wait_for(pid_t pid, int options) {
    if (pid <= 0) {  // waitpid would take these for "any child" or a group
        errno = ECHILD;
        return std::nullopt;
    }
    for (;;) {
        int raw = 0;
        pid_t got = ::waitpid(pid, &raw, options);
        if (got == pid) return encode_status(raw);
        if (got == 0) {
            errno = 0;
            return std::nullopt;
        }
        if (errno != EINTR) return std::nullopt;
    }
}

void reap(pid_t pid) {
    int saved = errno;
    int raw;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    errno = saved;
}

// Whether a step needs code of ours in the child, which only a fork gives.
bool needs_fork(const SpawnOptions& options) {
    return options.identity || options.parent_death_signal != 0 || options.make_tmpdir ||
           options.hold_fd >= 0 || options.detach;
}

pid_t start_by_fork(ChildPlan& plan);
pid_t start_without_fork(ChildPlan& plan);

}  // namespace

pid_t plat_spawn_with(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (!options_valid(argv, options)) {
        errno = EINVAL;
        return -1;
    }
    ChildPlan plan;
    plan.options = &options;
    plan.candidates = program_candidates(options.program.empty() ? argv[0] : options.program);
    for (const std::string& arg : argv) plan.args.push_back(const_cast<char*>(arg.c_str()));
    plan.args.push_back(nullptr);
    if (options.env) {
        plan.env_text = *options.env;
    } else if (options.make_tmpdir) {
        for (char** e = environ; *e != nullptr; ++e) plan.env_text.emplace_back(*e);
    }
    if (options.env || options.make_tmpdir) {
        for (std::string& e : plan.env_text) plan.envp.push_back(e.data());
        plan.envp.push_back(nullptr);
        plan.env = plan.envp.data();
    } else {
        plan.env = environ;
    }

    Fd null_device;
    const int io[3] = {options.io.in, options.io.out, options.io.err};
    for (int target = 0; target < 3; ++target) {
        int source = io[target];
        if (source == PLAT_NULL_DEVICE) {
            if (!null_device.valid()) null_device.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
            if (!null_device.valid()) return -1;
            source = null_device.get();
        }
        if (source < 0) continue;
        plan.sources.push_back(source);
        plan.targets.push_back(target);
    }
    for (const SpawnFd& fd : options.fds) {
        plan.sources.push_back(fd.source);
        plan.targets.push_back(fd.target);
        plan.top = std::max(plan.top, fd.target);
    }
    plan.keep.resize(plan.targets.size() + 2);
    plan.parent = ::getpid();
    if (!needs_fork(options)) return start_without_fork(plan);
    return start_by_fork(plan);
}

namespace {

pid_t start_by_fork(ChildPlan& plan) {
    const SpawnOptions& options = *plan.options;
    Fd report_read, report_write;
    if (!plat_pipe(report_read, report_write)) return -1;
    // No handler of ours may run in the child before it has reset them.
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = report_write.get();
        if (!enter_group(options.group)) child_fail(fd, errno);
        if (options.detach) {
            pid_t grandchild = ::fork();
            if (grandchild < 0) child_fail(fd, errno);
            if (grandchild > 0) {
                report(fd, kReportPid, grandchild);
                ::_exit(0);
            }
        }
        child_main(plan, fd);
    }
    int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) {
        errno = fork_error;
        return -1;
    }
    report_write.reset();

    pid_t started = options.detach ? -1 : pid;
    int error = 0;
    bool ready = false;
    for (;;) {
        Report r{};
        ssize_t n = ::read(report_read.get(), &r, sizeof r);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof r)) break;  // the end: every child started
        if (r.kind == kReportError) error = r.value;
        if (r.kind == kReportPid) started = r.value;
        if (r.kind == kReportReady) {
            ready = true;
            break;
        }
    }
    // A held child that ended before it was ready never says why.
    if (error == 0 && options.hold_fd >= 0 && !ready) error = ECHILD;
    if (options.detach || error != 0) reap(pid);
    if (error == 0 && started <= 0) error = ECHILD;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return started;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int failed = 0;

    SpawnSetup() {
        failed = posix_spawn_file_actions_init(&actions);
        if (failed != 0) return;
        failed = posix_spawnattr_init(&attr);
        if (failed != 0) posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (failed != 0) return;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
};

// The same start by posix_spawn, which shares our memory with the child
// until it runs its program instead of copying it as fork does: for a large
// process many times cheaper. It serves every start whose steps need no code
// of ours in the child.
pid_t start_without_fork(ChildPlan& plan) {
    const SpawnOptions& options = *plan.options;
    // Every source is copied above the highest target first, so that no
    // move overwrites a source still to come; the copies are close-on-exec.
    std::vector<Fd> lifted;
    lifted.reserve(plan.sources.size());
    for (int fd : plan.sources) {
        lifted.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, plan.top + 1));
        if (!lifted.back().valid()) return -1;
    }
    SpawnSetup setup;
    if (setup.failed != 0) {
        errno = setup.failed;
        return -1;
    }
    int rc = 0;
    auto step = [&rc](int result) {
        if (rc == 0) rc = result;
    };
    for (std::size_t i = 0; i < lifted.size(); ++i)
        step(posix_spawn_file_actions_adddup2(&setup.actions, lifted[i].get(), plan.targets[i]));
    // Below the highest target only the targets stay; above it nothing.
    for (int fd = 3; fd <= plan.top; ++fd)
        if (std::find(plan.targets.begin(), plan.targets.end(), fd) == plan.targets.end())
            step(posix_spawn_file_actions_addclose(&setup.actions, fd));
    step(posix_spawn_file_actions_addclosefrom_np(&setup.actions, plan.top + 1));
    if (!options.cwd.empty())
        step(posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str()));

    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    for (int sig : options.default_signals) sigaddset(&defaults, sig);
    sigemptyset(&none);
    step(posix_spawnattr_setsigdefault(&setup.attr, &defaults));
    step(posix_spawnattr_setsigmask(&setup.attr, &none));
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.group == SpawnGroup::NewSession) flags |= POSIX_SPAWN_SETSID;
    if (options.group == SpawnGroup::NewGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        step(posix_spawnattr_setpgroup(&setup.attr, 0));
    }
    step(posix_spawnattr_setflags(&setup.attr, flags));
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    const char* program = plan.options->program.empty() ? plan.args[0] : options.program.c_str();
    pid_t pid = -1;
    rc = posix_spawnp(&pid, program, &setup.actions, &setup.attr, plan.args.data(), plan.env);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

}  // namespace

pid_t plat_spawn(const std::vector<std::string>& argv, const ChildIo& io) {
    SpawnOptions options;
    options.io = io;
    return plat_spawn_with(argv, options);
}

pid_t plat_spawn_to_files(const std::vector<std::string>& argv, const char* out, const char* err,
                          bool append) {
    Fd out_fd, err_fd;
    if (out != nullptr) {
        out_fd.reset(plat_open_output(out, append));
        if (!out_fd.valid()) return -1;
    }
    if (err != nullptr) {
        err_fd.reset(plat_open_output(err, append));
        if (!err_fd.valid()) return -1;
    }
    // One file named twice (whatever the spelling) is written through one
    // open file, whose single offset keeps the two streams apart.
    if (out_fd.valid() && err_fd.valid()) {
        struct stat a, b;
        if (::fstat(out_fd.get(), &a) == 0 && ::fstat(err_fd.get(), &b) == 0 &&
            a.st_dev == b.st_dev && a.st_ino == b.st_ino)
            err_fd.reset();
    }
    ChildIo io;
    io.out = out_fd.get();
    io.err = err_fd.valid() ? err_fd.get() : (err != nullptr ? out_fd.get() : -1);
    return plat_spawn(argv, io);
}

std::optional<int> plat_wait(pid_t pid) {
    return wait_for(pid, 0);
}

std::optional<int> plat_try_wait(pid_t pid) {
    return wait_for(pid, WNOHANG);
}

std::optional<int> plat_run(const std::vector<std::string>& argv, const ChildIo& io) {
    pid_t pid = plat_spawn(argv, io);
    if (pid < 0) return std::nullopt;
    return plat_wait(pid);
}

std::optional<int> plat_run_shell(const std::string& command) {
    // Callers in several threads share one setting of the two signals: the
    // first in ignores them, the last out restores them.
    static std::mutex lock;
    static int running = 0;
    static struct sigaction saved_int, saved_quit;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (running++ == 0) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGINT, &ignore, &saved_int);
            ::sigaction(SIGQUIT, &ignore, &saved_quit);
        }
    }
    sigset_t child_exits, saved_mask;
    sigemptyset(&child_exits);
    sigaddset(&child_exits, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &child_exits, &saved_mask);

    SpawnOptions options;
    if (saved_int.sa_handler != SIG_IGN) options.default_signals.push_back(SIGINT);
    if (saved_quit.sa_handler != SIG_IGN) options.default_signals.push_back(SIGQUIT);
    std::optional<int> status;
    pid_t pid = plat_spawn_with({"/bin/sh", "-c", command}, options);
    if (pid > 0) status = plat_wait(pid);

    int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    {
        std::lock_guard<std::mutex> guard(lock);
        if (--running == 0) {
            ::sigaction(SIGINT, &saved_int, nullptr);
            ::sigaction(SIGQUIT, &saved_quit, nullptr);
        }
    }
    errno = err;
    return status;
}

std::optional<std::string> plat_run_capture(const std::vector<std::string>& argv, int* status) {
    Fd file(plat_temp_file());
    if (!file.valid()) return std::nullopt;
    ChildIo io;
    io.out = file.get();
    io.err = file.get();
    std::optional<int> result = plat_run(argv, io);
    if (!result) return std::nullopt;
    if (status != nullptr) *status = *result;

    // What cannot be read back is an empty text, not a failure of the run.
    std::string text;
    char buffer[8192];
    off_t offset = 0;
    for (;;) {
        ssize_t got = ::pread(file.get(), buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
    return text;
}
