// Snapshots, serial counters and online copies of a whole database.
#include "kestrion/backup_api.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>

#include "kestrion/runtime.h"
#include "kestrion/server.h"

namespace {

using kst::sqlrt_runtime;

// Set by kst_snapshot_begin once its transaction stands, and cleared by kst_snapshot_end; it tells
// the end call whether there is a transaction of this code's own to commit.
bool snapshot_open = false;

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string_view s) {
    std::string k(s);
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k;
}

// Makes an SQL identifier: the name goes between double quotes and a quote inside it is doubled,
// so a"b becomes "a""b".
std::string quoted(std::string_view name) {
    std::string q = "\"";
    for (char c : name) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

// Runs SQL whose rows are of no interest. On failure the engine's message is copied to err before
// it is freed; on success err keeps what it held. A null err is allowed, for steps whose failure
// the caller does not report.
bool exec(sqlite3* db, const char* sql, std::string* err) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    if (err) *err = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return false;
}

// The serial file of the open database: its .kdb name with .kser.
std::string serial_file() {
    // Works on a copy of the path, so the runtime's own stays whole. With the suffixes .kdb and
    // .kser, /d/shop.kdb gives /d/shop.kser; a path without the first suffix just gets the second
    // one appended.
    std::string path = sqlrt_runtime().path;
    if (path.size() > kst::kDbSuffix.size() &&
        path.compare(path.size() - kst::kDbSuffix.size(), kst::kDbSuffix.size(), kst::kDbSuffix) ==
            0)
        path.resize(path.size() - kst::kDbSuffix.size());
    return path + std::string(kst::kSerialSuffix);
}

// Every (table, next) pair of the open database's serial counters.
std::optional<std::vector<std::pair<std::string, std::int64_t>>> read_serials() {
    std::vector<std::pair<std::string, std::int64_t>> out;
    std::string file = serial_file();
    // A missing file means no counters, which is a valid empty answer and not a failure. The test
    // comes first because a read-only open would not create the file and would report an error
    // instead.
    if (::access(file.c_str(), F_OK) != 0) return out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite can hand out a handle even when the open fails, so it is closed here too; closing
        // a null handle does nothing.
        sqlite3_close_v2(db);
        return std::nullopt;
    }
    // Waits up to 60 seconds for another connection's lock on the serial file before a read gives
    // up as busy.
    sqlite3_busy_timeout(db, 60000);
    sqlite3_stmt* st = nullptr;
    bool ok =
        sqlite3_prepare_v2(db, "SELECT tabname, next FROM serial", -1, &st, nullptr) == SQLITE_OK;
    int rc = SQLITE_DONE;
    while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                         sqlite3_column_int64(st, 1));
    // The loop ends on the last row as well as on an error; only SQLITE_DONE means that every row
    // was read.
    ok = ok && rc == SQLITE_DONE;
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    // A store that never handed a value out has no table yet.
    if (!ok && out.empty()) return out;
    if (!ok) return std::nullopt;
    return out;
}

// The table a copy carries its serial counters in.
constexpr const char* kCopySerials = "kst_copy_serials";

}  // namespace

// Pairs with kst_snapshot_end. SQLite does not nest BEGIN, so a second call before the end fails
// with err and leaves the first snapshot open.
bool kst_snapshot_begin(std::string* err) {
    sqlite3* db = sqlrt_runtime().db;
    if (!db) {
        if (err) *err = "no database is open";
        return false;
    }
    // A read in the transaction fixes the snapshot at once, not at the
    // first scan.
    if (!exec(db, "BEGIN DEFERRED", err)) return false;
    if (!exec(db, "SELECT count(*) FROM sqlite_master", err)) {
        // Without the rollback the connection would stay inside a transaction that snapshot_open
        // knows nothing of. The null err keeps the message of the failed read.
        exec(db, "ROLLBACK", nullptr);
        return false;
    }
    snapshot_open = true;
    return true;
}

// Does nothing when no snapshot is open, so it can be called on every way out. The handle is
// tested as well, since the database may have been closed since the begin.
void kst_snapshot_end() {
    if (snapshot_open && sqlrt_runtime().db) exec(sqlrt_runtime().db, "COMMIT", nullptr);
    snapshot_open = false;
}

