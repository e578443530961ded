// Active database list and server address.
#include "kivdb/active.h"

#include <string>
#include <vector>

#include "base/path.h"
#include "base/process.h"
#include "base/product.h"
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

// The helper runs by argument vector, so a path or address stays one word.
bool run_helper(std::string_view dbpath, const std::string* url) {
    std::string home = prod_GetHome();
    std::vector<std::string> argv = {
        home + "/jre/bin/java",
        "-cp",
        home + "/etc:" + home + "/lib/kivjava.jar",
        "com.marrowind.cm.httpserver.DatabaseAndServerRemoteManager",
        "-d",
        std::string(dbpath),
    };
    if (url) {
        argv.push_back("-t");
        argv.push_back(*url);
    }
    if (!Path_IsExecutable(argv[0])) {
        message_print(MSG_ERROR, "The server address helper %s is not installed.\n",
                      argv[0].c_str());
        return false;
    }
    return Process_RunArgv(argv) == 0;
}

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
    return run_helper(dbpath, nullptr);
}

bool kivdb_set_server_url(std::string_view dbpath, std::string_view url) {
    std::string u(url);
    return run_helper(dbpath, &u);
}
