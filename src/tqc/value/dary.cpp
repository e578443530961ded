// Arrays: the DARY block, element access and growth, the array methods,
// copy and move, comparison and the cast from a composite.
#include "tqc/value/dary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/value/cont.h"
#include "tqc/value/cpst.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"
#include "tqc/value/dval_hooks.h"
#include "tqc/value/tabl.h"
#include "tqc/value/tmpl.h"

namespace {

// Capacity and asize are 32-bit signed values; sums that may pass this limit are formed in 64 bits
// and compared with it first.
constexpr std::int64_t kMaxSlots = 0x7FFFFFFF;

bool is_comp_cell(const DVAL* c) {
    return !dval_is_generic(c) && dval_get_gnrcbt(c) == BT_COMP;
}

// Counts cells, not slots: capacity 10 with esize 4 takes 40 cells behind the header. The factors
// are widened before they are multiplied.
std::size_t block_bytes(std::int64_t capacity, int esize) {
    return sizeof(DARY) +
           static_cast<std::size_t>(capacity) * static_cast<std::size_t>(esize) * sizeof(DVAL);
}

// Copies the bits of the cells alone. Afterwards both slots refer to the same storage, so the
// caller must see to it that one of them gives it up, or that the source is the template, which
// owns none.
void copy_slot(const DARY* a, const DVAL* from, DVAL* to) {
    std::memcpy(static_cast<void*>(to), from, static_cast<std::size_t>(a->esize) * sizeof(DVAL));
}

// A heap-typed template cell must not share storage with the spare slots that
// copy it: such cells become uninitialised ones of the same type.
void blank_cell(DVAL* c) {
    if (!is_init(c) || !dval_is_heap_type(c)) return;
    if (dval_is_generic(c)) {
        dval_set(c, BT_GENERIC, 0, c->utlval, 0);
        return;
    }
    switch (dval_get_gnrcbt(c)) {
        case BT_ARRAY:
            // The array's element type must survive the loss of its block, so the cell falls back
            // to an interned template, as dary_make sets it up.
            dval_set_ptrval(c, dutl_tmpl_intern(dary_template(c)));
            break;
        case BT_TABLE: {
            const DVAL *k = nullptr, *v = nullptr;
            tabl_templates(c, &k, &v);
            dval_set_ptrval(c, dutl_tmpl_intern(k, v));
            break;
        }
        default:
            dval_set_ptrval(c, 0);
            break;
    }
    // Cleared last, because the template lookups above still read the cell as an initialised array
    // or table.
    dval_clear_flags(c, F_INIT);
}

// Every cell of slot 0: blank the heap-typed ones, give heap and composite
// cells the element context; true when any cell is heap-typed.
bool settle_template(DARY* a) {
    // The answer decides whether dary_instantiate opens an element context. Blanking keeps the
    // type of a cell, so testing it afterwards still finds the heap types.
    DVAL* t = dary_slots(a);
    bool heap = false;
    for (int j = 0; j < a->esize; ++j) {
        blank_cell(t + j);
        heap = heap || dval_is_heap_type(t + j);
    }
    return heap;
}

void set_element_context(DARY* a, DVAL* slot, MTXID ctx) {
    // Heap and composite cells name the context that owns their storage; the utlval of other cells
    // is left alone.
    for (int j = 0; j < a->esize; ++j) {
        if (dval_is_heap_type(slot + j) || is_comp_cell(slot + j)) dval_set_utlval(slot + j, ctx);
    }
}

// Frees what the cells of one slot hold; composite cells are walked inline.
void free_slot(DARY* a, DVAL* slot) {
    // Without heap-typed cells a slot owns nothing beyond its own cells.
    if (!a->heap) return;
    for (int j = 0; j < a->esize; ++j) {
        if (!is_comp_cell(slot + j) && dval_is_heap_type(slot + j)) dutl_free(slot + j);
    }
}

void release_slot(DARY* a, DVAL* slot) {
    // Does nothing while no executor pointers exist. Otherwise pointers to the slot's cells go
    // first, then those into what the cells hold; callers must do this before that storage is
    // freed or moved.
    if (!dval_ptr_any()) return;
    dval_ptr_invalidate(slot, slot + a->esize - 1);
    for (int j = 0; j < a->esize; ++j) {
        if (!is_comp_cell(slot + j)) dutl_release(slot + j);
    }
}

// Writes a copy of value into the esize cells at out, storage in the
// element context. out need not be inside the block.
bool put_copy(DARY* a, DVAL* out, const DVAL* value) {
    const DVAL* tmpl = dary_slots(a);
    // A value that does not fit the elements comes only from damaged code
    // (the compiler casts every value to its element type): refused.
    if (a->esize > 1) {
        // A composite of two plain members has size 3 and needs esize 4: its composite cell and
        // its body. Any other size would leave the slot partly unwritten or run past it.
        if (dval_get_gnrcbt(value) != BT_COMP || cpst_size(value) != a->esize - 1) {
            EMI_PUSH(EMI_WARNING, MSG_EXEC_TYPE_MISMATCH);
            return false;
        }
        return cpst_copy_body(a->emtx, value, out, out + 1);
    }
    // Without an element context nothing could own a copy, so a heap value or a composite is
    // refused here and a plain value is taken over bit by bit.
    if (a->emtx == MTXID_BAD) {
        if (dval_is_heap_type(value) || dval_get_gnrcbt(value) == BT_COMP) {
            EMI_PUSH(EMI_WARNING, MSG_EXEC_TYPE_MISMATCH);
            return false;
        }
        *out = *value;
        return true;
    }
    *out = *tmpl;
    // out starts as a copy of the template; the two steps after the copy then put back the generic
    // marker of the element type and the element context, whatever the value brought along.
    if (!dutl_dup(a->emtx, value, out)) return false;
    if (dval_is_generic(tmpl)) dval_set_generic(out, true);
    set_element_context(a, out, a->emtx);
    return true;
}

// Makes room for n slots, growing the capacity by quarters.
DARY* ensure_slots(DVAL* cell, std::int64_t n) {
    DARY* a = dary_block(cell);
    // n counts slots, the template slot included. When nothing has to grow, the block stays where
    // it is.
    if (n <= a->capacity) return a;
    if (n > kMaxSlots) return nullptr;
    // Grows by a quarter, and by at least 1, until the capacity exceeds n: 8 slots asked for 10 go
    // to 10 and then 12. The sum is kept in 64 bits until it is capped.
    std::int64_t cap = a->capacity;
    while (cap <= n) cap += std::max<std::int64_t>(cap / 4, 1);
    cap = std::min(cap, kMaxSlots);
    // The old range is noted before mtx_realloc, because the executor's pointers are found by
    // their old addresses.
    std::int32_t old_cap = a->capacity;
    DVAL* old_first = dary_slots(a);
    const DVAL* old_last = old_first + std::int64_t{old_cap} * a->esize - 1;
    auto* moved = static_cast<DARY*>(mtx_realloc(a->amtx, a, block_bytes(cap, a->esize)));
    // The cell and the old capacity are unchanged at this point, so callers can still reach the
    // array through the cell.
    if (moved == nullptr) return nullptr;
    dval_ptr_relocate(old_first, old_last, dary_slots(moved));
    moved->capacity = static_cast<std::int32_t>(cap);
    // Spare slots must hold the template, since dary_get_elem and dary_insert turn them into
    // elements just by raising asize.
    dary_init_slots(moved, old_cap, moved->capacity);
    // The block may have moved, so a DARY or slot pointer fetched before this call must be fetched
    // again.
    dval_set_ptrval(cell, moved);
    return moved;
}

bool within(MTXID ctx, MTXID root) {
    // Walks up the parents, so a context counts as lying within itself.
    for (MTXID c = ctx; c != MTXID_BAD; c = mtx_parent(c)) {
        if (c == root) return true;
    }
    return false;
}

// The cell takes the block of t as an initialised array; filler and generic
// marker of the cell stay.
void install(DVAL* cell, const DVAL* t) {
    cont_install(cell, t, BT_ARRAY);
}

// Small slots stay on the stack; composite slots take a vector.
struct SlotBuffer {
    // The vector is sized once, so the pointer from get stays valid as long as the buffer lives.
    explicit SlotBuffer(int esize) {
        if (esize > 1) big.resize(static_cast<std::size_t>(esize));
    }
    DVAL* get() { return big.empty() ? &one : big.data(); }
    DVAL one{};
    std::vector<DVAL> big;
};

}  // namespace

