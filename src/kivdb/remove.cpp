// Database deletion, drop and cleanup.
#include "kivdb/remove.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "base/interrupt.h"
#include "base/path.h"
#include "dbutil/dbu.h"
#include "dbutil/kstdbut.h"
#include "emi/console.h"
#include "kestrion/server.h"
#include "kivdb/admin.h"
#include "kivdb/info.h"
#include "kivdb/undo.h"
#include "platform/assert.h"

namespace {

// substr cuts the length to what text holds, so a text shorter than the prefix compares unequal
// instead of failing: "YE" does not start with "YES". Letter case counts, and whatever follows the
// prefix is ignored.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

void terminated() {
    message_print(MSG_OUT, "\nCommand terminated by the user.  Exiting kivdb delete.\n");
}

}  // namespace

// Anything but a clear yes is a no. A bare Enter leaves an empty answer, and end of input returns
// false at once, so a run without standard input stops unless the caller passes confirmed.
bool kivdb_confirm() {
    message_print(MSG_OUT, "Do you want to continue?  (Y/N) [N]  ");
    char line[256];
    if (!std::fgets(line, sizeof line, stdin)) return false;
    std::string answer(line);
    // Removes the newline and blanks at the end but not at the front: "Yes \n" is accepted after
    // lowering, " yes" is not. The cast is needed because isspace is undefined for negative char
    // values.
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back())))
        answer.pop_back();
    for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return answer == "y" || answer == "yes";
}

// Runs from the harmless checks to the final step: administrator, existence, database kind,
// question, active status, then the drop and the files. Nothing is changed before the last line,
// so each earlier return leaves the database as it was.
bool kivdbdl_delete(std::string_view dbpath, bool confirmed) {
    if (!kivdbut_admit(KivdbDriver::Delete)) return false;
    std::string p(dbpath);
    if (!Path_IsThere(dbpath)) {
        message_print(MSG_ERROR, "Database %s does not exist.  Cannot delete.\n", p.c_str());
        return false;
    }
    std::string kind;
    if (!kivdb_info(dbpath, INFO_DATABASE, kind)) {
        message_print(MSG_ERROR, "Error retrieving database info from database %s\n", p.c_str());
        return false;
    }
    // Keeps the command from removing a directory that does not describe itself as one of the two
    // database kinds.
    if (kind != "kestrion" && kind != "oracle") {
        message_print(MSG_ERROR, "Unrecognized database %s, cannot delete.\n", p.c_str());
        return false;
    }
    if (!confirmed) {
        message_print(MSG_OUT,
                      "\n\nATTENTION:\tThis command will delete database %s\n\n\t\tIt cannot be "
                      "recovered after being deleted.\n\n",
                      p.c_str());
        if (!kivdb_confirm()) {
            terminated();
            return false;
        }
    }
    // Read after the question, since the user may take a long time to answer and a session could
    // start meanwhile.
    std::string active;
    if (!kivdb_info(dbpath, INFO_ACTIVE, active)) {
        message_print(MSG_ERROR, "Error retrieving active status from database %s\n", p.c_str());
        return false;
    }
    if (starts_with(active, "YES")) {
        message_print(MSG_ERROR, "Database is active.  Cannot delete.\n");
        return false;
    }
    // Without a connection the server database could not be dropped, so the files are kept too
    // instead of leaving a database on the server without its directory.
    if (starts_with(active, "UNKNOWN")) {
        message_print(MSG_ERROR,
                      "Could not connect to the database.\nThe database might have already been "
                      "deleted from the server or\nthe database server might not be "
                      "running.\n\nThe database %s cannot be deleted.\n",
                      p.c_str());
        return false;
    }
    // The server goes first, because Kstdbdl_delete finds the database name through the path,
    // which the file deletion removes. When the drop fails, the && keeps the files, and the
    // command can be run again.
    return Kstdbdl_delete(dbpath) && kivdbdl_delete_files(dbpath);
}

