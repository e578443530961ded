// Object libraries: the walk over their members and the writers.
#include "tqc/image/olib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/image/bytes.h"

namespace {

// Reads modules one by one out of an archive or a lone object file, and builds such files for
// writing. olib_open picks the container from the first eight bytes and sets the offset where the
// walk begins. Each olib_next finds the next member's data, then read_prelude checks what stands
// there and leaves the shared stream at the image. Reaching the end or meeting damage closes the
// library inside that step, so the caller may not touch it afterwards. Writers build the complete
// file in memory before store puts it in place.
constexpr std::string_view kObjMagic = "!<oimg>\n";
constexpr std::string_view kArMagic = "!<arch>\n";
constexpr std::string_view kAixMagic = "<aiaff>\n";
constexpr std::string_view kTag = OLIB_FORMAT_TAG;
constexpr long kArHeader = 60;
constexpr long kAixFileHeader = 68;
constexpr long kAixMemberHeader = 88;
// Bounds the buffer that a damaged length field could make read_prelude ask for.
constexpr std::uint32_t kMaxNameLength = 0xFFFF;

enum class Container { Single, Ar, Aix };

}  // namespace

struct OLIB {
    MTXID context;
    Container container;
    char* path;
    MFIL* stream;
    long next;  // offset of the next member header; -1 after the last member
    // Every offset taken from the file is compared with this size before it is used.
    long size;  // of the file when it was opened
    MfilIdentity identity;
    char* name;  // the current member's module name, in the library's context
    // Bytes allocated at name: 64 at first, and it only grows.
    std::size_t name_room;
    std::uint32_t signature;
};

namespace {

void check(const OLIB* olib) {
    KIV_NOT_NIL(olib);
    KIV_ASSERT(olib->signature == OLIB_SIGNATURE);
}

// Asks for one item of n bytes, so a short read counts as no item and fails.
bool read_exact(MFIL* stream, void* buffer, std::size_t n) {
    return mfil_read(buffer, n, 1, stream) == 1;
}

// Leaves the stream just after the bytes read; read_prelude relies on that to go on reading the
// name.
bool read_at(MFIL* stream, long offset, void* buffer, std::size_t n) {
    return mfil_seek(stream, offset, SEEK_SET) && read_exact(stream, buffer, n);
}

// A decimal field of an archive header: digits, then blanks or NULs.
std::optional<long> decimal(const std::uint8_t* p, std::size_t n) {
    long value = 0;
    std::size_t i = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; i++) {
        // Tested before each further digit: above 214748363 the next step could pass 0x7FFFFFFF,
        // so a field of ten nines is refused instead of overflowing.
        if (value > (0x7FFFFFFFL - 9) / 10) return std::nullopt;
        value = value * 10 + (p[i] - '0');
    }
    // A field of blanks alone has no value; it does not count as 0.
    if (i == 0) return std::nullopt;
    for (; i < n; i++)
        if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
    return value;
}

// The archiver's own members: symbol tables and the long-name table.
bool is_archiver_member(const std::uint8_t* name) {
    // The name field has no terminating NUL, so the view is given its fixed width of 16.
    std::string_view n(reinterpret_cast<const char*>(name), 16);
    if (n.starts_with("__.SYMDEF")) return true;
    if (!n.starts_with("/")) return false;
    // A slash followed by a digit, as in "/12", refers to the long-name table and marks an
    // ordinary member, so it is not skipped.
    return n[1] == '/' || n[1] == ' ' || n.starts_with("/SYM64/");
}

OlibNext fail(OLIB* olib, int msgno, EmiArgs args) {
    // The message goes out before the close because args may refer to olib->path, which lives in
    // the context that olib_close releases.
    emi_push(EMI_WARNING, __FILE__, __LINE__, 0, msgno, args);
    olib_close(olib);
    return OlibNext::Failed;
}

OlibNext not_object(OLIB* olib) {
    return fail(olib, MSG_OLIB_NOT_OBJECT_CODE, {olib->path});
}

