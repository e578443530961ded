// The administrator of a home: the system user who owns it, with an account
// of the home and a record on the router that hold the same password. The
// password is random and lives only in the router's posts (readable by
// trusted peers) and as a hash in the account file; it is never printed.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/product.h"
#include "emi/console.h"
#include "platform/users.h"
#include "setup/setup.h"
#include "svc/adminrec.h"
#include "svc/secret.h"

namespace {

// The record's password when it is the administrator's; empty otherwise
// (a missing record, another user's, or one shown without its password).
std::string posted_password(const std::string& admin) {
    auto rec = prodadm_ReadAdminUserInfo();
    if (!rec || rec->user != admin) return {};
    return rec->password;
}

}  // namespace

bool setup_EnsureAdministrator() {
    const std::string home = prod_GetHome();
    const std::string state = setup_StateDir();
    auto admin = users_administrator(home);
    if (!admin) {
        message_print(MSG_ERROR, "Cannot find the owner of the home %s (%s).\n", home.c_str(),
                      std::strerror(errno));
        return false;
    }
    const bool have_account = users_find(state, *admin).has_value();
    std::string password = posted_password(*admin);
    WipeOnExit wipe(password);
    if (password.empty()) {
        if (have_account) {
            // The account's password is kept as a hash only: it can't be posted again.
            message_print(MSG_ERROR,
                          "The router holds no administrator record for the account %s. Remove "
                          "the account's line from %s/accounts and run kiv_setup init again.\n",
                          admin->c_str(), state.c_str());
            return false;
        }
        auto fresh = setup_RandomPassword();
        if (!fresh) {
            message_print(MSG_ERROR, "Cannot make a password: the random source failed (%s).\n",
                          std::strerror(errno));
            return false;
        }
        password = std::move(*fresh);
        svc_Wipe(*fresh);
        // The record first: should the account then fail, a second init finds
        // the record and makes the account from it.
        if (!prodadm_SaveAdminUserInfo(nullptr, admin->c_str(), password.c_str())) {
            message_print(MSG_ERROR,
                          "The router refused the administrator record. Check %s and run "
                          "kiv_setup init again.\n",
                          setup_DaemonLog(Daemon::Router).c_str());
            return false;
        }
    }
    if (!have_account) {
        if (!users_add(state, *admin, password, {"Administrators", setup_DbsaGroup()})) {
            message_print(MSG_ERROR,
                          "Cannot add the account %s to %s/accounts (%s). Mend the file's rights "
                          "and run kiv_setup init again.\n",
                          admin->c_str(), state.c_str(), std::strerror(errno));
            return false;
        }
    } else if (!users_check_password(state, *admin, password)) {
        message_print(MSG_ERROR,
                      "The account %s and the router's administrator record hold different "
                      "passwords. Remove the account's line from %s/accounts and run kiv_setup "
                      "init again.\n",
                      admin->c_str(), state.c_str());
        return false;
    }
    // The list of user domains may be empty, but it must exist.
    if (!prodadm_ReadUserDomains() && !prodadm_SaveUserDomains("")) {
        message_print(MSG_ERROR,
                      "The router refused the list of user domains. Check %s and run kiv_setup "
                      "init again.\n",
                      setup_DaemonLog(Daemon::Router).c_str());
        return false;
    }
    return true;
}

bool setup_AddUser(std::string_view name, int in_fd) {
    if (!setup_CheckAdministrator("adduser")) return false;
    if (!users_valid_name(name)) {
        message_print(MSG_ERROR,
                      "\"%.*s\" is not a usable account name: give 1 to 64 characters without "
                      "blanks or any of \"/\\[]:;|=,+*?<>@.\n",
                      static_cast<int>(name.size()), name.data());
        return false;
    }
    std::string password;
    WipeOnExit wipe(password);
    char c;
    for (;;) {
        ssize_t n = ::read(in_fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        password += c;
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) {
        message_print(MSG_ERROR,
                      "No password: write the new account's password as the first line of "
                      "standard input.\n");
        return false;
    }
    const std::string state = setup_StateDir();
    if (users_add(state, name, password)) return true;
    if (errno == EEXIST)
        message_print(MSG_ERROR, "The account %.*s exists already; choose another name.\n",
                      static_cast<int>(name.size()), name.data());
    else
        message_print(MSG_ERROR, "Cannot add the account %.*s to %s/accounts (%s).\n",
                      static_cast<int>(name.size()), name.data(), state.c_str(),
                      std::strerror(errno));
    return false;
}
