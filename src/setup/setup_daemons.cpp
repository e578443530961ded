// The services of a home: the startup service of the router's role, of the
// object registrar's and of the remote-execution role, each started detached
// in a process group of its own, recorded with its start time, asked through
// the router whether it answers, and stopped by SIGTERM (the service then
// stops its daemon); a daemon that runs without one is asked to stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/path.h"
#include "base/product.h"
#include "crfc/crfc.h"
#include "emi/console.h"
#include "emi/emi.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "setup/setup.h"

namespace {

using Clock = std::chrono::steady_clock;

struct DaemonDef {
    const char* name;
    const char* service;            // the startup service that runs it
    std::vector<const char*> libs;  // in lib/: what the daemon needs to start
    const char* module;             // null: no polite stop
    const char* stop_function;      // of the module, called without arguments
};

const DaemonDef kDefs[] = {
    {"router", "kiv_router", {"rfclib.a", "libAPItq.a"}, "router", "router_stop"},
    {"objreg", "kiv_objreg", {"objreglib.a", "rfclib.a", "libAPItq.a"}, "objreg", "objreg_stop"},
    {"ess", "kiv_Ess", {}, nullptr, nullptr},
};

const DaemonDef& def(Daemon d) {
    return kDefs[static_cast<int>(d)];
}

constexpr auto kPollStep = std::chrono::milliseconds(100);
// How long a look at the router may wait for its answer, in seconds.
constexpr int kAskTimeout = 5;

std::string home_file(const char* folder, const std::string& name) {
    return Path_AddName(Path_AddName(prod_GetHome(), folder), name);
}

// What a service writes to its console: the texts of the events it reports.
std::string service_console(Daemon d) {
    return home_file("log", std::string(def(d).service) + ".out");
}

std::string router_address_file() {
    return home_file("etc", "_router.adr");
}

// The first word of etc/_router.adr; empty when there is none.
std::string read_router_address() {
    std::ifstream in(router_address_file());
    std::string word;
    in >> word;
    return word;
}

bool write_record(Daemon d, const DaemonRecord& rec) {
    std::string text = std::to_string(rec.pid) + " " + std::to_string(rec.start_time) + "\n";
    return fs_replace_file(setup_PidFile(d), text, 0644);
}

void remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        message_print(MSG_WARNING, "Cannot remove %s (%s).\n", path.c_str(), std::strerror(errno));
}

// Starts argv detached: a new session (so a process group of its own),
// standard input from /dev/null, output and errors appended to the log, the
// home as working directory, no descriptor of ours beyond the three.
pid_t spawn_detached(const std::vector<std::string>& argv, const std::string& log) {
    Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid()) return -1;
    SpawnOptions options;
    options.group = SpawnGroup::NewSession;
    options.io = {PLAT_NULL_DEVICE, out.get(), out.get()};
    options.cwd = prod_GetHome();
    options.default_signals = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD};
    return plat_spawn_with(argv, options);
}

// Polls cond every step until it holds or seconds have passed.
template <typename Cond>
bool wait_for(int seconds, Cond cond) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (cond()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

// Whether the daemon is up in the router's view.
bool answers(Daemon d, const RouterView& view) {
    switch (d) {
        case Daemon::Router:
            return view.answers;
        case Daemon::ObjReg:
            return view.answers && !view.objreg_addrs.empty();
        case Daemon::Ess:
            return view.answers && !view.ess_addrs.empty();
    }
    return false;
}

// Asks the daemon to stop itself; false when it could not be asked.
bool ask_to_stop(Daemon d, const RouterView& view) {
    if (!view.answers || !def(d).module) return false;
    EmiTag tag;
    bool sent = false;
    std::vector<std::string> targets =
        d == Daemon::Router ? std::vector<std::string>{view.address} : view.objreg_addrs;
    for (const auto& addr : targets)
        sent |= crfc_call_by_name(addr.c_str(), CrfcResult::none(), def(d).module,
                                  def(d).stop_function, {}, -1);
    emi_clear(tag);
    return sent;
}

}  // namespace

