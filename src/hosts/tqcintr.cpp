// The engine host program's start-up, shared by the hosts.
#include "hosts/tqcintr.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/switches.h"
#include "emi/emi.h"
#include "platform/signals.h"
#include "tqc/bindings/bindings.h"
#include "tqc/exec/embed.h"
#include "tqc/exec/modmgr.h"
#include "tqc/exec/trace.h"
#include "tqc/exec/xcon.h"
#include "util/mtx.h"

namespace {

// Both switch tables in tqcintr_main use these ids, and the switch statement there acts on them,
// so a new switch needs an id, a row in each table that should accept it, and a case.
enum SwitchId : int { SW_LIB = 1, SW_TRACE = 2, SW_DB = 3, SW_SLIB = 4, SW_ESD = 5 };

constexpr rlim_t kFdLimit = 256;

// Reports the messages on the stack under msgno and gives the failure code.
int fail(int msgno) {
    EMI_PUSH(EMI_WARNING, msgno);
    emi_flush(0);
    return TQCINTR_FAILED;
}

// Only the soft limit is raised and it is never lowered: with a soft limit of 128 and a hard limit
// of 4096 the soft one becomes 256, while 1024 is left as it is. A hard limit below 256 is a
// failure.
bool raise_fd_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_cur >= kFdLimit) return true;
    if (lim.rlim_max < kFdLimit) return false;
    lim.rlim_cur = kFdLimit;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

bool parse_decimal(const std::string& text, int* out) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // The empty text is tested by itself because strtol reads it as 0 with end at the terminator.
    // "12x" stops at the x and is refused, and so are "-1" and "2147483648". out is written only
    // on success.
    if (text.empty() || *end != '\0' || v < 0 || v > 0x7FFFFFFF) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int tqcintr_exit_code(int result) {
    if (result == 0) return 0;
    // An exit status keeps only its low eight bits, so 256 would reach the parent as 0. Here 256
    // gives 255 and -1 gives 1.
    if (result < 1) return 1;
    return result > 255 ? 255 : result;
}

int tqcintr_out_of_memory() {
    // Static because it must outlast the call: the first call of a failure sets it and the later
    // ones measure from it. The age is tested before the sleep, so a call at exactly 300 seconds
    // still waits and returns 1 for another try, and a later one returns 0 to give up.
    static std::time_t first = 0;
    if (mtx_oom_first_call()) {
        first = std::time(nullptr);
        std::fputs("Out of memory, re-trying...\n", stderr);
    } else if (std::time(nullptr) - first > 300) {
        std::fputs("Aborting...\n", stderr);
        return 0;
    } else {
        std::fputs("Re-trying...\n", stderr);
    }
    sleep(10);
    return 1;
}

bool tqcintr_load_library(const std::string& path) {
    std::optional<std::string> abs = Path_MakeAbsolute(path);
    if (!abs) {
        EMI_PUSH(EMI_WARNING, MSG_MODULE_CANNOT_OPEN, path);
        return false;
    }
    return omgr_load_library(exec_get_objset(), abs->c_str());
}

