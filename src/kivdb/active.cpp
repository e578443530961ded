// Active database list and server address.
#include "kivdb/active.h"

#include <string>

#include "base/path.h"
#include "emi/console.h"
#include "svc/dbpath.h"

namespace {

std::string absolute(std::string_view dbpath) {
    if (Path_IsAbsolute(dbpath)) return std::string(dbpath);
    return Path_MakeAbsolute(dbpath).value_or(std::string(dbpath));
}

constexpr const char* kAddFailed =
    "Failed to add the database to the active database list. Use the admin interface on the "
    "server to add this database to the active database list.\n";

}  // namespace

bool kivdb_add_active_database(std::string_view dbpath, const char* url) {
    std::string path = absolute(dbpath);
    std::string address;
    if (url) {
        address = url;
    } else {
        if (dbutils_GetServer(path)) return true;
        auto dflt = dbutils_GetDefaultServer();
        if (!dflt) {
            message_print(MSG_DEBUG, "dbutils_getDefaultServer failed (%d)", -1);
            message_print(MSG_WARNING, "%s", kAddFailed);
            return false;
        }
        address = *dflt;
    }
    if (dbutils_SetServer(path, address)) return true;
    message_print(MSG_WARNING, "%s", kAddFailed);
    return false;
}

bool kivdb_remove_active_database(std::string_view dbpath) {
    std::string path = absolute(dbpath);
    if (!dbutils_GetServer(path)) return true;
    if (dbutils_RemoveServer(path)) return true;
    message_print(MSG_WARNING,
                  "Failed to remove the database from the active database list. Use the admin "
                  "interface on the server to remove this database from the active database "
                  "list.\n");
    return false;
}

bool kivdb_get_server_url(std::string_view dbpath) {
    std::string path = absolute(dbpath);
    auto address = dbutils_GetServer(path);
    if (!address) {
        message_print(MSG_ERROR, "No server address is recorded for database %s.\n", path.c_str());
        return false;
    }
    message_print(MSG_OUT, "%s\n", address->c_str());
    return true;
}

bool kivdb_set_server_url(std::string_view dbpath, std::string_view url) {
    std::string path = absolute(dbpath);
    if (dbutils_SetServer(path, url)) return true;
    message_print(MSG_ERROR, "Could not record the server address of database %s.\n", path.c_str());
    return false;
}
