// Tables as the server defines them: serial columns that never hand a value
// out twice, text columns cut to their width, renames that keep both, and
// the statistics statements.
//
// The catalogue table kst_columns holds, per table, the serial column with
// its first value and the width of each text column; two triggers per table
// (kst_ins_<table>, kst_upd_<table>) apply them, and the counters live in the
// serial store beside the database (engine.h).
#include "kestrion/schema.h"

#include <cctype>

#include "kestrion/runtime.h"

namespace kst {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string q(std::string_view name) {
    std::string quoted(1, '"');
    quoted.append(name).push_back('"');
    return quoted;
}

bool exec(const std::string& sql, PlanKind kind = PlanKind::Ddl) {
    int rc = sqlite3_exec(rt().db, sql.c_str(), nullptr, nullptr, nullptr);
    return rc == SQLITE_OK || engine_fail(rc, kind, nullptr);
}

// A schema change as one unit: everything or nothing, inside or outside a
// transaction.
class OpScope {
public:
    bool begin(PlanKind kind = PlanKind::Ddl) {
        if (!take_write_lock(kind)) return false;
        open_ = exec("SAVEPOINT kst_op", kind);
        return open_;
    }
    bool commit() {
        open_ = false;
        return exec("RELEASE kst_op");
    }
    ~OpScope() {
        if (!open_) return;
        Runtime& r = rt();
        DbStatusBlock keep = r.status;
        sqlite3_exec(r.db, "ROLLBACK TO kst_op; RELEASE kst_op", nullptr, nullptr, nullptr);
        r.status = keep;
    }

private:
    bool open_ = false;
};

struct ColumnRule {
    std::string name;
    std::int64_t serial;
    int width;
};

std::vector<ColumnRule> column_rules(const std::string& table) {
    std::vector<ColumnRule> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(rt().db,
                           "SELECT colname, serial, width FROM kst_columns WHERE tabname = ?1"
                           " ORDER BY rowid",
                           -1, &st, nullptr) != SQLITE_OK)
        return out;
    std::string t = lower(table);
    sqlite3_bind_text(st, 1, t.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW)
        out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                       sqlite3_column_int64(st, 1), sqlite3_column_int(st, 2)});
    sqlite3_finalize(st);
    return out;
}

// The triggers that give a new row its serial and cut its texts.
bool create_triggers(const std::string& table) {
    auto rules = column_rules(table);
    std::string t = lower(table);
    std::string serial_steps, cuts, too_long;
    for (const auto& c : rules) {
        if (c.serial > 0) {
            serial_steps += "UPDATE " + q(t) + " SET " + q(c.name) + " = kst_serial_next('" + t +
                            "', " + std::to_string(c.serial) + ", '" + c.name +
                            "') WHERE rowid = NEW.rowid AND (NEW." + q(c.name) +
                            " IS NULL OR NEW." + q(c.name) + " = 0); SELECT kst_serial_seen('" + t +
                            "', NEW." + q(c.name) + ") WHERE NEW." + q(c.name) + " > 0; ";
        }
        if (c.width > 0) {
            std::string w = std::to_string(c.width);
            cuts +=
                (cuts.empty() ? "" : ", ") + q(c.name) + " = kst_cut(" + q(c.name) + ", " + w + ")";
            too_long += std::string(too_long.empty() ? "" : " OR ") + "length(CAST(NEW." +
                        q(c.name) + " AS BLOB)) > " + w;
        }
    }
    std::string cut_step = cuts.empty() ? ""
                                        : "UPDATE " + q(t) + " SET " + cuts +
                                              " WHERE rowid = NEW.rowid AND (" + too_long + "); ";
    if (!serial_steps.empty() || !cut_step.empty()) {
        if (!exec("CREATE TRIGGER " + q("kst_ins_" + t) + " AFTER INSERT ON " + q(t) + " BEGIN " +
                  serial_steps + cut_step + "END"))
            return false;
    }
    if (!cut_step.empty()) {
        if (!exec("CREATE TRIGGER " + q("kst_upd_" + t) + " AFTER UPDATE ON " + q(t) + " WHEN " +
                  too_long + " BEGIN UPDATE " + q(t) + " SET " + cuts +
                  " WHERE rowid = NEW.rowid; END"))
            return false;
    }
    return true;
}

bool drop_triggers(const std::string& table) {
    std::string t = lower(table);
    return exec("DROP TRIGGER IF EXISTS " + q("kst_ins_" + t)) &&
           exec("DROP TRIGGER IF EXISTS " + q("kst_upd_" + t));
}

}  // namespace

