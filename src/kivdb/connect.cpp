#include "kivdb/connect.h"

#include "dbutil/kstdbut.h"
#include "emi/console.h"
#include "kivdb/admin.h"

std::optional<std::string> kivdb_connect_database(const std::string& dbpath, const char* what) {
    auto name = Kstdbut_get_dbname(dbpath);
    if (!name) {
        message_print(MSG_ERROR, "Cannot get database name for %s\n", dbpath.c_str());
        return std::nullopt;
    }
    if (!kstdbut_init_db(dbpath)) {
        message_print(MSG_ERROR,
                      "Cannot %s database %s since information needed to connect to the "
                      "database server cannot be set.\n",
                      what, dbpath.c_str());
        return std::nullopt;
    }
    return name;
}

std::optional<std::string> kivdb_connect_server(const std::string& target, const char* server,
                                                const char* what) {
    auto chosen = kivdbut_server_or_default(server);
    if (!chosen) return std::nullopt;
    if (!Kstdbut_setup_server(*chosen)) {
        message_print(MSG_ERROR,
                      "Cannot %s database %s since information needed to connect to the "
                      "database server %s cannot be set.\n",
                      what, target.c_str(), chosen->c_str());
        return std::nullopt;
    }
    return chosen;
}
