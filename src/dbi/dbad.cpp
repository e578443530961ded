// The SQL error reporter and the statement and cursor helpers every unit of
// the layer runs its statements through.
#include "dbi/dbad.h"

#include <cstdio>

#include "dbi/dbs.h"
#include "emi/emi.h"

namespace {

// On its own this code triggers no retry; dbad_unpositioned() also wants ISAM_NOT_FOUND beside it.
constexpr int SQLE_NOT_POSITIONED = -243;

// Gives the runtime's current status, not a saved one. Read it, or report from it, before the next
// sqlrt call, which may replace it.
const DbStatusBlock& st() {
    return sqlrt_status();
}

}  // namespace

// ---- Reporting -----------------------------------------------------------------------

void dbad_fatalerr(std::string_view name) {
    const int code = st().sqlcode;
    const int isam = st().isam();
    const std::string c = std::to_string(code);
    const std::string i = std::to_string(isam);
    // The server's own text says what went wrong; the codes say where.
    const std::string& text = st().message;
    // Tested before the SQL code, so this case wins whatever the statement's own code was: with
    // -239 and this ISAM code the user is told about too many users, not about a duplicate key.
    if (isam == ISAM_TOO_MANY_USERS) {
        EMI_PUSH(EMI_WARNING, MSG_DBS_TOO_MANY_USERS);
        return;
    }
    // The SQL code is decided before the ISAM code. A -239 that arrives with a deadlock ISAM code
    // is therefore reported as a duplicate key; the second switch sees only the codes that fall
    // through here.
    switch (code) {
        case -349:
        case -408:
        case -457:
        case -459:
        case -912:
            EMI_PUSH(EMI_WARNING, MSG_DBS_SERVER_ERROR, text, name, c, i);
            EMI_PUSH(EMI_WARNING, MSG_DBS_LOST_SERVER);
            // Both messages are pushed before the handler runs, so they are already queued
            // whatever it does. With no database open there is no session to give up and the
            // messages alone are enough.
            if (dbs_is_open()) dbad_fatal_handler();
            return;
        case -908:
            EMI_PUSH(EMI_SERIOUS, MSG_DBS_SERVER_ERROR, text, name, c, i);
            return;
        case -529:
            EMI_PUSH(EMI_WARNING, MSG_DBS_NOT_ONLINE, c);
            return;
        case -239:
            EMI_PUSH(EMI_WARNING, MSG_DBS_DUPLICATE_KEY);
            return;
        default:
            break;
    }
    switch (isam) {
        case ISAM_DEADLOCK:
            EMI_PUSH(EMI_WARNING, MSG_DBS_BUSY, name);
            return;
        case ISAM_DBSPACE_FULL:
            EMI_PUSH(EMI_WARNING, MSG_DBS_DBSPACE_FULL);
            return;
        case ISAM_LOCKED:
            EMI_PUSH(EMI_WARNING, MSG_DBS_RECORD_LOCKED);
            return;
        case ISAM_DUPLICATE:
            // A duplicate can also show in the ISAM code alone; it gives the same message as -239
            // above, and dbad_dup_error() likewise accepts either sign.
            EMI_PUSH(EMI_WARNING, MSG_DBS_DUPLICATE_KEY);
            return;
        default:
            EMI_PUSH(EMI_WARNING, MSG_DBS_SERVER_ERROR, text, name, c, i);
            return;
    }
}

bool dbad_dup_error() {
    if (st().isam() == ISAM_TOO_MANY_USERS) return false;
    return st().sqlcode == SQLE_DUPLICATE || st().isam() == ISAM_DUPLICATE;
}

// With no handler registered this does nothing, so dbad_fatalerr() can call it without a check of
// its own.
void dbad_fatal_handler() {
    if (auto fn = dbs_hooks().fatal_handler) fn();
}

bool dbad_unpositioned() {
    return st().sqlcode == SQLE_NOT_POSITIONED && st().isam() == ISAM_NOT_FOUND;
}

// ---- Prepared statements -----------------------------------------------------------

bool DbStmt::prepare(const char* op) const {
    // The runtime keeps a prepared statement until it is freed; it forgets
    // it only when reset, so a cheap lookup decides.
    if (sqlrt_lookup(name_, SQL_STATEMENT_EXECUTED)) return true;
    // A null op leaves the failure unreported and the status in place. run_quiet() relies on this:
    // its caller run() then reports the failure once, under the operation's name.
    if (sqlrt_prepare(name_, text_, kind_)) return true;
    if (op) dbad_fatalerr(op);
    return false;
}