DARY* dary_create(MTXID parent, int esize, int opt_size) {
    KIV_ASSERT(parent != MTXID_BAD && esize > 0 && opt_size >= 0);
    // One slot more than asked for, because slot 0 holds the element template and index i lives in
    // slot i + 1. asize counts that slot too, so a new array starts with asize 1 and no elements.
    // The slots are left for the caller to fill.
    std::int64_t cap = std::max<std::int64_t>(std::int64_t{opt_size} + 1, DARY_MIN_CAPACITY);
    if (cap > kMaxSlots) return nullptr;
    auto* a = static_cast<DARY*>(mtx_alloc(parent, block_bytes(cap, esize)));
    if (a == nullptr) return nullptr;
    *a = DARY{parent, MTXID_BAD, static_cast<std::int32_t>(cap), 1, esize, 0, DARY_SIGNATURE, 0};
    return a;
}

bool dary_make(MTXID mtx, DVAL* cell, const DVAL* elem_template) {
    // Builds no block yet: the cell stays uninitialised and its ptrval refers to the interned
    // template, from which dary_instantiate later makes slot 0.
    const DVAL* t = dutl_tmpl_intern(elem_template);
    if (t == nullptr) return false;
    dval_set(cell, BT_ARRAY, F_ABSP, mtx, t);
    return true;
}

