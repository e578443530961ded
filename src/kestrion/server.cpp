// The server instance: mode file, dbspace list, session files and the
// naming of database files.
#include "kestrion/server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>

#include "base/path.h"
#include "base/product.h"
#include "base/security.h"
#include "kestrion/admin_files.h"
#include "kestrion/engine.h"
#include "kestrion/sqlrt.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace kst {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void set(std::string* err, std::string text) {
    if (err) *err = std::move(text);
}

std::optional<std::string> read_text(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return std::nullopt;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// Replaces a file: written beside it, every write checked, synced, renamed
// over it.
bool write_text(const std::string& path, const std::string& text, std::string* err) {
    if (fs_replace_file(path, text, 0644)) return true;
    set(err, "Cannot write " + path + ": " + std::strerror(errno));
    return false;
}

bool make_dirs(const std::string& dir, std::string* err) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        set(err, "Cannot create directory " + dir + ": " + ec.message());
        return false;
    }
    return true;
}

// A dbspace's folder holds the databases: it is made private to the
// server's owner, wherever the administrator put it, so that no other user
// reads or changes a database file. A folder that was there before is the
// administrator's and keeps its mode.
bool make_dbspace_dir(const std::string& dir, std::string* err) {
    std::string parent = Path_RemoveNameLast(dir);
    if (!parent.empty() && parent != dir && !make_dirs(parent, err)) return false;
    if (::mkdir(dir.c_str(), 0700) == 0 || (errno == EEXIST && Path_IsDir(dir))) return true;
    set(err, "Cannot create directory " + dir + ": " + std::strerror(errno));
    return false;
}

// True when the folder is missing or holds nothing but database files and
// the locks beside them (what a server leaves there), no directory.
bool holds_only_database_files(const std::string& dir) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        bool ours =
            it->is_regular_file(ec) && !it->is_symlink(ec) &&
            (name == ".kquota" || name.ends_with(kDbSuffix) || name.ends_with(kSerialSuffix) ||
             name.ends_with(kLockSuffix) || name.ends_with("-wal") || name.ends_with("-shm"));
        if (!ours) return false;
    }
    return true;
}

constexpr std::string_view kModeWords[] = {"online", "quiescent", "offline"};

std::string mode_file(std::string_view server) {
    return server_dir(server) + "/mode";
}
std::string dbspace_file(std::string_view server) {
    return server_dir(server) + "/dbspaces";
}
std::string session_dir(std::string_view server) {
    return server_dir(server) + "/sessions";
}

// Sessions check the mode at every statement, so the check costs no system
// call while the mode stays: every change of mode also bumps a counter in
// the file mode.seq beside the mode file, which each process maps once, and
// the mode file is read again only when the counter moved. The counter is
// odd while a change is being written (and after one that died half-way,
// or a removed server); then, and without the counter file, the mode file
// is looked at each time.
class ModeCounter {
public:
    ~ModeCounter() {
        if (word_) ::munmap(word_, sizeof(std::uint64_t));
    }
    // The counter, mapped on first use; nullopt without the file.
    std::optional<std::uint64_t> load(const std::string& path, bool create) {
        if (!word_ && !map(path, create)) return std::nullopt;
        return std::atomic_ref<std::uint64_t>(*word_).load(std::memory_order_acquire);
    }
    // Makes the counter odd (a change begins) or even (it is written),
    // moving it either way so that every reader looks again.
    bool begin_change(const std::string& path) { return step(path, 1); }
    bool end_change(const std::string& path) { return step(path, 0); }

private:
    bool step(const std::string& path, std::uint64_t parity) {
        if (!word_ && !map(path, true)) return false;
        std::atomic_ref<std::uint64_t> word(*word_);
        std::uint64_t v = word.load(std::memory_order_acquire);
        while (!word.compare_exchange_weak(v, v % 2 == parity ? v + 2 : v + 1,
                                           std::memory_order_acq_rel))
            ;
        return true;
    }
    bool map(const std::string& path, bool create) {
        int fd = ::open(path.c_str(), (create ? O_RDWR | O_CREAT : O_RDWR) | O_NOFOLLOW | O_CLOEXEC,
                        0644);
        if (fd < 0) return false;
        struct stat st;
        bool ok =
            ::fstat(fd, &st) == 0 && (st.st_size >= static_cast<off_t>(sizeof(std::uint64_t)) ||
                                      (create && ::ftruncate(fd, sizeof(std::uint64_t)) == 0));
        void* p =
            ok ? ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
               : MAP_FAILED;
        ::close(fd);
        if (p == MAP_FAILED) return false;
        word_ = static_cast<std::uint64_t*>(p);
        return true;
    }
    std::uint64_t* word_ = nullptr;
};

struct ModeCache {
    ino_t ino = 0;
    std::int64_t mtime_ns = -1;
    off_t size = -1;
    ServerMode mode = ServerMode::Offline;
    std::int64_t since = 0;
};

struct ModeWatch {
    ModeCounter counter;
    std::optional<std::uint64_t> seen;  // the counter when the mode was read
    ModeCache mode;
};

