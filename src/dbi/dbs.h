// The engine's database session and engine transactions.
//
// An engine process works on one database. dbs_init runs once per process,
// dbs_open connects, dbs_close ends the session. The engine transaction nests
// levels over one database transaction: only the outermost level begins,
// commits or rolls back; cancelling any level marks the whole transaction so
// that it can only be unwound (every start and commit is refused until
// level 1 is cancelled). Every write of the layer needs an open transaction.
//
// The caches of the layer register with the session (dbs_register_cache):
// the session empties them on dbs_uncache and, when a transaction is rolled
// back, lets each drop what the transaction touched, so that no cancelled
// status, owner or value outlives its rollback.
//
// Several engines work on one database. Once per call (one the engine
// serves, or one of its own Taqen code into the managers), and when an
// outermost transaction starts outside any call, the session asks the
// database whether another connection has committed since the caches were
// filled (dbs_check_changes); only then does every cache drop what it
// read, so that another engine's commit is seen from the next call on and
// an unchanged database keeps its caches. A level that writes takes the
// write lock as it starts and asks once more under it (dbt_start_write):
// another engine's commit between the call's question and the first write
// cannot slip under the transaction's checks.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/strutil.h"

// ---- Seams to the layers above ---------------------------------------------------

// What the program registers before dbs_init / dbs_open. Every member may be
// empty: the defaults let a test or tool open a database directly by path.
struct DbsHooks {
    // Ownership check and repair of the database tree (null: passes).
    bool (*check_owner)(const std::string& dbpath) = nullptr;
    bool (*set_owner)(const std::string& dbpath) = nullptr;
    // Start-up progress for the engine's scripts (null: nothing).
    void (*progress)(const char* text, int percent) = nullptr;
    // Lost-connection handler of the scripting layer (null: nothing).
    void (*fatal_handler)() = nullptr;
    // Prepares the connection for a database path and its server-side name
    // ("name@server"), the router-driven set-up of the full system. Null:
    // the name is opened as it stands, with the runtime's own naming.
    bool (*connect)(const std::string& dbpath, const std::string& dbname) = nullptr;
    // Writes a log line of the session (time-stamped, to the personal log
    // when one is set). Null: the text goes to the stream as it is.
    void (*log)(std::FILE* stream, std::string_view text) = nullptr;
};
// Writes text through the log hook, or plainly, and flushes.
void dbs_log(std::FILE* stream, std::string_view text);
void dbs_set_hooks(const DbsHooks& hooks);
const DbsHooks& dbs_hooks();

// One cache of the layer. Every member may be null.
struct DbsCacheOps {
    const char* name = "";
    bool (*init)() = nullptr;      // at dbs_open; false fails the open
    void (*uncache)() = nullptr;   // dbs_uncache: drop the non-permanent entries
    bool (*reserve)() = nullptr;   // permanent mode off: keep enough free room
    void (*rollback)() = nullptr;  // the transaction was undone: drop what it touched
    void (*commit)() = nullptr;    // the transaction is durable: forget what it touched
    // dbs_close: drop everything, permanent entries included, so that no
    // entry of one database is found in the next one opened.
    void (*reset)() = nullptr;
    // Another connection has committed: drop every entry read from the
    // database, permanent ones included, but keep the memory of records that
    // a caller may still hold. Null: reset serves.
    void (*stale)() = nullptr;
};
// Registers a cache once (a second registration of the same name replaces it).
void dbs_register_cache(const DbsCacheOps& ops);

// ---- Session -----------------------------------------------------------------------