bool dary_instantiate(DVAL* cell, int opt_size) {
    // An existing array is left alone, so opt_size matters for a new block only.
    if (is_init(cell)) return true;
    const DVAL* tmpl = dval_get_block<DVAL>(cell);
    // An array cell without its template, or composite elements whose
    // template has no body to copy (damaged code, or a damaged serialised
    // form), builds nothing.
    if (tmpl == nullptr || (is_comp_cell(tmpl) && !is_init(tmpl))) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_TYPE_MISMATCH);
        return false;
    }
    bool comp = is_comp_cell(tmpl);
    // A composite element takes its composite cell and its whole body: two plain members make a
    // body of 3 and an esize of 4.
    int esize = comp ? 1 + cpst_size(tmpl) : 1;
    DARY* a = dary_create(cell->utlval, esize, opt_size);
    if (a == nullptr) return false;
    DVAL* s0 = dary_slots(a);
    if (comp) {
        // The template's body is laid out inline behind slot 0's first cell, wherever it was
        // stored before. The distance is relative, so slots can later be copied and shifted
        // without adjusting it.
        dval_set(s0, BT_COMP, F_INIT | F_RELP, MTXID_BAD, 1);
        dval_copy_cells(cpst_body(tmpl), s0 + 1, static_cast<std::size_t>(esize - 1));
    } else {
        *s0 = *tmpl;
    }
    // Heap-typed elements get a context of their own below the array's, which lets dary_clear and
    // dary_destroy drop all their storage in one call. Arrays of plain cells do without one, and
    // emtx stays MTXID_BAD.
    if (settle_template(a)) {
        MTXID emtx = mtx_open(__FILE__, __LINE__);
        if (emtx == MTXID_BAD) {
            mtx_free(cell->utlval, a);
            return false;
        }
        mtx_set_parent(a->amtx, emtx);
        a->emtx = emtx;
        a->heap = 1;
        set_element_context(a, s0, emtx);
    } else if (comp) {
        // No cell of these composites owns storage, so the contexts copied from the template are
        // reset.
        set_element_context(a, s0, MTXID_BAD);
    }
    // Slot 0 must be blanked and have its contexts set by now, since every spare slot becomes a
    // copy of it.
    dary_init_slots(a, 1, a->capacity);
    // The cell is changed after the last step that can fail; until then it keeps its template and
    // can be instantiated again.
    dval_set_ptrval(cell, a);
    dval_set_flags(cell, (dval_get_flags(cell) | F_INIT | F_ABSP) & ~(F_RELP | F_SINX));
    return true;
}

