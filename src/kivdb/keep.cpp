// Keeping the old database through a restore over it.
#include "kivdb/keep.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/interrupt.h"
#include "base/path.h"
#include "dbutil/dbu.h"
#include "emi/console.h"
#include "kestrion/backup_api.h"
#include "kestrion/server.h"
#include "kestrion/sqlrt.h"
#include "kivdb/create.h"
#include "kivdb/remove.h"
#include "kivdb/undo.h"

namespace {

constexpr const char* kDirName = "dir";
constexpr const char* kCopyName = "server.copy";

// Moves what the old tree holds and the new one lacks into the new one,
// directory by directory; what the new tree has replaced stays behind.
// Links are moved as links, never followed.
void carry_over(const std::string& from, const std::string& to) {
    DIR* d = ::opendir(from.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(d);
    for (const auto& n : names) {
        std::string old_path = Path_AddName(from, n), new_path = Path_AddName(to, n);
        struct stat os, ns;
        if (::lstat(old_path.c_str(), &os) != 0) continue;
        if (::lstat(new_path.c_str(), &ns) != 0) {
            if (std::rename(old_path.c_str(), new_path.c_str()) != 0)
                message_print(MSG_WARNING, "Cannot keep %s of the old database.\n",
                              old_path.c_str());
        } else if (S_ISDIR(os.st_mode) && S_ISDIR(ns.st_mode)) {
            carry_over(old_path, new_path);
        }
    }
}

// The dbspace that holds the server database "name@server", decided by the
// identity of the directories; the default dbspace when it can't be told.
std::string dbspace_of(const std::string& dbname) {
    auto at = dbname.find('@');
    if (at == std::string::npos) return KIVDB_DEFAULT_DBSPACE;
    std::string name = dbname.substr(0, at), server = dbname.substr(at + 1);
    auto file = kst::db_find_file(server, name);
    struct stat fs, ds;
    if (!file || ::stat(Path_RemoveNameLast(*file).c_str(), &fs) != 0) return KIVDB_DEFAULT_DBSPACE;
    for (const auto& space : kst::server_dbspaces(server))
        if (::stat(space.dir.c_str(), &ds) == 0 && ds.st_dev == fs.st_dev && ds.st_ino == fs.st_ino)
            return space.name;
    return KIVDB_DEFAULT_DBSPACE;
}

}  // namespace

KivdbKept::~KivdbKept() {
    if (!hold_.empty()) put_back();
}

bool KivdbKept::keep(const std::string& target, const std::string& name, bool server_db) {
    target_ = target;
    name_ = name;
    // Beside the target, so that moving the directory is one rename.
    std::string tmpl = Path_AddName(Path_RemoveNameLast(target), ".kivdb_keep.XXXXXX");
    if (!::mkdtemp(tmpl.data())) {
        message_print(MSG_ERROR, "Cannot make a directory beside %s to keep the old database.\n",
                      target.c_str());
        return false;
    }
    hold_ = tmpl;
    if (server_db) {
        std::string err;
        bool ok = dbu_open_quiet(name.c_str(), DBU_EXCLUSIVE) &&
                  kst_backup_to_file(Path_AddName(hold_, kCopyName), &err);
        if (dbu_is_open()) dbu_close();
        if (!ok) {
            message_print(MSG_ERROR, "Cannot keep a copy of database %s: %s\n", name.c_str(),
                          err.empty() ? "it cannot be opened alone" : err.c_str());
            Path_Destroy(hold_);
            hold_.clear();
            return false;
        }
        has_db_ = true;
        dbspace_ = dbspace_of(name);
    }
    if (Path_IsThere(target) &&
        std::rename(target.c_str(), Path_AddName(hold_, kDirName).c_str()) != 0) {
        message_print(MSG_ERROR, "Cannot move %s aside to keep it.\n", target.c_str());
        Path_Destroy(hold_);
        hold_.clear();
        has_db_ = false;
        return false;
    }
    has_dir_ = Path_IsThere(Path_AddName(hold_, kDirName));
    return true;
}

bool KivdbKept::drop() {
    // The drop says why it fails; the old server database is then intact.
    if (!has_db_ || !Kstdbdl_drop_database(name_)) return !has_db_;
    dropped_ = true;
    return true;
}

bool KivdbKept::put_back() {
    if (hold_.empty()) return true;
    // Putting back must not be cut short by the Ctrl-C that ended the run.
    kivdb_begin_undo();
    if (dbu_is_open()) dbu_close();
    bool ok = true;
    // Not dropped: the server database is still the old one, untouched.
    if (has_db_ && !dropped_) has_db_ = false;
    // The old database is safe in hold_, so whatever stands in its place now
    // is this run's, left when the run's own undo was cut short (a Ctrl-C
    // that arrived late): it goes first.
    if (has_db_ && sqlrt_open_database(name_)) {
        sqlrt_close_database();
        sqlrt_exec_immediate("drop database " + name_);
    }
    if (has_dir_ && (Path_IsThere(target_) || Path_IsLink(target_))) Path_Destroy(target_);
    if (has_db_) {
        std::string err;
        bool gone = !sqlrt_open_database(name_);
        if (!gone) sqlrt_close_database();
        ok = gone &&
             sqlrt_exec_immediate("create database " + name_ + " in " + dbspace_ + " with log");
        sqlrt_close_database();
        ok = ok && sqlrt_open_database(name_, true) &&
             kst_restore_from_file(Path_AddName(hold_, kCopyName), &err);
        sqlrt_close_database();
        if (ok) has_db_ = false;
    }
    if (ok && has_dir_) {
        ok = !Path_IsThere(target_) &&
             std::rename(Path_AddName(hold_, kDirName).c_str(), target_.c_str()) == 0;
        if (ok) has_dir_ = false;
    }
    if (!ok) {
        message_print(MSG_ERROR, "The old database %s could not be put back; it is kept in %s.\n",
                      target_.c_str(), hold_.c_str());
        hold_.clear();  // left for the administrator
        return false;
    }
    Path_Destroy(hold_);
    hold_.clear();
    return true;
}

void KivdbKept::discard() {
    if (hold_.empty()) return;
    // Files of the old directory that the archive does not hold stay, as
    // they would have had the archive been extracted over them; the old
    // description of the database stays beside the new one.
    if (has_dir_) {
        std::string old_dir = Path_AddName(hold_, kDirName);
        std::string old_info = Path_AddName(Path_AddName(old_dir, "db"), "DBINFO");
        std::string saved = Path_AddName(Path_AddName(target_, "db"), "DBINFO.sav");
        if (Path_IsFile(old_info) && std::rename(old_info.c_str(), saved.c_str()) != 0)
            message_print(MSG_WARNING, "Cannot keep %s of the old database.\n", old_info.c_str());
        carry_over(old_dir, target_);
    }
    if (!Path_Destroy(hold_))
        message_print(MSG_WARNING, "Cannot remove %s; it may be deleted.\n", hold_.c_str());
    hold_.clear();
    has_dir_ = has_db_ = false;
}
