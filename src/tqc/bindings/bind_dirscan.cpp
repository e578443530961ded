// Module tqclib, directory scan and file information: directory listings
// filtered by a regular expression, one-line file descriptions in the style
// of a long listing, single file attributes, the relative path between two
// absolute paths, and two small file-system services.
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/security.h"
#include "platform/fs.h"
#include "tqc/bindings/bindings.h"
#include "tqc/bindings/fileio.h"
#include "tqc/exec/ccall.h"
#include "util/mtx.h"
#include "util/regex.h"

namespace {

using std::int32_t;
using std::string;
using std::string_view;

// ---- file status -------------------------------------------------------------

std::string user_name(std::uint32_t uid) {
    return fs_user_name(static_cast<uid_t>(uid)).value_or("");
}

std::string group_name(std::uint32_t gid) {
    group gr{};
    group* found = nullptr;
    std::vector<char> buf(16384);
    if (getgrgid_r(static_cast<gid_t>(gid), &gr, buf.data(), buf.size(), &found) != 0 ||
        found == nullptr || gr.gr_name == nullptr) {
        return {};
    }
    return gr.gr_name;
}

// "mode links owner group size mtime": the fields every description shares.
// An owner or group without a name is the empty text.
std::string describe(const f64_stat_t& st) {
    return std::to_string(st.mode & 0xFFFF) + " " + std::to_string(st.nlink) + " " +
           user_name(st.uid) + " " + group_name(st.gid) + " " + std::to_string(st.size) + " " +
           std::to_string(static_cast<int32_t>(st.mtime));
}

// ---- listings ----------------------------------------------------------------

using StatFn = std::optional<f64_stat_t> (*)(string_view);

// The names of dir that the pattern finds (a search anywhere in the name),
// in the order the directory is read; described with stat ("mode links
// owner group size mtime name") unless stat is null. A directory that
// cannot be read gives, when described, the one line of the path itself
// (pattern not applied); otherwise nothing. A pattern that does not compile
// gives nothing.
std::vector<string> scan(const char* op, const char* dir, const char* pattern, StatFn stat) {
    std::vector<string> out;
    MTXID mtx = MTX_OPEN();
    if (mtx == MTXID_BAD) {
        std::fprintf(stderr, "%s: mtx_open() failed.\n", op);
        return out;
    }
    struct Close {
        MTXID id;
        ~Close() { mtx_close(id); }
    } close_mtx{mtx};
    regexp_program* prog = regexp_compile(mtx, pattern);
    if (prog == nullptr) return out;

    std::optional<std::vector<string>> names = fs_readdir(dir);
    if (!names) {
        if (stat != nullptr) {
            if (auto st = stat(dir)) out.push_back(describe(*st) + " " + Path_GetNameLast(dir));
        }
        return out;
    }
    for (const string& name : *names) {
        if (!regexp_exec(prog, name.c_str())) continue;
        if (stat == nullptr) {
            out.push_back(name);
            continue;
        }
        std::optional<f64_stat_t> st = stat(string(dir) + "/" + name);
        if (st) out.push_back(describe(*st) + " " + name);
    }
    return out;
}

std::vector<string> Tqclib_scan_dir(const char* dir, const char* pattern) {
    return scan("Tqclib_scan_dir", dir, pattern, nullptr);
}
std::vector<string> Tqclib_scan_dir_ext(const char* dir, const char* pattern) {
    return scan("Tqclib_scan_dir_ext", dir, pattern, &f64_stat);
}
std::vector<string> Tqclib_lscan_dir_ext(const char* dir, const char* pattern) {
    return scan("Tqclib_scan_dir_ext", dir, pattern, &f64_lstat);
}

// ---- single attributes ----------------------------------------------------------

int32_t Tqclib_file_mtime(string_view path) {
    auto st = f64_stat(path);
    return st ? static_cast<int32_t>(st->mtime) : -1;
}
int32_t Tqclib_file_atime(string_view path) {
    auto st = f64_stat(path);
    return st ? static_cast<int32_t>(st->atime) : -1;
}
// -1 also for a size that does not fit 32 bits: the text form has it whole.
int32_t Tqclib_file_size(string_view path) {
    return util_file_size(path);
}
string Tqclib_file_size_str(string_view path) {
    auto st = f64_stat(path);
    return st ? std::to_string(st->size) : "-1";
}
string Tqclib_mapfilename(string_view name) {
    return Tqcio_map_file_name(name);
}
string Tqclib_file_owner(string_view path) {
    auto st = f64_stat(path);
    return st ? user_name(st->uid) : "";
}
string Tqclib_file_group(string_view path) {
    auto st = f64_stat(path);
    return st ? group_name(st->gid) : "";
}
int32_t Tqclib_file_mode(string_view path) {
    auto st = f64_stat(path);
    return st ? static_cast<int32_t>(st->mode & 0xFFFF) : -1;
}
string Tqclib_file_info(string_view path) {
    auto st = f64_stat(path);
    return st ? describe(*st) : "";
}

// ---- relative paths ----------------------------------------------------------

constexpr std::size_t kRpathMax = 999;

// The target relative to the base, both "/"-separated and compared exactly:
// "." for equal paths, the rest of the target below the base, or "../" for
// every name of the base after the part they share followed by the rest of
// the target. The target as it stands when either is relative, longer than
// 999 characters, or they share only the root.
string Tqclib_rpath(string_view target, string_view base) {
    if (target.size() > kRpathMax || base.size() > kRpathMax) return string(target);
    string_view t = target, b = base;
    if (t.ends_with('/')) t.remove_suffix(1);
    if (b.ends_with('/')) b.remove_suffix(1);
    if (t == b) return ".";
    if (!t.starts_with('/') || !b.starts_with('/')) return string(target);

    std::size_t i = 0;
    while (i < t.size() && i < b.size() && t[i] == b[i]) ++i;
    if (i == b.size() && i < t.size() && t[i] == '/') return string(t.substr(i + 1));

    // Back to the last separator both share (the target may end there).
    std::size_t j = i;
    while (j > 0 && !((j == t.size() || t[j] == '/') && j < b.size() && b[j] == '/')) --j;
    if (j == 0) return string(target);

    string out;
    for (std::size_t k = j; k < b.size(); ++k) {
        if (b[k] == '/') out += "../";
    }
    string_view rest = t.substr(j);
    if (rest.starts_with('/')) rest.remove_prefix(1);
    out += rest;
    return out;
}

// ---- file-system services --------------------------------------------------------

// Writes the file's buffered data through to its storage, so that another
// host sharing it sees the data; nothing when the file cannot be opened.
void Tqclib_NFS_sync(const char* file) {
    int fd = open(file, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

bool Tqclib_is_local_file(const char* path) {
    return winutil_IsFixedDrive(path);
}

constexpr CcallEntry kDirScanTable[] = {
    {"tqclib:Tqclib_scan_dir", ccall_bind<&Tqclib_scan_dir>()},
    {"tqclib:Tqclib_scan_dir_ext", ccall_bind<&Tqclib_scan_dir_ext>()},
    {"tqclib:Tqclib_lscan_dir_ext", ccall_bind<&Tqclib_lscan_dir_ext>()},
    {"tqclib:Tqclib_file_mtime", ccall_bind<&Tqclib_file_mtime>()},
    {"tqclib:Tqclib_file_atime", ccall_bind<&Tqclib_file_atime>()},
    {"tqclib:Tqclib_file_size", ccall_bind<&Tqclib_file_size>()},
    {"tqclib:Tqclib_file_size_str", ccall_bind<&Tqclib_file_size_str>()},
    {"tqclib:Tqclib_mapfilename", ccall_bind<&Tqclib_mapfilename>()},
    {"tqclib:Tqclib_file_owner", ccall_bind<&Tqclib_file_owner>()},
    {"tqclib:Tqclib_file_group", ccall_bind<&Tqclib_file_group>()},
    {"tqclib:Tqclib_file_mode", ccall_bind<&Tqclib_file_mode>()},
    {"tqclib:Tqclib_file_info", ccall_bind<&Tqclib_file_info>()},
    {"tqclib:Tqclib_rpath", ccall_bind<&Tqclib_rpath>()},
    {"tqclib:Tqclib_NFS_sync", ccall_bind<&Tqclib_NFS_sync>()},
    {"tqclib:Tqclib_is_local_file", ccall_bind<&Tqclib_is_local_file>()},
};

}  // namespace

void bindings_register_tqclib_dirscan() {
    ccall_add_table(kDirScanTable);
}
