// The dbspace size as a layer under the engine: a file-system layer of the
// engine's own kind that wraps the platform's, and checks growing writes.
#include "kestrion/dbspace_quota.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "kestrion/server.h"
#include "kestrion/server_admin.h"

namespace kst {
namespace {

// Names the dbspace a watched file counts against. It holds names and not a size, so grow_checked
// looks the current size up at each growing write.
struct Watch {
    std::string server, dbspace;
};

using FileKey = std::pair<dev_t, ino_t>;

// Guards the map of watches while dbspace_quota_watch adds to it and q_open searches it.
std::mutex g_mutex;
// Keyed by device and inode, so a file is found whatever path it is opened by. Entries are not
// erased, and a std::map does not move its nodes on insertion, so the pointers that open files
// hold stay valid.
std::map<FileKey, Watch>& watches() {
    static std::map<FileKey, Watch> w;
    return w;
}

// Needs an existing file: a null path, such as that of a temporary file, or a failing stat gives
// nullopt.
std::optional<FileKey> key_of(const char* path) {
    struct stat st;
    if (!path || ::stat(path, &st) != 0) return std::nullopt;
    return FileKey{st.st_dev, st.st_ino};
}

// The platform's layer, found once in dbspace_quota_install before g_vfs is registered; the
// functions below pass their calls on to it.
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;

// The layer's file: the watch, then the platform's file right behind it.
struct QuotaFile {
    // Must stay the first member: the engine passes a sqlite3_file pointer, which is cast to
    // QuotaFile.
    sqlite3_file base;
    // Null for a file whose growth is not checked.
    const Watch* watch;
    // The platform's file begins right after this struct, in the room that szOsFile reserves for
    // it in dbspace_quota_install.
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_file* real_of(sqlite3_file* f) {
    return reinterpret_cast<QuotaFile*>(f)->real();
}

// Runs the write when the dbspace has room for growth more bytes, holding
// the dbspace's lock across the count and the write.
template <typename Write>
int grow_checked(const Watch& w, sqlite3_int64 growth, Write write) {
    // Looked up for each growing write; a dbspace that is gone or has no size limit lets the write
    // through without a count.
    auto space = server_dbspace(w.server, w.dbspace);
    if (!space || space->size_kb <= 0) return write();
    // The lock file lies in the dbspace's own directory, so sessions of other processes that grow
    // files there wait on the same lock.
    std::string lock = space->dir + "/.kquota";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A signal can interrupt the wait for the lock; the empty loop then asks again.
    while (fd >= 0 && ::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::int64_t used = dbspace_used_bytes(*space);
    // Filling the dbspace exactly is allowed. With size_kb 100 the limit is 102400 bytes: at 98304
    // used, 4096 more fit, and the next 4096 give SQLITE_FULL without a write.
    int rc = used + growth > space->size_kb * 1024 ? SQLITE_FULL : write();
    // Closing the descriptor releases the lock, and it comes after the write so that the next
    // holder counts the grown file.
    if (fd >= 0) ::close(fd);
    return rc;
}

// A platform file that was never opened has no methods, as q_open clears them first, and there is
// nothing to close.
int q_close(sqlite3_file* f) {
    sqlite3_file* r = real_of(f);
    return r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
}
// Like the other plain forwards, passes the platform's own file object and not the layer's, since
// the platform's methods expect their own struct.
int q_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xRead(r, buf, amt, off);
}
// Growth is the part of the write beyond the present end. In a file of 8192 bytes, 4096 bytes at
// offset 4096 end at 8192 and go straight through, while the same write at 8192 grows the file by
// 4096 and is checked. Rewriting existing pages thus works even in a full dbspace.
int q_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
    auto* q = reinterpret_cast<QuotaFile*>(f);
    sqlite3_file* r = q->real();
    auto write = [&] { return r->pMethods->xWrite(r, buf, amt, off); };
    sqlite3_int64 size = 0;
    if (!q->watch || r->pMethods->xFileSize(r, &size) != SQLITE_OK || off + amt <= size)
        return write();
    return grow_checked(*q->watch, off + amt - size, write);
}
// A truncate can also lengthen a file, and just that case is checked; shrinking must pass in a
// full dbspace, as it frees room.
int q_truncate(sqlite3_file* f, sqlite3_int64 to) {
    auto* q = reinterpret_cast<QuotaFile*>(f);
    sqlite3_file* r = q->real();
    auto truncate = [&] { return r->pMethods->xTruncate(r, to); };
    sqlite3_int64 size = 0;
    if (!q->watch || r->pMethods->xFileSize(r, &size) != SQLITE_OK || to <= size) return truncate();
    return grow_checked(*q->watch, to - size, truncate);
}
int q_sync(sqlite3_file* f, int flags) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xSync(r, flags);
}
int q_file_size(sqlite3_file* f, sqlite3_int64* size) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xFileSize(r, size);
}
int q_lock(sqlite3_file* f, int level) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xLock(r, level);
}
int q_unlock(sqlite3_file* f, int level) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xUnlock(r, level);
}
int q_check_reserved(sqlite3_file* f, int* out) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xCheckReservedLock(r, out);
}
int q_file_control(sqlite3_file* f, int op, void* arg) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xFileControl(r, op, arg);
}
int q_sector_size(sqlite3_file* f) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xSectorSize(r);
}
int q_device(sqlite3_file* f) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xDeviceCharacteristics(r);
}
// The four shared-memory methods carry the write-ahead log's index and exist from version 2 of the
// method table on.
int q_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xShmMap(r, page, size, extend, out);
}
int q_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xShmLock(r, offset, n, flags);
}
void q_shm_barrier(sqlite3_file* f) {
    sqlite3_file* r = real_of(f);
    r->pMethods->xShmBarrier(r);
}
int q_shm_unmap(sqlite3_file* f, int del) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xShmUnmap(r, del);
}
// Memory-mapped reads, which come with version 3 of the method table.
int q_fetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xFetch(r, off, amt, out);
}
int q_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xUnfetch(r, off, p);
}

