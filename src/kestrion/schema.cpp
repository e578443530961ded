// Tables as the server defines them: serial columns that never hand a value
// out twice, text columns cut to their width, renames that keep both, and
// the statistics statements.
//
// The catalogue table kst_columns holds, per table, the serial column with
// its first value and the width of each text column. An insert applies them
// in its own text (schema_insert_text), an update through the table's
// trigger kst_upd_<table>; the counters live in the serial store beside the
// database (engine.h).
#include "kestrion/schema.h"

#include <algorithm>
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
    int rc = sqlite3_exec(sqlrt_runtime().db, sql.c_str(), nullptr, nullptr, nullptr);
    return rc == SQLITE_OK || sqlrt_engine_fail(rc, kind, nullptr);
}

// A schema change as one unit: everything or nothing, inside or outside a
// transaction.
class OpScope {
public:
    bool begin(PlanKind kind = PlanKind::Ddl) {
        if (!sqlrt_take_write_lock(kind)) return false;
        open_ = exec("SAVEPOINT kst_op", kind);
        return open_;
    }
    bool commit() {
        open_ = false;
        return exec("RELEASE kst_op");
    }
    ~OpScope() {
        if (!open_) return;
        Runtime& r = sqlrt_runtime();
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
    if (sqlite3_prepare_v2(sqlrt_runtime().db,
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

// The trigger that cuts the texts of an updated row. New rows get their
// serial and their cuts from the insert statement itself
// (schema_insert_text), so that an insert runs no trigger and keeps no
// statement journal.
bool create_triggers(const std::string& table) {
    std::string t = lower(table);
    std::string cuts, too_long;
    for (const auto& c : column_rules(t)) {
        if (c.width <= 0) continue;
        std::string w = std::to_string(c.width);
        cuts += (cuts.empty() ? "" : ", ") + q(c.name) + " = kst_cut(" + q(c.name) + ", " + w + ")";
        too_long += std::string(too_long.empty() ? "" : " OR ") + "length(CAST(NEW." + q(c.name) +
                    " AS BLOB)) > " + w;
    }
    if (cuts.empty()) return true;
    return exec("CREATE TRIGGER " + q("kst_upd_" + t) + " AFTER UPDATE ON " + q(t) + " WHEN " +
                too_long + " BEGIN UPDATE " + q(t) + " SET " + cuts +
                " WHERE rowid = NEW.rowid; END");
}

// Tables made before inserts did their own rules also have an insert
// trigger; it is dropped with the other.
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
    bool at_end() {
        blanks();
        if (i < s.size() && s[i] == ';') ++i;
        blanks();
        return i >= s.size();
    }
    // True when the rest of the text closes every parenthesis it opens and
    // no other, outside strings: it can stand inside a pair of its own.
    bool balanced() {
        int depth = 0;
        for (; i < s.size(); ++i) {
            char c = s[i];
            if (c == '\'' || c == '"') {
                std::size_t close = s.find(c, i + 1);
                if (close == std::string_view::npos) return false;
                i = close;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth < 0) {
                return false;
            }
        }
        return depth == 0;
    }
    // One value of a VALUES row: the text up to the "," or ")" of this
    // level, strings and nested parentheses skipped; false when the text
    // ends first.
    bool value(std::string_view& out) {
        blanks();
        std::size_t b = i;
        int depth = 0;
        while (i < s.size()) {
            char c = s[i];
            if (c == '\'' || c == '"') {
                // A doubled quote ends the string and opens the next piece.
                std::size_t close = s.find(c, i + 1);
                if (close == std::string_view::npos) return false;
                i = close + 1;
                continue;
            }
            if (depth == 0 && (c == ',' || c == ')')) break;
            if (c == '(') ++depth;
            if (c == ')') --depth;
            ++i;
        }
        if (i >= s.size()) return false;
        std::size_t e = i;
        while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
        out = s.substr(b, e - b);
        return true;
    }
};

// The columns of a table in their order.
std::vector<std::string> table_columns(const std::string& table) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(sqlrt_runtime().db,
                           "SELECT name FROM pragma_table_info(?1) ORDER BY cid", -1, &st,
                           nullptr) != SQLITE_OK)
        return out;
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW)
        out.push_back(lower(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))));
    sqlite3_finalize(st);
    return out;
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// How an insert into one table keeps its rules: the value of each listed
// column and the serial of a row that does not list the serial column.
struct InsertRules {
    std::string table;
    std::vector<ColumnRule> rules;

    const ColumnRule* serial() const {
        for (const auto& c : rules)
            if (c.serial > 0) return &c;
        return nullptr;
    }
    std::string value(const std::string& column, std::string_view expr) const {
        for (const auto& c : rules) {
            if (c.name != column) continue;
            if (c.serial > 0)
                return "kst_serial_take('" + table + "', " + std::to_string(c.serial) + ", '" +
                       c.name + "', " + std::string(expr) + ")";
            if (c.width > 0)
                return "kst_cut(" + std::string(expr) + ", " + std::to_string(c.width) + ")";
        }
        return std::string(expr);
    }
    std::string next_serial() const {
        const ColumnRule* c = serial();
        return "kst_serial_next('" + table + "', " + std::to_string(c->serial) + ", '" + c->name +
               "')";
    }
};

}  // namespace