// Finds the data of the next archive member; -1 at the end, -2 when damaged.
long next_ar_member(OLIB* olib) {
    // Goes round again only for the archiver's own members; next has already moved past them by
    // then.
    for (;;) {
        long at = olib->next;
        if (at == olib->size) return -1;
        std::uint8_t h[kArHeader];
        // Comparing with size - 60 rejects a header that would run past the end of the file.
        if (at > olib->size - kArHeader || !read_at(olib->stream, at, h, sizeof h)) return -2;
        std::optional<long> size = decimal(h + 48, 10);
        if (h[58] != '`' || h[59] != '\n' || !size) return -2;
        long data = at + kArHeader;
        // Subtracting from the file size, not adding to the offset, keeps a huge size field from
        // overflowing.
        if (*size > olib->size - data) return -2;
        // Members start at even offsets: a header at 8 with size 5 has its data at 68 and the next
        // header at 74.
        olib->next = data + *size + (*size & 1);
        if (olib->next > olib->size) olib->next = olib->size;  // the last pad may be missing
        if (!is_archiver_member(h)) return data;
    }
}

// Finds the data of the next AIX member; -1 at the end, -2 when damaged.
long next_aix_member(OLIB* olib) {
    long at = olib->next;
    // Two bytes more than the header, because a member without a name has its terminator directly
    // at offset 88.
    std::uint8_t h[kAixMemberHeader + 2];
    if (at > olib->size - static_cast<long>(sizeof h) || !read_at(olib->stream, at, h, sizeof h))
        return -2;
    if (h[88] == '`' && h[89] == '\n') return -1;  // a nameless member: the tables at the end
    std::optional<long> next = decimal(h + 12, 12);
    std::optional<long> namlen = decimal(h + 84, 4);
    if (!next || !namlen) return -2;
    // Offsets only ever grow, so a damaged archive cannot walk in circles.
    if (*next != 0 && *next <= at) return -2;
    // A next offset of 0 marks the last member. This member is still returned; the -1 ends the
    // walk at the following olib_next.
    olib->next = *next == 0 ? -1 : *next;
    // The name is padded to an even offset and followed by the two terminator bytes. With the
    // header at 68 and a name of 5, pos goes from 161 to 162 and the data starts at 164.
    long pos = at + kAixMemberHeader + *namlen;
    if (pos & 1) pos++;
    std::uint8_t term[2];
    if (pos > olib->size - 2 || !read_at(olib->stream, pos, term, 2) || term[0] != '`' ||
        term[1] != '\n')
        return -2;
    return pos + 2;
}

// Reads and checks the object-file prelude at data; leaves the stream at the
// image.
OlibNext read_prelude(OLIB* olib, long data, OlibMember* member) {
    std::uint8_t head[20];
    // The cast keeps the subtraction signed: for a 10-byte file the bound is -10 and the test
    // refuses it, where an unsigned result would be huge and let it pass.
    if (data > olib->size - static_cast<long>(sizeof head) ||
        !read_at(olib->stream, data, head, sizeof head) ||
        std::memcmp(head, kObjMagic.data(), 8) != 0)
        return not_object(olib);
    if (std::memcmp(head + 8, kTag.data(), 8) != 0) {
        // The tag found is quoted in the message, so bytes outside printable ASCII become '?'
        // first.
        std::string found(reinterpret_cast<const char*>(head + 8), 8);
        for (char& c : found)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
                c = '?';
        return fail(olib, MSG_OLIB_FORMAT_MISMATCH, {olib->path, found, kTag});
    }
    std::uint32_t len = be32_get(head + 16);
    long image = data + 20 + static_cast<long>(len);
    // A length of 0 must be refused here, since the NUL test below reads name[len - 1]. The last
    // test leaves room for the image's four magic bytes.
    if (len == 0 || len > kMaxNameLength || image > olib->size - 4) return not_object(olib);
    // The buffer is reused from member to member, which is why a member's name is valid only until
    // the next step.
    if (len > olib->name_room) {
        void* room = mtx_realloc(olib->context, olib->name, len);
        if (room == nullptr) return fail(olib, MSG_OSEG_READ, {});
        olib->name = static_cast<char*>(room);
        olib->name_room = len;
    }
    std::uint8_t magic[4];
    // The name follows the 20 bytes just read, so no seek is needed before it. The magic is only
    // peeked at: the final seek goes back to it, because Oimg_read expects to start there.
    if (!read_exact(olib->stream, olib->name, len) || olib->name[len - 1] != '\0' ||
        !read_exact(olib->stream, magic, 4) || std::memcmp(magic, "OIMG", 4) != 0 ||
        !mfil_seek(olib->stream, image, SEEK_SET))
        return not_object(olib);
    *member = OlibMember{olib->name, olib->stream, image};
    return OlibNext::Member;
}

