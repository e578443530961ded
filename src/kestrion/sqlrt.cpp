// The client runtime's statements and cursors: named statements prepared
// once and kept, cursors that hold their rows, the fixed texts and the
// runtime's settings. Status: status.cpp; values: values.cpp; transactions:
// txn.cpp; database statements: database.cpp; tables: schema.cpp.
#include "kestrion/sqlrt.h"

#include <cstdio>
#include <cstring>

#include "kestrion/runtime.h"
#include "kestrion/schema.h"
#include "kestrion/server.h"

namespace kst {

// ---- Running one statement -------------------------------------------------------------

bool Statement::prepare_engine() {
    Runtime& r = sqlrt_runtime();
    if (st && gen == r.gen) return true;
    st.reset();
    sqlite3_stmt* raw = nullptr;
    auto text = schema_insert_text(plan);
    if (!text)
        return sqlrt_status_fail(SQLE_SYNTAX, 0,
                                 "this form of INSERT cannot keep the table's serial and widths");
    const std::string& sql = *text;
    int rc = sqlite3_prepare_v2(r.db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    st.reset(raw);
    if (rc != SQLITE_OK) {
        st.reset();
        return sqlrt_engine_fail(rc, plan.kind, &plan);
    }
    gen = r.gen;
    return true;
}

bool sqlrt_run_plan(Statement& s, const SqlInputs& in, std::vector<Row>* rows) {
    Runtime& r = sqlrt_runtime();
    if (sqlrt_injected(s.text)) return false;
    if (!sqlrt_is_sql(s.plan.kind)) return sqlrt_run_operation(s.plan, in);
    if (!sqlrt_check_connection(true)) return false;
    if (r.aborted)
        return sqlrt_status_fail(SQLE_TXN_ABORTED, r.aborted_isam,
                                 "the transaction was rolled back; roll back the work");
    sqlrt_drain_cursors();
    bool write = s.plan.kind != PlanKind::Select;
    if (write && !sqlrt_take_write_lock(s.plan.kind)) return false;
    if (s.plan.uses_sysextents && !sqlrt_refresh_sysextents()) return false;
    if (!s.prepare_engine()) return false;
    sqlite3_stmt* st = s.st.get();
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (!sqlrt_bind_inputs(st, in)) return false;
    r.hooks.last_serial = 0;
    int rc;
    std::int32_t count = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (rows) rows->push_back(sqlrt_read_row(st));
        ++count;
    }
    if (rc != SQLITE_DONE) {
        sqlrt_engine_fail(rc, s.plan.kind, &s.plan);
        // A statement whose table went away is prepared afresh next time.
        s.release();
        r.serials.flush();
        return false;
    }
    sqlite3_reset(st);
    if (!r.serials.flush())
        return sqlrt_status_fail(sqlrt_code_for(s.plan.kind), -105,
                                 "the serial counters cannot be written");
    if (write) count = sqlite3_changes(r.db);
    sqlrt_status_ok(count);
    if (s.plan.kind == PlanKind::Insert && r.hooks.last_serial > 0)
        r.status.detail[1] = static_cast<std::int32_t>(r.hooks.last_serial);
    return true;
}

void Cursor::drain() {
    if (!streaming) return;
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(next));
    next = 0;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) rows.push_back(sqlrt_read_row(st.get()));
    if (rc != SQLITE_DONE) {
        sqlrt_engine_fail(rc, plan.kind, &plan);
        failure = sqlrt_runtime().status;
    }
    end_stream();
}

void sqlrt_drain_cursors() {
    for (auto& [name, c] : sqlrt_runtime().cursors)
        if (c.streaming) c.drain();
}

