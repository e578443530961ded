// Database creation.
#include "kivdb/create.h"

#include <unistd.h>

#include <optional>

#include "base/filesys.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/product.h"
#include "dbi/accattr.h"
#include "dbutil/dbdir.h"
#include "dbutil/dbtbl.h"
#include "dbutil/dbu.h"
#include "dbutil/kstdbut.h"
#include "dbutil/tablem.h"
#include "emi/console.h"
#include "kestrion/sqlrt.h"
#include "kivdb/admin.h"
#include "kivdb/info.h"
#include "kivdb/protect.h"
#include "kivdb/remove.h"
#include "kivdb/undo.h"
#include "platform/fs.h"

namespace {

// Printed by canceled(). The text after it belongs to stop_requested(), whose callers go on to
// drop a server database that has just been made.
constexpr const char* kCanceled = "Database create canceled.\n";
constexpr const char* kCanceledCleaning = "Database create canceled.  Cleaning up.\n";

// Polls for a stop request and prints the message itself, so a caller only has to return false. It
// cleans up nothing: in build() that false leads kivdbcr_create to call undo().
bool canceled() {
    if (!Interrupt_occurred()) return false;
    message_print(MSG_ERROR, "%s", kCanceled);
    return true;
}

// What this run made, so that a failure removes exactly that.
class Creation {
public:
    // Only records names and touches nothing on disk. The existing flag later decides whether
    // undo() may clear the whole directory or has to take back single files.
    Creation(std::string_view dbpath, bool existing)
        : path_(dbpath), dbdir_(Path_AddName(dbpath, DBDIR_DB)), existing_(existing) {}

    const std::string& path() const { return path_; }
    const std::string& dbdir() const { return dbdir_; }
    std::string file(const char* name) const { return Path_AddName(dbdir_, name); }

    // These flags are raised after their step has succeeded, apart from kestriondb_made, which
    // build() raises just before Kstdbcr_create because that call can fail after it has written
    // the file. A new step in build() needs its own flag here and its own line in undo().
    bool path_made = false;
    bool dbdir_made = false;
    bool dbinfo_saved = false;  // db/DBINFO was renamed to db/DBINFO.sav
    bool dbinfo_made = false;
    bool kestriondb_made = false;
    bool dbmode_made = false;  // written where there was none
    bool lock_made = false;
    bool timetag_made = false;
    // Stays false when Kstdbcr_create fails, since that function drops its own half-made database
    // before it returns.
    bool server_db = false;                     // the server database is ours to drop
    std::optional<std::string> old_kestriondb;  // what it held before, when it existed

    // Sets db/DBINFO aside; false after the message.
    bool save_dbinfo() {
        std::string from = file(DBDIR_DBINFO), to = from + ".sav";
        // A directory without a DBINFO has nothing to set aside. That counts as success, and
        // dbinfo_saved stays false so that undo() does not look for a .sav file.
        if (!Path_IsThere(from)) return true;
        if (::rename(from.c_str(), to.c_str()) != 0) {
            message_print(MSG_ERROR, "Could not rename %s to %s\n", from.c_str(), to.c_str());
            return false;
        }
        message_print(MSG_OUT, "Rename %s to %s\n", from.c_str(), to.c_str());
        // Two places depend on this flag: undo() renames the .sav file back, and kivdbcr_create
        // deletes it after a success.
        dbinfo_saved = true;
        return true;
    }

