// The file system behind one small interface: status, directories, links,
// times, owners, the current directory, temporary directories, home
// directories and volume facts. Every call that fails returns false or
// nullopt and leaves the reason in errno; nothing here prints or pushes.
//
// Paths are POSIX texts passed to the system as they stand.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The status of a file, with a 64-bit size and times in seconds since 1970.
struct FsStat {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint32_t mode = 0;  // type and permission bits, as st_mode
    std::uint64_t nlink = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint64_t rdev = 0;
    std::int64_t size = 0;
    std::int64_t atime = 0;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;  // status change
};

enum class FsKind { Missing, File, Dir, Link, Other };

// The status of path, following symbolic links / of the link itself.
std::optional<FsStat> fs_stat(const char* path);
std::optional<FsStat> fs_lstat(const char* path);
// The kind named by a status's mode bits.
FsKind fs_kind(const FsStat& st);

// Creates one directory; the process's umask filters the mode.
bool fs_mkdir(const char* path, mode_t mode);
// Removes a file or symbolic link (never its target) / an empty directory.
bool fs_unlink(const char* path);
bool fs_rmdir(const char* path);
// Renames within one file system, replacing an existing target atomically.
bool fs_rename(const char* from, const char* to);
// The access check of the real user: mode is a mask of R_OK, W_OK, X_OK.
bool fs_access(const char* path, int mode);
// Sets the access and modification times (seconds), following links.
bool fs_utime(const char* path, std::int64_t atime, std::int64_t mtime);
// Sets the permission bits, following links; tree walks never call it on one.
bool fs_chmod(const char* path, mode_t mode);
// Sets owner and group (-1 keeps one): chown follows a link, lchown does not.
bool fs_chown(const char* path, uid_t uid, gid_t gid);
bool fs_lchown(const char* path, uid_t uid, gid_t gid);
// The target text of a symbolic link.
std::optional<std::string> fs_readlink(const char* path);
// The names in a directory without "." and "..", in byte order.
std::optional<std::vector<std::string>> fs_readdir(const char* path);

// Removes a file, a symbolic link or a whole directory tree. Links are
// removed, never followed, wherever they stand. With force, directories get
// the owner's read, write and search bits first so their entries can go.
// Stops at the first failure, with its errno.
bool fs_remove_tree(const char* path, bool force);

// The current directory as the system reports it / changes it.
std::optional<std::string> fs_getcwd();
bool fs_chdir(const char* path);

// The home directory of a user by name / by user id, from the user database.
std::optional<std::string> fs_home_of(const char* user);
std::optional<std::string> fs_home_of_uid(uid_t uid);
// The current user's home: HOME when set and not empty, else the user database.
std::optional<std::string> fs_home_current();
// The login name of a user id.
std::optional<std::string> fs_user_name(uid_t uid);

// The temporary directory: the first of TEMP, TMP and TMPDIR that names an
// existing directory, else fs_private_temp_dir().
std::optional<std::string> fs_temp_dir();
// A directory of the current user alone below /tmp (mode 0700, owned by the
// user, not a link), created when missing; nullopt (EACCES) when the name is
// taken by something else.
std::optional<std::string> fs_private_temp_dir();

// Reads fd to its end, resuming after interrupts; nullopt with errno.
std::optional<std::string> fs_read_all(int fd);

// Writes all of text to fd, resuming after short writes and interrupts.
bool fs_write_all(int fd, std::string_view text);

// mode less the process's umask: the mode a newly created file gets.
mode_t fs_creation_mode(mode_t mode);

// The owner a replaced file is given.
struct FsOwner {
    uid_t uid;
    gid_t gid;
};

// Replaces path with text: written to a new file beside it (path + ".XXXXXX",
// created exclusively), every write checked, synced, given mode (and owner when
// one is named), renamed over path, and the directory synced. A failure leaves
// the old file whole and removes the new one.
bool fs_replace_file(const std::string& path, std::string_view text, mode_t mode,
                     std::optional<FsOwner> owner = std::nullopt);

// True for a name that the system hides: a leading dot, other than "." and "..".
bool fs_is_hidden_name(std::string_view name);

// True when path lies on a local file system, judged at its nearest existing
// parent; false for network file systems, and with errno when nothing on the
// way up can be examined.
bool fs_is_local(const char* path);
