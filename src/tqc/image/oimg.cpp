// Object images in memory and in files.
#include "tqc/image/oimg.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "emi/console.h"
#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/image/bytes.h"
#include "tqc/image/verify.h"

namespace {

constexpr std::uint8_t kMagic[4] = {'O', 'I', 'M', 'G'};
constexpr long kDirectorySize = OIMG_SLOTS * OIMG_SLOT_SIZE;  // 192
constexpr std::uint32_t kMaxNameLength = 0xFFFF;

bool g_verbose = false;

void check(const OIMG* oimg) {
    KIV_NOT_NIL(oimg);
    KIV_ASSERT(oimg->signature == OIMG_SIGNATURE);
}

void diagnose(const char* text) {
    if (g_verbose) message_print(MSG_PLAIN, "%s", text);
}

// A refusal: the message, and the reason when verbose.
template <class T = OIMG*>
T refuse(int msgno, const char* why) {
    diagnose(why);
    EMI_PUSH(EMI_WARNING, msgno);
    return T{};
}

// The file under the stream is no longer the one the image came from: the
// positions recorded for it mean nothing now, and the process cannot go on
// with half a module.
[[noreturn]] void library_replaced() {
    EMI_PUSH(EMI_FATAL, MSG_OSEG_LIBRARY_CHANGED);
    emi_flush(0);
    std::exit(1);
}

bool read_exact(MFIL* stream, void* buffer, std::size_t n) {
    return n == 0 || mfil_read(buffer, n, 1, stream) == 1;
}

bool write_exact(MFIL* stream, const void* buffer, std::size_t n) {
    return n == 0 || mfil_write(buffer, n, 1, stream) == 1;
}

std::vector<std::uint8_t> directory_bytes(const OIMG* oimg) {
    std::vector<std::uint8_t> dir(kDirectorySize, 0);
    for (int id = OSID_MIN; id <= OSID_MAX; id++) {
        const OimgSlot& slot = oimg->slots[static_cast<std::size_t>(id)];
        std::uint8_t* p = dir.data() + id * OIMG_SLOT_SIZE;
        be32_put(p + 4, static_cast<std::uint32_t>(id));
        be32_put(p + 12, static_cast<std::uint32_t>(slot.offset < 0 ? 0 : slot.offset));
    }
    return dir;
}

// Reads and checks the header of segment id without its elements; records its
// element count in the slot. limit is the number of bytes from the image start
// to the end of the file.
bool peek_segment(OIMG* oimg, MFIL* stream, int id, long limit) {
    OimgSlot& slot = oimg->slots[static_cast<std::size_t>(id)];
    std::uint8_t header[OSEG_HEADER_SIZE];
    if (!mfil_seek(stream, oimg->start + slot.offset, SEEK_SET) ||
        !read_exact(stream, header, sizeof header))
        return refuse<bool>(MSG_OIMG_READ, "segment header cut short\n");
    const OsegKind& kind = oseg_kind(id);
    std::int32_t numused = be32_geti(header + 16);
    if (be32_get(header + 24) != OSEG_SIGNATURE || be32_geti(header + 4) != id ||
        be32_geti(header + 8) != kind.file_size || numused < 0 || numused >= OSEG_LIMIT)
        return refuse<bool>(MSG_OIMG_BAD_FORMAT, "segment header does not match its slot\n");
    long end = slot.offset + static_cast<long>(OSEG_HEADER_SIZE) +
               static_cast<long>(numused) * kind.file_size;
    if (end > limit) return refuse<bool>(MSG_OIMG_READ, "segment runs past the end of the file\n");
    slot.numused = numused;
    return true;
}

// Reads the name, the directory and every segment header.
OIMG* read_directory(MTXID mtx, MFIL* stream) {
    long start = mfil_tell(stream);
    long size = mfil_size(stream);
    if (start < 0 || size < start)
        return refuse(MSG_OIMG_READ, "cannot tell the image's position\n");
    long limit = size - start;

    std::uint8_t word[4];
    if (!read_exact(stream, word, 4)) return refuse(MSG_OIMG_READ, "image magic cut short\n");
    if (std::memcmp(word, kMagic, 4) != 0)
        return refuse(MSG_OIMG_BAD_FORMAT, "not an object image\n");
    if (!read_exact(stream, word, 4)) return refuse(MSG_OIMG_READ, "name length cut short\n");
    std::uint32_t name_len = be32_get(word);
    if (name_len == 0 || name_len > kMaxNameLength)
        return refuse(MSG_OIMG_BAD_FORMAT, "bad name length\n");
    if (static_cast<long>(name_len) > limit - 8) return refuse(MSG_OIMG_READ, "name cut short\n");
    std::vector<char> name(name_len);
    if (!read_exact(stream, name.data(), name_len))
        return refuse(MSG_OIMG_READ, "name cut short\n");
    if (name.back() != '\0') return refuse(MSG_OIMG_BAD_FORMAT, "name without its NUL\n");

    std::vector<std::uint8_t> dir(4 + kDirectorySize);
    if (!read_exact(stream, dir.data(), dir.size()))
        return refuse(MSG_OIMG_READ, "directory cut short\n");
    if (be32_get(dir.data()) != OIMG_SLOTS) return refuse(MSG_OIMG_BAD_FORMAT, "bad slot count\n");

    OIMG* oimg = oimg_create(mtx, name.data());
    if (oimg == nullptr) {
        diagnose("oimg_create returned nil in Oimg_read\n");
        return nullptr;
    }
    oimg->start = start;
    long first = 8 + static_cast<long>(name_len) + 4 + kDirectorySize;
    for (int id = OSID_MIN; id <= OSID_MAX; id++) {
        const std::uint8_t* p = dir.data() + 4 + id * OIMG_SLOT_SIZE;
        OimgSlot& slot = oimg->slots[static_cast<std::size_t>(id)];
        long offset = static_cast<long>(be32_get(p + 12));
        if (be32_geti(p + 4) != id || offset < first) {
            oimg_free(oimg);
            return refuse(MSG_OIMG_BAD_FORMAT, "directory slot does not match its segment\n");
        }
        slot.offset = offset;
        if (!peek_segment(oimg, stream, id, limit)) {
            oimg_free(oimg);
            return nullptr;
        }
    }
    return oimg;
}

// Reads one segment of the image from the stream and checks it.
OSEG* load_segment(MTXID mtx, OIMG* oimg, MFIL* stream, int segid) {
    OimgSlot& slot = oimg->slots[static_cast<std::size_t>(segid)];
    if (slot.offset < 0 || slot.numused < 0)
        return refuse<OSEG*>(MSG_OIMG_NOT_IN_MEMORY, "segment never written\n");
    if (!mfil_seek(stream, oimg->start + slot.offset, SEEK_SET))
        return refuse<OSEG*>(MSG_OIMG_READ, "cannot reach the segment\n");
    OSEG* seg = oseg_read(mtx == MTXID_BAD ? oimg->context : mtx, stream);
    if (seg == nullptr) return nullptr;
    if (seg->segid != segid || !oseg_verify(seg, oimg_counts(oimg))) {
        oseg_free(seg);
        return nullptr;
    }
    slot.inmem = true;
    slot.seg = seg;
    return seg;
}

}  // namespace

