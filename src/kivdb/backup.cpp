// The backup and restore drivers.
#include "kivdb/backup.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/product.h"
#include "dbutil/dbu.h"
#include "dbutil/dbuproc.h"
#include "dbutil/kstdblock.h"
#include "dbutil/kstdbut.h"
#include "emi/console.h"
#include "kivdb/admin.h"
#include "kivdb/archive.h"
#include "kivdb/backup_stream.h"
#include "kivdb/check.h"
#include "kivdb/create.h"
#include "kivdb/info.h"
#include "kivdb/protect.h"
#include "kivdb/remove.h"
#include "kivdb/standby.h"
#include "platform/process.h"

namespace {

constexpr const char* kBackupCanceled = "Database backup canceled.\n";
constexpr const char* kRestoreCanceled = "Database restore canceled.\n";

bool same_text_ci(std::string_view a, std::string_view b) {
    // The sizes are compared first, which keeps a prefix from matching and bounds the comparison,
    // as a string_view need not end in a zero.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Releases the backup's lock transaction when the backup ends early.
struct BackupLock {
    // Negative means that no lock is held: before dbu_lock, after a release, when locking failed,
    // and throughout a backup from a standby.
    int level = -1;
    std::string name;
    // Can be called more than once. The level is cleared before the result is looked at, so a
    // later call, including the destructor's, returns true without unlocking again, and a failed
    // unlock is reported once.
    bool release() {
        if (level < 0) return true;
        bool ok = dbu_unlock(level);
        level = -1;
        if (!ok)
            message_print(MSG_ERROR,
                          "Could not unlock database %s.  The backup did not complete "
                          "successfully.\n",
                          name.c_str());
        return ok;
    }
    // A destructor can't report its result to the caller, so the normal path calls release()
    // itself and uses the answer.
    ~BackupLock() { release(); }
};

// Runs twice in a backup with a synced copy: first without update while the database is still in
// use, then with update under the lock, which picks up what changed in between.
bool sync_files(const std::string& dbpath, const std::string& copy, bool update) {
    auto bin = prod_GetBindir();
    std::string program = Path_AddName(bin.value_or(""), "kiv_sync_files");
    std::vector<std::string> argv{program};
    if (update) argv.push_back("-d");
    argv.push_back(dbpath);
    argv.push_back(copy);
    message_print(MSG_DEBUG, "About to execute command: %s\n", plat_join_command(argv).c_str());
    message_print(MSG_OUT, update ? "Re-syncing %s to %s.\n" : "Pre-syncing %s to %s.\n",
                  dbpath.c_str(), copy.c_str());
    auto status = plat_run(argv);
    // A program that gave no status is treated like one that ended with an error.
    if (!status || *status != 0) {
        message_print(MSG_ERROR, "Unable to sync %s to %s.\n", dbpath.c_str(), copy.c_str());
        return false;
    }
    // The copy has an options directory afterwards whether or not the database had one to bring
    // over.
    std::string options = Path_AddName(copy, "options");
    if (!Path_IsDir(options) && !Path_Create(options, 0700)) {
        message_print(MSG_ERROR, "Cannot create directory %s.\n", options.c_str());
        return false;
    }
    return true;
}

// The archive at file, with the dump written into it as it runs.
bool archive(const std::string& dbpath, const std::string& file, const std::string& name,
             bool no_files, const std::string& copy, BackupLock& lock) {
    std::string last = Path_GetNameLast(dbpath);
    std::string parent = Path_RemoveNameLast(file);
    if (!Path_IsDir(parent)) {
        message_print(MSG_ERROR, "Parent backup file directory does not exist: %s.\n",
                      parent.c_str());
        return false;
    }
    // A directory as the target gets a file named after the database: "/bk" with the database
    // "/d/sales" gives "/bk/sales.sbk".
    std::string target = Path_IsDir(file) ? Path_AddName(file, last + ".sbk") : file;
    if (Path_IsThere(target)) {
        // Only a writable regular file may be replaced. A directory of that name, such as an
        // existing "sales.sbk/", ends the backup before the dump is started.
        if (!Path_IsFile(target) || !Path_IsWritable(target)) {
            message_print(MSG_ERROR,
                          "A file or directory named %s already exists and is not writeable.\n",
                          target.c_str());
            return false;
        }
        message_print(MSG_OUT, "File %s already exists.  It will be recreated.\n", target.c_str());
    }
    auto dump = dbu_dbutil_program("kivdb_dump_kst", "backup");
    if (!dump) return false;
    // With a synced copy the member files are read from there, while the dump still comes from the
    // server.
    std::string base = copy.empty() ? dbpath : copy;
    // The dump goes into the archive as it is written, between the members
    // listed before and after it.
    auto list = kivdb_backup_members(no_files);
    auto at = std::find_if(list.begin(), list.end(),
                           [](const char* m) { return std::string_view(m) == "DBdump"; });
    auto before = kivdb_build_file_list(base, {list.begin(), at}, "backup");
    // Skips DBdump itself, and adds nothing when it wasn't found, so the range can't start past
    // the end. For the list {BKINFO, DBdump} the first half is BKINFO and the second is empty.
    auto after = kivdb_build_file_list(base, {at + (at != list.end()), list.end()}, "backup");
    if (!before || !after) return false;
    message_print(MSG_OUT, "\nBackup database %s to file %s\n\n",
                  Path_AddName(dbpath, "db").c_str(), target.c_str());
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "%s", kBackupCanceled);
        return false;
    }
    // Handed to the archive writer for the moment the dump is finished. With a synced copy the
    // remaining members no longer come from the live database, so its users can go on. Without one
    // the files are still read from the database directory, and the lock stays until backup_locked
    // releases it.
    auto dumped = [&]() {
        if (copy.empty() || lock.level < 0) return true;
        message_print(MSG_OUT, "unlocking database after dump.\n");
        // A failed unlock is returned as a failure, so the archive writer learns of it.
        return lock.release();
    };
    bool ok =
        kivdb_write_backup_archive(base, *before, {*dump, name}, *after, target, dumped, "backup");
    // A backup leaves no dump file in the database directory, not even a
    // stale one.
    std::string dumpfile = Path_AddName(base, "DBdump");
    if (Path_IsThere(dumpfile) && !Path_Destroy(dumpfile))
        message_print(MSG_WARNING, "Could not remove file %s\n", dumpfile.c_str());
    if (ok)
        message_print(MSG_OUT, "\nDatabase %s backup to file %s\n", dbpath.c_str(), target.c_str());
    return ok;
}

