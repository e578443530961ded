// The administrator and change-tracking user records. The product keeps
// them on the router as message posts, so that every process of the site can
// read them: "admin_user_info" holds domain "\" user " " password,
// "change_user_info2" holds user " " password, both scrambled (type 1), and
// "user_domains_info" holds a plain list of user domains. The router hands
// the two account records to trusted peers only.
//
// Passwords are never printed or logged; the unit keeps none of them, and
// its cached administrator record holds the domain and the user only.
// Failures leave the reason in errno: ENOENT (2) not found, ENOMEM (12) no
// memory, EINVAL (22) a bad argument. Nothing is pushed on the error stack.
#pragma once

#include <optional>
#include <string>

// The administrator account as read from its post.
struct AdminUserInfo {
    std::string domain;  // empty for the local machine
    std::string user;
    std::string password;
    ~AdminUserInfo();
};

// The change-tracking service account.
struct TolvaneUserInfo {
    std::string user;
    std::string password;
    ~TolvaneUserInfo();
};

// The user stored when the writer gives none.
inline constexpr const char* PRODADM_DEFAULT_USER = "kiv_root";

// Scrambles and posts the administrator record; true when the router
// accepted it. A null user stores "kiv_root"; a null domain or password
// stores nothing in its place.
bool prodadm_SaveAdminUserInfo(const char* domain, const char* user, const char* password);
// The administrator record; nullopt when the post can't be had (ENOENT), is
// too long or can't be unscrambled.
std::optional<AdminUserInfo> prodadm_ReadAdminUserInfo();
// Splits an unscrambled record: the domain ends at the first "\" (empty when
// there is none, it comes first, or the text begins with ".\"); the user runs
// to the first blank after it, the password is the rest. Without that blank
// the user and the password are empty.
AdminUserInfo prodadm_SplitAdminUserInfo(std::string_view text);

// The fields of a record; nullopt with EINVAL for a null record. The user of
// a null record is the cached one (read on first need).
std::optional<std::string> prodadm_GetAdminDomain(const AdminUserInfo* record);
std::optional<std::string> prodadm_GetAdminUser(const AdminUserInfo* record);
std::optional<std::string> prodadm_GetAdminThird(const AdminUserInfo* record);
// The cached administrator user; nullopt when the record can't be had. The
// cache follows the router's posts file of the home (var/_router.posts):
// a record saved since, by any process, or another home is read anew.
std::optional<std::string> prod_GetAdminUserName();
// domain "\" user, or the bare user when the domain is empty; nullopt when
// the record can't be had.
std::optional<std::string> prod_GetQualifiedAdminUserName();
// Drops the cached record, so that the next use reads the post again.
void prodadm_FreeAdminUserInfo();
// True when the process runs as the administrator; false, with an error
// message, when the record can't be read.
bool prodadm_CheckAdminUser();
// The administrator's account name; PRODADM_DEFAULT_USER when none is recorded.
std::string prodadm_AdminUserName();
// prodadm_CheckAdminUser, with one error message saying why it failed; the
// reason stays in errno (0: another user). With install_hint a missing
// check also names a possible installation problem.
bool prodadm_CheckAdminUserReported(bool install_hint);

// Scrambles user " " password and posts it; true when the router accepted it.
bool prod_SaveTolvaneUserInfo(const char* user, const char* password);
// The change-tracking account; nullopt when the post is missing or empty
// (ENOENT), too long, can't be unscrambled or has no blank.
std::optional<TolvaneUserInfo> prod_GetTolvaneUserInfo();
// The change-tracking user; nullopt when it can't be had.
std::optional<std::string> prod_GetTolvaneUserName();
// Deletes the change-tracking post; the router's answer.
bool prod_ClearTolvaneUserInfo();

// Posts the list of user domains as it stands (null: the empty text).
bool prodadm_SaveUserDomains(const char* text);
// The list of user domains; nullopt with ENOENT when it can't be had.
std::optional<std::string> prodadm_ReadUserDomains();