// One table of methods per version of the platform's: a method that the
// platform's file lacks is never offered.
const sqlite3_io_methods* methods_for(int version) {
    // Indexed by version, so slot 0 stays unused. The tables are static because open files keep
    // pointers to them.
    static sqlite3_io_methods tables[4];
    static std::once_flag once;
    std::call_once(once, [] {
        for (int v = 1; v <= 3; ++v)
            tables[v] = {v,
                         q_close,
                         q_read,
                         q_write,
                         q_truncate,
                         q_sync,
                         q_file_size,
                         q_lock,
                         q_unlock,
                         q_check_reserved,
                         q_file_control,
                         q_sector_size,
                         q_device,
                         v >= 2 ? q_shm_map : nullptr,
                         v >= 2 ? q_shm_lock : nullptr,
                         v >= 2 ? q_shm_barrier : nullptr,
                         v >= 2 ? q_shm_unmap : nullptr,
                         v >= 3 ? q_fetch : nullptr,
                         v >= 3 ? q_unfetch : nullptr};
    });
    // Versions outside 1 to 3 are clamped: 0 gives the first table, and 4 gives the third, the
    // newest that this layer wraps.
    return &tables[version < 1 ? 1 : version > 3 ? 3 : version];
}

int q_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* q = reinterpret_cast<QuotaFile*>(f);
    // The engine hands over raw memory, so the fields are set before anything can fail.
    q->watch = nullptr;
    sqlite3_file* r = q->real();
    r->pMethods = nullptr;
    int rc = g_real->xOpen(g_real, name, r, flags, out_flags);
    // Set even when the open failed: the engine calls xClose whenever pMethods is not null, and
    // the platform's file may need that. Null methods mean there is nothing to close.
    f->pMethods = r->pMethods ? methods_for(r->pMethods->iVersion) : nullptr;
    // Only database files count: the write-ahead log stands for the server's
    // log, which has a dbspace of its own, and a checkpoint would otherwise
    // count every changed page twice.
    if (rc != SQLITE_OK || !name || !(flags & SQLITE_OPEN_MAIN_DB)) return rc;
    // Taken after the platform's open, when a newly created file exists too. The watch is attached
    // here and not later, so dbspace_quota_watch must run before the engine opens the file.
    std::optional<FileKey> key = key_of(name);
    std::lock_guard<std::mutex> guard(g_mutex);
    if (key)
        if (auto it = watches().find(*key); it != watches().end()) q->watch = &it->second;
    return rc;
}

