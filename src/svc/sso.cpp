// The single-sign-on step and the automount fix.
#include "svc/sso.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/path.h"
#include "base/product.h"
#include "crfc/router.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace {

constexpr const char* kChecker = "com.marrowind.cm.util.MacUtilities";
// The token's validity window in milliseconds, as the checker is told it.
constexpr const char* kValidityWindow = "300000";
constexpr std::size_t kPrefixMax = 512;

SsoLimits g_limits;

using Clock = std::chrono::steady_clock;

}  // namespace

void sso_set_limits(const SsoLimits& limits) {
    g_limits = limits;
}

std::string sso_router_port() {
    const std::string& addr = Router_GetAddress();
    std::size_t colon = addr.find(':');
    if (colon == std::string::npos) return "0";
    std::size_t end = addr.find(':', colon + 1);
    std::string port = addr.substr(colon + 1, end == std::string::npos ? end : end - colon - 1);
    char* stop = nullptr;
    unsigned long n = std::strtoul(port.c_str(), &stop, 10);
    if (port.empty() || *stop != '\0') return "0";
    return std::to_string(n);
}

bool sso_write_msg(int fd, std::string_view text) {
    if (text.size() > 99999) return false;
    char head[8];
    std::snprintf(head, sizeof head, "%05zu", text.size());
    if (!fs_write_all(fd, std::string_view(head, 5))) {
        std::fprintf(stderr, "Failed to write message length (0x%8.8X)\n", errno);
        return false;
    }
    if (!fs_write_all(fd, text)) {
        std::fprintf(stderr, "Failed to write message (0x%8.8X)\n", errno);
        return false;
    }
    return true;
}

bool sso_check(std::string_view caller_text) {
    if (std::getenv("KIV_NO_SSO")) return false;
    return sso_run_javaw(caller_text);
}

bool sso_run_javaw(std::string_view caller_text) {
    static const bool pipe_signal_ignored = [] {
        struct sigaction old {};
        if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)pipe_signal_ignored;

    Fd rd, wr;
    if (!plat_pipe(rd, wr)) {
        std::fprintf(stderr, "unable to create pipe (0x%8.8X)\n", errno);
        return false;
    }
    std::string home = prod_GetHome();
    std::vector<std::string> argv{
        Path_AddName(Path_AddName(Path_AddName(home, "jre"), "bin"), "java"),
        "-cp",
        Path_AddName(home, "etc") + ":" + Path_AddName(Path_AddName(home, "lib"), "kivjava.jar"),
        kChecker,
        "-c",
    };
    ChildIo io;
    io.in = rd.get();
    pid_t pid = plat_spawn(argv, io);
    rd.reset();
    if (pid < 0) {
        std::fprintf(stderr, "Create javaw process failed (0x%8.8X)\n", errno);
        return false;
    }
    bool written = sso_write_msg(wr.get(), sso_router_port()) &&
                   sso_write_msg(wr.get(), caller_text) && sso_write_msg(wr.get(), kValidityWindow);
    // The checker has all it needs; the end of its input tells it so.
    wr.reset();
    auto start = Clock::now();
    bool passed = false;
    bool killed = false;
    for (;;) {
        auto status = plat_try_wait(pid);
        if (status) {
            passed = written && !killed && *status == 0;
            break;
        }
        if (errno != 0) {
            std::fprintf(stderr, "Error waiting for process completion (0x%8.8X)\n", errno);
            break;
        }
        auto spent = Clock::now() - start;
        if (!killed && spent > g_limits.terminate) {
            // A checker that doesn't answer in time fails the step.
            ::kill(pid, SIGKILL);
            killed = true;
        }
        if (spent > g_limits.give_up) {
            if (!killed) ::kill(pid, SIGKILL);
            plat_wait(pid);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return passed;
}

std::string automnt_prefix(const char* value) {
    if (!value || !*value) return "";
    std::string prefix(value);
    if (prefix.back() != '/') prefix += '/';
    if (prefix.size() > kPrefixMax) return "";
    return prefix;
}

std::string automnt_fix(std::string_view path, std::string_view prefix) {
    if (prefix.empty() || !path.starts_with(prefix)) return std::string(path);
    return std::string(path.substr(prefix.size() - 1));
}

std::string automnt_fix(std::string_view path) {
    static const std::string prefix = automnt_prefix(std::getenv("AUTOMOUNT_FIX"));
    return automnt_fix(path, prefix);
}
