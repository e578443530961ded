// The repair, binary-value clearing and statistics drivers.
#include "kivdb/repair.h"

#include <string>
#include <vector>

#include "base/interrupt.h"
#include "base/path.h"
#include "base/product.h"
#include "dbutil/dbu.h"
#include "dbutil/dbuproc.h"
#include "dbutil/kstdbut.h"
#include "emi/console.h"
#include "kivdb/admin.h"
#include "kivdb/archive.h"
#include "kivdb/connect.h"
#include "kivdb/create.h"
#include "kivdb/info.h"
#include "kivdb/protect.h"
#include "kivdb/remove.h"
#include "kivdb/undo.h"
#include "platform/process.h"

namespace {

constexpr const char* kRepairCanceled = "Database repair canceled.\n";
constexpr const char* kAttention =
    "\nATTENTION:\tThis command will attempt to recover certain\n\t\tdatabase inconsistencies by "
    "redefining the\n\t\tdatabase schema.  This operation requires\n\t\tdestroying existing data "
    "and recreating it.\n\n\t\tIt is strongly recommended that you\n\t\tbackup the database "
    "before you proceed.\n\t\tThe kivdb pack command or kivsrv archive\n\t\tcommand can be used "
    "to backup all databases.\n\n";

// Runs a program of the dbutil directory; true on exit status 0.
bool run_tool(const std::vector<std::string>& argv) {
    message_print(MSG_DEBUG, "About to execute command: %s\n", plat_join_command(argv).c_str());
    // An empty status counts as a failure just like a non-zero exit, and is logged as -1. The
    // program gets the argument list itself; the joined command line is made for the log.
    auto status = plat_run(argv);
    if (!status || *status != 0) {
        message_print(MSG_DEBUG, "process_exec_system return status = %d\n", status.value_or(-1));
        return false;
    }
    return true;
}

// Does the repair proper by running an external program on the stored database name. It expects
// the caller to have protected the database and leaves the unprotecting to it, so it can return at
// any step.
bool repair_db(const std::string& dbpath, bool index, const std::string& name) {
    auto stored = kivdb_connect_database(dbpath, "repair");
    if (!stored) return false;
    auto program = dbu_dbutil_program(index ? "kivdb_index_kst" : "kivdb_table_kst", "repair");
    if (!program) return false;
    std::vector<std::string> argv{*program, *stored, "-repair", "-v", index ? "-index" : "-table"};
    // An empty name is left out for an index, which makes the program work on all of them; for a
    // table the name is passed in any case. Index with "" ends in "-index", table "t1" ends in
    // "-table", "t1".
    if (!index || !name.empty()) argv.push_back(name);
    // The last check for Ctrl-C before the program starts; connecting above may have taken some
    // time.
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "%s", kRepairCanceled);
        return false;
    }
    if (!run_tool(argv)) {
        message_print(MSG_ERROR, "Could not repair database %s.\n", dbpath.c_str());
        return false;
    }
    message_print(MSG_OUT, "%s database %s repaired successfully\n", KIVDB_PRODUCT, dbpath.c_str());
    return true;
}

}  // namespace

// Everything that can refuse the repair comes before the protection, so those returns need no
// cleanup. Between kivdbpr_protect and kivdbunpr_unprotect there is no return, and a new step
// added there must keep it so, or a failure would leave users locked out.
bool kivdbre_repair(std::string_view dbpath_in, std::string_view kind, std::string_view name,
                    bool confirmed) {
    std::string dbpath(dbpath_in);
    if (!kivdbut_admit(KivdbDriver::Repair)) return false;
    if (!Path_IsDir(Path_AddName(dbpath, "db"))) {
        message_print(MSG_ERROR, "Database path %s does not exist\n", dbpath.c_str());
        return false;
    }
    std::string version, database;
    if (!kivdb_info(dbpath, INFO_VERSION, version) ||
        !kivdb_info(dbpath, INFO_DATABASE, database)) {
        message_print(MSG_ERROR, "Error retrieving information about database %s\n",
                      dbpath.c_str());
        return false;
    }
    // The versions are compared as whole strings, so any difference in the text refuses the
    // repair, not just an older database.
    std::string release = prod_GetVersion(PROD_VERSION_RELEASE);
    if (version != release) {
        message_print(MSG_ERROR, "Incompatible database version: %s\n  Expected version: %s\n",
                      version.c_str(), release.c_str());
        return false;
    }
    if (database != "kestrion" && database != "oracle") {
        message_print(MSG_ERROR, "Unrecognized database %s, cannot repair\n", database.c_str());
        return false;
    }
    // Asked before the database is protected, so users are not shut out while the question waits
    // for an answer.
    if (!confirmed) {
        message_print(MSG_OUT, "%s", kAttention);
        if (!kivdb_confirm()) {
            message_print(MSG_OUT, "\nCommand terminated by the user.  Exiting kivdb repair.\n");
            return false;
        }
    }
    message_print(MSG_OUT, "Repairing database %s\n", dbpath.c_str());
    if (!kivdbpr_protect(dbpath)) {
        message_print(MSG_ERROR, "Cannot protect database %s.  Aborting repair.\n", dbpath.c_str());
        return false;
    }
    // Stays false when the repair is canceled. That case falls through instead of returning, so
    // that the unprotecting below still runs.
    bool ok = false;
    // Ctrl-C may have come during the question or the protecting. Otherwise the kind picks the
    // program: "repair_table" means a table, and any other value is treated as an index.
    if (Interrupt_occurred())
        message_print(MSG_OUT, "%s", kRepairCanceled);
    else
        ok = repair_db(dbpath, kind != "repair_table", std::string(name));
    // A repair always leaves the database open to users again.
    if (!kivdbunpr_unprotect(dbpath))
        message_print(MSG_WARNING, "Cannot unprotect database %s\n", dbpath.c_str());
    // The result is that of the repair alone; a failed unprotect gives a warning and does not turn
    // a good repair into a failure.
    if (ok) message_print(MSG_OUT, "%s is repaired\n", dbpath.c_str());
    return ok;
}