bool setup_StartDaemon(Daemon d, const SetupLimits& limits) {
    const char* name = setup_DaemonName(d);
    auto rec = setup_ReadRecord(d);
    if (answers(d, setup_AskRouter(kAskTimeout))) {
        if (!rec || setup_RecordAlive(*rec)) return true;
        // Its service process is gone, and the daemon ends with it: it may
        // answer for a moment yet, but it cannot be left to serve.
        if (!wait_for(limits.stop, [&] { return !answers(d, setup_AskRouter(kAskTimeout)); })) {
            message_print(MSG_ERROR,
                          "The %s still answers although its service (pid %d) is gone. Stop it, "
                          "then run kiv_setup start again.\n",
                          name, static_cast<int>(rec->pid));
            return false;
        }
    }
    if (!rec || !setup_RecordAlive(*rec)) {
        // Nothing of ours runs: what an earlier run left is stale.
        remove_file(setup_PidFile(d));
        if (d == Daemon::Router) remove_file(router_address_file());
        auto argv = setup_DaemonArgv(d);
        for (const auto& lib : def(d).libs) {
            std::string path = home_file("lib", lib);
            if (!Path_IsFile(path)) {
                message_print(MSG_ERROR,
                              "The %s cannot start: its library %s is missing. Build or copy a "
                              "complete home and run kiv_setup start again.\n",
                              name, path.c_str());
                return false;
            }
        }
        pid_t pid = spawn_detached(argv, service_console(d));
        if (pid < 0) {
            message_print(MSG_ERROR, "Cannot start the %s: %s: %s.\n", name, argv[0].c_str(),
                          std::strerror(errno));
            return false;
        }
        auto started = setup_ProcessStartTime(pid);
        rec = DaemonRecord{pid, started.value_or(0)};
        if (!write_record(d, *rec)) {
            message_print(MSG_ERROR, "Cannot record the %s (pid %d) in %s (%s).\n", name,
                          static_cast<int>(pid), setup_PidFile(d).c_str(), std::strerror(errno));
            ::kill(-pid, SIGTERM);
            return false;
        }
    }
    bool gone = false;
    bool up = wait_for(limits.start, [&] {
        if (!setup_RecordAlive(*rec)) return gone = true;
        return answers(d, setup_AskRouter(kAskTimeout));
    });
    if (up && !gone) return true;
    if (gone)
        message_print(MSG_ERROR, "The %s ended before it answered. See %s and %s for the reason.\n",
                      name, setup_DaemonLog(d).c_str(),
                      home_file("log", "kiv_ess_events.log").c_str());
    else
        message_print(MSG_ERROR,
                      "The %s (pid %d) did not answer within %d seconds. See %s, then run "
                      "kiv_setup stop and kiv_setup start.\n",
                      name, static_cast<int>(rec->pid), limits.start, setup_DaemonLog(d).c_str());
    return false;
}

bool setup_StopDaemon(Daemon d, const SetupLimits& limits) {
    const char* name = setup_DaemonName(d);
    auto rec = setup_ReadRecord(d);
    bool ours = rec && setup_RecordAlive(*rec);
    // Our own service stops its daemon itself; only a stranger is asked.
    bool asked = !ours && ask_to_stop(d, setup_AskRouter(kAskTimeout));
    auto gone = [&] {
        return ours ? !setup_RecordAlive(*rec) : !answers(d, setup_AskRouter(kAskTimeout));
    };
    if (asked || ours) {
        bool down = asked && wait_for(limits.stop / 3, gone);
        if (!down && ours) {
            ::kill(-rec->pid, SIGTERM);
            down = wait_for(limits.stop, gone);
            if (!down) {
                message_print(MSG_WARNING, "The %s (pid %d) ignored SIGTERM; killing it.\n", name,
                              static_cast<int>(rec->pid));
                ::kill(-rec->pid, SIGKILL);
                down = wait_for(limits.stop, gone);
            }
        }
        if (!down) {
            if (ours)
                message_print(MSG_ERROR,
                              "The %s (pid %d) is still running. End it and run kiv_setup stop "
                              "again.\n",
                              name, static_cast<int>(rec->pid));
            else
                message_print(MSG_ERROR,
                              "The %s of this home was not started by kiv_setup and did not stop "
                              "when asked. End it and run kiv_setup stop again.\n",
                              name);
            return false;
        }
    }
    remove_file(setup_PidFile(d));
    if (d == Daemon::Router) remove_file(router_address_file());
    return true;
}