namespace {

// Opens a select cursor: the checks of sqlrt_run_plan, then the cursor's own
// compiled statement (kept from the last OPEN of the same text), stepped
// to its first row.
bool open_stream(Cursor& c, Statement& s, const SqlInputs& in) {
    Runtime& r = sqlrt_runtime();
    if (sqlrt_injected(s.text)) return false;
    if (!sqlrt_check_connection(true)) return false;
    if (r.aborted)
        return sqlrt_status_fail(SQLE_TXN_ABORTED, r.aborted_isam,
                                 "the transaction was rolled back; roll back the work");
    sqlrt_drain_cursors();
    if (s.plan.uses_sysextents && !sqlrt_refresh_sysextents()) return false;
    if (!c.st || c.gen != r.gen || c.plan.sql != s.plan.sql) {
        c.plan = s.plan;
        c.st.reset();
        sqlite3_stmt* raw = nullptr;
        int rc = sqlite3_prepare_v2(r.db, c.plan.sql.c_str(), static_cast<int>(c.plan.sql.size()),
                                    &raw, nullptr);
        c.st.reset(raw);
        if (rc != SQLITE_OK) {
            c.st.reset();
            return sqlrt_engine_fail(rc, c.plan.kind, &c.plan);
        }
        c.gen = r.gen;
    }
    sqlite3_clear_bindings(c.st.get());
    if (!sqlrt_bind_inputs(c.st.get(), in)) return false;
    // Errors of the query show at OPEN, as the server gives them.
    c.streaming = true;
    int rc = sqlite3_step(c.st.get());
    if (rc == SQLITE_ROW) {
        c.rows.push_back(sqlrt_read_row(c.st.get()));
    } else {
        c.end_stream();
        if (rc != SQLITE_DONE) {
            sqlrt_engine_fail(rc, c.plan.kind, &c.plan);
            c.st.reset();  // compiled afresh next time: its table may have gone
            return false;
        }
    }
    return true;
}

std::optional<Statement> make_statement(std::string_view text, SqlKind kind) {
    TranslateError err;
    auto plan = kst_translate(text, &err);
    if (!plan) {
        sqlrt_status_fail(SQLE_SYNTAX, 0, err.reason, err.offset);
        return std::nullopt;
    }
    Statement s;
    s.text = std::string(text);
    s.kind = kind;
    s.plan = std::move(*plan);
    return s;
}

// Runs a select for one row: 100 when none, -284 when more than one.
bool run_singleton(Statement& s, const SqlInputs& in, const SqlOutputs& out) {
    if (s.plan.kind != PlanKind::Select) return sqlrt_run_plan(s, in, nullptr);
    std::vector<Row> rows;
    if (!sqlrt_run_plan(s, in, &rows)) return false;
    if (rows.empty()) return sqlrt_status_notfound();
    if (rows.size() > 1) return sqlrt_status_fail(SQLE_SINGLETON, 0, "more than one row");
    if (!sqlrt_assign_row(out, rows[0])) return false;
    return sqlrt_status_ok(1);
}

Statement* find_statement(std::string_view name) {
    auto it = sqlrt_runtime().stmts.find(name);
    return it == sqlrt_runtime().stmts.end() ? nullptr : &it->second;
}

Cursor* find_cursor(std::string_view name) {
    auto it = sqlrt_runtime().cursors.find(name);
    if (it == sqlrt_runtime().cursors.end()) {
        sqlrt_status_fail(SQLE_UNKNOWN_CURSOR, 0, "no cursor " + std::string(name));
        return nullptr;
    }
    return &it->second;
}

constexpr size_t kFixedCacheSize = 512;

// The statement of a fixed text, kept for the next call with the same text.
Statement* fixed_statement(std::string_view text) {
    auto& cache = sqlrt_runtime().fixed;
    auto it = cache.find(text);
    if (it != cache.end()) return &it->second;
    auto s = make_statement(text, SqlKind::Built);
    if (!s) return nullptr;
    // Texts built at run time would make the cache grow without end.
    if (cache.size() >= kFixedCacheSize) cache.clear();
    return &cache.emplace(std::string(text), std::move(*s)).first->second;
}

}  // namespace

}  // namespace kst

using namespace kst;

const DbStatusBlock& sqlrt_status() {
    return sqlrt_runtime().status;
}

