// The execution stack: the value cells one embedding call evaluates on.
//
// Cells are addressed by stack index, 0x80000 + position from the bottom;
// only the low 16 bits locate a cell. The stack holds fewer than 0xFFFF
// cells, like every segment, and its cells never move: the block for the
// whole limit is reserved at creation (untouched pages cost nothing), so a
// cell address taken by a handler stays valid while the stack grows.
#pragma once

#include <cstdint>
#include <string>

#include "tqc/value/dval.h"
#include "util/mtx.h"

inline constexpr std::uint32_t XSTK_SIGNATURE = 0x5853544B;  // "XSTK"
inline constexpr int XSTK_LIMIT = 0xFFFF;                    // a stack holds fewer cells than this

struct XSTK {
    MTXID mtx;    // owns the header (MTXID_BAD: the caller holds it); the cell
                  // block is kept for later stacks
    DVAL* cells;  // XSTK_LIMIT cells reserved
    int size;     // cells in use
    std::uint32_t signature;
};

// A new empty stack in mtx; nullptr when memory runs out.
XSTK* xstk_create(MTXID mtx);
// An empty stack whose header the caller holds (mtx MTXID_BAD then); false
// when memory runs out. Ended by xstk_free like any other.
bool xstk_init(XSTK* xstk);
// Frees the header and gives the cells back for the next stack (the values' heap
// parts are not freed); every stack is freed so, its context closing is not enough;
// registered pointers of the stack are dropped.
void xstk_free(XSTK* xstk);

// Appends count cells; false with message 1200 when the stack would reach
// its limit (then nothing is appended).
bool xstk_push(XSTK* xstk, const DVAL* cells, int count);
// Appends count cells and returns the first, uninitialised; nullptr with
// 1200 at the limit.
DVAL* xstk_grow(XSTK* xstk, int count);
// Removes count cells, 0 <= count <= size (fatal assertion otherwise).
void xstk_pop(XSTK* xstk, int count);
// Sets the size to n modulo 0x10000.
void xstk_set_size(XSTK* xstk, int n);
int xstk_size(const XSTK* xstk);

// size + 0x80000: the index the next push receives.
std::int32_t xstk_ptr(const XSTK* xstk);
// size + 0x7FFFF: the top cell's index (the stack must not be empty).
std::int32_t xstk_top_index(const XSTK* xstk);
// With base -1 the top index plus offset, else base + offset.
std::int32_t xstk_index(const XSTK* xstk, std::int32_t base, int offset);

// The top cell (fatal assertion on an empty stack).
DVAL* xstk_top(XSTK* xstk);
// The cell k below the top (k = 0 the top; fatal assertion past the bottom).
DVAL* xstk_at_offset(XSTK* xstk, int k);
// The cell at (top position when base is -1, else base) + offset, modulo
// 0x10000.
DVAL* xstk_addr(XSTK* xstk, std::int32_t base, int offset);
// The cell of a stack index.
// What the top cell (there must be one) stands for: the cell itself, or
// the cell a reference on top designates on the stack; nullptr for any
// other pointer, or one that leads out of the stack.
inline const DVAL* xstk_top_value(const XSTK* xstk) {
    const DVAL* top = xstk->cells + xstk->size - 1;
    if (dval_get_gnrcbt(top) != BT_POINTER || dval_is_generic(top)) return top;
    if (!is_relp(top)) return nullptr;
    const std::int64_t at = xstk->size - 1 + std::int64_t{top->ptrval.ival};
    return at >= 0 && at < xstk->size ? xstk->cells + at : nullptr;
}
inline DVAL* xstk_cell(XSTK* xstk, std::int32_t index) {
    return xstk->cells + (index & 0xFFFF);
}
// Copies a cell into the cell at index (-1: the top cell).
void xstk_set(XSTK* xstk, std::int32_t index, const DVAL* cell);
// b - a in 16-bit arithmetic.
int xstk_distance(std::int32_t a, std::int32_t b);

// Every ABSP pointer cell whose ptrval lies in [old_first, old_last] moves by
// new_first - old_first. Other cells, integers included, stay as they are.
void xstk_move_pointers(XSTK* xstk, const DVAL* old_first, const DVAL* old_last,
                        const DVAL* new_first);
// "Top %d stack entries are:\n", then the top n cells lowest first, one dump
// line each; n = 0 or more than the size dumps the whole stack.
void xstk_dump(XSTK* xstk, int n, std::string& out);