DVAL* dary_get_elem(DVAL* cell, int i, bool extend) {
    if (i < 0) {
        EMI_PUSH(EMI_SERIOUS, MSG_ARRAY_NO_ELEMENT);
        return nullptr;
    }
    if (!is_init(cell)) {
        if (!extend) {
            EMI_PUSH(EMI_WARNING, MSG_ARRAY_UNINIT);
            return nullptr;
        }
        if (!dary_instantiate(cell, i + 1)) return nullptr;
    }
    DARY* a = dary_block(cell);
    // asize includes the template slot, so the valid indexes run from 0 to asize - 2.
    if (i >= a->asize - 1) {
        if (!extend) {
            EMI_PUSH(EMI_WARNING, MSG_ARRAY_UNINIT_ELEMENT);
            return nullptr;
        }
        // Index 4 lives in slot 5 and needs 6 slots. Elements skipped on the way come into being
        // as copies of the template.
        a = ensure_slots(cell, std::int64_t{i} + 2);
        if (a == nullptr) return nullptr;
        a->asize = i + 2;
    }
    return dary_slot(a, std::int64_t{i} + 1);
}

int dary_size(const DVAL* cell) {
    return is_init(cell) ? dary_block(cell)->asize - 1 : 0;
}

int dary_elem_basetype(const DVAL* cell) {
    return dval_get_basetype(dary_template(cell));
}

// MTXID_BAD answers for an uninitialised array and also for one whose elements hold no storage, so
// it does not tell the two apart.
MTXID dary_get_emtx(const DVAL* cell) {
    return is_init(cell) ? dary_block(cell)->emtx : MTXID_BAD;
}

bool dary_same_type(const DVAL* a, const DVAL* b) {
    return dutl_same_type(dary_template(a), dary_template(b));
}

bool dary_insert(DVAL* cell, int i, const DVAL* value) {
    if (i < 0) {
        EMI_PUSH(EMI_SERIOUS, MSG_ARRAY_NO_ELEMENT);
        return false;
    }
    if (!dary_instantiate(cell, i + 1)) return false;
    DARY* a = dary_block(cell);
    // Copy first: the value may be an element of this very array, and the
    // block may move when it grows.
    SlotBuffer buf(a->esize);
    if (!put_copy(a, buf.get(), value)) return false;
    std::int64_t n = a->asize - 1;
    // With 3 elements, asize is 4: inserting at 1 shifts two elements and needs 5 slots, while
    // inserting at 6 needs 8 and leaves indexes 3 to 5 as copies of the template.
    std::int64_t need = i >= n ? std::int64_t{i} + 2 : std::int64_t{a->asize} + 1;
    if ((a = ensure_slots(cell, need)) == nullptr) {
        // The copy is not in the array yet, so its storage has to be freed here. a is nullptr
        // after the failed growth, hence the block is fetched from the cell again.
        free_slot(dary_block(cell), buf.get());
        return false;
    }
    if (i < n) {
        DVAL* from = dary_slot(a, i + 1);
        // Elements i to n - 1 move up by one slot, counted in cells; the ranges overlap, so
        // memmove is needed. Pointers the executor holds into them are then moved along.
        std::size_t cells = static_cast<std::size_t>((n - i) * a->esize);
        std::memmove(static_cast<void*>(from + a->esize), from, cells * sizeof(DVAL));
        dval_ptr_relocate(from, from + cells - 1, from + a->esize);
        a->asize += 1;
    } else {
        a->asize = i + 2;
    }
    // The storage of the copy passes to the slot, and buf is dropped without freeing it. What the
    // slot held was shifted up and is overwritten, not freed.
    copy_slot(a, buf.get(), dary_slot(a, std::int64_t{i} + 1));
    return true;
}

