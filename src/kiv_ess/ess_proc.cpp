// Process records and the start of every program the service runs: the
// environment a client asked for, the identity the program runs as, and a
// start that reports whether the program can run before it does.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kiv_ess/ess.h"
#include "kiv_ess/ess_desktop.h"
#include "platform/env.h"
#include "platform/users.h"

// ---- Identities ----------------------------------------------------------------

namespace {

std::optional<EssIdentity> identity_of(const passwd& pw) {
    EssIdentity who;
    who.uid = pw.pw_uid;
    who.gid = pw.pw_gid;
    who.name = pw.pw_name;
    who.home = pw.pw_dir ? pw.pw_dir : "/";
    who.shell = pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh";
    if (::geteuid() != 0) {
        // Without the superuser's rights the only user we can run as is our own.
        if (pw.pw_uid != ::geteuid()) {
            errno = EPERM;
            return std::nullopt;
        }
        return who;
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count) + 16);
        count = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<std::size_t>(count));
    who.groups = std::move(groups);
    who.change = true;
    return who;
}

}  // namespace

std::optional<EssIdentity> ess_IdentityOf(std::string_view user) {
    std::string name(user);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0 || !found) {
        errno = rc ? rc : ENOENT;
        return std::nullopt;
    }
    return identity_of(pw);
}

std::optional<EssIdentity> ess_AdminIdentity(std::string_view home) {
    auto uid = users_administrator_uid(home);
    if (!uid) return std::nullopt;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found);
    if (rc != 0 || !found) {
        errno = rc ? rc : ENOENT;
        return std::nullopt;
    }
    return identity_of(pw);
}

std::string ess_TmpDirPattern(uid_t uid) {
    return "/tmp/kiv-" + std::to_string(uid) + ".XXXXXX";
}

// ---- Environments --------------------------------------------------------------

bool EssProcRecord::set(std::string_view name, std::string_view value) {
    for (auto& [n, v] : set_)
        if (n == name) {
            v = value;
            return true;
        }
    if (set_.size() >= kMaxEntries) return false;
    set_.emplace_back(std::string(name), std::string(value));
    return true;
}

EssEnv ess_OwnEnv() {
    EssEnv env;
    for (std::size_t i = 0; const char* e = plat_environ_at(i); ++i) env.emplace_back(e);
    return env;
}

namespace {

bool names_entry(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.substr(0, name.size()) == name &&
           entry[name.size()] == '=';
}

}  // namespace

void ess_EnvSet(EssEnv& env, std::string_view name, std::string_view value) {
    std::erase_if(env, [&](const std::string& e) { return names_entry(e, name); });
    if (!value.empty()) env.push_back(std::string(name) + "=" + std::string(value));
}

std::optional<std::string> ess_EnvGet(const EssEnv& env, std::string_view name) {
    for (const auto& e : env)
        if (names_entry(e, name)) return e.substr(name.size() + 1);
    return std::nullopt;
}

void ess_EnvSort(EssEnv& env) {
    std::sort(env.begin(), env.end(), [](const std::string& a, const std::string& b) {
        return ::strcasecmp(a.c_str(), b.c_str()) < 0;
    });
}

bool ess_EngineMayInherit(std::string_view name) {
    static constexpr std::string_view kExact[] = {
        "KIV_TRACE",
        "KIV_TRACE_FLUSH",
        "KIV_DEBUG",
        "KIV_ENGLOG",
        "KIV_ENG_DEBUG",
        "KIVDB_VERBOSE",
        "KIVDB_EXPLAIN",
        "KIVDB_NO_CASEMODE",
        "KIV_DATETIME_FMT",
        "KIV_DTP_DEBUG",
        "KIV_LONG_TRANSACTION_WARNING",
        "RFC_DUMP",
        "FORCE_RFC_DUMP",
        "FILELINE",
        "TZ",
        "LANG",
        "LANGUAGE",
    };
    for (auto n : kExact)
        if (name == n) return true;
    return name.starts_with("LC_");
}

// ---- Starting ------------------------------------------------------------------

EssChild::EssChild(EssChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), go_fd_(std::exchange(other.go_fd_, -1)) {}

EssChild& EssChild::operator=(EssChild&& other) noexcept {
    if (this != &other) {
        abandon();
        pid_ = std::exchange(other.pid_, -1);
        go_fd_ = std::exchange(other.go_fd_, -1);
    }
    return *this;
}

EssChild::~EssChild() {
    abandon();
}

bool EssChild::release() {
    if (go_fd_ < 0) return false;
    char go = 'g';
    ssize_t n;
    do n = ::write(go_fd_, &go, 1);
    while (n < 0 && errno == EINTR);
    ::close(go_fd_);
    go_fd_ = -1;
    return n == 1;
}

