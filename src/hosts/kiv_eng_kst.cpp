// kiv_eng_kst: the engine. It loads the engine's Taqen libraries, prepares
// the database environment named by "-d" and runs one Taqen function
// (normally engine_startup:wait), which opens the database through the
// "dbi" module and serves the clients' remote calls until the session ends.
//
// An engine serves one session. Once it listens it prints its address and
// a one-time secret of 128 random bits; the first connection that presents
// the secret through engine_startup:Eng_attach is the session's client, and
// no other caller is served, except that a process of the engine's own
// system user may ask it to shut down. The session's user is the one the
// startup service verified (KIV_ESS_USER), or the engine's own account for
// an engine started by hand. An engine that no client attaches within the
// registry's "EngineAttachTimeout" seconds (60 when unset) ends, and one
// that the service started opens only the database the service validated
// (KIV_ESS_DBPATH).
//
// The client calls the session's interface only (kServed): the commands of
// kivcmd, the event subscriptions, and the public functions of the modules
// that the engine's starter loaded from outside the home's own libraries.
// The rest of what the engine loads (the managers' modules, the helpers that
// start daemons) is the engine's own and never served.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/infofile.h"
#include "base/path.h"
#include "base/product.h"
#include "base/security.h"
#include "crfc/rfc.h"
#include "dbi/dbs.h"
#include "emi/emi.h"
#include "hosts/tqcintr.h"
#include "mgrs/acs/acs.h"
#include "mgrs/bsm/bsm.h"
#include "mgrs/core/engine.h"
#include "svc/secret.h"
#include "tqc/bindings/libsvc.h"
#include "tqc/exec/ccall.h"
#include "tqc/exec/embed.h"
#include "tqc/exec/modmgr.h"
#include "tqc/exec/xcon.h"
#include "tqc/rfc/bind_rfc.h"
#include "tqc/rfc/rfcserve.h"

