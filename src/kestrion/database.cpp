// The database statements: opening and closing the connection's database,
// creating and dropping databases, the database list and sysextents.
//
// Every open holds a lock on the database's .klck file, shared or, for an
// exclusive open, exclusive; so an exclusive open fails while anyone else
// has the database open and the reverse, across processes.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "kestrion/dbspace_quota.h"
#include "kestrion/runtime.h"
#include "kestrion/schema.h"
#include "kestrion/server.h"

namespace kst {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct DbRef {
    std::string name;    // lower case, without the server
    std::string server;  // lower case
};

std::optional<DbRef> split_name(std::string_view full) {
    size_t at = full.find('@');
    DbRef ref{lower(full.substr(0, at)),
              at == std::string_view::npos ? server_default_name() : lower(full.substr(at + 1))};
    // Encoded, the name must still fit a file name with its suffixes.
    if (ref.name.empty() || db_encode_name(ref.name).size() > 200 || ref.server.empty()) {
        sqlrt_status_fail(SQLE_NO_DATABASE, ISAM_NOT_FOUND,
                          "not a database name: " + std::string(full));
        return std::nullopt;
    }
    return ref;
}

// The server must exist and be on-line for a new connection.
bool server_available(const std::string& server) {
    if (!server_exists(server))
        return sqlrt_status_fail(SQLE_NO_SERVER, 0, "no database server " + server);
    if (server_mode(server) != ServerMode::Online)
        return sqlrt_status_fail(SQLE_OFFLINE, 0, "the server " + server + " is not on-line");
    return true;
}

std::string stem(const std::string& file) {
    return file.substr(0, file.size() - kDbSuffix.size());
}

std::int64_t file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// A dbspace of limited size makes the engine report a full disk when the
// database would grow past what the other databases leave at open; a
// transaction that stays in the page cache meets the limit here already.
void set_quota(sqlite3* db, const std::string& server, const std::string& file) {
    for (const auto& space : server_dbspaces(server)) {
        if (file.rfind(space.dir + "/", 0) != 0) continue;
        if (space.size_kb <= 0) return;
        std::int64_t own = file_size(file);
        std::int64_t others = dbspace_used_bytes(space) - own;
        sqlite3_stmt* st = nullptr;
        std::int64_t page = 4096;
        if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            page = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        std::int64_t pages = std::max<std::int64_t>(1, (space.size_kb * 1024 - others) / page);
        std::string sql = "PRAGMA max_page_count = " + std::to_string(pages);
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        return;
    }
}

// The user a session is listed under; one word, so that listings stay one
// line per session.
std::string session_user() {
    std::string user;
    if (auto u = sqlrt_getenv("WIN32USER"); u && !u->empty())
        user = *u;
    else if (const passwd* pw = ::getpwuid(::getuid()))
        user = pw->pw_name;
    else
        user = std::to_string(::getuid());
    for (char& c : user)
        if (static_cast<unsigned char>(c) <= ' ') c = '_';
    return user;
}

void remove_database_files(const std::string& file) {
    std::string s = stem(file);
    for (const std::string& f :
         {file, file + "-wal", file + "-shm", s + std::string(kSerialSuffix),
          s + std::string(kSerialSuffix) + "-wal", s + std::string(kSerialSuffix) + "-shm"})
        ::unlink(f.c_str());
}

// Takes the open lock of a database file; -1 with the status set when another
// connection's lock is in the way.
int lock_database(const std::string& file, bool exclusive) {
    std::string path = stem(file) + std::string(kLockSuffix);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        sqlrt_status_fail(SQLE_NO_DATABASE, -105, "cannot open " + path);
        return -1;
    }
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        ::close(fd);
        sqlrt_status_fail(SQLE_DB_IN_USE, ISAM_LOCKED,
                          "the database is in use by another connection");
        return -1;
    }
    return fd;
}

void close_connection() {
    Runtime& r = sqlrt_runtime();
    for (auto& [name, c] : r.cursors) {
        c.open = false;
        c.forget();
    }
    if (r.engine_txn) sqlite3_exec(r.db, "ROLLBACK", nullptr, nullptr, nullptr);
    // Statements keep their texts and are prepared again on the next open.
    for (auto& [name, s] : r.stmts) s.release();
    for (auto& [name, s] : r.fixed) s.release();
    r.data_version.reset();
    sqlite3_close_v2(r.db);
    r.db = nullptr;
    r.serials.close();
    server_session_close(r.session_fd);
    r.session_fd = -1;
    if (r.lock_fd >= 0) ::close(r.lock_fd);
    r.lock_fd = -1;
    r.in_txn = r.engine_txn = r.aborted = false;
    r.db_name.clear();
    r.path.clear();
    ++r.gen;
}

bool open_file(const DbRef& ref, const std::string& file, bool exclusive) {
    Runtime& r = sqlrt_runtime();
    int fd = lock_database(file, exclusive);
    if (fd < 0) return false;
    std::string err;
    // The dbspace's size is shared with every other session: checked where
    // the files grow, beside the page limit that set_quota gives this one.
    dbspace_quota_install();
    dbspace_quota_watch(ref.server, file);
    sqlite3* db = engine_open(file, &r.hooks, &err);
    if (!db) {
        ::close(fd);
        return sqlrt_status_fail(SQLE_NO_DATABASE, -105, err);
    }
    if (!r.serials.open(stem(file) + std::string(kSerialSuffix), &err)) {
        sqlite3_close_v2(db);
        ::close(fd);
        return sqlrt_status_fail(SQLE_NO_DATABASE, -105, err);
    }
    sqlite3_busy_handler(db, busy_wait, nullptr);
    set_quota(db, ref.server, file);
    r.db = db;
    r.lock_fd = fd;
    r.db_name = ref.name;
    r.server = ref.server;
    r.mode_file = server_mode_file(ref.server);
    r.path = file;
    r.session_fd = server_session_open(ref.server, session_user(), ref.name);
    r.lock_wait_ms = 0;
    ++r.gen;
    return sqlrt_status_ok();
}

}  // namespace

