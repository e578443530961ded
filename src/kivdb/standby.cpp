// The read-only path of backup and check: on a computer whose server is a
// standby of the database's server, the standby's copy is read.
#include "kivdb/standby.h"

#include <strings.h>

#include <cctype>
#include <sstream>

#include "dbutil/kstdbut.h"
#include "dbutil/kstrenv.h"
#include "emi/console.h"
#include "kivsrv/srv.h"
#include "kivsrv/srvstate.h"

namespace {

bool same_name(const std::string& a, const std::string& b) {
    return ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The primary that the local standby follows, as its status tool names it.
std::optional<std::string> followed_primary() {
    std::vector<std::string> argv{SrvUtil_Tool("kdstat"), "-g", "rss"};
    ToolRun r = SrvUtil_Run(argv);
    message_print(MSG_DEBUG, "%s return ==> %d\n%s", SrvUtil_CommandText(argv).c_str(), r.code,
                  r.output.c_str());
    if (!r.started || r.code != 0) return std::nullopt;
    auto at = r.output.find("Primary Server:");
    if (at == std::string::npos) return std::nullopt;
    std::istringstream rest(r.output.substr(at + 15));
    std::string name;
    if (!(rest >> name)) return std::nullopt;
    return name;
}

}  // namespace

std::optional<KivdbServerCopy> kivdb_server_copy(const std::string& dbpath, const char* command) {
    auto name = Kstdbut_get_dbname(dbpath);
    if (!name) {
        message_print(MSG_ERROR, "Cannot get database name for %s\n", dbpath.c_str());
        return std::nullopt;
    }
    auto server = Kstdbut_db_server(dbpath);
    if (!server)
        message_print(MSG_ERROR, "Database name %s does not contain server name.\n", name->c_str());
    auto local = Kstdbut_dflt_server();
    if (!local) {
        message_print(MSG_ERROR, "Cannot get default database server.\n");
        return std::nullopt;
    }
    if (!server || same_name(*server, local->server))
        return KivdbServerCopy{*name, server.value_or(local->server), false};

    message_print(MSG_DEBUG, "server on dbpath is %s\n", server->c_str());
    message_print(MSG_DEBUG, "server on the machine is %s\n", local->server.c_str());
    if (!KstrEnv_SetEnv()) {
        message_print(MSG_ERROR, "Could not set KESTRION system variables.\n");
        return std::nullopt;
    }
    auto state = SrvEnv("KESTRIONDIR").empty() ? std::nullopt : SrvState_GetState();
    if (!state) {
        message_print(MSG_ERROR,
                      "Cannot determine state of database.  Database check cannot continue.\n");
        return std::nullopt;
    }
    // A standby of another primary may hold a database of the same plain
    // name: that one is another database, never a copy of this one.
    std::optional<std::string> primary;
    if (*state == SRV_RSS) primary = followed_primary();
    if (!primary || !same_name(*primary, *server)) {
        message_print(MSG_ERROR, "Must run kivdb %s on the database server.\n", command);
        return std::nullopt;
    }
    message_print(MSG_DEBUG, "%s is RSS server.\n", local->server.c_str());
    std::string plain = name->substr(0, name->find('@'));
    for (char& c : plain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return KivdbServerCopy{plain + "@" + local->server, local->server, true};
}