// A first execution plus at most retry.extra more: DB_RETRY5 allows six in all. The loop goes on
// only while the row cannot be positioned; another error, or success, ends it at once.
DbRc DbStmt::run_quiet(const SqlInputs& in, const SqlOutputs& out, DbRetry retry) const {
    if (!prepare(nullptr)) return DbRc::Failed;
    bool ok = sqlrt_execute(name_, in, out);
    for (int n = 0; !ok && dbad_unpositioned() && n < retry.extra; ++n)
        ok = sqlrt_execute(name_, in, out);
    // The text is dereferenced to see whether it is empty, so a DbRetry with extra above 0 needs a
    // non-null exhausted; "" is the way to ask for silence.
    if (!ok && dbad_unpositioned() && retry.extra > 0 && *retry.exhausted)
        std::fputs(retry.exhausted, stderr);
    if (ok) return DbRc::Ok;
    // Not finding a row is an outcome, not an error: run() reports only Failed, and callers tell
    // NoRow apart themselves.
    return st().sqlcode == SQL_NOTFOUND ? DbRc::NoRow : DbRc::Failed;
}

DbRc DbStmt::run(const char* op, const SqlInputs& in, const SqlOutputs& out, DbRetry retry) const {
    dbs_trace(op, text_);
    DbRc rc = run_quiet(in, out, retry);
    if (rc == DbRc::Failed) dbad_fatalerr(op);
    return rc;
}

// Both look-ups must succeed before the cursor is reused: it has to be declared, and its statement
// has to be the one behind a declaration. Otherwise both steps are gone through again.
bool DbCursor::ready(const char* op) const {
    if (sqlrt_lookup(cursor_, SQL_CURSOR_DECLARED) &&
        sqlrt_lookup(stmt_.name(), SQL_STATEMENT_OF_DECLARATION))
        return true;
    if (!stmt_.prepare(op)) return false;
    if (sqlrt_declare(cursor_, stmt_.name(), SQLRT_HOLD)) return true;
    dbad_fatalerr(op);
    // Freed after the report, since the report reads the status of the failed declare. With the
    // statement gone, the next use starts again from a new prepare.
    sqlrt_free(stmt_.name());
    return false;
}

// The outputs are the caller's own variables and each fetch writes over them, so row() must copy
// what it wants to keep. It runs while the cursor is still open.
bool DbCursor::each(const char* op, const SqlInputs& in, const SqlOutputs& out,
                    const std::function<bool()>& row, DbRetry open_retry) const {
    dbs_trace(op, stmt_.text());
    if (!ready(op)) return false;
    bool ok = sqlrt_open(cursor_, in);
    for (int n = 0; !ok && dbad_unpositioned() && n < open_retry.extra; ++n)
        ok = sqlrt_open(cursor_, in);
    if (!ok && dbad_unpositioned() && open_retry.extra > 0 && *open_retry.exhausted)
        std::fputs(open_retry.exhausted, stderr);
    if (!ok) {
        dbad_fatalerr(op);
        return false;
    }
    while (sqlrt_fetch(cursor_, out))
        if (!row()) break;
    // A full read ends on SQL_NOTFOUND and an early stop by row() can leave 0; other codes mean a
    // fetch failed. The report comes before the close so that it still sees the fetch's status.
    if (st().sqlcode != 0 && st().sqlcode != SQL_NOTFOUND) {
        dbad_fatalerr(op);
        sqlrt_close(cursor_);
        return false;
    }
    if (!sqlrt_close(cursor_)) {
        dbad_fatalerr(op);
        return false;
    }
    return true;
}

// The row callback returns true each time, so the list covers the whole result. When a later fetch
// or the close fails, the ids gathered so far are dropped rather than returned as a short list.
std::optional<IdList> DbCursor::ids(const char* op, const SqlInputs& in, DbRetry open_retry) const {
    IdList list;
    list.reserve(256);
    std::optional<std::int32_t> id;
    if (!each(
            op, in, {SqlOut(id)},
            [&] {
                list.push_back(id ? *id : -1);
                return true;
            },
            open_retry))
        return std::nullopt;
    return list;
}

// ---- Runners -------------------------------------------------------------------------

namespace {

// Prepares the text under stmt on every call, declares cursor on it, and
// hands each row to row(); reports the failing stage under op.
bool run_text(const char* op, const char* stmt, const char* cursor, std::string_view text,
              const SqlInputs& in, const SqlOutputs& out, const std::function<void()>& row) {
    dbs_trace(op, text);
    if (!sqlrt_prepare(stmt, text, SqlKind::Select)) {
        dbad_fatalerr(op);
        return false;
    }
    // Shared error exit: report first, while the status is that of the failing stage, then close
    // if the cursor is open, then free the statement name for the next call.
    auto fail = [&](bool close) {
        dbad_fatalerr(op);
        if (close) sqlrt_close(cursor);
        sqlrt_free(stmt);
        return false;
    };
    if (!sqlrt_declare(cursor, stmt)) return fail(false);
    if (!sqlrt_open(cursor, in)) return fail(false);
    while (sqlrt_fetch(cursor, out)) row();
    // Here row() cannot stop the loop, so SQL_NOTFOUND is the one good ending; even a status of 0
    // counts as a failure, unlike in DbCursor::each().
    if (st().sqlcode != SQL_NOTFOUND) return fail(true);
    if (!sqlrt_close(cursor)) return fail(false);
    // By now the rows have been delivered, yet a failed free still gives false. The callers below
    // therefore discard what they collected whenever this function returns false.
    if (!sqlrt_free(stmt)) {
        dbad_fatalerr(op);
        return false;
    }
    return true;
}

}  // namespace

