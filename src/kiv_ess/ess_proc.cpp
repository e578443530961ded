// Process records and the start of every program the service runs: the
// environment a client asked for, the identity the program runs as, and a
// start that reports whether the program can run before it does.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kiv_ess/ess.h"
#include "kiv_ess/ess_desktop.h"
#include "platform/env.h"
#include "platform/process.h"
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
    if (pid_ > 0) plat_wait(pid_);
    pid_ = -1;
}

namespace {

// The program to run: argv[0] itself when it holds a "/", else its first
// executable match in the block's PATH; a name without one stays a name in
// the working directory, which then fails to run as such.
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
    return "./" + prog;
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
    SpawnOptions options;
    options.program = resolve_program(argv[0], env);
    auto handle = [](int fd) { return fd >= 0 ? fd : PLAT_NULL_DEVICE; };
    options.io = {handle(in), handle(out), handle(err_fd)};
    EssEnv sorted = env;
    ess_EnvSort(sorted);
    options.env = std::move(sorted);
    if (who.change) options.identity = SpawnIdentity{who.uid, who.gid, who.groups};
    if (flags & ESS_NEW_GROUP) options.group = SpawnGroup::NewGroup;
    // A daemon never outlives the service that watches it.
    if (flags & ESS_DIE_WITH_SERVICE) options.parent_death_signal = SIGKILL;
    options.default_signals = {SIGTERM, SIGINT, SIGHUP, SIGCHLD};
    options.make_tmpdir = (flags & ESS_OWN_TMPDIR) != 0;

    // The child waits on the read end until release() or abandon().
    Fd hold, go;
    if (!plat_pipe(hold, go)) {
        *err = errno;
        return std::nullopt;
    }
    options.hold_fd = hold.get();
    pid_t pid = plat_spawn_with(argv, options);
    if (pid < 0) {
        *err = errno;
        return std::nullopt;
    }
    EssChild child;
    child.pid_ = pid;
    child.go_fd_ = go.release();
    return child;
}