namespace {

constexpr std::size_t kDbpathMax = 512;

// ---- the session ---------------------------------------------------------------

constexpr char kStartupModule[] = "engine_startup";
constexpr char kAttachFunction[] = "Eng_attach";
constexpr char kShutdownFunction[] = "Eng_shutdown";

// The one session of the engine. Until a client attaches, secret holds the
// text it must present; afterwards secret is empty and the client is known
// by its address together with what the kernel says of its socket, so that
// another process that announces the same address is still a stranger.
struct Session {
    std::string secret;
    bool attached = false;
    std::uint64_t conn = 0;  // the client's connection
    std::string caller;
    std::optional<uid_t> peer_uid;
    std::string peer_ip;
    std::string user;
    std::string role;
};

Session& session() {
    static Session s;
    return s;
}

// Read by the attach watch, which runs beside the event loop.
std::atomic<bool> g_attached{false};

std::string account_of(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

// The session's user: the startup service's verified user, else the
// account that runs the engine.
std::string session_user() {
    if (auto user = Env_Get("KIV_ESS_USER"); user && !user->empty()) return *user;
    return account_of(geteuid());
}

bool is_attached_client(const RfcRequest& r) {
    const Session& s = session();
    return s.attached && r.conn == s.conn && r.caller == s.caller && r.peer_uid == s.peer_uid &&
           r.peer_ip == s.peer_ip;
}

bool is_startup_call(const RfcRequest& r, std::string_view function) {
    return r.header.module == kStartupModule && r.header.function == function;
}

// Whether a peer's request may run at all.
bool admitted(const RfcRequest& r) {
    if (is_attached_client(r)) return true;
    if (!session().attached && is_startup_call(r, kAttachFunction)) return true;
    // The administrator's tools run as the engine's own system user.
    return is_startup_call(r, kShutdownFunction) && !r.peer_ip.empty() && r.peer_uid &&
           *r.peer_uid == geteuid();
}

// Runs a call of the attached client as its session: the session's user
// and role, whatever the request claims; a role taken during the call
// stays with the session.
// The role's privileges are asked for once, on entry, of access control
// itself (what the engine's security_manager module answers, without a
// Taqen call per request); they follow the roles that another engine
// committed. What was active before is put back as it was saved.
class ClientScope {
public:
    ClientScope()
        : saved_user_(Rfc_get_perm_user()),
          saved_role_(Rfc_get_perm_role()),
          saved_privilege_(Rfc_get_active_privilege()) {
        Rfc_set_perm_user(session().user);
        Rfc_restore_perm_role(session().role, acs_privileges_by_role(session().role));
    }
    ~ClientScope() {
        session().role = Rfc_get_perm_role();
        Rfc_set_perm_user(saved_user_);
        Rfc_restore_perm_role(saved_role_, saved_privilege_);
    }
    ClientScope(const ClientScope&) = delete;
    ClientScope& operator=(const ClientScope&) = delete;

private:
    std::string saved_user_;
    std::string saved_role_;
    std::int32_t saved_privilege_;
};

// The request handler. The engine's calls to itself keep the identity they
// were made with; a stranger's call is refused without a result and the
// refusal is logged (never with its arguments).
bool serve_request(const RfcRequest& request, std::string& reply) {
    if (request.local) return exec_rfc_serve(request, reply);
    if (!admitted(request)) {
        // The names are the peer's: cut and escaped, one line stays one.
        std::fprintf(stderr, "Engine: refused %s:%s from %s\n",
                     Rfc_log_text(request.header.module, 64).c_str(),
                     Rfc_log_text(request.header.function, 64).c_str(),
                     Rfc_log_text(request.caller, 64).c_str());
        std::fflush(stderr);
        reply.clear();
        return true;
    }
    // Another engine's commits are seen from the next call on.
    DbsCallScope call;
    if (!is_attached_client(request)) return exec_rfc_serve(request, reply);
    ClientScope scope;
    return exec_rfc_serve(request, reply);
}

// ---- the C calls of engine_startup ------------------------------------------------

// Prints the line the starter reads: the address and the secret. 1 once
// written, 0 when there is no secret (the start-up already failed) or the
// line could not be written.
std::int32_t Engine_announce(std::string_view addr) {
    const Session& s = session();
    if (s.secret.empty() || s.attached) return 0;
    std::string line = "Engine listening at " + std::string(addr) + " " + s.secret + "\n";
    bool ok = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    ok = std::fflush(stdout) == 0 && ok;
    std::fill(line.begin(), line.end(), '\0');
    return ok ? 1 : 0;
}

// Attaches the calling connection when it presents the secret; the secret
// is spent then. A wrong secret leaves it as it was.
std::int32_t Engine_attach(std::string_view secret) {
    const RfcRequest* r = rfcserve_current();
    Session& s = session();
    if (r == nullptr || r->local || s.attached || s.secret.empty()) return 0;
    // The session lasts as long as the client's connection: a datagram
    // has none to end it, and its sender is easier to forge.
    const char* why = r->peer_ip.empty()                  ? "not over a connection"
                      : !svc_SameSecret(secret, s.secret) ? "wrong secret"
                                                          : nullptr;
    if (why != nullptr) {
        std::fprintf(stderr, "Engine: refused an attach from %s: %s\n",
                     Rfc_log_text(r->caller, 64).c_str(), why);
        std::fflush(stderr);
        return 0;
    }
    std::fill(s.secret.begin(), s.secret.end(), '\0');
    s.secret.clear();
    s.attached = true;
    g_attached = true;
    s.conn = r->conn;
    s.caller.assign(r->caller);
    s.peer_uid = r->peer_uid;
    s.peer_ip = r->peer_ip;
    s.user = session_user();
    s.role = acs_session_start_role(s.user);
    return 1;
}

// The address of the attached client; empty before one attached.
std::string Engine_client() {
    return session().attached ? session().caller : std::string();
}

constexpr CcallEntry kEngineTable[] = {
    {"engine:Engine_announce", ccall_bind<&Engine_announce>()},
    {"engine:Engine_attach", ccall_bind<&Engine_attach>()},
    {"engine:Engine_client", ccall_bind<&Engine_client>()},
};

// ---- the client interface ---------------------------------------------------------

using enum RfcAudience;

// The handler admits the attached client (and, for the attach, whoever
// holds the secret) before the table is asked; the table says which of
// the loaded functions that caller may reach.
constexpr RfcServed kServed[] = {
    {kStartupModule, kAttachFunction, Anyone},
    {kStartupModule, kShutdownFunction, OwnUser},
    {"kivcmd", "run", Anyone},
    {"kivcmd", "take_role", Anyone},
    {"repevent", "Subscribe", Anyone},
    {"repevent", "Unsubscribe", Anyone},
};

std::vector<std::string> extension_modules;
std::vector<RfcServed> served;

// The table with every module that a library from outside the home's lib
// folder brought: the starter added it to offer it to the client.
// The folder is judged by the file system, not by the spelling of its path.
bool same_dir(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

void build_served_table() {
    std::string home_lib = Path_AddName(prod_GetHome(), "lib");
    OSET* oset = exec_get_objset();
    extension_modules.clear();
    for (const std::string& name : omgr_list_modules(oset)) {
        int id = omgr_find_module(oset, name.c_str());
        const char* lib = id >= 0 ? omgr_module_libpath(oset, id) : nullptr;
        if (lib == nullptr || same_dir(Path_RemoveNameLast(lib), home_lib)) continue;
        extension_modules.push_back(name);
    }
    served.assign(std::begin(kServed), std::end(kServed));
    for (const std::string& name : extension_modules) served.push_back({name, "*", Anyone});
    rfcserve_set_served(served);
}

void install_services() {
    bindings_register_rfc();
    rfcserve_install();
    build_served_table();
    Rfc_set_request_handler(&serve_request);
    mgrs_engine_install();
    ccall_add_table(kEngineTable);
    // Rebinds hand their work to the scheduler's jobs: pre_rebind and
    // post_rebind methods may start real ones.
    bsm_set_jobs({Tqclib_job_create_pseudo, Tqclib_job_set_monitor, Tqclib_job_set_result,
                  Tqclib_job_wait, Tqclib_job_wait_all});
}

// True unless the startup service named the database it validated and
// db is another (judged by the file system, not by the text).
bool is_validated(const std::string& db) {
    auto validated = Env_Get("KIV_ESS_DBPATH");
    if (!validated || validated->empty()) return true;
    struct stat a, b;
    if (stat(db.c_str(), &a) == 0 && stat(validated->c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
        return true;
    EMI_PUSH(EMI_WARNING, MSG_ENG_NOT_VALIDATED, db, *validated);
    return false;
}

bool open_database(const std::string& dir) {
    if (!Env_Get("MSFILESOPEN")) Env_Set("MSFILESOPEN", "40");
    std::string dbinfo = Path_AddName(dir, "DBINFO");
    if (dbinfo.empty()) {
        EMI_PUSH(EMI_WARNING, MSG_ENG_ADDNAME, dir, "DBINFO");
        return false;
    }
    std::FILE* f = std::fopen(dbinfo.c_str(), "r");
    if (f == nullptr) {
        EMI_PUSH(EMI_WARNING, MSG_ENG_NO_DBINFO, dbinfo);
        return false;
    }
    auto value = dbs_dbmode_value(f, "DBPATH");
    std::fclose(f);
    if (!value || value->size() > kDbpathMax) {
        EMI_PUSH(EMI_WARNING, MSG_ENG_NO_DBPATH, dbinfo);
        return false;
    }
    std::string db = InfoFile_DbDir(*value);
    if (!is_validated(db)) return false;
    // Temporary files go beside the database itself, in its own directory.
    std::string temp = Path_AddName(Path_RemoveNameLast(db), "temp");
    Env_Set("TEMP", temp);
    Path_Create(temp, 0755);  // a failure here shows up where a file is made
    // The path reaches the event module once; what it does with it is its own.
    EmiTag tag;
    interp_callf("repevent", "set_database", {db});
    emi_clear(tag);
    return true;
}

// Ends the engine (as SIGTERM does) when no client attached in time, so
// that an abandoned start does not hold its database as the administrator.
void watch_attach() {
    // A DWORD, or a decimal text.
    auto data =
        Registry_Read("", HKEY_LOCAL_MACHINE, prod_GetRegistryKey(), "EngineAttachTimeout", 64);
    long seconds = 60;
    if (data && data->size() == 4 && data->find_first_not_of("0123456789") != std::string::npos) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>((*data)[i]);
        if (v > 0) seconds = static_cast<long>(v);
    } else if (data) {
        long v = std::strtol(data->c_str(), nullptr, 10);
        if (v > 0) seconds = v;
    }
    std::thread([seconds] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (g_attached) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (g_attached) return;
        std::fprintf(stderr, "Engine: no client attached within %ld seconds\n", seconds);
        std::fflush(stderr);
        kill(getpid(), SIGTERM);
    }).detach();
}

void close_database() {
    dbs_close();
}

}  // namespace

int main(int argc, char** argv) {
    if (setuid(geteuid()) != 0) {
        EMI_PUSH(EMI_WARNING, MSG_ENG_SETUID);
        emi_flush(0);
        return TQCINTR_FAILED;
    }
    Session& s = session();
    s.secret = svc_MakeSecret();
    if (s.secret.empty()) {
        EMI_PUSH(EMI_WARNING, MSG_ENG_NO_SECRET, std::strerror(errno));
        emi_flush(0);
        return TQCINTR_FAILED;
    }
    watch_attach();
    TqcintrHost host{};
    host.set_daemon_sock = &Rfc_set_daemon_sock;
    host.install_services = &install_services;
    host.open_database = &open_database;
    host.close_database = &close_database;
    return tqcintr_main(argc, argv, host);
}