// Looks the name up in the schema by exact spelling, letter case included; a view of that name
// does not count. A failed lookup also reads as false.
bool kst_snapshot_has_table(std::string_view table) {
    sqlite3* db = sqlrt_runtime().db;
    sqlite3_stmt* st = nullptr;
    if (!db ||
        sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1,
                           &st, nullptr) != SQLITE_OK)
        return false;
    // A string_view need not end in NUL, so its length is passed along.
    sqlite3_bind_text(st, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
    bool found = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    return found;
}

bool kst_snapshot_scan(std::string_view table, const std::vector<std::string_view>& columns,
                       const std::function<bool(const KstRow&)>& on_row, std::string* err) {
    sqlite3* db = sqlrt_runtime().db;
    if (!db) {
        if (err) *err = "no database is open";
        return false;
    }
    // Columns a and b of table t give SELECT "a", "b" FROM "t" ORDER BY rowid. The cells of a row
    // follow the order of columns, and a table without a rowid fails at the prepare.
    std::string sql = "SELECT ";
    for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + quoted(columns[i]);
    sql += " FROM " + quoted(table) + " ORDER BY rowid";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        if (err) *err = sqlite3_errmsg(db);
        return false;
    }
    // One row object for the whole scan: its texts keep their buffers from
    // row to row, so a scan allocates only for values longer than before.
    KstRow row(columns.size());
    int rc;
    bool ok = true;
    while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        for (size_t i = 0; i < row.size(); ++i) {
            KstCell& c = row[i];
            int col = static_cast<int>(i);
            // Empties the text left by the row before but keeps its buffer. The numbers i and d
            // are not reset, so a reader must go by type to know which member holds the value.
            c.s.clear();
            switch (sqlite3_column_type(st, col)) {
                case SQLITE_INTEGER:
                    c.type = KstCell::Int;
                    c.i = sqlite3_column_int64(st, col);
                    break;
                case SQLITE_FLOAT:
                    c.type = KstCell::Real;
                    c.d = sqlite3_column_double(st, col);
                    break;
                case SQLITE_TEXT:
                case SQLITE_BLOB: {
                    c.type =
                        sqlite3_column_type(st, col) == SQLITE_TEXT ? KstCell::Text : KstCell::Blob;
                    // Fetched as a blob, a text comes as its stored bytes, NULs included. The
                    // length is asked for after the pointer, the order SQLite advises. A
                    // zero-length blob gives a null pointer, and s then stays empty.
                    const void* p = sqlite3_column_blob(st, col);
                    int n = sqlite3_column_bytes(st, col);
                    if (p) c.s.assign(static_cast<const char*>(p), static_cast<size_t>(n));
                    break;
                }
                default:
                    c.type = KstCell::Null;
            }
        }
        // The callback sees the shared row, which the next step overwrites; it must copy what it
        // wants to keep.
        ok = on_row(row);
    }
    // A scan stopped by on_row has ok false already and skips this, so err is set here just for a
    // failing read.
    if (ok && rc != SQLITE_DONE) {
        if (err) *err = sqlite3_errmsg(db);
        ok = false;
    }
    sqlite3_finalize(st);
    return ok;
}

// Reads the serial file afresh on each call and compares the lower-cased table name with the
// stored ones. Zero means no counter is stored for the table, nullopt that no database is open or
// the read failed.
std::optional<std::int64_t> kst_serial_next(std::string_view table) {
    if (!sqlrt_runtime().db) return std::nullopt;
    auto serials = read_serials();
    if (!serials) return std::nullopt;
    std::string k = lower(table);
    for (const auto& [name, next] : *serials)
        if (name == k) return next;
    return 0;
}

