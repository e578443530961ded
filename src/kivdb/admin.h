// The checks every database driver of kivdb runs first: that the caller is
// the product's administrator, and that a new database's name is one that
// survives the server's statements and the stored name file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The drivers that refuse a caller who is not the administrator, each with
// its own refusal text.
enum class KivdbDriver : int {
    Check,
    ClrBinvals,
    Copy,
    Create,
    Delete,
    Drop,
    InfoSet,
    Dump,
    Pack,
    Protect,
    Refresh,
    Repair,
    Restore,
    Shutdown,
    Load,
    Unpack,
    Unprotect,
    UpdStatistics,
    PrepareAdminUserChange,
    Backup,
};

// True when the process runs as the product's administrator; false after
// printing the reason, with errno 0 when the caller simply is someone else.
bool kivdbut_check_admin_user();
// The administrator check of a driver: on a plain refusal (errno 0) the
// driver's refusal text follows the reason.
bool kivdbut_admit(KivdbDriver driver);
// The longest database name of the kind ("kestrion" 18, "oracle" 14).
int kivdbut_max_name(std::string_view kind);
// True when the last component of the path is a valid database name: a
// letter or "_", then letters, digits and "_"; or a delimited name between
// double quotes with no other quote and no white space. Too long prints why.
bool kivdbut_check_database_name(std::string_view path);
// The administrator's name for messages: the record's user, else "kiv_root".
std::string kivdbut_admin_name();
// The database server a command works on: the /server value when given, else
// the default server; nullopt after the message that asks for /server.
std::optional<std::string> kivdbut_server_or_default(const char* server);
// Makes server connections of this process use the administrator record
// that the router holds.
void kivdbut_use_router_admin();
