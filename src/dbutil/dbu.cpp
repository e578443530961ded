// The utility library's state, control rows, opening, tool transactions and
// statement helpers.
#include "dbutil/dbu.h"

#include <string.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "base/path.h"
#include "base/product.h"
#include "base/scramble.h"
#include "dbutil/kstdbut.h"
#include "emi/console.h"
#include "kestrion/sqlrt.h"
#include "platform/assert.h"

namespace {

struct DbuState {
    bool open = false;
    std::string dbname;
    bool verbose = false;
    int lock_mode = 0;
    int iso_level = 1;
    int tx_level = 0;
    bool cancelled = false;
    bool committing = false;
    bool commit_failed = false;  // the last outermost COMMIT failed and was rolled back
    std::string release;
    DbuConnectHook connect = nullptr;
};

DbuState& st() {
    static DbuState s;
    return s;
}

enum : int { MSG_INFO = MSG_OUT };

bool connect_for(const char* name) {
    if (st().connect) return st().connect(name);
    return kstdbut_init_db_server(name);
}

}  // namespace

// ---- Control rows -------------------------------------------------------------------

namespace {

// The row's info: true with text "" for no row; false after reporting.
bool read_control(int id, const char* op, std::optional<std::string>& info, bool& found) {
    info.reset();
    found = sqlrt_select_into("select info from control where id = ?", {id}, {SqlOut(info)});
    if (!found && sqlrt_status().sqlcode != SQL_NOTFOUND) {
        dbu_sqlerr(op);
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> dbu_get_control(int id, std::size_t size) {
    std::optional<std::string> info;
    bool found = false;
    if (!read_control(id, "dbu_get_control", info, found)) return std::nullopt;
    std::string text = found && info ? *info : std::string();
    if (text.size() >= size) {
        message_print(MSG_ERROR, "Insufficient buffer size for dbu_get_control function.\n");
        return std::nullopt;
    }
    return text;
}

bool dbu_set_control(int id, std::string_view text) {
    std::optional<std::string> info;
    bool found = false;
    if (!read_control(id, "dbu_set_control", info, found)) return false;
    std::string cut(text.substr(0, 255));
    bool ok =
        found ? sqlrt_exec_static("update control set info = ? where id = ?", {cut, id})
              : sqlrt_exec_static("insert into control ( id , nextid , info ) values ( ? , 0 , ? )",
                                  {id, cut});
    if (!ok) dbu_sqlerr("dbu_set_control");
    if (ok && id == 1) st().release.clear();  // the kept version is stale now
    return ok;
}

bool dbu_delete_control(int id) {
    std::optional<std::string> info;
    bool found = false;
    if (!read_control(id, "dbu_delete_control", info, found)) return false;
    if (!found) return true;
    if (!sqlrt_exec_static("delete from control where id = ?", {id})) {
        dbu_sqlerr("dbu_delete_control");
        return false;
    }
    if (id == 1) st().release.clear();
    return true;
}

const std::string& dbu_get_dbversion() {
    if (st().release.empty()) st().release = dbu_get_control(1).value_or("");
    if (st().release.empty()) message_print(MSG_ERROR, "Version not found in database.\n");
    return st().release;
}

std::string dbu_get_dbversion_d() {
    std::string v = dbu_get_control(1).value_or("");
    if (v.empty()) message_print(MSG_ERROR, "Version not found in database.\n");
    return v;
}

bool dbu_set_dbversion(std::string_view text) {
    return dbu_set_control(1, text);
}
std::string dbu_get_dbpath() {
    return dbu_get_control(2).value_or("");
}
bool dbu_set_dbpath(std::string_view text) {
    return dbu_set_control(2, text);
}
std::string dbu_get_schema_version() {
    return dbu_get_control(3).value_or("");
}
bool dbu_set_schema_version(std::string_view text) {
    return dbu_set_control(3, text);
}

bool dbu_is_cm() {
    if (!st().open) {
        message_print(MSG_ERROR, "Database is not opened yet.\n");
        return false;
    }
    std::int32_t n = 0;
    if (!sqlrt_select_into("select count ( * ) from systables where tabname in ( \"attrib\" , "
                           "\"bind\" , \"bsite\" , \"compver\" , \"relate\" )",
                           {}, {SqlOut(n)})) {
        dbu_sqlerr("dbu_is_cm");
        return false;
    }
    return n == 5;
}

// ---- Opening ------------------------------------------------------------------------

void dbu_set_connect_hook(DbuConnectHook hook) {
    st().connect = hook;
}

bool dbu_open(const char* name, int mode, bool quiet) {
    if (!name) return false;
    if (!connect_for(name)) {
        if (!quiet)
            message_print(MSG_ERROR,
                          "Could not create connection initilization structures for database "
                          "%s.\n",
                          name);
        return false;
    }
    if (mode != DBU_SHARED && mode != DBU_EXCLUSIVE) {
        if (!quiet) message_print(MSG_ERROR, "unknown mode %d in function %s\n", mode, "dbu_open");
        return false;
    }
    if (!sqlrt_open_database(name, mode == DBU_EXCLUSIVE)) {
        if (!quiet) dbu_sqlerr("dbu_open");
        return false;
    }
    st().open = true;
    st().dbname = name;
    st().release.clear();  // another database may have another version
    return true;
}

bool dbu_open_db(const char* name, int mode) {
    return dbu_open(name, mode, false);
}
bool dbu_open_quiet(const char* name, int mode) {
    return dbu_open(name, mode, true);
}
bool dbu_is_open() {
    return st().open;
}
const std::string& dbu_dbname() {
    return st().dbname;
}

DbuActive dbu_active(const char* name) {
    if (!name) return DBU_UNKNOWN;
    if (!connect_for(name)) {
        message_print(MSG_ERROR,
                      "Could not create connection initilization structures for database %s.\n",
                      name);
        return DBU_UNKNOWN;
    }
    if (st().open) return DBU_IN_USE;
    if (sqlrt_open_database(name, true)) {
        sqlrt_close_database();
        return DBU_FREE;
    }
    return sqlrt_status().sqlcode == SQLE_DB_IN_USE ? DBU_IN_USE : DBU_UNKNOWN;
}

bool dbu_close() {
    if (!st().open) {
        message_print(MSG_ERROR, "Database is not opened yet.\n");
        return false;
    }
    if (st().committing) {
        message_print(MSG_WARNING, "Closing database while committing work.\n");
        sqlrt_rollback_work();
    } else if (st().tx_level > 0) {
        message_print(MSG_WARNING, "Closing database while in a transaction.\n");
        sqlrt_rollback_work();
    }
    st().tx_level = 0;
    st().cancelled = false;
    st().committing = false;
    st().commit_failed = false;
    if (!sqlrt_close_database()) {
        dbu_sqlerr("dbu_close");
        return false;
    }
    st().open = false;
    st().release.clear();
    return true;
}

bool dbu_set_lock_mode(int mode) {
    const char* text = mode == 0 || mode == 1 ? "set lock mode to wait"
                       : mode == 2            ? "set lock mode to not wait"
                                              : nullptr;
    if (!text) {
        message_print(MSG_ERROR, "ERROR: unknown lock mode: %d in function %s\n", mode,
                      "dbu_set_lock_mode");
        return false;
    }
    if (!dbu_exec(text)) return false;
    st().lock_mode = mode;
    return true;
}
int dbu_get_lock_mode() {
    return st().lock_mode;
}

bool dbu_set_iso_level(int level) {
    static const char* const texts[] = {
        "set isolation to dirty read", "set isolation to committed read",
        "set isolation to cursor stability", "set isolation to repeatable read"};
    if (level < 0 || level > 3) {
        message_print(MSG_ERROR, "ERROR: unknown isolation level: %d in function %s\n", level,
                      "dbu_set_iso_level");
        return false;
    }
    if (!dbu_exec(texts[level])) return false;
    st().iso_level = level;
    return true;
}
int dbu_get_iso_level() {
    return st().iso_level;
}
void dbu_set_verbose(bool on) {
    st().verbose = on;
}
bool dbu_get_verbose() {
    return st().verbose;
}

// ---- Tool transactions --------------------------------------------------------------

int dbu_start() {
    if (st().cancelled) return 0;
    if (st().tx_level == 0) {
        st().commit_failed = false;
        message_print(MSG_DEBUG, "Starting transaction (begin work;).\n");
        if (!sqlrt_begin_work()) {
            dbu_sqlerr("dbu_start");
            return 0;
        }
    }
    return ++st().tx_level;
}

bool dbu_commit(int txlevel) {
    int dbu_tx_level = st().tx_level;
    KIV_ASSERT(txlevel > 0 && txlevel == dbu_tx_level);
    if (st().cancelled) return false;
    if (--st().tx_level > 0) return true;
    st().committing = true;
    message_print(MSG_DEBUG, "Committing transaction. (commit work;)\n");
    if (!sqlrt_commit_work()) {
        dbu_sqlerr("dbu_commit");
        // Nothing of the transaction is durable: undo it now, so that the
        // next dbu_start can begin, and let the caller's cancel of its
        // level (what every tool does after a failed step) find nothing
        // left to do.
        if (sqlrt_rollback_work()) st().committing = false;
        st().commit_failed = true;
        return false;
    }
    st().committing = false;
    return true;
}

bool dbu_cancel(int txlevel) {
    if (st().commit_failed && st().tx_level == 0 && txlevel == 1) {
        st().commit_failed = false;
        return true;
    }
    int dbu_tx_level = st().tx_level;
    KIV_ASSERT(txlevel > 0 && txlevel <= dbu_tx_level);
    st().cancelled = true;
    st().tx_level = txlevel - 1;
    if (st().tx_level > 0) return true;
    st().cancelled = false;
    message_print(MSG_DEBUG, "Canceling transaction. (rollback work;)\n");
    if (!sqlrt_rollback_work()) {
        dbu_sqlerr("dbu_cancel");
        return false;
    }
    return true;
}

bool dbu_intransac() {
    return st().tx_level > 0;
}
int dbu_tx_level() {
    return st().tx_level;
}

int dbu_lock(const char* name) {
    message_print(MSG_INFO, "opening database %s...\n", name ? name : "");
    if (!dbu_open_db(name, DBU_SHARED)) {
        message_print(MSG_ERROR, "Failed to select database %s, aborting\n", name ? name : "");
        return -1;
    }
    if (!dbu_set_lock_mode(0)) {
        message_print(MSG_ERROR, "Failed to set lock mode to wait.\n");
        return -1;
    }
    if (dbu_get_dbversion().empty()) {
        message_print(MSG_ERROR, "Failed to identify a version number for database %s\n", name);
        return -1;
    }
    int level = dbu_start();
    if (level == 0) {
        dbu_sqlerr("begin work");
        return -1;
    }
    message_print(MSG_DEBUG, "locking tables...\n");
    for (const char* table : {"attrib", "bind", "bsite", "compver", "control", "relate"}) {
        std::string text = std::string(" lock table ") + table + " in share mode";
        if (!sqlrt_exec_immediate(text)) {
            dbu_sqlerr((std::string("lock ") + table).c_str());
            dbu_unlock(level);
            return -1;
        }
        message_print(MSG_DEBUG, "locked %s\n", table);
    }
    message_print(MSG_INFO, "locked database %s\n", name);
    return level;
}

bool dbu_unlock(int level) {
    message_print(MSG_DEBUG, "unlocking tables...\n");
    if (!dbu_cancel(level)) return false;
    message_print(MSG_INFO, "unlocked database.\n");
    return true;
}

// ---- Statements ---------------------------------------------------------------------

bool dbu_exec(std::string_view text) {
    if (sqlrt_exec_immediate(text)) return true;
    dbu_sqlerr("dbu_exec");
    return false;
}

bool dbu_exec_rc(std::string_view text, int* status, int* isam) {
    if (sqlrt_exec_immediate(text)) return true;
    if (status) *status = sqlrt_status().sqlcode;
    if (isam) *isam = sqlrt_status().isam();
    return false;
}

std::int64_t dbu_fetch_long_val(std::string_view query) {
    std::optional<std::int32_t> value;
    bool ok = sqlrt_prepare("long_val_query", query, SqlKind::Select) &&
              sqlrt_declare("long_val_cursor", "long_val_query") && sqlrt_open("long_val_cursor");
    bool row = ok && sqlrt_fetch("long_val_cursor", {SqlOut(value)});
    if (ok && !row && sqlrt_status().sqlcode != SQL_NOTFOUND) ok = false;
    if (!ok) {
        dbu_sqlerr("dbu_fetch_long_val");
        sqlrt_free("long_val_cursor");
        sqlrt_free("long_val_query");
        return -1;
    }
    sqlrt_close("long_val_cursor");
    sqlrt_free("long_val_cursor");
    sqlrt_free("long_val_query");
    // An aggregate always gives a row; a query that gives none has no value.
    return row && value ? *value : -1;
}

void dbu_sqlerr(const char* operation) {
    const auto& s = sqlrt_status();
    const char* first = "";
    switch (s.isam()) {
        case ISAM_DEADLOCK:
            first = "Database is busy. Please retry your operation.";
            break;
        case ISAM_DBSPACE_FULL:
            first =
                "Dbspace is full. Please expand the dbspace on the database server, then retry "
                "your operation.";
            break;
        case ISAM_TOO_MANY_USERS:
            first =
                "Number of users exceed the maximum users allowed for the database server. "
                "Please retry your operation later.";
            break;
        case ISAM_DUPLICATE:
            first =
                "Cannot insert new record - Duplicate value for key. Use a different CV part "
                "name or attribute name that does not already exist.";
            break;
    }
    if (!*first) first = s.message.c_str();
    message_print(MSG_ERROR, "%s\nFunction: %s\nKESTRION: %d, ISAM: %d\n\n", first,
                  operation ? operation : "", s.sqlcode, s.isam());
}

// ---- Statistics ---------------------------------------------------------------------

namespace {

struct StatsTable {
    const char* table;
    std::initializer_list<const char*> high;
    std::initializer_list<const char*> low;
};

const StatsTable kStats[] = {
    {"attrib",
     {"id", "name", "intval", "is_attr_of", "has_attype"},
     {"is_attr_of", "name", "strval"}},
    {"bind",
     {"has_asm", "has_bound_bs", "has_child"},
     {"has_asm", "has_bound_bs", "has_child", "has_parent"}},
    {"bsite", {"id", "is_bsite_of", "has_bstype", "has_next_bs"}, {}},
    {"compver",
     {"id", "status", "owner", "name", "cvtype", "has_model", "has_super_type", "release"},
     {"is_asm", "subsystem", "cvtype", "name", "version", "is_product", "has_cvtype"}},
    {"control", {"id"}, {}},
    {"relate", {"from_cv", "to_cv"}, {"name", "from_cv", "to_cv", "create_time"}},
    {"release", {"id", "name"}, {}},
};

}  // namespace

std::vector<std::string> dbu_statistics_script(bool full) {
    std::vector<std::string> script{"UPDATE STATISTICS;"};
    if (!full) return script;
    for (const auto& t : kStats) {
        std::string table = t.table;
        script.push_back("UPDATE STATISTICS MEDIUM for table " + table + " distributions only;");
        for (const char* c : t.high)
            script.push_back("UPDATE STATISTICS HIGH for table " + table + "( " + c + " ) ;");
        if (t.low.size() == 0) continue;
        std::string cols;
        for (const char* c : t.low) cols += (cols.empty() ? "" : ", ") + std::string(c);
        script.push_back("UPDATE STATISTICS LOW for table " + table + "( " + cols + " ) ;");
    }
    return script;
}

bool dbu_update_statistics(int mode) {
    bool full = mode == 1;
    if (full) {
        message_print(MSG_INFO, "Updating statistics ...\n");
        message_print(MSG_DEBUG, "UPDATE STATISTICS MEDIUM in every tables.\n");
        message_print(MSG_DEBUG,
                      "UPDATE STATISTICS HIGH for the first column in each index of tables.\n");
        message_print(MSG_DEBUG,
                      "UPDATE STATISTICS LOW for all columns in each multi-columns index of "
                      "tables.\n");
    } else {
        message_print(MSG_INFO, "Updating statistics low ...\n");
    }
    for (const auto& stmt : dbu_statistics_script(full)) {
        message_print(MSG_DEBUG, "%s\n", stmt.c_str());
        if (!dbu_exec(stmt)) {
            message_print(MSG_ERROR,
                          full ? "Failed to update statistics on KESTRION database %s\n"
                               : "Failed to update statistics low on KESTRION database %s\n",
                          st().dbname.c_str());
            return false;
        }
    }
    return true;
}

// ---- Messages and settings -------------------------------------------------------------

void dbu_message(const char* text, int type) {
    static const bool debug = std::getenv("KIV_DEBUG") != nullptr;
    static const char* const prefix[] = {"", "", "WARNING:  ", "ERROR:  ", "FATAL ERROR:  "};
    const char* t = text ? text : "";
    // Wide forms carry UTF-8 here, so they print as the narrow ones.
    int narrow = type;
    if (type == 6)
        narrow = 0;
    else if (type == 7 || type == 11)
        narrow = 1;
    else if (type >= 8 && type <= 10)
        narrow = type - 6;
    if (narrow == 0) {
        if (debug) std::fputs(t, stderr);
    } else if (narrow == 1 || narrow == 5) {
        std::fputs(t, stderr);
    } else if (narrow >= 2 && narrow <= 4) {
        std::fprintf(stderr, "%s%s", prefix[narrow], t);
    } else {
        std::fprintf(stderr, "Unknown message type = %d.\n%s", type, t);
    }
    std::fflush(stderr);
}

bool dbu_set_client_env(const char* server, const char* host, const char* user,
                        const char* password) {
    auto put = [](const char* fmt, const char* value) {
        char buf[1024];
        std::snprintf(buf, sizeof buf, fmt, value ? value : "");
        return sqlrt_putenv(buf);
    };
    if (!put("KESTRIONSERVER=%s", server) || !put("WIN32HOST=%s", host) ||
        !put("WIN32PROTOCOL=%s", "kdsoctcp") || !put("WIN32SERVICE=%s", "turbo") ||
        !put("WIN32USER=%s", user) || !put("WIN32PASS=%s", password) ||
        !put("ASKPASSATCONNECT=%s", "N"))
        return false;
    std::string home = prod_GetHome();
    if (home.empty()) {
        message_print(MSG_ERROR, "Could not determine value of KIV_HOME.\n");
        return false;
    }
    std::string dir = Path_AddName(home, "kestrion");
    if (dir.size() >= 255) {
        message_print(MSG_ERROR,
                      "Not enough memory to store \"%s\".  %d is needed, only %d is available.\n",
                      dir.c_str(), static_cast<int>(dir.size()), 255);
        return false;
    }
    struct stat sb;
    if (::stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
        message_print(MSG_ERROR, "Kestrion database path %s does not exist\n", dir.c_str());
        return false;
    }
    return put("KESTRIONDIR=%s", dir.c_str());
}

std::optional<std::string> dbu_encrypt(std::string_view text, std::size_t size) {
    CryptContextPtr ctx(Crypt_Create(CRYPT_TYPE1));
    if (!ctx) {
        message_print(MSG_ERROR, "Failed on crypt_get_conf()\n");
        return std::nullopt;
    }
    std::string block(text);
    std::size_t length = block.size();
    block.resize(2 * length);
    if (!Crypt_Encode(ctx.get(), block.data(), &length, block.size())) {
        explicit_bzero(block.data(), block.size());
        message_print(MSG_ERROR, "Failed on crypt_encrypt()\n");
        return std::nullopt;
    }
    block.resize(length);
    if (block.size() > size) {
        message_print(MSG_ERROR, "Encrypt: Buffer to small %d -> %d!\n", static_cast<int>(size),
                      static_cast<int>(block.size()));
        return std::nullopt;
    }
    return block;
}
