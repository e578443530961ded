// The status block: what each failure reports, the engine's errors mapped to
// the server's codes, the connection check every statement passes and the
// injected statuses of the tests.
#include <sqlite3.h>

#include "kestrion/runtime.h"
#include "kestrion/server.h"

namespace kst {

Runtime& sqlrt_runtime() {
    static Runtime r;
    return r;
}

bool sqlrt_status_ok(std::int32_t rows) {
    DbStatusBlock& s = sqlrt_runtime().status;
    s = DbStatusBlock{};
    s.detail[2] = rows;
    return true;
}

bool sqlrt_status_fail(int code, int isam, std::string message, int offset) {
    DbStatusBlock& s = sqlrt_runtime().status;
    s = DbStatusBlock{};
    s.sqlcode = code;
    s.detail[1] = isam;
    s.detail[4] = offset;
    s.message = std::move(message);
    return false;
}

bool sqlrt_status_notfound() {
    DbStatusBlock& s = sqlrt_runtime().status;
    s = DbStatusBlock{};
    s.sqlcode = SQL_NOTFOUND;
    return false;
}

namespace {

bool contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

}  // namespace

// The code a failed statement of a kind reports when the ISAM code tells why.
int sqlrt_code_for(PlanKind kind) {
    switch (kind) {
        case PlanKind::Insert:
            return SQLE_INSERT;
        case PlanKind::Update:
            return SQLE_UPDATE;
        case PlanKind::Delete:
            return SQLE_DELETE;
        case PlanKind::LockTable:
            return SQLE_LOCK_TABLE;
        case PlanKind::Select:
            return SQLE_READ;
        default:
            return SQLE_INSERT;
    }
}

bool sqlrt_engine_fail(int rc, PlanKind kind, const Plan* plan) {
    Runtime& r = sqlrt_runtime();
    std::string msg = r.db ? sqlite3_errmsg(r.db) : sqlite3_errstr(rc);
    int offset = 0;
    if (r.db && plan) {
        int at = sqlite3_error_offset(r.db);
        if (at >= 0) offset = kst_source_offset(*plan, at);
    }
    // The engine may have undone the whole transaction by itself; then
    // nothing but ROLLBACK WORK may run.
    auto check_aborted = [&](int isam) {
        if (r.engine_txn && r.db && sqlite3_get_autocommit(r.db)) {
            r.engine_txn = false;
            r.serials.end_batch();
            r.aborted = true;
            r.aborted_isam = isam;
        }
    };
    int code;
    int isam = 0;
    switch (rc & 0xFF) {
        case SQLITE_CONSTRAINT:
            if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
                code = SQLE_DUPLICATE;
                isam = ISAM_DUPLICATE;
            } else {
                code = sqlrt_code_for(kind);
                isam = -1;
            }
            break;
        case SQLITE_FULL:
            code = sqlrt_code_for(kind);
            isam = ISAM_DBSPACE_FULL;
            break;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            code = sqlrt_code_for(kind);
            isam = rc == SQLITE_BUSY_SNAPSHOT ? ISAM_DEADLOCK : ISAM_LOCKED;
            break;
        case SQLITE_NOMEM:
            code = -208;
            break;
        case SQLITE_IOERR:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            code = sqlrt_code_for(kind);
            isam = -105;
            break;
        default:
            if (contains(msg, kSerialRangeText)) {
                code = SQLE_INT_RANGE;
                isam = 0;
            } else if (contains(msg, "no such table")) {
                code = SQLE_NO_TABLE;
                isam = ISAM_NOT_FOUND;
            } else if (contains(msg, "no such column")) {
                code = SQLE_NO_COLUMN;
            } else if (contains(msg, "no such index")) {
                code = SQLE_NO_INDEX;
            } else if (contains(msg, "index") && contains(msg, "already exists")) {
                code = SQLE_INDEX_EXISTS;
            } else if (contains(msg, "already exists")) {
                code = SQLE_TABLE_EXISTS;
            } else {
                code = SQLE_SYNTAX;
            }
    }
    check_aborted(isam);
    return sqlrt_status_fail(code, isam, msg, offset);
}

bool sqlrt_check_connection(bool need_db) {
    Runtime& r = sqlrt_runtime();
    if (!r.db) {
        if (need_db) return sqlrt_status_fail(SQLE_NOT_SELECTED, 0, "no database is open");
        return true;
    }
    // An off-line server refuses every statement, open sessions included,
    // and a session's open work is undone as if the server had ended it, so
    // that no lock outlives the server's mode.
    if (server_mode_at(r.mode_file) == ServerMode::Offline) {
        if (r.engine_txn) {
            sqlrt_drain_cursors();
            sqlite3_exec(r.db, "ROLLBACK", nullptr, nullptr, nullptr);
            r.engine_txn = false;
            r.serials.end_batch();
            r.aborted = true;
            r.aborted_isam = 0;
        }
        return sqlrt_status_fail(SQLE_OFFLINE, 0, "the server is not on-line");
    }
    return true;
}

bool sqlrt_injected(std::string_view text) {
    Runtime& r = sqlrt_runtime();
    for (auto it = r.injections.begin(); it != r.injections.end(); ++it) {
        if (!it->match.empty() && !contains(text, it->match)) continue;
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        SqlInjection inj = *it;
        if (--it->count <= 0) r.injections.erase(it);
        if (inj.rollback && r.engine_txn && r.db) {
            sqlrt_drain_cursors();
            sqlite3_exec(r.db, "ROLLBACK", nullptr, nullptr, nullptr);
            r.engine_txn = false;
            r.serials.end_batch();
            r.aborted = true;
            r.aborted_isam = inj.isam;
        }
        sqlrt_status_fail(inj.sqlcode, inj.isam, "injected status");
        return true;
    }
    return false;
}

// ---- Values ------------------------------------------------------------------------

}  // namespace kst
