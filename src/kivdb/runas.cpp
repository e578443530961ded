// The administrator's logon and the run as the administrator.
#include "kivdb/runas.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/path.h"
#include "base/product.h"
#include "emi/console.h"
#include "kivdb/admin.h"
#include "platform/process.h"
#include "platform/users.h"
#include "svc/adminrec.h"

namespace {

constexpr std::size_t kAdminInfoMax = 513;
constexpr std::size_t kMaxCommand = 4097;

std::optional<KivdbToken> administrator_identity() {
    auto uid = users_administrator_uid(prod_GetHome());
    if (!uid) return std::nullopt;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    KivdbToken t;
    t.uid = pw.pw_uid;
    t.gid = pw.pw_gid;
    int n = 64;
    t.groups.resize(static_cast<std::size_t>(n));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, t.groups.data(), &n) < 0) {
        t.groups.resize(static_cast<std::size_t>(n));
        if (::getgrouplist(pw.pw_name, pw.pw_gid, t.groups.data(), &n) < 0) return std::nullopt;
    }
    t.groups.resize(static_cast<std::size_t>(n));
    return t;
}

}  // namespace

bool receive_logon_user(const char* domain, const char* user, const char* password,
                        KivdbToken* token) {
    std::string state = Path_AddName(prod_GetHome(), "var");
    std::optional<KivdbToken> who;
    if (user && password && users_check_password(state, user, password))
        who = administrator_identity();
    if (!who) {
        message_print(MSG_ERROR, "LogonUser failed. Domain:%s USER:%s.\n", domain ? domain : "",
                      user ? user : "");
        return false;
    }
    who->user = user;
    if (token) *token = *who;
    return true;
}

std::optional<KivdbToken> get_admin_token() {
    auto record = prodadm_ReadAdminUserInfo();
    if (!record) {
        message_print(MSG_ERROR, "Cannot get admin user name.\n");
        return std::nullopt;
    }
    if (record->domain.size() + record->user.size() + record->password.size() + 3 > kAdminInfoMax) {
        message_print(MSG_ERROR, "Not enough buffer to get admin user info.\n");
        return std::nullopt;
    }
    if (record->user.empty()) {
        message_print(MSG_ERROR, "Cannot get admin user name.\n");
        return std::nullopt;
    }
    if (record->password.empty()) {
        message_print(MSG_ERROR, "Cannot get admin user password.\n");
        return std::nullopt;
    }
    KivdbToken token;
    if (!receive_logon_user(record->domain.c_str(), record->user.c_str(), record->password.c_str(),
                            &token)) {
        message_print(MSG_ERROR, "Cannot check password for admin user (%s).\n",
                      record->user.c_str());
        return std::nullopt;
    }
    return token;
}

bool kivdb_run_as_admin(std::span<const char* const> argv) {
    std::vector<std::string> words;
    std::string line;
    for (const char* a : argv) {
        std::string quoted = plat_quote_arg(a);
        if (line.size() + (line.empty() ? 0 : 1) + quoted.size() > kMaxCommand) {
            message_print(MSG_ERROR, "Command (%s %s) is too long.\n", line.c_str(), a);
            return false;
        }
        line += (line.empty() ? "" : " ") + quoted;
        words.emplace_back(a);
    }
    message_print(MSG_DEBUG, "Execute as kiv_root: %s\n", line.c_str());
    auto token = get_admin_token();
    if (!token) {
        message_print(MSG_ERROR, "couldn't log on as kiv_root %d", errno);
        return false;
    }
    // The program itself, whatever name it was started by.
    std::string self(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0) return false;
    self.resize(static_cast<std::size_t>(n));
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Groups, group and user are all given up, with no way back.
        if (::setgroups(token->groups.size(), token->groups.data()) != 0 ||
            ::setresgid(token->gid, token->gid, token->gid) != 0 ||
            ::setresuid(token->uid, token->uid, token->uid) != 0)
            ::_exit(126);
        ::execv(self.c_str(), args.data());
        ::_exit(127);
    }
    if (pid < 0) {
        message_print(MSG_ERROR, "Cannot execute as admin user (%s), error is %d.\n",
                      kivdbut_admin_name().c_str(), errno);
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            message_print(MSG_ERROR, "wait for child process failed.\n");
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
