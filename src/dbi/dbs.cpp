// The engine's database session: initialisation, open and close, session
// settings and the permanent-cache mode.
#include "dbi/dbs.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/env.h"
#include "base/infofile.h"
#include "base/path.h"
#include "base/product.h"
#include "dbi/dbad.h"
#include "dbi/dbcv.h"
#include "dbi/dbs_state.h"
#include "emi/emi.h"
#include "platform/assert.h"

DbsState& dbs_state() {
    static DbsState state;
    return state;
}

namespace {

DbsState& S() {
    return dbs_state();
}

bool env_set(const char* name) {
    return std::getenv(name) != nullptr;
}

const DbStmt kPermStateGet("dbs_perm_state_q", "select info from control where id = ?",
                           SqlKind::Select);
const DbStmt kPermStateIns("dbs_perm_state_i", "insert into control ( id , info ) values ( ? , ? )",
                           SqlKind::Insert);
const DbStmt kPermStateSet("dbs_perm_state_u", "update control set info = ? where id = ?",
                           SqlKind::Update);
const DbStmt kReleaseGet("dbs_release_q", "select info from control where id = ?", SqlKind::Select);

constexpr int kPermRow = 5;
constexpr int kReleaseRow = 1;

}  // namespace

void dbs_set_hooks(const DbsHooks& hooks) {
    S().hooks = hooks;
}
const DbsHooks& dbs_hooks() {
    return S().hooks;
}

