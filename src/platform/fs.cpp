/*
 * Wraps the POSIX file calls and builds the larger operations on them: removing trees, finding
 * home and temporary directories, and replacing files. Failures come back as false or nullopt,
 * mostly with the reason in errno, which is why cleanup code saves errno before closing
 * descriptors. Tree removal alternates between remove_at and remove_dir_at and works relative to
 * open directories instead of building long paths. The home and user name lookups share
 * lookup_user, which grows its buffer as needed.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Times keep whole seconds only; the nanosecond parts are dropped.
FsStat from_stat(const struct stat& st) {
    FsStat out;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.mode = st.st_mode;
    out.nlink = st.st_nlink;
    out.uid = st.st_uid;
    out.gid = st.st_gid;
    out.rdev = st.st_rdev;
    out.size = st.st_size;
    out.atime = st.st_atim.tv_sec;
    out.mtime = st.st_mtim.tv_sec;
    out.ctime = st.st_ctim.tv_sec;
    return out;
}

// Reads every name of an open directory except "." and ".."; takes over fd.
std::optional<std::vector<std::string>> read_names(int fd) {
    DIR* dir = fdopendir(fd);
    if (!dir) {
        // When fdopendir fails the descriptor still belongs to this function, and closing it could
        // overwrite the errno the caller needs.
        int err = errno;
        close(fd);
        errno = err;
        return std::nullopt;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call so that an older value is not taken for a failure.
    errno = 0;
    while (struct dirent* ent = readdir(dir)) {
        if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0)
            names.emplace_back(ent->d_name);
        errno = 0;
    }
    int err = errno;
    closedir(dir);
    if (err != 0) {
        errno = err;
        return std::nullopt;
    }
    // readdir gives no particular order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// Declared ahead because remove_dir_at and remove_at call each other.
bool remove_at(int dirfd, const char* name, bool force);

// Opens the directory name of dirfd without following a link; with force a
// directory that refuses to be read gets the owner's bits and is tried again.
int open_dir_at(int dirfd, const char* name, bool force) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dirfd, name, flags);
    if (fd < 0 && errno == EACCES && force) {
        struct stat st;
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        // The fchmodat below follows links, so anything that is not a directory is turned away
        // first, with the original error put back.
        if (!S_ISDIR(st.st_mode)) {
            errno = EACCES;
            return -1;
        }
        // The other permission bits are kept: 0050 becomes 0750. The open is then tried once more.
        if (fchmodat(dirfd, name, (st.st_mode & 07777) | S_IRWXU, 0) != 0) return -1;
        fd = openat(dirfd, name, flags);
    }
    return fd;
}

// Empties and removes the directory name of dirfd.
bool remove_dir_at(int dirfd, const char* name, bool force) {
    int fd = open_dir_at(dirfd, name, force);
    if (fd < 0) return false;
    struct stat st;
    // A directory may open for reading and still refuse removals, which need write and search
    // permission. With force, 0500 becomes 0700 before any child is removed.
    if (force && fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU &&
        fchmod(fd, (st.st_mode & 07777) | S_IRWXU) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return false;
    }
    // A second descriptor for the removals: read_names consumes the first.
    int walk = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // On success walk passes to read_names, which closes it, while fd stays open as the base for
    // removing the children.
    if (walk < 0) {
        int err = errno;
        close(fd);
        errno = err;
        return false;
    }
    auto names = read_names(walk);
    bool ok = names.has_value();
    if (ok) {
        for (const std::string& child : *names) {
            // The first child that cannot be removed ends the loop; those removed before it stay
            // removed.
            if (!remove_at(fd, child.c_str(), force)) {
                ok = false;
                break;
            }
        }
    }
    int err = errno;
    close(fd);
    if (!ok) {
        errno = err;
        return false;
    }
    return unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
}

// Links are not followed, so a link to a directory is unlinked itself and its target is left
// alone.
bool remove_at(int dirfd, const char* name, bool force) {
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return unlinkat(dirfd, name, 0) == 0;
    return remove_dir_at(dirfd, name, force);
}

// The pointers in the returned passwd lead into buf, so the caller owns buf and must copy what it
// needs while buf is still alive and unchanged.
template <typename Lookup>
std::optional<struct passwd> lookup_user(std::string& buf, Lookup lookup) {
    // sysconf may answer -1 for no fixed limit; the search then starts at 1024 bytes.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    buf.resize(size > 0 ? static_cast<std::size_t>(size) : 1024);
    struct passwd pw;
    struct passwd* found = nullptr;
    for (;;) {
        int rc = lookup(&pw, buf.data(), buf.size(), &found);
        // The buffer doubles until it has reached 1 MiB. If that is still too small, ERANGE goes
        // to the caller.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // These lookups return their error code instead of setting errno. A user who does not
        // exist gives 0 with a null found, reported below as ENOENT.
        if (rc != 0) {
            errno = rc;
            return std::nullopt;
        }
        if (!found) {
            errno = ENOENT;
            return std::nullopt;
        }
        return pw;
    }
}

std::optional<std::string> home_by_name(const char* user) {
    std::string buf;
    auto pw = lookup_user(buf, [user](struct passwd* p, char* b, std::size_t n, struct passwd** r) {
        return getpwnam_r(user, p, b, n, r);
    });
    if (!pw) return std::nullopt;
    return std::string(pw->pw_dir ? pw->pw_dir : "");
}

bool is_directory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Magic numbers of the network file systems that statfs reports; anything
// else counts as local.
constexpr long kRemoteFileSystems[] = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x73757245,  // CODA
    0x5346414F,  // AFS (old)
    0x6B414653,  // AFS
    0x564C,      // NCP
    0x00C36400,  // CEPH
    0x01021997,  // 9P
    0x0BD00BD0,  // LUSTRE
};

// The lexical parent of a path for the walk up: "." for a single relative
// name, "/" for a name below the root, empty when there is none.
std::string parent_of(const std::string& path) {
    // Purely textual: "a/b//" gives "a", "a" gives ".", "/a" gives "/", and "/" or "." gives an
    // empty string, which ends the walk in fs_is_local.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == "/" || p == ".") return {};
    std::size_t cut = p.rfind('/');
    if (cut == std::string::npos) return ".";
    if (cut == 0) return "/";
    p.resize(cut);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

std::optional<FsStat> fs_stat(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return std::nullopt;
    return from_stat(st);
}

std::optional<FsStat> fs_lstat(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return std::nullopt;
    return from_stat(st);
}

FsKind fs_kind(const FsStat& st) {
    if (S_ISREG(st.mode)) return FsKind::File;
    if (S_ISDIR(st.mode)) return FsKind::Dir;
    if (S_ISLNK(st.mode)) return FsKind::Link;
    return FsKind::Other;
}

bool fs_mkdir(const char* path, mode_t mode) {
    return mkdir(path, mode) == 0;
}
bool fs_unlink(const char* path) {
    return unlink(path) == 0;
}
bool fs_rmdir(const char* path) {
    return rmdir(path) == 0;
}
bool fs_rename(const char* from, const char* to) {
    return rename(from, to) == 0;
}
bool fs_access(const char* path, int mode) {
    return access(path, mode) == 0;
}
bool fs_chmod(const char* path, mode_t mode) {
    return chmod(path, mode) == 0;
}
bool fs_chown(const char* path, uid_t uid, gid_t gid) {
    return chown(path, uid, gid) == 0;
}
bool fs_lchown(const char* path, uid_t uid, gid_t gid) {
    return lchown(path, uid, gid) == 0;
}
bool fs_chdir(const char* path) {
    return chdir(path) == 0;
}

// Sets whole seconds with the nanoseconds at zero, and follows a link to its target.
bool fs_utime(const char* path, std::int64_t atime, std::int64_t mtime) {
    struct timespec times[2] = {};
    times[0].tv_sec = static_cast<time_t>(atime);
    times[1].tv_sec = static_cast<time_t>(mtime);
    return utimensat(AT_FDCWD, path, times, 0) == 0;
}

std::optional<std::string> fs_readlink(const char* path) {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = readlink(path, buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        // readlink cuts a long target without an error and adds no terminator, so a completely
        // filled buffer may be incomplete. A target of exactly 256 bytes is read again with 512.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::vector<std::string>> fs_readdir(const char* path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return read_names(fd);
}

// If path itself is a link, only the link is removed. A failure partway leaves the rest of the
// tree in place.
bool fs_remove_tree(const char* path, bool force) {
    return remove_at(AT_FDCWD, path, force);
}

std::optional<std::string> fs_getcwd() {
    std::string buf(256, '\0');
    for (;;) {
        if (getcwd(buf.data(), buf.size())) {
            // getcwd leaves a terminated string in a larger buffer; the unused tail is cut off.
            buf.resize(std::strlen(buf.c_str()));
            return buf;
        }
        if (errno != ERANGE || buf.size() >= (1u << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> fs_home_of(const char* user) {
    if (!user || !*user) {
        errno = ENOENT;
        return std::nullopt;
    }
    return home_by_name(user);
}

std::optional<std::string> fs_home_of_uid(uid_t uid) {
    std::string buf;
    auto pw = lookup_user(buf, [uid](struct passwd* p, char* b, std::size_t n, struct passwd** r) {
        return getpwuid_r(uid, p, b, n, r);
    });
    if (!pw) return std::nullopt;
    return std::string(pw->pw_dir ? pw->pw_dir : "");
}

// A non-empty HOME wins over the user database and is returned without checking that it exists.
std::optional<std::string> fs_home_current() {
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home);
    return fs_home_of_uid(getuid());
}

std::optional<std::string> fs_user_name(uid_t uid) {
    std::string buf;
    auto pw = lookup_user(buf, [uid](struct passwd* p, char* b, std::size_t n, struct passwd** r) {
        return getpwuid_r(uid, p, b, n, r);
    });
    if (!pw) return std::nullopt;
    return std::string(pw->pw_name ? pw->pw_name : "");
}

std::optional<std::string> fs_temp_dir() {
    for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
        const char* value = std::getenv(name);
        // A variable naming something that is not a directory is passed over, and the next one is
        // tried.
        if (value && *value && is_directory(value)) return std::string(value);
    }
    return fs_private_temp_dir();
}

std::optional<std::string> fs_private_temp_dir() {
    uid_t uid = getuid();
    std::string dir = "/tmp/kiv-" + std::to_string(uid);
    // An existing entry is accepted at this point, because the checks below decide whether it can
    // be used.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st;
    // lstat does not follow links, so a link under this name fails the directory test even if it
    // leads to a directory.
    if (lstat(dir.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
        errno = EACCES;
        return std::nullopt;
    }
    // Ours but opened up by someone: close it again before handing it out.
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return std::nullopt;
    return dir;
}

bool fs_is_hidden_name(std::string_view name) {
    return !name.empty() && name[0] == '.' && name != "." && name != "..";
}

// A path that does not exist yet is judged by its nearest existing ancestor: for "/data/new/file"
// without "new", "/data" decides. An empty or null path means the current directory.
bool fs_is_local(const char* path) {
    std::string p = (path && *path) ? path : ".";
    for (;;) {
        struct statfs sf;
        if (statfs(p.c_str(), &sf) == 0) {
            // Going through unsigned int keeps a value with its top bit set, such as 0xFF534D42,
            // from becoming negative and missing its table entry.
            long type = static_cast<long>(static_cast<unsigned int>(sf.f_type));
            for (long remote : kRemoteFileSystems)
                if (type == remote) return false;
            return true;
        }
        // Only a missing component sends the walk upwards. Any other error leaves the question
        // open, and the path then counts as not local.
        if (errno != ENOENT && errno != ENOTDIR) return false;
        std::string up = parent_of(p);
        if (up.empty()) return false;
        p = std::move(up);
    }
}

std::optional<std::string> fs_read_all(int fd) {
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is repeated; any other error discards the text
            // collected so far.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

mode_t fs_creation_mode(mode_t mode) {
    // The mask can be read only by setting it, so it is put back at once. A mode of 0666 under a
    // mask of 022 gives 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mode & ~mask;
}

bool fs_write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // write may take only part of the text; what it took is cut off, and the loop goes on with
        // the rest.
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool fs_replace_file(const std::string& path, std::string_view text, mode_t mode,
                     std::optional<FsOwner> owner) {
    // The temporary file lies beside the target, so both are normally on one file system, as
    // rename requires. Readers of path see either the old contents or the new ones.
    std::string temp = path + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // The owner is changed before the mode because chown may clear set-user-ID and set-group-ID
    // bits. The fsync comes before the rename so that the new name does not reach contents still
    // unwritten after a crash.
    bool ok = (!owner || ::fchown(fd, owner->uid, owner->gid) == 0) && ::fchmod(fd, mode) == 0 &&
              fs_write_all(fd, text) && ::fsync(fd) == 0;
    int saved = errno;
    // Closing can report a write error too. An error from an earlier step is kept, being the first
    // cause.
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        errno = saved;
        return false;
    }
    // The rename itself must survive a crash: sync the directory that holds it.
    std::size_t slash = path.find_last_of('/');
    // "a.txt" gives ".", "/a.txt" gives "/", and "/x/a.txt" gives "/x".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The file has already been replaced here, so the outcome of the directory sync does not
    // change the result.
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return true;
}
