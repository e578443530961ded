#include "platform/secure.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/users.h"

namespace {

// Applies fn(dirfd, name, status) to the object, and with tree to every
// entry below a directory, depth first. Links are passed by; the first
// failure stops the walk with its errno.
template <typename Fn>
bool walk_at(int dirfd, const char* name, bool tree, Fn& fn) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
    // Entries are changed after their directory, so a directory that is
    // being opened up becomes searchable before its entries are reached.
    if (!fn(dirfd, name, st)) return false;
    if (!tree || !S_ISDIR(st.st_mode)) return true;
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string_view entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        if (!walk_at(fd, e->d_name, true, fn)) {
            ok = false;
            break;
        }
        errno = 0;
    }
    if (ok && errno != 0) ok = false;
    int saved = errno;
    ::closedir(dir);
    errno = saved;
    return ok;
}

template <typename Fn>
bool walk(const char* path, bool tree, Fn fn) {
    struct stat st;
    if (::lstat(path, &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return false;
    }
    return walk_at(AT_FDCWD, path, tree, fn);
}

bool set_mode(int dirfd, const char* name, mode_t mode) {
    return ::fchmodat(dirfd, name, mode & 07777, 0) == 0;
}

mode_t secure_mask(bool keep_group) {
    return keep_group ? S_IRWXO : (S_IRWXG | S_IRWXO);
}

// The rwx bits (owner position) that a right gives on an object.
mode_t right_bits(ScAccess access, const struct stat& st) {
    bool dir = S_ISDIR(st.st_mode);
    if (access == SC_ACCESS_READ) return dir ? 05 : 04;
    return (dir || (st.st_mode & S_IXUSR)) ? 07 : 06;
}

}  // namespace

std::optional<ScGrantee> sc_grantee(std::string_view state_dir, std::string_view name) {
    if (auto uid = users_system_uid(name)) return ScGrantee{ScGrantee::User, *uid};
    if (auto gid = users_system_gid(name)) return ScGrantee{ScGrantee::Group, *gid};
    // The home's accounts have no system identity of their own: whatever
    // runs for them runs as the process's user.
    ScGrantee process{ScGrantee::User, ::geteuid()};
    if (users_find(state_dir, name)) return process;
    if (auto accounts = users_list(state_dir)) {
        for (const auto& a : *accounts)
            for (const auto& g : a.groups)
                if (g.size() == name.size() && strncasecmp(g.data(), name.data(), g.size()) == 0)
                    return process;
    }
    errno = ENOENT;
    return std::nullopt;
}

bool sc_is_secure(const char* path, bool keep_group) {
    struct stat st;
    if (::lstat(path, &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return false;
    }
    errno = 0;
    return (st.st_mode & secure_mask(keep_group)) == 0;
}

bool sc_make_secure(const char* path, bool keep_group, bool tree) {
    return walk(path, tree, [&](int dirfd, const char* name, const struct stat& st) {
        return set_mode(dirfd, name, st.st_mode & ~secure_mask(keep_group));
    });
}

bool sc_make_unsecure(const char* path) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return walk(path, false, [&](int dirfd, const char* name, const struct stat& st) {
        mode_t open = (S_ISDIR(st.st_mode) ? 0777 : 0666) & ~mask & (S_IRWXG | S_IRWXO);
        return set_mode(dirfd, name, st.st_mode | open);
    });
}

bool sc_set_owner(const char* path, uid_t uid, bool tree) {
    return walk(path, tree, [&](int dirfd, const char* name, const struct stat&) {
        return ::fchownat(dirfd, name, uid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) == 0;
    });
}

bool sc_add_access(const char* path, const ScGrantee& who, ScAccess access, bool tree) {
    return walk(path, tree, [&](int dirfd, const char* name, const struct stat& st) {
        mode_t bits = right_bits(access, st);
        if (who.cls == ScGrantee::User) {
            if (st.st_uid != who.id) {
                errno = ENOTSUP;
                return false;
            }
            return set_mode(dirfd, name, st.st_mode | (bits << 6));
        }
        // One group per object: granting a group makes it the object's group,
        // which takes the rights of the group it replaces with it.
        if (st.st_gid != who.id &&
            ::fchownat(dirfd, name, static_cast<uid_t>(-1), who.id, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        mode_t mode = st.st_mode;
        if (st.st_gid != who.id) {
            mode &= ~S_IRWXG;
            if (!S_ISDIR(st.st_mode)) mode &= ~(S_ISUID | S_ISGID);
        }
        return set_mode(dirfd, name, mode | (bits << 3));
    });
}
