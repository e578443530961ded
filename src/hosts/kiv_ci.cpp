// kiv_ci: the client command interpreter host. It reads the command line
// and the user's preferences, boots the virtual machine with the client
// libraries, settles the user's identity and password, validates engine
// host, user and database through the startup service, and hands the
// session to the Taqen module ciserver (ci_start or ci_start_web, then
// ci_main). Its standard streams go to the user-interface log.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/env.h"
#include "base/log.h"
#include "base/path.h"
#include "base/pref.h"
#include "base/product.h"
#include "base/strutil.h"
#include "crfc/crfc.h"
#include "crfc/rfc.h"
#include "crfc/rfcaddr.h"
#include "emi/emi.h"
#include "hosts/kiv_ci.h"
#include "hosts/kiv_ci_host.h"
#include "hosts/tqcintr.h"
#include "platform/signals.h"
#include "platform/users.h"
#include "svc/essclient.h"
#include "svc/netpass.h"
#include "svc/secret.h"
#include "tqc/bindings/bindings.h"
#include "tqc/exec/embed.h"
#include "tqc/exec/modmgr.h"
#include "tqc/exec/xcon.h"
#include "tqc/rfc/bind_rfc.h"
#include "tqc/rfc/rfcserve.h"
#include "util/mtx.h"

