// The hash index of a table. Two keys are the same key exactly when their
// text forms are equal; the fast kinds reach that answer from the cells.
#include "tqc/value/tabl_index.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string_view>

#include "platform/assert.h"
#include "tqc/value/bnry.h"
#include "tqc/value/dary.h"
#include "tqc/value/dserial.h"
#include "tqc/value/dutl.h"

namespace {

// Maps key hashes to entry positions by open addressing, and supplies the hash and equality that
// define when two keys are the same. Common kinds are hashed and compared from their cells, the
// others through text written into the table's two scratch buffers. Both functions must sort kinds
// alike, or equal keys could land under different hashes. Slots hold only a hash and a position,
// so the table code must report each deletion and move with tidx_erase and tidx_repoint. The slot
// count is a power of two, and at least half the slots stay empty.
constexpr std::uint32_t kFirstSlots = 16;

// Folds high bits down into the low ones, because the slot is chosen from the low bits alone.
std::uint32_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<std::uint32_t>(x);
}

// The parts of a cell that its type letter encodes.
std::uint32_t letter_word(const DVAL* d) {
    // Keeps the base type byte and the generic marker and adds INIT as bit 0, so an uninitialised
    // key never equals an initialised one.
    return (d->type & 0xFF800000u) | (is_init(d) ? 1u : 0u);
}

// Kinds whose text form is the letter and a value read straight off the cell.
bool fast_kind(const DVAL* d) {
    int bt = dval_get_gnrcbt(d);
    return bt != BT_ARRAY && bt != BT_TABLE && bt != BT_COMP && bt != BT_POINTER && bt != BT_BAD;
}

std::string_view bytes_of(const DVAL* d) {
    if (dval_get_gnrcbt(d) == BT_STRING) {
        const DSTR* s = dval_get_block<DSTR>(d);
        return s != nullptr ? dstr_view(s) : std::string_view();
    }
    const BNRY* b = dval_get_block<BNRY>(d);
    return b != nullptr ? bnry_view(b) : std::string_view();
}

// The 64 bits that decide equality for a scalar kind. Floats print every bit
// except a NaN's payload.
std::uint64_t scalar_bits(const DVAL* d) {
    switch (dval_get_gnrcbt(d)) {
        case BT_BOOLEAN:
            // Any nonzero value counts as true, so 1 and 2 are the same key.
            return d->ptrval.ival != 0;
        case BT_FLOAT: {
            float f = dval_get_float(d);
            // All NaNs of one sign become one key. Other floats compare by their bits, so 0.0 and
            // -0.0 are different keys.
            if (std::isnan(f)) return std::signbit(f) ? 0xFFC00000u : 0x7FC00000u;
            return d->ptrval.uval;
        }
        case BT_VOID:
            return 0;
        default:
            return d->ptrval.uval;
    }
}

bool has_bytes(const DVAL* d) {
    int bt = dval_get_gnrcbt(d);
    return bt == BT_STRING || bt == BT_BINARY;
}

// The view points into the buffer and lasts only until its next use. Writing may return another
// buffer, so the table's pointer is updated.
std::string_view text_of(TABL* t, DSTR** buf, const DVAL* d) {
    dstr_clear(*buf);
    DSTR* out = dutl_dval2asc(t->tmtx, *buf, d);
    KIV_NOT_NIL(out);
    *buf = out;
    return dstr_view(out);
}

// Searches by position, not by key, so it still works after the key has left the array. The
// position must be in the index under hash h: reaching an empty slot is an assertion failure.
std::int64_t find_slot(const TablIndex* ix, std::uint32_t h, std::int32_t pos) {
    for (std::uint32_t i = h & ix->mask;; i = (i + 1) & ix->mask) {
        if (ix->slots[i].pos == pos) return i;
        KIV_ASSERT(ix->slots[i].pos != -1);
    }
}

// Neither grows the array nor looks for duplicates; an empty slot must exist, or the probe would
// not end.
void put(TablIndex* ix, std::uint32_t h, std::int32_t pos) {
    std::uint32_t i = h & ix->mask;
    while (ix->slots[i].pos != -1) i = (i + 1) & ix->mask;
    ix->slots[i] = {h, pos};
}

// n must be a power of two for the mask to work. On failure ix is unchanged, so growing can fail
// without losing the old slots.
bool alloc_slots(MTXID ctx, TablIndex* ix, std::uint32_t n) {
    auto* s = static_cast<TablIndex::Slot*>(mtx_alloc(ctx, n * sizeof(TablIndex::Slot)));
    if (s == nullptr) return false;
    for (std::uint32_t i = 0; i < n; ++i) s[i] = {0, -1};
    ix->slots = s;
    ix->mask = n - 1;
    return true;
}

}  // namespace

