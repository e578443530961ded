// Streams over disk files and memory files.
//
// A memory file is one MFIL_INFO in a context of its own under the process's
// memory-file context; its streams live in child contexts of it, so removing
// the file closes them too. The buffer holds a 4-byte header (filled only by
// mfil_export) in front of the data.
#include "tqc/image/mfil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "emi/console.h"
#include "platform/assert.h"
#include "tqc/image/bytes.h"
#include "util/htbl.h"
#include "util/mtx.h"

namespace {

constexpr std::string_view kPrefix = "$_754_$";
constexpr std::size_t kHeader = 4;
// Memory files are addressed with long positions and 32-bit exported lengths.
constexpr std::size_t kMaxMemLength = 0x7FFFFFF0;

enum Location { MFIL_MEMORY = 0, MFIL_DISK = 1, MFIL_UNDEF = 2 };

struct MFIL_INFO {
    MTXID context;
    std::size_t capacity;
    std::size_t length;
    std::uint8_t* buffer;  // kHeader + capacity bytes
    std::uint32_t signature;
    std::uint64_t serial;      // tells this file from a later one of the same name
    std::uint64_t generation;  // raised by every change of the data
};

struct MemFiles {
    MTXID context = MTXID_BAD;
    HTBLID table = HTBLID_BAD;
    std::uint64_t next_serial = 1;
};

MemFiles& memfiles() {
    static MemFiles files;
    return files;
}

bool ensure_table() {
    MemFiles& mf = memfiles();
    if (mf.table != HTBLID_BAD) return true;
    mf.context = MTX_OPEN();
    if (mf.context == MTXID_BAD) return false;
    mf.table = htbl_create(mf.context, HtblGrowth::Unbounded);
    if (mf.table == HTBLID_BAD) {
        mtx_close(mf.context);
        mf.context = MTXID_BAD;
        return false;
    }
    return true;
}

MFIL_INFO* find_memfile(const char* name) {
    if (memfiles().table == HTBLID_BAD) return nullptr;
    return reinterpret_cast<MFIL_INFO*>(htbl_get(memfiles().table, name));
}

MFIL_INFO* create_memfile(const char* name) {
    if (!ensure_table()) return nullptr;
    MTXID ctx = MTX_OPEN();
    if (ctx == MTXID_BAD) return nullptr;
    mtx_set_parent(memfiles().context, ctx);
    auto* info = static_cast<MFIL_INFO*>(mtx_alloc(ctx, sizeof(MFIL_INFO)));
    auto* buffer = static_cast<std::uint8_t*>(mtx_alloc(ctx, kHeader + MFIL_INITIAL_CAPACITY));
    if (info == nullptr || buffer == nullptr ||
        !htbl_put(memfiles().table, name, reinterpret_cast<HtblWord>(info))) {
        mtx_close(ctx);
        return nullptr;
    }
    *info = MFIL_INFO{
        ctx, MFIL_INITIAL_CAPACITY, 0, buffer, MFIL_SIGNATURE, memfiles().next_serial++, 0};
    return info;
}

void destroy_memfile(const char* name, MFIL_INFO* info) {
    info->signature = 0;
    htbl_delete(memfiles().table, name);
    mtx_close(info->context);
}

// Makes room for at least `need` bytes of data.
bool reserve(MFIL_INFO* info, std::size_t need) {
    if (need <= info->capacity) return true;
    if (need > kMaxMemLength) return false;
    std::size_t capacity = info->capacity + info->capacity / 4 + (need - info->capacity);
    if (capacity > kMaxMemLength) capacity = kMaxMemLength;
    void* grown = mtx_realloc(info->context, info->buffer, kHeader + capacity);
    if (grown == nullptr) return false;
    info->buffer = static_cast<std::uint8_t*>(grown);
    info->capacity = capacity;
    return true;
}

bool mode_is(const char* mode, std::initializer_list<const char*> modes) {
    for (const char* m : modes)
        if (std::strcmp(mode, m) == 0) return true;
    return false;
}

}  // namespace

