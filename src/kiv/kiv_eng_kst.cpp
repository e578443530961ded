// kiv_eng_kst: the engine. It loads the engine's Taqen libraries, prepares
// the database environment named by "-d" and runs one Taqen function
// (normally engine_startup:wait), which opens the database through the
// "dbi" module and serves the clients' remote calls until the session ends.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/env.h"
#include "base/path.h"
#include "crfc/rfc.h"
#include "dbi/dbs.h"
#include "emi/emi.h"
#include "kiv/tqcintr.h"
#include "mgrs/acs/acs.h"
#include "mgrs/bsm/bsm.h"
#include "mgrs/core/engine.h"
#include "tqc/bindings/libsvc.h"
#include "tqc/exec/embed.h"
#include "tqc/rfc/bind_rfc.h"
#include "tqc/rfc/rfcserve.h"

namespace {

enum EngineMsg : int {
    MSG_SETUID = 2909,
    MSG_NO_DBINFO = 2910,
    MSG_ADDNAME = 2911,
    MSG_NO_DBPATH = 2912,
};

constexpr std::size_t kDbpathMax = 512;

// Every call runs as the session of the peer that made it: its user and
// role are the engine's, never the request's.
bool serve_as_session(const RfcRequest& request, std::string& reply) {
    AcsSessionScope session(request);
    return exec_rfc_serve(request, reply);
}

void install_services() {
    rfc_register();
    rfcserve_install();
    Rfc_set_request_handler(&serve_as_session);
    mgrs_engine_install();
    // Rebinds hand their work to the scheduler's jobs: pre_rebind and
    // post_rebind methods may start real ones.
    bsm_set_jobs({Tqclib_job_create_pseudo, Tqclib_job_set_monitor, Tqclib_job_set_result,
                  Tqclib_job_wait, Tqclib_job_wait_all});
}

// The database path that DBINFO's value names: "/db" is appended unless the
// value is longer than three characters and already ends with it.
std::string database_path(std::string value) {
    if (!(value.size() > 3 && value.ends_with("/db"))) value += "/db";
    return value;
}

bool open_database(const std::string& dir) {
    std::string temp = Path_AddName(Path_RemoveNameLast(dir), "temp");
    Env_Set("TEMP", temp);
    Path_Create(temp, 0755);  // a failure here shows up where a file is made
    if (!Env_Get("MSFILESOPEN")) Env_Set("MSFILESOPEN", "40");
    std::string dbinfo = Path_AddName(dir, "DBINFO");
    if (dbinfo.empty()) {
        EMI_PUSH(2, MSG_ADDNAME, dir, "DBINFO");
        return false;
    }
    std::FILE* f = std::fopen(dbinfo.c_str(), "r");
    if (f == nullptr) {
        EMI_PUSH(2, MSG_NO_DBINFO, dbinfo);
        return false;
    }
    auto value = dbs_dbmode_value(f, "DBPATH");
    std::fclose(f);
    if (!value || value->size() > kDbpathMax) {
        EMI_PUSH(2, MSG_NO_DBPATH, dbinfo);
        return false;
    }
    // The path reaches the event module once; what it does with it is its own.
    EmiTag tag;
    interp_callf("repevent", "set_database", {database_path(*value)});
    emi_clear(tag);
    return true;
}

void close_database() {
    dbs_close();
}

}  // namespace

int main(int argc, char** argv) {
    if (setuid(geteuid()) != 0) {
        EMI_PUSH(2, MSG_SETUID);
        emi_flush(0);
        return TQCINTR_FAILED;
    }
    TqcintrHost host{};
    host.set_daemon_sock = &Rfc_set_daemon_sock;
    host.install_services = &install_services;
    host.open_database = &open_database;
    host.close_database = &close_database;
    return tqcintr_main(argc, argv, host);
}