std::optional<std::string> schema_insert_text(const Plan& plan) {
    if (plan.kind != PlanKind::Insert || plan.table.empty()) return plan.sql;
    InsertRules ir{lower(plan.table), column_rules(plan.table)};
    if (ir.rules.empty()) return plan.sql;
    InsertScan sc{plan.sql};
    if (sc.word() != "insert" || sc.word() != "into" || sc.word() != ir.table) return std::nullopt;
    std::vector<std::string> cols;
    if (sc.take('(')) {
        for (;;) {
            std::string col = sc.word();
            if (col.empty()) return std::nullopt;
            cols.push_back(std::move(col));
            if (sc.take(')')) break;
            if (!sc.take(',')) return std::nullopt;
        }
    } else {
        cols = table_columns(ir.table);
    }
    const ColumnRule* serial = ir.serial();
    bool serial_listed = serial && std::find(cols.begin(), cols.end(), serial->name) != cols.end();
    bool add_serial = serial && !serial_listed;
    std::string head = "INSERT INTO " + ir.table + " (" + join(cols) +
                       (add_serial ? ", " + q(serial->name) : std::string()) + ")";
    sc.blanks();
    std::size_t source_at = sc.i;
    std::string verb = sc.word();
    if (verb == "values") {
        // One row: its values take their rules in place.
        InsertScan row = sc;
        std::vector<std::string_view> values;
        std::string_view v;
        bool closed = false;
        if (row.take('(')) {
            while (!closed && row.value(v)) {
                values.push_back(v);
                closed = row.take(')');
                if (!closed) row.take(',');
            }
        }
        if (closed && row.at_end()) {
            // A count that differs is the engine's error to report.
            if (values.size() != cols.size()) return plan.sql;
            std::vector<std::string> out;
            for (std::size_t k = 0; k < cols.size(); ++k)
                out.push_back(ir.value(cols[k], values[k]));
            if (add_serial) out.push_back(ir.next_serial());
            return head + " VALUES (" + join(out) + ")";
        }
    } else if (verb != "select" && verb != "with") {
        return std::nullopt;
    }
    // Several rows or a query: the rows are named, and the insert takes
    // them with their rules applied.
    std::string_view source = std::string_view(plan.sql).substr(source_at);
    if (!InsertScan{source}.balanced()) return std::nullopt;
    while (!source.empty() &&
           (source.back() == ';' || std::isspace(static_cast<unsigned char>(source.back()))))
        source.remove_suffix(1);
    std::vector<std::string> named, out;
    for (const auto& c : cols) {
        named.push_back(q(c));
        out.push_back(ir.value(c, q(c)));
    }
    if (add_serial) out.push_back(ir.next_serial());
    return "WITH kst_rows (" + join(named) + ") AS (" + std::string(source) + ") " + head +
           " SELECT " + join(out) + " FROM kst_rows";
}

bool schema_table_exists(std::string_view table) {
    sqlite3_stmt* st = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(sqlrt_runtime().db,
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
    return create_triggers(t) && op.commit() && sqlrt_status_ok();
}

bool schema_drop_table(const Plan& plan) {
    OpScope op;
    if (!op.begin()) return false;
    // The serial counter stays: a table made again under this name goes on
    // from where this one stopped.
    return exec(plan.sql) &&
           exec("DELETE FROM kst_columns WHERE tabname = '" + lower(plan.table) + "'") &&
           op.commit() && sqlrt_status_ok();
}

bool schema_rename_table(const std::string& from, const std::string& to) {
    if (!schema_table_exists(from))
        return sqlrt_status_fail(SQLE_NO_TABLE, ISAM_NOT_FOUND, "no table " + from);
    OpScope op;
    if (!op.begin()) return false;
    if (!exec("ALTER TABLE " + q(from) + " RENAME TO " + q(to)) || !drop_triggers(from) ||
        !exec("DELETE FROM kst_columns WHERE tabname = '" + lower(to) + "'") ||
        !exec("UPDATE kst_columns SET tabname = '" + lower(to) + "' WHERE tabname = '" +
              lower(from) + "'") ||
        !create_triggers(to) || !op.commit())
        return false;
    if (!sqlrt_runtime().serials.rename(from, to))
        return sqlrt_status_fail(SQLE_UPDATE, -105, "the serial counters cannot be written");
    return sqlrt_status_ok();
}

bool schema_set_serial(const std::string& table, const std::string& column, std::int64_t next) {
    bool serial = false;
    for (const auto& c : column_rules(table))
        if (lower(c.name) == lower(column) && c.serial > 0) serial = true;
    if (!serial)
        return sqlrt_status_fail(SQLE_NO_COLUMN, 0, "no serial column " + column + " in " + table);
    if (next > kSerialMax)
        return sqlrt_status_fail(SQLE_INT_RANGE, 0,
                                 std::string(kSerialRangeText) + " of table " + table);
    // Lower than what was handed out already means no change: an id is
    // never handed out twice.
    if (!sqlrt_runtime().serials.raise(table, next))
        return sqlrt_status_fail(SQLE_UPDATE, -105, "the serial counters cannot be written");
    return sqlrt_status_ok();
}

bool schema_analyze(const std::string& sql) {
    if (sql.empty()) return sqlrt_status_ok();
    return exec(sql) && sqlrt_status_ok();
}

}  // namespace kst