// Like the forwards below, replaces the layer's own sqlite3_vfs with the platform's, whose
// functions expect to get their own object.
int q_delete(sqlite3_vfs*, const char* name, int sync) {
    return g_real->xDelete(g_real, name, sync);
}
int q_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return g_real->xAccess(g_real, name, flags, out);
}
int q_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_real->xFullPathname(g_real, name, n, out);
}
int q_randomness(sqlite3_vfs*, int n, char* out) {
    return g_real->xRandomness(g_real, n, out);
}
int q_sleep(sqlite3_vfs*, int us) {
    return g_real->xSleep(g_real, us);
}
int q_current_time(sqlite3_vfs*, double* out) {
    return g_real->xCurrentTime(g_real, out);
}
int q_last_error(sqlite3_vfs*, int n, char* out) {
    return g_real->xGetLastError(g_real, n, out);
}
int q_current_time64(sqlite3_vfs*, sqlite3_int64* out) {
    return g_real->xCurrentTimeInt64(g_real, out);
}

}  // namespace

void dbspace_quota_install() {
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_initialize();
        // Null asks for the default layer, which at this point is the platform's.
        g_real = sqlite3_vfs_find(nullptr);
        if (!g_real) return;
        // Starting from a copy keeps the version, the path limit and the entries not replaced
        // below, such as those for loading extensions.
        g_vfs = *g_real;
        // The engine allocates this many bytes per open file: the layer's header plus whatever the
        // platform's file needs behind it.
        g_vfs.szOsFile = static_cast<int>(sizeof(QuotaFile)) + g_real->szOsFile;
        g_vfs.zName = "kst_dbspace";
        g_vfs.pNext = nullptr;
        g_vfs.xOpen = q_open;
        g_vfs.xDelete = q_delete;
        g_vfs.xAccess = q_access;
        g_vfs.xFullPathname = q_full_pathname;
        g_vfs.xRandomness = q_randomness;
        g_vfs.xSleep = q_sleep;
        g_vfs.xCurrentTime = q_current_time;
        g_vfs.xGetLastError = q_last_error;
        // This entry exists from version 2 of the platform's layer on.
        if (g_real->iVersion >= 2) g_vfs.xCurrentTimeInt64 = q_current_time64;
        // The 1 makes the layer the default, so connections opened from now on use it without
        // naming it; ones opened before keep the layer they have.
        sqlite3_vfs_register(&g_vfs, 1);
    });
}

// Called between the creation of the file and the engine's open of it: the key needs an existing
// file, and q_open looks for the watch just once.
void dbspace_quota_watch(std::string_view server, const std::string& file) {
    auto key = key_of(file.c_str());
    if (!key) return;
    // Both directories are resolved before they are compared, so that two spellings of one place
    // can match.
    std::string dir = storage_resolve(file.substr(0, file.rfind('/')));
    for (const auto& space : server_dbspaces(server)) {
        if (space.size_kb <= 0 || storage_resolve(space.dir) != dir) continue;
        std::lock_guard<std::mutex> guard(g_mutex);
        // A watch keeps its place: open files point at it.
        auto [it, fresh] = watches().try_emplace(*key, Watch{std::string(server), space.name});
        // A file seen before may belong to another dbspace now; changing the entry in place also
        // reaches the files already open on it.
        if (!fresh) it->second.dbspace = space.name;
        return;
    }
}

}  // namespace kst
