// The sessions of a home: its engines and client hosts, ended by stop.
// A program is the home's when the kernel says it runs the home's own
// executable; a process whose executable the kernel does not show us (one
// of another user, unless we are root) is judged by its first word, which
// names the program's path when the home's tools start it.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/product.h"
#include "emi/console.h"
#include "setup/setup.h"

namespace {

struct SessionProcess {
    pid_t pid;
    bool engine;  // else a client host
    int pidfd;    // holds the process, so that a recycled id is never signalled
};

std::string real(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

std::string program_of(pid_t pid) {
    std::string base = "/proc/" + std::to_string(pid);
    char buf[PATH_MAX];
    ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) {
        std::string exe(buf, static_cast<std::size_t>(n));
        // A program replaced since it started still counts as itself.
        if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
        return exe;
    }
    std::ifstream in(base + "/cmdline");
    std::string first;
    std::getline(in, first, '\0');
    return first.empty() ? first : real(first);
}

std::vector<SessionProcess> find_sessions() {
    std::string home = real(prod_GetHome());
    const std::string engine =
        real(Path_AddName(Path_AddName(Path_AddName(home, "bin"), "util"), "kiv_eng_kst"));
    const std::string host = real(Path_AddName(Path_AddName(home, "bin"), "kiv_ci"));
    std::vector<SessionProcess> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 1 || *end != '\0' || pid == ::getpid()) continue;
        std::string program = program_of(static_cast<pid_t>(pid));
        if (program != engine && program != host) continue;
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (fd < 0) continue;
        // Checked again with the process held: it may have been another.
        if (program_of(static_cast<pid_t>(pid)) != program) {
            ::close(fd);
            continue;
        }
        found.push_back({static_cast<pid_t>(pid), program == engine, fd});
    }
    ::closedir(proc);
    return found;
}

bool signal_process(const SessionProcess& p, int sig) {
    return ::syscall(SYS_pidfd_send_signal, p.pidfd, sig, nullptr, 0) == 0 || errno == ESRCH;
}

bool is_gone(const SessionProcess& p) {
    return ::syscall(SYS_pidfd_send_signal, p.pidfd, 0, nullptr, 0) != 0 && errno == ESRCH;
}

bool all_gone(const std::vector<SessionProcess>& ps, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        bool gone = true;
        for (const auto& p : ps) gone = gone && is_gone(p);
        if (gone) return true;
        ::usleep(100 * 1000);
    }
    return false;
}

}  // namespace

bool setup_StopSessions(const SetupLimits& limits) {
    std::vector<SessionProcess> found = find_sessions();
    int engines = 0, hosts = 0;
    bool ok = true;
    for (const auto& p : found) {
        if (!signal_process(p, SIGTERM)) {
            message_print(MSG_ERROR, "Cannot stop the %s (pid %d): %s\n",
                          p.engine ? "engine" : "client host", static_cast<int>(p.pid),
                          std::strerror(errno));
            ok = false;
            continue;
        }
        ++(p.engine ? engines : hosts);
    }
    if (!all_gone(found, limits.stop)) {
        for (const auto& p : found)
            if (!is_gone(p)) {
                message_print(MSG_WARNING, "The %s (pid %d) ignored SIGTERM; killing it.\n",
                              p.engine ? "engine" : "client host", static_cast<int>(p.pid));
                signal_process(p, SIGKILL);
            }
        ok = all_gone(found, limits.stop) && ok;
    }
    for (const auto& p : found) ::close(p.pidfd);
    if (engines + hosts > 0)
        message_print(MSG_OUT, "Stopped %d engine%s and %d client host%s.\n", engines,
                      engines == 1 ? "" : "s", hosts, hosts == 1 ? "" : "s");
    return ok;
}