    // Undoes the run; nothing that was there before is removed.
    void undo() {
        // A path that this run created holds nothing older, so one cleanup call covers it and the
        // flags of the single files are not consulted. Which cleanup is chosen depends only on
        // whether there is a server database to drop.
        if (!existing_ && path_made) {
            if (server_db)
                kivdbcr_cleanup(KIVDB_CLEAN_ALL, path_);
            else
                kivdbcr_cleanup(KIVDB_CLEAN_FILES, path_);
            return;
        }
        // From here on the directory was there before the run. The drop comes before db/kestriondb
        // is put back or removed, so it runs while that file still names the new database.
        if (server_db) kivdbcr_cleanup(KIVDB_CLEAN_DROP, path_);
        // A time tag, lock or dbmode file that was there before the run has left its flag false
        // and so survives.
        if (timetag_made) ::unlink(Path_AddName(path_, DBDIR_TIMETAG).c_str());
        if (lock_made) ::unlink(file(DBLOCK).c_str());
        if (dbmode_made) ::unlink(file(DBDIR_DBMODE).c_str());
        std::string kdb = file(DBDIR_KESTRIONDB);
        // Kstdbcr_create replaces the whole file, so an earlier one is restored from the text kept
        // in memory. If the run failed before build() looked at the file, neither condition holds
        // and it is left alone.
        if (old_kestriondb)
            fs_replace_file(kdb, *old_kestriondb, 0600);
        else if (kestriondb_made)
            ::unlink(kdb.c_str());
        // Renaming the saved file back also replaces the DBINFO written by this run, so no
        // separate unlink is needed. The new file is deleted only where there was no earlier one.
        if (dbinfo_saved) {
            std::string from = file(DBDIR_DBINFO) + ".sav", to = file(DBDIR_DBINFO);
            if (::rename(from.c_str(), to.c_str()) == 0)
                message_print(MSG_OUT, "Rename %s back to %s\n", from.c_str(), to.c_str());
            else
                message_print(MSG_ERROR, "Could not rename  %s back to %s\n", from.c_str(),
                              to.c_str());
        } else if (dbinfo_made) {
            ::unlink(file(DBDIR_DBINFO).c_str());
        }
        // rmdir removes only an empty directory, so this has to follow the unlinks above. If
        // anything else lies in db, the directory stays.
        if (dbdir_made) ::rmdir(dbdir_.c_str());
    }

private:
    std::string path_, dbdir_;
    bool existing_;
};

// db/DBINFO of a new database.
bool write_dbinfo(const Creation& c, const std::string& host, const std::string& kind) {
    message_print(MSG_DEBUG, "Creating DBINFO file.\n");
    // HOSTNAME and ORHOST start out equal, and kivdb_info_set can change each alone. DBPATH fits
    // on one line because valid_target has refused a path with a line end. VERSION, PLATFORM and
    // DATABASE are read back by kivdb_readable_here before a dump.
    std::vector<std::string> lines = {
        "VERSION=" + prod_GetVersion(0),
        "PLATFORM=WINDOWS_NT",
        "DATABASE=" + kind,
        "HOSTNAME=" + host,
        "ORHOST=" + host,
        "DBPATH=" + c.path(),
    };
    for (const auto& l : lines) message_print(MSG_DEBUG, "%s\n", l.c_str());
    return kivdb_info_write_file(c.file(DBDIR_DBINFO), lines);
}

// A limit of 8.3 gives the lines FILELIMIT=8.3 and CASE=LOWER, while nullptr gives the CASE line
// alone. The missing line is not an error later: from_file reports it as NONE.
bool write_dbmode(const Creation& c, const char* filelimit) {
    message_print(MSG_DEBUG, "Creating dbmode.inf file.\n");
    std::vector<std::string> lines;
    if (filelimit) lines.push_back(std::string("FILELIMIT=") + filelimit);
    lines.push_back("CASE=LOWER");
    return kivdb_info_write_file(c.file(DBDIR_DBMODE), lines);
}

// Prints its own failure message. Callers raise path_made or dbdir_made only after a true result,
// so undo() does not remove a directory that this run failed to make.
bool make_secure_dir(const std::string& dir) {
    if (FileSys_MakeSecureDir(dir.c_str(), 0)) return true;
    message_print(MSG_ERROR, "Cannot create directory %s.\n", dir.c_str());
    return false;
}

// The checks that need nothing but the arguments and the file system.
bool valid_target(std::string_view dbpath, const KivdbCreate& how) {
    // A string_view need not end in a null character, and the C-style calls and %s formats below
    // need one that does.
    std::string p(dbpath);
    // The path is recorded as one line of the info file.
    if (kivdb_has_line_end(dbpath)) {
        message_print(MSG_ERROR, "Path specified for database holds a line end: %s\n", p.c_str());
        return false;
    }
    if (!fs_is_local(p.c_str())) {
        message_print(MSG_ERROR, "Path specified for database is not on an NTFS drive: %s\n",
                      p.c_str());
        return false;
    }
    if (!Path_IsValidFileLimit(how.filelimit)) {
        message_print(MSG_ERROR, "File limit specified is invalid (%s), should be of form '%s'.\n",
                      how.filelimit, "<file_length>.<ext_length>");
        return false;
    }
    // A well-formed limit must also be met by the database path itself. Without a limit there is
    // nothing to compare.
    if (how.filelimit && !Path_FitsFileLimit(dbpath, how.filelimit)) {
        message_print(MSG_ERROR, "File name specified (%s) does not conform to file limit (%s).\n",
                      p.c_str(), how.filelimit);
        return false;
    }
    // The stop request is looked at last. Nothing has been made at this point, so false needs no
    // cleanup, whichever reason it stands for.
    return !canceled();
}

// Fills server and host by one of two routes: a named server has its host looked up, while the
// default server comes with its host as a pair. After false the message has been printed and the
// two strings must not be used.
bool resolve_server(const KivdbCreate& how, const std::string& kind, std::string& server,
                    std::string& host) {
    if (how.server) {
        server = how.server;
        auto h = Kstdbut_server_host(server);
        if (!h) {
            message_print(MSG_ERROR, "Cannot get hostname for database server %s.\n",
                          server.c_str());
            return false;
        }
        host = *h;
        return true;
    }
    if (kind != "kestrion" && kind != "oracle") {
        message_print(MSG_ERROR, "Unknown database vendor: %s.\n", kind.c_str());
        return false;
    }
    auto dflt = Kstdbut_dflt_server();
    if (!dflt) {
        message_print(MSG_ERROR,
                      "Cannot get default database server.  Please specify /server option.\n");
        return false;
    }
    server = dflt->server;
    host = dflt->host;
    return true;
}

// Refuses a server database that is already there, before any file of the
// directory is touched.
bool server_database_absent(const std::string& server, std::string_view dbpath) {
    // Kstdbcr_create derives the name from the same path and server, so both functions ask about
    // the same database.
    auto name = Kstdbut_create_database_name(dbpath, server);
    if (!name) {
        message_print(MSG_ERROR, "The name '%s' is not a valid database name.\n",
                      Path_GetNameLast(dbpath).c_str());
        return false;
    }
    // This has to come before the query below, which needs the connection information that is set
    // here.
    if (!Kstdbut_setup_server(server)) {
        message_print(MSG_ERROR,
                      "Cannot create database %s since information needed to connect to the "
                      "database server %s cannot be set.\n",
                      std::string(dbpath).c_str(), server.c_str());
        return false;
    }
    message_print(MSG_DEBUG, "Checking that database %s does not exist...\n", name->c_str());
    bool failed = false;
    if (Kstdbcr_exists(*name, failed)) {
        message_print(MSG_ERROR, "Database %s already exists.\n", name->c_str());
        return false;
    }
    // Kstdbcr_exists also returns false when it could not find out, so "not found" lets the
    // creation go on only if the check itself worked. The error has then been reported already.
    return !failed;
}

// Keeps the earlier content so that undo() can write it back. An empty file gives an empty string,
// which is not the same as nullopt: the first is restored as an empty file, the second means there
// is nothing to restore.
std::optional<std::string> read_if_there(const std::string& file) {
    if (!Path_IsFile(file)) return std::nullopt;
    std::FILE* f = std::fopen(file.c_str(), "re");
    if (!f) return std::nullopt;
    std::string text;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

// The steps after the checks; false after the message, with c recording
// what was made.
bool build(Creation& c, const KivdbCreate& how, const std::string& server, const std::string& host,
           const std::string& kind) {
    const std::string& p = c.path();
    // The outer directory comes first because db lies inside it. For an existing path
    // kivdbcr_create has already seen to the db directory.
    if (!how.existing) {
        message_print(MSG_DEBUG, "Creating directory %s.\n", p.c_str());
        if (!make_secure_dir(p)) return false;
        c.path_made = true;
        if (!make_secure_dir(c.dbdir())) return false;
        c.dbdir_made = true;
    }
    // Stop requests are polled between steps, so that a step is either finished and flagged or not
    // begun when undo() runs.
    if (canceled()) return false;
    if (!write_dbinfo(c, host, kind)) return false;
    c.dbinfo_made = true;
    // An existing directory keeps the dbmode file it has. The flag then stays false, and undo()
    // leaves that file alone as well.
    if (!how.existing || !Path_IsThere(c.file(DBDIR_DBMODE))) {
        if (!write_dbmode(c, how.filelimit)) return false;
        c.dbmode_made = true;
    }
    if (canceled()) return false;
    // Must be read before kivdbpr_protect: afterwards a lock file that was already there could not
    // be told from a new one, and undo() would remove a protection that this run did not set.
    bool was_protected = Path_IsFile(c.file(DBLOCK));
    if (!kivdbpr_protect(p)) {
        message_print(MSG_ERROR, "Database protect failed for %s.\n", p.c_str());
        return false;
    }
    c.lock_made = !was_protected;
    if (canceled()) return false;
    // Taken before Kstdbcr_create overwrites the file, as this is the only copy that undo() can
    // restore from.
    c.old_kestriondb = read_if_there(c.file(DBDIR_KESTRIONDB));
    c.kestriondb_made = true;
    const char* space = how.dbspace ? how.dbspace : KIVDB_DEFAULT_DBSPACE;
    if (!Kstdbcr_create(server, p, space, how.empty, how.files_only)) {
        message_print(MSG_ERROR, "Database create failed.\n");
        return false;
    }
    // With files_only no server database was made, so undo() must not try to drop one.
    c.server_db = !how.files_only;
    if (canceled()) return false;
    message_print(MSG_DEBUG, "Creating _timetag file.\n");
    std::string timetag = Path_AddName(p, DBDIR_TIMETAG);
    // Looked up before the marker is made, for the same reason as the lock file above: only a new
    // time tag may be removed by undo().
    bool had_timetag = Path_IsThere(timetag);
    if (!kivdb_make_marker(timetag)) {
        message_print(MSG_ERROR, "Cannot create timetag file.\n");
        return false;
    }
    c.timetag_made = !had_timetag;
    if (!FileSys_MakeFileSecure(timetag.c_str(), 0)) {
        message_print(MSG_ERROR, "Failed to make file secure: %s.\n", timetag.c_str());
        return false;
    }
    // An empty database stays protected for the loader that fills it.
    if (!how.empty && !kivdbunpr_unprotect(p)) {
        message_print(MSG_ERROR, "Database unprotect failed for %s.\n", p.c_str());
        return false;
    }
    return true;
}

}  // namespace

// The refusals up to the Creation object leave the directory as it was, so they return without
// undo(). From build() on, a failure has to go through undo(), which takes back what the flags
// record.
bool kivdbcr_create(std::string_view dbpath, const KivdbCreate& how) {
    // This word becomes the DATABASE line of DBINFO. When no server is named, it must also be
    // kestrion or oracle for resolve_server to go on.
    std::string kind = Kstdbut_server_user();
    if (!kivdbut_admit(KivdbDriver::Create)) return false;
    std::string p(dbpath);
    if (p.empty()) {
        message_print(MSG_ERROR, "A path is required for the database.\n");
        return false;
    }
    if (!kivdbut_check_database_name(p)) {
        message_print(MSG_ERROR, "The name '%s' is not a valid database name.\n",
                      Path_GetNameLast(p).c_str());
        return false;
    }
    // A relative path would be recorded relative to nothing.
    if (!Path_IsAbsolute(p)) {
        message_print(MSG_ERROR, "Path specified for database is not a UNC path: %s\n", p.c_str());
        return false;
    }
    // Only the last part of the path is created by this driver, so the parent must already be a
    // directory. Missing levels above it are not filled in.
    std::string parent = Path_RemoveNameLast(p);
    if (!Path_IsDir(parent)) {
        message_print(MSG_ERROR, "Parent directory does not exist: %s.\n", parent.c_str());
        return false;
    }
    if (Path_IsThere(p)) {
        if (!how.existing) {
            message_print(MSG_ERROR, "Database path already exists: %s.\n", p.c_str());
            return false;
        }
        message_print(MSG_OUT, "Database path %s exists.\n", p.c_str());
    }
    if (!valid_target(p, how)) return false;
    std::string server, host;
    if (!resolve_server(how, kind, server, host)) return false;
    if (!server_database_absent(server, p)) return false;

    Creation c(p, how.existing);
    if (how.existing) {
        // An existing db directory has its DBINFO moved aside before the new one is written. If
        // only the outer directory is there, db is made and flagged here, because build() makes it
        // only for a new path. If either step fails, nothing has changed yet and no undo is
        // needed.
        if (Path_IsDir(c.dbdir())) {
            if (!c.save_dbinfo()) return false;
        } else {
            if (!make_secure_dir(c.dbdir())) return false;
            c.dbdir_made = true;
        }
    }
    message_print(MSG_OUT, "Creating %s database %s.\n", KIVDB_PRODUCT, p.c_str());
    message_print(MSG_DEBUG,
                  "Server=%s, hostname=%s, path=%s, dbspace=%s, filelimit=%s, empty=%d.\n",
                  server.c_str(), host.c_str(), p.c_str(), how.dbspace ? how.dbspace : "NULL",
                  how.filelimit ? how.filelimit : "NULL", how.empty ? 1 : 0);
    if (!build(c, how, server, host, kind)) {
        c.undo();
        return false;
    }
    // The saved file is the only copy of the earlier DBINFO, so it is kept until the whole
    // creation has succeeded.
    if (c.dbinfo_saved) ::unlink((c.file(DBDIR_DBINFO) + ".sav").c_str());
    message_print(MSG_OUT, "Database create succeeded.\n");
    return true;
}

// Finds out by trying to open the database. The name enters the statement unquoted, so callers
// pass one built by Kstdbut_create_database_name.
bool Kstdbcr_exists(const std::string& name, bool& failed) {
    failed = false;
    int status = 0, isam = 0;
    if (dbu_exec_rc("database " + name, &status, &isam)) {
        // The successful statement has left that database open, and it must not stay so for the
        // statements that follow.
        Kstdbcr_close_database();
        return true;
    }
    // Just one error code means that the database is absent. Any other, such as one from a server
    // that cannot be reached, leaves the question open and is passed on through failed.
    if (status != SQLE_NO_DATABASE) {
        dbu_sqlerr("Kstdbcr_create");
        failed = true;
    }
    return false;
}

// Reports its own failure. drop_new ignores the result, because the drop is tried either way.
bool Kstdbcr_close_database() {
    int status = 0, isam = 0;
    if (dbu_exec_rc("close database", &status, &isam)) return true;
    message_print(MSG_ERROR, "Failed to close database.\n");
    return false;
}

namespace {

// Drops the half-made server database; Ctrl-C no longer stops anything.
bool drop_new(const std::string& name) {
    kivdb_begin_undo();
    // Closed first, so that the drop is not issued from inside the database it removes.
    Kstdbcr_close_database();
    Kstdbdl_drop_database(name);
    // The result is always false, which lets a caller clean up and fail in one return statement.
    return false;
}

// The counterpart of canceled() for the time when the new server database exists. It only reports,
// so the caller must still reach drop_new.
bool stop_requested() {
    if (!Interrupt_occurred()) return false;
    message_print(MSG_ERROR, "%s", kCanceledCleaning);
    return true;
}

// The tables and the control rows of the new open database: its release,
// its path, its schema version and the default accelerated attributes.
bool fill(const std::string& path) {
    message_print(MSG_DEBUG, "Creating %s Database tables.\n", KIVDB_PRODUCT);
    if (!create_table_all()) {
        message_print(MSG_ERROR, "Failed to create database tables\n");
        return false;
    }
    if (stop_requested()) return false;
    message_print(MSG_DEBUG, "Updating control table.\n");
    // The chain ends at the first update that fails, so the later ones are not tried, and failure
    // then holds the message to print. It is nullptr only when all three updates went through.
    const char* failure = !dbu_set_dbversion(prod_GetVersion(0))
                              ? "Failed to update control table with version.\n"
                          : !dbu_set_dbpath(path) ? "Failed to update control table with path.\n"
                          : !dbu_set_schema_version(prod_GetVersion(1))
                              ? "Failed to update control table with version.\n"
                              : nullptr;
    if (failure) {
        message_print(MSG_ERROR, "%s", failure);
        return false;
    }
    if (!dbu_reset_default_acc_keys()) {
        message_print(MSG_ERROR, "Failed to set builtin acckey attributes.\n");
        return false;
    }
    return true;
}

}  // namespace

// Has two stages: the db/kestriondb file, then the server database. Once "create database" has
// succeeded, every failing exit drops the database again, but the file is left for the caller,
// which knows what it held before.
bool Kstdbcr_create(std::string_view server, std::string_view dbpath, std::string_view dbspace,
                    bool empty, bool files_only) {
    std::string p(dbpath), srv(server), space(dbspace);
    if (Path_GetNameLast(p).empty()) {
        message_print(MSG_ERROR, "Path_GetNameLast failed on %s\n", p.c_str());
        return false;
    }
    // The setup and the name check are repeated here because the header offers this function as an
    // entry point of its own.
    if (!Kstdbut_setup_server(srv)) {
        message_print(MSG_ERROR,
                      "Cannot create database %s since information needed to connect to the "
                      "database server %s cannot be set.\n",
                      p.c_str(), srv.c_str());
        return false;
    }
    auto name = Kstdbut_create_database_name(p, srv);
    if (!name || !kivdbut_check_database_name(p)) {
        message_print(MSG_ERROR, "The name '%s' is not a valid database name.\n",
                      Path_GetNameLast(p).c_str());
        return false;
    }
    std::string kdb = Path_AddName(Path_AddName(p, DBDIR_DB), DBDIR_KESTRIONDB);
    message_print(MSG_DEBUG, "Creating %s file.\n", DBDIR_KESTRIONDB);
    // The database name is the first line, and the whole file is replaced. The mode 0600 limits it
    // to its owner.
    if (!fs_replace_file(kdb, *name + "\nturbo\nkdsoctcp\n", 0600)) {
        message_print(MSG_ERROR, "Cannot open file %s.\n", kdb.c_str());
        return false;
    }
    // The server has not been asked to create anything at this point. build() therefore leaves
    // server_db false for such a run.
    if (files_only) return true;
    if (space.empty()) space = KIVDB_DEFAULT_DBSPACE;
    // The dbspace enters the statement as it stands.
    if (!kstdbut_valid_name(space)) {
        message_print(MSG_ERROR, "The dbspace '%s' does not exist on the server.\n", space.c_str());
        return false;
    }
    message_print(MSG_DEBUG, "Checking that database %s does not exist...\n", name->c_str());
    if (canceled()) return false;
    bool failed = false;
    // Asked again right before the statement, since time has passed since the first check. This
    // exit must not drop anything, because the database found here was not made by this run.
    if (Kstdbcr_exists(*name, failed)) {
        message_print(MSG_ERROR, "Database %s already exists.\n", name->c_str());
        return false;
    }
    if (failed || canceled()) return false;
    message_print(MSG_OUT, "Creating KESTRION database %s in dbspace %s.\n", name->c_str(),
                  space.c_str());
    // For the name shop and the default dbspace this reads "create database shop in kiv with log".
    // Both words enter it unquoted, which is why they were checked above.
    std::string text = "create database " + *name + " in " + space + " with log";
    int status = 0, isam = 0;
    if (!dbu_exec_rc(text, &status, &isam)) {
        if (isam == ISAM_NO_DBSPACE)
            message_print(MSG_ERROR, "The dbspace '%s' does not exist on the server.\n",
                          space.c_str());
        message_print(MSG_DEBUG, "The SQL command \"%s\" failed with error number %d (ISAM %d)\n",
                      text.c_str(), status, isam);
        return false;
    }
    // From this line on the server database exists, so each failure has to leave through a drop.
    if (stop_requested()) return drop_new(*name);
    if (!fill(p)) return drop_new(*name);
    // An empty database is finished after its tables and control rows. Otherwise the order
    // matters: the model's rows go in first, the indexes are then built over them, and the
    // sequence numbers are set once those rows are there.
    if (!empty) {
        message_print(MSG_OUT, "Creating %s root model.\n", KIVDB_PRODUCT);
        if (stop_requested()) return drop_new(*name);
        if (!Kstdbcr_load_default_model()) {
            message_print(MSG_ERROR, "Failed to load %s default model.\n", KIVDB_PRODUCT);
            return drop_new(*name);
        }
        if (stop_requested()) return drop_new(*name);
        message_print(MSG_DEBUG, "Creating database indices.\n");
        if (!create_index_all()) {
            message_print(MSG_ERROR, "Failed to create indices.\n");
            return drop_new(*name);
        }
        message_print(MSG_DEBUG, "About to set next sequence number for all tables.\n");
        if (!dbtbl_set_serial_start_all()) {
            message_print(MSG_ERROR, "Failed to set next sequence number for all tables.\n");
            return drop_new(*name);
        }
        message_print(MSG_DEBUG, "Successfully set next sequence number for all tables.\n");
    }
    message_print(MSG_DEBUG, "Closing database.\n");
    if (!Kstdbcr_close_database()) {
        // drop_new is not used here, as it would begin with the close that has just failed.
        Kstdbdl_drop_database(*name);
        return false;
    }
    return true;
}