bool dary_take_elem(MTXID mtx, DVAL* cell, int i, DVAL* result) {
    // Requires an initialised array and an index in range; neither is tested here. The size does
    // not change: the element just becomes blank.
    DARY* a = dary_block(cell);
    DVAL* slot = dary_slot(a, std::int64_t{i} + 1);
    // Must come first, because the storage the pointers lead to is about to be moved or freed.
    release_slot(a, slot);
    if (result != nullptr) {
        if (!dutl_move(mtx, slot, result)) return false;
    } else {
        free_slot(a, slot);
    }
    // Without this the slot would still refer to storage that now belongs to result or is gone.
    copy_slot(a, dary_slots(a), slot);
    return true;
}

bool dary_delete(MTXID mtx, DVAL* cell, int i, DVAL* result) {
    // An uninitialised array has size 0, so the range test rejects every index before a block is
    // looked for.
    int n = dary_size(cell);
    if (i < 0 || i >= n) {
        EMI_PUSH(i < 0 ? EMI_SERIOUS : EMI_WARNING, MSG_ARRAY_NO_ELEMENT);
        return false;
    }
    if (!dary_take_elem(mtx, cell, i, result)) return false;
    DARY* a = dary_block(cell);
    DVAL* slot = dary_slot(a, std::int64_t{i} + 1);
    DVAL* next = slot + a->esize;
    // The elements behind the deleted one: with n = 5 and i = 1 these are 3 slots.
    std::size_t cells = static_cast<std::size_t>(n - 1 - i) * static_cast<std::size_t>(a->esize);
    if (cells > 0) {
        std::memmove(static_cast<void*>(slot), next, cells * sizeof(DVAL));
        dval_ptr_relocate(next, next + cells - 1, slot);
    }
    a->asize -= 1;
    // After the decrement asize is the number of the first spare slot. It still holds the old last
    // element, whose storage now belongs to the slot before it, so it goes back to the template.
    copy_slot(a, dary_slots(a), dary_slot(a, a->asize));
    return true;
}

bool dary_clear(DVAL* cell) {
    // Clearing an uninitialised array builds an empty one.
    if (!is_init(cell)) return dary_instantiate(cell);
    DARY* a = dary_block(cell);
    if (dval_ptr_any()) {
        for (std::int64_t s = 1; s < a->asize; ++s) release_slot(a, dary_slot(a, s));
    }
    // Drops the storage of all elements at once. Slot 0 survives because its heap cells were
    // blanked and own nothing there; the other slots are refilled from it next, and the capacity
    // stays.
    if (a->emtx != MTXID_BAD) mtx_clear(a->emtx);
    dary_init_slots(a, 1, a->asize);
    a->asize = 1;
    return true;
}

namespace {

// Bottom-up merge sort of n slots between two buffers. Only a strict "less"
// takes the right run's element first, so the sort is stable and any answer
// of the comparison keeps it within bounds.
void merge_sort(DVAL* data, DVAL* scratch, std::size_t n, int esize) {
    auto at = [esize](DVAL* base, std::size_t k) {
        return base + k * static_cast<std::size_t>(esize);
    };
    auto bytes = static_cast<std::size_t>(esize) * sizeof(DVAL);
    DVAL* src = data;
    DVAL* dst = scratch;
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            // Both limits are clamped to n, so the last run may be short or have no partner; it is
            // then just copied over.
            std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            std::size_t l = lo, r = mid, o = lo;
            while (l < mid && r < hi) {
                int c = dutl_compare(at(src, l), at(src, r));
                bool take_right = c == DUTL_GREATER || c == DUTL_UNEQUAL;
                std::memcpy(static_cast<void*>(at(dst, o++)), at(src, take_right ? r++ : l++),
                            bytes);
            }
            if (l < mid)
                std::memcpy(static_cast<void*>(at(dst, o)), at(src, l), (mid - l) * bytes),
                    o += mid - l;
            if (r < hi) std::memcpy(static_cast<void*>(at(dst, o)), at(src, r), (hi - r) * bytes);
        }
        // The buffers swap roles after each pass, so src holds the merged result when the loop
        // ends.
        std::swap(src, dst);
    }
    // An odd number of passes ends in the scratch buffer: 5 elements take widths 1, 2 and 4 and
    // are copied back, while 3 elements take two passes and are already in place.
    if (src != data) std::memcpy(static_cast<void*>(data), src, n * bytes);
}

}  // namespace

