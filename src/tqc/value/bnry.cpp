// Binaries: the BNRY block, binary values and their piece of the serialised
// form (hexadecimal digits in the text form, the bytes in the raw form).
#include "tqc/value/bnry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/assert.h"
#include "tqc/value/dserial.h"
#include "tqc/value/dstr.h"

namespace {

// Smallest capacity a new block gets: 3 bytes still reserve 8.
constexpr std::size_t kMinCapacity = 8;
// Below 2^31, so a length fits the int that bnry_length returns, and twice this value still fits
// the 32 bits in which grow doubles.
constexpr std::size_t kMaxCapacity = 0x7FFFFFF0;
constexpr char kHexDigits[] = "0123456789ABCDEF";

// cap must not be below the current capacity, or the size of the fill below would wrap; grow and
// bnry_reserve test that first. The block may move, so callers go on with the returned pointer.
BNRY* resize(MTXID mtx, BNRY* b, std::size_t cap) {
    if (cap > kMaxCapacity) return nullptr;
    auto* n = static_cast<BNRY*>(mtx_realloc(mtx, b, sizeof(BNRY) + cap));
    if (n == nullptr) return nullptr;
    // n->capacity still holds the old value here, so just the added tail is cleared: growing from
    // 8 to 20 fills bytes 8 to 19. The new capacity is stored afterwards for that reason.
    std::memset(bnry_data(n) + n->capacity, 0, cap - n->capacity);
    n->capacity = static_cast<std::uint32_t>(cap);
    return n;
}

// Room for need bytes, doubling.
BNRY* grow(MTXID mtx, BNRY* b, std::size_t need) {
    if (need <= b->capacity) return b;
    // Doubling keeps repeated appends cheap, and a larger need wins: capacity 8 becomes 16 for a
    // need of 9, but 40 for a need of 40. A need above kMaxCapacity passes through and is refused
    // by resize.
    return resize(mtx, b, std::max(need, std::min<std::size_t>(2 * b->capacity, kMaxCapacity)));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A zero-filled empty block with room for n bytes.
BNRY* alloc_block(MTXID mtx, std::size_t n) {
    // Tested before the capacity is narrowed to 32 bits.
    if (n > kMaxCapacity) return nullptr;
    std::size_t cap = std::max(n, kMinCapacity);
    auto* b = static_cast<BNRY*>(mtx_alloc(mtx, sizeof(BNRY) + cap));
    if (b == nullptr) return nullptr;
    b->capacity = static_cast<std::uint32_t>(cap);
    b->length = 0;
    std::memset(bnry_data(b), 0, cap);
    return b;
}

}  // namespace

BNRY* bnry_create(MTXID mtx, std::string_view bytes) {
    BNRY* b = alloc_block(mtx, bytes.size());
    if (b == nullptr) return nullptr;
    b->length = static_cast<std::uint32_t>(bytes.size());
    if (!bytes.empty()) std::memcpy(bnry_data(b), bytes.data(), bytes.size());
    return b;
}

void bnry_free(MTXID mtx, BNRY* block) {
    if (block != nullptr) mtx_free(mtx, block);
}

void bnry_zero(BNRY* block) {
    std::memset(bnry_data(block), 0, block->capacity);
    block->length = 0;
}

BNRY* bnry_reserve(MTXID mtx, BNRY* block, std::size_t n) {
    return n <= block->capacity ? block : resize(mtx, block, n);
}

BNRY* bnry_append(MTXID mtx, BNRY* block, std::string_view bytes) {
    if (bytes.empty()) return block;
    // bytes may view this very block, which growing can move. Its position is therefore kept as an
    // offset and turned back into a pointer after grow: a 6-byte block of capacity 8 appended to
    // itself needs 12, grows to 16 and copies from offset 0 of the new block to offset 6.
    const char* base = reinterpret_cast<const char*>(bnry_data(block));
    bool inside = bytes.data() >= base && bytes.data() < base + block->capacity;
    std::size_t offset = inside ? static_cast<std::size_t>(bytes.data() - base) : 0;
    BNRY* b = grow(mtx, block, std::size_t{block->length} + bytes.size());
    if (b == nullptr) return nullptr;
    const void* from = inside ? bnry_data(b) + offset : static_cast<const void*>(bytes.data());
    std::memmove(bnry_data(b) + b->length, from, bytes.size());
    b->length += static_cast<std::uint32_t>(bytes.size());
    return b;
}

BNRY* bnry_set(MTXID mtx, BNRY* block, std::string_view bytes) {
    // A view into the block itself is no longer than its capacity, so nothing grows and the view
    // stays valid; memmove then copes with the overlap. Bytes behind the new length keep their old
    // contents.
    BNRY* b = bnry_reserve(mtx, block, bytes.size());
    if (b == nullptr) return nullptr;
    if (!bytes.empty()) std::memmove(bnry_data(b), bytes.data(), bytes.size());
    b->length = static_cast<std::uint32_t>(bytes.size());
    return b;
}

BNRY* bnry_append_bnry(MTXID mtx, BNRY* block, const BNRY* other) {
    return bnry_append(mtx, block, bnry_view(other));
}

BNRY* bnry_set_bnry(MTXID mtx, BNRY* block, const BNRY* other) {
    return bnry_set(mtx, block, bnry_view(other));
}

BNRY* bnry_dup(MTXID mtx, const BNRY* other) {
    return bnry_create(mtx, bnry_view(other));
}

bool bnry_truncate(BNRY* block, int n) {
    auto len = static_cast<std::uint32_t>(std::max(n, 0));
    if (len >= block->length) return false;
    block->length = len;
    return true;
}

// Can lengthen as well as shorten. Nothing is cleared, so bytes cut off earlier come back: ABCD
// truncated to 2 and then set to 4 reads ABCD again.
bool bnry_set_length(BNRY* block, int n) {
    auto len = static_cast<std::uint32_t>(std::max(n, 0));
    if (len > block->capacity) return false;
    block->length = len;
    return true;
}

BNRY* bnry_slice(MTXID mtx, const BNRY* block, int start, int length) {
    return bnry_create(mtx, dstr_substr_view(bnry_view(block), start, length));
}

// ---- binary values ---------------------------------------------------------

bool bnry_new_value(MTXID mtx, DVAL* cell, std::string_view bytes) {
    // The cell is written once the block exists, so a failure leaves it as it was. This function
    // does not free a block the cell held before.
    BNRY* b = bnry_create(mtx, bytes);
    if (b == nullptr) return false;
    dval_set(cell, BT_BINARY, F_INIT | F_ABSP, mtx, b);
    return true;
}

BNRY* bnry_dval_block(const DVAL* cell) {
    KIV_ASSERT(dval_get_gnrcbt(cell) == BT_BINARY);
    return dval_get_block<BNRY>(cell);
}

namespace {

// nullptr stands for a binary without a value, so callers can tell that case before they use the
// block.
BNRY* held_block(const DVAL* cell) {
    return is_init(cell) ? dval_get_block<BNRY>(cell) : nullptr;
}

// Sets owner, block and flags together, so that a later free uses the right context. The pointer
// is absolute now, hence F_RELP and F_SINX go; the cell's other flags stay.
void take_block(DVAL* dst, MTXID ctx, BNRY* b) {
    dval_set_utlval(dst, ctx);
    dval_set_ptrval(dst, b);
    dval_set_flags(dst, (dval_get_flags(dst) | F_INIT | F_ABSP) & ~(F_RELP | F_SINX));
}

}  // namespace

bool bnry_concatenate(DVAL* dst, const DVAL* src) {
    BNRY* b = held_block(dst);
    MTXID ctx = dst->utlval;
    KIV_ASSERT(ctx != MTXID_BAD);
    const BNRY* from = held_block(src);
    // Copy the source's bytes first: it may be the destination itself.
    std::string bytes = from != nullptr ? std::string(bnry_view(from)) : std::string();
    // Two uninitialised cells still give dst an empty, initialised block. The result is stored
    // again even when dst had a block, since the append may have moved it.
    BNRY* n = b != nullptr ? bnry_append(ctx, b, bytes) : bnry_create(ctx, bytes);
    if (n == nullptr) return false;
    take_block(dst, ctx, n);
    return true;
}

bool bnry_assign(DVAL* dst, DVAL* src, bool copy) {
    BNRY* old = held_block(dst);
    BNRY* from = held_block(src);
    if (from == nullptr) {
        if (old != nullptr) mtx_free(dst->utlval, old);
        dval_set_ptrval(dst, 0);
        dval_clear_flags(dst, F_INIT);
        return true;
    }
    // With the same block on both sides, the move below would free the block it had just taken
    // over.
    if (from == old) return true;
    MTXID ctx = dst->utlval;
    KIV_ASSERT(ctx != MTXID_BAD);
    if (copy) {
        BNRY* b = old != nullptr ? bnry_set_bnry(ctx, old, from) : bnry_dup(ctx, from);
        if (b == nullptr) return false;
        take_block(dst, ctx, b);
        return true;
    }
    // The move can fail, so it comes before dst's old block is freed.
    if (!mtx_move(ctx, src->utlval, from)) return false;
    if (old != nullptr) mtx_free(ctx, old);
    take_block(dst, ctx, from);
    // The block must have one owner, so src gives up its pointer; its flags stay as they were.
    dval_set_ptrval(src, 0);
    return true;
}

DSTR* bnry_to_hex(MTXID mtx, DSTR* dstr, const DVAL* cell) {
    const BNRY* b = held_block(cell);
    std::size_t n = b != nullptr ? b->length : 0;
    DSTR* d = dstr_reserve(mtx, dstr, 2 * n);
    if (d == nullptr) return nullptr;
    // The digits go straight into the space behind the existing text, so the terminator and the
    // count are set by hand: the bytes 0A FF add the text 0AFF and 4 to length1.
    char* o = dstr_text(d) + dstr_length(d);
    for (std::size_t i = 0; i < n; ++i) {
        *o++ = kHexDigits[bnry_data(b)[i] >> 4];
        *o++ = kHexDigits[bnry_data(b)[i] & 15];
    }
    *o = '\0';
    d->length1 += static_cast<std::uint32_t>(2 * n);
    return d;
}

// Digits past 2 * n are ignored. After a bad digit out keeps the bytes decoded so far, so the
// caller must discard it.
bool bnry_from_hex(std::string_view hex, unsigned char* out, std::size_t n) {
    if (hex.size() < 2 * n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

BNRY* bnry_from_hexstr(MTXID mtx, const DSTR* dstr) {
    std::size_t n = static_cast<std::size_t>(dstr_length(dstr)) / 2;
    BNRY* b = alloc_block(mtx, n);
    if (b == nullptr) return nullptr;
    if (!bnry_from_hex(dstr_view(dstr), bnry_data(b), n)) {
        bnry_free(mtx, b);
        return nullptr;
    }
    b->length = static_cast<std::uint32_t>(n);
    return b;
}

int bnry_data_size(const DVAL* cell) {
    const BNRY* b = held_block(cell);
    // Based on the capacity, not the length: a new 3-byte binary has capacity 8 and gives 28.
    return b == nullptr ? static_cast<int>(DVAL_FILE_SIZE) : static_cast<int>(b->capacity) + 20;
}

void bnry_dump(const DVAL* cell, int depth, std::string& out) {
    const BNRY* b = held_block(cell);
    if (b == nullptr) return;
    char line[64];
    std::snprintf(line, sizeof line, "%*s len = %d\n", depth * 2, "", bnry_length(b));
    out += line;
}

// ---- serialised form ---------------------------------------------------------

bool bnry_dval2asc(DvalWriter& wr, const DVAL* cell) {
    const BNRY* b = held_block(cell);
    if (b == nullptr) {
        wr.put('S');
        return wr.ok();
    }
    wr.put('s');
    // The count is in bytes in both forms: 0A FF becomes s2,0AFF in the text form.
    wr.put_int(b->length);
    wr.put(',');
    if (wr.raw) {
        wr.put(bnry_view(b));
    } else if (wr.ok()) {
        wr.out = bnry_to_hex(wr.mtx, wr.out, cell);
    }
    return wr.ok();
}

bool bnry_asc2dval(DvalReader& rd, MTXID mtx, DVAL* cell) {
    // Any letter but S is read as the form with a value, so the caller must have looked at the
    // letter and made sure there is one.
    char letter = *rd.p++;
    if (letter == 'S') {
        dval_set(cell, BT_BINARY, 0, mtx, 0);
        return true;
    }
    std::int64_t n = 0;
    if (!rd.read_count(static_cast<std::int64_t>(rd.left()), &n) || !rd.take(',')) {
        return serial_fail(MSG_STRING_FORMAT);
    }
    auto len = static_cast<std::size_t>(n);
    std::size_t chars = rd.raw ? len : 2 * len;
    // Tested before anything is allocated: a count of 5 needs 10 characters in the text form, so
    // with 6 left it is refused.
    if (chars > rd.left()) return serial_fail(MSG_STRING_FORMAT);
    BNRY* b = nullptr;
    if (rd.raw) {
        b = bnry_create(mtx, std::string_view(rd.p, len));
        if (b == nullptr) return false;
    } else {
        b = alloc_block(mtx, len);
        if (b == nullptr) return false;
        // The length stays 0 and the cell untouched until the last digit has proved good.
        if (!bnry_from_hex(std::string_view(rd.p, chars), bnry_data(b), len)) {
            bnry_free(mtx, b);
            return serial_fail(MSG_STRING_FORMAT);
        }
        b->length = static_cast<std::uint32_t>(len);
    }
    rd.p += chars;
    dval_set(cell, BT_BINARY, F_INIT | F_ABSP, mtx, b);
    return true;
}