// The bytes of one object file.
std::optional<std::vector<std::uint8_t>> object_file_bytes(OIMG* oimg) {
    // oimg_write needs a stream, so the object file is put together in a scratch file. Its name is
    // fixed, so each call must remove it before the next one.
    std::string scratch = std::string(mfil_prefix()) + ":olib:scratch";
    MFIL* s = mfil_open(scratch.c_str(), "w+");
    if (s == nullptr) return std::nullopt;
    const char* name = oimg_get_name(oimg);
    std::uint8_t len[4];
    be32_put(len, static_cast<std::uint32_t>(std::strlen(name) + 1));
    bool ok = mfil_write(kObjMagic.data(), 8, 1, s) == 1 && mfil_write(kTag.data(), 8, 1, s) == 1 &&
              mfil_write(len, 4, 1, s) == 1 && mfil_write(name, std::strlen(name) + 1, 1, s) == 1 &&
              oimg_write(oimg, s);
    std::optional<std::vector<std::uint8_t>> bytes;
    if (ok) {
        // The exported block begins with its own length in four big-endian bytes, which are not
        // part of the object file. The content is copied out before the stream is closed.
        const std::uint8_t* block = mfil_export(s);
        bytes.emplace(block + 4, block + 4 + be32_get(block));
    }
    mfil_close(s);
    mfil_remove(scratch.c_str());
    return bytes;
}

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take only part of the data, so each round continues at done. An interrupted
        // call is repeated, and a result of 0 counts as failure so the loop cannot spin.
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Stores a whole file: a memory file directly, a disk file beside its path,
// synced and renamed over it.
bool store(const char* path, const std::vector<std::uint8_t>& bytes) {
    if (mfil_is_memfile(path)) {
        if (mfil_put(path, bytes.data(), bytes.size())) return true;
        EMI_PUSH(EMI_WARNING, MSG_OLIB_WRITE, path);
        return false;
    }
    // The temporary file shares the target's directory because rename cannot cross file systems.
    // mkostemp replaces the X's in this string, which later names the file to rename or unlink.
    std::string temp = std::string(path) + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        EMI_PUSH(EMI_WARNING, MSG_OLIB_CANNOT_OPEN, path);
        return false;
    }
    // mkostemp creates the file readable by its owner only, hence the fchmod. The fsync comes
    // before the rename so that the old file is not replaced by one whose data has not reached the
    // disk.
    bool ok = fchmod(fd, 0644) == 0 && write_all(fd, bytes) && fsync(fd) == 0;
    // close stands first so that it runs even after an earlier failure; its own error also fails
    // the store.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path) == 0;
    if (!ok) {
        unlink(temp.c_str());
        EMI_PUSH(EMI_WARNING, MSG_OLIB_WRITE, path);
    }
    return ok;
}

void append(std::vector<std::uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// A plain archive member header: name (16), date (12), owner (6), group (6),
// mode (8), size (10), "`\n". Module names are cut to 15 characters.
void append_ar_header(std::vector<std::uint8_t>& out, const char* module, std::size_t size) {
    // Fifteen characters leave room in the 16-byte field for the closing slash.
    std::string name(module, std::min<std::size_t>(std::strlen(module), 15));
    // A slash would end the name early, and one in front could make is_archiver_member skip the
    // module. "a/b c" is stored as "a_b_c/".
    for (char& c : name)
        if (c == '/' || c == ' ') c = '_';
    // One byte more than the header for snprintf's NUL, which is not appended.
    char h[kArHeader + 1];
    std::snprintf(h, sizeof h, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", (name + "/").c_str(), "0", "0",
                  "0", "644", size);
    append(out, std::string_view(h, kArHeader));
}

}  // namespace