int tqcintr_main(int argc, char** argv, const TqcintrHost& host) {
    // Writes to a peer that went away fail with an error, not a signal.
    sig_ignore(SIGPIPE);
    if (!raise_fd_limit()) {
        EMI_PUSH(EMI_WARNING, MSG_ENG_FD_LIMIT, std::to_string(kFdLimit));
        emi_flush(0);
        return TQCINTR_FAILED;
    }
    emi_flush(0);
    // Set before the first memory context is opened, so that the callback already covers the
    // allocations of the start-up.
    mtx_set_oom_callback(tqcintr_out_of_memory);

    MTXID root = MTX_OPEN();
    if (root == MTXID_BAD) return fail(MSG_ENG_EXEC_FAILED);
    OSET* oset = omgr_create(root);
    if (oset == OBJSET_BAD) return fail(MSG_ENG_EXEC_FAILED);
    // The object set must be in place before the switches are handled, since tqcintr_load_library
    // fetches it through exec_get_objset.
    exec_set_objset(oset);
    interp_init();
    bindings_register_base();

    std::string error;
    // "d" is a switch of the engine only: elsewhere "-d" stays a word.
    bool parsed = host.open_database != nullptr
                      ? Switch_Parse(&argc, argv, &error,
                                     {{SW_SLIB, "ls", SWITCH_VALUE},
                                      {SW_LIB, "l", SWITCH_VALUE},
                                      {SW_TRACE, "t", SWITCH_UNIQUE},
                                      {SW_DB, "d", SWITCH_VALUE | SWITCH_UNIQUE},
                                      {SW_ESD, "esd", SWITCH_VALUE | SWITCH_UNIQUE}})
                      : Switch_Parse(&argc, argv, &error,
                                     {{SW_SLIB, "ls", SWITCH_VALUE},
                                      {SW_LIB, "l", SWITCH_VALUE},
                                      {SW_TRACE, "t", SWITCH_UNIQUE},
                                      {SW_ESD, "esd", SWITCH_VALUE | SWITCH_UNIQUE}});
    if (!parsed) return fail(MSG_ENG_BAD_ARGS);

    std::optional<std::string> database;
    auto load = host.load_library != nullptr ? host.load_library : tqcintr_load_library;
    for (auto sw = Switch_GetFirst(); sw; sw = Switch_GetNext()) {
        switch (sw->id) {
            case SW_LIB:
            case SW_SLIB:
                if (!load(sw->value)) return fail(MSG_ENG_BAD_ARGS);
                break;
            case SW_DB:
                // Only remembered here. The database is opened after the loop, so "-d" may stand
                // before the "-l" switches whose libraries it needs.
                database = sw->value;
                break;
            case SW_TRACE:
                // The switch names no target: it traces everything.
                exec_startup_trace("all");
                break;
            case SW_ESD: {
                // A host without remote calls cannot take over the socket.
                int sock = 0;
                if (host.set_daemon_sock == nullptr || !parse_decimal(sw->value, &sock)) {
                    return fail(MSG_ENG_BAD_ARGS);
                }
                host.set_daemon_sock(sock);
                break;
            }
            default:
                break;
        }
    }
    // Must follow the loop: the engine builds its table of served functions from the modules
    // loaded by then, and its open_database calls into one of them.
    if (host.install_services != nullptr) host.install_services();
    // database is set only by the "d" switch, which is parsed only when open_database is set, so
    // the pointer needs no test of its own.
    if (database && !host.open_database(*database)) {
        emi_flush(0);
        return TQCINTR_FAILED;
    }

    if (argc < 3) return fail(MSG_ENG_BAD_ARGS);
    TQCARGS* args = interp_args_create(root);
    if (args == nullptr) return fail(MSG_ENG_EXEC_FAILED);
    // What remains in argv is the program, the module, the function and then the arguments, which
    // are passed on as strings: "5" arrives as text, not as an integer.
    for (int i = 3; i < argc; ++i) {
        if (!interp_args_add_string(args, argv[i])) return fail(MSG_ENG_EXEC_FAILED);
    }

    // The called function may enter the event loop and serve peers, so the host has to know the
    // module before the call starts.
    if (host.set_run_module != nullptr) host.set_run_module(argv[1]);
    DVAL result{};
    bool ok = interp_call(root, oset, -1, argv[1], argv[2], args, true, &result);
    if (host.close_database != nullptr) host.close_database();
    if (!ok) return fail(MSG_ENG_EXEC_FAILED);
    emi_flush(0);
    // A result that is unset or not an integer counts as success; only an integer can change the
    // exit code of a completed run.
    if (is_init(&result) && dval_get_basetype(&result) == BT_INTEGER) {
        return tqcintr_exit_code(dval_get_ival(&result));
    }
    return 0;
}
