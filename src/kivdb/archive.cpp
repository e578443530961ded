// Backup and pack archives: member lists, pipelines, checking and reading.
#include "kivdb/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <set>
#include "base/env.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/product.h"
#include "dbutil/dbtbl.h"
#include "dbutil/dbu.h"
#include "dbutil/dbuproc.h"
#include "dbutil/kstdbut.h"
#include "emi/console.h"
#include "kivdb/info.h"
#include "kivdb/remove.h"
#include "platform/process.h"

namespace {

// The place of DBdump in this list matters: the backup driver cuts the list there and writes the
// dump between the two halves. A name moved across it changes sides in the archive.
constexpr const char* kBackupMembers[] = {
    "db/dbmode.inf", "BKINFO", "DBdump",      "st_root",        "lib",      "bin",
    "include",       "pt",     "db/MDL_INFO", "db/patches.dat", "guild",    "bitmaps",
    "etc",           "dcm",    "options",     "save",           "audit_log"};
// What the creation writes and an archive may not replace, the directory
// that holds them first.
constexpr const char* kOwnFiles[] = {"db", "db/DBINFO", "db/kestriondb"};
// Nothing follows DBdump here, so the second half of the cut is empty for a backup without files.
constexpr const char* kBackupMembersNoFiles[] = {"BKINFO", "DBdump"};
// Unlike a backup, a pack takes the dump as DBdump.Z and just two directories of st_root.
constexpr const char* kPackMembers[] = {"db/dbmode.inf", "DBdump.Z",
                                        "st_root/cache", "st_root/archive",
                                        "lib",           "bin",
                                        "include",       "pt",
                                        "db/MDL_INFO",   "db/patches.dat",
                                        "guild",         "bitmaps",
                                        "etc",           "dcm",
                                        "options",       "save",
                                        "audit_log"};

// The key, the label it is shown under, and where the value goes.
struct BkinfoKey {
    const char* key;
    // A printf format that takes the value as its one %s argument, so an entry without exactly
    // that conversion breaks the print in kivdb_restore_read_bkinfo.
    const char* label;
};
// The reader fails when one of these keys is missing from the file, so a key added here must also
// be written by kivdb_write_bkinfo, and older files without it would no longer be read.
constexpr BkinfoKey kBkinfoKeys[] = {
    {"BK_VERSION", "Version:       %s\n"},  {"BK_PLATFORM", "Platform:      %s\n"},
    {"BK_DATABASE", "Database:      %s\n"}, {"BK_DBSERVERNAME", "Server:        %s\n"},
    {"BK_HOSTNAME", "Hostname:      %s\n"}, {"BK_DBPATH", "Database Path: %s\n"},
    {"BK_NO_FILES", "No Files:      %s\n"}, {"BK_FORMAT", "Format:        %s\n"},
};

// The components of a member name without empty and "." ones, so that
// every spelling of one path gives one list; nullopt for an absolute name
// or one with "..".
std::optional<std::vector<std::string>> member_parts(std::string_view name) {
    // An empty name counts as refused, not as the directory itself.
    if (name.empty() || name[0] == '/') return std::nullopt;
    std::vector<std::string> parts;
    while (!name.empty()) {
        auto slash = name.find('/');
        std::string_view part = name.substr(0, slash);
        // Refused wherever it stands, even in "a/../b", which would stay inside; the parts can
        // then be compared as plain text.
        if (part == "..") return std::nullopt;
        // "db/./DBINFO" and "db//DBINFO" both come out as {"db", "DBINFO"}.
        if (!part.empty() && part != ".") parts.emplace_back(part);
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    }
    return parts;
}

// A member name that may be written below a database directory: none of
// the files that the creation writes and the database's identity rests on
// (db/DBINFO, db/kestriondb), nor anything below them, in any spelling.
bool member_is_safe(const std::string& name) {
    auto parts = member_parts(name);
    if (!parts) return false;
    // At least two parts are needed for a match, so "db" alone passes, as does "./", which gives
    // no parts. Comparing just the first two parts also covers names below them, such as
    // "db/kestriondb/x".
    return !(parts->size() >= 2 && (*parts)[0] == "db" &&
             ((*parts)[1] == "kestriondb" || (*parts)[1] == "DBINFO"));
}

// True when the resolved path lies in the resolved directory (or is it).
bool resolved_inside(const std::string& path, const std::string& dir) {
    // The character after the common prefix must be a slash, or "/a/db2" would count as inside
    // "/a/db". The root is the exception, because its own slash is already the end of the prefix.
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           (dir == "/" || path[dir.size()] == '/'));
}