OLIB* olib_open(MTXID mtx, const char* path) {
    KIV_NOT_NIL(path);
    MFIL* stream = mfil_open(path, "rb");
    if (stream == nullptr) {
        EMI_PUSH(EMI_WARNING, MSG_OLIB_CANNOT_OPEN, path);
        return nullptr;
    }
    std::uint8_t magic[8];
    std::optional<MfilIdentity> identity = mfil_identity(stream);
    long size = mfil_size(stream);
    // A file shorter than eight bytes fails here as unreadable, not as a wrong format.
    if (!identity || size < 0 || !read_exact(stream, magic, 8)) {
        mfil_close(stream);
        EMI_PUSH(EMI_WARNING, MSG_OLIB_CANNOT_OPEN, path);
        return nullptr;
    }
    std::string_view head(reinterpret_cast<const char*>(magic), 8);
    Container container = Container::Single;
    long next = 0;
    if (head == kArMagic) {
        container = Container::Ar;
        next = 8;
    } else if (head == kAixMagic) {
        container = Container::Aix;
        std::uint8_t fh[kAixFileHeader];
        std::optional<long> first;
        if (read_at(stream, 0, fh, sizeof fh)) first = decimal(fh + 32, 12);
        // An offset below 68 would point into the file header itself.
        if (!first || *first < kAixFileHeader) {
            mfil_close(stream);
            EMI_PUSH(EMI_WARNING, MSG_OLIB_NOT_OBJECT_CODE, path);
            return nullptr;
        }
        next = *first;
    } else if (head != kObjMagic) {
        mfil_close(stream);
        EMI_PUSH(EMI_WARNING, MSG_OLIB_NOT_OBJECT_CODE, path);
        return nullptr;
    }

    MtxScope ctx(MTX_OPEN());
    auto* olib =
        ctx.id() == MTXID_BAD ? nullptr : static_cast<OLIB*>(mtx_alloc(ctx.id(), sizeof(OLIB)));
    auto* copy = olib == nullptr
                     ? nullptr
                     : static_cast<char*>(mtx_copy(ctx.id(), path, std::strlen(path) + 1));
    // Each allocation is tried only if the one before succeeded, so testing name alone covers all
    // three.
    auto* name = copy == nullptr ? nullptr : static_cast<char*>(mtx_alloc(ctx.id(), 64));
    if (name == nullptr) {
        // The stream does not belong to the new context and has to be closed by hand on this path.
        mfil_close(stream);
        return nullptr;
    }
    if (mtx != MTXID_BAD) mtx_set_parent(mtx, ctx.id());
    // release hands the context over to the library; from here on olib_close must give back both
    // context and stream.
    new (olib) OLIB{ctx.release(), container, copy, stream, next,
                    size,          *identity, name, 64,     OLIB_SIGNATURE};
    return olib;
}

OlibNext olib_next(OLIB* olib, OlibMember* member) {
    check(olib);
    KIV_NOT_NIL(member);
    if (olib->next < 0) {
        olib_close(olib);
        return OlibNext::End;
    }
    long data = 0;
    switch (olib->container) {
        case Container::Single:
            data = 0;
            // A lone object file has one member at offset 0, so the next call reports the end.
            olib->next = -1;
            break;
        case Container::Ar:
            data = next_ar_member(olib);
            break;
        case Container::Aix:
            data = next_aix_member(olib);
            break;
    }
    // -1 is a regular end; the other negative result, -2, means damage and is reported below.
    if (data == -1) {
        olib_close(olib);
        return OlibNext::End;
    }
    if (data < 0) return not_object(olib);
    return read_prelude(olib, data, member);
}

void olib_close(OLIB* olib) {
    check(olib);
    olib->signature = 0;
    mfil_close(olib->stream);
    // Must come last, because the OLIB itself lives in this context.
    mtx_close(olib->context);
}

const MfilIdentity& olib_identity(const OLIB* olib) {
    check(olib);
    // Refers into the library, so a caller that needs the identity after the walk ends must copy
    // it first.
    return olib->identity;
}

const char* olib_path(const OLIB* olib) {
    check(olib);
    return olib->path;
}

bool olib_write(OIMG* oimg, const char* path) {
    std::optional<std::vector<std::uint8_t>> bytes = object_file_bytes(oimg);
    if (!bytes) {
        EMI_PUSH(EMI_WARNING, MSG_OLIB_WRITE, path);
        return false;
    }
    return store(path, *bytes);
}

// The archive is collected in memory and stored once, so an image that fails leaves the file at
// path untouched. Without images the result is the 8-byte magic alone, which olib_next reads as an
// immediate end.
bool olib_write_archive(std::span<OIMG* const> images, const char* path) {
    std::vector<std::uint8_t> out;
    append(out, kArMagic);
    for (OIMG* oimg : images) {
        std::optional<std::vector<std::uint8_t>> bytes = object_file_bytes(oimg);
        if (!bytes) {
            EMI_PUSH(EMI_WARNING, MSG_OLIB_WRITE, path);
            return false;
        }
        append_ar_header(out, oimg_get_name(oimg), bytes->size());
        out.insert(out.end(), bytes->begin(), bytes->end());
        // The pad byte is not counted in the header's size; next_ar_member rounds up in the same
        // way.
        if (bytes->size() & 1) out.push_back('\n');
    }
    return store(path, out);
}
