// The restore driver: a backup archive back into a database.
#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "dbutil/dbu.h"
#include "dbutil/kstdbload.h"
#include "dbutil/kstdbut.h"
#include "emi/console.h"
#include "kivdb/admin.h"
#include "kivdb/archive.h"
#include "kivdb/backup.h"
#include "kivdb/connect.h"
#include "kivdb/create.h"
#include "kivdb/info.h"
#include "kivdb/keep.h"
#include "kivdb/kivdb.h"
#include "kivdb/protect.h"
#include "kivdb/remove.h"
#include "kivdb/target.h"
#include "platform/process.h"

namespace {

// The names are compared after kivdb_plain_member, not as the archive stores them, so
// has_member(members, "DBdump") does not depend on how the archive writes the path.
bool has_member(const std::vector<std::string>& members, std::string_view want) {
    for (const auto& m : members)
        if (kivdb_plain_member(m) == want) return true;
    return false;
}

}  // namespace

// Goes through three stages. First the archive is vetted and the target chosen, with nothing
// changed. Then an existing database is set aside in kept and an empty new one is created. Last
// the files are extracted, the dump is loaded and the old database is discarded. Put a new check
// into the first stage where possible, since a failure there needs no undoing.
bool kivdb_restore(std::string_view file_in, const KivdbRestore& how) {
    if (!kivdbut_admit(KivdbDriver::Restore)) return false;
    auto file = Path_MakeAbsolute(file_in);
    if (!file) {
        message_print(MSG_ERROR, "Error making path absolute: %s\n", std::string(file_in).c_str());
        return false;
    }
    if (!Path_IsFile(*file)) {
        message_print(MSG_ERROR, "backup file does not exist: %s.\n", file->c_str());
        return false;
    }
    // BKINFO is unpacked here and not in the target, because the target may not be known until
    // BKINFO has been read.
    KivdbTempDir tmp;
    if (!tmp.ok()) {
        message_print(MSG_ERROR, "Could not find temp dir.\n");
        return false;
    }
    // The whole stream is read and every name vetted before anything is
    // changed, so a cut or hostile archive changes nothing.
    auto members = kivdb_check_archive(*file, "restore");
    if (!members) return false;
    // Must precede the lookup of BK_DBPATH below, which is expected to hold the path recorded in
    // the backup.
    if (!kivdb_extract_archive(*file, tmp.path(), {"BKINFO"}, "restore") ||
        !kivdb_restore_read_bkinfo(Path_AddName(tmp.path(), "BKINFO"), how.show)) {
        message_print(MSG_ERROR, "Cannot extract BKINFO file %s\n", file->c_str());
        return false;
    }
    // Showing ends before a target is looked at, so it needs neither a target path nor a server.
    if (how.show) return true;
    // The dump is loaded near the end; testing for it now avoids setting the old database aside
    // for an archive that cannot be restored.
    if (!has_member(*members, "DBdump")) {
        message_print(MSG_ERROR, "The backup file %s holds no database dump.\n", file->c_str());
        return false;
    }
    std::string target;
    // A target given by the caller wins over the path recorded in the backup.
    if (how.to) {
        target = how.to;
    } else if (auto p = Env_Get("BK_DBPATH")) {
        target = *p;
        message_print(MSG_DEBUG, "using backup file's dbpath %s\n", target.c_str());
    } else {
        message_print(MSG_ERROR, "environment variable BK_DBPATH is not set.\n");
        return false;
    }
    KivdbTargetRules rules;
    rules.overwrite = how.overwrite;
    rules.missing_warns = true;
    // An empty result means the target was refused. Otherwise the value tells whether something
    // was already at the path, which is a separate fact from server_db below: a directory can
    // exist without its server database, and the other way round.
    auto existed_at = kivdb_check_target(target, rules);
    if (!existed_at) return false;
    bool existed = *existed_at;
    message_print(MSG_OUT, "Restoring database %s.\n", target.c_str());
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "Database restore canceled.\n");
        return false;
    }
    auto chosen = kivdb_connect_server(target, how.server, "restore");
    if (!chosen) return false;
    std::string server = *chosen;
    auto name = Kstdbut_create_database_name(target, server);
    if (!name) {
        message_print(MSG_ERROR, "Path_GetNameLast failed on %s\n", target.c_str());
        return false;
    }
    // Opening serves as the test for existence, quietly because failing is the normal case for a
    // new database. The connection is closed again at once, since a database still held open here
    // could get in the way of dropping it.
    bool server_db = dbu_open_quiet(name->c_str(), DBU_SHARED);
    if (server_db) {
        bool closed = dbu_close();
        if (!closed) message_print(MSG_ERROR, "Failed to close database.\n");
        if (!how.overwrite || !closed) {
            if (!how.overwrite)
                message_print(MSG_ERROR, "Database %s already exists.\n", name->c_str());
            return false;
        }
        message_print(MSG_WARNING, "Database %s already exists and will be deleted.\n",
                      name->c_str());
        // The active status is read through the path, so it can be asked for only when the
        // directory is there.
        if (existed) {
            std::string active;
            if (!kivdb_info(target, INFO_ACTIVE, active)) {
                message_print(MSG_ERROR, "Error retrieving active status from database %s\n",
                              target.c_str());
                return false;
            }
            // rfind with position 0 looks at the start of the text only, which makes this a prefix
            // test: "YES" followed by more text still counts as active.
            if (active.rfind("YES", 0) == 0) {
                message_print(MSG_ERROR, "Database is active.  Cannot delete.\n");
                message_print(MSG_OUT, "Need to shutdown the database.\n");
                return false;
            }
        }
    }
    // The old database stays whole, aside, until the new one is complete;
    // the restore then makes its database as a new one. Any return before
    // the end puts the old one back.
    KivdbKept kept;
    // Covers a directory alone, a server database alone, or both; with neither there is nothing to
    // keep. A failure ends the restore before anything is dropped.
    if ((server_db || existed) && !kept.keep(target, *name, server_db)) return false;
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "Database restore canceled.\n");
        return false;
    }
    // Comes after the last cancel check before the create, and clears the way for a new database
    // under the same path and name.
    if (!kept.drop()) return false;
    KivdbCreate create;
    create.server = server.c_str();
    // The files and the data come from the archive, so the new database starts out without
    // contents of its own.
    create.empty = true;
    if (!kivdbcr_create(target, create)) {
        message_print(MSG_ERROR, "Database create failed for database %s.\n", target.c_str());
        return false;
    }
    // Set up after the create and before the extraction, and asked to vet the result afterwards;
    // keep this order, so that it sees the target before the archive's files arrive.
    KivdbOwnFiles own(target);
    // The way out for every failure from here to the end of the load. The half-made database is
    // removed before the old one is put back, because both use the same path and name. nullptr
    // means that the message has already been printed.
    auto fail = [&](const char* text) {
        if (text) message_print(MSG_ERROR, "%s", text);
        kivdb_undo_target(target, false, {});
        kept.put_back();
        return false;
    };
    if (Interrupt_occurred()) return fail("Database restore canceled.  Cleaning up.\n");
    message_print(MSG_OUT, "Extracting backup file %s.\n", file->c_str());
    // The empty list asks for the whole archive, where the first extraction named BKINFO alone.
    if (!kivdb_extract_archive(*file, target, {}, "restore")) {
        message_print(MSG_ERROR, "Cannot extract backup file %s\n", file->c_str());
        return fail(nullptr);
    }
    if (!own.vet(*file)) return fail(nullptr);
    if (Interrupt_occurred()) return fail("Database restore canceled.  Cleaning up.\n");
    message_print(MSG_DEBUG, "backup file extracted successfully.\n");
    std::string dumpfile = Path_AddName(target, "DBdump");
    if (!Kstdbut_load(target, server, dumpfile, false)) return fail(nullptr);
    // The last point where the restore can be canceled and undone.
    if (Interrupt_occurred()) return fail("Database restore canceled.  Cleaning up.\n");
    // The new database is complete, so the old one is given up. After this, fail must not be used
    // any more: it would remove the new database with nothing left to put back.
    kept.discard();
    // The dump has been loaded into the server, so a leftover file costs only space and gives a
    // warning.
    if (Path_Destroy(dumpfile))
        message_print(MSG_DEBUG, "Removed file DBdump.\n");
    else
        message_print(MSG_WARNING, "Cannot remove file DBdump\n");
    message_print(MSG_DEBUG, "Successfully restore database.\n");
    // A failure here is reported, but the restored database stays in place.
    if (!kivdbunpr_unprotect(target)) {
        message_print(MSG_ERROR, "Database unprotect failed for %s.\n", target.c_str());
        return false;
    }
    if (dbu_is_open()) dbu_close();
    message_print(MSG_OUT, "Database restore successfully.\n");
    return true;
}
