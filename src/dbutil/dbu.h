// The database utility library shared by the engine and the administration
// tools: the control rows, opening, probing, locking and closing a database,
// the tools' own nested transactions (independent of the engine's), the
// tools' SQL error report, immediate statements, single-value queries and
// the statistics scripts. Messages go through the console routine (0 debug,
// 1 information, 2 warning, 3 error). One database per process; the state
// is process-wide and single-threaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- Control rows -------------------------------------------------------------------

// The info of a control row: "" for no row or NULL; nullopt after reporting
// an SQL failure, or when the text does not fit size bytes with its
// terminator ("Insufficient buffer size ...").
std::optional<std::string> dbu_get_control(int id, std::size_t size = 256);
// Inserts (nextid 0) or updates a row; the text is cut to 255 characters.
bool dbu_set_control(int id, std::string_view text);
// Deletes a row; a missing row is success.
bool dbu_delete_control(int id);
// Row 1, read once and kept; "" with "Version not found in database.".
const std::string& dbu_get_dbversion();
// Row 1 read afresh, with the same message when empty.
std::string dbu_get_dbversion_d();
bool dbu_set_dbversion(std::string_view text);
// Rows 2 and 3, read afresh without a message ("" when missing).
std::string dbu_get_dbpath();
bool dbu_set_dbpath(std::string_view text);
std::string dbu_get_schema_version();
bool dbu_set_schema_version(std::string_view text);
// True when the open database holds the five repository tables.
bool dbu_is_cm();

// ---- Opening ------------------------------------------------------------------------

enum DbuOpenMode : int { DBU_SHARED = 0, DBU_EXCLUSIVE = 1 };
enum DbuActive : int { DBU_IN_USE = 1, DBU_FREE = 2, DBU_UNKNOWN = 3 };

// Sets the connection up for the name and opens it; quiet prints nothing.
bool dbu_open(const char* name, int mode, bool quiet);
bool dbu_open_db(const char* name, int mode);
bool dbu_open_quiet(const char* name, int mode);
bool dbu_is_open();
// Rolls back an open tool transaction (with a warning) and closes.
bool dbu_close();
// Whether another connection holds the database.
DbuActive dbu_active(const char* name);
// The name last opened ("" before any).
const std::string& dbu_dbname();

// The program's way of preparing a connection for a database name (the
// router-driven set-up of the full system). Unset: the server settings
// set-up of this library (kstdbut_init_db_server).
using DbuConnectHook = bool (*)(const char* name);
void dbu_set_connect_hook(DbuConnectHook hook);

// Lock modes: 0 and 1 wait, 2 does not wait.
bool dbu_set_lock_mode(int mode);
int dbu_get_lock_mode();
// 0 dirty read, 1 committed read, 2 cursor stability, 3 repeatable read.
bool dbu_set_iso_level(int level);
int dbu_get_iso_level();
void dbu_set_verbose(bool on);
bool dbu_get_verbose();

// ---- Tool transactions --------------------------------------------------------------

// A new level (BEGIN WORK at the outermost), 0 when cancelled or failed.
int dbu_start();
// Commits a level (must be the current one; an assertion otherwise);
// false while cancelled or when COMMIT WORK failed.
bool dbu_commit(int level);
// Cancels the level and all inside it; the outermost rolls back, an inner
// one leaves the outer levels unable to commit.
bool dbu_cancel(int level);
bool dbu_intransac();
int dbu_tx_level();

// Opens the database shared, waits for locks, and locks the repository
// tables in share mode in one tool transaction: its level, -1 on failure
// with nothing left open in the transaction.
int dbu_lock(const char* name);
// Rolls the lock transaction back.
bool dbu_unlock(int level);

// ---- Statements ---------------------------------------------------------------------

// Runs a text; false after dbu_sqlerr("dbu_exec").
bool dbu_exec(std::string_view text);
// Runs a text; on failure stores the status and ISAM codes, no message.
bool dbu_exec_rc(std::string_view text, int* status, int* isam);
// The single integer of a query: -1 for NULL, no row, or a failure (reported).
std::int64_t dbu_fetch_long_val(std::string_view query);
// The tools' SQL error report of the last statement under the operation name.
void dbu_sqlerr(const char* operation);
// mode 1: the full statistics script; else the low one.
bool dbu_update_statistics(int mode);

// ---- Messages and settings -------------------------------------------------------------

// The library's own printer, to standard error; see the type table.
void dbu_message(const char* text, int type);
// The statements of the statistics script: full, or the low one.
std::vector<std::string> dbu_statistics_script(bool full);
// The text scrambled by the product's scrambler; nullopt after the message
// when the scrambler fails or the result would pass size characters.
std::optional<std::string> dbu_encrypt(std::string_view text, std::size_t size);
// Hands the connection settings to the runtime (never to the environment).
bool dbu_set_client_env(const char* server, const char* host, const char* user,
                        const char* password);