bool dary_sort(DVAL* cell) {
    if (!is_init(cell)) {
        EMI_PUSH(EMI_WARNING, MSG_ARRAY_UNINIT);
        return false;
    }
    DARY* a = dary_block(cell);
    // The template slot takes no part in the sort.
    std::size_t n = static_cast<std::size_t>(a->asize - 1);
    if (n < 2) return true;
    auto* scratch = static_cast<DVAL*>(
        mtx_alloc(a->amtx, n * static_cast<std::size_t>(a->esize) * sizeof(DVAL)));
    if (scratch == nullptr) return false;
    merge_sort(dary_slot(a, 1), scratch, n, a->esize);
    // scratch holds bit copies of cells the array owns, so the block is freed and not what the
    // cells refer to.
    mtx_free(a->amtx, scratch);
    return true;
}

bool dary_join(MTXID mtx, const DVAL* cell, std::string_view separator, DVAL* result) {
    if (dary_elem_basetype(cell) != BT_STRING) {
        EMI_PUSH(EMI_WARNING, MSG_ARRAY_JOIN);
        return false;
    }
    int n = dary_size(cell);
    std::size_t total = 0;
    DARY* a = n > 0 ? dary_block(cell) : nullptr;
    for (int i = 0; i < n; ++i) {
        const DVAL* e = dary_slot(a, i + 1);
        // Uninitialised elements add no text but keep their separators: a, an uninitialised one
        // and b joined with a comma give a,,b, which makes the total 4.
        if (is_init(e)) total += static_cast<std::size_t>(dstr_length(dval_get_block<DSTR>(e)));
    }
    total += n > 1 ? static_cast<std::size_t>(n - 1) * separator.size() : 0;
    // Reserved in full before appending. An array without elements ends as an initialised empty
    // string.
    DSTR* d = dstr_reserve(mtx, nullptr, total);
    for (int i = 0; d != nullptr && i < n; ++i) {
        if (i > 0) d = dstr_append(mtx, d, separator);
        const DVAL* e = dary_slot(a, i + 1);
        if (d != nullptr && is_init(e)) d = dstr_append_dstr(mtx, d, dval_get_block<DSTR>(e));
    }
    if (d == nullptr) return false;
    dval_set(result, BT_STRING, F_INIT | F_ABSP, mtx, d);
    return true;
}

bool dary_concatenate(const DVAL* src, DVAL* dst) {
    if (!is_init(src)) {
        EMI_PUSH(EMI_WARNING, MSG_ARRAY_UNINIT);
        return false;
    }
    return dary_append_elems(src, dst);
}

bool dary_append_elems(const DVAL* src, DVAL* dst) {
    int n = dary_size(src);
    // Runs before the test for n == 0, so an uninitialised dst becomes an empty array even when
    // there is nothing to append.
    if (!dary_instantiate(dst, n)) return false;
    if (n == 0) return true;
    // n and m are both fixed before the copying, so an array appended to itself doubles once and
    // the loop ends.
    int m = dary_size(dst);
    DARY* da = ensure_slots(dst, std::int64_t{m} + n + 1);
    if (da == nullptr) return false;
    // After the growth: src may be dst itself.
    DARY* sa = dary_block(src);
    KIV_ASSERT(sa->esize == da->esize);
    for (int k = 0; k < n; ++k) {
        DVAL* out = dary_slot(da, std::int64_t{m} + 1 + k);
        if (!put_copy(da, out, dary_slot(sa, k + 1))) {
            // asize has not changed yet, so undoing means freeing the k finished copies and
            // setting their slots and the failed one back to the template.
            for (int j = 0; j < k; ++j) free_slot(da, dary_slot(da, std::int64_t{m} + 1 + j));
            dary_init_slots(da, m + 1, m + 1 + k + 1);
            return false;
        }
    }
    // Raised at the end, so a failure leaves dst at its old size. With m = 2 and n = 3 it becomes
    // 6, the template slot included.
    da->asize = m + n + 1;
    return true;
}