bool sqlrt_prepare(std::string_view stmt, std::string_view text, SqlKind kind) {
    if (!sqlrt_check_connection(true)) return false;
    auto s = make_statement(text, kind);
    if (!s) return false;
    if (sqlrt_is_sql(s->plan.kind) && !s->plan.uses_sysextents && !s->prepare_engine())
        return false;
    auto& stmts = sqlrt_runtime().stmts;
    auto it = stmts.find(stmt);
    if (it != stmts.end()) stmts.erase(it);
    stmts.emplace(std::string(stmt), std::move(*s));
    return sqlrt_status_ok();
}

bool sqlrt_prepare_readonly(std::string_view stmt, std::string_view text) {
    if (!kst_is_single_select(text))
        return sqlrt_status_fail(SQLE_NOT_READ_ONLY, 0, "only one SELECT statement is allowed");
    return sqlrt_prepare(stmt, text, SqlKind::Select);
}

bool sqlrt_declare(std::string_view cursor, std::string_view stmt, int flags) {
    if (!find_statement(stmt))
        return sqlrt_status_fail(SQLE_UNKNOWN_CURSOR, 0, "no statement " + std::string(stmt));
    auto& cursors = sqlrt_runtime().cursors;
    auto it = cursors.find(cursor);
    if (it != cursors.end()) cursors.erase(it);
    Cursor c;
    c.stmt = std::string(stmt);
    c.flags = flags;
    cursors.emplace(std::string(cursor), std::move(c));
    return sqlrt_status_ok();
}

bool sqlrt_declare_static(std::string_view cursor, std::string_view text, int flags) {
    return sqlrt_prepare(cursor, text) && sqlrt_declare(cursor, cursor, flags);
}

bool sqlrt_lookup(std::string_view name, SqlPurpose purpose) {
    bool cursor = purpose == SQL_CURSOR_DECLARED || purpose == SQL_CURSOR_USED;
    bool found = cursor ? sqlrt_runtime().cursors.count(name) > 0 : find_statement(name) != nullptr;
    if (!found)
        return sqlrt_status_fail(SQLE_UNKNOWN_CURSOR, 0, "no such name " + std::string(name));
    return sqlrt_status_ok();
}

bool sqlrt_open(std::string_view cursor, const SqlInputs& in) {
    Cursor* c = find_cursor(cursor);
    if (!c) return false;
    Statement* s = find_statement(c->stmt);
    if (!s) return sqlrt_status_fail(SQLE_UNKNOWN_CURSOR, 0, "the cursor's statement was freed");
    c->reset();
    c->open = false;
    if (s->plan.kind == PlanKind::Insert) {
        if (!sqlrt_check_connection(true)) return false;
        c->insert = true;
        c->open = true;
        return sqlrt_status_ok();
    }
    if (s->plan.kind != PlanKind::Select)
        return sqlrt_status_fail(SQLE_SYNTAX, 0, "a cursor needs a SELECT or an INSERT");
    if (!open_stream(*c, *s, in)) {
        c->reset();
        return false;
    }
    c->insert = false;
    c->open = true;
    return sqlrt_status_ok();
}

bool sqlrt_fetch(std::string_view cursor, const SqlOutputs& out) {
    Cursor* c = find_cursor(cursor);
    if (!c) return false;
    if (!c->open || c->insert)
        return sqlrt_status_fail(SQLE_UNKNOWN_CURSOR, 0, "the cursor is not open");
    if (sqlrt_injected(cursor)) return false;
    if (c->next >= c->rows.size()) {
        c->rows.clear();
        c->next = 0;
        if (c->streaming) {
            int rc = sqlite3_step(c->st.get());
            if (rc == SQLITE_ROW) {
                c->rows.push_back(sqlrt_read_row(c->st.get()));
            } else {
                c->end_stream();
                if (rc != SQLITE_DONE) return sqlrt_engine_fail(rc, c->plan.kind, &c->plan);
            }
        }
        if (c->rows.empty()) {
            if (c->failure) {
                sqlrt_runtime().status = *c->failure;
                return false;
            }
            return sqlrt_status_notfound();
        }
    }
    if (!sqlrt_assign_row(out, c->rows[c->next])) return false;
    ++c->next;
    return sqlrt_status_ok(++c->fetched);
}