bool db_create_database(const std::string& name, const std::string& dbspace, bool) {
    Runtime& r = sqlrt_runtime();
    auto ref = split_name(name);
    if (!ref || !server_available(ref->server)) return false;
    if (r.db) close_connection();
    if (db_find_file(ref->server, ref->name))
        return sqlrt_status_fail(SQLE_CREATE_DATABASE, ISAM_DUPLICATE,
                                 "the database " + ref->name + " already exists");
    auto space = server_dbspace(ref->server, dbspace.empty() ? kRootDbspace : dbspace);
    if (!space || space->temporary)
        return sqlrt_status_fail(SQLE_CREATE_DATABASE, ISAM_NO_DBSPACE,
                                 "no dbspace " + dbspace + " for databases");
    std::string file = space->dir + "/" + db_encode_name(ref->name) + std::string(kDbSuffix);
    std::string err;
    if (!engine_create_file(file, &err)) {
        remove_database_files(file);
        return sqlrt_status_fail(SQLE_CREATE_DATABASE, -105, err);
    }
    // The new database is the connection's database from now on.
    return open_file(*ref, file, false);
}

bool db_drop_database(const std::string& name) {
    Runtime& r = sqlrt_runtime();
    auto ref = split_name(name);
    if (!ref || !server_available(ref->server)) return false;
    if (r.db && r.db_name == ref->name && r.server == ref->server)
        return sqlrt_status_fail(SQLE_DB_IN_USE, ISAM_LOCKED, "the database is the current one");
    auto file = db_find_file(ref->server, ref->name);
    if (!file)
        return sqlrt_status_fail(SQLE_NO_DATABASE, ISAM_NOT_FOUND, "no database " + ref->name);
    int fd = lock_database(*file, true);
    if (fd < 0) return false;
    remove_database_files(*file);
    ::unlink((stem(*file) + std::string(kLockSuffix)).c_str());
    ::close(fd);
    return sqlrt_status_ok();
}

bool sqlrt_refresh_sysextents() {
    Runtime& r = sqlrt_runtime();
    sqlrt_drain_cursors();  // a cursor may be reading the table
    if (sqlite3_exec(r.db, "DELETE FROM temp.sysextents", nullptr, nullptr, nullptr) != SQLITE_OK)
        return sqlrt_engine_fail(sqlite3_errcode(r.db), PlanKind::Select, nullptr);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(r.db,
                           "INSERT INTO temp.sysextents (dbsname, tabname, chunk, offset, size)"
                           " VALUES (?1, '*', 1, 0, ?2)",
                           -1, &st, nullptr) != SQLITE_OK)
        return sqlrt_engine_fail(sqlite3_errcode(r.db), PlanKind::Select, nullptr);
    // Sizes are in pages of 2 KB, as the server counts them.
    for (const auto& name : db_list(r.server)) {
        auto file = db_find_file(r.server, name);
        if (!file) continue;
        std::int64_t bytes = file_size(*file) + file_size(*file + "-wal");
        sqlite3_reset(st);
        sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, (bytes + 2047) / 2048);
        sqlite3_step(st);
    }
    sqlite3_finalize(st);
    return true;
}

}  // namespace kst

using namespace kst;

bool sqlrt_open_database(std::string_view name, bool exclusive) {
    Runtime& r = sqlrt_runtime();
    if (sqlrt_injected("database " + std::string(name))) return false;
    auto ref = split_name(name);
    if (!ref) return false;
    // Opening a database closes the one before, whatever becomes of the new one.
    if (r.db) close_connection();
    if (!server_available(ref->server)) return false;
    auto file = db_find_file(ref->server, ref->name);
    if (!file)
        return sqlrt_status_fail(SQLE_NO_DATABASE, ISAM_NOT_FOUND, "no database " + ref->name);
    return open_file(*ref, *file, exclusive);
}

bool sqlrt_close_database() {
    if (!sqlrt_runtime().db) return sqlrt_status_fail(SQLE_NOT_SELECTED, 0, "no database is open");
    close_connection();
    return sqlrt_status_ok();
}

std::string sqlrt_current_database() {
    return sqlrt_runtime().db_name;
}

std::optional<std::uint64_t> sqlrt_data_version() {
    Runtime& r = sqlrt_runtime();
    if (!r.db) return std::nullopt;
    // Prepared once for the connection (which releases it before it
    // closes): preparing the pragma costs several times its read.
    if (!r.data_version) {
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(r.db, "PRAGMA data_version", -1, &st, nullptr);
        r.data_version.reset(st);
        if (rc != SQLITE_OK) {
            r.data_version.reset();
            return std::nullopt;
        }
    }
    sqlite3_stmt* st = r.data_version.get();
    std::optional<std::uint64_t> version;
    if (sqlite3_step(st) == SQLITE_ROW)
        version = (r.gen << 32) ^ static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
    // Reset at once, so that the read holds nothing of the database.
    sqlite3_reset(st);
    return version;
}

std::optional<std::vector<std::string>> sqlrt_db_names() {
    std::string server = server_default_name();
    if (!server_available(server)) return std::nullopt;
    auto names = db_list(server);
    if (names.size() > 1024) names.resize(1024);
    sqlrt_status_ok(static_cast<std::int32_t>(names.size()));
    return names;
}