namespace {

MTXID vm_context = MTXID_BAD;

// What peers may call: the command relay that bin/kiv uses, which admits
// processes of the session's own user only. The engine's answers come back
// as replies; everything else the session loads is its own.
constexpr RfcServed kCiServed[] = {
    {"ciserver", "kiv_command", RfcAudience::Anyone},
};

// A script call of ciserver that fails (rather than answering false) ends
// the program at once.
[[noreturn]] void script_failed() {
    emi_flush(0);
    std::exit(1);
}

bool call_boolean(const char* function, CallfArgs args = {}) {
    std::int32_t result = 0;
    if (!interp_callf(&result, BT_BOOLEAN, "ciserver", function, args)) script_failed();
    return result != 0;
}

// Loads every blank-separated word of the list; a word that is no absolute
// path names a file of the home's lib folder.
bool load_libraries(const std::string& list) {
    for (int at = 0;;) {
        std::optional<std::string> word = Str_NextWord(list, at);
        if (!word) return true;
        std::string path = Path_IsAbsolute(*word)
                               ? *word
                               : Path_AddName(Path_AddName(prod_GetHome(), "lib"), *word);
        if (!tqcintr_load_library(path)) {
            EMI_PUSH(CI_SEVERITY, MSG_CI_LIBRARY, path);
            emi_flush(0);
            return false;
        }
    }
}

bool ci_init_vm(const CiState& st) {
    mtx_set_oom_callback(crfc_oom_callback);
    vm_context = MTX_OPEN();
    if (vm_context == MTXID_BAD) script_failed();
    OSET* oset = omgr_create(vm_context);
    if (oset == OBJSET_BAD) {
        EMI_PUSH(CI_SEVERITY, MSG_CI_OBJSET);
        emi_flush(0);
        return false;
    }
    exec_set_objset(oset);
    if (!load_libraries(st.first_libs) || !load_libraries(st.second_libs)) return false;
    // The virtual machine serves the session's calls behind the host's
    // filter; the event loop also copies the engine's output.
    rfcserve_install();
    rfcserve_set_served(kCiServed);
    Rfc_set_request_handler(&ci_serve_request);
    Rfc_set_poll_callback(&ci_poll);
    Rfc_set_wait_callback(&ci_wait);
    return call_boolean("ci_start_rfc");
}

std::optional<std::string> os_user_name() {
    std::optional<std::string> name = users_current();
    if (!name || name->empty() || name->size() > CI_USER_MAX) {
        std::fputs("Failed to get the OS user name.\n", stderr);
        return std::nullopt;
    }
    return name;
}

// The cached trusted-client check; with a token wanted, the token goes to
// *token.
bool ci_check_trusted_client(CiState& st, std::string* token) {
    if (!st.trusted_check || st.trusted_state == CI_TRUST_NO) return false;
    if (st.trusted_state == CI_TRUST_YES && token == nullptr) return true;
    std::optional<std::string> user = os_user_name();
    if (!user) return false;
    std::string answer;
    EmiTag tag;
    if (!interp_callf(&answer, "ciserver", "is_client_trusted",
                      {Rfc_host_name(), *user, token != nullptr})) {
        emi_clear(tag);
        std::fputs("Failed to check for authenticate setting.\n", stderr);
        return false;
    }
    st.trusted_state = answer.empty() ? CI_TRUST_NO : CI_TRUST_YES;
    if (answer.empty()) return false;
    if (token == nullptr) return true;
    if (answer.size() >= CI_PASSWORD_SIZE) {
        std::fputs("Token buffer too small.\n", stderr);
        svc_Wipe(answer);
        return false;
    }
    *token = std::move(answer);
    return true;
}

bool ci_host_supports_tc(const std::string& host) {
    std::int32_t result = 0;
    EmiTag tag;
    if (!interp_callf(&result, BT_BOOLEAN, "ciserver", "host_support_TC", {host})) {
        emi_clear(tag);
        std::fputs("Failed to check for trusted client support on the target machine.\n", stderr);
        return false;
    }
    return result != 0;
}

CiServices startup_services() {
    CiServices s;
    s.validate = [](const std::string& host, const std::string& user, std::string* password,
                    const std::string& database, const std::string& run_area) {
        return res_ValidateDBDir(RES_MODE_AUTO, host, user, password, database, run_area);
    };
    s.check_ess = [](const std::string& host) { return res_CheckEss(host); };
    s.remember_password = [](const std::string& password) {
        Net_ClearPasswords();
        Net_AddPassword(password);
    };
    s.read_input = [](int mode, const char* prompt) { return ci_read_input(mode, prompt); };
    return s;
}

bool ci_startup(CiState& st) {
    st.home = ci_home_directory();
    if (auto libs = pref_Get("Options", "libraries")) st.first_libs += *libs;
    if (!ci_init_vm(st)) return false;
    st.attached = true;

    bool trusted = false;
    std::string token;
    if (ci_check_trusted_client(st, &token)) {
        trusted = true;
        svc_Wipe(st.password);
        st.password = std::move(token);
        std::optional<std::string> user = os_user_name();
        if (!user) return false;
        pref_Set("UNIX information", "User", user->c_str(), PREF_SAVE_IF_CHANGED);
        std::string host = pref_Get("Options", "engine_host").value_or("");
        if (!ci_host_supports_tc(host)) {
            EMI_PUSH(CI_SEVERITY, MSG_CI_NO_TC_SUPPORT);
            emi_flush(0);
            return false;
        }
    }
    // The libraries take the user and the home directory from the
    // process's own identity and HOME: nothing is handed to them here.
    const char* uilog = std::getenv("KIV_UILOG");
    if (!log_RedirectUi(uilog)) {
        EMI_PUSH(CI_SEVERITY, MSG_CI_LOGFILE, log_GetUiLogName(uilog));
        emi_flush(0);
        return false;
    }
    if (!interp_callf("ciserver", "check_for_update")) script_failed();
    pref_Set("UNIX information", "Home", st.home.c_str(), PREF_SAVE_IF_CHANGED);
    if (!pref_Write(nullptr)) {
        EMI_PUSH(CI_SEVERITY, MSG_CI_PREF_WRITE);
        emi_flush(0);
        return false;
    }
    ci_read_session_values(st);
    return ci_validate(st, startup_services(), trusted);
}

bool ci_start(const CiState& st) {
    return call_boolean(st.web ? "ci_start_web" : "ci_start", {st.start_args});
}

void ci_exit() {
    bool ok = interp_callf("ciserver", "delete_addr_file");
    if (!ok) emi_flush(0);
    // Closing the engine connection ends the engine, and then its starter;
    // there is no socket library to clean up after.
    rfc_shutdown_all();
    ci_engine_finish();
    svc_Wipe(ci_state().password);
    if (!ok) {
        std::fflush(nullptr);
        _exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    CiState& st = ci_state();
    ci_take_env_password(st);
    ci_take_ready_fd();
    st.attached = false;
    if (auto trace = Env_Get("KIV_UI_TRACE")) log_SetTrace(trace->c_str());
    // Sockets need no start-up here; writes to a peer that went away fail
    // with an error instead of a signal.
    sig_ignore(SIGPIPE);
    if (!prod_Init()) {
        emi_flush(0);
        return 1;
    }
    ci_install_message_handlers();
    interp_init();
    bindings_register_base();
    bindings_register_rfc();
    ci_register_calls();

    if (!ci_parse_options(st, &argc, argv)) {
        emi_flush(0);
        return 1;
    }
    if (!ci_startup(st)) return 1;
    ci_resolve_database();
    std::string home = prod_GetHome();
    if (::chdir(home.c_str()) != 0) {
        EMI_PUSH(CI_SEVERITY, MSG_CI_CHDIR, home);
        emi_flush(0);
        return 1;
    }
    st.start_args = ci_start_args(argc, argv);
    if (!ci_start(st)) {
        emi_flush(0);
        return 1;
    }
    std::atexit(ci_exit);
    if (!interp_callf("ciserver", "ci_main")) script_failed();
    return -1;
}
