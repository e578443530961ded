// The storage engine's side of a database file: creation, opening with the
// runtime's SQL functions and catalogue views, and the serial counters.
#include "kestrion/engine.h"
#include "kestrion/sqlrt.h"

#include <algorithm>
#include <cstring>

#include "base/path.h"
#include "kestrion/translate.h"

namespace kst {
namespace {

bool exec(sqlite3* db, const char* sql, std::string* err) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    if (err) *err = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return false;
}

// Set by the administration tools before they open a database.
bool bulk_passes = false;
int page_cache_kb = 32768;

// Settings every connection gets: WAL, so that readers never wait for a
// writer, and a full sync at every commit.
bool configure(sqlite3* db, std::string* err) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &st, nullptr) != SQLITE_OK) {
        if (err) *err = sqlite3_errmsg(db);
        return false;
    }
    bool wal = sqlite3_step(st) == SQLITE_ROW &&
               std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal") == 0;
    sqlite3_finalize(st);
    if (!wal) {
        if (err) *err = "the database file cannot use write-ahead logging";
        return false;
    }
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(SQLRT_MAX_VALUE));
    return exec(db, "PRAGMA synchronous=FULL; PRAGMA foreign_keys=OFF", err);
}

// match(pattern, text): what "text MATCHES pattern" becomes.
void fn_match(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    auto text = [](sqlite3_value* v) {
        const char* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
    };
    sqlite3_result_int(ctx, kst_matches(text(argv[0]), text(argv[1])) ? 1 : 0);
}

// kst_cut(value, bytes): a text cut to the column's width, at a character
// boundary. A number is cut as the text that the column would store; NULL
// and blobs stay as they are.
void fn_cut(sqlite3_context* ctx, int, sqlite3_value** argv) {
    sqlite3_int64 width = sqlite3_value_int64(argv[1]);
    int type = sqlite3_value_type(argv[0]);
    if (type != SQLITE_TEXT && type != SQLITE_INTEGER && type != SQLITE_FLOAT) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    // A number's text is the one that the column's affinity would store.
    const unsigned char* p = sqlite3_value_text(argv[0]);
    if (!p || sqlite3_value_bytes(argv[0]) <= width) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    sqlite3_int64 n = width;
    while (n > 0 && (p[n] & 0xC0) == 0x80) --n;
    sqlite3_result_text(ctx, reinterpret_cast<const char*>(p), static_cast<int>(n),
                        SQLITE_TRANSIENT);
}

std::string arg_text(sqlite3_value* v) {
    const char* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return p ? p : "";
}

// What a serial beyond the 32-bit range reports; the status mapping
// (status.cpp) knows it by its beginning.
std::string serial_range_text(std::string_view table) {
    return std::string(kSerialRangeText) + " of table " + std::string(table);
}

