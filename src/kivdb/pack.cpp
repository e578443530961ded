// The pack and unpack drivers.
#include "kivdb/pack.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "base/path.h"
#include "base/product.h"
#include "dbutil/dbu.h"
#include "dbutil/dbuproc.h"
#include "dbutil/kstdbload.h"
#include "dbutil/kstdblock.h"
#include "dbutil/kstdbut.h"
#include "emi/console.h"
#include "kivdb/admin.h"
#include "kivdb/archive.h"
#include "kivdb/check.h"
#include "kivdb/connect.h"
#include "kivdb/create.h"
#include "kivdb/info.h"
#include "kivdb/keep.h"
#include "kivdb/protect.h"
#include "kivdb/target.h"

namespace {

constexpr const char* kPackCanceled = "Database pack canceled.\n";

// The sizes are compared first because a string_view need not end in a null character; the length
// then bounds the comparison within both texts.
bool same_ci(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The dump through kiv_zip into <dbpath>/DBdump.Z, then the archive.
bool pack_archive(const std::string& dbpath, const std::string& file_in, const std::string& name,
                  int level) {
    // Names the pack when only a directory is given. For the database /data/db1 and an empty file,
    // with /work as the current directory, the pack becomes /work/db1.cpk.
    std::string last = Path_GetNameLast(dbpath);
    std::string file = file_in;
    if (file != "-") {
        if (file.empty()) file = Path_GetCurrent();
        std::string parent = Path_RemoveNameLast(file);
        // A directory is accepted as it stands; a file path passes if its parent is a directory,
        // since the file itself need not exist yet.
        if (!Path_IsDir(file) && !Path_IsDir(parent)) {
            message_print(MSG_ERROR, "Parent packfile directory does not exist: %s.\n",
                          parent.c_str());
            return false;
        }
        if (Path_IsDir(file)) file = Path_AddName(file, last + ".cpk");
        // Tested after the directory has been turned into a file name, so that the name really
        // written is the one judged, and before the dump, so that a refusal costs no long run.
        if (Path_IsThere(file)) {
            if (!Path_IsFile(file) || !Path_IsWritable(file)) {
                message_print(MSG_ERROR,
                              "A file or directory named %s already exists and is not "
                              "writeable.\n",
                              file.c_str());
                return false;
            }
            message_print(MSG_OUT, "File %s already exists.  It will be recreated.\n",
                          file.c_str());
        }
    }
    // Both programs are looked up before DBdump.Z is created, so a missing one leaves nothing to
    // remove.
    auto dump = dbu_dbutil_program("kivdb_dump_kst", "pack");
    auto zip = dbu_util_program("kiv_zip", "pack");
    if (!dump || !zip) return false;
    std::string db = Path_AddName(dbpath, "db");
    if (file == "-")
        message_print(MSG_OUT, "\nPacking database %s to standard output.\n", db.c_str());
    else
        message_print(MSG_OUT, "\nPacking database %s to file %s\n\n", db.c_str(), file.c_str());
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "%s", kPackCanceled);
        return false;
    }
    std::string dumpz = Path_AddName(dbpath, "DBdump.Z");
    // O_TRUNC drops the content of a dump left by an earlier run, O_NOFOLLOW refuses a symbolic
    // link at this name, and mode 0600 keeps a newly created dump readable by its owner alone.
    int out = ::open(dumpz.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        message_print(MSG_ERROR, "Cannot create file %s.\n", dumpz.c_str());
        return false;
    }
    std::string lv = "-" + std::to_string(level);
    // Buffered messages are written out before the child programs start, so that they come ahead
    // of anything the children print.
    std::fflush(stdout);
    std::fflush(stderr);
    // Both stages are judged: a failed dump must not pass as a pack.
    bool ok = dbu_run_pipeline({{*dump, name}, {*zip, lv}}, -1, out, "pack");
    // Write errors such as a full disk may show up only at fsync or close, so either one turns the
    // dump into a failure. close runs even when fsync has failed, so the descriptor is released in
    // both cases.
    if (::fsync(out) != 0) ok = false;
    if (::close(out) != 0) ok = false;
    if (!ok)
        message_print(MSG_ERROR, "%s or %s failed during kivdb pack.\n", dump->c_str(),
                      zip->c_str());
    if (ok && Interrupt_occurred()) {
        message_print(MSG_OUT, "%s", kPackCanceled);
        ok = false;
    }
    if (ok) {
        // The dump has to lie complete in dbpath before the file list is built, because unpack
        // refuses an archive without a DBdump.Z member. An empty members result counts as a
        // failure, and the archive is then not written.
        auto members = kivdb_build_file_list(dbpath, kivdb_pack_members(), "pack");
        ok = members && kivdb_write_archive(dbpath, *members, file, level, "pack");
    }
    // Reached after success, failure and cancellation alike once the dump file has been opened. A
    // dump that cannot be removed gives a warning and does not change the result.
    if (!Path_Destroy(dumpz))
        message_print(MSG_WARNING, "Could not remove file %s\n", dumpz.c_str());
    if (ok) {
        if (file == "-")
            message_print(MSG_OUT, "\nDatabase %s packed to standard output.\n", dbpath.c_str());
        else
            message_print(MSG_OUT, "\nDatabase %s packed to file %s\n", dbpath.c_str(),
                          file.c_str());
    }
    return ok;
}