struct MFIL {
    MTXID context;
    Location location;
    std::FILE* file;
    char mode[4];
    MFIL_INFO* info;
    std::size_t position;
};

namespace {

void check_open(const MFIL* stream) {
    KIV_NOT_NIL(stream);
    KIV_ASSERT(stream->location != MFIL_UNDEF);
    if (stream->location == MFIL_MEMORY) KIV_ASSERT(stream->info->signature == MFIL_SIGNATURE);
}

MFIL* new_stream(MTXID parent) {
    MTXID ctx = MTX_OPEN();
    if (ctx == MTXID_BAD) return nullptr;
    if (parent != MTXID_BAD) mtx_set_parent(parent, ctx);
    auto* stream = static_cast<MFIL*>(mtx_alloc(ctx, sizeof(MFIL)));
    if (stream == nullptr) {
        mtx_close(ctx);
        return nullptr;
    }
    *stream = MFIL{ctx, MFIL_UNDEF, nullptr, {}, nullptr, 0};
    return stream;
}

MFIL* open_memfile(const char* name, const char* mode) {
    if (!mode_is(mode, {"r", "r+", "rb", "w", "w+"})) return nullptr;
    bool truncate = mode[0] == 'w';
    MFIL_INFO* info = find_memfile(name);
    if (info == nullptr) {
        if (!truncate) return nullptr;
        info = create_memfile(name);
        if (info == nullptr) return nullptr;
    } else if (truncate) {
        info->length = 0;
        info->generation++;
    }
    MFIL* stream = new_stream(info->context);
    if (stream == nullptr) return nullptr;
    stream->location = MFIL_MEMORY;
    std::strncpy(stream->mode, mode, sizeof stream->mode - 1);
    stream->info = info;
    return stream;
}

// Adds "e" so that no child process inherits the descriptor.
std::string cloexec_mode(const char* mode) {
    std::string m = mode;
    if (m.find('e') == std::string::npos) m += 'e';
    return m;
}

MFIL* open_diskfile(const char* name, const char* mode) {
    std::string m = cloexec_mode(mode);
    std::FILE* file = std::fopen(name, m.c_str());
    if (file == nullptr) {
        int err = errno;
        message_print(MSG_PLAIN, "open file failed %d\n", err);
        if (err == EINTR) {
            message_print(MSG_PLAIN, "retrying\n");
            sleep(1);
            file = std::fopen(name, m.c_str());
        }
        if (file == nullptr) return nullptr;
    }
    MFIL* stream = new_stream(MTXID_BAD);
    if (stream == nullptr) {
        std::fclose(file);
        return nullptr;
    }
    stream->location = MFIL_DISK;
    stream->file = file;
    return stream;
}

}  // namespace

const char* mfil_prefix() {
    return kPrefix.data();
}

bool mfil_is_memfile(const char* name) {
    return name != nullptr && std::string_view(name).starts_with(kPrefix);
}

MFIL* mfil_open(const char* name, const char* mode) {
    KIV_NOT_NIL(name);
    KIV_NOT_NIL(mode);
    return mfil_is_memfile(name) ? open_memfile(name, mode) : open_diskfile(name, mode);
}

bool mfil_close(MFIL* stream) {
    check_open(stream);
    bool ok = true;
    if (stream->location == MFIL_DISK) ok = std::fclose(stream->file) == 0;
    stream->location = MFIL_UNDEF;
    mtx_close(stream->context);
    return ok;
}

std::size_t mfil_read(void* buffer, std::size_t size, std::size_t count, MFIL* stream) {
    check_open(stream);
    if (stream->location == MFIL_DISK) return std::fread(buffer, size, count, stream->file);
    if (!mode_is(stream->mode, {"r", "rb", "r+", "w+"}) || size == 0) return 0;
    MFIL_INFO* info = stream->info;
    std::size_t avail = stream->position < info->length ? info->length - stream->position : 0;
    std::size_t items = std::min(count, avail / size);
    std::memcpy(buffer, info->buffer + kHeader + stream->position, items * size);
    stream->position += items * size;
    return items;
}

