// Segments and oseg indexes.
#include "tqc/image/oseg.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/image/bytes.h"
#include "tqc/image/mfil.h"

namespace {

// Keeps the elements of one segment in a single block that grows on append, and converts them to
// and from their file form. The kind table supplies element sizes and codecs, so the code here
// treats elements as plain bytes. Appending hands out indexes, not addresses, because growth may
// move the block; oseg_inx2ptr turns an index back into an address. Reading checks the header and
// the remaining file size before it allocates the segment.
constexpr int kInitialCapacity = 8;

void check(const OSEG* oseg) {
    KIV_NOT_NIL(oseg);
    KIV_ASSERT(oseg->signature == OSEG_SIGNATURE);
}

// Grows the block until it holds more than `need` elements.
bool grow(OSEG* oseg, int need) {
    if (need < oseg->capacity) return true;
    // Grows by a quarter, but by at least one, since a quarter of a small capacity is 0 and the
    // loop would not end. Capacity 8 with need 8 becomes 10; capacity 0 with need 3 becomes 4.
    int capacity = oseg->capacity;
    while (need >= capacity) capacity += std::max(1, capacity / 4);
    std::size_t bytes = static_cast<std::size_t>(capacity) * oseg->elmtsize;
    // A segment read with no elements has no block yet, so its first append allocates one.
    void* block = oseg->data == nullptr ? mtx_alloc(oseg->context, bytes)
                                        : mtx_realloc(oseg->context, oseg->data, bytes);
    if (block == nullptr) return false;
    // Set only once the new block is there, so a failed growth leaves the segment's fields
    // unchanged.
    oseg->data = block;
    oseg->capacity = capacity;
    return true;
}

}  // namespace

OSEG* oseg_create(MTXID mtx, int segid) {
    const OsegKind& kind = oseg_kind(segid);
    auto* oseg = static_cast<OSEG*>(mtx_alloc(mtx, sizeof(OSEG)));
    if (oseg == nullptr) return nullptr;
    void* data = mtx_alloc(mtx, static_cast<std::size_t>(kInitialCapacity) * kind.mem_size);
    if (data == nullptr) {
        mtx_free(mtx, oseg);
        return nullptr;
    }
    *oseg = OSEG{mtx, segid, kind.mem_size, kInitialCapacity, 0, data, OSEG_SIGNATURE};
    return oseg;
}

OSEGINX oseg_append(OSEG* oseg, const void* elements, int count) {
    check(oseg);
    KIV_ASSERT(count > 0);
    KIV_NOT_NIL(elements);
    // Written as a subtraction so that a large count cannot overflow. With 65530 elements in use,
    // 4 more are accepted and 5 are refused, which keeps every element number within an index's 16
    // bits.
    if (count >= OSEG_LIMIT - oseg->numused) {
        EMI_PUSH(EMI_WARNING, MSG_OSEG_TOO_BIG);
        return OSEGINX_BAD;
    }
    int first = oseg->numused;
    if (!grow(oseg, first + count)) return OSEGINX_BAD;
    // The elements must not lie in this segment's own block, because grow may just have moved it;
    // oseg_concat copies them first for that reason.
    std::memmove(static_cast<char*>(oseg->data) + static_cast<std::size_t>(first) * oseg->elmtsize,
                 elements, static_cast<std::size_t>(count) * oseg->elmtsize);
    oseg->numused += count;
    return oseg_mkinx(oseg->segid, first);
}

OSEGINX oseg_concat(OSEG* dst, const OSEG* src) {
    check(dst);
    check(src);
    KIV_ASSERT(dst->elmtsize == src->elmtsize);
    // oseg_append asserts a count above 0, so an empty source has to be caught here.
    if (src->numused == 0) return OSEGINX_BAD;
    // src may be dst itself: copy first, since appending may move the block.
    std::vector<char> copy(static_cast<const char*>(src->data),
                           static_cast<const char*>(src->data) +
                               static_cast<std::size_t>(src->numused) * src->elmtsize);
    return oseg_append(dst, copy.data(), src->numused);
}

void* oseg_inx2ptr(OSEG* oseg, OSEGINX index) {
    check(oseg);
    // Segment ids start at 1, so no element has index 0. The result is nullptr for a segment that
    // has no block.
    if (index == 0) return oseg->data;
    KIV_ASSERT(oseg_inx2id(index) == oseg->segid);
    int element = oseg_inx2elmt(index);
    KIV_ASSERT(element < oseg->numused);
    // Index 0x00080003 is element 3 of segment 8; at 16 bytes per element it lies 48 bytes into
    // the block. The address holds only until an append moves the block.
    return static_cast<char*>(oseg->data) + static_cast<std::size_t>(element) * oseg->elmtsize;
}

void oseg_set_numused(OSEG* oseg, int n) {
    check(oseg);
    KIV_ASSERT(n >= 0 && n <= oseg->numused);
    // Capacity and block stay as they are, so later appends fill the freed room again.
    oseg->numused = n;
}

