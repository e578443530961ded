// The runtime's process-wide state and the helpers its files share.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrion/engine.h"
#include "kestrion/sqlrt.h"
#include "kestrion/translate.h"

namespace kst {

struct Cell {
    enum Type { Null, Int, Real, Text, Blob } type = Null;
    std::int64_t i = 0;
    double d = 0;
    std::string s;
};
using Row = std::vector<Cell>;

struct StmtFinalizer {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

// A named statement: the caller's text, its translation and the engine's
// compiled form for the current connection (prepared again after a reopen).
struct Statement {
    std::string text;
    SqlKind kind = SqlKind::Built;
    Plan plan;
    std::unique_ptr<sqlite3_stmt, StmtFinalizer> st;
    std::uint64_t gen = 0;
    bool prepare_engine();
    void release() { st.reset(); }
};

// A cursor streams its rows: OPEN runs its own compiled statement to the
// first row, and each FETCH steps it on, so that a query over a whole
// repository keeps one row in memory. The rows are those of the moment of
// OPEN. A pending statement holds the connection's view of the database
// at that moment, and a write, the end of a transaction or a close would
// change or end what it reads; so before any other statement or operation
// of the connection runs, the rows still to come are read into the cursor
// (sqlrt_drain_cursors), and every statement sees the latest commits as before.
struct Cursor {
    std::string stmt;
    int flags = 0;
    bool open = false;
    bool insert = false;
    std::vector<Row> rows;  // read ahead, from next on
    size_t next = 0;
    std::int32_t fetched = 0;
    Plan plan;  // of the statement at OPEN, for its errors
    // The cursor's compiled statement, kept for the next OPEN of the same
    // text on the same connection; streaming while rows remain in it.
    std::unique_ptr<sqlite3_stmt, StmtFinalizer> st;
    std::uint64_t gen = 0;
    bool streaming = false;
    std::optional<DbStatusBlock> failure;  // a step that failed while draining
    // Reads what the statement still holds into rows and ends its pass.
    void drain();
    // Ends the statement's pass, which gives up its view of the database.
    void end_stream() {
        if (st) sqlite3_reset(st.get());
        streaming = false;
    }
    void reset() {
        end_stream();
        rows.clear();
        rows.shrink_to_fit();
        next = 0;
        fetched = 0;
        failure.reset();
    }
    // As reset, and the compiled statement goes too (the connection closes).
    void forget() {
        reset();
        st.reset();
        gen = 0;
    }
};

struct Runtime {
    DbStatusBlock status;
    std::map<std::string, std::string, std::less<>> env;
    std::map<std::string, Statement, std::less<>> stmts;
    std::map<std::string, Statement, std::less<>> fixed;
    std::map<std::string, Cursor, std::less<>> cursors;
    std::vector<SqlInjection> injections;

    // The connection.
    sqlite3* db = nullptr;
    std::string db_name;
    std::string server;
    std::string mode_file;  // the server's, checked at every statement
    std::string path;
    int lock_fd = -1;
    int session_fd = -1;
    SerialStore serials;
    EngineHooks hooks{&serials, 0};
    std::uint64_t gen = 1;  // changes at every open and close
    // The read of the database's data version, kept for the connection:
    // an engine asks for it at every request. Released with the connection.
    std::unique_ptr<sqlite3_stmt, StmtFinalizer> data_version;

    // The transaction: begun by BEGIN WORK, held in the engine from the
    // first write on.
    bool in_txn = false;
    bool engine_txn = false;
    bool aborted = false;
    int aborted_isam = 0;
    int lock_wait_ms = 0;  // "set lock mode": 0 not wait
    int wait_limit_ms = 3600 * 1000;

    ~Runtime();
};

Runtime& sqlrt_runtime();

// Status block setters; the failures return false.
bool sqlrt_status_ok(std::int32_t rows = 0);
bool sqlrt_status_fail(int code, int isam, std::string message, int offset = 0);
bool sqlrt_status_notfound();
// The code a failed statement of the kind reports beside its ISAM code.
int sqlrt_code_for(PlanKind kind);
// The status of a failed engine call for a statement of the kind.
bool sqlrt_engine_fail(int rc, PlanKind kind, const Plan* plan);

// A database is open (when asked) and the server is not off-line.
bool sqlrt_check_connection(bool need_db);
// True, with the status set, when a test injection takes this call.
bool sqlrt_injected(std::string_view text);

// Binds the inputs to the statement's parameters; false (-254) on a count
// that differs.
bool sqlrt_bind_inputs(sqlite3_stmt* st, const SqlInputs& in);
// The current row of a statement.
Row sqlrt_read_row(sqlite3_stmt* st);
// Converts a row into the outputs; false (-254) when there are more outputs
// than columns.
bool sqlrt_assign_row(const SqlOutputs& out, const Row& row);
// True for the plans that are one engine statement.
bool sqlrt_is_sql(PlanKind kind);

// Reads the rows still to come of every open cursor (see Cursor); cheap
// when no cursor streams.
void sqlrt_drain_cursors();

// Runs a statement; a select adds its rows.
bool sqlrt_run_plan(Statement& s, const SqlInputs& in, std::vector<Row>* rows);
// Runs a statement that is an operation of the runtime (txn.cpp).
bool sqlrt_run_operation(const Plan& plan, const SqlInputs& in);
// Takes the database's write lock for the open transaction, waiting as the
// lock mode says; outside a transaction there is nothing to take.
bool sqlrt_take_write_lock(PlanKind kind);
// Fills the connection's sysextents with the server's database files.
bool sqlrt_refresh_sysextents();

}  // namespace kst
