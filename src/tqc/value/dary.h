// Arrays: growable vectors of value cells of one element type in a DARY
// block that an array cell points to.
//
// Slot 0 holds the element template; slot i + 1 holds element i; every
// unused slot is a copy of slot 0, so growth never constructs elements. A
// slot is one cell, or for composite elements the composite cell and its
// inline body. Arrays whose template holds heap-typed cells own an element
// context (a child of the array's context) holding all element storage.
//
// Uninitialised array cell: ABSP without INIT, ptrval the template cell,
// utlval the context the block will live in. Initialised: INIT + ABSP,
// ptrval the block, utlval the block's context.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tqc/value/dval.h"

inline constexpr std::uint32_t DARY_SIGNATURE = 0x44415259;  // "DARY"
inline constexpr int DARY_MIN_CAPACITY = 4;

struct DARY {
    MTXID amtx;               // the block's context: the array cell's utlval
    MTXID emtx;               // element context, or MTXID_BAD
    std::int32_t capacity;    // slots allocated
    std::int32_t asize;       // slots in use: elements + 1
    std::int32_t esize;       // cells per slot
    std::int32_t heap;        // 1 when the template holds heap-typed cells
    std::uint32_t signature;  // DARY_SIGNATURE
    std::int32_t reserved;
};
static_assert(sizeof(DARY) % alignof(DVAL) == 0, "slots follow the header aligned");

inline DVAL* dary_slots(DARY* a) {
    return reinterpret_cast<DVAL*>(a + 1);
}
inline DVAL* dary_slot(DARY* a, std::int64_t i) {
    return dary_slots(a) + i * a->esize;
}
// The block of an initialised array cell; the signature is checked. In
// line, as every element access starts here.
inline DARY* dary_block(const DVAL* cell) {
    KIV_ASSERT(dval_get_gnrcbt(cell) == BT_ARRAY && is_init(cell));
    auto* a = dval_get_block<DARY>(cell);
    KIV_NOT_NIL(a);
    KIV_ASSERT(a->signature == DARY_SIGNATURE);
    return a;
}

// A block in parent with capacity max(opt_size + 1, 4), asize 1.
DARY* dary_create(MTXID parent, int esize, int opt_size);
// Makes cell an uninitialised array of elements like elem_template (a
// registry copy is used) to be allocated in mtx.
bool dary_make(MTXID mtx, DVAL* cell, const DVAL* elem_template);
// Gives an uninitialised array cell its block; an initialised one stays.
bool dary_instantiate(DVAL* cell, int opt_size = 0);
// The slot of element i; nullptr after 4402 (negative i, severity 1), 4400
// (uninitialised, without extend) or 4401 (past the end, without extend).
// With extend the array is instantiated and grown to at least i + 1.
DVAL* dary_get_elem(DVAL* cell, int i, bool extend);
int dary_size(const DVAL* cell);
int dary_elem_basetype(const DVAL* cell);
MTXID dary_get_emtx(const DVAL* cell);
// The template cell of an uninitialised or initialised array.
inline const DVAL* dary_template(const DVAL* cell) {
    KIV_ASSERT(is_absp(cell));
    if (is_init(cell)) return dary_slots(dary_block(cell));
    return dval_get_block<DVAL>(cell);
}
bool dary_same_type(const DVAL* a, const DVAL* b);

// insert / push / unshift: a copy of value at i; elements from i move up; an
// i past the end extends the array with template copies. value may be an
// element of the array itself.
bool dary_insert(DVAL* cell, int i, const DVAL* value);
inline bool dary_push(DVAL* cell, const DVAL* value) {
    return dary_insert(cell, dary_size(cell), value);
}
// delete / pop / shift: removes element i (4402 outside 0..size-1); with a
// result cell the element is moved into it (into mtx), else freed.
bool dary_delete(MTXID mtx, DVAL* cell, int i, DVAL* result);
// Releases element i and moves it into result (into mtx) or frees it; the
// slot is reset from the template and no other element moves.
bool dary_take_elem(MTXID mtx, DVAL* cell, int i, DVAL* result);
// clear: instantiates, or empties the element context and resets the slots.
bool dary_clear(DVAL* cell);
// sort: a stable merge sort by dutl_compare (unequal counts as greater);
// 4400 on an uninitialised array.
bool dary_sort(DVAL* cell);
// join: a new string in mtx; 4405 unless the elements are strings.
bool dary_join(MTXID mtx, const DVAL* cell, std::string_view separator, DVAL* result);
// concatenate: 4400 when src is uninitialised, else dary_append_elems.
bool dary_concatenate(const DVAL* src, DVAL* dst);
// Appends copies of src's elements to dst (which may be src itself).
bool dary_append_elems(const DVAL* src, DVAL* dst);

// Deep copy into mtx; the copy's template is the registry's.
bool dary_copy(MTXID mtx, const DVAL* src, DVAL* dst);
// Copy or move; src may be an element of dst.
bool dary_assign(DVAL* dst, DVAL* src, bool copy);
// Moves the block and the element context under mtx.
bool dary_reparent(MTXID mtx, DVAL* cell);
// Frees the block and the element context after releasing pointers.
void dary_destroy(DVAL* cell);
// Releases the executor's pointers into the elements.
void dary_free_elems(DVAL* cell);
// Copies element a's slot over element b's (ownership moves with it).
void dary_copy_elem(DVAL* cell, int a, int b);
// Shrinks by one element, resetting that slot from the template (its value
// must have been freed or moved).
void dary_drop_last(DVAL* cell);
// Makes the heap-typed initialised cells of slot 0 uninitialised ones of
// their type, so that the spare slots copying it share no storage.
void dary_settle_template(DVAL* cell);
// Copies slot 0 into slots from..to - 1.
void dary_init_slots(DARY* block, int from, int to);

// 0 when element type, esize and asize are equal and every slot compares
// equal (equally initialised); 2 otherwise.
int dary_compare(const DVAL* a, const DVAL* b);
// The cast of a composite to the array type target, in a scratch
// temporary; 4403 for a member of another type.
DVAL* dary_from_cpst(MTXID mtx, const DVAL* composite, const DVAL* target);

// 40 + the size of the first cell of every allocated slot; 12 uninitialised.
int dary_data_size(const DVAL* cell);
void dary_dump(const DVAL* cell, int depth, std::string& out);
