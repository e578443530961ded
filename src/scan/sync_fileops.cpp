#include "scan/sync_fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t COPY_BLOCK = 65536;

void report(const char* what, const std::string& path, int err) {
    std::fprintf(stderr, "%s %s: %s\n", what, path.c_str(), std::strerror(err));
    std::fflush(stderr);
}

// Reads until size bytes or the end; -1 on a read error.
long read_full(int fd, char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long>(got);
}

// A new private file (mode 0600) beside target; its name in tmp.
int create_beside(const std::string& target, std::string& tmp) {
    std::string dir = sync_path_dirname(target);
    std::string base = sync_path_basename(target);
    if (base.size() > NAME_MAX - 16) base.resize(NAME_MAX - 16);
    for (unsigned n = 0; n < 100; ++n) {
        tmp = sync_path_join(dir, "." + base + ".kivsync" + std::to_string(getpid() + n));
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Moves tmp over target; a directory in the way is removed first.
bool replace_with(const std::string& tmp, const std::string& target) {
    if (::rename(tmp.c_str(), target.c_str()) == 0) return true;
    if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) return false;
    return sync_remove(target) == 0 && ::rename(tmp.c_str(), target.c_str()) == 0;
}

}  // namespace

bool sync_write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR && !sync_interrupted()) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string sync_path_trim(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

std::string sync_path_dirname(std::string_view path) {
    std::string p = sync_path_trim(path);
    std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return sync_path_trim(p.substr(0, slash));
}

std::string sync_path_basename(std::string_view path) {
    std::string p = sync_path_trim(path);
    std::size_t slash = p.rfind('/');
    return slash == std::string::npos || p == "/" ? p : p.substr(slash + 1);
}

std::string sync_path_join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (out.empty()) return std::string(name);
    if (out.back() != '/' && (name.empty() || name.front() != '/')) out += '/';
    if (out.back() == '/' && !name.empty() && name.front() == '/') name.remove_prefix(1);
    out += name;
    return out;
}

SyncKind sync_kind_of(mode_t mode) {
    if (S_ISREG(mode)) return SyncKind::File;
    if (S_ISDIR(mode)) return SyncKind::Dir;
    if (S_ISLNK(mode)) return SyncKind::Link;
    return SyncKind::Other;
}