void dbs_log(std::FILE* stream, std::string_view text) {
    if (S().hooks.log) {
        S().hooks.log(stream, text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void dbs_register_cache(const DbsCacheOps& ops) {
    for (auto& c : S().caches)
        if (std::strcmp(c.name, ops.name) == 0) {
            c = ops;
            return;
        }
    S().caches.push_back(ops);
}

void dbs_caches_rollback() {
    for (const auto& c : S().caches)
        if (c.rollback) c.rollback();
}

void dbs_caches_commit() {
    for (const auto& c : S().caches)
        if (c.commit) c.commit();
}

// ---- Initialisation ------------------------------------------------------------------

bool dbs_init(std::string_view path) {
    const std::string dbpath = Path_RemoveNameLast(path);
    const DbsHooks& h = S().hooks;
    if (h.check_owner && !h.check_owner(dbpath)) {
        if (h.progress) h.progress("Fixing database file permissions ...", 37);
        if (!h.set_owner || !h.set_owner(dbpath)) {
            std::fputs("Cannot fix database file permissions.\n", stdout);
            std::fflush(stdout);
            std::exit(-1);
        }
        if (h.progress) h.progress("Initializing database...", 40);
    }
    std::srand(static_cast<unsigned>(getpid()));
    if (env_set("KIVDB_VERBOSE")) S().verbose = true;

    const std::string mode_file = dbpath + "/db/dbmode.inf";
    CaseFold mode = CaseFold::Keep;
    std::string limit;
    if (std::FILE* f = std::fopen(mode_file.c_str(), "r")) {
        auto c = dbs_dbmode_value(f, "CASE");
        if (!env_set("KIVDB_NO_CASEMODE") && c && strcasecmp(c->c_str(), "LOWER") == 0)
            mode = CaseFold::Lower;
        limit = dbs_dbmode_value(f, "FILELIMIT").value_or("").substr(0, 8);
        std::fclose(f);
        if (S().verbose) {
            std::printf("Case mode is '%s', and File limit is '%s'\n",
                        mode == CaseFold::Lower ? "LOWER" : "OTHER", limit.c_str());
            std::fflush(stdout);
        }
    } else if (S().verbose) {
        EMI_PUSH(EMI_WARNING, MSG_DBS_MODE_FILE, mode_file);
        std::fputs("Case mode is PRESERVED, and File limit is No Limit.\n", stdout);
        std::fflush(stdout);
    }
    S().case_mode = mode;
    Str_SetCaseMode(mode);
    Path_SetCaseMode(mode);
    Env_Set("FILELIMIT", limit);
    return true;
}

std::optional<std::string> dbs_dbmode_value(std::FILE* file, std::string_view key) {
    std::rewind(file);
    return InfoFile_Value(file, key, InfoRule::Prefix);
}

std::optional<std::string> dbs_read_dbname(std::string_view dbpath) {
    const std::string file = std::string(dbpath) + "/db/kestriondb";
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (!f) {
        EMI_PUSH(EMI_WARNING, MSG_DBS_SPEC_OPEN, file);
        return std::nullopt;
    }
    char buf[80];
    bool read = std::fgets(buf, sizeof buf, f) != nullptr;
    std::fclose(f);
    if (!read) {
        EMI_PUSH(EMI_WARNING, MSG_DBS_SPEC_READ, file);
        return std::nullopt;
    }
    std::string name(buf);
    while (!name.empty() && std::strchr(" \t\r\n\f\v", name.back())) name.pop_back();
    if (name.empty()) {
        EMI_PUSH(EMI_WARNING, MSG_DBS_NOT_SPECIFIED, file);
        return std::nullopt;
    }
    return name;
}

// ---- Open and close --------------------------------------------------------------

bool dbs_open(std::string_view path) {
    KIV_ASSERT(!S().open);
    // The version cache belongs to this library; it registers on its first init.
    if (!dbcv_cache_init()) return false;
    for (const auto& c : S().caches)
        if (c.init && !c.init()) return false;
    std::string dbpath(path);
    while (dbpath.size() > 1 && dbpath.back() == '/') dbpath.pop_back();
    if (dbpath.size() >= 3 && dbpath.compare(dbpath.size() - 3, 3, "/db") == 0)
        dbpath.resize(dbpath.size() - 3);
    auto name = dbs_read_dbname(dbpath);
    if (!name) return false;
    sqlrt_register_crt(0, nullptr, 0);
    if (S().hooks.connect && !S().hooks.connect(dbpath, *name)) {
        EMI_PUSH(EMI_WARNING, MSG_DBS_AUTH_PARAMS);
        return false;
    }
    if (!sqlrt_open_database(*name, false) || !sqlrt_exec_static("set lock mode to wait")) {
        dbad_fatalerr("dbs_open");
        sqlrt_close_database();
        return false;
    }
    if (!dbs_set_iso_level(1)) {
        sqlrt_close_database();
        return false;
    }
    std::string release;
    std::optional<std::string> info;
    DbRc rc = kReleaseGet.run("dbs_open", {kReleaseRow}, {SqlOut(info)});
    if (rc == DbRc::Ok && info) release = *info;
    if (release.empty()) {
        if (rc != DbRc::Failed) std::fputs("Version not found in database.\n", stderr);
        sqlrt_close_database();
        return false;
    }
    dbs_log(stdout, "Opened " + prod_GetProductName() + " Release " + release + " db " + dbpath +
                        " dbname " + *name + ".\n");
    if (env_set("KIVDB_EXPLAIN")) {
        std::fputs("SET EXPLAIN ON\n", stdout);
        std::fflush(stdout);
        if (!sqlrt_exec_static("set explain on")) {
            dbad_fatalerr("dbs_open");
            sqlrt_close_database();
            return false;
        }
    }
    S().trace = env_set("KIV_ENG_DEBUG");
    S().data_version = sqlrt_data_version();
    S().dbpath = dbpath;
    S().dbname = *name;
    S().open = true;
    return true;
}

bool dbs_close() {
    if (!S().open) return true;
    if (S().committing) {
        EMI_PUSH(EMI_WARNING, MSG_DBS_CLOSE_COMMITTING);
        sqlrt_rollback_work();
        dbs_caches_rollback();
    } else if (S().depth > 0) {
        EMI_PUSH(EMI_WARNING, MSG_DBS_CLOSE_ACTIVE);
        sqlrt_rollback_work();
        dbs_caches_rollback();
    }
    S().open = false;
    S().depth = 0;
    S().cancelled = false;
    S().committing = false;
    S().commit_failed = false;
    for (const auto& c : S().caches)
        if (c.reset) c.reset();
    S().data_version.reset();
    const std::string dbpath = S().dbpath;
    S().dbpath.clear();
    S().dbname.clear();
    if (!sqlrt_close_database()) {
        dbad_fatalerr("dbs_close");
        return false;
    }
    std::printf("Closed db %s.\n", dbpath.c_str());
    std::fflush(stdout);
    return true;
}

bool dbs_is_open() {
    return S().open;
}
const std::string& dbs_dbpath() {
    return S().dbpath;
}
const std::string& dbs_dbname() {
    return S().dbname;
}
CaseFold dbs_case_mode() {
    return S().case_mode;
}

void dbs_fold(std::string& text) {
    if (S().case_mode == CaseFold::Lower) Str_FoldCaseTo(text, CaseFold::Lower);
}

bool dbs_sql_trace() {
    return S().trace;
}

void dbs_trace(std::string_view op, std::string_view statement) {
    if (!S().trace) return;
    std::printf("%.*s %.*s\n", static_cast<int>(op.size()), op.data(),
                static_cast<int>(statement.size()), statement.data());
    std::fflush(stdout);
}

bool dbs_cache_verbose() {
    return S().verbose;
}

// ---- Settings ----------------------------------------------------------------------

bool dbs_set_iso_level(int level) {
    static constexpr const char* kLevels[] = {
        "set isolation to dirty read", "set isolation to committed read",
        "set isolation to cursor stability", "set isolation to repeatable read"};
    KIV_ASSERT(level >= 0 && level <= 3);
    dbs_trace("dbs_set_iso_level", kLevels[level]);
    if (!sqlrt_exec_static(kLevels[level])) {
        dbad_fatalerr("dbs_set_iso_level");
        return false;
    }
    S().iso_level = level;
    return true;
}

int dbs_iso_level() {
    return S().iso_level;
}

void dbs_uncache() {
    for (const auto& c : S().caches)
        if (c.uncache) c.uncache();
}

bool dbs_check_changes() {
    if (!S().open) return false;
    std::optional<std::uint64_t> now = sqlrt_data_version();
    if (now && now == S().data_version) return false;
    // A database that cannot say whether it changed is taken as changed:
    // an entry read again costs a read, a stale one a wrong answer.
    S().data_version = now;
    if (S().verbose) dbs_log(stdout, "Another connection committed: the caches are dropped.\n");
    for (const auto& c : S().caches) {
        if (c.stale)
            c.stale();
        else if (c.reset)
            c.reset();
    }
    return true;
}

namespace {
int g_call_depth = 0;
}  // namespace

DbsCallScope::DbsCallScope() {
    if (g_call_depth++ == 0) dbs_check_changes();
}
DbsCallScope::~DbsCallScope() {
    --g_call_depth;
}
bool dbs_in_call() {
    return g_call_depth > 0;
}

bool dbs_perm_cache_mode() {
    return S().perm_mode;
}

void dbs_set_perm_cache_mode(bool on) {
    if (on) {
        dbs_uncache();
    } else {
        for (const auto& c : S().caches)
            if (c.reserve) KIV_ASSERT(c.reserve());
    }
    S().perm_mode = on;
}

int dbs_perm_cache_state() {
    std::optional<std::string> info;
    DbRc rc = kPermStateGet.run("dbs_perm_cache_state", {kPermRow}, {SqlOut(info)});
    if (rc == DbRc::Failed) return 2;
    if (rc == DbRc::NoRow || !info) {
        kPermStateIns.run("dbs_perm_cache_state", {kPermRow, "2"});
        return 2;
    }
    if (*info == "1") return 1;
    if (*info == "3") return 3;
    return 2;
}

bool dbs_set_perm_cache_state(int state) {
    KIV_ASSERT(dbt_intransac());
    const char* text = state == 1 ? "1" : state == 3 ? "3" : "2";
    return kPermStateSet.run("dbs_set_perm_cache_state", {text, kPermRow}) == DbRc::Ok;
}