// Works on a server database by name and leaves any database directory alone. All checks of the
// name and the server come before the question, so the user is not asked about a drop that could
// not start.
bool kivdb_drop(std::string_view name, const char* server, bool confirmed) {
    if (!kivdbut_admit(KivdbDriver::Drop)) return false;
    std::string given(name);
    auto chosen = kivdbut_server_or_default(server);
    if (!chosen) return false;
    std::string srv = *chosen;
    // A name, not a path: taking the last component of "a/b" would drop a
    // database that the caller did not name.
    if (given.find('/') != std::string::npos) {
        message_print(MSG_ERROR, "The name '%s' is not a valid database name.\n", given.c_str());
        return false;
    }
    std::string dbname = Path_GetNameLast(name);
    // Also guarantees that dbname[0] below has a character to read.
    if (dbname.empty()) {
        message_print(MSG_ERROR, "Path_GetNameLast failed on %s\n", given.c_str());
        return false;
    }
    // The server's own databases hold its users and its catalogue.
    for (std::string_view own : kst::kSystemDatabases) {
        // The lengths are compared first because strncasecmp looks at own.size() characters only:
        // without that test, a longer name that merely begins with a system name would be refused
        // too. Case is ignored, so capitals do not get a system name past this loop.
        if (own.size() == dbname.size() &&
            ::strncasecmp(own.data(), dbname.data(), own.size()) == 0) {
            message_print(MSG_ERROR,
                          "Database %s belongs to the database server itself and cannot be "
                          "dropped.\n",
                          dbname.c_str());
            return false;
        }
    }
    // Both names enter the drop statement: only plain names are let through.
    if (!kivdbut_check_database_name(dbname) || dbname[0] == '"' || !kstdbut_valid_name(srv)) {
        message_print(MSG_ERROR, "The name '%s' is not a valid database name.\n", dbname.c_str());
        return false;
    }
    // Sets up what is needed to reach the server; the drop statement at the end depends on it.
    if (!Kstdbut_setup_server(srv)) {
        message_print(MSG_ERROR,
                      "Cannot drop database %s since information needed to connect to the "
                      "database server %s cannot be set.\n",
                      dbname.c_str(), srv.c_str());
        return false;
    }
    if (!confirmed) {
        message_print(MSG_OUT,
                      "\n\nATTENTION:\tThis command will drop database %s\n\n\t\tIt cannot be "
                      "recovered after being droped.\n\n",
                      given.c_str());
        if (!kivdb_confirm()) {
            terminated();
            return false;
        }
    }
    // Joins the two checked names into the form the server side expects: "sales" on "srv1" becomes
    // "sales@srv1".
    return Kstdbdl_drop_database(dbname + "@" + srv);
}

// Asks nothing and does not look at the active status; kivdbdl_delete does both before it comes
// here, while KIVDB_CLEAN_DROP calls this directly. The connection setup has to precede the drop.
bool Kstdbdl_delete(std::string_view dbpath) {
    std::string p(dbpath);
    if (!kstdbut_init_db(dbpath)) {
        message_print(MSG_ERROR,
                      "Cannot delete database %s since information needed to connect to the "
                      "database server cannot be set.\n",
                      p.c_str());
        return false;
    }
    auto name = Kstdbut_get_dbname(dbpath);
    if (!name) {
        message_print(MSG_ERROR, "Cannot get database name for %s\n", p.c_str());
        return false;
    }
    message_print(MSG_DEBUG, "database name is %s\n", name->c_str());
    return Kstdbdl_drop_database(*name);
}

// Shared end of the delete and drop commands. The name goes into the statement as it stands, so
// checking it is up to the caller, as kivdb_drop does.
bool Kstdbdl_drop_database(std::string_view dbname) {
    std::string n(dbname);
    message_print(MSG_OUT, "\nDeleting KESTRION database %s\n", n.c_str());
    // The last point where Ctrl-C can stop the deletion; after it the statement is sent and there
    // is no way back.
    if (Interrupt_occurred()) {
        message_print(MSG_ERROR, "Database delete canceled.\n");
        return false;
    }
    if (dbu_exec("drop database " + n)) {
        message_print(MSG_OUT, "Successfully deleted KESTRION database %s\n", n.c_str());
        return true;
    }
    message_print(MSG_ERROR, "Failed to delete KESTRION database %s\n", n.c_str());
    return false;
}

// A false result can mean that part of the tree is gone. In kivdbdl_delete the server database has
// already been dropped by then, so what remains is to remove the leftover files by hand.
bool kivdbdl_delete_files(std::string_view dbpath) {
    std::string p(dbpath);
    message_print(MSG_OUT, "Deleting database files in %s\n", p.c_str());
    if (Path_Destroy(dbpath)) {
        message_print(MSG_OUT, "Successfully deleted database files in %s\n", p.c_str());
        return true;
    }
    message_print(MSG_WARNING,
                  "Unable to remove all files or directories in database directory %s.\nThe "
                  "files and directories must be deleted manually.\n",
                  p.c_str());
    return false;
}

bool kivdbcr_cleanup(KivdbCleanup mode, std::string_view dbpath) {
    // Has to come before the switch: Kstdbdl_drop_database gives up when an interrupt has
    // occurred, and a cleanup must not stop halfway for that reason.
    kivdb_begin_undo();
    switch (mode) {
        case KIVDB_CLEAN_FILES:
            return kivdbdl_delete_files(dbpath);
        case KIVDB_CLEAN_DROP:
            return Kstdbdl_delete(dbpath);
        case KIVDB_CLEAN_ALL:
            // Passing true skips the question only. The administrator, kind and active checks
            // still run, so this cleanup can refuse and return false.
            return kivdbdl_delete(dbpath, true);
    }
    // Each listed mode returns from the switch, so this is reached only by a number cast to the
    // enum, such as 3.
    message_print(MSG_FATAL, "Bad mode argument to kivdbcr_cleanup: %d\n", static_cast<int>(mode));
    KIV_ASSERT(false);
    return false;
}