OIMG* oimg_create(MTXID mtx, const char* name) {
    KIV_NOT_NIL(name);
    MtxScope ctx(MTX_OPEN());
    if (ctx.id() == MTXID_BAD) return nullptr;
    if (mtx != MTXID_BAD) mtx_set_parent(mtx, ctx.id());
    auto* oimg = static_cast<OIMG*>(mtx_alloc(ctx.id(), sizeof(OIMG)));
    auto* copy = static_cast<char*>(mtx_copy(ctx.id(), name, std::strlen(name) + 1));
    if (oimg == nullptr || copy == nullptr) return nullptr;
    new (oimg) OIMG{};
    oimg->context = ctx.release();
    oimg->name = copy;
    oimg->slotcount = OIMG_SLOTS;
    for (int id = 0; id < OIMG_SLOTS; id++)
        oimg->slots[static_cast<std::size_t>(id)] = OimgSlot{false, id, nullptr, -1, -1};
    oimg->start = -1;
    oimg->length = -1;
    oimg->signature = OIMG_SIGNATURE;
    return oimg;
}

bool oimg_add_segment(OIMG* oimg, OSEG* oseg) {
    check(oimg);
    KIV_NOT_NIL(oseg);
    KIV_ASSERT(oseg_valid_id(oseg->segid));
    OimgSlot& slot = oimg->slots[static_cast<std::size_t>(oseg->segid)];
    if (slot.inmem) {
        EMI_PUSH(EMI_WARNING, MSG_OIMG_DUPLICATE_SEGMENT);
        return false;
    }
    slot = OimgSlot{true, oseg->segid, oseg, -1, oseg->numused};
    return true;
}

OSEG* oimg_get_segment(const OIMG* oimg, int segid) {
    check(oimg);
    if (!oseg_valid_id(segid)) return nullptr;
    const OimgSlot& slot = oimg->slots[static_cast<std::size_t>(segid)];
    return slot.inmem ? slot.seg : nullptr;
}