int sync_copy_file(const std::string& source, const std::string& target) {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        report("Cannot open source file", source, errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        report("Cannot read source file", source,
               S_ISREG(st.st_mode) || !st.st_mode ? errno : EINVAL);
        ::close(in);
        return -1;
    }
    struct stat old {};
    bool replacing = ::lstat(target.c_str(), &old) == 0;
    std::string tmp;
    int out = create_beside(target, tmp);
    if (out < 0 && errno == ENOENT && sync_ensure_dir(sync_path_dirname(target), 0755) == 0)
        out = create_beside(target, tmp);
    if (out < 0) {
        report("Cannot open target file", target, errno);
        ::close(in);
        return -1;
    }
    static thread_local std::vector<char> block(COPY_BLOCK);
    bool ok = true;
    for (;;) {
        if (sync_interrupted()) {
            report("Failure to write target file", target, EINTR);
            ok = false;
            break;
        }
        ssize_t n = ::read(in, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            report("Failure to read source file", source, errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!sync_write_all(out, block.data(), static_cast<std::size_t>(n))) {
            report("Failure to write target file", target, errno);
            ok = false;
            break;
        }
    }
    // The times and bits go on the private file, so that the target appears
    // complete at once; an old target's data stays until the new one is on disk.
    timespec times[2] = {st.st_atim, st.st_mtim};
    if (ok && (::fchmod(out, st.st_mode & 07777) != 0 || ::futimens(out, times) != 0 ||
               (replacing && ::fsync(out) != 0))) {
        report("Failure to write target file", target, errno);
        ok = false;
    }
    if (::close(out) != 0 && ok) {
        report("Failure to write target file", target, errno);
        ok = false;
    }
    ::close(in);
    if (ok && !replace_with(tmp, target)) {
        report("Cannot open target file", target, errno);
        ok = false;
    }
    if (!ok) ::unlink(tmp.c_str());
    return ok ? 0 : -1;
}

int sync_copy_link(const std::string& source, const std::string& target) {
    std::vector<char> text(PATH_MAX + 1);
    ssize_t n = ::readlink(source.c_str(), text.data(), text.size());
    if (n < 0 || static_cast<std::size_t>(n) >= text.size()) {
        report("Cannot read source file", source, n < 0 ? errno : ENAMETOOLONG);
        return -1;
    }
    std::string tmp;
    for (unsigned i = 0;; ++i) {
        tmp = sync_path_join(sync_path_dirname(target),
                             ".kivsync-link" + std::to_string(getpid() + i));
        if (::symlink(std::string(text.data(), static_cast<std::size_t>(n)).c_str(), tmp.c_str()) ==
            0)
            break;
        if (errno != EEXIST || i == 100) {
            report("Cannot open target file", target, errno);
            return -1;
        }
    }
    if (!replace_with(tmp, target)) {
        report("Cannot open target file", target, errno);
        ::unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

bool sync_files_differ(const std::string& a, const std::string& b) {
    int fa = sync_open_file(a);
    if (fa < 0) return true;
    int fb = sync_open_file(b);
    if (fb < 0) {
        ::close(fa);
        return true;
    }
    static thread_local std::vector<char> ba(COPY_BLOCK), bb(COPY_BLOCK);
    bool differ = false;
    for (;;) {
        long na = read_full(fa, ba.data(), ba.size());
        long nb = read_full(fb, bb.data(), bb.size());
        if (na < 0 || nb < 0) {
            std::fprintf(stderr, "Failed to read from file: %s\n", std::strerror(errno));
            differ = true;
            break;
        }
        if (na != nb || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) {
            differ = true;
            break;
        }
        if (na < static_cast<long>(ba.size())) break;
    }
    ::close(fa);
    ::close(fb);
    return differ;
}

int sync_make_dirs(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    std::string parent = sync_path_dirname(path);
    if (!parent.empty() && parent != "." && parent != path && !sync_path_exists(parent) &&
        sync_make_dirs(parent, mode) != 0)
        return -1;
    return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST ? 0 : -1;
}

int sync_ensure_dir(const std::string& path, mode_t mode) {
    if (sync_make_dirs(path, mode) == 0) return 0;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

bool sync_path_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool sync_path_below(const std::string& root, const std::string& path) {
    std::string base = sync_path_trim(root);
    if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0) {
        errno = ENOTDIR;
        return false;
    }
    // Every name between the root and the last one must be a real directory.
    std::size_t at = base.size();
    for (;;) {
        while (at < path.size() && path[at] == '/') ++at;
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) return true;
        std::size_t next = path.find_first_not_of('/', end);
        if (next == std::string::npos) return true;  // only a trailing "/" follows
        struct stat st {};
        // A missing name is made inside the last real directory.
        if (::lstat(path.substr(0, end).c_str(), &st) != 0) return errno == ENOENT;
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
        at = end;
    }
}

namespace {

// Empties the open directory fd (its own, closed here) entry by entry,
// never through a link; the first failure stops it.
int empty_dir(int fd, const std::string& path) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int err = errno;
        ::close(fd);
        report("Cannot delete removed file", path, err);
        return -1;
    }
    std::vector<std::string> names;
    while (dirent* de = ::readdir(dir)) {
        if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
            names.emplace_back(de->d_name);
    }
    int rc = 0;
    for (const std::string& name : names) {
        if (sync_interrupted()) {
            errno = EINTR;
            rc = -1;
            break;
        }
        if (sync_remove_at(::dirfd(dir), name, sync_path_join(path, name)) != 0) {
            rc = -1;
            break;
        }
    }
    ::closedir(dir);
    return rc;
}

}  // namespace

int sync_remove_at(int dirfd, const std::string& name, const std::string& path) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        report("Cannot delete removed file", path, errno);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dirfd, name.c_str(), 0) == 0) return 0;
        report("Cannot delete removed file", path, errno);
        return -1;
    }
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        report("Cannot delete removed file", path, errno);
        return -1;
    }
    // Its entries can only go while the directory is writable and searchable;
    // the mode is changed through the open directory, never through a name.
    if ((st.st_mode & 0300) != 0300) ::fchmod(fd, (st.st_mode & 07777) | 0700);
    if (empty_dir(fd, path) != 0) return -1;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) {
        report("Cannot delete removed file", path, errno);
        return -1;
    }
    return 0;
}

int sync_chmod_dir(const std::string& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = ::fchmod(fd, mode);
    int err = errno;
    ::close(fd);
    errno = err;
    return rc;
}

int sync_remove(const std::string& path) {
    std::string dir = sync_path_dirname(path);
    std::string name = sync_path_basename(path);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        report("Cannot delete removed file", path, errno);
        return -1;
    }
    int rc = sync_remove_at(fd, name, path);
    ::close(fd);
    return rc;
}

int sync_remove_tree(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        report("Cannot delete removed file", path, errno);
        return -1;
    }
    if (empty_dir(fd, path) != 0) return -1;
    if (::rmdir(path.c_str()) != 0) {
        report("Cannot delete removed file", path, errno);
        return -1;
    }
    return 0;
}

namespace {
volatile sig_atomic_t g_interrupted = 0;
}

void sync_interrupt() {
    g_interrupted = 1;
}

bool sync_interrupted() {
    return g_interrupted != 0;
}

int sync_open_file(const std::string& path) {
    for (;;) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        report("Failed to open", path, errno);
        return -1;
    }
}

long sync_read_file(int fd, void* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        std::fprintf(stderr, "Failed to read from file: %s\n", std::strerror(errno));
        return -1;
    }
}