// A symbolic link at rel (below dir) whose target stays inside dir: not
// absolute, no ".." past the top of dir, and, when it resolves, resolved
// inside dir, which catches a chain of links that text alone can't show.
bool link_stays_inside(const std::string& dir, const std::string& real_dir,
                       const std::string& rel) {
    std::string path = Path_AddName(dir, rel);
    std::vector<char> buf(PATH_MAX + 1);
    // readlink writes no terminating zero, so the target is taken by the returned length.
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
    if (n <= 0) return false;
    std::string_view to(buf.data(), static_cast<std::size_t>(n));
    if (to[0] == '/') return false;
    long depth = 0;  // components below dir where the walk stands
    // A relative target starts from the directory that holds the link, whose depth is the number
    // of slashes in rel. For rel "lib/x/l" the depth is 2: the target "../../bin" goes 1, 0, 1 and
    // stays, while "../../../bin" reaches -1 and is refused.
    for (char c : rel) depth += c == '/';
    for (std::string_view rest = to; !rest.empty();) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (part == "..") {
            // Tested at each step and not at the end, since a target may leave the directory and
            // come back to a depth above zero.
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return true;  // dangling: the text decided
    // Both sides are resolved paths. Comparing with dir as it was given would refuse good links
    // whenever dir itself is reached through a link.
    bool inside = resolved_inside(real, real_dir);
    std::free(real);
    return inside;
}

// Walks the tree below dir/rel without following links; false at the first
// link that points outside dir, whose name goes to bad.
bool links_inside(const std::string& dir, const std::string& real_dir, const std::string& rel,
                  std::string& bad) {
    std::string path = rel.empty() ? dir : Path_AddName(dir, rel);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return true;
    // lstat describes the link and not its target, so a link to a directory is judged here and not
    // entered; a loop of links can't make the walk endless.
    if (S_ISLNK(st.st_mode)) {
        if (link_stays_inside(dir, real_dir, rel)) return true;
        bad = rel;
        return false;
    }
    if (!S_ISDIR(st.st_mode)) return true;
    DIR* d = ::opendir(path.c_str());
    if (!d) return true;
    // The names are collected and the directory closed before the recursion, so a deep tree
    // doesn't hold one open descriptor per level.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(d);
    // On the first bad link the result passes straight up through the levels, and bad keeps the
    // name relative to dir.
    for (const auto& n : names)
        if (!links_inside(dir, real_dir, rel.empty() ? n : rel + "/" + n, bad)) return false;
    return true;
}

bool fd_sync_close(int fd) {
    bool ok = ::fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is closed even when fsync failed.
    // Either failure makes the result false, as a write error may show up at one of these two
    // calls.
    return ::close(fd) == 0 && ok;
}

}  // namespace

std::span<const char* const> kivdb_backup_members(bool no_files) {
    if (no_files) return kBackupMembersNoFiles;
    return kBackupMembers;
}

std::span<const char* const> kivdb_pack_members() {
    return kPackMembers;
}

std::optional<std::vector<std::string>> kivdb_build_file_list(std::string_view base,
                                                              std::span<const char* const> list,
                                                              const char* what) {
    std::vector<std::string> found;
    for (const char* name : list) {
        std::string path = Path_AddName(base, name);
        // A member that isn't there is left out without a message, because a database need not
        // have every directory of the list. The link test keeps a link in the list even if the
        // first test doesn't count it.
        if (!Path_IsThere(path) && !Path_IsLink(path)) continue;
        if (!Path_IsReadable(path)) {
            message_print(MSG_ERROR, "Cannot read '%s'\n.%s cannot be added to %s file.\n",
                          path.c_str(), path.c_str(), what);
            return std::nullopt;
        }
        found.emplace_back(name);
    }
    return found;
}

