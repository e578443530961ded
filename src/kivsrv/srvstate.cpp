// Server modes through the status and mode tools and the server's service.
#include "kivsrv/srvstate.h"

#include <algorithm>
#include <string>

#include "emi/console.h"
#include "kivsrv/srvparam.h"
#include "kivsrv/srvsystem.h"

namespace {

struct StateWord {
    const char* word;
    ServerState state;
};
// Sought in this order; the first found decides.
constexpr StateWord kStateWords[] = {
    {"not initialized", SRV_OFFLINE},   {"On-Line", SRV_ONLINE},
    {"Quiescent", SRV_QUIESCENT},       {"Cannot attach", SRV_TRANSITION},
    {"Initialization", SRV_TRANSITION}, {"Fast Recovery", SRV_TRANSITION},
    {"Shutting Down", SRV_TRANSITION},  {"Changing data structure", SRV_TRANSITION},
    {"Read-Only (RSS)", SRV_RSS},
};

constexpr int kPasses = 50;

bool have_dir() {
    if (!SrvEnv("KESTRIONDIR").empty()) return true;
    message_print(MSG_ERROR, "No KESTRIONDIR was set.\n");
    return false;
}

ToolRun run_mode(const char* flag) {
    std::vector<std::string> argv{SrvUtil_Tool("kdmode"), flag};
    ToolRun r = SrvUtil_Run(argv);
    if (!r.started)
        message_print(MSG_ERROR, "Failed to run command %s.\n", SrvUtil_CommandText(argv).c_str());
    else
        message_print(MSG_DEBUG, "%s ==> %d.\n%s", SrvUtil_CommandText(argv).c_str(), r.code,
                      r.output.c_str());
    return r;
}

// Waits at most seconds for the server to leave the off-line state.
void wait_started(long long seconds) {
    SrvUtil_WaitFor(static_cast<double>(seconds), [] {
        auto s = SrvState_GetState();
        return !s || *s != SRV_OFFLINE;
    });
}

void wait_transition() {
    SrvUtil_WaitFor(3, [] {
        auto s = SrvState_GetState();
        return !s || *s != SRV_TRANSITION;
    });
}

std::optional<long long> root_size(std::string_view kdconfig) {
    auto v = KstrInfo_GetParam(kdconfig, "ROOTSIZE");
    if (!v) return std::nullopt;
    return std::atoll(v->c_str());
}

// After the services were started: waits for the server to come up, the
// longer the larger its root dbspace (one second per kb_per_second, at least
// twenty). named is how a missing ROOTSIZE names the configuration file.
bool wait_for_root(std::string_view kdconfig, const std::string& named, const char* target,
                   long long kb_per_second) {
    auto kb = root_size(kdconfig);
    if (!kb) {
        message_print(MSG_ERROR, "parameter ROOTSIZE was not found from %s.\n", named.c_str());
        return false;
    }
    message_print(MSG_OUT, "Bringing database server to %s, please wait ... \n", target);
    wait_started(std::max(*kb / kb_per_second, 20LL));
    return true;
}

bool start_service(const std::vector<std::string>& args) {
    auto name = SrvUtil_GetServerName();
    return name && OS_StartService("", *name, args);
}

}  // namespace

std::optional<ServerState> SrvState_FromOutput(std::string_view output) {
    for (const StateWord& w : kStateWords)
        if (output.find(w.word) != std::string_view::npos) return w.state;
    return std::nullopt;
}

std::optional<ServerState> SrvState_GetState() {
    std::vector<std::string> argv{SrvUtil_Tool("kdstat"), "-"};
    for (int attempt = 0; attempt < 20; ++attempt) {
        ToolRun r = SrvUtil_Run(argv);
        if (!r.started) {
            message_print(MSG_ERROR, "Failed to run command %s.\n",
                          SrvUtil_CommandText(argv).c_str());
            break;
        }
        message_print(MSG_DEBUG, "%s ==> %d.\n%s", SrvUtil_CommandText(argv).c_str(), r.code,
                      r.output.c_str());
        if (auto s = SrvState_FromOutput(r.output)) return s;
        message_print(MSG_DEBUG, "Unknown state: %s\n", r.output.c_str());
    }
    message_print(MSG_ERROR, "Unable to get database server's state.\n");
    return std::nullopt;
}

