// The server's SQL dialect, turned into what the storage engine runs.
//
// One tokenising pass cuts a statement into words, numbers, strings,
// parameters and operators (comments in "--", "{}" and "/* */" dropped), and
// a table of statement forms decides what it is. Most statements stay SQL
// with a few token rewrites ("select unique", "matches", double-quoted
// strings, "for read only", "for update", storage clauses, column types);
// the rest become an operation of the runtime (the database statements,
// transactions, LOCK TABLE, lock and isolation settings, serial starts,
// renames, statistics, grants). Nothing here touches a database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kst {

// What a translated statement asks the runtime to do.
enum class PlanKind : int {
    Select,       // sql: one query
    Insert,       // sql; table: the target
    Update,       // sql
    Delete,       // sql
    Ddl,          // sql: create index, drop index and other schema statements
    CreateTable,  // table, columns; sql: the engine's create statement
    DropTable,    // table; sql
    RenameTable,  // table, to
    SetSerial,    // table, column, number: the next serial value
    Analyze,      // sql: statistics ("" when the statement asks for nothing)
    LockTable,    // table
    NoOp,         // grants, isolation, explain, unlock: accepted, nothing to do
    SetLockMode,  // number: -1 wait without limit, 0 not wait, else seconds
    Begin,
    Commit,
    Rollback,
    OpenDatabase,  // name, flag: exclusive
    CloseDatabase,
    CreateDatabase,  // name, dbspace ("" for the default); flag: with log
    DropDatabase,    // name
};

// A column of a created table as the runtime must keep it.
struct ColumnDef {
    std::string name;
    std::string engine_type;  // INTEGER, REAL, TEXT or BLOB
    int width = 0;            // longest text in bytes, 0 without a limit
    std::int64_t serial = 0;  // the first serial value, 0 when not serial
};

struct Plan {
    PlanKind kind = PlanKind::NoOp;
    std::string sql;
    std::string table;
    std::string to;
    std::string column;
    std::string name;
    std::string dbspace;
    std::int64_t number = 0;
    bool flag = false;
    bool for_update = false;
    bool uses_sysextents = false;
    std::vector<ColumnDef> columns;
    // Byte offsets of the translated text and where each came from in the
    // source, so that an error position can be given in the caller's text.
    std::vector<std::pair<int, int>> origins;
};

// A translation failure: the offset in the source text and a short reason.
struct TranslateError {
    int offset = 0;
    std::string reason;
};

// Translates one statement (a trailing ";" is allowed); nullopt with err set
// when the text is empty, holds more than one statement or is malformed.
std::optional<Plan> kst_translate(std::string_view text, TranslateError* err = nullptr);

// Cuts a text of several statements at the ";" outside strings and comments.
std::vector<std::string> kst_split_statements(std::string_view text);

// Maps an offset of the translated text back to the source text.
int kst_source_offset(const Plan& plan, int engine_offset);

// True when the text is exactly one SELECT with no write, lock or database
// statement in it: the only SQL that scripts may run.
bool kst_is_single_select(std::string_view text);

// The dialect's MATCHES: "*" any text, "?" one character, "[...]" a class
// ("^" first negates, "a-z" ranges), "\" takes the next character as it is.
bool kst_matches(std::string_view pattern, std::string_view text);

}  // namespace kst