const char* setup_DaemonName(Daemon d) {
    return def(d).name;
}

const char* setup_ServiceName(Daemon d) {
    return def(d).service;
}

std::vector<std::string> setup_DaemonArgv(Daemon d) {
    return {home_file("bin", "kiv_ess"), def(d).service};
}

std::string setup_DaemonLog(Daemon d) {
    switch (d) {
        case Daemon::Router:
            return home_file("log", "kiv_router.log");
        case Daemon::ObjReg:
            return home_file("log", "kiv_objreg_" + setup_ComputerName() + ".log");
        case Daemon::Ess:
            break;
    }
    return home_file("log", std::string(def(d).service) + ".out");
}

std::string setup_PidFile(Daemon d) {
    return home_file("var", std::string("kiv_") + def(d).name + ".pid");
}

std::optional<unsigned long long> setup_ProcessStartTime(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold anything; the fields follow its last ")".
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    fields >> state;
    if (state.empty() || state == "Z" || state == "X") return std::nullopt;
    std::string skip;
    for (int field = 4; field < 22; ++field) fields >> skip;
    unsigned long long start = 0;
    if (!(fields >> start)) return std::nullopt;
    return start;
}

std::optional<DaemonRecord> setup_ReadRecord(Daemon d) {
    std::ifstream in(setup_PidFile(d));
    long long pid = 0;
    unsigned long long start = 0;
    if (!(in >> pid >> start) || pid <= 1 || pid > 0x7fffffff) return std::nullopt;
    return DaemonRecord{static_cast<pid_t>(pid), start};
}

bool setup_RecordAlive(const DaemonRecord& rec) {
    auto start = setup_ProcessStartTime(rec.pid);
    return start && *start == rec.start_time;
}

RouterView setup_AskRouter(int timeout) {
    RouterView view;
    view.address = read_router_address();
    if (view.address.empty()) return view;
    EmiTag tag;
    crfc_init();
    const char* addr = view.address.c_str();
    // Over a connection, so that a router that is gone fails the call at once.
    if (crfc_connected(addr) || crfc_connect(addr, nullptr, nullptr)) {
        // The router registers itself, so its own record is never empty.
        std::vector<std::string> own;
        view.answers =
            crfc_call_by_name(addr, CrfcResult::strings(&own), "router", "attributes_new",
                              {CrfcArg::string(view.address)}, timeout) &&
            !own.empty();
        // An empty list may come back as no result: either way none is registered.
        const std::string_view attrs[] = {"process", "objreg"};
        if (view.answers &&
            !crfc_call_by_name(addr, CrfcResult::strings(&view.objreg_addrs), "router",
                               "locate_new", {CrfcArg::strings(attrs)}, timeout))
            view.objreg_addrs.clear();
        const std::string_view ess[] = {"process", "kiv_ess"};
        if (view.answers && !crfc_call_by_name(addr, CrfcResult::strings(&view.ess_addrs), "router",
                                               "locate_new", {CrfcArg::strings(ess)}, timeout))
            view.ess_addrs.clear();
        if (!view.answers) crfc_free_conn(addr);
    }
    emi_clear(tag);
    return view;
}

bool setup_StartDaemons(const SetupLimits& limits) {
    ::setenv("KIV_HOME", prod_GetHome().c_str(), 1);
    for (Daemon d : kDaemons)
        if (!setup_StartDaemon(d, limits)) return false;
    return true;
}

bool setup_StopDaemons(const SetupLimits& limits) {
    bool ok = true;
    // The registrar first: it is found through the router.
    for (auto it = std::rbegin(kDaemons); it != std::rend(kDaemons); ++it)
        ok = setup_StopDaemon(*it, limits) && ok;
    return ok;
}