bool kivdb_write_archive(std::string_view base, const std::vector<std::string>& members,
                         const std::string& file, int level, const char* what) {
    auto tar = dbu_util_program("bsdtar", what);
    auto zip = dbu_util_program("kiv_zip", what);
    if (!tar || !zip) return false;
    // With -C the member names are stored relative to base, and "--" ends the options, so a member
    // name that begins with a dash isn't taken for one.
    std::vector<std::string> archiver{*tar, "cf", "-", "-C", std::string(base), "--"};
    archiver.insert(archiver.end(), members.begin(), members.end());
    std::vector<std::string> compressor{*zip};
    // Level 9 becomes "-9"; level 0 adds no option and leaves the choice to the compressor.
    if (level > 0) compressor.push_back("-" + std::to_string(level));
    // Standard output has no partial file to sync, rename or remove, so the pipeline's result is
    // final.
    if (file == "-") return dbu_run_pipeline({archiver, compressor}, -1, 1, what);

    // The partial file lies in the directory of the final one, so the rename stays within one file
    // system. Process 4711 writing sales.sbk uses sales.sbk.part4711, which keeps two running
    // backups apart.
    std::string part = file + ".part" + std::to_string(::getpid());
    // O_EXCL refuses a file that is already there instead of writing into it. The mode 0600 stays
    // with the file through the rename, so the finished archive is readable by its owner alone.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        message_print(MSG_ERROR, "Cannot create file %s.\n", part.c_str());
        return false;
    }
    bool ok = dbu_run_pipeline({archiver, compressor}, -1, fd, what);
    // The close comes first in the condition, so it also happens after a failed pipeline. The
    // message is held back in that case, because the write error is not the first cause.
    if (!fd_sync_close(fd) && ok) {
        message_print(MSG_ERROR, "Cannot write file %s: %s\n", part.c_str(), std::strerror(errno));
        ok = false;
    }
    return kivdb_place_archive(part, file, what, ok);
}

bool kivdb_place_archive(const std::string& part, const std::string& file, const char* what,
                         bool ok) {
    // The last point at which an interrupt still counts; once the rename is done, the archive
    // stands.
    if (ok && Interrupt_occurred()) {
        message_print(MSG_ERROR, "Database %s canceled.\n", what);
        ok = false;
    }
    // rename replaces an older archive in one step, so a reader finds either the old file or the
    // complete new one.
    if (ok && std::rename(part.c_str(), file.c_str()) != 0) {
        message_print(MSG_ERROR, "Cannot rename %s to %s.\n", part.c_str(), file.c_str());
        ok = false;
    }
    // Reached by each kind of failure: a failed pipeline, an interrupt or a failed rename leaves
    // no partial file behind.
    if (!ok) ::unlink(part.c_str());
    return ok;
}

std::optional<std::vector<std::string>> kivdb_check_archive(const std::string& file,
                                                            const char* what) {
    auto tar = dbu_util_program("bsdtar", what);
    auto unzip = dbu_util_program("kiv_unzip", what);
    if (!tar || !unzip) return std::nullopt;
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        message_print(MSG_ERROR, "Cannot open file %s.\n", file.c_str());
        return std::nullopt;
    }
    // Declared before the listing is opened, so each return below removes the directory and the
    // listing in it.
    KivdbTempDir tmp;
    std::string listing = tmp.path() + "/members";
    // A temporary directory that couldn't be made gives -1 as well, so both failures share one
    // cleanup and message.
    int out = tmp.ok() ? ::open(listing.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
    if (out < 0) {
        ::close(in);
        message_print(MSG_ERROR, "Could not find temp dir.\n");
        return std::nullopt;
    }
    // The listing is read back only after the whole pipeline has succeeded. A damaged archive may
    // list some good names before it breaks, and those must not pass for a full list.
    bool ok = dbu_run_pipeline({{*unzip}, {*tar, "tf", "-"}}, in, out, what);
    ::close(in);
    ::close(out);
    if (!ok) {
        message_print(MSG_ERROR, "The archive %s is damaged or incomplete.\n", file.c_str());
        return std::nullopt;
    }
    std::vector<std::string> names;
    std::FILE* f = std::fopen(listing.c_str(), "re");
    if (!f) return std::nullopt;
    char* line = nullptr;
    std::size_t cap = 0;
    ssize_t n;
    while ((n = ::getline(&line, &cap, f)) > 0) {
        std::string name(line, static_cast<std::size_t>(n));
        if (name.back() == '\n') name.pop_back();
        // One refused member rejects the whole archive; the names collected so far are not
        // returned.
        if (!member_is_safe(name)) {
            message_print(MSG_ERROR, "The archive %s holds the member %s, which is refused.\n",
                          file.c_str(), name.c_str());
            ok = false;
            // Leaves the loop instead of the function, so that the line buffer and the file are
            // released below.
            break;
        }
        names.push_back(std::move(name));
    }
    std::free(line);
    std::fclose(f);
    if (!ok) return std::nullopt;
    return names;
}