bool sqlrt_put(std::string_view cursor, const SqlInputs& row) {
    Cursor* c = find_cursor(cursor);
    if (!c) return false;
    if (!c->open || !c->insert)
        return sqlrt_status_fail(SQLE_UNKNOWN_CURSOR, 0, "the insert cursor is not open");
    Statement* s = find_statement(c->stmt);
    if (!s) return sqlrt_status_fail(SQLE_UNKNOWN_CURSOR, 0, "the cursor's statement was freed");
    return sqlrt_run_plan(*s, row, nullptr);
}

bool sqlrt_close(std::string_view cursor) {
    Cursor* c = find_cursor(cursor);
    if (!c) return false;
    if (!c->open) return sqlrt_status_fail(SQLE_UNKNOWN_CURSOR, 0, "the cursor is not open");
    c->open = false;
    c->reset();
    return sqlrt_status_ok();
}

bool sqlrt_free(std::string_view name) {
    Runtime& r = sqlrt_runtime();
    if (auto it = r.cursors.find(name); it != r.cursors.end()) {
        r.cursors.erase(it);
        return sqlrt_status_ok();
    }
    if (auto it = r.stmts.find(name); it != r.stmts.end()) {
        it->second.release();
        r.stmts.erase(it);
        return sqlrt_status_ok();
    }
    return sqlrt_status_fail(SQLE_UNKNOWN_CURSOR, 0, "no such name " + std::string(name));
}

bool sqlrt_execute(std::string_view stmt, const SqlInputs& in, const SqlOutputs& out) {
    Statement* s = find_statement(stmt);
    if (!s) return sqlrt_status_fail(SQLE_UNKNOWN_CURSOR, 0, "no statement " + std::string(stmt));
    return run_singleton(*s, in, out);
}

bool sqlrt_select_into(std::string_view text, const SqlInputs& in, const SqlOutputs& out) {
    Statement* s = fixed_statement(text);
    return s && run_singleton(*s, in, out);
}

bool sqlrt_exec_static(std::string_view text, const SqlInputs& in) {
    Statement* s = fixed_statement(text);
    return s && sqlrt_run_plan(*s, in, nullptr);
}

bool sqlrt_exec_immediate(std::string_view text) {
    auto pieces = kst_split_statements(text);
    if (pieces.empty()) return sqlrt_status_fail(SQLE_SYNTAX, 0, "empty statement");
    for (const auto& piece : pieces) {
        auto s = make_statement(piece, SqlKind::Built);
        if (!s) return false;
        bool ok = sqlrt_run_plan(*s, {}, nullptr);
        s->release();
        if (!ok) return false;
    }
    return true;
}

bool sqlrt_putenv(std::string_view assignment) {
    size_t eq = assignment.find('=');
    if (eq == 0 || eq == std::string_view::npos)
        return sqlrt_status_fail(SQLE_SYNTAX, 0, "expected NAME=value");
    sqlrt_runtime().env[std::string(assignment.substr(0, eq))] =
        std::string(assignment.substr(eq + 1));
    return sqlrt_status_ok();
}

std::optional<std::string> sqlrt_getenv(std::string_view name) {
    auto& env = sqlrt_runtime().env;
    if (auto it = env.find(name); it != env.end()) return it->second;
    if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
    return std::nullopt;
}

void sqlrt_register_crt(int, void*, int) {}

int sqlrt_compare(std::string_view a, std::string_view b) {
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void sqlrt_set_lock_wait_limit(int ms) {
    sqlrt_runtime().wait_limit_ms = ms;
}

void sqlrt_inject(const SqlInjection& injection) {
    sqlrt_runtime().injections.push_back(injection);
}

void sqlrt_clear_injections() {
    sqlrt_runtime().injections.clear();
}

void sqlrt_reset() {
    Runtime& r = sqlrt_runtime();
    if (r.db) sqlrt_close_database();
    r.stmts.clear();
    r.cursors.clear();
    r.fixed.clear();
    r.env.clear();
    r.injections.clear();
    r.lock_wait_ms = 0;
    r.wait_limit_ms = 3600 * 1000;
    r.status = DbStatusBlock{};
}
