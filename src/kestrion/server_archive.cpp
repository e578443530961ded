// Archives and restores of a server, and standby servers that follow a
// primary: both are built on the engine's online backup, so every copied
// database is consistent while the server goes on working.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/path.h"
#include "kestrion/admin_files.h"
#include "kestrion/server.h"
#include "kestrion/server_admin.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kst {
namespace {

constexpr std::string_view kManifest = "MANIFEST";
constexpr std::string_view kManifestHead = "kivarchive 1";

// A private directory removed with everything in it at the end of the scope.
class Staging {
public:
    explicit Staging(std::string* err) {
        auto base = fs_temp_dir();
        std::string tmpl = base.value_or("/tmp") + "/kstarcXXXXXX";
        if (::mkdtemp(tmpl.data()))
            dir_ = tmpl;
        else
            admin_set(err, std::string("Cannot make a private directory: ") + std::strerror(errno));
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() {
        if (!dir_.empty()) fs_remove_tree(dir_.c_str(), true);
    }
    bool ok() const { return !dir_.empty(); }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

// The files of a dbspace that make up its databases: the database files and
// their serial counters; journals, shared memory and locks are the engine's.
bool is_database_file(const std::string& name) {
    return name.ends_with(kDbSuffix) || name.ends_with(kSerialSuffix);
}

std::vector<std::string> database_files(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& name : fs_readdir(dir.c_str()).value_or(std::vector<std::string>{}))
        if (is_database_file(name)) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

bool run_tar(const std::vector<std::string>& argv, std::string* err) {
    int status = 0;
    auto out = plat_run_capture(argv, &status);
    if (!out) {
        admin_set(err, "Cannot run bsdtar: " + std::string(std::strerror(errno)));
        return false;
    }
    if (status != 0) {
        admin_set(err, "bsdtar failed: " + *out);
        return false;
    }
    return true;
}

bool sync_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// Copies a file to a new file beside to and renames it over to.
bool replace_with_copy(const std::string& from, const std::string& to, std::string* err) {
    std::string tmp = to + ".rst";
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    ::unlink(tmp.c_str());
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = in >= 0 && out >= 0;
    char buf[65536];
    ssize_t n = 0;
    while (ok && (n = ::read(in, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        ok = fs_write_all(out, std::string_view(buf, static_cast<size_t>(n)));
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ok = ::fsync(out) == 0 && ::close(out) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), to.c_str()) != 0) {
        admin_set(err, "Cannot write " + to + ": " + std::strerror(errno));
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Removes a database file with the engine's journal and shared memory.
void remove_with_journal(const std::string& path) {
    for (const char* suffix : {"-wal", "-shm", ""}) ::unlink((path + suffix).c_str());
}

struct ManifestFile {
    std::uint32_t crc = 0;
    std::int64_t size = 0;
    std::string path;  // data/<dbspace>/<file> or catalogue/<file>
};

bool verify_into(const std::string& archive, const std::string& dir, ArchiveInfo& info,
                 std::vector<ManifestFile>& files, std::string* err) {
    if (!Path_IsFile(archive)) {
        admin_set(err, "The archive " + archive + " is not a file.");
        return false;
    }
    if (!run_tar({"bsdtar", "-xf", archive, "-C", dir}, err)) {
        admin_set(err, "The archive " + archive + " is damaged or incomplete.");
        return false;
    }
    auto rows = admin_read_rows(dir + "/" + std::string(kManifest), 1);
    auto bad = [&](const std::string& why) {
        admin_set(err, "The archive " + archive + " is damaged or incomplete: " + why + ".");
        return false;
    };
    if (rows.empty() || rows[0][0] != kManifestHead) return bad("no file list");
    bool ended = false;
    for (size_t i = 1; i < rows.size(); ++i) {
        const std::string& line = rows[i][0];
        size_t sp = line.find(' ');
        std::string key = line.substr(0, sp),
                    rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (key == "server")
            info.server = rest;
        else if (key == "directory")
            info.directory = rest;
        else if (key == "level")
            info.level = std::atoi(rest.c_str());
        else if (key == "end")
            ended = true;
        else if (key == "file") {
            ManifestFile f;
            char path[4096];
            unsigned long crc = 0;
            long long size = 0;
            if (std::sscanf(rest.c_str(), "%lx %lld %4095s", &crc, &size, path) != 3)
                return bad("a bad file line");
            f.crc = static_cast<std::uint32_t>(crc);
            f.size = size;
            f.path = path;
            if (f.path.find("..") != std::string::npos) return bad("a bad file name");
            files.push_back(std::move(f));
        }
    }
    if (!ended) return bad("the file list is cut short");
    for (auto& f : files) {
        std::uint32_t crc;
        std::int64_t size;
        if (!admin_file_crc(dir + "/" + f.path, crc, size)) return bad(f.path + " is missing");
        if (crc != f.crc || size != f.size) return bad(f.path + " does not match its checksum");
        if (f.path.starts_with("data/") && f.path.ends_with(kDbSuffix)) {
            std::string name = f.path.substr(f.path.rfind('/') + 1);
            auto db = db_decode_name(name.substr(0, name.size() - kDbSuffix.size()));
            if (db) info.databases.push_back(*db);
        }
    }
    return true;
}

}  // namespace

bool server_archive(std::string_view server, const std::string& path, int level, std::string* err) {
    Staging staging(err);
    if (!staging.ok()) return false;
    const std::string& dir = staging.dir();
    std::vector<ManifestFile> files;
    auto add = [&](const std::string& rel) {
        ManifestFile f;
        f.path = rel;
        if (!admin_file_crc(dir + "/" + rel, f.crc, f.size)) {
            admin_set(err, "Cannot read " + rel);
            return false;
        }
        files.push_back(std::move(f));
        return true;
    };
    if (!fs_mkdir((dir + "/data").c_str(), 0700) || !fs_mkdir((dir + "/catalogue").c_str(), 0700)) {
        admin_set(err, "Cannot prepare the archive.");
        return false;
    }
    for (const auto& space : server_dbspaces(server)) {
        std::string to = dir + "/data/" + space.name;
        if (!fs_mkdir(to.c_str(), 0700)) {
            admin_set(err, "Cannot prepare the archive.");
            return false;
        }
        for (auto& name : database_files(space.dir))
            if (!admin_backup(space.dir + "/" + name, to + "/" + name, err) ||
                !add("data/" + space.name + "/" + name))
                return false;
    }
    for (const char* name : {"dbspaces", "chunks", "logs"}) {
        std::string from = admin_file(server, name);
        if (!Path_IsFile(from)) continue;
        if (!replace_with_copy(from, dir + "/catalogue/" + name, err) ||
            !add(std::string("catalogue/") + name))
            return false;
    }
    std::string manifest = std::string(kManifestHead) + "\nserver " + std::string(server) +
                           "\ndirectory " + server_dir(server) + "\nlevel " +
                           std::to_string(level) + "\n";
    for (auto& f : files) {
        char line[64];
        std::snprintf(line, sizeof line, "%08lx %lld ", static_cast<unsigned long>(f.crc),
                      static_cast<long long>(f.size));
        manifest += "file " + std::string(line) + f.path + "\n";
    }
    manifest += "end\n";
    if (!fs_replace_file(dir + "/" + std::string(kManifest), manifest, 0600)) {
        admin_set(err, "Cannot write the archive's file list.");
        return false;
    }
    // The list goes last, so an archive cut short has none.
    std::string part = path + ".part";
    ::unlink(part.c_str());
    // The archive holds every database: it is the owner's alone, whatever
    // the directory it goes to. The archiver writes into the file made here.
    int made = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (made < 0) {
        admin_set(err, "Cannot write " + path);
        return false;
    }
    ::close(made);
    if (!run_tar({"bsdtar", "-cf", part, "-C", dir, "data", "catalogue", std::string(kManifest)},
                 err) ||
        !sync_file(part) || ::rename(part.c_str(), path.c_str()) != 0) {
        if (err && err->empty()) admin_set(err, "Cannot write " + path);
        ::unlink(part.c_str());
        return false;
    }
    return server_logs_archived(server, err);
}

std::optional<ArchiveInfo> archive_verify(const std::string& path, std::string* err) {
    Staging staging(err);
    if (!staging.ok()) return std::nullopt;
    ArchiveInfo info;
    std::vector<ManifestFile> files;
    if (!verify_into(path, staging.dir(), info, files, err)) return std::nullopt;
    return info;
}

bool server_restore(std::string_view server, const std::string& path, std::string* err) {
    if (!server_sessions(server).empty()) {
        admin_set(err, "The server has open sessions; it cannot be restored.");
        return false;
    }
    Staging staging(err);
    if (!staging.ok()) return false;
    ArchiveInfo info;
    std::vector<ManifestFile> files;
    if (!verify_into(path, staging.dir(), info, files, err)) return false;
    // Where each archived file goes; every dbspace must be known before
    // anything is replaced.
    std::vector<std::pair<std::string, std::string>> moves;
    std::set<std::string> kept;
    for (auto& f : files) {
        if (!f.path.starts_with("data/")) continue;
        std::string rest = f.path.substr(5);
        size_t slash = rest.find('/');
        if (slash == std::string::npos) continue;
        // Only a database file of a dbspace, never a path of the archive's choosing.
        std::string name = rest.substr(slash + 1);
        if (name.find('/') != std::string::npos || !is_database_file(name)) {
            admin_set(err, "The archive " + path + " holds a file that is no database: " + f.path);
            return false;
        }
        auto space = server_dbspace(server, rest.substr(0, slash));
        if (!space) {
            admin_set(err, "The archive holds the dbspace " + rest.substr(0, slash) +
                               ", which this server does not have.");
            return false;
        }
        std::string to = space->dir + "/" + name;
        moves.emplace_back(staging.dir() + "/" + f.path, to);
        kept.insert(to);
    }
    // Databases made after the archive go: the server is as it was then.
    for (const auto& space : server_dbspaces(server))
        for (auto& name : database_files(space.dir))
            if (!kept.count(space.dir + "/" + name)) remove_with_journal(space.dir + "/" + name);
    for (auto& [from, to] : moves) {
        // A journal of the old file must never be applied to the restored one.
        ::unlink((to + "-wal").c_str());
        ::unlink((to + "-shm").c_str());
        if (!replace_with_copy(from, to, err)) return false;
    }
    return true;
}

// ---- standby servers ---------------------------------------------------------

namespace {

std::string follow_key(const std::string& path) {
    std::string key;
    for (const char* suffix : {"", "-wal"}) {
        struct stat st;
        if (::stat((path + suffix).c_str(), &st) != 0) {
            key += "-:";
            continue;
        }
        key += std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
               std::to_string(st.st_size) + ":";
    }
    return key;
}

// Copies a primary's database to the standby's path as a file that the
// engine opens read-only: its header's write version is above what the
// engine writes (the read version stays, so every session can read it).
// The copy is made beside and renamed over the old one, whose journal goes
// first, since nobody may write into a standby's files.
bool copy_read_only(const std::string& from, const std::string& to, std::string* err) {
    std::string tmp = to + ".flw";
    remove_with_journal(tmp);
    if (!admin_backup(from, tmp, err)) {
        remove_with_journal(tmp);
        return false;
    }
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CLOEXEC);
    const unsigned char write_version = 3;
    bool ok = fd >= 0 && ::pwrite(fd, &write_version, 1, 18) == 1 && ::fsync(fd) == 0;
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    ::unlink((to + "-wal").c_str());
    ::unlink((to + "-shm").c_str());
    if (!ok || ::rename(tmp.c_str(), to.c_str()) != 0) {
        admin_set(err, "Cannot write " + to + ": " + std::strerror(errno));
        remove_with_journal(tmp);
        return false;
    }
    return true;
}

bool primary_records(const PrimaryLink& link, std::string_view server) {
    for (auto& row : admin_read_rows(link.directory + "/standbys", 1))
        if (row[0] == admin_lower(server)) return true;
    return false;
}

}  // namespace

bool server_recorded_by_primary(std::string_view server) {
    auto link = server_primary(server);
    return link && primary_records(*link, server);
}

bool server_connect_primary(std::string_view server, const PrimaryLink& primary, std::string* err) {
    if (!admin_plain_field(primary.name) || !admin_plain_field(primary.directory) ||
        !Path_IsDir(primary.directory)) {
        admin_set(err, "The primary server " + primary.name + " cannot be reached.");
        return false;
    }
    if (!primary_records(primary, server)) {
        admin_set(err, "The primary server " + primary.name + " has not recorded " +
                           std::string(server) + " as a standby server.");
        return false;
    }
    if (!admin_write_rows(admin_file(server, "primary"), {{primary.name, primary.directory}}, err))
        return false;
    admin_remove(admin_file(server, "followed"), nullptr);
    return server_follow_primary(server, err);
}

bool server_follow_primary(std::string_view server, std::string* err) {
    auto link = server_primary(server);
    if (!link) {
        admin_set(err, "The server " + std::string(server) + " is not a standby server.");
        return false;
    }
    if (!primary_records(*link, server)) {
        admin_set(err, "The primary server " + link->name + " no longer records " +
                           std::string(server) + " as a standby server.");
        return false;
    }
    std::string state = admin_file(server, "followed");
    std::vector<std::vector<std::string>> seen = admin_read_rows(state, 2), next;
    auto last = [&](const std::string& path) -> std::string {
        for (auto& r : seen)
            if (r[0] == path) return r[1];
        return "";
    };
    std::set<std::string> present;
    bool changed = false;
    for (auto& row : admin_read_rows(link->directory + "/dbspaces", 3)) {
        auto mine = server_dbspace(server, row[0]);
        if (!mine) mine = server_dbspace(server, kRootDbspace);
        if (!mine) continue;
        for (auto& name : database_files(row[1])) {
            std::string from = row[1] + "/" + name, to = mine->dir + "/" + name;
            present.insert(to);
            std::string key = follow_key(from);
            if (key != last(from) || !Path_IsFile(to)) {
                if (!copy_read_only(from, to, err)) return false;
                changed = true;
            }
            next.push_back({from, key});
        }
    }
    for (const auto& space : server_dbspaces(server))
        for (auto& name : database_files(space.dir))
            if (!present.count(space.dir + "/" + name)) {
                remove_with_journal(space.dir + "/" + name);
                changed = true;
            }
    return !changed && next == seen ? true : admin_write_rows(state, next, err);
}

}  // namespace kst
