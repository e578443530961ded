#include "platform/volume.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/fs.h"

namespace {

std::string parent_of(const std::string& path) {
    std::size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return ".";
    return cut == 0 ? "/" : path.substr(0, cut);
}

// The real path of the nearest existing parent of path (path itself when it exists).
std::optional<std::string> nearest_existing(const char* path) {
    if (!path || !*path) {
        errno = ENOENT;
        return std::nullopt;
    }
    std::string at = path;
    for (;;) {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(at.c_str(), nullptr),
                                                         &std::free);
        if (real) return std::string(real.get());
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        std::string up = parent_of(at);
        if (up == at) return std::nullopt;
        at = up;
    }
}

}  // namespace

std::optional<std::string> vol_root(const char* path) {
    auto at = nearest_existing(path);
    if (!at) return std::nullopt;
    struct stat st;
    if (::stat(at->c_str(), &st) != 0) return std::nullopt;
    // Climb while the parent lies on the same device; where it changes, or
    // at "/", stands the mount point.
    std::string root = *at;
    while (root != "/") {
        std::string up = parent_of(root);
        struct stat ust;
        if (::stat(up.c_str(), &ust) != 0 || ust.st_dev != st.st_dev) break;
        root = up;
    }
    return root;
}

std::optional<std::uint64_t> vol_free_bytes(const char* path) {
    auto at = nearest_existing(path);
    if (!at) return std::nullopt;
    struct statvfs vs;
    if (::statvfs(at->c_str(), &vs) != 0) return std::nullopt;
    // The blocks kept for the superuser are not counted: a file that the
    // caller sizes by this figure has to fit.
    return static_cast<std::uint64_t>(vs.f_bavail) * vs.f_frsize;
}

bool vol_is_local_absolute(const char* path) {
    if (!path || path[0] != '/') {
        errno = EINVAL;
        return false;
    }
    return fs_is_local(path);
}