std::size_t mfil_write(const void* buffer, std::size_t size, std::size_t count, MFIL* stream) {
    check_open(stream);
    if (stream->location == MFIL_DISK) return std::fwrite(buffer, size, count, stream->file);
    if (!mode_is(stream->mode, {"w", "w+", "r+"}) || size == 0 || count == 0) return 0;
    MFIL_INFO* info = stream->info;
    if (count > kMaxMemLength / size) return 0;
    std::size_t bytes = size * count;
    std::size_t end = stream->position + bytes;
    if (end > kMaxMemLength || !reserve(info, end)) return 0;
    std::uint8_t* data = info->buffer + kHeader;
    if (stream->position > info->length)
        std::memset(data + info->length, 0, stream->position - info->length);
    std::memcpy(data + stream->position, buffer, bytes);
    stream->position = end;
    if (end > info->length) info->length = end;
    info->generation++;
    return count;
}

bool mfil_seek(MFIL* stream, long offset, int whence) {
    check_open(stream);
    if (stream->location == MFIL_DISK) return std::fseek(stream->file, offset, whence) == 0;
    long base = 0;
    switch (whence) {
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR:
            base = static_cast<long>(stream->position);
            break;
        case SEEK_END:
            base = static_cast<long>(stream->info->length);
            break;
        default:
            return false;
    }
    if (offset < -base || offset > static_cast<long>(kMaxMemLength) - base) return false;
    stream->position = static_cast<std::size_t>(base + offset);
    return true;
}

long mfil_tell(MFIL* stream) {
    check_open(stream);
    if (stream->location == MFIL_DISK) return std::ftell(stream->file);
    return static_cast<long>(stream->position);
}

long mfil_size(MFIL* stream) {
    check_open(stream);
    if (stream->location == MFIL_MEMORY) return static_cast<long>(stream->info->length);
    struct stat st {};
    if (fstat(fileno(stream->file), &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

std::optional<MfilIdentity> mfil_identity(MFIL* stream) {
    check_open(stream);
    if (stream->location == MFIL_MEMORY) {
        const MFIL_INFO* info = stream->info;
        return MfilIdentity{0, info->serial, static_cast<std::int64_t>(info->length),
                            static_cast<std::int64_t>(info->generation)};
    }
    struct stat st {};
    if (fstat(fileno(stream->file), &st) != 0) return std::nullopt;
    return MfilIdentity{
        static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::int64_t>(st.st_size),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool mfil_put(const char* name, const void* buffer, std::size_t length) {
    if (!mfil_is_memfile(name)) return false;
    MFIL* stream = mfil_open(name, "w");
    if (stream == nullptr) return false;
    bool ok = length == 0 || mfil_write(buffer, length, 1, stream) == 1;
    mfil_close(stream);
    return ok;
}

const std::uint8_t* mfil_export(MFIL* stream) {
    check_open(stream);
    if (stream->location != MFIL_MEMORY) return nullptr;
    MFIL_INFO* info = stream->info;
    be32_put(info->buffer, static_cast<std::uint32_t>(info->length));
    return info->buffer;
}

bool mfil_remove(const char* name) {
    MFIL_INFO* info = find_memfile(name);
    if (info == nullptr) return false;
    destroy_memfile(name, info);
    return true;
}

void mfil_clear_all() {
    MemFiles& mf = memfiles();
    if (mf.table == HTBLID_BAD) return;
    // Closing the process's memory-file context closes every file and stream.
    HtblTraversal* tv = htbl_tv_create(mf.table);
    const char* key = nullptr;
    HtblWord value = 0;
    while (tv != nullptr && htbl_tv_next(tv, &key, &value))
        reinterpret_cast<MFIL_INFO*>(value)->signature = 0;
    mf.table = HTBLID_BAD;
    mtx_close(mf.context);
    mf.context = MTXID_BAD;
}