// A name as an SQL identifier: in double quotes, each quote doubled.
std::string quoted_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// kst_serial_next(table, start, column): the serial of a new row. The first
// time in a connection the counter is also raised above the table's highest
// value, which covers counters that a crash of the machine took back.
void fn_serial_next(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* hooks = static_cast<EngineHooks*>(sqlite3_user_data(ctx));
    SerialStore* store = hooks->serials;
    std::string table = arg_text(argv[0]);
    std::int64_t start = sqlite3_value_int64(argv[1]);
    if (store && store->is_open() && !store->reconciled(table)) {
        std::string sql =
            "SELECT max(" + quoted_name(arg_text(argv[2])) + ") FROM main." + quoted_name(table);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(sqlite3_context_db_handle(ctx), sql.c_str(), -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            start = std::max<std::int64_t>(start, sqlite3_column_int64(st, 0) + 1);
        sqlite3_finalize(st);
    }
    std::int64_t id = store && store->is_open() ? store->next(table, start) : 0;
    if (id <= 0) {
        sqlite3_result_error(ctx, "the serial counters cannot be updated", -1);
        return;
    }
    if (id > kSerialMax) {
        sqlite3_result_error(ctx, serial_range_text(table).c_str(), -1);
        return;
    }
    hooks->last_serial = id;
    sqlite3_result_int64(ctx, id);
}

// kst_serial_take(table, start, column, value): the serial column's value of
// a new row. NULL or 0 asks for the next serial; a positive number is kept,
// and later serials stay above it; anything else is kept as it is.
void fn_serial_take(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    int type = sqlite3_value_numeric_type(argv[3]);
    bool number = type == SQLITE_INTEGER || type == SQLITE_FLOAT;
    if (type == SQLITE_NULL || (number && sqlite3_value_double(argv[3]) == 0)) {
        fn_serial_next(ctx, argc, argv);
        return;
    }
    auto* hooks = static_cast<EngineHooks*>(sqlite3_user_data(ctx));
    if (number && sqlite3_value_double(argv[3]) > static_cast<double>(kSerialMax)) {
        sqlite3_result_error(ctx, serial_range_text(arg_text(argv[0])).c_str(), -1);
        return;
    }
    if (number && sqlite3_value_double(argv[3]) > 0 && hooks->serials)
        hooks->serials->seen(arg_text(argv[0]), sqlite3_value_int64(argv[3]));
    sqlite3_result_value(ctx, argv[3]);
}

// kst_serial_seen(table, value): a serial given by the statement itself.
void fn_serial_seen(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* hooks = static_cast<EngineHooks*>(sqlite3_user_data(ctx));
    if (hooks->serials) hooks->serials->seen(arg_text(argv[0]), sqlite3_value_int64(argv[1]));
    sqlite3_result_null(ctx);
}

// The server's catalogue as each connection sees it; the runtime's own
// tables stay hidden.
constexpr const char* kCatalogueViews =
    "CREATE TEMP VIEW systables AS SELECT name AS tabname, 'kestrion' AS owner,"
    " rowid AS tabid, CASE type WHEN 'view' THEN 'V' ELSE 'T' END AS tabtype"
    " FROM main.sqlite_schema WHERE type IN ('table', 'view')"
    " AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name NOT LIKE 'kst\\_%' ESCAPE '\\';"
    "CREATE TEMP VIEW sysindices AS SELECT s.name AS idxname, s.tbl_name AS tabname,"
    " 'kestrion' AS owner,"
    " (SELECT t.rowid FROM main.sqlite_schema t WHERE t.type = 'table' AND t.name = s.tbl_name)"
    " AS tabid,"
    " CASE WHEN (SELECT l.\"unique\" FROM pragma_index_list(s.tbl_name) l WHERE l.name = s.name)"
    " THEN 'U' ELSE 'D' END AS idxtype"
    " FROM main.sqlite_schema s WHERE s.type = 'index' AND s.sql IS NOT NULL;"
    "CREATE TEMP TABLE sysextents (dbsname TEXT, tabname TEXT, chunk INTEGER,"
    " offset INTEGER, size INTEGER);";

}  // namespace

bool engine_create_file(const std::string& path, std::string* err) {
    if (Path_IsThere(path)) {
        if (err) *err = path + " already exists";
        return false;
    }
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    bool ok = rc == SQLITE_OK && configure(db, err) &&
              exec(db,
                   "CREATE TABLE kst_columns (tabname TEXT NOT NULL, colname TEXT NOT NULL,"
                   " serial INTEGER NOT NULL DEFAULT 0, width INTEGER NOT NULL DEFAULT 0,"
                   " PRIMARY KEY (tabname, colname))",
                   err);
    if (rc != SQLITE_OK && err) *err = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return ok;
}