bool kivdb_extract_archive(const std::string& file, const std::string& dir,
                           const std::vector<std::string>& only, const char* what) {
    auto tar = dbu_util_program("bsdtar", what);
    auto unzip = dbu_util_program("kiv_unzip", what);
    if (!tar || !unzip) return false;
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        message_print(MSG_ERROR, "Cannot open file %s.\n", file.c_str());
        return false;
    }
    // Without -P the archiver refuses "..", absolute names and writing
    // through a symbolic link that an earlier member made.
    std::vector<std::string> extract{*tar, "xf", "-", "-C", dir, "--"};
    // With no names given, the command ends at "--" and the archiver extracts every member.
    extract.insert(extract.end(), only.begin(), only.end());
    bool ok = dbu_run_pipeline({{*unzip}, extract}, in, -1, what);
    ::close(in);
    return ok;
}

KivdbTempDir::KivdbTempDir() {
    auto base = Path_GetTemp();
    if (!base) return;
    std::string tmpl = Path_AddName(*base, "kivdbXXXXXX");
    // mkdtemp fills in the X characters in place, so tmpl holds the real name afterwards. path_ is
    // set only on success: an empty path_ is what ok() reports as failure and what keeps the
    // destructor from deleting anything.
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

KivdbTempDir::~KivdbTempDir() {
    if (!path_.empty()) Path_Delete(path_, true);
}

bool kivdb_write_bkinfo(const std::string& dir, const KivdbBackupInfo& info) {
    std::string file = Path_AddName(dir, "BKINFO");
    message_print(MSG_OUT, "Creating %s file.\n", "BKINFO");
    // These are the eight keys that kivdb_restore_read_bkinfo asks for. The file is line based and
    // each value runs to the end of its line, so a value must not contain a line break.
    std::vector<std::string> lines{
        "BK_VERSION=" + info.version,
        "BK_PLATFORM=" + info.platform,
        "BK_DATABASE=" + info.database,
        "BK_DBSERVERNAME=" + info.server,
        "BK_HOSTNAME=" + info.hostname,
        "BK_DBPATH=" + info.dbpath,
        std::string("BK_NO_FILES=") + (info.no_files ? "Yes" : "No"),
        "BK_FORMAT=" + (info.format.empty() ? std::string("platform_independent") : info.format)};
    return kivdb_info_write_file(file, lines);
}

bool kivdb_restore_read_bkinfo(const std::string& file, bool show) {
    std::FILE* f = std::fopen(file.c_str(), "re");
    if (!f) {
        message_print(MSG_ERROR, "Cannot open backup info file:  %s\n", file.c_str());
        return false;
    }
    bool ok = true;
    // Each key is searched from the start of the file, so the order of the lines doesn't matter.
    // On a missing key the loop stops, and the variables set for the keys before it stay in the
    // environment.
    for (const auto& k : kBkinfoKeys) {
        // A value is the rest of its line: a database path may hold blanks.
        std::rewind(f);
        auto value = kivdb_info_read_value(f, k.key);
        if (!value) {
            message_print(MSG_ERROR, "Could not find %s in %s.\n", k.key, file.c_str());
            ok = false;
            break;
        }
        Env_Set(k.key, *value);
        // The label serves as the format string; it comes from the table above and not from the
        // file, so a percent sign in a value is printed as it is.
        message_print(show ? MSG_OUT : MSG_DEBUG, k.label, value->c_str());
    }
    std::fclose(f);
    return ok;
}

// Must be constructed after the creation has written its files and before the extraction starts;
// otherwise the marks would describe what the archive left.
KivdbOwnFiles::KivdbOwnFiles(const std::string& dir) : dir_(dir) {
    for (const char* name : kOwnFiles) {
        struct stat st;
        std::string path = Path_AddName(dir, name);
        // A file that is absent gets an empty mark, and vet then demands that it is still absent.
        // The marks stand in the order of kOwnFiles, which vet uses to pair them again by index.
        marks_.push_back(::lstat(path.c_str(), &st) == 0 ? Mark{true, st.st_dev, st.st_ino}
                                                         : Mark{});
    }
}

bool KivdbOwnFiles::vet(const std::string& archive) const {
    for (std::size_t i = 0; i < marks_.size(); ++i) {
        struct stat st;
        std::string path = Path_AddName(dir_, kOwnFiles[i]);
        bool there = ::lstat(path.c_str(), &st) == 0;
        // An archiver that removes db/DBINFO and writes its own leaves a file with another inode,
        // which differs here even if the contents are the same. As lstat is used, a link put in
        // the file's place differs too.
        bool same = there == marks_[i].there &&
                    (!there || (st.st_dev == marks_[i].dev && st.st_ino == marks_[i].ino));
        if (!same) {
            message_print(MSG_ERROR,
                          "The archive %s replaced %s of the new database, which is refused.\n",
                          archive.c_str(), kOwnFiles[i]);
            return false;
        }
    }
    char* real = ::realpath(dir_.c_str(), nullptr);
    if (!real) {
        message_print(MSG_ERROR, "Cannot resolve the path %s.\n", dir_.c_str());
        return false;
    }
    std::string real_dir = real, bad;
    std::free(real);
    // The empty rel starts the walk at the directory itself, so names reported in bad read like
    // member names.
    if (!links_inside(dir_, real_dir, "", bad)) {
        message_print(MSG_ERROR,
                      "The archive %s holds the member %s, a symbolic link that points outside "
                      "the database, which is refused.\n",
                      archive.c_str(), bad.c_str());
        return false;
    }
    return true;
}

// "././lib/" becomes "lib". The name "./" is too short for the first loop and loses its slash in
// the second, so it comes out as "."; a lone "/" comes out empty. kivdb_new_paths skips both
// results.
std::string kivdb_plain_member(std::string name) {
    while (name.size() > 2 && name.compare(0, 2, "./") == 0) name.erase(0, 2);
    while (!name.empty() && name.back() == '/') name.pop_back();
    return name;
}

// Has to run before the extraction, since it asks which paths are missing now. With "lib" present
// and "lib/x" missing, the member "lib/x/y" adds just "lib/x", as deleting that takes everything
// below it along.
std::vector<std::string> kivdb_new_paths(const std::string& dir,
                                         const std::vector<std::string>& members) {
    // A set, because many members of one new directory give the same topmost path.
    std::set<std::string> result;
    for (const auto& m : members) {
        std::string name = kivdb_plain_member(m);
        if (name.empty() || name == ".") continue;
        std::string prefix;
        std::string_view rest = name;
        while (!rest.empty()) {
            auto slash = rest.find('/');
            prefix += (prefix.empty() ? "" : "/") + std::string(rest.substr(0, slash));
            // A link that leads nowhere still belongs to the directory as it was, so it must not
            // be listed for removal.
            if (!Path_IsThere(Path_AddName(dir, prefix)) &&
                !Path_IsLink(Path_AddName(dir, prefix))) {
                result.insert(prefix);
                break;
            }
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        }
    }
    return {result.begin(), result.end()};
}

void kivdb_undo_target(const std::string& target, bool existed,
                       const std::vector<std::string>& added) {
    // This process's own connection is ended before the cleanup works on the database.
    if (dbu_is_open()) dbu_close();
    if (!existed) {
        // The directory was made by this run, so nothing in it has to be kept and added isn't
        // needed.
        kivdbcr_cleanup(KIVDB_CLEAN_ALL, target);
        return;
    }
    kivdbcr_cleanup(KIVDB_CLEAN_DROP, target);
    // Deletes below a directory that holds earlier files, so added must be the result of
    // kivdb_new_paths taken before the extraction, not the full member list.
    for (const auto& p : added) Path_Destroy(Path_AddName(target, p));
    std::string db = Path_AddName(target, "db");
    std::string saved = Path_AddName(db, "DBINFO.sav");
    // Done last, so the old description replaces whatever DBINFO the failed run left. Without a
    // saved copy nothing is renamed.
    if (Path_IsFile(saved)) std::rename(saved.c_str(), Path_AddName(db, "DBINFO").c_str());
}

// Checking and extracting each read the archive from its start, which standard input can't offer
// twice; both open a path instead. The copy, even a partial one after a failure, is left for the
// owner of dir to remove.
std::optional<std::string> kivdb_spool_stdin(const std::string& dir) {
    std::string path = Path_AddName(dir, "stdin");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        message_print(MSG_ERROR, "Cannot create file %s.\n", path.c_str());
        return std::nullopt;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        // A read broken off by a signal is repeated, unless the user's interrupt caused it; then
        // the negative count ends the loop below as a failure.
        if (n < 0 && errno == EINTR && !Interrupt_occurred()) continue;
        if (n <= 0) {
            // Zero is the end of the input and a success; a negative count is an error.
            ok = n == 0;
            break;
        }
        // write may take fewer bytes than offered: if 65536 were read and 4096 written, the next
        // round offers the remaining 61440 from that offset. A result of zero counts as failure,
        // or the loop could go on without progress.
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = ::write(fd, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
        if (!ok) break;
    }
    // The close is evaluated first, so the descriptor is released after a failed copy as well.
    ok = fd_sync_close(fd) && ok;
    if (!ok) {
        message_print(MSG_ERROR, "Cannot read the archive from standard input: %s\n",
                      std::strerror(errno));
        return std::nullopt;
    }
    return path;
}
