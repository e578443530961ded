// Running a program again as the product administrator: a tool started
// under the system account (a scheduled task, say) does its work as the
// administrator instead. The administrator's logon is the administrator's
// record, whose password is checked against the home's accounts; it is used
// for that check only and never printed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// The system identity that the administrator's logon stands for: the system
// user who set the home up.
struct SvcAdminToken {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name;  // the system user's login name
    std::string home;  // its home directory
    std::string user;  // the account that logged on
};

// Checks the password of user against the home's accounts and gives the
// administrator's identity to token (when given); false after
// "LogonUser failed. Domain:%s USER:%s.\n".
bool svc_logon_user(const std::string& domain, const std::string& user, const std::string& password,
                    SvcAdminToken* token);
// The administrator's token from the administrator's record; nullopt after
// the message that says which part could not be had.
std::optional<SvcAdminToken> svc_get_admin_token();
// The words quoted and joined as one command line for the log; nullopt
// after "Command (%s %s) is too long.\n" past max characters.
std::optional<std::string> svc_command_line(const std::vector<std::string>& words, std::size_t max);
// Starts this program (whatever name it was started by) with the words
// (the first stands for its name) as the administrator: every group, the
// group and the user are given up for good, and the environment carries the
// administrator's HOME, USER and LOGNAME. The pid, or -1 with errno, also
// when the identity could not be given up (the program then never runs).
pid_t svc_spawn_as_admin(const SvcAdminToken& token, const std::vector<std::string>& words);
