// Accounts and identities.
//
// The accounts of a home are its own: the account file <state>/accounts
// (mode 0600) holds each account's name, a salted password hash from libcrypt
// and the groups it belongs to; <state>/groups and <state>/rights hold the
// recorded groups and the accounts' rights. Each is replaced atomically under
// the lock file <state>/accounts.lock; readers take no lock. Account and group names ignore
// letter case; domains are not kept.
//
// The process itself runs as a system user. The administrator is the system
// user who set the home up, that is the owner of the home directory. The
// system account is the superuser when it is not the administrator.
//
// Operations that fail return false or nullopt and leave the reason in errno;
// nothing here prints.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct UserAccount {
    std::string name;
    std::vector<std::string> groups;
};

// True for a usable account or group name: 1 to 64 characters, none of them
// a blank, a control character or one of "/\[]:;|=,+*?<>@.
bool users_valid_name(std::string_view name);

// Adds an account; EEXIST when the name is taken, EINVAL for a bad name,
// group or password (a password may not hold a NUL byte).
bool users_add(std::string_view state_dir, std::string_view name, std::string_view password,
               const std::vector<std::string>& groups = {});
// The account of that name; ENOENT when there is none, EIO for a damaged file.
std::optional<UserAccount> users_find(std::string_view state_dir, std::string_view name);
// True when the account exists and the password is its own; ENOENT for an
// unknown account, EACCES for a wrong password.
bool users_check_password(std::string_view state_dir, std::string_view name,
                          std::string_view password);
// Every account, in the order they were added.
std::optional<std::vector<UserAccount>> users_list(std::string_view state_dir);
// True when the account belongs to the group.
bool users_in_group(std::string_view state_dir, std::string_view name, std::string_view group);

// Gives the account a new password; ENOENT for an unknown account, EINVAL
// for a password holding a NUL byte.
bool users_set_password(std::string_view state_dir, std::string_view name,
                        std::string_view password);
// Removes the account and its rights; ENOENT when there is none.
bool users_delete(std::string_view state_dir, std::string_view name);
// Adds the account to a group (nothing when it belongs already) / takes it
// out (nothing when it does not belong); ENOENT for an unknown account.
bool users_add_to_group(std::string_view state_dir, std::string_view name, std::string_view group);
bool users_remove_from_group(std::string_view state_dir, std::string_view name,
                             std::string_view group);

// Groups are kept in <state>/groups with a comment each. A group is known
// when it is recorded there or an account belongs to it.
bool users_group_exists(std::string_view state_dir, std::string_view group);
// The accounts of the group, in account order.
std::optional<std::vector<std::string>> users_group_members(std::string_view state_dir,
                                                            std::string_view group);
// Records a group; EEXIST when it is known, EINVAL for a bad name or a
// comment holding a tab or a line end.
bool users_group_add(std::string_view state_dir, std::string_view group, std::string_view comment);
// Forgets a group and every account's membership; ENOENT when it is unknown.
bool users_group_delete(std::string_view state_dir, std::string_view group);

// Rights ("SeServiceLogonRight" ...) of accounts, kept in <state>/rights.
// Names are compared ignoring case; a right is held once.
std::optional<std::vector<std::string>> users_rights(std::string_view state_dir,
                                                     std::string_view name);
// Grants a right to an existing account (ENOENT otherwise).
bool users_add_right(std::string_view state_dir, std::string_view name, std::string_view right);
bool users_remove_right(std::string_view state_dir, std::string_view name, std::string_view right);
bool users_remove_all_rights(std::string_view state_dir, std::string_view name);

// The login name of the process's effective user; ENOENT when the user
// database has none.
std::optional<std::string> users_current();
// The administrator of the home: the owner of the home directory, as a
// user id / by login name.
std::optional<uid_t> users_administrator_uid(std::string_view home);
std::optional<std::string> users_administrator(std::string_view home);
// True when the process runs as the superuser and the superuser is not the
// home's administrator.
bool users_is_system_account(std::string_view home);

// The user id / group id of a system user or group by name; ENOENT when unknown.
std::optional<uid_t> users_system_uid(std::string_view name);
std::optional<gid_t> users_system_gid(std::string_view name);
// True when the process's effective user may act for the group: it is the
// process's group or one of its supplementary groups.
bool users_process_in_group(gid_t gid);