sqlite3* engine_open(const std::string& path, EngineHooks* hooks, std::string* err) {
    // The engine's memory statistics cost a lock per allocation and are
    // never read; the setting only takes before the engine's first use.
    static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)configured;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        if (err) *err = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    // Another connection may hold the file while it changes the schema (an
    // engine installing the model): the set-up below waits for it, as every
    // later statement does through the connection's own busy handler.
    sqlite3_busy_timeout(db, 60000);
    // Larger lookaside slots keep the per-statement allocations off the
    // heap.
    sqlite3_db_config(db, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 2048, 256);
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    bool ok = configure(db, err) &&
              sqlite3_create_function(db, "match", 2, kFlags, nullptr, fn_match, nullptr,
                                      nullptr) == SQLITE_OK &&
              sqlite3_create_function(db, "kst_cut", 2, kFlags, nullptr, fn_cut, nullptr,
                                      nullptr) == SQLITE_OK &&
              sqlite3_create_function(db, "kst_serial_next", 3, SQLITE_UTF8, hooks, fn_serial_next,
                                      nullptr, nullptr) == SQLITE_OK &&
              sqlite3_create_function(db, "kst_serial_seen", 2, SQLITE_UTF8, hooks, fn_serial_seen,
                                      nullptr, nullptr) == SQLITE_OK &&
              sqlite3_create_function(db, "kst_serial_take", 4, SQLITE_UTF8, hooks, fn_serial_take,
                                      nullptr, nullptr) == SQLITE_OK &&
              // An update of a table with width rules runs its trigger, and
              // so keeps a statement journal: in memory, not in a temporary
              // file per statement.
              exec(db, bulk_passes ? "PRAGMA temp_store=FILE" : "PRAGMA temp_store=MEMORY", err) &&
              // A repository's lookups go down several indexes per call: keep
              // their upper pages at hand (32 MB at most, taken as used).
              exec(db, ("PRAGMA cache_size=-" + std::to_string(page_cache_kb)).c_str(), err) &&
              // Pages beyond that cache are read through a map of the file
              // rather than a read call and a copy each, so that a lookup in
              // a large repository costs about what it costs in a small one.
              // The engine keeps the map within its own limit.
              exec(db, bulk_passes ? "PRAGMA mmap_size=0" : "PRAGMA mmap_size=4294967296", err) &&
              exec(db, kCatalogueViews, err);
    if (!ok) {
        if (err && err->empty()) *err = sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        return nullptr;
    }
    return db;
}

void engine_set_bulk_passes(bool on) {
    bulk_passes = on;
}

void engine_set_page_cache_kb(int kb) {
    page_cache_kb = kb > 0 ? kb : 32768;
}

// ---- Serial counters ----------------------------------------------------------------

bool SerialStore::open(const std::string& path, std::string* err) {
    close();
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        if (err) *err = db_ ? sqlite3_errmsg(db_) : "out of memory";
        close();
        return false;
    }
    sqlite3_busy_timeout(db_, 60000);
    // The counters need no sync of their own: a counter that a crash takes
    // back is raised above the table's ids again (fn_serial_next), and ids
    // of work that was never committed were known to no one who survived.
    if (!configure(db_, err) || !exec(db_, "PRAGMA synchronous=NORMAL", err) ||
        !exec(db_,
              "CREATE TABLE IF NOT EXISTS serial (tabname TEXT PRIMARY KEY, next INTEGER NOT NULL)",
              err)) {
        close();
        return false;
    }
    return true;
}

void SerialStore::close() {
    if (db_) end_batch();
    for (sqlite3_stmt** st : {&next_st_, &bump_st_, &read_st_}) {
        sqlite3_finalize(*st);
        *st = nullptr;
    }
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    pending_.clear();
    reconciled_.clear();
    batch_ = false;
}

bool SerialStore::reconciled(std::string_view table) {
    std::string k(table);
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return !reconciled_.insert(k).second;
}

namespace {
std::string key(std::string_view table) {
    std::string k(table);
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k;
}
}  // namespace

sqlite3_stmt* SerialStore::statement(sqlite3_stmt*& slot, const char* sql) {
    if (!slot && sqlite3_prepare_v2(db_, sql, -1, &slot, nullptr) != SQLITE_OK) slot = nullptr;
    if (slot) {
        sqlite3_reset(slot);
        sqlite3_clear_bindings(slot);
    }
    return slot;
}

