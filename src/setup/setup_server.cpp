// The default database server of a home.
#include <string>

#include "emi/console.h"
#include "base/path.h"
#include "kestrion/server.h"
#include "kivsrv/srv.h"
#include "kivsrv/srvcreate.h"
#include "kivsrv/srvstate.h"
#include "setup/setup.h"

namespace {
constexpr const char* kDefaultDbspace = "kiv";
}

// What kivsrv expects of every home, with or without a default server: the
// server environment, the group key, the service and its account.
bool setup_InstallServerService() {
    if (KstrEnv_SetEnv() && Kivsrv_InstallService()) return true;
    message_print(MSG_ERROR,
                  "Cannot install the database server's service.\nMend what the messages above "
                  "name and run kiv_setup init again.\n");
    return false;
}

// The one place where init makes a server: a new one goes through the
// server tool's own creation flow, unattended, with its chunks in the home's
// var/kstrdata; an existing one is kept and only gains the dbspace if it
// lacks it, so that init can be repeated.
bool setup_MakeDefaultServer() {
    const std::string server = setup_ServerName();
    std::string err;
    if (!kst::server_exists(server)) {
        const std::string chunks = Path_AddName(setup_StateDir(), "kstrdata");
        if (!Kivsrv_CreateDefaultServer(chunks) || !SrvState_Offline()) {
            message_print(MSG_ERROR,
                          "Cannot make the database server %s.\nMend what the messages above "
                          "name and run kiv_setup init again.\n",
                          server.c_str());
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
