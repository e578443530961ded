// The database client runtime: statements, cursors, host variables, the
// status block and the database statements of one connection per process.
//
// Statements keep the server's dialect; the runtime translates them
// (kestrion/translate.h). Every call sets the status block: 0 success, 100
// no row or end of cursor, a negative code on an error, with the ISAM code
// in detail word 2 (after an INSERT into a table with a serial column, the
// new serial) and the error's offset in the caller's text in detail word 5.
// The bool results say "status 0"; a fetch past the end gives false and 100.
//
// Transactions: BEGIN WORK only marks the transaction; the database's write
// lock is taken at the first write or LOCK TABLE, waiting as the lock mode
// says, so readers never block and never block a writer. When the engine
// undoes a transaction by itself (a full dbspace, a lost lock), every
// statement fails with -458 until ROLLBACK WORK. Cursors hold their rows
// from OPEN on, so they survive commits, rollbacks and writes to their
// table. Named statements keep their text and survive closing, reopening,
// dropping and renaming: they are prepared again when needed.
//
// Single-threaded: one process, one connection, like the callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- Status -----------------------------------------------------------------

inline constexpr int SQL_NOTFOUND = 100;

// The longest text or byte value, and the longest row, that a database
// holds: a statement that would store more fails. The dump and load tools
// take values up to this size, so whatever a database holds loads back.
inline constexpr std::size_t SQLRT_MAX_VALUE = 64u << 20;

// The codes this runtime gives. Callers test the numbers themselves.
enum SqlCode : int {
    SQLE_SYNTAX = -201,    // the statement cannot be translated or parsed
    SQLE_NO_TABLE = -206,  // ISAM -111
    SQLE_NO_COLUMN = -217,
    SQLE_DUPLICATE = -239,  // ISAM -100
    SQLE_DELETE = -240,     // a delete failed; the ISAM code says why
    SQLE_LOCK_TABLE = -242,
    SQLE_READ = -244,
    SQLE_HOSTVARS = -254,  // wrong number of host variables
    SQLE_NOT_IN_TXN = -255,
    SQLE_INSERT = -271,
    SQLE_SINGLETON = -284,  // a singleton select found more than one row
    SQLE_TABLE_EXISTS = -310,
    SQLE_INDEX_EXISTS = -316,
    SQLE_NO_INDEX = -319,
    SQLE_NO_DATABASE = -329,  // ISAM -111; -130 when the dbspace is missing
    SQLE_CREATE_DATABASE = -330,
    SQLE_UPDATE = -346,
    SQLE_NOT_SELECTED = -349,  // no database open
    SQLE_UNKNOWN_CURSOR = -400,
    SQLE_DB_IN_USE = -425,    // exclusive open against other users, or the reverse
    SQLE_TXN_ABORTED = -458,  // the engine rolled the transaction back
    SQLE_OFFLINE = -529,      // the server is not on-line
    SQLE_IN_TXN = -535,
    SQLE_NO_SERVER = -908,       // no such server
    SQLE_INT_RANGE = -1215,      // a value beyond an INTEGER's range, a serial used up
    SQLE_NOT_READ_ONLY = -8101,  // a checked statement that is not one SELECT
};

enum IsamCode : int {
    ISAM_DUPLICATE = -100,
    ISAM_LOCKED = -107,
    ISAM_NOT_FOUND = -111,
    ISAM_TOO_MANY_USERS = -129,
    ISAM_NO_DBSPACE = -130,
    ISAM_DBSPACE_FULL = -131,
    ISAM_DEADLOCK = -143,
};

// Detail words, counted from 1 as the callers do: 2 the ISAM code or the new
// serial, 3 the rows fetched or changed, 5 the error offset.
struct DbStatusBlock {
    std::int32_t sqlcode = 0;
    std::int32_t detail[6] = {};
    std::string message;  // the engine's text after an error, for traces
    std::int32_t isam() const { return detail[1]; }
    std::int32_t serial() const { return detail[1]; }
    std::int32_t rows() const { return detail[2]; }
    std::int32_t offset() const { return detail[4]; }
};

// The status of the last call.
const DbStatusBlock& sqlrt_status();

// ---- Host variables ---------------------------------------------------------