// Finds the stored name and its server, prepares the connection and hands the work to an external
// program. Unlike kivdbre_repair it neither asks nor protects the database, so users can still get
// in while it runs.
bool kivdbcl_clr_binvals(std::string_view dbpath_in) {
    std::string dbpath(dbpath_in);
    if (!kivdbut_admit(KivdbDriver::ClrBinvals)) return false;
    if (dbpath.empty()) {
        message_print(MSG_ERROR, "A database path is required for clr_binvals.\n");
        return false;
    }
    if (!Path_IsDir(dbpath)) {
        message_print(MSG_ERROR, "Database path %s does not exist.\n", dbpath.c_str());
        return false;
    }
    if (Interrupt_occurred()) return false;
    auto stored = Kstdbut_get_dbname(dbpath);
    if (!stored) {
        message_print(MSG_ERROR, "Cannot get database name for %s.\n", dbpath.c_str());
        return false;
    }
    message_print(MSG_DEBUG, "database name is %s\n", stored->c_str());
    // The server is taken from the database's recorded name, which must therefore carry one, as in
    // "name@server"; without it there is nothing to connect to.
    auto server = Kstdbut_db_server(dbpath);
    if (!server) {
        message_print(MSG_ERROR, "Database name %s does not contain server name.\n",
                      stored->c_str());
        return false;
    }
    message_print(MSG_DEBUG, "Database server is %s\n", server->c_str());
    if (!Kstdbut_setup_server(*server)) {
        message_print(MSG_ERROR,
                      "Cannot clear the binvals in database %s since information needed to "
                      "connect to the database server %s cannot be set.\n",
                      dbpath.c_str(), server->c_str());
        return false;
    }
    auto program = dbu_dbutil_program("kivdb_clear_binvals", "clr_binvals");
    if (!program) return false;
    // Checked once more because the lookups above take time; from here on the clearing program
    // runs to its end without another check in this function.
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "Clearing database binvals canceled.\n");
        return false;
    }
    message_print(MSG_OUT, "Clearing the binvals of database %s.\n", dbpath.c_str());
    // The program receives the stored database name, not the path.
    if (!run_tool({*program, *stored})) {
        message_print(MSG_ERROR, "Could not clear binvals in database %s\n", dbpath.c_str());
        return false;
    }
    message_print(MSG_OUT, "binvals cleared in database %s.\n", dbpath.c_str());
    return true;
}

// Runs inside this process over a dbu connection, not through run_tool. Interrupts are checked
// before and after connecting, but not while the statistics are being updated. After dbu_open_db
// succeeds, each way out calls dbu_close first.
bool kivdb_upd_statistics(std::string_view dbpath_in, bool low) {
    constexpr const char* kCanceled = "Database update statistics canceled.\n";
    std::string dbpath(dbpath_in);
    if (!kivdbut_admit(KivdbDriver::UpdStatistics)) return false;
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "%s", kCanceled);
        return false;
    }
    if (!Path_IsDir(dbpath)) {
        message_print(MSG_ERROR, "Database %s does not exist.\n", dbpath.c_str());
        return false;
    }
    auto name = kivdb_connect_database(dbpath, "update statistics");
    if (!name) return false;
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "%s", kCanceled);
        return false;
    }
    if (!dbu_open_db(name->c_str(), DBU_SHARED)) {
        message_print(MSG_ERROR, "Could not open database %s.", name->c_str());
        return false;
    }
    message_print(MSG_OUT, "\nRunning update statistics on KESTRION database %s\n", name->c_str());
    if (!low) message_print(MSG_OUT, "This operation might take awhile, please be patient!\n");
    // The flag is turned round for the call: low passes 0, the full update passes 1.
    if (!dbu_update_statistics(low ? 0 : 1)) {
        // From here on Ctrl-C is ignored, so the close is not cut short. Its result is dropped
        // because the command has failed already.
        kivdb_begin_undo();
        dbu_close();
        return false;
    }
    message_print(MSG_OUT, "%s database %s update statistics successfully\n", KIVDB_PRODUCT,
                  dbpath.c_str());
    // A failed close makes the command return false even though the statistics are already
    // updated.
    if (!dbu_close()) {
        message_print(MSG_WARNING, "Could not close database %s.\n", dbpath.c_str());
        return false;
    }
    return true;
}