const char* oimg_get_name(const OIMG* oimg) {
    check(oimg);
    return oimg->name;
}

void oimg_free(OIMG* oimg) {
    check(oimg);
    oimg->signature = 0;
    mtx_close(oimg->context);
}

void oimg_set_verbose(bool on) {
    g_verbose = on;
}
bool oimg_verbose() {
    return g_verbose;
}

bool oimg_write(OIMG* oimg, MFIL* stream) {
    check(oimg);
    long start = mfil_tell(stream);
    if (start < 0) return refuse<bool>(MSG_OIMG_WRITE, "cannot tell the stream's position\n");
    std::uint32_t name_len = static_cast<std::uint32_t>(std::strlen(oimg->name) + 1);
    std::uint8_t word[4];
    bool ok = write_exact(stream, kMagic, 4);
    be32_put(word, name_len);
    ok = ok && write_exact(stream, word, 4) && write_exact(stream, oimg->name, name_len);
    be32_put(word, OIMG_SLOTS);
    ok = ok && write_exact(stream, word, 4);
    long dir_pos = start + 12 + static_cast<long>(name_len);
    std::vector<std::uint8_t> placeholder(kDirectorySize, 0);
    ok = ok && write_exact(stream, placeholder.data(), placeholder.size());
    if (!ok) return refuse<bool>(MSG_OIMG_WRITE, "short write of the image header\n");

    for (int id = OSID_MIN; id <= OSID_MAX; id++) {
        OimgSlot& slot = oimg->slots[static_cast<std::size_t>(id)];
        KIV_NOT_NIL(slot.seg);
        long here = mfil_tell(stream);
        if (here < 0) return refuse<bool>(MSG_OIMG_WRITE, "cannot tell the stream's position\n");
        slot.offset = here - start;
        if (!oseg_write(slot.seg, stream)) return false;
    }
    long end = mfil_tell(stream);
    if (end < 0) return refuse<bool>(MSG_OIMG_WRITE, "cannot tell the stream's position\n");
    std::vector<std::uint8_t> dir = directory_bytes(oimg);
    if (!mfil_seek(stream, dir_pos, SEEK_SET) || !write_exact(stream, dir.data(), dir.size()) ||
        !mfil_seek(stream, end, SEEK_SET))
        return refuse<bool>(MSG_OIMG_WRITE, "cannot write the directory\n");
    oimg->start = start;
    oimg->length = end - start;
    return true;
}

OIMG* Oimg_read(MTXID mtx, MFIL* stream, bool loadall, const MfilIdentity* expect) {
    KIV_NOT_NIL(stream);
    std::optional<MfilIdentity> identity = mfil_identity(stream);
    if (!identity) return refuse(MSG_OIMG_READ, "cannot tell which file this is\n");
    if (expect != nullptr && !(*identity == *expect)) library_replaced();
    OIMG* oimg = read_directory(mtx, stream);
    if (oimg == nullptr) return nullptr;
    oimg->has_identity = true;
    oimg->identity = *identity;
    if (!loadall) return oimg;
    std::vector<OSEG*> read;
    for (int id = OSID_MIN; id <= OSID_MAX; id++) {
        OSEG* seg = load_segment(mtx, oimg, stream, id);
        if (seg == nullptr) {
            diagnose("oseg_read returned OBJSEG_BAD in Oimg_read\n");
            for (OSEG* s : read) oseg_free(s);
            oimg_free(oimg);
            return nullptr;
        }
        read.push_back(seg);
    }
    return oimg;
}

OSEG* Oimg_readseg(MTXID mtx, OIMG* oimg, MFIL* stream, int segid) {
    check(oimg);
    if (!oseg_valid_id(segid) || oimg->slots[static_cast<std::size_t>(segid)].segid != segid) {
        diagnose("osegid != (int)oimg->segs[osegid].segid in Oimg_readseg\n");
        return nullptr;
    }
    OimgSlot& slot = oimg->slots[static_cast<std::size_t>(segid)];
    if (slot.inmem) return slot.seg;
    if (stream == nullptr) {
        EMI_PUSH(EMI_WARNING, MSG_OIMG_NOT_IN_MEMORY);
        return nullptr;
    }
    if (oimg->has_identity) {
        std::optional<MfilIdentity> identity = mfil_identity(stream);
        if (!identity) return refuse<OSEG*>(MSG_OIMG_READ, "cannot tell which file this is\n");
        if (!(*identity == oimg->identity)) library_replaced();
    }
    OSEG* seg = load_segment(mtx, oimg, stream, segid);
    if (seg == nullptr) diagnose("oseg_read returned OBJSEG_BAD in Oimg_readseg\n");
    return seg;
}