namespace {

// A cursor over the engine text of an insert, as the translator writes it.
struct InsertScan {
    std::string_view s;
    std::size_t i = 0;
    void blanks() {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    }
    std::string word() {
        blanks();
        std::size_t b = i;
        while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
        return lower(s.substr(b, i - b));
    }
    bool take(char c) {
        blanks();
        if (i >= s.size() || s[i] != c) return false;
        ++i;
        return true;
    }
    // Moves past the ")" that closes the open "(", skipping strings and
    // nested parentheses; false when there is none.
    bool close_paren() {
        int depth = 1;
        while (i < s.size()) {
            char c = s[i++];
            if (c == '\'' || c == '"') {
                while (i < s.size() && s[i] != c) ++i;
                if (i++ >= s.size()) return false;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                return true;
            }
        }
        return false;
    }
};

}  // namespace

std::string schema_insert_text(const Plan& plan) {
    if (plan.kind != PlanKind::Insert || plan.table.empty()) return plan.sql;
    const ColumnRule* serial = nullptr;
    auto rules = column_rules(plan.table);
    for (const auto& c : rules)
        if (c.serial > 0) serial = &c;
    if (!serial) return plan.sql;
    InsertScan sc{plan.sql};
    if (sc.word() != "insert" || sc.word() != "into" || sc.word() != lower(plan.table) ||
        !sc.take('('))
        return plan.sql;
    std::size_t cols_at = sc.i;
    for (;;) {
        std::string col = sc.word();
        if (col.empty() || col == lower(serial->name)) return plan.sql;
        if (sc.take(')')) break;
        if (!sc.take(',')) return plan.sql;
    }
    if (sc.word() != "values" || !sc.take('(')) return plan.sql;
    std::size_t values_at = sc.i;
    if (!sc.close_paren()) return plan.sql;
    sc.blanks();
    if (sc.i < sc.s.size() && sc.s[sc.i] != ';') return plan.sql;  // more than one row
    std::string t = lower(plan.table);
    std::string next = "kst_serial_next('" + t + "', " + std::to_string(serial->serial) + ", '" +
                       serial->name + "'), ";
    return plan.sql.substr(0, cols_at) + q(serial->name) + ", " +
           plan.sql.substr(cols_at, values_at - cols_at) + next + plan.sql.substr(values_at);
}

bool schema_table_exists(std::string_view table) {
    sqlite3_stmt* st = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(rt().db,
                           "SELECT 1 FROM main.sqlite_schema WHERE type = 'table'"
                           " AND name = ?1 COLLATE NOCASE",
                           -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
        found = sqlite3_step(st) == SQLITE_ROW;
    }
    sqlite3_finalize(st);
    return found;
}

bool schema_create_table(const Plan& plan) {
    OpScope op;
    if (!op.begin()) return false;
    if (!exec(plan.sql)) return false;
    std::string t = lower(plan.table);
    if (!exec("DELETE FROM kst_columns WHERE tabname = '" + t + "'")) return false;
    for (const auto& c : plan.columns) {
        if (c.serial == 0 && c.width == 0) continue;
        if (!exec("INSERT INTO kst_columns (tabname, colname, serial, width) VALUES ('" + t +
                  "', '" + lower(c.name) + "', " + std::to_string(c.serial) + ", " +
                  std::to_string(c.width) + ")"))
            return false;
    }
    return create_triggers(t) && op.commit() && status_ok();
}

bool schema_drop_table(const Plan& plan) {
    OpScope op;
    if (!op.begin()) return false;
    // The serial counter stays: a table made again under this name goes on
    // from where this one stopped.
    return exec(plan.sql) &&
           exec("DELETE FROM kst_columns WHERE tabname = '" + lower(plan.table) + "'") &&
           op.commit() && status_ok();
}

bool schema_rename_table(const std::string& from, const std::string& to) {
    if (!schema_table_exists(from))
        return status_fail(SQLE_NO_TABLE, ISAM_NOT_FOUND, "no table " + from);
    OpScope op;
    if (!op.begin()) return false;
    if (!exec("ALTER TABLE " + q(from) + " RENAME TO " + q(to)) || !drop_triggers(from) ||
        !exec("DELETE FROM kst_columns WHERE tabname = '" + lower(to) + "'") ||
        !exec("UPDATE kst_columns SET tabname = '" + lower(to) + "' WHERE tabname = '" +
              lower(from) + "'") ||
        !create_triggers(to) || !op.commit())
        return false;
    if (!rt().serials.rename(from, to))
        return status_fail(SQLE_UPDATE, -105, "the serial counters cannot be written");
    return status_ok();
}

bool schema_set_serial(const std::string& table, const std::string& column, std::int64_t next) {
    bool serial = false;
    for (const auto& c : column_rules(table))
        if (lower(c.name) == lower(column) && c.serial > 0) serial = true;
    if (!serial)
        return status_fail(SQLE_NO_COLUMN, 0, "no serial column " + column + " in " + table);
    // Lower than what was handed out already means no change: an id is
    // never handed out twice.
    if (!rt().serials.raise(table, next))
        return status_fail(SQLE_UPDATE, -105, "the serial counters cannot be written");
    return status_ok();
}

bool schema_analyze(const std::string& sql) {
    if (sql.empty()) return status_ok();
    return exec(sql) && status_ok();
}

}  // namespace kst
