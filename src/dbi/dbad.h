// Shared services of the engine's database units: the SQL error reporter,
// the duplicate-key test, prepared statements and cursors written once
// (prepare / bind / report), the id-list and string-array runners, text
// values, and the name check of part and attribute names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emi/msgno.h"
#include "kestrion/sqlrt.h"

// Row ids in row order; the end of the vector takes the place of a
// terminating 0. NULL ids appear as -1.
using IdList = std::vector<std::int32_t>;

// ---- Reporting -----------------------------------------------------------------------

// Reports the failure of the statement just run by the named operation: one
// or two messages by its status and ISAM codes; a lost connection also calls
// the fatal handler while the database is open. Never ends the process and
// never touches the transaction.
void dbad_fatalerr(std::string_view name);
// True when the last failure was a duplicate key (never with ISAM -129).
bool dbad_dup_error();
// Calls the registered lost-connection handler of the scripting layer.
void dbad_fatal_handler();
// True when the last status is a row that cannot be positioned (-243 with
// ISAM -111), the case the readers retry.
bool dbad_unpositioned();

// ---- Prepared statements ----------------------------------------------------------

// The outcome of one statement run.
enum class DbRc { Ok, NoRow, Failed };

// Retrying a statement while its row cannot be positioned: up to `extra`
// more runs, then `exhausted` (printed to standard error; "" prints nothing).
struct DbRetry {
    int extra = 0;
    const char* exhausted = "";
};
inline constexpr DbRetry DB_RETRY5(const char* exhausted) {
    return DbRetry{5, exhausted};
}

// A statement prepared once per process under its name and kept. run()
// prepares on first use (again after the runtime forgot it), executes with
// the inputs into the outputs, retries as asked, and reports a failure
// under the operation's name. Traces "<op> <text>" when SQL trace is on.
class DbStmt {
public:
    constexpr DbStmt(const char* name, const char* text, SqlKind kind = SqlKind::Built)
        : name_(name), text_(text), kind_(kind) {}
    DbRc run(const char* op, const SqlInputs& in = {}, const SqlOutputs& out = {},
             DbRetry retry = {}) const;
    // As run(), without reporting a failure (the caller decides).
    DbRc run_quiet(const SqlInputs& in = {}, const SqlOutputs& out = {}, DbRetry retry = {}) const;
    const char* name() const { return name_; }
    const char* text() const { return text_; }
    // Prepares when needed; false after reporting under op.
    bool prepare(const char* op) const;

private:
    const char* name_;
    const char* text_;
    SqlKind kind_;
};

// A cursor on a statement prepared and declared once per process. each()
// opens it with the inputs, fetches every row into the outputs and calls
// row() after each (row() returning false stops early), then closes it.
// A failure at any stage is reported under op (the close and free of the
// error path under op's own name) and gives false.
class DbCursor {
public:
    constexpr DbCursor(const char* stmt, const char* cursor, const char* text)
        : stmt_(stmt, text, SqlKind::Select), cursor_(cursor) {}
    bool each(const char* op, const SqlInputs& in, const SqlOutputs& out,
              const std::function<bool()>& row, DbRetry open_retry = {}) const;
    // The first column of every row as ids (NULL as -1); nullopt on failure.
    std::optional<IdList> ids(const char* op, const SqlInputs& in = {},
                              DbRetry open_retry = {}) const;

private:
    bool ready(const char* op) const;
    DbStmt stmt_;
    const char* cursor_;
};

// ---- Runners over a statement text -----------------------------------------------

// The first column of every row of the statement (prepared on every call
// under "qid", cursor "entids_c"), NULL as -1; nullopt after reporting.
std::optional<IdList> dbad_fetch_entids(std::string_view statement, const SqlInputs& in = {});
// The first two columns as parallel lists; false after reporting.
bool dbad_fetch_entid_prs(std::string_view statement, const SqlInputs& in, IdList& first,
                          IdList& second);
// The first column as texts, NULL as ""; nullopt after reporting.
std::optional<std::vector<std::string>> dbad_fetch_strarr(std::string_view statement,
                                                          const SqlInputs& in = {});
// What a list operation gives after an SQL failure: the list holding
// nothing (for the scripts, only its terminator).
IdList dbad_empty_entids();
std::vector<std::string> dbad_empty_strarr();
// A fetched text value as a string: "" for NULL.
std::string dbad_blob_string(const DbLocator& locator);
// The buffer size a text value of length bytes takes: 128 x ((length + 1)
// / 128 + 1), at least 128.
std::size_t dbad_blob_size(std::size_t length);

// ---- Name checks -------------------------------------------------------------------

// A name is 1 to max_length bytes, each an ASCII letter or digit, a byte of
// 128 or above, or one of punctuation. Pushes 14512 (empty), 14511 (too
// long) or 14507 (illegal character) unless quiet; max_length < 0 is no limit.
bool dbad_check_name(std::string_view name, std::string_view punctuation, int max_length,
                     bool quiet);
bool dbad_valid_name(std::string_view name, std::string_view punctuation, int max_length);
// True when a text fits a column of width bytes; else pushes message (14511
// unless given) with the text and the width, and nothing is written: the
// server would store the text cut, and look-ups by the whole text would
// then miss it.
bool dbad_fits_column(std::string_view text, int width, int message = MSG_DBS_NAME_TOO_LONG);
bool dbad_valid_name_quiet(std::string_view name, std::string_view punctuation, int max_length);