std::uint32_t tabl_key_hash(TABL* t, const DVAL* key) {
    if (!fast_kind(key)) return mix(std::hash<std::string_view>{}(text_of(t, &t->keytext, key)));
    std::uint64_t h = letter_word(key);
    // The value of an uninitialised key is ignored, as it is in tabl_key_equal.
    if (!is_init(key)) return mix(h);
    if (has_bytes(key)) return mix(h ^ std::hash<std::string_view>{}(bytes_of(key)));
    return mix(h * 0x9E3779B97F4A7C15ULL ^ scalar_bits(key));
}

bool tabl_key_equal(TABL* t, const DVAL* a, const DVAL* b) {
    bool fa = fast_kind(a), fb = fast_kind(b);
    if (fa != fb) return false;
    // Two buffers are needed because both views must be alive during the comparison.
    if (!fa) return text_of(t, &t->keytext, a) == text_of(t, &t->keytext2, b);
    if (letter_word(a) != letter_word(b)) return false;
    if (!is_init(a)) return true;
    if (has_bytes(a)) return bytes_of(a) == bytes_of(b);
    return scalar_bits(a) == scalar_bits(b);
}

bool tidx_init(MTXID ctx, TablIndex* ix) {
    ix->count = 0;
    return alloc_slots(ctx, ix, kFirstSlots);
}

// Keeps the slot array at its present size, so a refilled table need not grow again.
void tidx_clear(TablIndex* ix) {
    for (std::uint32_t i = 0; i <= ix->mask; ++i) ix->slots[i] = {0, -1};
    ix->count = 0;
}

std::int32_t tidx_find(TABL* t, const DVAL* key, std::uint32_t h) {
    const TablIndex* ix = &t->index;
    DARY* keys = dary_block(&t->keys);
    for (std::uint32_t i = h & ix->mask;; i = (i + 1) & ix->mask) {
        const TablIndex::Slot& s = ix->slots[i];
        if (s.pos == -1) return -1;
        // Comparing the stored hashes first avoids most full key comparisons, which may have to
        // write text.
        if (s.hash == h && tabl_key_equal(t, dary_slot(keys, s.pos + 1), key)) return s.pos;
    }
}

bool tidx_insert(MTXID ctx, TablIndex* ix, std::uint32_t h, std::int32_t pos) {
    // At most half full, so probes stay short and always end.
    if (2 * (std::uint64_t{ix->count} + 1) > std::uint64_t{ix->mask} + 1) {
        // With 16 slots the eighth entry still fits (16 > 16 is false), and the ninth doubles the
        // array to 32.
        TablIndex bigger{};
        if (!alloc_slots(ctx, &bigger, 2 * (ix->mask + 1))) return false;
        for (std::uint32_t i = 0; i <= ix->mask; ++i) {
            // Uses the stored hashes, so growing never reads the keys.
            if (ix->slots[i].pos != -1) put(&bigger, ix->slots[i].hash, ix->slots[i].pos);
        }
        mtx_free(ctx, ix->slots);
        ix->slots = bigger.slots;
        ix->mask = bigger.mask;
    }
    put(ix, h, pos);
    ix->count += 1;
    return true;
}

void tidx_erase(TablIndex* ix, std::uint32_t h, std::int32_t pos) {
    auto i = static_cast<std::uint32_t>(find_slot(ix, h, pos));
    // Backward-shift deletion: pull later entries of the run into the hole
    // when their home lies at or before it, so no probe run is broken.
    for (std::uint32_t j = (i + 1) & ix->mask;; j = (j + 1) & ix->mask) {
        const TablIndex::Slot& s = ix->slots[j];
        if (s.pos == -1) break;
        std::uint32_t home = s.hash & ix->mask;
        // Compares distances with wraparound. With mask 15, a hole at 15 and an entry at 1: home
        // 14 gives 3 >= 2, so it moves; home 0 gives 1 >= 2, so it stays, since a probe from 0
        // never passes the hole.
        bool movable = ((j - home) & ix->mask) >= ((j - i) & ix->mask);
        if (movable) {
            ix->slots[i] = s;
            i = j;
        }
    }
    ix->slots[i] = {0, -1};
    ix->count -= 1;
}

// The slot itself stays put, because its place depends on the hash and not on the position.
void tidx_repoint(TablIndex* ix, std::uint32_t h, std::int32_t old_pos, std::int32_t new_pos) {
    ix->slots[find_slot(ix, h, old_pos)].pos = new_pos;
}

// A plain byte copy is enough, since slots hold no pointers. The old slots of to are not freed
// here.
bool tidx_copy(MTXID ctx, const TablIndex* from, TablIndex* to) {
    std::size_t bytes = (std::size_t{from->mask} + 1) * sizeof(TablIndex::Slot);
    auto* s = static_cast<TablIndex::Slot*>(mtx_copy(ctx, from->slots, bytes));
    if (s == nullptr) return false;
    *to = {s, from->mask, from->count};
    return true;
}