bool dary_copy(MTXID mtx, const DVAL* src, DVAL* dst) {
    if (!is_init(src)) {
        *dst = *src;
        // An uninitialised copy refers to the same template as src; just the owning context
        // differs.
        dval_set_utlval(dst, mtx);
        return true;
    }
    DVAL t{};
    // Built in t and handed over when complete, so a failure does not touch dst.
    if (!dary_make(mtx, &t, dary_template(src))) return false;
    if (!dary_instantiate(&t, dary_size(src))) return false;
    if (!dary_append_elems(src, &t)) {
        dary_destroy(&t);
        return false;
    }
    *dst = t;
    return true;
}

bool dary_assign(DVAL* dst, DVAL* src, bool copy) {
    // The array's side of cont_assign, which treats an uninitialised source, a copy and a move
    // alike for arrays and tables.
    static constexpr ContOps ops{BT_ARRAY, dary_template, dary_copy, dary_reparent, dary_destroy};
    return cont_assign(dst, src, copy, ops);
}

bool dary_reparent(MTXID mtx, DVAL* cell) {
    DARY* a = dary_block(cell);
    if (a->amtx == mtx) return true;
    // Hanging the element context below mtx would make it its own ancestor in this case.
    if (a->emtx != MTXID_BAD && within(mtx, a->emtx)) {
        // The new owner lies inside the array's own storage: copy instead.
        DVAL t{};
        if (!dary_copy(mtx, cell, &t)) return false;
        dary_destroy(cell);
        install(cell, &t);
        return true;
    }
    // The one step here that can fail, so it comes before any record changes. Elements stay in
    // their own context, which moves as a whole; amtx and utlval must both name the new owner,
    // since later frees and growth rely on them.
    if (!mtx_move(mtx, a->amtx, a)) return false;
    if (a->emtx != MTXID_BAD) mtx_set_parent(mtx, a->emtx);
    a->amtx = mtx;
    dval_set_utlval(cell, mtx);
    return true;
}

void dary_destroy(DVAL* cell) {
    // An array whose block was moved away by cont_assign still has F_INIT but no pointer, and
    // there is nothing to free for it.
    if (!is_init(cell) || cell->ptrval.ptr == nullptr) return;
    DARY* a = dary_block(cell);
    // The executor's pointers must go while the slots can still be read. Afterwards the cell keeps
    // its flags and old pointer, so the caller has to overwrite or drop it.
    dary_free_elems(cell);
    if (a->emtx != MTXID_BAD) mtx_close(a->emtx);
    a->signature = 0;
    mtx_free(a->amtx, a);
}

void dary_free_elems(DVAL* cell) {
    // Frees no storage: it just cuts the executor's pointers into the block, spare slots included,
    // and into what the elements hold. The storage goes with the element context in dary_destroy.
    if (!dval_ptr_any()) return;
    DARY* a = dary_block(cell);
    DVAL* first = dary_slots(a);
    dval_ptr_invalidate(first, first + std::int64_t{a->capacity} * a->esize - 1);
    for (std::int64_t s = 1; s < a->asize; ++s) release_slot(a, dary_slot(a, s));
}

void dary_copy_elem(DVAL* cell, int from, int to) {
    DARY* a = dary_block(cell);
    // Both elements refer to the same storage afterwards and nothing the target held is freed, so
    // the caller must settle who owns what.
    copy_slot(a, dary_slot(a, from + 1), dary_slot(a, to + 1));
}

void dary_drop_last(DVAL* cell) {
    DARY* a = dary_block(cell);
    KIV_ASSERT(a->asize > 1);
    // The last element's storage is not freed, so it must already have been moved or freed. The
    // assertion keeps the template slot from being dropped.
    a->asize -= 1;
    copy_slot(a, dary_slots(a), dary_slot(a, a->asize));
}