// The order is fixed: connect, lock, re-sync the copy, write the archive, unlock, disconnect. The
// dump and the files agree with each other because the re-sync or the direct reading happens under
// the lock.
bool backup_locked(const std::string& dbpath, const KivdbServerCopy& source,
                   const std::string& file, bool no_files, const std::string& copy) {
    // The connection goes to the server that holds the copy.
    if (source.standby ? !Kstdbut_setup_server(source.server) : !kstdbut_init_db(dbpath)) {
        message_print(MSG_ERROR,
                      "Cannot backup database %s since information needed to connect to the "
                      "database server cannot be set.\n",
                      dbpath.c_str());
        return false;
    }
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "%s", kBackupCanceled);
        return false;
    }
    // Declared before the lock is taken, so the returns below, after a failed re-sync or an
    // interrupt, give it back through the destructor.
    BackupLock lock;
    lock.name = source.name;
    if (source.standby) {
        // Nobody writes a standby's copy: its server refuses every write, and
        // its follower puts a new version of the whole file in place, which
        // the dump, reading the version it opened, never sees. There is no
        // lock to take, and the primary's users are not stopped.
        message_print(MSG_OUT, "Backing up the copy of %s on the standby server %s.\n",
                      dbpath.c_str(), source.server.c_str());
    } else {
        // Sent before the lock is requested, so the users hear of it before they are held up.
        Kstdbut_send_lock_message(dbpath, "backup");
        lock.level = dbu_lock(source.name.c_str());
        // The negative level stays in lock, whose release then does nothing.
        if (lock.level < 0) {
            message_print(MSG_ERROR,
                          "Could not lock database %s, backup cannot complete.  Exiting kivdb "
                          "backup command.\n",
                          source.name.c_str());
            return false;
        }
    }
    // Must come after the lock: files that changed since the first sync would otherwise be missing
    // from the copy or not match the dump.
    if (!copy.empty() && !sync_files(dbpath, copy, true)) return false;
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "%s", kBackupCanceled);
        return false;
    }
    bool ok = archive(dbpath, file, source.name, no_files, copy, lock);
    // release() stands first so that it runs after a failed archive too. If the callback already
    // gave the lock back, this call returns true and leaves ok as it was.
    ok = lock.release() && ok;
    // Comes after the unlock, since the lock is a transaction that needs the connection.
    if (dbu_is_open()) dbu_close();
    return ok;
}

}  // namespace

