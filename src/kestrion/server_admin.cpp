// Chunks, logical logs and system tables of a server instance.
#include "kestrion/server_admin.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/path.h"
#include "kestrion/admin_files.h"
#include "kestrion/server.h"
#include "platform/fs.h"

namespace kst {

// ---- chunks ------------------------------------------------------------------

std::vector<Chunk> server_chunks(std::string_view server) {
    std::vector<Chunk> out;
    // Rows keep the order of the file, which server_add_chunk relies on for a dbspace's first
    // chunk. A size that is not a number reads as 0.
    for (auto& f : admin_read_rows(admin_file(server, "chunks"), 3))
        out.push_back({f[0], std::atoll(f[1].c_str()), f[2]});
    return out;
}

std::optional<Chunk> server_chunk_at(std::string_view server, std::string_view path) {
    for (auto& c : server_chunks(server))
        if (storage_same(c.path, path)) return c;
    return std::nullopt;
}

namespace {

// A header is this line, the server's directory and the dbspace name, each closed by a line end.
// With a directory of 20 bytes and the dbspace "kiv" that makes 17 + 20 + 3 + 2 = 42 bytes, the
// size storage_spare_file expects. The line end belongs to the magic, so "KESTRION CHUNK 12" does
// not match.
constexpr std::string_view kChunkMagic = "KESTRION CHUNK 1\n";

struct ChunkHeader {
    std::string server_dir, dbspace;
};

// The header of a chunk file, read through links.
std::optional<ChunkHeader> read_chunk_header(const std::string& path,
                                             std::int64_t* size = nullptr) {
    // Without O_NONBLOCK the open would wait on a named pipe that has no writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st;
    char buf[4096];
    // The type is asked of the open descriptor, so the file tested is the file read. A single read
    // of up to 4096 bytes has to hold the whole header; anything but a regular file gives -1.
    ssize_t n = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::read(fd, buf, sizeof buf) : -1;
    ::close(fd);
    // The size is handed out before the header is looked at, so a caller learns it even when the
    // result is nullopt. When the open fails it is left untouched, hence the caller sets its own
    // starting value.
    if (size) *size = n < 0 ? -1 : static_cast<std::int64_t>(st.st_size);
    // The cast keeps the comparison signed: n may be -1, which would pass as a huge number if
    // compared with size_t.
    if (n < static_cast<ssize_t>(kChunkMagic.size())) return std::nullopt;
    std::string_view text(buf, static_cast<size_t>(n));
    if (!text.starts_with(kChunkMagic)) return std::nullopt;
    text.remove_prefix(kChunkMagic.size());
    // One test of b covers both line ends. When the first is missing, b takes npos as well,
    // because a search from npos + 1 would start again at 0.
    size_t a = text.find('\n'), b = a == text.npos ? a : text.find('\n', a + 1);
    if (b == text.npos) return std::nullopt;
    return ChunkHeader{std::string(text.substr(0, a)), std::string(text.substr(a + 1, b - a - 1))};
}

// The last part of the directory is the encoded server name; when it does not decode, the message
// shows the whole directory.
std::string server_label(const std::string& dir) {
    auto name = db_decode_name(Path_GetNameLast(dir));
    return "the server " + name.value_or(dir);
}

// The phrase for a chunk whose header names a server that still records it.
std::optional<std::string> live_chunk(const std::string& path, std::string_view except_dir) {
    // The header alone proves nothing: the chunks file in the directory it names must still list
    // this very file. Once that server is removed or no longer lists it, the chunk counts as free
    // although its header remains. Going by the directory also reaches servers of other homes.
    auto h = read_chunk_header(path);
    if (!h || (!except_dir.empty() && storage_same(h->server_dir, except_dir))) return std::nullopt;
    for (auto& row : admin_read_rows(h->server_dir + "/chunks", 3))
        if (storage_same(row[2], path))
            return "a chunk of the " + row[0] + " dbspace of " + server_label(h->server_dir);
    return std::nullopt;
}

// Compares text, so both paths must be resolved beforehand. The "/" required after the prefix
// keeps "/data/kiv2" out of "/data/kiv"; the root needs its own case because its one character is
// that slash already.
bool within(const std::string& path, const std::string& dir) {
    if (dir.empty()) return false;
    if (dir == "/") return true;
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

// The servers of this home, by name.
std::vector<std::string> home_servers() {
    std::vector<std::string> out;
    // The name "x" is arbitrary; what is wanted is the parent directory that the servers share.
    std::string base = Path_RemoveNameLast(server_dir("x"));
    DIR* d = ::opendir(base.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // A directory counts by its decodable name alone. Its mode file is not asked for, so
        // storage of a server that is not fully set up is protected too.
        if (auto decoded = db_decode_name(name); decoded && Path_IsDir(base + "/" + name))
            out.push_back(*decoded);
    }
    ::closedir(d);
    return out;
}

// Writes the chunk header into a spare file (see storage_spare_file).
bool write_chunk_header(const std::string& path, std::string_view server, std::string_view dbspace,
                        std::string* err) {
    std::string text =
        std::string(kChunkMagic) + server_dir(server) + "\n" + admin_lower(dbspace) + "\n";
    // Opened without O_CREAT, so the file must exist, and without O_TRUNC: the new header goes
    // over the old bytes and ftruncate then cuts what a longer old header left. The file must end
    // exactly after the header, or storage_spare_file would later take the rest for data.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 &&
              ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
              ::ftruncate(fd, static_cast<off_t>(text.size())) == 0 && ::fsync(fd) == 0;
    // close stands first so that it runs after a failed write too; the other way round the
    // descriptor would stay open.
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    if (!ok)
        admin_set(err, "Cannot write the chunk header of " + path + ": " + std::strerror(errno));
    return ok;
}

}  // namespace

// Tries realpath on the whole path, and when that fails takes off the last part and resolves the
// parent by recursion. With "/data" a link to "/vol/1" and "new" missing, "/data/new/c1" goes back
// to "/data" and comes out as "/vol/1/new/c1".
std::string storage_resolve(std::string_view p) {
    if (p.empty()) return {};
    std::string path(p);
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        // Without a working directory a relative path is returned as it was given.
        if (!::getcwd(cwd, sizeof cwd)) return path;
        path = std::string(cwd) + "/" + path;
    }
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf)) return buf;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t cut = path.rfind('/');
    std::string name = path.substr(cut + 1);
    std::string base = cut == 0 ? std::string("/") : storage_resolve(path.substr(0, cut));
    if (name.empty() || name == ".") return base;
    // ".." is applied to the resolved parent, not to the text, so it climbs from a link's target.
    // In the example above "/data/new/.." has the base "/vol/1/new" and gives "/vol/1"; at the
    // root it stays at "/".
    if (name == "..") {
        size_t up = base.rfind('/');
        return up == 0 || up == std::string::npos ? std::string("/") : base.substr(0, up);
    }
    return base == "/" ? "/" + name : base + "/" + name;
}