void dary_settle_template(DVAL* cell) {
    DARY* a = dary_block(cell);
    for (int j = 0; j < a->esize; ++j) blank_cell(dary_slots(a) + j);
}

void dary_init_slots(DARY* block, int from, int to) {
    const DVAL* t = dary_slots(block);
    // Covers from up to but not including to, and overwrites without freeing, so the slots must
    // own nothing.
    for (std::int64_t s = from; s < to; ++s) copy_slot(block, t, dary_slot(block, s));
}

int dary_compare(const DVAL* a, const DVAL* b) {
    if (dary_elem_basetype(a) != dary_elem_basetype(b)) return DUTL_UNEQUAL;
    DARY* x = dary_block(a);
    DARY* y = dary_block(b);
    if (x->esize != y->esize || x->asize != y->asize) return DUTL_UNEQUAL;
    // Starts at slot 0, so the templates have to match as well as the elements. Both arrays must
    // be initialised.
    for (std::int64_t s = 0; s < x->asize; ++s) {
        if (dutl_compare(dary_slot(x, s), dary_slot(y, s)) != DUTL_EQUAL) return DUTL_UNEQUAL;
    }
    return DUTL_EQUAL;
}

DVAL* dary_from_cpst(MTXID mtx, const DVAL* composite, const DVAL* target) {
    KIV_ASSERT(cpst_size(composite) < 9999);
    DVAL* t = dval_tmp(target);
    const DVAL* tmpl = is_absp(target) ? dary_template(target) : nullptr;
    // Members are single cells: an array of composites takes none of them;
    // a target without its template (damaged code) takes nothing at all.
    if (tmpl == nullptr || is_comp_cell(tmpl)) {
        EMI_PUSH(EMI_WARNING, MSG_ARRAY_CAST_MISMATCH);
        return nullptr;
    }
    // Starts as an uninitialised array of the target's element type, so that dary_instantiate can
    // build the block in mtx.
    dval_set(t, BT_ARRAY, F_ABSP, mtx, tmpl);
    if (!dary_instantiate(t, cpst_size(composite))) return nullptr;
    for (const DVAL* m = cpst_first(composite); m < cpst_end(composite); m = cpst_next(m)) {
        // Each member must have the element type itself; nothing is converted. A mismatch halfway
        // drops the elements pushed so far together with the array.
        if (!dutl_same_type(tmpl, m)) {
            EMI_PUSH(EMI_WARNING, MSG_ARRAY_CAST_MISMATCH);
            dary_destroy(t);
            return nullptr;
        }
        if (!dary_push(t, m)) {
            dary_destroy(t);
            return nullptr;
        }
    }
    return t;
}

int dary_data_size(const DVAL* cell) {
    if (!is_init(cell)) return static_cast<int>(DVAL_FILE_SIZE);
    DARY* a = dary_block(cell);
    std::int64_t total = 40;
    // Counts slots up to the capacity, so spare slots and the template add to the size too.
    for (std::int64_t s = 0; s < a->capacity; ++s) total += dutl_data_size(dary_slot(a, s));
    return static_cast<int>(std::min<std::int64_t>(total, 0x7FFFFFFF));
}

void dary_dump(const DVAL* cell, int depth, std::string& out) {
    if (!is_init(cell)) {
        dutl_dump(dary_template(cell), depth + 1, out);
        return;
    }
    DARY* a = dary_block(cell);
    // mtx_parent is not asked about MTXID_BAD; an array without an element context prints -1 as
    // that parent.
    auto parent = [](MTXID m) { return m == MTXID_BAD ? -1 : static_cast<int>(mtx_parent(m)); };
    char line[160];
    std::snprintf(line, sizeof line, "%*s asize = %d, esize = %d, amtx = %d (%d), emtx = %d (%d)\n",
                  depth * 2, "", a->asize, a->esize, a->amtx, parent(a->amtx), a->emtx,
                  parent(a->emtx));
    out += line;
    // Starts with the template slot, in line with the printed asize, which is one more than the
    // number of elements.
    for (std::int64_t s = 0; s < a->asize; ++s) dutl_dump(dary_slot(a, s), depth + 1, out);
}
