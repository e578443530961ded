// Which database an engine will open, judged before it is started. The
// client names a directory, but the engine opens the database that the
// DBINFO of that directory names (its DBPATH), so that is the one checked:
// it must exist, belong to the administrator, say of itself that it is
// that database, and not be locked. The engine is then given the resolved
// directory and refuses any other.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/infofile.h"
#include "base/path.h"
#include "kiv_ess/ess_server.h"

namespace {

bool is_locked(const std::string& dir) {
    struct stat st;
    return ::lstat(Path_AddName(dir, ESS_DBLOCK).c_str(), &st) == 0;
}

std::optional<std::string> real_path(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

// Databases are the administrator's; root owns nothing that the
// administrator could not have made.
bool admins(const struct stat& st, uid_t admin) {
    return st.st_uid == admin || st.st_uid == 0;
}

EssDbCheck refuse(std::int32_t reply, const std::string& why) {
    ess_Debug(why);
    return {reply, {}};
}

}  // namespace

EssDbCheck ess_CheckDatabase(std::string_view named_text, uid_t admin) {
    std::string named(named_text);
    if (!Path_IsAbsolute(named) || !Path_IsDir(named))
        return refuse(RES_BAD_DBDIR, "FindFirstFile failed. Dir:" + named);
    if (is_locked(named)) return {RES_LOCKED, {}};
    // The directory named may be the database's own or the one above it.
    std::string info_dir = named;
    if (!Path_IsFile(Path_AddName(named, "DBINFO")) &&
        Path_IsFile(Path_AddName(Path_AddName(named, "db"), "DBINFO")))
        info_dir = Path_AddName(named, "db");
    auto value = ess_DbInfoValue(info_dir, "DBPATH");
    if (!value || value->empty() || !Path_IsAbsolute(*value))
        return refuse(RES_BAD_DBDIR, "No DBPATH in " + Path_AddName(info_dir, "DBINFO"));
    auto target = real_path(InfoFile_DbDir(*value));
    struct stat dir_st, info_st;
    if (!target || ::stat(target->c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode))
        return refuse(RES_BAD_DBDIR, "The database " + *value + " of " + info_dir +
                                         " is not there: " + std::strerror(errno));
    std::string info = Path_AddName(*target, "DBINFO");
    if (::lstat(info.c_str(), &info_st) != 0 || !S_ISREG(info_st.st_mode))
        return refuse(RES_BAD_DBDIR, "Cannot read " + info);
    // What the engine reads as the administrator, only the administrator writes.
    if (!admins(dir_st, admin) || !admins(info_st, admin) || (info_st.st_mode & 022) != 0)
        return refuse(RES_BAD_DBDIR, *target + " is not a database of the administrator");
    // The database must name itself, or the engine would open yet another.
    auto own = ess_DbInfoValue(*target, "DBPATH");
    auto own_target = own ? real_path(InfoFile_DbDir(*own)) : std::nullopt;
    struct stat own_st;
    if (!own_target || ::stat(own_target->c_str(), &own_st) != 0 ||
        own_st.st_dev != dir_st.st_dev || own_st.st_ino != dir_st.st_ino)
        return refuse(RES_BAD_DBDIR, info + " names another database");
    if (is_locked(*target)) return {RES_LOCKED, {}};
    return {RES_OK, *target};
}
