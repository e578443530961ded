// Path queries and actions that reach the file system: status, kinds,
// times, owners, access, hidden names, creation and deletion, homes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "platform/fs.h"

namespace {

PathType type_of(const std::optional<f64_stat_t>& st) {
    if (st) {
        switch (fs_kind(*st)) {
            case FsKind::File:
                return PathType::File;
            case FsKind::Dir:
                return PathType::Dir;
            case FsKind::Link:
                return PathType::Link;
            default:
                break;
        }
    }
    errno = ENOENT;
    return PathType::Missing;
}

bool access_ok(std::string_view path, int mode) {
    return fs_access(Path_Normalize(path).c_str(), mode);
}

// True when the path exists and its name's hiddenness is want; else errno.
bool hidden_is(std::string_view path, bool want) {
    std::string norm = Path_Normalize(path);
    if (norm.empty() || !fs_lstat(norm.c_str())) {
        if (norm.empty()) errno = ENOENT;
        return false;
    }
    if (fs_is_hidden_name(Path_GetNameLast(norm)) == want) return true;
    // Hiding is a matter of the name, and renaming would move the path
    // under the caller's feet.
    errno = ENOTSUP;
    return false;
}

}  // namespace

std::optional<f64_stat_t> Path_Stat(std::string_view path) {
    std::string norm = Path_Normalize(path);
    if (norm.empty()) {
        errno = ENOENT;
        return std::nullopt;
    }
    if (auto st = fs_stat(norm.c_str())) return st;
    return fs_lstat(norm.c_str());
}

PathType Path_GetType(std::string_view path) {
    PathType type = type_of(Path_Stat(path));
    if (type == PathType::Link) {
        errno = ENOENT;  // a dangling link: nothing to reach through it
        return PathType::Missing;
    }
    return type;
}

PathType Path_GetTypeL(std::string_view path) {
    std::string norm = Path_Normalize(path);
    return type_of(norm.empty() ? std::nullopt : fs_lstat(norm.c_str()));
}

bool Path_IsThere(std::string_view path) {
    while (!path.empty() && (path.front() == ' ' || path.front() == '\t')) path.remove_prefix(1);
    return Path_Stat(path).has_value();
}

bool Path_IsFile(std::string_view path) {
    return Path_GetType(path) == PathType::File;
}
bool Path_IsDir(std::string_view path) {
    return Path_GetType(path) == PathType::Dir;
}
bool Path_IsLink(std::string_view path) {
    return Path_GetTypeL(path) == PathType::Link;
}
bool Path_IsHidden(std::string_view path) {
    return hidden_is(path, true);
}
bool Path_IsReadable(std::string_view path) {
    return access_ok(path, R_OK);
}
bool Path_IsWritable(std::string_view path) {
    return access_ok(path, W_OK);
}
bool Path_IsExecutable(std::string_view path) {
    return access_ok(path, X_OK);
}

std::int64_t Path_GetTimeAccess(std::string_view path) {
    auto st = Path_Stat(path);
    return st ? st->atime : -1;
}

std::int64_t Path_GetTimeModify(std::string_view path) {
    auto st = Path_Stat(path);
    return st ? st->mtime : -1;
}

std::int64_t Path_GetTimeCreate(std::string_view path) {
    auto st = Path_Stat(path);
    return st ? st->ctime : -1;
}

std::string Path_GetOwner(std::string_view path) {
    auto st = Path_Stat(path);
    if (!st) return {};
    return fs_user_name(st->uid).value_or("");
}

bool Path_SetTime(std::string_view path, std::int64_t atime, std::int64_t mtime) {
    return fs_utime(Path_Normalize(path).c_str(), atime, mtime);
}

bool Path_SetTimeAccess(std::string_view path, std::int64_t atime) {
    auto st = Path_Stat(path);
    return st && Path_SetTime(path, atime, st->mtime);
}

bool Path_SetTimeModify(std::string_view path, std::int64_t mtime) {
    auto st = Path_Stat(path);
    return st && Path_SetTime(path, st->atime, mtime);
}

bool Path_MakeHidden(std::string_view path) {
    return hidden_is(path, true);
}
bool Path_MakeUnhidden(std::string_view path) {
    return hidden_is(path, false);
}

bool Path_MakeWritable(std::string_view path) {
    std::string norm = Path_Normalize(path);
    auto st = fs_stat(norm.c_str());
    return st && fs_chmod(norm.c_str(), (st->mode & 07777) | S_IWUSR);
}

bool Path_Create(std::string_view path, mode_t mode) {
    auto abs = Path_MakeAbsolute(path);
    if (!abs) return false;
    // Each prefix ending before a separator, then the whole path; the root
    // itself always exists.
    std::string& full = *abs;
    for (std::size_t cut = full.find('/', 1);; cut = full.find('/', cut + 1)) {
        std::string dir = full.substr(0, cut);
        if (dir.size() > 1) {
            auto st = fs_stat(dir.c_str());
            if (!st || fs_kind(*st) != FsKind::Dir) {
                if (!fs_mkdir(dir.c_str(), mode)) {
                    int err = errno;
                    // Someone else may have made it meanwhile.
                    if (!(err == EEXIST && Path_IsDir(dir))) {
                        errno = err;
                        return false;
                    }
                }
            }
        }
        if (cut == std::string::npos) return true;
    }
}

bool Path_Delete(std::string_view path, bool force) {
    std::string norm = Path_Normalize(path);
    if (norm.empty()) {
        errno = ENOENT;
        return false;
    }
    // What is removed is the entry that the absolute normal form names, and
    // the root check is made on that same text. Handing the raw path to the
    // removal would let the kernel resolve "link/." to the link's target and
    // "a/link/.." to the target's parent, emptying a tree the caller never
    // named, while the check saw something else.
    auto abs = Path_MakeAbsolute(norm);
    if (!abs) return false;
    if (Path_IsRoot(*abs)) {
        errno = EINVAL;
        return false;
    }
    auto st = fs_lstat(abs->c_str());
    if (!st) return false;
    if (fs_kind(*st) == FsKind::Dir) {
        // A directory that holds the current one cannot go while we stand in
        // it; step out to its parent first.
        auto cwd = fs_getcwd();
        if (cwd && Path_IsSubpath(*abs, *cwd) && !fs_chdir(Path_RemoveNameLast(*abs).c_str()))
            return false;
    }
    return fs_remove_tree(abs->c_str(), force);
}

bool Path_Destroy(std::string_view path) {
    return Path_Delete(path, true);
}

std::optional<std::string> Path_GetAlternate(std::string_view path) {
    std::string norm = Path_Normalize(path);
    if (norm.empty() || !fs_lstat(norm.c_str())) {
        errno = ENOENT;
        return std::nullopt;
    }
    return norm;
}

std::optional<std::string> Path_GetHome(std::string_view user) {
    auto home = user.empty() ? fs_home_current() : fs_home_of(std::string(user).c_str());
    if (!home) {
        errno = ENOENT;
        return std::nullopt;
    }
    Path_FixSeparators(*home);
    Path_StripTrailing(*home);
    return home;
}
