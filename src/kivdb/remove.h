// Removing a database: dropping it on the server and deleting its
// directory. delete does both for a path, drop drops a server database by
// name, and the creating commands undo a half-made database through the
// cleanup modes.
#pragma once

#include <string_view>

enum KivdbCleanup : int {
    KIVDB_CLEAN_FILES = 0,  // delete the directory tree only
    KIVDB_CLEAN_DROP = 1,   // drop the server database only
    KIVDB_CLEAN_ALL = 2,    // both, without asking
};

// The delete command: refuses an active or unreachable database; confirmed
// false asks on standard input first.
bool kivdbdl_delete(std::string_view dbpath, bool confirmed);
// The drop command: the last component of name, on the server (nullptr: the
// default server).
bool kivdb_drop(std::string_view name, const char* server, bool confirmed);
bool kivdbdl_delete_files(std::string_view dbpath);
// Drops the server database recorded for the path.
bool Kstdbdl_delete(std::string_view dbpath);
// Drops "name@server".
bool Kstdbdl_drop_database(std::string_view dbname);
// Undoes a half-made database; Ctrl-C is ignored from here on.
bool kivdbcr_cleanup(KivdbCleanup mode, std::string_view dbpath);
// Prints the question and reads one line: true for "y" or "yes" in any case.
bool kivdb_confirm();