// A text or byte value with its own buffer; null is SQL NULL.
struct DbLocator {
    enum Kind : int { Byte = 11, Text = 12 };
    Kind kind = Text;
    std::string data;
    bool null = true;
};

struct SqlNullT {};
inline constexpr SqlNullT SQL_NULL{};

// One input value. Texts are referenced, not copied: they must live until
// the call returns, as temporaries of the call's expression do.
class SqlIn {
public:
    enum Type { Null, Int, Real, Text, Bytes };
    SqlIn(SqlNullT) {}
    SqlIn(std::nullptr_t) {}
    SqlIn(int v) : type_(Int), i_(v) {}
    SqlIn(long v) : type_(Int), i_(v) {}
    SqlIn(long long v) : type_(Int), i_(v) {}
    SqlIn(double v) : type_(Real), d_(v) {}
    SqlIn(const char* s) : type_(s ? Text : Null), s_(s ? s : "") {}
    SqlIn(std::string_view s) : type_(Text), s_(s) {}
    SqlIn(const std::string& s) : type_(Text), s_(s) {}
    SqlIn(const DbLocator& l)
        : type_(l.null                      ? Null
                : l.kind == DbLocator::Byte ? Bytes
                                            : Text),
          s_(l.data) {}
    template <class T>
    SqlIn(const std::optional<T>& v) : SqlIn(v ? SqlIn(*v) : SqlIn(SQL_NULL)) {}
    static SqlIn bytes(std::string_view b) {
        SqlIn v(b);
        v.type_ = Bytes;
        return v;
    }
    Type type() const { return type_; }
    std::int64_t integer() const { return i_; }
    double real() const { return d_; }
    std::string_view text() const { return s_; }

private:
    Type type_ = Null;
    std::int64_t i_ = 0;
    double d_ = 0;
    std::string_view s_;
};

// One output variable. A NULL column sets the indicator (when given) to -1
// and the variable to 0 or the empty text; an optional becomes nullopt.
class SqlOut {
public:
    enum Type { Int32, Int64, Real, Text, Locator, OptInt32, OptText };
    SqlOut(std::int32_t& v, short* ind = nullptr) : type_(Int32), p_(&v), ind_(ind) {}
    SqlOut(std::int64_t& v, short* ind = nullptr) : type_(Int64), p_(&v), ind_(ind) {}
    SqlOut(double& v, short* ind = nullptr) : type_(Real), p_(&v), ind_(ind) {}
    SqlOut(std::string& v, short* ind = nullptr) : type_(Text), p_(&v), ind_(ind) {}
    SqlOut(DbLocator& v) : type_(Locator), p_(&v) {}
    SqlOut(std::optional<std::int32_t>& v) : type_(OptInt32), p_(&v) {}
    SqlOut(std::optional<std::string>& v) : type_(OptText), p_(&v) {}
    Type type() const { return type_; }
    void* target() const { return p_; }
    short* indicator() const { return ind_; }

private:
    Type type_;
    void* p_;
    short* ind_ = nullptr;
};

using SqlInputs = std::vector<SqlIn>;
using SqlOutputs = std::vector<SqlOut>;

// ---- Statements and cursors ----------------------------------------------------

// What a prepared statement is, as the callers state it.
enum class SqlKind : int { Built = -1, Select = 2, Update = 4, Insert = 6, Delete = 32 };

// What sqlrt_lookup is asked to find.
enum SqlPurpose : int {
    SQL_CURSOR_DECLARED = 512,
    SQL_STATEMENT_OF_DECLARATION = 513,
    SQL_CURSOR_USED = 768,
    SQL_STATEMENT_EXECUTED = 769,
    SQL_STATEMENT_FREED = 770,
};

// Cursor flag: survives COMMIT WORK. Accepted; here every cursor does.
inline constexpr int SQLRT_HOLD = 4096;

