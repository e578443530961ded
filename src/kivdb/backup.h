// Backing a database up into a backup archive, and restoring one from it.
#pragma once

#include <string_view>

struct KivdbBackup {
    bool no_check = false;         // skip the check before the backup
    bool no_files = false;         // archive BKINFO and the dump only
    const char* synced = nullptr;  // mirror into <synced>/<name> and archive that
    const char* format = nullptr;  // recorded as BK_FORMAT; nullptr: platform_independent
};

// Writes the archive of the database to file (a directory: <file>/<name>.sbk).
// The database is locked while its data is dumped. A failed check still
// writes the archive and gives false. A failure leaves an earlier file of
// that name as it was.
bool kivdbba_backup(std::string_view dbpath, std::string_view file, const KivdbBackup& how);

struct KivdbRestore {
    const char* to = nullptr;      // nullptr: the BK_DBPATH of the archive
    const char* server = nullptr;  // nullptr: the default server
    bool overwrite = false;        // replace a database of that path or name
    bool show = false;             // print the archive's description and stop
};

// Restores the database from a backup archive. The whole archive is read
// and vetted before anything is changed; a failure after that removes only
// what this run made. Sets BK_DBPATH and the other BK_ variables.
bool kivdb_restore(std::string_view file, const KivdbRestore& how);