bool kst_backup_to_file(const std::string& path, std::string* err) {
    sqlite3* src = sqlrt_runtime().db;
    if (!src) {
        if (err) *err = "no database is open";
        return false;
    }
    // O_EXCL makes the call fail when something already stands at path. This way out does not
    // unlink, because the file there is not this call's; after it, the file is known to be its own
    // and can be removed on failure.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (err) *err = "cannot create " + path;
        return false;
    }
    ::close(fd);
    sqlite3* dst = nullptr;
    // Opened without the create flag: the empty file made above is a valid empty database to
    // SQLite.
    bool ok = sqlite3_open_v2(path.c_str(), &dst, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
        ok = b != nullptr;
        // One step copies every page under one read lock: one state.
        if (ok) ok = sqlite3_backup_step(b, -1) == SQLITE_DONE;
        // A backup object must be finished even after a failed step, or it keeps hold of both
        // databases.
        if (b && sqlite3_backup_finish(b) != SQLITE_OK) ok = false;
        if (!ok && err) *err = sqlite3_errmsg(dst);
    }
    // The copy is a plain file of its own, not a WAL pair.
    ok = ok && exec(dst, "PRAGMA journal_mode=DELETE", err);
    // Read after the pages, so the counters come from a moment no earlier than the copied rows.
    auto serials = ok ? read_serials() : std::nullopt;
    if (ok && !serials) {
        if (err) *err = "cannot read the serial counters";
        ok = false;
    }
    if (ok) {
        std::string create = std::string("CREATE TABLE ") + kCopySerials +
                             " (tabname TEXT PRIMARY KEY, next INTEGER NOT NULL)";
        // Table and rows go in as one transaction. The table is created even when there are no
        // counters, because kst_restore_from_file knows a copy by its presence.
        ok = exec(dst, "BEGIN", err) && exec(dst, create.c_str(), err);
        sqlite3_stmt* st = nullptr;
        std::string insert = std::string("INSERT INTO ") + kCopySerials + " VALUES (?1, ?2)";
        ok = ok && sqlite3_prepare_v2(dst, insert.c_str(), -1, &st, nullptr) == SQLITE_OK;
        for (const auto& [name, next] : *serials) {
            if (!ok) break;
            sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, 2, next);
            ok = ok && sqlite3_step(st) == SQLITE_DONE;
            // A statement must be reset before it can be bound and stepped for the next pair.
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        ok = ok && exec(dst, "COMMIT", err);
    }
    if (sqlite3_close_v2(dst) != SQLITE_OK) ok = false;
    if (ok) {
        // The sync comes after the close, when the engine has finished writing the file.
        int sfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ok = sfd >= 0 && ::fsync(sfd) == 0;
        if (sfd >= 0) ::close(sfd);
        if (!ok && err) *err = "cannot sync " + path;
    }
    if (!ok) ::unlink(path.c_str());
    return ok;
}

bool kst_restore_from_file(const std::string& path, std::string* err) {
    sqlite3* dst = sqlrt_runtime().db;
    if (!dst) {
        if (err) *err = "no database is open";
        return false;
    }
    // The counters are read from the file before the open database is touched, so a file without
    // their table is turned away with nothing replaced.
    sqlite3* src = nullptr;
    if (sqlite3_open_v2(path.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        if (err) *err = "cannot open " + path;
        sqlite3_close_v2(src);
        return false;
    }
    // Only a copy made by kst_backup_to_file carries the counters table.
    std::vector<std::pair<std::string, std::int64_t>> serials;
    sqlite3_stmt* st = nullptr;
    std::string query = std::string("SELECT tabname, next FROM ") + kCopySerials;
    bool ok = sqlite3_prepare_v2(src, query.c_str(), -1, &st, nullptr) == SQLITE_OK;
    int rc = SQLITE_DONE;
    while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW)
        serials.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                             sqlite3_column_int64(st, 1));
    ok = ok && rc == SQLITE_DONE;
    sqlite3_finalize(st);
    if (!ok) {
        if (err) *err = path + " is not a database unload";
        sqlite3_close_v2(src);
        return false;
    }
    // The same page copy as in kst_backup_to_file with the roles swapped: the open database is now
    // the target and its former content is overwritten.
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    ok = b != nullptr && sqlite3_backup_step(b, -1) == SQLITE_DONE;
    if (b && sqlite3_backup_finish(b) != SQLITE_OK) ok = false;
    if (!ok && err) *err = sqlite3_errmsg(dst);
    sqlite3_close_v2(src);
    std::string drop = std::string("DROP TABLE IF EXISTS ") + kCopySerials;
    // The counters table came in with the pages. Left there, it would make the CREATE TABLE of the
    // next kst_backup_to_file fail.
    ok = ok && exec(dst, drop.c_str(), err);
    for (const auto& [name, next] : serials)
        if (ok && !sqlrt_runtime().serials.raise(name, next)) {
            if (err) *err = "cannot raise the serial counter of " + name;
            ok = false;
        }
    return ok;
}