void SerialStore::begin_batch() {
    batch_ = db_ != nullptr;
}

std::int64_t* SerialStore::held(const std::string& k) {
    for (auto& [table, next] : held_)
        if (table == k) return &next;
    if (!locked_) {
        if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            return nullptr;
        locked_ = true;
    }
    sqlite3_stmt* st = statement(read_st_, "SELECT next FROM serial WHERE tabname = ?1");
    if (!st) return nullptr;
    sqlite3_bind_text(st, 1, k.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return nullptr;
    std::int64_t next = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_reset(st);
    held_.emplace_back(k, next);
    return &held_.back().second;
}

bool SerialStore::spill() {
    bool ok = true;
    auto held = std::move(held_);
    held_.clear();
    for (const auto& [table, next] : held) ok = bump(table, next) && ok;
    return ok;
}

bool SerialStore::end_batch() {
    batch_ = false;
    if (!locked_) return true;
    bool ok = spill();
    locked_ = false;
    if (sqlite3_exec(db_, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return ok;
}

std::int64_t SerialStore::next(std::string_view table, std::int64_t start) {
    if (!db_) return 0;
    std::string k = key(table);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->first == k) {
            start = std::max(start, it->second);
            pending_.erase(it);
            break;
        }
    }
    if (batch_) {
        std::int64_t* counter = held(k);
        if (!counter) return 0;
        std::int64_t id = std::max(*counter, start);
        *counter = id + 1;
        return id;
    }
    // One statement, so that two processes never take the same value.
    sqlite3_stmt* st = statement(next_st_,
                                 "INSERT INTO serial (tabname, next) VALUES (?1, ?2 + 1)"
                                 " ON CONFLICT (tabname) DO UPDATE SET next = max(next, ?2) + 1"
                                 " RETURNING next - 1");
    std::int64_t id = 0;
    if (st) {
        sqlite3_bind_text(st, 1, k.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, start);
        if (sqlite3_step(st) == SQLITE_ROW) id = sqlite3_column_int64(st, 0);
        while (sqlite3_step(st) == SQLITE_ROW) {
        }
        sqlite3_reset(st);
    }
    return id;
}

void SerialStore::seen(std::string_view table, std::int64_t value) {
    std::string k = key(table);
    for (auto& p : pending_) {
        if (p.first == k) {
            p.second = std::max(p.second, value + 1);
            return;
        }
    }
    pending_.emplace_back(k, value + 1);
}

bool SerialStore::flush() {
    bool ok = true;
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [table, next] : pending) {
        if (batch_) {
            std::int64_t* counter = held(table);
            if (counter) *counter = std::max(*counter, next);
            ok = counter && ok;
        } else {
            ok = bump(table, next) && ok;
        }
    }
    return ok;
}

bool SerialStore::raise(std::string_view table, std::int64_t start) {
    if (locked_ && !spill()) return false;
    return bump(key(table), start);
}

bool SerialStore::bump(std::string_view table, std::int64_t next_at_least) {
    if (!db_) return false;
    sqlite3_stmt* st = statement(bump_st_,
                                 "INSERT INTO serial (tabname, next) VALUES (?1, ?2)"
                                 " ON CONFLICT (tabname) DO UPDATE SET next = max(next, ?2)");
    if (!st) return false;
    std::string k = key(table);
    sqlite3_bind_text(st, 1, k.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, next_at_least);
    bool ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
    return ok;
}

bool SerialStore::rename(std::string_view from, std::string_view to) {
    if (!db_ || !flush() || (locked_ && !spill())) return false;
    sqlite3_stmt* st = statement(read_st_, "SELECT next FROM serial WHERE tabname = ?1");
    std::int64_t next = 0;
    if (st) {
        std::string k = key(from);
        sqlite3_bind_text(st, 1, k.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) next = sqlite3_column_int64(st, 0);
        sqlite3_reset(st);
    }
    return next == 0 || bump(key(to), next);
}

}  // namespace kst