std::optional<IdList> dbad_fetch_entids(std::string_view statement, const SqlInputs& in) {
    IdList list;
    list.reserve(256);
    std::optional<std::int32_t> id;
    if (!run_text("dbad_fetch_entids", "qid", "entids_c", statement, in, {SqlOut(id)},
                  [&] { list.push_back(id ? *id : -1); }))
        return std::nullopt;
    // Gives back what is left of the 256 reserved entries, which matters when a short list is kept
    // for long.
    list.shrink_to_fit();
    return list;
}

bool dbad_fetch_entid_prs(std::string_view statement, const SqlInputs& in, IdList& first,
                          IdList& second) {
    // Cleared on entry and again on failure, so the caller sees neither its old content nor half a
    // result. Each row adds to both lists, which keeps equal indexes on the same row.
    first.clear();
    second.clear();
    std::optional<std::int32_t> a, b;
    if (!run_text("dbad_fetch_entid_prs", "qid_prs", "entid_prs_c", statement, in,
                  {SqlOut(a), SqlOut(b)}, [&] {
                      first.push_back(a ? *a : -1);
                      second.push_back(b ? *b : -1);
                  })) {
        first.clear();
        second.clear();
        return false;
    }
    return true;
}

std::optional<std::vector<std::string>> dbad_fetch_strarr(std::string_view statement,
                                                          const SqlInputs& in) {
    std::vector<std::string> list;
    std::string s;
    if (!run_text("dbad_fetch_strarr", "qid_strarr", "strarr_c", statement, in, {SqlOut(s)},
                  [&] { list.push_back(s); }))
        return std::nullopt;
    return list;
}

IdList dbad_empty_entids() {
    return {};
}

std::vector<std::string> dbad_empty_strarr() {
    return {};
}

// The extra byte is for the terminator: 126 bytes give 128 x (127 / 128 + 1) = 128, while 127
// bytes give 128 x (128 / 128 + 1) = 256.
std::size_t dbad_blob_size(std::size_t length) {
    return 128 * ((length + 1) / 128 + 1);
}

std::string dbad_blob_string(const DbLocator& locator) {
    if (locator.null) return {};
    // A text value ends at its first NUL, as the stored terminator says.
    std::string_view s = locator.data;
    // Without a NUL, find() gives npos and substr() keeps the whole text.
    return std::string(s.substr(0, s.find('\0')));
}

// ---- Name checks ---------------------------------------------------------------------

bool dbad_check_name(std::string_view name, std::string_view punctuation, int max_length,
                     bool quiet) {
    if (name.empty()) {
        if (!quiet) EMI_PUSH(EMI_WARNING, MSG_DBS_NAME_EMPTY, name);
        return false;
    }
    if (max_length >= 0 && name.size() > static_cast<std::size_t>(max_length)) {
        if (!quiet) EMI_PUSH(EMI_WARNING, MSG_DBS_NAME_TOO_LONG, name, std::to_string(max_length));
        return false;
    }
    for (char ch : name) {
        // Plain char may be signed, and a byte of 128 or above would then be negative and fail the
        // c >= 128 test below.
        auto c = static_cast<unsigned char>(ch);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c >= 128 || punctuation.find(ch) != std::string_view::npos;
        if (!ok) {
            // The check stops at the first bad byte, so one call pushes at most one message.
            if (!quiet) EMI_PUSH(EMI_WARNING, MSG_DBS_ILLEGAL_CHAR, std::string_view(&ch, 1));
            return false;
        }
    }
    return true;
}

// A text of exactly width bytes fits, and so does an empty one, which dbad_check_name() would
// refuse. The width must not be negative, as it is cast to an unsigned size.
bool dbad_fits_column(std::string_view text, int width, int message) {
    if (text.size() <= static_cast<std::size_t>(width)) return true;
    EMI_PUSH(EMI_WARNING, message, text, std::to_string(width));
    return false;
}

bool dbad_valid_name(std::string_view name, std::string_view punctuation, int max_length) {
    return dbad_check_name(name, punctuation, max_length, false);
}

bool dbad_valid_name_quiet(std::string_view name, std::string_view punctuation, int max_length) {
    return dbad_check_name(name, punctuation, max_length, true);
}
