// Tables: maps from keys of one type to values of one type, kept in two
// parallel arrays at the same positions and found through a hash index of
// the typed keys. A table may have a default value for missing keys and a
// maximum size beyond which each insertion evicts one entry round-robin.
//
// Everything of a table lives in its own context, a child of the owner
// named by the table cell's utlval. Uninitialised table cell: ABSP without
// INIT, ptrval the key template followed by the value template (after the
// key's inline body when the key template is an inline composite).
#pragma once

#include <cstdint>
#include <string>

#include "tqc/value/dstr.h"
#include "tqc/value/dval.h"

inline constexpr std::uint32_t TABL_SIGNATURE = 0x5441424D;  // "TABM"

// Open addressing with linear probing over (hash, position) pairs; keys are
// compared by looking at the key array. Lives in the table's context.
struct TablIndex {
    struct Slot {
        std::uint32_t hash;
        std::int32_t pos;  // -1: empty
    };
    Slot* slots;
    std::uint32_t mask;  // slot count - 1 (a power of two)
    std::uint32_t count;
};

struct TABL {
    MTXID tmtx;       // the table's own context
    TablIndex index;  // key -> entry position
    DVAL dflt;        // returned for missing keys; void means none
    DSTR* keytext;    // scratch text of keys that hash by their text form
    DSTR* keytext2;
    DVAL keys;    // initialised array: entry i's key is element i
    DVAL values;  // initialised array: entry i's value is element i
    std::int32_t size;
    std::int32_t max;      // 0: unbounded
    std::int32_t lastdel;  // last position evicted by the size bound, -1 initially
    // One-entry cache of the last integral key looked up.
    std::uint32_t cache_type;  // type word's top byte, 0: empty
    std::int32_t cache_key;
    std::int32_t cache_pos;
    // The position of the last text key found, -1 for none: one key is often
    // looked up twice in a row (exists(), then the element). A stale position
    // gives no wrong answer, since the key found there is compared whole.
    std::int32_t text_pos;
    std::uint32_t signature;
};

// The block of an initialised table cell; the signature is checked.
inline TABL* tabl_block(const DVAL* cell) {
    KIV_ASSERT(dval_get_gnrcbt(cell) == BT_TABLE && is_init(cell));
    auto* t = dval_get_block<TABL>(cell);
    KIV_NOT_NIL(t);
    KIV_ASSERT(t->signature == TABL_SIGNATURE);
    return t;
}
// An empty block in a new context under parent; nullptr when memory ran out.
TABL* tabl_create(MTXID parent);
// Makes cell an uninitialised table of these templates (registry copies),
// to be created under mtx.
bool tabl_make(MTXID mtx, DVAL* cell, const DVAL* key_template, const DVAL* value_template);
bool tabl_instantiate(DVAL* cell);
// The value cell of key. Missing without create: the default, or nullptr
// after 4501; uninitialised without create: nullptr after 4500. With create
// a missing key is added with a template value (evicting when bounded).
DVAL* tabl_lookup(DVAL* cell, const DVAL* key, bool create);
bool tabl_exists(DVAL* cell, const DVAL* key);
// The value cell of key in an initialised table; nullptr, with no message
// and without the default, when the table holds no such key.
DVAL* tabl_find(DVAL* cell, const DVAL* key);
// Removes key (absent: success); the value moves into result (into mtx) or
// is freed. The last entry fills the hole.
bool tabl_delete(MTXID mtx, DVAL* cell, const DVAL* key, DVAL* result);
// index: a deep copy of the key at position i; 4500 uninitialised, 4401 out
// of range.
bool tabl_key_at(MTXID mtx, const DVAL* cell, int i, DVAL* result);
bool tabl_set_default(DVAL* cell, const DVAL* value);
// A negative n gives 0 (unbounded); nothing is evicted before the next insertion.
bool tabl_set_size(DVAL* cell, int n);
// keys / values: a deep copy of the key or value array into mtx.
bool tabl_get_column(bool keys, MTXID mtx, const DVAL* cell, DVAL* result);
bool tabl_clear(DVAL* cell);
int tabl_size(const DVAL* cell);
void tabl_templates(const DVAL* cell, const DVAL** key_template, const DVAL** value_template);
// Whether key is of the table's key type (the compiler casts every key to
// it; only damaged code passes another); false with 4503 otherwise, and for
// a table cell without templates.
bool tabl_key_fits(const DVAL* cell, const DVAL* key);
bool tabl_same_type(const DVAL* a, const DVAL* b);

bool tabl_copy(MTXID mtx, const DVAL* src, DVAL* dst);
// A duplicate of a block under parent.
TABL* tabl_dup(MTXID parent, const TABL* block);
// Copy or move; src may be a value of dst.
bool tabl_assign(DVAL* dst, DVAL* src, bool copy);
bool tabl_reparent(MTXID mtx, DVAL* cell);
void tabl_destroy(DVAL* cell);
void tabl_free_values(DVAL* cell);
// The cast of a composite of alternating keys and values to the table type
// target, in a scratch temporary: 4502 for an odd count, 4503 for a member
// of another type.
DVAL* tabl_from_cpst(MTXID mtx, const DVAL* composite, const DVAL* target);

// 48 + the sizes of the default and both arrays; 12 uninitialised.
int tabl_data_size(const DVAL* cell);
void tabl_dump(const DVAL* cell, int depth, std::string& out);