// Process initialisation. path names the database's "db" directory; the
// database path is its parent. Reads the mode file (case mode, file limit)
// and sets the case modes and FILELIMIT. Ends the process (-1) when the
// ownership repair fails. Returns true.
bool dbs_init(std::string_view path);
// The value of the first "key=value" line of an open file that begins with
// key, read from the start (InfoRule::Prefix); nullopt when none.
std::optional<std::string> dbs_dbmode_value(std::FILE* file, std::string_view key);
// Opens the database at path (with or without a trailing "/db"); false with
// messages. Opening while open is an assertion failure.
bool dbs_open(std::string_view path);
// The server-side name from <dbpath>/db/kestriondb; nullopt with 14502,
// 14503 or 14504 pushed.
std::optional<std::string> dbs_read_dbname(std::string_view dbpath);
// Closes the session, rolling back an open transaction (14508 or 14509
// pushed); true when nothing is open.
bool dbs_close();
bool dbs_is_open();
// The database path of the session (without "/db"), "" when closed.
const std::string& dbs_dbpath();
// The server-side name of the session, "" when closed.
const std::string& dbs_dbname();
// The case mode the database was initialised with (Keep or Lower).
CaseFold dbs_case_mode();
// Folds a name or version part in place under the database's case mode.
void dbs_fold(std::string& text);
// True while statements are traced to standard output (KIV_ENG_DEBUG).
bool dbs_sql_trace();
// Prints "<op> <statement>\n" when tracing.
void dbs_trace(std::string_view op, std::string_view statement);
// True when KIVDB_VERBOSE was set at dbs_init.
bool dbs_cache_verbose();

// Isolation: 0 dirty read, 1 committed read, 2 cursor stability,
// 3 repeatable read. Another level is an assertion failure.
bool dbs_set_iso_level(int level);
int dbs_iso_level();

// Empties every non-permanent cache entry of the layer.
void dbs_uncache();
// Asks the database (one read) whether another connection has committed
// since the last question; when it has, or when the database cannot tell,
// every registered cache drops its entries (its stale member). True when
// they were dropped. Nothing happens while no database is open.
bool dbs_check_changes();

// One call (served, or of Taqen code into the managers): the outermost
// scope asks dbs_check_changes as it begins; while it lasts dbs_in_call is
// true, and the calls and transactions nested in it do not ask again.
class DbsCallScope {
public:
    DbsCallScope();
    ~DbsCallScope();
    DbsCallScope(const DbsCallScope&) = delete;
    DbsCallScope& operator=(const DbsCallScope&) = delete;
};
bool dbs_in_call();
bool dbs_perm_cache_mode();
// On: empties the caches first. Off: lets every cache reserve free room.
void dbs_set_perm_cache_mode(bool on);
// The state of control row 5: 1, 2 or 3 (2 after an SQL error, and the row
// is created as "2" when missing).
int dbs_perm_cache_state();
// Writes the state (1, 3, else 2); needs an open transaction.
bool dbs_set_perm_cache_state(int state);

// The database platform's name.
inline constexpr std::string_view DBS_PLATFORM = "kestrion";

// ---- Engine transactions ------------------------------------------------------------

// Starts a level: the new depth (1 for the outermost), 0 when refused
// (a cancelled transaction is pending) or when BEGIN WORK failed.
int dbt_start();
// As dbt_start, for a level that will write: the database's write lock is
// taken now (it is already held when an outer level took it or wrote), and
// when this call took it the session asks again whether another connection
// committed, so that no check of the transaction reads an entry older than
// the lock. A level that reads only should not ask for it: readers never
// wait. 0 also when the lock cannot be had (that level is cancelled).
int dbt_start_write();
// Commits the current level; level must equal the depth. False when
// refused (cancel pending, level 0) or when COMMIT WORK failed; after a
// failed COMMIT the transaction has been rolled back and the caller's
// following dbt_cancel of its level is accepted.
bool dbt_commit(int level);
// Cancels a level (0 <= level <= depth) and every level inside it; at
// level 1 rolls back. Level 0 does nothing. False when the rollback failed.
bool dbt_cancel(int level);
bool dbt_intransac();
int dbt_depth();
// True while a cancelled level waits for the outermost cancel.
bool dbt_cancelled();

// Starts a level and cancels it on scope exit unless committed.
class DbTransaction {
public:
    DbTransaction() : level_(dbt_start()) {}
    DbTransaction(const DbTransaction&) = delete;
    DbTransaction& operator=(const DbTransaction&) = delete;
    ~DbTransaction() {
        if (level_ > 0) dbt_cancel(level_);
    }
    bool ok() const { return level_ > 0; }
    int level() const { return level_; }
    bool commit() {
        if (level_ <= 0) return false;
        int level = level_;
        level_ = 0;
        if (dbt_commit(level)) return true;
        dbt_cancel(level);
        return false;
    }

private:
    int level_;
};