void EssChild::abandon() {
    if (go_fd_ < 0) return;
    // The child reads the end of the pipe and leaves without running anything.
    ::close(go_fd_);
    go_fd_ = -1;
    if (pid_ > 0) {
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

namespace {

// The program to run: argv[0] itself when it holds a "/", else its first
// executable match in the block's PATH.
std::string resolve_program(const std::string& prog, const EssEnv& env) {
    if (prog.find('/') != std::string::npos) return prog;
    std::string path = ess_EnvGet(env, "PATH").value_or("/usr/bin:/bin");
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find(':', at);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(at, end - at);
        if (dir.empty()) dir = ".";
        std::string cand = dir + "/" + prog;
        if (::access(cand.c_str(), X_OK) == 0) return cand;
        at = end + 1;
    }
    return prog;
}

// Only async-signal-safe calls from here on: the service has threads.
// In the child, as its user: makes the TMPDIR of the block (see
// ESS_OWN_TMPDIR) in place, without allocating. False with errno.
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

[[noreturn]] void child_fail(int status_fd, int err) {
    [[maybe_unused]] auto n = ::write(status_fd, &err, sizeof err);
    ::_exit(127);
}

bool put_fd(int from, int to) {
    if (from == to) {
        int flags = ::fcntl(to, F_GETFD);
        return flags >= 0 && ::fcntl(to, F_SETFD, flags & ~FD_CLOEXEC) == 0;
    }
    return ::dup2(from, to) == to;
}

}  // namespace

std::optional<EssChild> ess_Start(const std::vector<std::string>& argv, const EssEnv& env,
                                  const EssIdentity& who, int in, int out, int err_fd, int flags,
                                  int* err) {
    *err = 0;
    if (argv.empty()) {
        *err = EINVAL;
        return std::nullopt;
    }
    // A user's program with standard handles runs on a pooled session
    // desktop; the desktop is bookkeeping only, so its name goes no further.
    ess_StartDesktop(ess_DesktopPool(), who, in >= 0 || out >= 0);
    std::string program = resolve_program(argv[0], env);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    EssEnv sorted = env;
    ess_EnvSort(sorted);
    for (auto& e : sorted) envp.push_back(e.data());
    envp.push_back(nullptr);

    int status_pipe[2], go_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
        *err = errno;
        return std::nullopt;
    }
    if (::pipe2(go_pipe, O_CLOEXEC) != 0) {
        *err = errno;
        ::close(status_pipe[0]);
        ::close(status_pipe[1]);
        return std::nullopt;
    }
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        *err = errno;
        for (int fd : {status_pipe[0], status_pipe[1], go_pipe[0], go_pipe[1], devnull})
            if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    if (pid == 0) {
        int sfd = status_pipe[1], gofd = go_pipe[0];
        // The two pipes stay clear of the standard handles about to be placed.
        if (sfd < 3) sfd = ::fcntl(sfd, F_DUPFD_CLOEXEC, 3);
        if (gofd < 3) gofd = ::fcntl(gofd, F_DUPFD_CLOEXEC, 3);
        if (sfd < 0 || gofd < 0) ::_exit(127);
        if ((flags & ESS_NEW_GROUP) && ::setpgid(0, 0) != 0) child_fail(sfd, errno);
        if (flags & ESS_DIE_WITH_SERVICE) {
            // A daemon never outlives the service that watches it.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(sfd, errno);
            if (::getppid() != parent) child_fail(sfd, ESRCH);
        }
        // The descriptors that become 0 to 2 must not be among them already.
        int fds[3] = {in >= 0 ? in : devnull, out >= 0 ? out : devnull,
                      err_fd >= 0 ? err_fd : devnull};
        for (int& fd : fds)
            if (fd >= 0 && fd < 3 && fd != (&fd - fds)) {
                fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
                if (fd < 0) child_fail(sfd, errno);
            }
        for (int i = 0; i < 3; ++i)
            if (fds[i] < 0 || !put_fd(fds[i], i)) child_fail(sfd, fds[i] < 0 ? EBADF : errno);
        // Nothing else of the service's stays open here, least of all the
        // write ends of other children's release pipes, ours included.
        int keep_lo = std::min(sfd, gofd), keep_hi = std::max(sfd, gofd);
        if (keep_lo > 3) ::close_range(3, static_cast<unsigned>(keep_lo - 1), 0);
        if (keep_hi > keep_lo + 1)
            ::close_range(static_cast<unsigned>(keep_lo + 1), static_cast<unsigned>(keep_hi - 1),
                          0);
        ::close_range(static_cast<unsigned>(keep_hi + 1), ~0U, 0);
        if (who.change) {
            // A full drop: groups, group and user, and no way back.
            if (::setgroups(who.groups.size(), who.groups.data()) != 0) child_fail(sfd, errno);
            if (::setresgid(who.gid, who.gid, who.gid) != 0) child_fail(sfd, errno);
            if (::setresuid(who.uid, who.uid, who.uid) != 0) child_fail(sfd, errno);
            if (who.uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) child_fail(sfd, EPERM);
            if (::getuid() != who.uid || ::geteuid() != who.uid || ::getegid() != who.gid)
                child_fail(sfd, EPERM);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
        if ((flags & ESS_OWN_TMPDIR) && !make_own_tmpdir(envp.data())) child_fail(sfd, errno);
        if (::access(program.c_str(), X_OK) != 0) child_fail(sfd, errno);
        int ok = 0;
        if (::write(sfd, &ok, sizeof ok) != sizeof ok) ::_exit(127);
        char go;
        ssize_t n;
        do n = ::read(gofd, &go, 1);
        while (n < 0 && errno == EINTR);
        if (n != 1) ::_exit(127);
        ::execve(program.c_str(), args.data(), envp.data());
        child_fail(sfd, errno);
    }
    ::close(status_pipe[1]);
    ::close(go_pipe[0]);
    if (devnull >= 0) ::close(devnull);
    EssChild child;
    child.pid_ = pid;
    child.go_fd_ = go_pipe[1];
    int report = 0;
    ssize_t n;
    do n = ::read(status_pipe[0], &report, sizeof report);
    while (n < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    if (n != sizeof report || report != 0) {
        *err = n == sizeof report ? report : ECHILD;
        ::close(child.go_fd_);
        child.go_fd_ = -1;
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        child.pid_ = -1;
        return std::nullopt;
    }
    return child;
}
