// The dump and load drivers.
#include "kivdb/dumpload.h"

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
#include "dbutil/kstrenv.h"
#include "emi/console.h"
#include "kivdb/admin.h"
#include "kivdb/archive.h"
#include "kivdb/connect.h"
#include "kivdb/create.h"
#include "kivdb/info.h"
#include "kivdb/protect.h"
#include "kivdb/remove.h"
#include "kivdb/target.h"
#include "platform/process.h"

namespace {

constexpr const char* kDumpCanceled = "Database dump canceled.\n";

// The file a dump goes to, or nullopt after a message.
std::optional<std::string> dump_target(const std::string& dbpath, std::string file,
                                       const char* suffix) {
    // Standard output is passed through before any path check, since "-" would otherwise be taken
    // for a file name.
    if (file == "-") return file;
    // An empty name becomes the current directory and then takes the directory route below. For a
    // database path ending in shop and the suffix .dmp the result is shop.dmp in that directory.
    if (file.empty()) file = Path_GetCurrent();
    if (Path_IsDir(file)) return Path_AddName(file, Path_GetNameLast(dbpath) + suffix);
    std::string parent = Path_RemoveNameLast(file);
    if (!Path_IsDir(parent)) {
        message_print(MSG_ERROR, "Parent dumpfile directory does not exist: %s.\n", parent.c_str());
        return std::nullopt;
    }
    if (Path_IsThere(file)) {
        // An existing target is accepted only if it is a regular, writable file. Nothing is
        // deleted here: dump_file replaces it at the very end.
        if (!Path_IsFile(file) || !Path_IsWritable(file)) {
            message_print(MSG_ERROR,
                          "A file or directory named %s already exists and is not writeable.\n",
                          file.c_str());
            return std::nullopt;
        }
        message_print(MSG_OUT, "File %s already exists.  It will be recreated.\n", file.c_str());
    }
    return file;
}

// Sends the output of the dump program to descriptor 1 or to a temporary file beside the target.
// For a file, true means that the data was synced, closed and renamed into place.
bool dump_file(const std::string& dbpath, const std::string& file, const std::string& name) {
    auto dump = dbu_dbutil_program("kivdb_dump_kst", "dump");
    if (!dump) return false;
    std::string db = Path_AddName(dbpath, "db");
    if (file == "-") {
        message_print(MSG_OUT, "\nDumping database %s to standard output\n\n", db.c_str());
        // The dump program writes to the same descriptor directly. Text still held in this
        // process's buffer would otherwise come out after or in the middle of the dump.
        std::fflush(stdout);
        if (!dbu_run_pipeline({{*dump, name}}, -1, 1, "dump")) return false;
        message_print(MSG_OUT, "\nDatabase %s dumped to standard output.\n", dbpath.c_str());
        return true;
    }
    message_print(MSG_OUT, "\nDumping database %s to %s\n\n", db.c_str(), file.c_str());
    // For shop.dmp and process 4321 this gives shop.dmp.part4321. Lying in the same directory as
    // the target, it can be renamed without copying between file systems.
    std::string part = file + ".part" + std::to_string(::getpid());
    // O_EXCL makes the call fail if the name is already taken, so a file left there is neither
    // overwritten nor followed as a link. O_CLOEXEC keeps this descriptor from passing to started
    // programs by itself.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        message_print(MSG_ERROR, "Cannot create file %s.\n", part.c_str());
        return false;
    }
    bool ok = dbu_run_pipeline({{*dump, name}}, -1, fd, "dump");
    // The calls stand to the left of ok so that they run even after a failed dump. With the
    // operands swapped, a failure would skip the close and leak the descriptor.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // The last look at a stop request before the rename, so a canceled dump still leaves the
    // earlier file in place.
    if (ok && Interrupt_occurred()) {
        message_print(MSG_OUT, "%s", kDumpCanceled);
        ok = false;
    }
    if (ok && std::rename(part.c_str(), file.c_str()) != 0) {
        message_print(MSG_ERROR, "Cannot rename %s to %s.\n", part.c_str(), file.c_str());
        ok = false;
    }
    // The shared exit for a failed dump, sync, close or rename and for a stop: the partial file is
    // removed and the target is not touched.
    if (!ok) {
        ::unlink(part.c_str());
        return false;
    }
    message_print(MSG_OUT, "\nDatabase %s dumped to file %s\n", dbpath.c_str(), file.c_str());
    return true;
}

// Leaves the writing to the server's tool, which is given the target name itself, so there is no
// temporary file on this route. The database is passed as the last part of its path, not as the
// connect name that dump_file uses.
bool kdunload(const std::string& dbpath, const std::string& file) {
    auto tool = dbu_find_program(prod_GetKstBindir(), "kdunload");
    if (!tool) {
        message_print(MSG_ERROR, "The file %s cannot be found.  The database %s cannot continue.\n",
                      Path_AddName(prod_GetKstBindir().value_or(""), "kdunload").c_str(), "dump");
        return false;
    }
    message_print(MSG_OUT, "\nDumping database %s to %s\n\n", Path_AddName(dbpath, "db").c_str(),
                  file.c_str());
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "%s", kDumpCanceled);
        return false;
    }
    return dbu_run_server_tool({*tool, "-t", file, Path_GetNameLast(dbpath)});
}

}  // namespace

