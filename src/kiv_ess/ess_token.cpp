// The token checker: a long password may be a client token, which only the
// product's Java checker can judge. It gets the router's port, the token and
// the validity window on its standard input, each as five decimal digits of
// length and the bytes, and the user the logon claims in KIV_TOKEN_USER; it
// exits with 0 for a valid, fresh token issued to that user. Without a
// checker, or when it fails or hangs, the token is refused.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/path.h"
#include "crfc/router.h"
#include "kiv_ess/ess_server_impl.h"
#include "platform/fs.h"

namespace {

bool write_message(int fd, std::string_view text) {
    if (text.size() > 99999) return false;
    char len[8];
    std::snprintf(len, sizeof len, "%05zu", text.size());
    if (!fs_write_all(fd, len)) {
        ess_Debug("Failed to write message length");
        return false;
    }
    if (!fs_write_all(fd, text)) {
        ess_Debug("Failed to write message");
        return false;
    }
    return true;
}

int router_port() {
    const std::string& addr = Router_GetAddress();
    std::size_t colon = addr.find(':');
    if (colon == std::string::npos) return 0;
    return std::atoi(addr.c_str() + colon + 1);
}

}  // namespace

bool ess_VerifyToken(const std::string& home, std::string_view user, std::string_view token,
                     const EssLimits&) {
    // A token proves who it was issued to, so the checker must know whom the
    // logon claims: otherwise one token would log on as anyone.
    if (user.empty()) return false;
    std::string java = Path_AddName(Path_AddName(Path_AddName(home, "jre"), "bin"), "java");
    if (::access(java.c_str(), X_OK) != 0) {
        ess_Debug("Create javaw process failed: no token checker at " + java);
        return false;
    }
    std::vector<std::string> argv{
        java, "-cp",
        Path_AddName(home, "etc") + ":" + Path_AddName(Path_AddName(home, "lib"), "kivjava.jar"),
        "com.marrowind.cm.util.MacUtilities", "-c"};
    Fd rd, wr;
    if (!plat_pipe(rd, wr)) {
        ess_Debug("Create pipe failure");
        return false;
    }
    int err = 0;
    EssIdentity self;
    EssEnv env = ess_OwnEnv();
    ess_EnvSet(env, "KIV_TOKEN_USER", user);
    auto child = ess_Start(argv, env, self, rd.get(), -1, -1, ESS_NEW_GROUP, &err);
    rd.reset();
    if (!child || !child->release()) {
        ess_Debug("Create javaw process failed");
        return false;
    }
    pid_t pid = child->pid();
    bool written = write_message(wr.get(), std::to_string(router_port())) &&
                   write_message(wr.get(), token) && write_message(wr.get(), "300000");
    // The checker has all it needs: the end of its input tells it so.
    wr.reset();
    auto start = Clock::now();
    int status = 0;
    bool ended = false;
    while (!ended) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            ended = true;
            break;
        }
        if (r < 0 && errno != EINTR) break;
        auto spent = Clock::now() - start;
        if (spent > std::chrono::seconds(20)) {
            ess_Debug("Teminating javaw");
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bool passed = written && ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ess_Debug(std::string("MacUtilities ") + (passed ? "passed" : "failed"));
    return passed;
}
