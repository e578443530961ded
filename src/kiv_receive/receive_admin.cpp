// Running as the administrator: the administrator's logon and the re-run of
// the tool under that identity when the system account started it.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/product.h"
#include "base/security.h"
#include "emi/console.h"
#include "kiv_receive/receive.h"
#include "kiv_receive/receive_msg.h"
#include "platform/process.h"
#include "platform/users.h"
#include "svc/adminrec.h"

namespace {

// The re-run's command line is at most this long.
constexpr std::size_t kRespawnMax = 4097;
// The private window station and desktop of the re-run: bookkeeping only,
// since this system has neither.
constexpr const char* kWinsta = "kivrecwinsta";
constexpr const char* kDesk = "kivrecdesk";

extern "C" char** environ;

// The environment of the re-run: ours, with the administrator's home and
// name in place of the caller's.
std::vector<std::string> admin_environment(const AdminToken& token) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("HOME=") || entry.starts_with("USER=") ||
            entry.starts_with("LOGNAME="))
            continue;
        env.emplace_back(entry);
    }
    env.push_back("HOME=" + token.home);
    env.push_back("USER=" + token.name);
    env.push_back("LOGNAME=" + token.name);
    return env;
}

// Starts this program as the administrator with the words argv; the pid, or
// -1 with errno.
pid_t spawn_as(const AdminToken& token, const std::vector<std::string>& argv) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = '\0';
    std::vector<std::string> env = admin_environment(token);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Only async-signal-safe calls from here on; the identity is given up
    // for good before anything of the caller's runs again.
    ::signal(SIGPIPE, SIG_DFL);
    if (::initgroups(token.name.c_str(), token.gid) != 0 || ::setgid(token.gid) != 0 ||
        ::setuid(token.uid) != 0 || ::setuid(0) == 0)
        ::_exit(126);
    ::execve(self, args.data(), envp.data());
    ::_exit(127);
}

}  // namespace

bool receive_logon_user(const std::string& domain, const std::string& user,
                        const std::string& password, AdminToken* token) {
    std::string home = prod_GetHome();
    bool ok = users_check_password(Path_AddName(home, "var"), user, password);
    std::optional<uid_t> uid = ok ? users_administrator_uid(home) : std::nullopt;
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (uid && (::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) != 0 || !found))
        uid.reset();
    if (!uid) {
        message_print(MSG_ERROR, "LogonUser failed. Domain:%s USER:%s.\n", domain.c_str(),
                      user.c_str());
        return false;
    }
    if (token) *token = AdminToken{pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_dir};
    return true;
}

std::optional<AdminToken> get_admin_token() {
    errno = 0;
    auto record = prodadm_ReadAdminUserInfo();
    if (!record) {
        message_print(MSG_ERROR, errno == ERANGE ? "Not enough buffer to get admin user info.\n"
                                                 : "Cannot get admin user name.\n");
        return std::nullopt;
    }
    if (record->user.empty()) {
        message_print(MSG_ERROR, "Cannot get admin user name.\n");
        return std::nullopt;
    }
    AdminToken token;
    if (!receive_logon_user(record->domain, record->user, record->password, &token)) {
        message_print(MSG_ERROR, "Cannot check password for admin user (%s).\n",
                      record->user.c_str());
        return std::nullopt;
    }
    return token;
}

std::optional<int> receive_spawn_as_admin(int argc, char** argv) {
    if (!OS_IsSystemAccount()) return std::nullopt;
    message_print(MSG_DEBUG, "Spawning from System user....\n");
    std::vector<std::string> words{argv[0]};
    std::string line = plat_quote_arg(argv[0]);
    for (int i = 1; i < argc; ++i) {
        std::string quoted = plat_quote_arg(argv[i]);
        if (line.size() + 1 + quoted.size() > kRespawnMax) {
            message_print(MSG_ERROR, "Command (%s %s) is too long.\n", line.c_str(), argv[i]);
            return RECEIVE_FAILED;
        }
        line += ' ' + quoted;
        words.emplace_back(argv[i]);
    }
    message_print(MSG_DEBUG, "Execute as CM Administrator: %s\n", line.c_str());
    auto token = get_admin_token();
    if (!token) {
        message_print(MSG_ERROR, "couldn't log on as CM Administrator %d\n", EACCES);
        return RECEIVE_FAILED;
    }
    message_print(MSG_DEBUG, "open the following desktop %s\\%s\n", kWinsta, kDesk);
    pid_t pid = spawn_as(*token, words);
    if (pid < 0) {
        message_print(MSG_ERROR, "Cannot execute as admin user (%s), error is %d.\n",
                      receive_admin_name().c_str(), errno);
        return RECEIVE_FAILED;
    }
    auto status = plat_wait(pid);
    if (!status) {
        message_print(MSG_ERROR, "wait for child process failed.\n");
        return RECEIVE_FAILED;
    }
    return *status;
}
