// The administrator's logon and the re-run of a tool under that identity.
#include "svc/runas.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/path.h"
#include "base/product.h"
#include "emi/console.h"
#include "platform/process.h"
#include "platform/users.h"
#include "svc/adminrec.h"

extern "C" char** environ;

namespace {

// The identity of the home's administrator, with its groups.
std::optional<SvcAdminToken> administrator_identity() {
    auto uid = users_administrator_uid(prod_GetHome());
    if (!uid) return std::nullopt;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    SvcAdminToken t;
    t.uid = pw.pw_uid;
    t.gid = pw.pw_gid;
    t.name = pw.pw_name;
    t.home = pw.pw_dir;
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

bool svc_logon_user(const std::string& domain, const std::string& user, const std::string& password,
                    SvcAdminToken* token) {
    std::string state = Path_AddName(prod_GetHome(), "var");
    std::optional<SvcAdminToken> who;
    if (!user.empty() && users_check_password(state, user, password))
        who = administrator_identity();
    if (!who) {
        message_print(MSG_ERROR, "LogonUser failed. Domain:%s USER:%s.\n", domain.c_str(),
                      user.c_str());
        return false;
    }
    who->user = user;
    if (token) *token = *who;
    return true;
}

std::optional<SvcAdminToken> svc_get_admin_token() {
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
    if (record->password.empty()) {
        message_print(MSG_ERROR, "Cannot get admin user password.\n");
        return std::nullopt;
    }
    SvcAdminToken token;
    if (!svc_logon_user(record->domain, record->user, record->password, &token)) {
        message_print(MSG_ERROR, "Cannot check password for admin user (%s).\n",
                      record->user.c_str());
        return std::nullopt;
    }
    return token;
}

std::optional<std::string> svc_command_line(const std::vector<std::string>& words,
                                            std::size_t max) {
    std::string line;
    for (const auto& w : words) {
        std::string quoted = plat_quote_arg(w);
        if (line.size() + (line.empty() ? 0 : 1) + quoted.size() > max) {
            message_print(MSG_ERROR, "Command (%s %s) is too long.\n", line.c_str(), w.c_str());
            return std::nullopt;
        }
        line += (line.empty() ? "" : " ") + quoted;
    }
    return line;
}

pid_t svc_spawn_as_admin(const SvcAdminToken& token, const std::vector<std::string>& words) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = '\0';
    SpawnOptions options;
    options.identity = SpawnIdentity{token.uid, token.gid, token.groups};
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
    options.env = std::move(env);
    options.program = self;  // under the name it was started by, words[0]
    std::fflush(nullptr);
    return plat_spawn_with(words, options);
}