bool kivdbba_backup(std::string_view dbpath_in, std::string_view file_in, const KivdbBackup& how) {
    std::string dbpath(dbpath_in);
    auto name = Kstdbut_get_dbname(dbpath);
    if (!name) {
        message_print(MSG_ERROR, "Cannot get database name for %s.  The backup cannot continue.\n",
                      dbpath.c_str());
        return false;
    }
    std::string last = Path_GetNameLast(dbpath);
    // The server recorded for the database. It goes into BKINFO even when the copy is read from a
    // standby, whose name is in source.
    auto server = Kstdbut_db_server(dbpath);
    if (!server) {
        message_print(MSG_ERROR, "Database name %s does not contain server name.\n", name->c_str());
        return false;
    }
    // Which server's copy is read is settled before anything is checked or
    // written: a refused backup leaves the database as it was.
    auto source = kivdb_server_copy(dbpath, "backup");
    if (!source) return false;
    // A failed check doesn't stop the backup. The archive is still written, so there is something
    // to fall back on, but the final result is false.
    bool check_failed = false;
    if (!how.no_check && !kivdbch_check(dbpath, true)) {
        message_print(MSG_ERROR,
                      "Could not check database %s.  The backup will not complete successfully.\n",
                      dbpath.c_str());
        check_failed = true;
    }
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "The backup of %s has been canceled.\n", dbpath.c_str());
        return false;
    }
    if (!kivdbut_admit(KivdbDriver::Backup)) return false;
    if (!Path_IsDir(dbpath)) {
        message_print(MSG_ERROR, "Database path %s does not exist\n", dbpath.c_str());
        return false;
    }
    std::string copy;
    if (how.synced) {
        message_print(MSG_DEBUG, "synced_file_dir: %s\n", how.synced);
        copy = Path_AddName(how.synced, last);
        // Compared as text, in both forms: for the database "/d/sales", a sync directory of
        // "/d/sales" matches the first test and "/d" matches the second, because the name added to
        // it leads back to the database.
        if (dbpath == how.synced || dbpath == copy) {
            message_print(MSG_ERROR,
                          "Database path %s\n        Target sync file directory %s\n        Can "
                          "not be the same\n",
                          dbpath.c_str(), how.synced);
            return false;
        }
        message_print(MSG_DEBUG, "synced_file_dir_db: %s\n", copy.c_str());
    }
    std::string db = Path_AddName(dbpath, "db");
    if (!Path_IsDir(db)) {
        message_print(MSG_ERROR, "Database path %s does not exist\n", db.c_str());
        return false;
    }
    KivdbBackupInfo info;
    // The chain stops at the first value that can't be read, and one message covers all four.
    if (!kivdb_info(dbpath, INFO_VERSION, info.version) ||
        !kivdb_info(dbpath, INFO_PLATFORM, info.platform) ||
        !kivdb_info(dbpath, INFO_HOSTNAME, info.hostname) ||
        !kivdb_info(dbpath, INFO_DATABASE, info.database)) {
        message_print(MSG_ERROR, "Error retrieving information about database %s\n",
                      dbpath.c_str());
        return false;
    }
    if (!same_text_ci(info.platform, "WINDOWS_NT")) {
        message_print(MSG_ERROR,
                      "Incompatible database platform: %s\n  Expected database platform: %s\n",
                      info.platform.c_str(), "WINDOWS_NT");
        return false;
    }
    std::string release = prod_GetVersion(PROD_VERSION_RELEASE);
    // The whole release text must match apart from upper and lower case; a backup from a database
    // of another release is refused, not converted.
    if (!same_text_ci(info.version, release)) {
        message_print(MSG_ERROR, "Incompatible database version: %s\n  Expected version: %s\n",
                      info.version.c_str(), release.c_str());
        return false;
    }
    if (!same_text_ci(info.database, "kestrion") && !same_text_ci(info.database, "oracle")) {
        message_print(MSG_ERROR, "Cannot back up a database of kind %s.\n", info.database.c_str());
        return false;
    }
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "The backup of %s has been canceled.\n", dbpath.c_str());
        return false;
    }
    // The parent directory and the target are worked out from this path later, which a bare
    // relative name would not allow.
    auto file = Path_MakeAbsolute(file_in);
    if (!file) {
        message_print(MSG_ERROR, "Error making path absolute: %s\n", std::string(file_in).c_str());
        return false;
    }
    // The first, longer sync is done before the lock is taken, to keep the time under the lock
    // short.
    if (!copy.empty() && !sync_files(dbpath, copy, false)) return false;
    info.server = *server;
    info.dbpath = dbpath;
    info.no_files = how.no_files;
    // An empty format makes the writer record platform_independent.
    info.format = how.format ? how.format : "";
    // Written to the database directory and after the first sync, so with a synced copy it is the
    // second sync that takes it to where the archive reads its members.
    if (!kivdb_write_bkinfo(dbpath, info)) {
        message_print(MSG_ERROR, "Cannot create file %s.\n",
                      Path_AddName(dbpath, "BKINFO").c_str());
        return false;
    }
    // The backup stands before check_failed in the condition; the other way round, a failed check
    // would skip it.
    return backup_locked(dbpath, *source, *file, how.no_files, copy) && !check_failed;
}