// Prepares a named statement (replacing one of the same name); it stays
// until freed. Fails when no database is open or the text is not valid here.
bool sqlrt_prepare(std::string_view stmt, std::string_view text, SqlKind kind = SqlKind::Built);
// The same, refusing (SQLE_NOT_READ_ONLY) anything but one SELECT: the entry
// for SQL that comes from scripts.
bool sqlrt_prepare_readonly(std::string_view stmt, std::string_view text);
// Declares a named cursor on a prepared statement.
bool sqlrt_declare(std::string_view cursor, std::string_view stmt, int flags = 0);
// Prepares the text under the cursor's own name and declares the cursor.
bool sqlrt_declare_static(std::string_view cursor, std::string_view text, int flags = 0);
// True when the name is known for the purpose (a cursor for 512 and 768, a
// statement otherwise); status -400 when not.
bool sqlrt_lookup(std::string_view name, SqlPurpose purpose);
// Opens a cursor: a select cursor runs its query with the inputs and keeps
// the rows; an insert cursor gets ready for sqlrt_put.
bool sqlrt_open(std::string_view cursor, const SqlInputs& in = {});
// The next row into the outputs; false with 100 at the end.
bool sqlrt_fetch(std::string_view cursor, const SqlOutputs& out = {});
// One row through an insert cursor.
bool sqlrt_put(std::string_view cursor, const SqlInputs& row);
bool sqlrt_close(std::string_view cursor);
// Frees a statement or a cursor.
bool sqlrt_free(std::string_view name);
// Runs a prepared statement; a select gives its single row (100 when none,
// -284 when more than one).
bool sqlrt_execute(std::string_view stmt, const SqlInputs& in = {}, const SqlOutputs& out = {});
// A fixed text run once: a singleton select, or any statement.
bool sqlrt_select_into(std::string_view text, const SqlInputs& in, const SqlOutputs& out);
bool sqlrt_exec_static(std::string_view text, const SqlInputs& in = {});
// Runs a text without inputs; several statements separated by ";" run in order.
bool sqlrt_exec_immediate(std::string_view text);

// ---- Databases and transactions ------------------------------------------------

// Opens a database "name" or "name@server" (names ignore case), closing the
// one open before. Exclusive fails with -425 while another connection has it
// open, and an open fails the same way while another holds it exclusively.
bool sqlrt_open_database(std::string_view name, bool exclusive = false);
bool sqlrt_close_database();
bool sqlrt_begin_work();
bool sqlrt_commit_work();
bool sqlrt_rollback_work();
// Takes the write lock for the open transaction now instead of at its first
// write, waiting as the lock mode says (-242 when it cannot be had): from
// here to its end no other connection commits, so what the transaction
// reads is the database as it writes it. True when the lock is held, also
// when it was already; *taken says whether this call took it.
bool sqlrt_lock_work(bool* taken = nullptr);
// The open database's name, "" when none.
std::string sqlrt_current_database();
// A number that changes whenever another connection has committed to the
// open database since the last call, and whenever the database was opened
// again; this connection's own commits leave it. One cheap read of the
// database's header; it neither starts nor ends a transaction and leaves
// the status block alone. nullopt when no database is open or it cannot be
// read.
std::optional<std::uint64_t> sqlrt_data_version();
// Every database of the server in name order, at most 1024.
std::optional<std::vector<std::string>> sqlrt_db_names();

// ---- Connection settings ----------------------------------------------------------

// Sets "NAME=value" in the runtime's own settings (never in the process
// environment, so no child inherits a password); read at the next open.
bool sqlrt_putenv(std::string_view assignment);
// A setting: the runtime's own value, else the process environment's.
std::optional<std::string> sqlrt_getenv(std::string_view name);
// Entry points of the caller's C library; this runtime needs none.
void sqlrt_register_crt(int slot, void* entry, int flag);
// The server's order of names.
int sqlrt_compare(std::string_view a, std::string_view b);
// The longest wait of "set lock mode to wait" without a number, in
// milliseconds (one hour unless changed).
void sqlrt_set_lock_wait_limit(int ms);

// ---- Tests ---------------------------------------------------------------------------

// A status that the next matching calls report instead of running, for the
// retry, deadlock and disk-full paths. match is a piece of the statement's
// text ("" any statement); skip calls pass first, then count calls fail.
// With rollback the open transaction is undone as the engine would.
struct SqlInjection {
    int sqlcode = 0;
    int isam = 0;
    std::string match;
    int skip = 0;
    int count = 1;
    bool rollback = false;
};
void sqlrt_inject(const SqlInjection& injection);
void sqlrt_clear_injections();
// Closes the database and forgets every statement, cursor and setting.
void sqlrt_reset();
