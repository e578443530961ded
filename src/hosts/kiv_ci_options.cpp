// kiv_ci's command line and preferences.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/path.h"
#include "base/pref.h"
#include "base/switches.h"
#include "emi/emi.h"
#include "hosts/kiv_ci.h"

namespace {

enum CiSwitch : int {
    SW_DATABASE = 101,
    SW_PREF_FILE,
    SW_HOST,
    SW_LIB,
    SW_SLIB,
    SW_ROLE,
    SW_MULTI,
    SW_QUIET,
    SW_REMOTE,
    SW_WEB,
    SW_UI_DIR,
    SW_PASSWORD,
    SW_PROMPT,
    SW_PROMPT_DAEMON,
    SW_USER,
    SW_HOME,
    SW_ENG_HOME,
};

// The options whose value is saved into a preference key.
struct SavedOption {
    int id;
    const char* section;
    const char* key;
};
constexpr SavedOption kSaved[] = {
    {SW_DATABASE, "Options", "database"},
    {SW_HOST, "Options", "engine_host"},
    {SW_ROLE, "Options", "initial_role"},
    {SW_UI_DIR, "Options", "ui_database_dir"},
    {SW_HOME, "UNIX information", "Home"},
    {SW_ENG_HOME, "Engine environment variables", "KIV_HOME"},
};

constexpr const char* kDefaultLibraries = "cilib.a uislib.a rfclib.a libAPItq.a cslib.a";

std::size_t recorded_count() {
    std::size_t n = 0;
    for (auto sw = Switch_GetFirst(); sw; sw = Switch_GetNext()) ++n;
    return n;
}

}  // namespace

CiState& ci_state() {
    static CiState state;
    return state;
}

void ci_take_env_password(CiState& st) {
    // Read straight from the process environment: the environment layer's
    // own copy of a value would keep the password for the whole run.
    if (const char* value = std::getenv("KIV_PASSWORD")) {
        st.env_password = std::string(value).substr(0, CI_PASSWORD_KEEP);
    }
    ::unsetenv("KIV_PASSWORD");
}

bool ci_parse_options(CiState& st, int* argc, char** argv) {
    st.password.clear();
    st.password_given = st.prompt_at_start = st.engine_daemon = st.web = false;

    // Every option is declared without the unique flag and the records are
    // applied in order, the later value of a single option replacing the
    // earlier: the same outcome, and earlier parses of the process (whose
    // records stay) are skipped by position.
    std::size_t skip = recorded_count();
    std::string error;
    bool parsed = Switch_Parse(argc, argv, &error,
                               {{SW_DATABASE, "d", SWITCH_VALUE},
                                {SW_PREF_FILE, "f", SWITCH_VALUE},
                                {SW_HOST, "h", SWITCH_VALUE},
                                {SW_LIB, "l", SWITCH_VALUE},
                                {SW_SLIB, "ls", SWITCH_VALUE},
                                {SW_ROLE, "r", SWITCH_VALUE},
                                {SW_MULTI, "m", SWITCH_FLAG},
                                {SW_QUIET, "q", SWITCH_FLAG},
                                {SW_REMOTE, "rc", SWITCH_FLAG},
                                {SW_WEB, "web", SWITCH_FLAG},
                                {SW_UI_DIR, "u", SWITCH_VALUE},
                                {SW_PASSWORD, "pw", SWITCH_VALUE},
                                {SW_PROMPT, "tqnp", SWITCH_FLAG},
                                {SW_PROMPT_DAEMON, "tqnp2", SWITCH_FLAG},
                                {SW_USER, "n", SWITCH_VALUE},
                                {SW_HOME, "home", SWITCH_VALUE},
                                {SW_ENG_HOME, "eng_kiv_home", SWITCH_VALUE}});
    if (!parsed) {
        EMI_PUSH(CI_SEVERITY, MSG_CI_PARSE, error);
        return false;
    }

    std::optional<std::string> pref_file, user;
    std::vector<std::pair<int, std::string>> saved;
    std::size_t position = 0;
    for (auto sw = Switch_GetFirst(); sw; sw = Switch_GetNext(), ++position) {
        if (position < skip) continue;
        switch (sw->id) {
            case SW_PREF_FILE:
                pref_file = sw->value;
                break;
            case SW_LIB:
                st.first_libs += sw->value + " ";
                break;
            case SW_SLIB:
                st.second_libs += sw->value + " ";
                break;
            case SW_MULTI:
                Env_Set("KIV_MULTIPLE_SERVERS", "1");
                break;
            case SW_QUIET:
                Env_Set("KIV_QUIET_MODE", "1");
                break;
            case SW_WEB:
                st.web = true;
                break;
            case SW_PROMPT_DAEMON:
                st.engine_daemon = true;
                [[fallthrough]];
            case SW_PROMPT:
                st.prompt_at_start = true;
                break;
            case SW_PASSWORD:
                st.password = sw->value.substr(0, CI_PASSWORD_KEEP);
                st.password_given = true;
                break;
            case SW_USER:
                user = sw->value;
                break;
            case SW_REMOTE:  // the host always works as a remote client
                break;
            default:
                saved.emplace_back(sw->id, sw->value);
                break;
        }
    }
    if (!st.password_given && st.env_password) {
        st.password = *st.env_password;
        st.password_given = true;
    }

    if (!pref_file) {
        if (auto ini = Env_Get("KIV_INI_FILE")) pref_file = *ini;
    }
    if (pref_file) pref_SetFileName(pref_file->c_str());
    if (!pref_Init({{"Options", "libraries", kDefaultLibraries},
                    {"Options", "text_editor", "notepad %filename"},
                    {"Options", "text_viewer", "notepad %filename"}})) {
        EMI_PUSH(CI_SEVERITY, MSG_CI_PREF_INIT);
        return false;
    }
    pref_SetBoolean("Options", "remote_client", true, PREF_NOSAVE);
    for (const auto& [id, value] : saved) {
        for (const SavedOption& s : kSaved) {
            if (s.id == id) pref_Set(s.section, s.key, value.c_str(), PREF_SAVE);
        }
    }
    if (user) {
        pref_Set("UNIX information", "User", user->c_str(), PREF_SAVE);
        st.trusted_check = false;
    }
    return true;
}

std::string ci_start_args(int argc, char** argv) {
    std::string joined;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) joined += ' ';
        joined += argv[i];
    }
    if (joined.size() > CI_START_ARGS_MAX) joined.resize(CI_START_ARGS_MAX);
    return joined;
}

std::string ci_client_database(std::string_view database, std::string_view ui_dir) {
    std::string path(database.substr(0, CI_DATABASE_MAX));
    if (ui_dir.empty()) return path;
    std::string last = Path_GetNameLast(path);
    std::string before = Path_GetNameLast(Path_RemoveNameLast(path));
    return Path_AddName(Path_AddName(ui_dir, before), last);
}

void ci_resolve_database() {
    pref_FixDatabaseOption();
    std::string db = pref_Get("Options", "database").value_or("");
    std::string ui_dir = pref_Get("Options", "ui_database_dir").value_or("");
    pref_Set("Options", "ui_database", ci_client_database(db, ui_dir).c_str(), PREF_NOSAVE);
}

std::string ci_home_directory() {
    std::string home = pref_Get("UNIX information", "Home").value_or("");
    if (!home.empty() && Path_IsDir(home)) return home;
    if (!home.empty() && Path_Create(home, 0777)) return home;
    // Where the user named no usable directory, the user's own home
    // directory takes its place.
    return Path_GetHome("").value_or(Env_Get("HOME").value_or("/"));
}
