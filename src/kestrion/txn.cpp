// Transactions and locks: BEGIN WORK marks the transaction, the engine's
// write lock is taken at the first write or LOCK TABLE, waiting as the lock
// mode says; and the dispatch of the statements that are operations.
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "kestrion/runtime.h"
#include "kestrion/schema.h"
#include "kestrion/server.h"

namespace kst {
namespace {

// Milliseconds from the monotonic clock, so a change of the system date during a lock wait neither
// shortens nor lengthens it. Only differences between two results mean anything.
std::int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Only sets the flag and sends nothing to the engine; sqlrt_take_write_lock issues the real BEGIN
// later. Until then in_txn is true while engine_txn is false.
bool begin_work() {
    Runtime& r = sqlrt_runtime();
    if (!sqlrt_check_connection(true)) return false;
    if (r.in_txn) return sqlrt_status_fail(SQLE_IN_TXN, 0, "a transaction is already open");
    r.in_txn = true;
    return sqlrt_status_ok();
}

bool commit_work() {
    Runtime& r = sqlrt_runtime();
    if (!sqlrt_check_connection(true)) return false;
    if (!r.in_txn) return sqlrt_status_fail(SQLE_NOT_IN_TXN, 0, "no transaction is open");
    // An aborted transaction cannot be committed. The flags stay as they are, and rollback_work is
    // what clears them.
    if (r.aborted)
        return sqlrt_status_fail(SQLE_TXN_ABORTED, r.aborted_isam,
                                 "the transaction was rolled back; roll back the work");
    // Without engine_txn there is no engine transaction to commit, so only the flags change.
    // Otherwise the serial counters are flushed and their batch ended while that transaction is
    // still open; a failure there or in COMMIT returns with in_txn and engine_txn still set,
    // leaving the work open for a rollback.
    if (r.engine_txn) {
        if (!r.serials.flush() || !r.serials.end_batch())
            return sqlrt_status_fail(SQLE_UPDATE, -105, "the serial counters cannot be written");
        int rc = sqlite3_exec(r.db, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return sqlrt_engine_fail(rc, PlanKind::Update, nullptr);
    }
    r.in_txn = false;
    r.engine_txn = false;
    return sqlrt_status_ok();
}

}  // namespace

// The engine calls this while a lock is held by another connection: wait in
// short steps up to the lock mode's limit.
int busy_wait(void*, int attempt) {
    Runtime& r = sqlrt_runtime();
    static std::int64_t started = 0;
    if (attempt == 0) started = now_ms();
    // A negative lock_wait_ms means no limit of its own, so wait_limit_ms applies instead. With 0,
    // nothing is left at the first attempt and the engine gets its busy result at once.
    std::int64_t limit = r.lock_wait_ms < 0 ? r.wait_limit_ms : r.lock_wait_ms;
    std::int64_t left = limit - (now_ms() - started);
    if (left <= 0) return 0;
    // Sleeps grow by 1 ms per attempt up to 20 ms and never pass the time left: attempt 0 sleeps 1
    // ms, attempt 30 sleeps 20 ms, and attempt 10 with 5 ms left sleeps 5 ms.
    std::int64_t step = std::min<std::int64_t>({1 + attempt, 20, left});
    timespec ts{0, static_cast<long>(step * 1000000)};
    nanosleep(&ts, nullptr);
    return 1;
}

// Also accepts an aborted state with in_txn already false, since this is how the caller
// acknowledges the abort. It drains the cursors itself because sqlrt_rollback_work calls it
// without going through sqlrt_run_operation.
bool rollback_work() {
    Runtime& r = sqlrt_runtime();
    if (!r.db) return sqlrt_status_fail(SQLE_NOT_SELECTED, 0, "no database is open");
    sqlrt_drain_cursors();
    if (!r.in_txn && !r.aborted)
        return sqlrt_status_fail(SQLE_NOT_IN_TXN, 0, "no transaction is open");
    int rc = SQLITE_OK;
    if (r.engine_txn) rc = sqlite3_exec(r.db, "ROLLBACK", nullptr, nullptr, nullptr);
    // Runs after the engine's ROLLBACK, so that statement does not undo what the flush writes.
    r.serials.flush();
    r.serials.end_batch();
    r.in_txn = false;
    r.engine_txn = false;
    r.aborted = false;
    r.aborted_isam = 0;
    // SQLite may already have rolled back by itself after an error, and ROLLBACK then fails.
    // Autocommit being on again shows that no transaction remains, so that case counts as success.
    if (rc != SQLITE_OK && !sqlite3_get_autocommit(r.db))
        return sqlrt_engine_fail(rc, PlanKind::Update, nullptr);
    return sqlrt_status_ok();
}

// Returns true with nothing done outside a transaction or when the lock is already held, so it can
// be called repeatedly. Success sets no status; callers do that. BEGIN IMMEDIATE takes the write
// lock now, not at the first write statement.
bool sqlrt_take_write_lock(PlanKind kind) {
    Runtime& r = sqlrt_runtime();
    if (!r.in_txn || r.engine_txn) return true;
    int rc = sqlite3_exec(r.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        r.engine_txn = true;
        r.serials.begin_batch();
        return true;
    }
    // The low byte is the primary result code, so extended forms count as locked too: 517 & 0xFF
    // is 5, SQLITE_BUSY.
    int isam = (rc & 0xFF) == SQLITE_BUSY ? ISAM_LOCKED : -105;
    return sqlrt_status_fail(sqlrt_code_for(kind), isam, sqlite3_errmsg(r.db));
}

bool sqlrt_run_operation(const Plan& plan, const SqlInputs& in) {
    Runtime& r = sqlrt_runtime();
    if (!in.empty()) return sqlrt_status_fail(SQLE_HOSTVARS, 0, "the statement takes no values");
    // Every operation may end the transaction or the connection, or change
    // the schema, under a pending query.
    if (plan.kind != PlanKind::NoOp && plan.kind != PlanKind::SetLockMode) sqlrt_drain_cursors();
    // These kinds run before the connection and abort checks below. Rollback has to be among them,
    // or an aborted transaction could never be cleared.
    switch (plan.kind) {
        case PlanKind::OpenDatabase:
            return sqlrt_open_database(plan.name, plan.flag);
        case PlanKind::CloseDatabase:
            return sqlrt_close_database();
        case PlanKind::CreateDatabase:
            return db_create_database(plan.name, plan.dbspace, plan.flag);
        case PlanKind::DropDatabase:
            return db_drop_database(plan.name);
        case PlanKind::Rollback:
            return rollback_work();
        case PlanKind::Begin:
            return begin_work();
        case PlanKind::Commit:
            return commit_work();
        case PlanKind::SetLockMode:
            // Seconds become milliseconds, so 3 gives 3000 and 0 stays 0 for no waiting; any
            // negative number becomes -1, which busy_wait reads as the general limit.
            r.lock_wait_ms = plan.number < 0 ? -1 : static_cast<int>(plan.number * 1000);
            return sqlrt_status_ok();
        case PlanKind::NoOp:
            return sqlrt_status_ok();
        default:
            break;
    }
    if (!sqlrt_check_connection(true)) return false;
    if (r.aborted)
        return sqlrt_status_fail(SQLE_TXN_ABORTED, r.aborted_isam,
                                 "the transaction was rolled back; roll back the work");
    switch (plan.kind) {
        case PlanKind::LockTable:
            if (!r.in_txn)
                return sqlrt_status_fail(SQLE_NOT_IN_TXN, 0, "LOCK TABLE needs a transaction");
            if (!schema_table_exists(plan.table))
                return sqlrt_status_fail(SQLE_NO_TABLE, ISAM_NOT_FOUND, "no table " + plan.table);
            // The lock is the engine's single write lock, so it covers the whole database, not
            // just the named table.
            return sqlrt_take_write_lock(PlanKind::LockTable) && sqlrt_status_ok();
        case PlanKind::CreateTable:
            return schema_create_table(plan);
        case PlanKind::DropTable:
            return schema_drop_table(plan);
        case PlanKind::RenameTable:
            return schema_rename_table(plan.table, plan.to);
        case PlanKind::SetSerial:
            return schema_set_serial(plan.table, plan.column, plan.number);
        case PlanKind::Analyze:
            return schema_analyze(plan.sql);
        // Kinds that carry plain SQL, such as Select or Insert, end here and are refused.
        default:
            return sqlrt_status_fail(SQLE_SYNTAX, 0, "not an operation");
    }
}

// Cursors and statements are released before the engine handle, because sqlite3_close_v2 keeps a
// connection alive while unfinalized statements remain. The session and the lock descriptor go
// last, after the database is closed.
Runtime::~Runtime() {
    cursors.clear();
    stmts.clear();
    fixed.clear();
    data_version.reset();
    if (db) sqlite3_close_v2(db);
    db = nullptr;
    server_session_close(session_fd);
    if (lock_fd >= 0) ::close(lock_fd);
}

}  // namespace kst

namespace {
kst::Plan plan_of(kst::PlanKind kind) {
    kst::Plan p;
    p.kind = kind;
    return p;
}
}  // namespace

bool sqlrt_begin_work() {
    // An injected failure returns before any transaction state changes.
    if (kst::sqlrt_injected("begin work")) return false;
    return kst::sqlrt_run_operation(plan_of(kst::PlanKind::Begin), {});
}

bool sqlrt_commit_work() {
    if (kst::sqlrt_injected("commit work")) return false;
    return kst::sqlrt_run_operation(plan_of(kst::PlanKind::Commit), {});
}

bool sqlrt_rollback_work() {
    return kst::rollback_work();
}

// Sets taken to true only when this very call got the lock. It stays false on failure and also
// when the lock was already held, where the call still succeeds; a null pointer is allowed.
bool sqlrt_lock_work(bool* taken) {
    kst::Runtime& r = kst::sqlrt_runtime();
    if (taken != nullptr) *taken = false;
    if (kst::sqlrt_injected("lock work")) return false;
    if (!kst::sqlrt_check_connection(true)) return false;
    if (!r.in_txn) return kst::sqlrt_status_fail(SQLE_NOT_IN_TXN, 0, "no transaction is open");
    if (r.aborted)
        return kst::sqlrt_status_fail(SQLE_TXN_ABORTED, r.aborted_isam,
                                      "the transaction was rolled back; roll back the work");
    if (r.engine_txn) return kst::sqlrt_status_ok();
    kst::sqlrt_drain_cursors();  // an open cursor keeps the rows of its OPEN
    if (!kst::sqlrt_take_write_lock(kst::PlanKind::LockTable)) return false;
    if (taken != nullptr) *taken = true;
    return kst::sqlrt_status_ok();
}