std::map<std::string, ModeWatch, std::less<>>& mode_watches() {
    static std::map<std::string, ModeWatch, std::less<>> watches;
    return watches;
}

std::string counter_file(const std::string& mode_path) {
    return mode_path + ".seq";
}

ModeCache read_mode_at(const std::string& path) {
    ModeWatch& w = mode_watches()[path];
    auto now = w.counter.load(counter_file(path), false);
    if (now && w.seen == now && *now % 2 == 0) return w.mode;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        w.seen.reset();
        return {};
    }
    ModeCache& c = w.mode;
    std::int64_t mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    if (c.ino != st.st_ino || c.mtime_ns != mtime || c.size != st.st_size) {
        auto text = read_text(path);
        ModeCache fresh{st.st_ino, mtime, st.st_size, ServerMode::Offline, 0};
        if (text) {
            std::istringstream in(*text);
            std::string word;
            in >> word >> fresh.since;
            for (int i = 0; i < 3; ++i)
                if (word == kModeWords[i]) fresh.mode = static_cast<ServerMode>(i);
        }
        c = fresh;
    }
    w.seen = now;
    return c;
}

ModeCache read_mode(std::string_view server) {
    return read_mode_at(mode_file(server));
}

bool remove_database_files(const std::string& dir) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        for (std::string_view suffix :
             {kDbSuffix, kSerialSuffix, kLockSuffix, std::string_view(".kdb-wal"),
              std::string_view(".kdb-shm"), std::string_view(".kser-wal"),
              std::string_view(".kser-shm")})
            if (name.ends_with(suffix)) fs::remove(it->path(), ec);
    }
    return true;
}

}  // namespace

std::string server_default_name() {
    if (auto s = sqlrt_getenv("KESTRIONSERVER"); s && !s->empty()) return lower(*s);
    return prod_GetLocalKstServerName().value_or("localhost");
}

std::string server_local_name() {
    const char* set = std::getenv("KESTRIONSERVER");
    if (!sqlrt_getenv("KESTRIONSERVER").value_or("").empty() || (set && *set))
        return server_default_name();
    std::string computer = prod_GetLocalKstServerName().value_or("localhost");
    auto recorded = Registry_Read("", HKEY_LOCAL_MACHINE,
                                  "SOFTWARE\\KESTRION\\Kestline\\" + computer + "\\Environment",
                                  "KESTRIONSERVER", 256);
    if (recorded && !recorded->empty()) return lower(*recorded);
    return server_default_name();
}

std::string server_dir(std::string_view server) {
    return Path_AddName(prod_GetHome(), "var/kestrion/" + db_encode_name(server));
}

bool server_exists(std::string_view server) {
    return Path_IsFile(mode_file(server));
}

void server_mode_changing(std::string_view server) {
    std::string path = mode_file(server);
    mode_watches()[path].counter.begin_change(counter_file(path));
}

ServerMode server_mode(std::string_view server) {
    return read_mode(server).mode;
}

std::string server_mode_file(std::string_view server) {
    return mode_file(server);
}

ServerMode server_mode_at(const std::string& path) {
    return read_mode_at(path).mode;
}

std::int64_t server_mode_since(std::string_view server) {
    return read_mode(server).since;
}

bool server_set_mode(std::string_view server, ServerMode mode, std::string* err) {
    if (!Path_IsDir(server_dir(server))) {
        set(err, "The server " + std::string(server) + " is not initialized.");
        return false;
    }
    std::string text = std::string(kModeWords[static_cast<int>(mode)]) + " " +
                       std::to_string(static_cast<long long>(std::time(nullptr))) + "\n";
    std::string path = mode_file(server);
    ModeCounter& counter = mode_watches()[path].counter;
    if (!counter.begin_change(counter_file(path))) {
        set(err, "Cannot write " + counter_file(path) + ": " + std::strerror(errno));
        return false;
    }
    bool ok = write_text(path, text, err);
    counter.end_change(counter_file(path));
    return ok;
}

bool server_initialise(std::string_view server, std::string_view root_dir, std::int64_t root_kb,
                       std::string* err) {
    std::string dir = server_dir(server);
    if (Path_IsDir(dir)) {
        // Its sessions look at the mode file from now on, and find none
        // until the server is on-line again.
        server_mode_changing(server);
        for (const auto& space : server_dbspaces(server)) remove_database_files(space.dir);
        std::error_code ec;
        fs::remove(mode_file(server), ec);
        fs::remove(dbspace_file(server), ec);
        fs::remove_all(session_dir(server), ec);
    }
    if (!make_dirs(dir, err) || !make_dirs(session_dir(server), err)) return false;
    Dbspace root{std::string(kRootDbspace), std::string(root_dir), root_kb, false};
    if (!server_add_dbspace(server, root, err)) return false;
    auto space = server_dbspace(server, kRootDbspace);
    for (std::string_view name : kSystemDatabases) {
        std::string path = space->dir + "/" + db_encode_name(name) + std::string(kDbSuffix);
        if (!engine_create_file(path, err)) return false;
    }
    return server_set_mode(server, ServerMode::Online, err);
}

