// Running kivdb again as the product administrator: a backup started under
// the system account (a scheduled task, say) does its work as the
// administrator instead. The administrator's logon is checked against the
// home's accounts with the password of the administrator's record, which is
// used for that check only and never printed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

// Who a logged-on administrator runs as: the system user who owns the home.
struct KivdbToken {
    std::string user;  // the account that logged on
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// Logs the account on; token receives the identity when given. False after
// "LogonUser failed. Domain:%s USER:%s.\n".
bool receive_logon_user(const char* domain, const char* user, const char* password,
                        KivdbToken* token);
// The administrator's token from the administrator's record; nullopt after
// the message that says which part could not be had.
std::optional<KivdbToken> get_admin_token();
// Runs this program with the arguments (argv[0] first) as the administrator
// and waits; true when it ended with exit code 0.
bool kivdb_run_as_admin(std::span<const char* const> argv);