int oseg_get_numused(const OSEG* oseg) {
    check(oseg);
    return oseg->numused;
}

int oseg_get_segid(const OSEG* oseg) {
    check(oseg);
    return oseg->segid;
}

void oseg_free(OSEG* oseg) {
    check(oseg);
    oseg->signature = 0;
    // The block goes first, since the header holds its address and the context needed to free it.
    if (oseg->data != nullptr) mtx_free(oseg->context, oseg->data);
    mtx_free(oseg->context, oseg);
}

bool oseg_write(const OSEG* oseg, MFIL* stream) {
    check(oseg);
    const OsegKind& kind = oseg_kind(oseg->segid);
    std::size_t n = static_cast<std::size_t>(oseg->numused);
    // The vector starts out zeroed, so the context, capacity and data words that are not set below
    // are written as 0. Three DVAL cells take 28 + 3 * 12 = 64 bytes.
    std::vector<std::uint8_t> bytes(OSEG_HEADER_SIZE + n * kind.file_size);
    std::uint8_t* p = bytes.data();
    be32_put(p + 4, static_cast<std::uint32_t>(oseg->segid));
    be32_put(p + 8, static_cast<std::uint32_t>(kind.file_size));
    be32_put(p + 16, static_cast<std::uint32_t>(oseg->numused));
    be32_put(p + 24, OSEG_SIGNATURE);
    const char* elements = static_cast<const char*>(oseg->data);
    for (std::size_t i = 0; i < n; i++)
        kind.encode(elements + i * kind.mem_size, p + OSEG_HEADER_SIZE + i * kind.file_size);
    if (mfil_write(bytes.data(), bytes.size(), 1, stream) != 1) {
        EMI_PUSH(EMI_WARNING, MSG_OSEG_WRITE);
        return false;
    }
    return true;
}

OSEG* oseg_read(MTXID mtx, MFIL* stream) {
    std::uint8_t header[OSEG_HEADER_SIZE];
    if (mfil_read(header, sizeof header, 1, stream) != 1) {
        EMI_PUSH(EMI_WARNING, MSG_OSEG_READ);
        return nullptr;
    }
    int segid = be32_geti(header + 4);
    int elmtsize = be32_geti(header + 8);
    int numused = be32_geti(header + 16);
    // The id must be tested before oseg_kind is called, which would fail an assertion on a bad id
    // from a damaged file.
    if (be32_get(header + 24) != OSEG_SIGNATURE || !oseg_valid_id(segid) ||
        elmtsize != oseg_kind(segid).file_size || numused < 0 || numused >= OSEG_LIMIT) {
        EMI_PUSH(EMI_WARNING, MSG_OIMG_BAD_FORMAT);
        return nullptr;
    }
    const OsegKind& kind = oseg_kind(segid);
    std::size_t file_bytes = static_cast<std::size_t>(numused) * kind.file_size;
    long here = mfil_tell(stream);
    long size = mfil_size(stream);
    // size < here is tested first, because a negative difference cast to an unsigned type would
    // look like plenty of room.
    if (here < 0 || size < here || static_cast<std::size_t>(size - here) < file_bytes) {
        EMI_PUSH(EMI_WARNING, MSG_OIMG_BAD_FORMAT);
        return nullptr;
    }
    std::vector<std::uint8_t> bytes(file_bytes);
    if (file_bytes > 0 && mfil_read(bytes.data(), file_bytes, 1, stream) != 1) {
        EMI_PUSH(EMI_WARNING, MSG_OSEG_READ);
        return nullptr;
    }
    // The file has passed its checks and been read by now, so only a failed second allocation has
    // anything to free.
    auto* oseg = static_cast<OSEG*>(mtx_alloc(mtx, sizeof(OSEG)));
    if (oseg == nullptr) return nullptr;
    void* data = nullptr;
    // An empty segment keeps a null block and capacity 0, which grow can start from.
    if (numused > 0) {
        data = mtx_alloc(mtx, static_cast<std::size_t>(numused) * kind.mem_size);
        if (data == nullptr) {
            mtx_free(mtx, oseg);
            return nullptr;
        }
        for (int i = 0; i < numused; i++)
            kind.decode(bytes.data() + static_cast<std::size_t>(i) * kind.file_size,
                        static_cast<char*>(data) + static_cast<std::size_t>(i) * kind.mem_size);
    }
    *oseg = OSEG{mtx, segid, kind.mem_size, numused, numused, data, OSEG_SIGNATURE};
    return oseg;
}

std::string oseg_inx_text(OSEGINX index) {
    if (index == OSEGINX_BAD) return "(bad)";
    char text[16];
    // Only the element number is shown, without the segment id: 0x00090007 gives "7" followed by
    // two blanks.
    std::snprintf(text, sizeof text, "%-3d", index & 0xFFFF);
    return text;
}