// Dump and archive are made under one lock, so the database-side dump and the files packed with it
// belong together. Once the lock is taken, the code runs on to the unlock below without an early
// return.
bool pack_locked(const std::string& dbpath, const std::string& file, int level) {
    auto name = kivdb_connect_database(dbpath, "pack");
    if (!name) return false;
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "%s", kPackCanceled);
        return false;
    }
    Kstdbut_send_lock_message(dbpath, "pack");
    int lock = dbu_lock(name->c_str());
    if (lock < 0) {
        message_print(MSG_ERROR,
                      "Could not lock database %s, pack cannot complete.  Exiting kivdb pack "
                      "command.\n",
                      name->c_str());
        return false;
    }
    // An interrupt that came while waiting for the lock skips the packing but still passes through
    // the unlock and the close.
    bool ok = !Interrupt_occurred() && pack_archive(dbpath, file, *name, level);
    // A failed unlock makes the pack count as failed, even if the archive has already been
    // written; that file stays where it is.
    if (!dbu_unlock(lock)) {
        message_print(MSG_ERROR,
                      "Could not unlock database %s.  The pack did not complete successfully.\n",
                      name->c_str());
        ok = false;
    }
    if (dbu_is_open()) dbu_close();
    return ok;
}

}  // namespace

bool kivdbpa_pack(std::string_view dbpath_in, std::string_view file_in, int level, bool check) {
    std::string dbpath(dbpath_in);
    if (!kivdbut_admit(KivdbDriver::Pack)) return false;
    std::string kind, protect;
    // Besides testing the database, this fills kind, which the next check needs.
    if (!kivdb_readable_here(dbpath, kind)) return false;
    if (!same_ci(kind, "kestrion") && !same_ci(kind, "oracle")) {
        message_print(MSG_ERROR, "Unrecognized database %s, cannot pack\n", kind.c_str());
        return false;
    }
    // A failed check is only remembered: packing goes on, and the result turns false at the end.
    bool check_failed = false;
    if (check && !kivdbch_check(dbpath, true)) {
        message_print(MSG_ERROR,
                      "Could not check database %s.  The pack will not complete successfully.\n",
                      dbpath.c_str());
        check_failed = true;
    }
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "%s", kPackCanceled);
        return false;
    }
    // Read before kivdbpr_protect is called, since afterwards the earlier state could no longer be
    // told. It decides at the end whether the database is unprotected again.
    if (!kivdb_info(dbpath, INFO_PROTECT, protect)) {
        message_print(MSG_ERROR, "Error retrieving information about database %s\n",
                      dbpath.c_str());
        return false;
    }
    message_print(MSG_DEBUG, "Database %s was %s before the processing\n", dbpath.c_str(),
                  protect.c_str());
    if (!kivdbpr_protect(dbpath)) {
        message_print(MSG_ERROR, "Cannot protect database %s.  Aborting pack.\n", dbpath.c_str());
        return false;
    }
    std::string file(file_in);
    bool ok = true;
    // "-" and the empty name are passed on unchanged, because pack_archive gives them their
    // meaning. A path that cannot be made absolute sets ok to false instead of returning, as the
    // database is already protected and must still go through the restoring step below.
    if (file != "-" && !file.empty()) {
        auto abs = Path_MakeAbsolute(file);
        if (!abs) message_print(MSG_ERROR, "Error making path absolute: %s\n", file.c_str());
        ok = abs.has_value();
        if (abs) file = *abs;
    }
    ok = ok && pack_locked(dbpath, file, level);
    // Whatever happened (an interrupt, a closed output pipe), the database
    // goes back to the protection it had.
    if (protect == "protected") {
        message_print(MSG_WARNING,
                      "The database %s was originally protected and has been left protected.\n",
                      dbpath.c_str());
    } else if (!kivdbunpr_unprotect(dbpath)) {
        message_print(MSG_ERROR, "Cannot unprotect database %s\n", dbpath.c_str());
        return false;
    }
    if (!ok || check_failed) return false;
    message_print(MSG_OUT, "%s is packed\n", dbpath.c_str());
    return true;
}

