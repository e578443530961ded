// The commands of kiv_setup: init, start, stop and status.
#include <cerrno>
#include <cstring>

#include "base/path.h"
#include "base/product.h"
#include "base/security.h"
#include "emi/console.h"
#include "kestrion/server.h"
#include "setup/setup.h"

namespace {

const char* kModeNames[] = {"on-line", "quiescent", "off-line"};

// The home's own directories, in case a copy lost an empty one.
bool make_home_dirs() {
    for (const char* dir : {"var", "log", "etc"}) {
        std::string path = Path_AddName(prod_GetHome(), dir);
        if (!Path_IsDir(path) && !Path_Create(path, 0755)) {
            message_print(MSG_ERROR, "Cannot create the directory %s (%s).\n", path.c_str(),
                          std::strerror(errno));
            return false;
        }
    }
    return true;
}

// True when init ran for this home where it now lies; else a message that
// asks for it.
bool check_initialised() {
    std::string home = prod_GetHome();
    auto recorded = Registry_Read("", HKEY_LOCAL_MACHINE, prod_GetRegistryKey(), "KIV_HOME", 4096);
    if (recorded && Path_IsEquivalent(*recorded, home)) return true;
    if (recorded)
        message_print(MSG_ERROR,
                      "The home was set up at %s, not here; run kiv_setup init in %s first.\n",
                      recorded->c_str(), home.c_str());
    else
        message_print(MSG_ERROR, "The home %s is not set up; run kiv_setup init first.\n",
                      home.c_str());
    return false;
}

}  // namespace

bool setup_Init(bool no_server) {
    if (!setup_CheckAdministrator("init")) return false;
    if (!make_home_dirs()) return false;
    SetupLock lock;
    if (!lock.held() || !setup_WriteRegistry()) return false;
    if (!setup_InstallServerService()) return false;
    if (!no_server && !setup_MakeDefaultServer()) return false;
    // The administrator's records live on the router: use the one that
    // runs, or run one for as long as it takes to post them.
    SetupLimits limits;
    bool running = setup_AskRouter(5).answers;
    if (!running && !setup_StartDaemon(Daemon::Router, limits)) {
        setup_StopDaemon(Daemon::Router, limits);
        return false;
    }
    bool ok = setup_EnsureAdministrator();
    if (!running) ok = setup_StopDaemon(Daemon::Router, limits) && ok;
    return ok;
}

bool setup_Start(const SetupLimits& limits) {
    if (!setup_CheckAdministrator("start")) return false;
    SetupLock lock;
    if (!lock.held() || !check_initialised()) return false;
    return setup_StartDaemons(limits) && setup_SetServerMode(true);
}

bool setup_Stop(const SetupLimits& limits) {
    if (!setup_CheckAdministrator("stop")) return false;
    SetupLock lock;
    if (!lock.held()) return false;
    // The engines hold their databases on the server: they go first.
    bool ok = setup_StopSessions(limits);
    ok = setup_SetServerMode(false) && ok;
    return setup_StopDaemons(limits) && ok;
}

bool setup_Status() {
    RouterView view = setup_AskRouter(5);
    bool all = true;
    for (Daemon d : kDaemons) {
        const char* name = setup_DaemonName(d);
        auto rec = setup_ReadRecord(d);
        bool alive = rec && setup_RecordAlive(*rec);
        const std::vector<std::string>* addrs = d == Daemon::ObjReg ? &view.objreg_addrs
                                                : d == Daemon::Ess  ? &view.ess_addrs
                                                                    : nullptr;
        bool up = view.answers && (!addrs || !addrs->empty());
        std::string where = !addrs ? view.address : (up ? addrs->front() : std::string());
        if (up && alive)
            message_print(MSG_OUT, "%s: running, pid %d, at %s\n", name, static_cast<int>(rec->pid),
                          where.c_str());
        else if (up)
            message_print(MSG_OUT, "%s: running at %s\n", name, where.c_str());
        else if (alive)
            message_print(MSG_OUT, "%s: pid %d runs but does not answer\n", name,
                          static_cast<int>(rec->pid));
        else
            message_print(MSG_OUT, "%s: not running\n", name);
        all = all && up;
    }
    std::string server = setup_ServerName();
    if (kst::server_exists(server)) {
        kst::ServerMode mode = kst::server_mode(server);
        message_print(MSG_OUT, "database server %s: %s\n", server.c_str(),
                      kModeNames[static_cast<int>(mode)]);
        all = all && mode == kst::ServerMode::Online;
    } else {
        message_print(MSG_OUT, "database server %s: none\n", server.c_str());
    }
    if (!all) message_print(MSG_OUT, "Run kiv_setup start to start what is not running.\n");
    return all;
}
