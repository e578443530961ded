// Module unix: the POSIX file, directory, descriptor and process calls that
// Taqen libraries are written against. Results follow the module's own
// convention: most calls give 1 for success and 0 for failure, Unix_chgrp
// and Unix_access give 0 and -1, the descriptor calls descriptors or texts.
// Calls for notions the product does not use (links, groups, signals to
// other processes) give fixed answers. Failures leave the reason in errno,
// which Taqen reads through the process-control module.
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/path.h"
#include "platform/fs.h"
#include "tqc/bindings/bindings.h"
#include "tqc/exec/ccall.h"

namespace {

using std::int32_t;
using std::string;
using std::string_view;

// ---- open flags ----------------------------------------------------------------
// Taqen code keeps the flag values its libraries were written with; they
// are translated here.
struct OpenFlag {
    int32_t taqen;
    int host;
};
constexpr OpenFlag kOpenFlags[] = {
    {0x0008, O_APPEND},
    {0x0100, O_CREAT},
    {0x0200, O_TRUNC},
    {0x0400, O_EXCL},
    // Text and binary mode change nothing: files are bytes here.
    {0x4000, 0},
    {0x8000, 0},
};
constexpr int32_t kAccessMask = 3;  // 0 read-only, 1 write-only, 2 read-write

// The host's flags for Taqen's, close-on-exec; -1 for an unknown flag or
// access mode.
int host_open_flags(int32_t flags) {
    int host = O_CLOEXEC;
    switch (flags & kAccessMask) {
        case 0:
            host |= O_RDONLY;
            break;
        case 1:
            host |= O_WRONLY;
            break;
        case 2:
            host |= O_RDWR;
            break;
        default:
            return -1;
    }
    int32_t rest = flags & ~kAccessMask;
    for (const OpenFlag& f : kOpenFlags) {
        if ((rest & f.taqen) != 0) {
            host |= f.host;
            rest &= ~f.taqen;
        }
    }
    return rest == 0 ? host : -1;
}

// The descriptor, -1 on failure (EINVAL for flags that have no meaning here).
int32_t Unix_open(const char* path, int32_t flags, int32_t mode) {
    int host = host_open_flags(flags);
    if (host < 0) {
        errno = EINVAL;
        return -1;
    }
    return open(path, host, static_cast<mode_t>(mode) & 07777);
}

bool Unix_close(int32_t fd) {
    return close(fd) == 0;
}

// ---- descriptor reads and writes ---------------------------------------------------

// One read asks for at most this much, whatever the count.
constexpr int32_t kReadMax = 64 << 20;

// At most n bytes from the descriptor as text, ending at the first NUL; ""
// for a count of 0 or less, at the end, or when the read fails.
string Unix_read(int32_t fd, int32_t n) {
    if (n <= 0) return {};
    string buf(static_cast<std::size_t>(std::min(n, kReadMax)), '\0');
    ssize_t got;
    do {
        got = read(fd, buf.data(), buf.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return {};
    string_view text(buf.data(), static_cast<std::size_t>(got));
    return string(text.substr(0, text.find('\0')));
}

// 1 only when every byte of a non-empty text was written (short writes are
// resumed); 0 when the descriptor cannot take them, and for the empty text,
// of which no byte can be written.
bool Unix_write(int32_t fd, string_view text) {
    if (text.empty()) return false;
    return fs_write_all(fd, text);
}

// ---- files and directories ---------------------------------------------------------

bool Unix_utime(const char* path, int32_t atime, int32_t mtime) {
    return fs_utime(path, atime, mtime);
}
bool Unix_chdir(const char* dir) {
    return fs_chdir(dir);
}
bool Unix_chmod(const char* path, int32_t mode) {
    return fs_chmod(path, static_cast<mode_t>(mode) & 07777);
}
int32_t Unix_chgrp(const char* path, int32_t gid) {
    return fs_chown(path, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) ? 0 : -1;
}
bool Unix_mkdir(const char* dir, int32_t mode) {
    return fs_mkdir(dir, static_cast<mode_t>(mode) & 07777);
}
bool Unix_rename(const char* from, const char* to) {
    return fs_rename(from, to);
}
bool Unix_rmdir(const char* dir) {
    return fs_rmdir(dir);
}
// Mode bits 4 read, 2 write, 1 execute; 0 asks whether the path exists.
int32_t Unix_access(const char* path, int32_t mode) {
    return fs_access(path, mode & 7) ? 0 : -1;
}
// The link's target, at most 511 characters; "" when it cannot be read.
string Unix_readlink(const char* path) {
    return fs_readlink(path).value_or("").substr(0, 511);
}
// The 16 mode bits of the path itself (a link is not followed); 0 when it
// has no status.
int32_t Unix_lstat(string_view path) {
    auto st = f64_lstat(path);
    return st ? static_cast<int32_t>(st->mode & 0xFFFF) : 0;
}

// ---- the process ----------------------------------------------------------------

int32_t Unix_getpid() {
    return getpid();
}
int32_t Unix_getuid() {
    return static_cast<int32_t>(getuid());
}
int32_t Unix_geteuid() {
    return static_cast<int32_t>(geteuid());
}
string Unix_whoami() {
    return fs_user_name(geteuid()).value_or("");
}
// The trusted-host check of the local user's files for a remote user.
bool Unix_ruserok(const char* host, int32_t superuser, const char* ruser, const char* luser) {
    return ruserok(host, superuser != 0 ? 1 : 0, ruser, luser) == 0;
}

// ---- fixed answers ---------------------------------------------------------------

int32_t Unix_groupid(string_view) {
    return 0;
}
int32_t Unix_ingroup(string_view) {
    return 1;
}
int32_t Unix_kill(int32_t, int32_t) {
    return 0;
}
int32_t Unix_symlink(string_view, string_view) {
    return 0;
}
int32_t Unix_link(string_view, string_view) {
    return 0;
}
int32_t Unix_get_fd_max() {
    return -1;
}
int32_t Unix_set_fd_limit(int32_t limit) {
    return Unix_set_fd_limit_impl(limit);
}
int32_t Unix_switch_files(string_view, string_view, string_view, int32_t) {
    return -1;
}

constexpr CcallEntry kUnixTable[] = {
    {"unix:Unix_utime", ccall_bind<&Unix_utime>()},
    {"unix:Unix_chdir", ccall_bind<&Unix_chdir>()},
    {"unix:Unix_chmod", ccall_bind<&Unix_chmod>()},
    {"unix:Unix_chgrp", ccall_bind<&Unix_chgrp>()},
    {"unix:Unix_getpid", ccall_bind<&Unix_getpid>()},
    {"unix:Unix_getuid", ccall_bind<&Unix_getuid>()},
    {"unix:Unix_geteuid", ccall_bind<&Unix_geteuid>()},
    {"unix:Unix_groupid", ccall_bind<&Unix_groupid>()},
    {"unix:Unix_ingroup", ccall_bind<&Unix_ingroup>()},
    {"unix:Unix_whoami", ccall_bind<&Unix_whoami>()},
    {"unix:Unix_kill", ccall_bind<&Unix_kill>()},
    {"unix:Unix_mkdir", ccall_bind<&Unix_mkdir>()},
    {"unix:Unix_close", ccall_bind<&Unix_close>()},
    {"unix:Unix_open", ccall_bind<&Unix_open>()},
    {"unix:Unix_read", ccall_bind<&Unix_read>()},
    {"unix:Unix_write", ccall_bind<&Unix_write>()},
    {"unix:Unix_rename", ccall_bind<&Unix_rename>()},
    {"unix:Unix_rmdir", ccall_bind<&Unix_rmdir>()},
    {"unix:Unix_symlink", ccall_bind<&Unix_symlink>()},
    {"unix:Unix_unlink", ccall_bind<&Path_Destroy>()},
    {"unix:Unix_link", ccall_bind<&Unix_link>()},
    {"unix:Unix_access", ccall_bind<&Unix_access>()},
    {"unix:Unix_readlink", ccall_bind<&Unix_readlink>()},
    {"unix:Unix_get_fd_max", ccall_bind<&Unix_get_fd_max>()},
    {"unix:Unix_set_fd_limit", ccall_bind<&Unix_set_fd_limit>()},
    {"unix:Unix_ruserok", ccall_bind<&Unix_ruserok>()},
    {"unix:Unix_lstat", ccall_bind<&Unix_lstat>()},
    {"unix:Unix_switch_files", ccall_bind<&Unix_switch_files>()},
};

}  // namespace

int Unix_set_fd_limit_impl(int /*limit*/) {
    return 1;
}

void bindings_register_unix() {
    ccall_add_table(kUnixTable);
}
