// Starting a session: the password, kiv_ci behind a ready pipe, and the
// report of a failed start from the host's log.
#include "client/kiv_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/product.h"
#include "client/kiv_session.h"
#include "platform/process.h"

extern char** environ;

namespace {

// The descriptor kiv_ci finds its ready pipe on.
constexpr int kReadyFd = 3;

volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int) {
    g_interrupted = 1;
}

// Catches the usual ends of a terminal session while the echo is off, so
// that the terminal is restored before the process goes. No SA_RESTART: a
// signal ends the blocked read.
class PromptSignals {
public:
    PromptSignals() {
        struct sigaction sa {};
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        for (std::size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &sa, &saved_[i]);
    }
    ~PromptSignals() {
        for (std::size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &saved_[i], nullptr);
    }

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    static constexpr std::size_t kCount = sizeof kSignals / sizeof kSignals[0];
    struct sigaction saved_[kCount];
};

void say(const std::string& text) {
    std::fprintf(stderr, "kiv: %s\n", text.c_str());
}

// The environment of kiv_ci: ours without the variables it gets from us.
std::vector<std::string> child_environment(const std::optional<std::string>& password,
                                           const std::string& uilog) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("KIV_PASSWORD=") || entry.starts_with("KIV_READY_FD=") ||
            entry.starts_with("KIV_UILOG="))
            continue;
        env.emplace_back(entry);
    }
    env.push_back("KIV_UILOG=" + uilog);
    env.push_back("KIV_READY_FD=" + std::to_string(kReadyFd));
    if (password) env.push_back("KIV_PASSWORD=" + *password);
    return env;
}

// Starts kiv_ci in a session and process group of its own, with standard
// input from /dev/null, both output streams appended to the log and the
// ready pipe as descriptor 3, and nothing else of ours. The pid, or -1 with
// errno.
pid_t spawn_host(const std::vector<std::string>& argv, std::vector<std::string> env, int log_fd,
                 int ready_fd) {
    SpawnOptions options;
    options.group = SpawnGroup::NewSession;
    options.io = {PLAT_NULL_DEVICE, log_fd, log_fd};
    options.fds = {{ready_fd, kReadyFd}};
    options.env = std::move(env);
    std::fflush(nullptr);
    return plat_spawn_with(argv, options);
}

// Reaps the host after a failed start: it has closed its ready pipe and is
// ending; one that lingers is ended with its process group.
void reap_host(pid_t pid) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool ended = false;
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        ended = poll(&p, 1, 10000) == 1;
        close(pidfd);
    }
    if (!ended && waitpid(pid, nullptr, WNOHANG) == 0) kill(-pid, SIGTERM);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Copies what the log gained since offset to standard error.
void copy_log_tail(const std::string& log, off_t offset) {
    int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (lseek(fd, offset, SEEK_SET) == offset) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            if (std::fwrite(buf, 1, static_cast<std::size_t>(n), stderr) !=
                static_cast<std::size_t>(n))
                break;
        }
        std::fflush(stderr);
    }
    close(fd);
}

// Reads the ready line: the address, or nullopt at the end of the pipe, on
// a read error or when the wait ran out (*timed_out).
std::optional<std::string> read_ready_line(int fd, int seconds, bool* timed_out) {
    *timed_out = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            *timed_out = true;
            return std::nullopt;
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::nullopt;
        if (r == 0) continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        line.append(buf, static_cast<std::size_t>(n));
        if (auto nl = line.find('\n'); nl != std::string::npos) {
            line.resize(nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) return std::nullopt;
            return line;
        }
        if (line.size() > 4096) return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> kiv_prompt_password(const char* prompt, bool* no_tty) {
    *no_tty = false;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *no_tty = true;
        return std::nullopt;
    }
    termios saved{};
    bool restore = tcgetattr(fd, &saved) == 0;
    PromptSignals signals;
    g_interrupted = 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    ssize_t ignored = write(fd, prompt, std::strlen(prompt));
    (void)ignored;
    std::optional<std::string> line = std::string();
    for (;;) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (g_interrupted || n < 0 || n == 0) {
            // The end of input is a failed prompt, not an empty password.
            line.reset();
            break;
        }
        if (c == '\n') break;
        line->push_back(c);
    }
    if (restore) tcsetattr(fd, TCSAFLUSH, &saved);
    if (!line) {
        ignored = write(fd, "\n", 1);
    } else if (!line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    close(fd);
    return line;
}

std::optional<std::string> kiv_start_password(const KivStartWords& words, bool* failed) {
    *failed = false;
    if (const char* pw = std::getenv("KIV_PASSWORD")) return std::string(pw);
    if (words.password) return words.password;
    bool no_tty = false;
    auto pw = kiv_prompt_password("password: ", &no_tty);
    if (!pw && !no_tty) *failed = true;
    return pw;
}

std::optional<std::string> kiv_start_session(const KivStartWords& words,
                                             const std::optional<std::string>& password,
                                             int wait_seconds) {
    auto bindir = prod_GetBindir();
    if (!bindir) {
        say("cannot find the product home");
        return std::nullopt;
    }
    const std::string host = *bindir + "/kiv_ci";

    std::string uilog;
    if (const char* set = std::getenv("KIV_UILOG"); set && *set) {
        uilog = set;
    } else {
        std::string dir = kiv_user_dir();
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            say("cannot create " + dir + " (" + std::strerror(errno) + ")");
            return std::nullopt;
        }
        uilog = dir + "/kiv_ci.log";
    }
    Fd log(open(uilog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat st {};
    if (!log.valid() || fstat(log.get(), &st) != 0) {
        say("cannot open the log " + uilog + " (" + std::strerror(errno) + ")");
        return std::nullopt;
    }
    const off_t offset = st.st_size;

    Fd ready_r, ready_w;
    if (!plat_pipe(ready_r, ready_w)) {
        say(std::string("cannot make a pipe (") + std::strerror(errno) + ")");
        return std::nullopt;
    }
    std::vector<std::string> argv{host};
    argv.insert(argv.end(), words.ci_args.begin(), words.ci_args.end());
    pid_t pid = spawn_host(argv, child_environment(password, uilog), log.get(), ready_w.get());
    bool timed_out = false;
    if (pid < 0) {
        // Told like any other failed start: in the log, and from there to the user.
        std::string text =
            std::string("kiv: cannot run the client host (") + std::strerror(errno) + ")\n";
        ssize_t ignored = write(log.get(), text.data(), text.size());
        (void)ignored;
    } else {
        ready_w.reset();
        log.reset();
        auto addr = read_ready_line(ready_r.get(), wait_seconds, &timed_out);
        if (addr) return addr;
        if (timed_out) kill(-pid, SIGTERM);
        reap_host(pid);
    }
    copy_log_tail(uilog, offset);
    say(timed_out ? "the session did not start within " + std::to_string(wait_seconds) +
                        " seconds (the log is " + uilog + ")"
                  : "the session did not start (the log is " + uilog + ")");
    return std::nullopt;
}
