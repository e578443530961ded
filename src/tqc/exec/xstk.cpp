// The execution stack.
#include "tqc/exec/xstk.h"

#include <cstdio>

#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/exec/xcon.h"

namespace {

void check(const XSTK* xstk) {
    KIV_ASSERT(xstk != nullptr && xstk->signature == XSTK_SIGNATURE);
}

// Cell blocks of freed stacks, kept for the next ones: every embedding call
// (each served request among them) makes a stack, and a block of the whole
// limit taken from the heap and given back each time costs more than the
// call it serves. Nested calls take a block each; a few stay spare. The
// blocks live in a context of their own, open for the process's life.
constexpr std::size_t kSpareBlocks = 4;

struct Blocks {
    MTXID mtx = MTXID_BAD;  // opened with the first block
    std::size_t count = 0;  // spare blocks
    DVAL* spare[kSpareBlocks] = {};
};

constinit Blocks blocks;

// nullptr after the context's message when memory runs out.
DVAL* take_block() {
    Blocks& b = blocks;
    if (b.count > 0) return b.spare[--b.count];
    if (b.mtx == MTXID_BAD) b.mtx = MTX_OPEN();
    if (b.mtx == MTXID_BAD) return nullptr;
    return static_cast<DVAL*>(mtx_alloc(b.mtx, sizeof(DVAL) * XSTK_LIMIT));
}

void give_block(DVAL* block) {
    Blocks& b = blocks;
    if (b.count < kSpareBlocks) {
        b.spare[b.count++] = block;
        return;
    }
    mtx_free(b.mtx, block);
}

}  // namespace

bool xstk_init(XSTK* xstk) {
    // The whole limit at once: cells never move, and pages that no push
    // reaches are never touched.
    xstk->cells = take_block();
    if (xstk->cells == nullptr) return false;
    xstk->mtx = MTXID_BAD;
    xstk->size = 0;
    xstk->signature = XSTK_SIGNATURE;
    return true;
}

XSTK* xstk_create(MTXID mtx) {
    auto* xstk = static_cast<XSTK*>(mtx_alloc(mtx, sizeof(XSTK)));
    if (xstk == nullptr) return nullptr;
    if (!xstk_init(xstk)) {
        mtx_free(mtx, xstk);
        return nullptr;
    }
    xstk->mtx = mtx;
    return xstk;
}

void xstk_free(XSTK* xstk) {
    check(xstk);
    exec_ptr_truncate(xstk, 0);
    xstk->signature = 0;
    give_block(xstk->cells);
    if (xstk->mtx != MTXID_BAD) mtx_free(xstk->mtx, xstk);
}

DVAL* xstk_grow(XSTK* xstk, int count) {
    check(xstk);
    KIV_ASSERT(count >= 0);
    if (xstk->size + count >= XSTK_LIMIT) {
        EMI_PUSH(EMI_WARNING, MSG_OSEG_TOO_BIG);
        return nullptr;
    }
    DVAL* first = xstk->cells + xstk->size;
    xstk->size += count;
    return first;
}

bool xstk_push(XSTK* xstk, const DVAL* cells, int count) {
    DVAL* first = xstk_grow(xstk, count);
    if (first == nullptr) return false;
    for (int i = 0; i < count; ++i) first[i] = cells[i];
    return true;
}

void xstk_pop(XSTK* xstk, int count) {
    check(xstk);
    KIV_ASSERT(xstk->size >= count && count >= 0);
    xstk->size -= count;
}

void xstk_set_size(XSTK* xstk, int n) {
    check(xstk);
    xstk->size = n & 0xFFFF;
    if (xstk->size >= XSTK_LIMIT) xstk->size = XSTK_LIMIT - 1;
}

int xstk_size(const XSTK* xstk) {
    check(xstk);
    return xstk->size;
}

std::int32_t xstk_ptr(const XSTK* xstk) {
    check(xstk);
    return XSTK_INDEX_BASE + xstk->size;
}

std::int32_t xstk_top_index(const XSTK* xstk) {
    check(xstk);
    KIV_ASSERT(xstk->size > 0);
    return XSTK_INDEX_BASE + xstk->size - 1;
}

std::int32_t xstk_index(const XSTK* xstk, std::int32_t base, int offset) {
    if (base == XSTKPTR_BAD) return xstk_top_index(xstk) + offset;
    return base + offset;
}

DVAL* xstk_top(XSTK* xstk) {
    check(xstk);
    KIV_ASSERT(xstk->size > 0);
    return xstk->cells + xstk->size - 1;
}

DVAL* xstk_at_offset(XSTK* xstk, int k) {
    check(xstk);
    KIV_ASSERT(k >= 0 && xstk->size - k > 0);
    return xstk->cells + xstk->size - 1 - k;
}

DVAL* xstk_addr(XSTK* xstk, std::int32_t base, int offset) {
    check(xstk);
    std::int32_t pos = base == XSTKPTR_BAD ? xstk->size - 1 : base;
    return xstk->cells + ((pos + offset) & 0xFFFF) % XSTK_LIMIT;
}

void xstk_set(XSTK* xstk, std::int32_t index, const DVAL* cell) {
    DVAL* dst = index == XSTKPTR_BAD ? xstk_top(xstk) : xstk_cell(xstk, index);
    *dst = *cell;
}

int xstk_distance(std::int32_t a, std::int32_t b) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(b - a));
}

void xstk_move_pointers(XSTK* xstk, const DVAL* old_first, const DVAL* old_last,
                        const DVAL* new_first) {
    check(xstk);
    std::intptr_t delta =
        reinterpret_cast<std::intptr_t>(new_first) - reinterpret_cast<std::intptr_t>(old_first);
    if (delta == 0) return;
    for (int i = 0; i < xstk->size; ++i) {
        DVAL* c = xstk->cells + i;
        if (dval_get_gnrcbt(c) != BT_POINTER || dval_is_generic(c) || !is_absp(c)) continue;
        auto* p = static_cast<const DVAL*>(c->ptrval.ptr);
        if (p >= old_first && p <= old_last) c->ptrval.word += delta;
    }
}

void xstk_dump(XSTK* xstk, int n, std::string& out) {
    check(xstk);
    if (n <= 0 || n > xstk->size) n = xstk->size;
    char line[64];
    std::snprintf(line, sizeof line, "Top %d stack entries are:\n", n);
    out += line;
    for (int i = xstk->size - n; i < xstk->size; ++i) dval_dump_elmt(xstk->cells + i, out);
}