// stat follows links, so a link and its target are the same, and so are two hard links to one
// file.
bool storage_same(std::string_view a, std::string_view b) {
    struct stat sa, sb;
    bool ha = ::stat(std::string(a).c_str(), &sa) == 0,
         hb = ::stat(std::string(b).c_str(), &sb) == 0;
    if (ha && hb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    // A path that can be reached and one that cannot do not name the same file, so the text is not
    // compared.
    if (ha != hb) return false;
    return storage_resolve(a) == storage_resolve(b);
}

// Asks this home's catalogues first, then the chunk header in the file itself, then the parent
// folders; the first hit supplies the phrase. A path that does not exist yet passes through the
// same tests by its resolved form.
std::optional<std::string> storage_in_use(std::string_view path, std::string_view except_server) {
    std::string resolved = storage_resolve(path);
    std::string except_dir = except_server.empty() ? "" : server_dir(except_server);
    for (const auto& s : home_servers()) {
        // The exception covers chunks alone, here by row and below by header. A path inside that
        // server's own dbspace folders or directory is still reported.
        bool except = !except_server.empty() && admin_lower(s) == admin_lower(except_server);
        if (!except)
            for (auto& c : server_chunks(s))
                if (storage_same(c.path, path))
                    return "a chunk of the " + c.dbspace + " dbspace of the server " + s;
        // The dbspace's directory is resolved as well, since within compares text and a link in
        // either path would hide the match.
        for (auto& sp : server_dbspaces(s))
            if (within(resolved, storage_resolve(sp.dir)))
                return "inside the folder of the " + sp.name + " dbspace of the server " + s;
        if (within(resolved, storage_resolve(server_dir(s))))
            return "inside the directory of the server " + s;
    }
    if (auto live = live_chunk(resolved, except_dir)) return live;
    // A folder "<chunk>.d" beside a live chunk holds its dbspace's databases.
    for (std::string at = resolved; at.size() > 1; at = Path_RemoveNameLast(at)) {
        // Climbs from the path towards the root. "/vol/1/c1.d/a.kdb" does not end in ".d", its
        // parent "/vol/1/c1.d" does, and so "/vol/1/c1" is tested for a live header.
        if (!at.ends_with(".d")) continue;
        if (auto live = live_chunk(at.substr(0, at.size() - 2), except_dir))
            return "inside the folder of " + *live;
    }
    return std::nullopt;
}

// The -1 stays when the file cannot be opened, so a missing file is not spare; an empty one is,
// without a header.
bool storage_spare_file(std::string_view p) {
    std::string path(p);
    std::int64_t size = -1;
    auto header = read_chunk_header(path, &size);
    if (size == 0) return true;
    // The size must equal the header's to the byte, the 2 being the two line ends after the
    // directory and the dbspace. A file with anything behind its header holds data and is refused.
    return header && !live_chunk(path, {}) &&
           size == static_cast<std::int64_t>(kChunkMagic.size() + header->server_dir.size() +
                                             header->dbspace.size() + 2);
}

// Everything is checked before the first write. Then the header, the chunk row and the quota are
// written in that order, and a failure ends the call at that step.
bool server_add_chunk(std::string_view server, const Chunk& chunk, std::string* err) {
    // The path becomes a field of a tab-separated row, which a tab or line end would split. A
    // relative path would mean another file for a tool started in another directory.
    if (!admin_plain_field(chunk.path) || chunk.path.empty() || chunk.path[0] != '/') {
        admin_set(err, "The chunk path must be absolute and may not hold a tab or a line end.");
        return false;
    }
    if (chunk.size_kb <= 0) {
        admin_set(err, "The chunk size must be positive.");
        return false;
    }
    // From here on space->name is used instead of the caller's spelling, because the rows are
    // compared with it letter by letter below.
    auto space = server_dbspace(server, chunk.dbspace);
    if (!space) {
        admin_set(err, "The dbspace " + chunk.dbspace + " does not exist.");
        return false;
    }
    // No server is excepted, so a chunk that this server already records is refused as well.
    if (auto use = storage_in_use(chunk.path)) {
        admin_set(err, "The path " + chunk.path + " is " + *use + ".");
        return false;
    }
    // A chunk is a file prepared for it; a dbspace made on a directory
    // stands in its own chunk row and carries no header.
    bool file = Path_IsFile(chunk.path);
    if (file && !storage_spare_file(chunk.path)) {
        admin_set(err, "The file " + chunk.path + " holds data and is not a chunk file.");
        return false;
    }
    // The header comes before the row. If writing the rows fails, the file has a header that no
    // server records, which storage_spare_file accepts, so the same call can be repeated.
    if (file && !write_chunk_header(chunk.path, server, space->name, err)) return false;
    std::vector<std::vector<std::string>> rows;
    bool first = true;
    for (auto& c : server_chunks(server)) {
        rows.push_back({c.dbspace, std::to_string(c.size_kb), c.path});
        // Turns false at the first row of this dbspace and stays so.
        first = first && c.dbspace != space->name;
    }
    // A dbspace made on a directory, with a size, has that directory for its
    // first chunk: it gets its row before the first chunk file, so that its
    // size is counted once, as the first chunk's.
    if (first && space->size_kb > 0 && !storage_same(space->dir, chunk.path + ".d"))
        rows.push_back({space->name, std::to_string(space->size_kb), space->dir});
    rows.push_back({space->name, std::to_string(chunk.size_kb), Path_Normalize(chunk.path)});
    if (!admin_write_rows(admin_file(server, "chunks"), rows, err)) return false;
    // A dbspace without a limit keeps none; otherwise its quota is the sum
    // of its chunks.
    if (space->size_kb <= 0) return true;
    // The quota is summed afresh from the rows, not added to the old value. A dbspace of 1000 KB
    // on a directory that gets a first chunk of 500 KB has rows of 1000 and 500, so 1500. If its
    // directory is the chunk's own ".d" folder, there is no directory row and the quota becomes
    // 500.
    std::int64_t quota = 0;
    for (auto& r : rows)
        if (r[0] == space->name) quota += std::atoll(r[1].c_str());
    return server_set_dbspace_size(server, space->name, quota, err);
}

bool server_set_dbspace_size(std::string_view server, std::string_view dbspace,
                             std::int64_t size_kb, std::string* err) {
    std::string path = server_dir(server) + "/dbspaces";
    auto rows = admin_read_rows(path, 3);
    bool found = false;
    for (auto& r : rows)
        if (admin_lower(r[0]) == admin_lower(dbspace)) {
            // The fields are name, directory and size, so index 2 is the size. The other rows are
            // written back as they were read.
            r[2] = std::to_string(size_kb);
            found = true;
        }
    if (!found) {
        admin_set(err, "The dbspace " + std::string(dbspace) + " does not exist.");
        return false;
    }
    return admin_write_rows(path, rows, err);
}

// ---- logical logs ------------------------------------------------------------

namespace {

// The counterpart of server_logs: the state is stored as the character of its LogState value, so
// changing those values would change the file format. Free log 3 of 2000 KB in rootdbs becomes
// "3", "rootdbs", "2000", "F".
std::vector<std::vector<std::string>> log_rows(const std::vector<LogicalLog>& logs) {
    std::vector<std::vector<std::string>> rows;
    for (auto& l : logs)
        rows.push_back({std::to_string(l.number), l.dbspace, std::to_string(l.size_kb),
                        std::string(1, static_cast<char>(l.state))});
    return rows;
}

bool write_logs(std::string_view server, const std::vector<LogicalLog>& logs, std::string* err) {
    return admin_write_rows(admin_file(server, "logs"), log_rows(logs), err);
}

}  // namespace

std::vector<LogicalLog> server_logs(std::string_view server) {
    std::vector<LogicalLog> out;
    for (auto& f : admin_read_rows(admin_file(server, "logs"), 4)) {
        LogicalLog l;
        l.number = std::atoi(f[0].c_str());
        l.dbspace = f[1];
        l.size_kb = std::atoll(f[2].c_str());
        // An empty or unknown state reads as Added, the cautious choice: server_switch_log passes
        // such a log over until an archive frees it.
        char s = f[3].empty() ? 'A' : f[3][0];
        l.state = s == 'F' || s == 'U' || s == 'C' ? static_cast<LogState>(s) : LogState::Added;
        out.push_back(std::move(l));
    }
    return out;
}

// The letters shown are not those stored: a free log is kept as "F" but shown as "U-B----", and
// "U" stands in the word of the used and current logs too.
std::string server_log_flags(const LogicalLog& log) {
    switch (log.state) {
        case LogState::Added:
            return "A------";
        case LogState::Free:
            return "U-B----";
        case LogState::Used:
            return "U------";
        case LogState::Current:
            return "U---C-L";
    }
    return "-------";
}

bool server_reset_logs(std::string_view server, std::string_view dbspace, int count,
                       std::int64_t size_kb, std::string* err) {
    // A count of 3 gives one current and two free logs, which can be switched to without an
    // archive. A count of 0 or less leaves an empty list, on which server_switch_log fails.
    std::vector<LogicalLog> logs;
    for (int i = 1; i <= count; ++i)
        logs.push_back(
            {i, std::string(dbspace), size_kb, i == 1 ? LogState::Current : LogState::Free});
    return write_logs(server, logs, err);
}

bool server_add_log(std::string_view server, std::string_view dbspace, std::int64_t size_kb,
                    std::string* err) {
    if (!server_dbspace(server, dbspace)) {
        admin_set(err, "The dbspace " + std::string(dbspace) + " does not exist.");
        return false;
    }
    auto logs = server_logs(server);
    // The number is one above the highest, and gaps are not filled: after 1, 2 and 5 comes 6, and
    // an empty list starts at 1.
    int next = 1;
    for (auto& l : logs) next = std::max(next, l.number + 1);
    logs.push_back({next, admin_lower(dbspace), size_kb, LogState::Added});
    return write_logs(server, logs, err);
}

bool server_drop_log(std::string_view server, int number, std::string* err) {
    auto logs = server_logs(server);
    auto it = std::find_if(logs.begin(), logs.end(),
                           [&](const LogicalLog& l) { return l.number == number; });
    if (it == logs.end()) {
        admin_set(err, "Logical log " + std::to_string(number) + " does not exist.");
        return false;
    }
    // server_switch_log starts its search at the current log, so dropping that log would leave it
    // nowhere to start.
    if (it->state == LogState::Current) {
        admin_set(err, "Logical log " + std::to_string(number) +
                           " is the current log; switch to the next log first.");
        return false;
    }
    logs.erase(it);
    return write_logs(server, logs, err);
}

bool server_switch_log(std::string_view server, std::string* err) {
    auto logs = server_logs(server);
    auto cur = std::find_if(logs.begin(), logs.end(),
                            [](const LogicalLog& l) { return l.state == LogState::Current; });
    if (cur == logs.end()) {
        admin_set(err, "The server has no current logical log.");
        return false;
    }
    size_t start = static_cast<size_t>(cur - logs.begin());
    // Visits the other logs once, in file order and round the end: with four logs and the current
    // one at index 2 it tries 3, 0 and 1. With a single log the loop does not run and the switch
    // fails.
    for (size_t k = 1; k < logs.size(); ++k) {
        LogicalLog& next = logs[(start + k) % logs.size()];
        if (next.state != LogState::Free) continue;
        // Both states change in memory and go out in one write, so the file does not show two
        // current logs or none between the steps.
        cur->state = LogState::Used;
        next.state = LogState::Current;
        return write_logs(server, logs, err);
    }
    admin_set(err, "No free logical log to switch to; take a level-0 archive first.");
    return false;
}

bool server_logs_archived(std::string_view server, std::string* err) {
    auto logs = server_logs(server);
    // Used and Added logs alike become Free, the state server_switch_log looks for. The current
    // log is still being written and keeps its state.
    for (auto& l : logs)
        if (l.state != LogState::Current) l.state = LogState::Free;
    return write_logs(server, logs, err);
}

// ---- system databases --------------------------------------------------------

namespace {

// The table whose presence tells that a system database is built.
constexpr std::pair<std::string_view, std::string_view> kSystemTables[] = {
    {"kstutils", "create table if not exists bar_server (bs_name text, bs_type integer)"},
    {"kstuser", "create table if not exists sysauth (username text, privilege text)"},
    {"kstadmin",
     "create table if not exists command_history (cmd_number integer, cmd_time integer, "
     "cmd_user text, cmd_text text)"},
};

}  // namespace

bool server_build_system_tables(std::string_view server, std::string* err) {
    // The statements say "if not exists", so the call may be repeated on a server that has the
    // tables. It stops at the first failure and leaves the tables made until then.
    for (auto& [db, sql] : kSystemTables) {
        auto file = db_find_file(server, db);
        if (!file) {
            admin_set(err, "The system database " + std::string(db) + " does not exist.");
            return false;
        }
        AdminDb h(*file, false, err);
        if (!h.ok() || !h.exec(std::string(sql), err)) return false;
    }
    return true;
}

namespace {

// Runs a check on a database of the server, opened read-only. A missing
// database is itself the one problem found; false when the database can't
// be opened.
template <class Check>
bool check_database(std::string_view server, std::string_view database,
                    std::vector<std::string>& problems, std::string* err, Check check) {
    auto file = db_find_file(server, database);
    if (!file) {
        problems.push_back("Database " + std::string(database) + " does not exist.");
        return true;
    }
    AdminDb h(*file, true, err);
    if (!h.ok()) return false;
    // The check returns nothing: it reports by adding lines to problems, and true here means that
    // it ran, not that the database is sound.
    check(h);
    return true;
}

}  // namespace

bool server_check_database(std::string_view server, std::string_view database,
                           std::string_view table, std::vector<std::string>& problems,
                           std::string* err) {
    return check_database(server, database, problems, err, [&](AdminDb& h) {
        // SQLite answers with the single row "ok" when it finds nothing, otherwise with a row per
        // problem. Lines are appended, so problems may already hold those of earlier checks.
        for (auto& line : h.column("PRAGMA quick_check"))
            if (line != "ok") problems.push_back(line);
        if (table.empty()) return;
        // The catalogue views of a connection stand for the server's own tables.
        static constexpr std::string_view kViews[] = {"systables", "syscolumns", "sysindexes"};
        bool view =
            std::find(std::begin(kViews), std::end(kViews), admin_lower(table)) != std::end(kViews);
        // The name stands inside a quoted SQL literal, hence admin_sql_text. An empty result means
        // no such table or view; the letter case of the name does not matter.
        if (!view && h.column("SELECT name FROM sqlite_master WHERE type IN ('table','view') "
                              "AND lower(name) = lower('" +
                              admin_sql_text(table) + "')")
                         .empty())
            problems.push_back("Table " + std::string(table) + " does not exist in database " +
                               std::string(database) + ".");
    });
}

bool server_check_indexes(std::string_view server, std::string_view database,
                          std::vector<std::string>& problems, std::string* err) {
    return check_database(server, database, problems, err, [&](AdminDb& h) {
        // The full check compares every index with its table; what the quick
        // check also finds (damaged pages) is counted by the page check alone.
        auto quick = h.column("PRAGMA quick_check");
        // Lines are matched by their full text. If the quick check gives X and the full one X and
        // Y, only Y is reported.
        for (auto& line : h.column("PRAGMA integrity_check"))
            if (line != "ok" && std::find(quick.begin(), quick.end(), line) == quick.end())
                problems.push_back(line);
    });
}

// ---- standby relations -------------------------------------------------------

std::vector<std::string> server_standbys(std::string_view server) {
    std::vector<std::string> out;
    for (auto& f : admin_read_rows(admin_file(server, "standbys"), 1)) out.push_back(f[0]);
    return out;
}

bool server_add_standby(std::string_view server, std::string_view standby, std::string* err) {
    auto list = server_standbys(server);
    // Names are kept in lower case, so "Kiv" and "kiv" are one standby; adding it again succeeds
    // without a write.
    std::string name = admin_lower(standby);
    if (name.empty() || !admin_plain_field(name)) {
        admin_set(err, "The standby name is not valid.");
        return false;
    }
    if (std::find(list.begin(), list.end(), name) != list.end()) return true;
    list.push_back(name);
    std::vector<std::vector<std::string>> rows;
    for (auto& s : list) rows.push_back({s});
    return admin_write_rows(admin_file(server, "standbys"), rows, err);
}

bool server_drop_standby(std::string_view server, std::string_view standby, std::string* err) {
    auto list = server_standbys(server);
    // Looks for the lower-case form that server_add_standby stores. Unlike a repeated add,
    // dropping an unknown name is an error.
    auto it = std::find(list.begin(), list.end(), admin_lower(standby));
    if (it == list.end()) {
        admin_set(err, "The server " + std::string(standby) + " is not a recorded standby.");
        return false;
    }
    list.erase(it);
    std::vector<std::vector<std::string>> rows;
    for (auto& s : list) rows.push_back({s});
    return admin_write_rows(admin_file(server, "standbys"), rows, err);
}

std::optional<PrimaryLink> server_primary(std::string_view server) {
    auto rows = admin_read_rows(admin_file(server, "primary"), 2);
    // No row means that the server is not a standby; of several rows the first counts.
    if (rows.empty()) return std::nullopt;
    return PrimaryLink{rows[0][0], rows[0][1]};
}

bool server_disconnect_primary(std::string_view server, std::string* err) {
    // Removes this side's record; the list of standbys that the primary keeps is not touched.
    return admin_remove(admin_file(server, "primary"), err);
}

}  // namespace kst

namespace kst {

bool server_remove(std::string_view server, std::string* err) {
    // server_mode also answers Offline for a server that does not exist, so removing one that has
    // no directory passes this test and ends in success.
    if (server_mode(server) != ServerMode::Offline || !server_sessions(server).empty()) {
        admin_set(err, "The server " + std::string(server) + " is running; it cannot be removed.");
        return false;
    }
    std::string dir = server_dir(server);
    // Must come before the files go: sessions watch a counter and would otherwise trust the mode
    // they last read. From here they read the mode file at each check.
    server_mode_changing(server);
    if (Path_IsDir(dir) && !fs_remove_tree(dir.c_str(), true)) {
        admin_set(err, "Cannot remove " + dir + ".");
        return false;
    }
    return true;
}

}  // namespace kst