std::vector<Dbspace> server_dbspaces(std::string_view server) {
    std::vector<Dbspace> out;
    for (const auto& f : admin_read_rows(dbspace_file(server), 3))
        out.push_back({f[0], f[1], std::atoll(f[2].c_str()), f.size() > 3 && f[3] == "T"});
    return out;
}

std::optional<Dbspace> server_dbspace(std::string_view server, std::string_view name) {
    for (auto& s : server_dbspaces(server))
        if (lower(s.name) == lower(name)) return s;
    return std::nullopt;
}

bool server_add_dbspace(std::string_view server, const Dbspace& space, std::string* err) {
    if (space.name.empty() || db_encode_name(space.name) != lower(space.name)) {
        set(err, "The dbspace name '" + space.name + "' is not valid.");
        return false;
    }
    if (server_dbspace(server, space.name)) {
        set(err, "The dbspace " + space.name + " already exists.");
        return false;
    }
    std::string dir = space.dir.empty() ? server_dir(server) + "/" + lower(space.name) : space.dir;
    if (Path_IsFile(dir)) {
        dir += ".d";
        // The folder beside a chunk goes with the dbspace when the server is
        // deleted: one that holds files of someone else's is not taken over.
        if (!holds_only_database_files(dir)) {
            set(err, "The folder " + dir + " holds files that are not the server's.");
            return false;
        }
    }
    if (dir.find('\t') != std::string::npos || dir.find('\n') != std::string::npos) {
        set(err, "The dbspace path may not hold a tab or a line end.");
        return false;
    }
    if (!make_dbspace_dir(dir, err)) return false;
    std::string text = read_text(dbspace_file(server)).value_or("");
    text += lower(space.name) + "\t" + dir + "\t" + std::to_string(space.size_kb) +
            (space.temporary ? "\tT" : "\t-") + "\n";
    return write_text(dbspace_file(server), text, err);
}

std::int64_t dbspace_used_bytes(const Dbspace& space) {
    std::int64_t total = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(space.dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.ends_with(kDbSuffix)) {
            auto size = it->file_size(ec);
            if (!ec) total += static_cast<std::int64_t>(size);
        }
    }
    return total;
}

std::vector<Session> server_sessions(std::string_view server) {
    std::vector<Session> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(session_dir(server), ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string path = it->path().string();
        if (path.ends_with(".new")) continue;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        // A lock we can take belongs to a connection that has ended.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::unlink(path.c_str());
            ::close(fd);
            continue;
        }
        ::close(fd);
        auto text = read_text(path);
        if (!text) continue;
        Session s;
        std::istringstream in(*text);
        std::string pid;
        std::getline(in, pid, '\t');
        std::getline(in, s.user, '\t');
        std::getline(in, s.database);
        s.pid = static_cast<pid_t>(std::atol(pid.c_str()));
        s.file = path;
        out.push_back(std::move(s));
    }
    std::sort(out.begin(), out.end(),
              [](const Session& a, const Session& b) { return a.file < b.file; });
    return out;
}

int server_session_open(std::string_view server, std::string_view user, std::string_view database) {
    static int counter = 0;
    std::string dir = session_dir(server);
    std::string name = dir + "/" + std::to_string(::getpid()) + "." + std::to_string(++counter);
    // Locked before it gets its name, so that no lister takes it for dead.
    std::string tmp = name + ".new";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    std::string text =
        std::to_string(::getpid()) + "\t" + std::string(user) + "\t" + std::string(database) + "\n";
    if (::flock(fd, LOCK_EX) != 0 ||
        ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::rename(tmp.c_str(), name.c_str()) != 0) {
        ::unlink(tmp.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

void server_session_close(int fd) {
    if (fd < 0) return;
    // The file goes with the lock: the path is found through the descriptor.
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n > 0) {
        path[n] = '\0';
        ::unlink(path);
    }
    ::close(fd);
}

std::string db_encode_name(std::string_view name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        c = static_cast<unsigned char>(std::tolower(c));
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::optional<std::string> db_decode_name(std::string_view stem) {
    std::string out;
    for (size_t i = 0; i < stem.size(); ++i) {
        if (stem[i] != '%') {
            out += stem[i];
            continue;
        }
        if (i + 2 >= stem.size()) return std::nullopt;
        char buf[3] = {stem[i + 1], stem[i + 2], 0};
        char* end;
        long v = std::strtol(buf, &end, 16);
        if (*end) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
    }
    return out;
}

std::optional<std::string> db_find_file(std::string_view server, std::string_view name) {
    std::string file = db_encode_name(name) + std::string(kDbSuffix);
    for (const auto& space : server_dbspaces(server)) {
        std::string path = space.dir + "/" + file;
        if (Path_IsFile(path)) return path;
    }
    return std::nullopt;
}

std::vector<std::string> db_list(std::string_view server) {
    std::vector<std::string> out;
    for (const auto& space : server_dbspaces(server)) {
        std::error_code ec;
        for (auto it = fs::directory_iterator(space.dir, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (!name.ends_with(kDbSuffix)) continue;
            auto decoded = db_decode_name(name.substr(0, name.size() - kDbSuffix.size()));
            if (decoded) out.push_back(*decoded);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kst
