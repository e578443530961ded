// The default database server of a home.
#include <string>

#include "emi/console.h"
#include "kestrion/server.h"
#include "setup/setup.h"

namespace {
constexpr const char* kDefaultDbspace = "kiv";
}

// The one place where init makes a server: a server of the full creation
// flow can take its place without changing the callers.
bool setup_MakeDefaultServer() {
    const std::string server = setup_ServerName();
    std::string err;
    if (!kst::server_exists(server)) {
        if (!kst::server_initialise(server, "", 0, &err) ||
            !kst::server_set_mode(server, kst::ServerMode::Offline, &err)) {
            message_print(MSG_ERROR,
                          "Cannot make the database server %s: %s\nFree the space or mend the "
                          "rights it names and run kiv_setup init again.\n",
                          server.c_str(), err.c_str());
            return false;
        }
    }
    if (kst::server_dbspace(server, kDefaultDbspace)) return true;
    kst::Dbspace space{kDefaultDbspace, "", 0, false};
    if (!kst::server_add_dbspace(server, space, &err)) {
        message_print(MSG_ERROR,
                      "Cannot add the dbspace %s to the database server %s: %s\nRun kiv_setup "
                      "init again once the cause is mended.\n",
                      kDefaultDbspace, server.c_str(), err.c_str());
        return false;
    }
    return true;
}

// Brings the default server on-line (start) or off-line (stop); a home set
// up without a server has nothing to do.
bool setup_SetServerMode(bool online) {
    const std::string server = setup_ServerName();
    if (!kst::server_exists(server)) return true;
    std::string err;
    if (kst::server_set_mode(server, online ? kst::ServerMode::Online : kst::ServerMode::Offline,
                             &err))
        return true;
    message_print(MSG_ERROR, "Cannot take the database server %s %s: %s\n", server.c_str(),
                  online ? "on-line" : "off-line", err.c_str());
    return false;
}