bool kivdbunp_unpack(std::string_view file_in, std::string_view target_in, const KivdbUnpack& how) {
    if (!kivdbut_admit(KivdbDriver::Unpack)) return false;
    std::string target(target_in), file(file_in);
    // The result has three cases: empty when the target is refused, true when the directory was
    // there already, false when it is new. The first ends the run; the other two decide whether an
    // old directory must be moved aside.
    KivdbTargetRules rules;
    rules.required_for = "unpack";
    rules.overwrite = how.overwrite;
    auto existed_at = kivdb_check_target(target, rules);
    if (!existed_at) return false;
    bool existed = *existed_at;
    // Declared at function level because file points into this directory when the pack comes from
    // standard input, and it is read again by the extraction and the vetting further down.
    KivdbTempDir spool;
    bool from_stdin = file == "-";
    if (from_stdin) {
        // Standard input can be read only once, but the archive is needed several times, for the
        // check, the extraction and the vetting. From here on the spooled copy is treated like a
        // named file.
        auto copy = spool.ok() ? kivdb_spool_stdin(spool.path()) : std::nullopt;
        if (!copy) return false;
        file = *copy;
    } else {
        auto abs = Path_MakeAbsolute(file);
        if (!abs) {
            message_print(MSG_ERROR, "Error making path absolute: %s\n", file.c_str());
            return false;
        }
        file = *abs;
        if (!Path_IsFile(file)) {
            message_print(MSG_ERROR, "Packfile does not exist: %s.\n", file.c_str());
            return false;
        }
        // The mark is searched for anywhere in the last name, so "db1.sbk.old" is refused as well
        // as "db1.sbk". A pack from standard input has no name to test.
        if (Path_GetNameLast(file).find(".sbk") != std::string::npos) {
            message_print(MSG_ERROR,
                          "%s was created by kivdb backup. Use kivdb restore to restore from "
                          "this backup file.\n",
                          file.c_str());
            return false;
        }
    }
    message_print(MSG_OUT, "Unpacking database %s.\n", target.c_str());
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "Database unpack canceled.\n");
        return false;
    }
    // The whole archive is read and vetted before the database is made.
    auto members = kivdb_check_archive(file, "unpack");
    if (!members) return false;
    // Without a dump there would be nothing to load, so this is settled while the target is still
    // untouched.
    bool has_dump = false;
    for (const auto& m : *members) has_dump = has_dump || kivdb_plain_member(m) == "DBdump.Z";
    if (!has_dump) {
        message_print(MSG_ERROR, "The pack file %s holds no database dump.\n",
                      from_stdin ? "from standard input" : file.c_str());
        return false;
    }
    auto chosen = kivdb_connect_server(target, how.server, "unpack");
    if (!chosen) return false;
    // The server that was really chosen is used from here on, since how.server may be null.
    // create.server points into this string, which must therefore outlive the create call.
    std::string server = *chosen;
    // The old directory goes aside whole and the new database is made
    // beside it, so that a failure at any step (a full disk, an interrupt)
    // leaves the old files as they were; what the archive does not hold
    // joins the new database at the end.
    KivdbKept kept;
    // The empty name and false mean that the directory is moved aside and no server database is
    // copied.
    if (existed && !kept.keep(target, "", false)) return false;
    KivdbCreate create;
    create.server = server.c_str();
    create.dbspace = how.dbspace;
    // Asks for an empty database, as its content comes from the dump loaded below.
    create.empty = true;
    // This return does not go through fail, which is defined later; the destructor of kept puts
    // the old directory back.
    if (!kivdbcr_create(target, create)) {
        message_print(MSG_ERROR, "Database create failed for database %s.\n", target.c_str());
        return false;
    }
    KivdbOwnFiles own(target);
    auto name = Kstdbut_get_dbname(target);
    // The order matters: what this run made at target must be gone before put_back can return the
    // old directory to the same path. A null text is for callers whose error has already been
    // reported.
    auto fail = [&](const char* text) {
        if (text) message_print(MSG_ERROR, "%s", text);
        kivdb_undo_target(target, false, {});
        kept.put_back();
        return false;
    };
    if (Interrupt_occurred()) return fail("Database unpack canceled.  Cleaning up.\n");
    if (!name) return fail("Cannot get database name for the new database.\n");
    if (from_stdin)
        message_print(MSG_OUT, "Extracting pack file from standard input.\n");
    else
        message_print(MSG_OUT, "Extracting pack file %s.\n", file.c_str());
    if (!kivdb_extract_archive(file, target, {}, "unpack")) {
        message_print(MSG_ERROR, "Cannot extract pack file %s\n", file.c_str());
        return fail(nullptr);
    }
    if (!own.vet(file)) return fail(nullptr);
    if (Interrupt_occurred()) return fail("Database unpack canceled.  Cleaning up.\n");
    message_print(MSG_DEBUG, "Packfile extracted successfully.\n");
    std::string dumpz = Path_AddName(target, "DBdump.Z");
    // Comes after the extraction, which is what brings DBdump.Z into target.
    if (!Kstdbut_load(target, server, dumpz, true)) return fail(nullptr);
    if (Interrupt_occurred()) return fail("Database unpack canceled.  Cleaning up.\n");
    // The point of no return: the kept copy is given up here, so fail must not be used below this
    // line. Later trouble, such as a failed unprotect, is reported but leaves the new database in
    // place.
    kept.discard();
    if (Path_Destroy(dumpz))
        message_print(MSG_DEBUG, "Removed file DBdump.Z.\n");
    else
        message_print(MSG_WARNING, "Cannot remove file DBdump.Z\n");
    message_print(MSG_DEBUG, "Successfully loaded database.\n");
    // An open connection is closed before the protection of the database is changed.
    if (dbu_is_open()) dbu_close();
    if (!kivdbunpr_unprotect(target)) {
        message_print(MSG_ERROR, "Database unprotect failed for %s.\n", target.c_str());
        return false;
    }
    message_print(MSG_OUT, "Database unpacked successfully.\n");
    return true;
}