bool kivdb_dump(std::string_view dbpath_in, std::string_view file_in, bool unload_tool) {
    std::string dbpath(dbpath_in);
    if (!kivdbut_admit(KivdbDriver::Dump)) return false;
    std::string kind;
    if (!kivdb_readable_here(dbpath, kind)) return false;
    if (kind != "kestrion" && kind != "oracle") {
        message_print(MSG_ERROR, "Unrecognized database %s, cannot dump\n", kind.c_str());
        return false;
    }
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "%s", kDumpCanceled);
        return false;
    }
    std::string file(file_in);
    // "-" and the empty name have a meaning of their own in dump_target, so they must not be
    // turned into absolute paths here.
    if (file != "-" && !file.empty()) {
        auto abs = Path_MakeAbsolute(file);
        if (!abs) {
            message_print(MSG_ERROR, "Error making path absolute: %s\n", file.c_str());
            return false;
        }
        file = *abs;
    }
    auto name = kivdb_connect_database(dbpath, "dump");
    if (!name) return false;
    // The target is settled before the lock is taken, so a bad file name does not disturb the
    // users of the database.
    auto target = dump_target(dbpath, file, unload_tool ? ".odp" : ".dmp");
    if (!target) return false;
    Kstdbut_send_lock_message(dbpath, "dump");
    // A negative result means no lock. Any other value is the handle that dbu_unlock needs.
    int lock = dbu_lock(name->c_str());
    if (lock < 0) {
        message_print(MSG_ERROR,
                      "Could not lock database %s, dump cannot complete.  Exiting kivdb dump "
                      "command.\n",
                      name->c_str());
        return false;
    }
    // There is no return between the lock and the unlock, so the unlock is reached whatever the
    // dump gives. A stop request that came in while waiting for the lock skips the dump itself.
    bool ok = !Interrupt_occurred() &&
              (unload_tool ? kdunload(dbpath, *target) : dump_file(dbpath, *target, *name));
    // A failed unlock turns the result into a failure even if the dump file is already complete.
    if (!dbu_unlock(lock)) {
        message_print(MSG_ERROR,
                      "Could not unlock database %s.  The dump did not complete successfully.\n",
                      name->c_str());
        ok = false;
    }
    if (dbu_is_open()) dbu_close();
    if (ok) message_print(MSG_OUT, "%s is dumped\n", dbpath.c_str());
    return ok;
}

bool kivdb_load(std::string_view file_in, std::string_view target_in, const KivdbLoad& how) {
    if (!kivdbut_admit(KivdbDriver::Load)) return false;
    std::string target(target_in), file(file_in);
    KivdbTargetRules rules;
    rules.required_for = "load";
    rules.overwrite = how.overwrite;
    rules.existing_ok = how.nocreate;
    // The answer has two layers: nullopt means that the target was refused, and otherwise the bool
    // tells whether the path was there before. That bool is needed again when a failed load is
    // undone.
    auto existed_at = kivdb_check_target(target, rules);
    if (!existed_at) return false;
    bool existed = *existed_at;
    // Both spellings mean standard input. They skip the path checks, and Kstdbut_load receives the
    // word "stdin" for either.
    bool from_stdin = file == "stdin" || file == "-";
    if (!from_stdin) {
        auto abs = Path_MakeAbsolute(file);
        if (!abs) {
            message_print(MSG_ERROR, "Error making path absolute: %s\n", file.c_str());
            return false;
        }
        file = *abs;
        if (!Path_IsFile(file)) {
            message_print(MSG_ERROR, "Dumpfile does not exist: %s.\n", file.c_str());
            return false;
        }
    }
    message_print(MSG_OUT, "loading database %s.\n", target.c_str());
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "Database load canceled.\n");
        return false;
    }
    auto chosen = kivdb_connect_server(target, how.server, "load");
    if (!chosen) return false;
    std::string server = *chosen;
    if (!how.nocreate) {
        KivdbCreate create;
        // The pointer refers to the local string, which stays alive until the function returns,
        // well past the create call.
        create.server = server.c_str();
        create.dbspace = how.dbspace;
        // The dump brings its own rows, so the default model must not be loaded first. An empty
        // creation also leaves the database protected until the unprotect at the end.
        create.empty = true;
        create.existing = how.overwrite;
        create.files_only = how.load_tool;
        if (!kivdbcr_create(target, create)) {
            message_print(MSG_ERROR, "Database create failed for database %s.\n", target.c_str());
            return false;
        }
    }
    // Common failure exit: a nullptr text means that the called function has reported already. The
    // open database is closed before the target is undone. With nocreate nothing is undone,
    // because the database belonged to the user before the load.
    auto fail = [&](const char* text) {
        if (text) message_print(MSG_ERROR, "%s", text);
        if (dbu_is_open()) dbu_close();
        if (!how.nocreate) kivdb_undo_target(target, existed, {});
        return false;
    };
    if (Interrupt_occurred()) return fail("Database load canceled.  Cleaning up.\n");
    bool ok = how.load_tool ? Kstdbut_kdload(target, server, file, how.dbspace ? how.dbspace : "")
                            : Kstdbut_load(target, server, from_stdin ? "stdin" : file, false);
    if (!ok) return fail(nullptr);
    if (Interrupt_occurred()) return fail("Database load canceled.  Cleaning up.\n");
    message_print(MSG_DEBUG, "Successfully loaded database.\n");
    if (dbu_is_open()) dbu_close();
    // Ends the protection left by the empty creation. The data is complete by now, so a failure
    // here keeps the loaded database and does not go through fail().
    if (!kivdbunpr_unprotect(target)) {
        message_print(MSG_ERROR, "Database unprotect failed for %s.\n", target.c_str());
        return false;
    }
    message_print(MSG_OUT, "Database loaded successfully.\n");
    return true;
}