bool SrvState_Offline() {
    if (!have_dir()) return false;
    for (int pass = 0; pass < kPasses; ++pass) {
        auto s = SrvState_GetState();
        if (!s) return false;
        if (*s == SRV_OFFLINE) {
            message_print(MSG_DEBUG, "Kestline is already off-line.\n");
            return true;
        }
        if (*s == SRV_TRANSITION) {
            message_print(MSG_DEBUG, "Kestline is in recovery mode.\n");
            continue;
        }
        ToolRun r = run_mode("-ky");
        if (!r.started) return false;
        if (r.code != 0) {
            message_print(MSG_ERROR, "Failed to bring server off-line.\n%s", r.output.c_str());
            return false;
        }
        return true;
    }
    message_print(MSG_ERROR, "Failed to bring server offline for unknown reason.\n");
    return false;
}

bool SrvState_Online(std::string_view kdconfig) {
    if (!have_dir()) return false;
    bool started = false;
    for (int pass = 1; pass <= kPasses; ++pass) {
        auto s = SrvState_GetState();
        if (!s) return false;
        switch (*s) {
            case SRV_ONLINE:
            case SRV_RSS:
                message_print(MSG_DEBUG, "Kestline is already on-line.\n");
                return true;
            case SRV_QUIESCENT: {
                ToolRun r = run_mode("-my");
                if (!r.started) return false;
                message_print(MSG_DEBUG, "Bringing server from quiescent to online.\n");
                if (r.code == 0 || r.output.find("System not quiescent") != std::string::npos)
                    return true;
                message_print(MSG_ERROR, "Failed to bring server online.\n%s", r.output.c_str());
                return false;
            }
            case SRV_OFFLINE: {
                if (started) {
                    message_print(MSG_ERROR,
                                  "Kestline Services was started but failed for unknown "
                                  "reason.\n\tFailed to bring server online for unknown reason.\n");
                    return false;
                }
                if (!start_service({})) {
                    if (pass <= 5) {
                        message_print(MSG_DEBUG, "Failed to start Kestline's services on %d try\n",
                                      pass);
                        SrvUtil_WaitFor(1, [] { return false; });
                        continue;
                    }
                    message_print(MSG_ERROR, "Failed to start Kestline's services.\n");
                    return false;
                }
                message_print(MSG_DEBUG, "Kestline's Services are started.\n");
                if (!wait_for_root(kdconfig, "kdconfig", "Kestline state", 5120)) return false;
                started = true;
                break;
            }
            case SRV_TRANSITION:
                message_print(MSG_DEBUG, "Kestline is in recovery mode.\n");
                wait_transition();
                break;
        }
    }
    message_print(MSG_ERROR,
                  "Failed to bring database server to online state for unknown reason.\n");
    return false;
}

bool SrvState_Quiescent(std::string_view kdconfig) {
    if (!have_dir()) return false;
    bool started = false;
    for (int pass = 0; pass < kPasses; ++pass) {
        auto s = SrvState_GetState();
        if (!s) return false;
        switch (*s) {
            case SRV_ONLINE:
            case SRV_RSS: {
                ToolRun r = run_mode("-uy");
                if (!r.started) return false;
                message_print(MSG_DEBUG, "Bring server from online to quiescent.\n");
                if (r.code == 0) return true;
                message_print(MSG_ERROR, "Failed to bring server to quiescent mode.\n%s",
                              r.output.c_str());
                return false;
            }
            case SRV_QUIESCENT:
                message_print(MSG_DEBUG, "Kestline is already in quiescent mode.\n");
                return true;
            case SRV_OFFLINE: {
                if (started) {
                    message_print(MSG_ERROR,
                                  "Kestline Services was started but failed for unknown "
                                  "reason.\n\tFailed to bring server online for unknown reason.\n");
                    return false;
                }
                if (!start_service({"-sy"})) {
                    message_print(MSG_ERROR, "Failed to start Kestline's services.\n");
                    return false;
                }
                message_print(MSG_DEBUG, "Kestline's services are started.\n");
                if (!wait_for_root(kdconfig, std::string(kdconfig), "Quiescent mode", 1024))
                    return false;
                started = true;
                break;
            }
            case SRV_TRANSITION:
                message_print(MSG_DEBUG, "Kestline is in recovery mode.\n");
                break;
        }
    }
    message_print(MSG_ERROR,
                  "Failed to bring database server to quiescent mode for unknown reason.\n");
    return false;
}
