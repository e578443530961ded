// Protection and refresh markers.
#include "kivdb/protect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/filesys.h"
#include "base/path.h"
#include "dbutil/dbdir.h"
#include "emi/console.h"
#include "kivdb/admin.h"

namespace {

// The db directory of a path; "" after the message when it is missing.
std::string db_dir_of(std::string_view dbpath) {
    std::string dir = Path_AddName(dbpath, DBDIR_DB);
    // An empty result is how a failed join shows up here; it is caught before the directory test
    // so that the message names both parts.
    if (dir.empty()) {
        message_print(MSG_ERROR, "Path_AddName(%s, %s) returned NULL\n",
                      std::string(dbpath).c_str(), DBDIR_DB);
        return {};
    }
    if (!Path_IsDir(dir)) {
        message_print(MSG_ERROR, "Database path %s does not exist\n", dir.c_str());
        return {};
    }
    return dir;
}

// The last step of protecting and refreshing: its result becomes the driver's result, so a marker
// that could not be secured counts as a failure.
bool secure(const std::string& file) {
    if (FileSys_MakeFileSecure(file.c_str(), 0)) return true;
    message_print(MSG_ERROR, "Failed to make file secure: %s.\n", file.c_str());
    return false;
}

}  // namespace

bool kivdb_make_marker(const std::string& file) {
    // Never through a symbolic link: the marker is our own plain file.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and that
    // ends here as well. The mode 0600 applies when the file is created; an existing file is
    // emptied and keeps its mode.
    if (fd < 0) return false;
    return ::close(fd) == 0;
}

bool kivdbpr_protect(std::string_view dbpath) {
    // The administrator check precedes any look at the path, so a refused caller learns nothing
    // about the database.
    if (!kivdbut_admit(KivdbDriver::Protect)) return false;
    std::string dir = db_dir_of(dbpath);
    if (dir.empty()) return false;
    std::string p(dbpath);
    message_print(MSG_DEBUG, "Protecting database %s\n", p.c_str());
    std::string lock = Path_AddName(dir, DBLOCK);
    // An existing marker is left untouched, neither emptied nor secured again. kivdbre_repair
    // relies on this case being a success: it can start on a database that is already protected.
    if (Path_IsFile(lock)) {
        message_print(MSG_OUT, "%s is already protected\n", p.c_str());
        return true;
    }
    if (!kivdb_make_marker(lock)) {
        message_print(MSG_ERROR, "Error protecting %s.  Could not open file %s\n", p.c_str(),
                      lock.c_str());
        return false;
    }
    message_print(MSG_DEBUG, "%s is protected\n", p.c_str());
    return secure(lock);
}

bool kivdbunpr_unprotect(std::string_view dbpath) {
    if (!kivdbut_admit(KivdbDriver::Unprotect)) return false;
    std::string dir = db_dir_of(dbpath);
    if (dir.empty()) return false;
    std::string p(dbpath);
    std::string lock = Path_AddName(dir, DBLOCK);
    // The mirror of kivdbpr_protect: a missing marker means there is nothing to do and counts as
    // success, so kivdb_restore can call this without knowing whether the marker is there.
    if (!Path_IsFile(lock)) {
        message_print(MSG_OUT, "%s is already unprotected\n", p.c_str());
        return true;
    }
    message_print(MSG_DEBUG, "Unprotecting database %s\n", p.c_str());
    if (::unlink(lock.c_str()) != 0) {
        message_print(MSG_ERROR, "Error unprotecting %s\n", p.c_str());
        return false;
    }
    message_print(MSG_DEBUG, "%s is unprotected\n", p.c_str());
    return true;
}

// Unlike protecting, this has no "already there" case: a repeated refresh goes through
// kivdb_make_marker again, which empties the file, and secures it again.
bool kivdbref_refresh(std::string_view dbpath) {
    if (!kivdbut_admit(KivdbDriver::Refresh)) return false;
    std::string dir = db_dir_of(dbpath);
    if (dir.empty()) return false;
    std::string p(dbpath);
    message_print(MSG_DEBUG, "Refreshing database %s\n", p.c_str());
    std::string file = Path_AddName(dir, DBDIR_RESTART);
    if (!kivdb_make_marker(file)) {
        message_print(MSG_ERROR, "Error refreshing %s.  Could not open file %s\n", p.c_str(),
                      file.c_str());
        return false;
    }
    return secure(file);
}
