// kiv_ci's check of the session before the engine starts: the password
// prompts and the validation of engine host, user and database through the
// startup service.
#include <string>

#include "base/env.h"
#include "base/path.h"
#include "base/pref.h"
#include "emi/emi.h"
#include "hosts/kiv_ci.h"
#include "svc/essclient.h"

namespace {

constexpr const char* kPrompt = "password: ";

// Pushes the message and prints it at once; always false, so that a
// failure reads `return fail(...)`.
bool fail(int msgno, EmiArgs args = {}) {
    emi_push(CI_SEVERITY, __FILE__, __LINE__, 0, msgno, args);
    emi_flush(0);
    return false;
}

// Asks for the password; a failed prompt (no terminal, end of input) is
// reported as 15627.
bool prompt_password(CiState& st, const CiServices& services) {
    std::optional<std::string> answer = services.read_input(CI_INPUT_PASSWORD, kPrompt);
    if (!answer) return fail(MSG_CI_BAD_USER, {st.user, st.host});
    st.password = std::move(*answer);
    return true;
}

// The message of a validation result other than 0 and 7.
int refusal_message(int result) {
    switch (result) {
        case RES_STATUS_NO_USER:
            return MSG_CI_BAD_USER;
        case RES_STATUS_BAD_DBDIR:
            return MSG_CI_BAD_DATABASE;
        case RES_STATUS_NO_UI_DIR:
            return MSG_CI_NO_RUN_AREA;
        case RES_STATUS_LOCKED:
            return MSG_CI_DB_PROTECTED;
        case RES_STATUS_VERSION:
            return MSG_CI_DB_VERSION;
        default:  // 3, 5 and everything unforeseen
            return MSG_CI_BAD_HOST;
    }
}

}  // namespace

void ci_read_session_values(CiState& st) {
    st.user = pref_Get("UNIX information", "User").value_or("").substr(0, CI_USER_MAX);
    st.host = pref_Get("Options", "engine_host").value_or("");
    st.database = pref_Get("Options", "database").value_or("").substr(0, CI_DATABASE_MAX);
    st.eng_home = pref_Get("Engine environment variables", "KIV_HOME").value_or("");
    st.ui_database_dir = pref_Get("Options", "ui_database_dir").value_or("");
    st.quiet = Env_Get("KIV_QUIET_MODE").value_or("") == "1";
}

bool ci_engine_daemon(const CiState& st) {
    return st.engine_daemon || pref_GetBoolean("Options", "engine_daemon");
}

bool ci_validate(CiState& st, const CiServices& services, bool trusted) {
    if (st.prompt_at_start) {
        if (!prompt_password(st, services)) return false;
        st.password_given = true;
    }
    if (ci_engine_daemon(st) || trusted) {
        if (!st.password_given && !trusted && !st.quiet) {
            if (!prompt_password(st, services)) return false;
        }
        // An engine-daemon start checks the password when the engine
        // starts; a trusted client needs no check without a startup service.
        if (!trusted || services.check_ess(st.host) != 1) {
            services.remember_password(st.password);
            return true;
        }
    }
    for (;;) {
        int result = services.validate(st.host, st.user, &st.password, st.database, st.eng_home);
        if (result == RES_STATUS_OK) {
            if (st.ui_database_dir.empty() && !Path_IsThere(st.database)) {
                return fail(MSG_CI_DB_NOT_VISIBLE, {st.database});
            }
            services.remember_password(st.password);
            return true;
        }
        if (result != RES_STATUS_LOGON) {
            int msgno = refusal_message(result);
            if (msgno == MSG_CI_BAD_HOST) return fail(msgno, {st.host});
            if (msgno == MSG_CI_NO_RUN_AREA) return fail(msgno, {st.eng_home, st.host});
            if (msgno == MSG_CI_BAD_USER) return fail(msgno, {st.user, st.host});
            return fail(msgno, {st.database, st.host});
        }
        fail(MSG_CI_PASSWORD);
        if (st.quiet || trusted) return false;
        // Each turn either reads a new answer or ends: at the end of input
        // the prompt fails, so the loop cannot repeat for ever.
        if (!prompt_password(st, services)) return false;
    }
}
