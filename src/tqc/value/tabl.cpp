// Tables: the TABL block, lookup with the one-entry cache and round-robin
// eviction, deletion by moving the last entry into the hole, copy and move,
// and the cast from a composite.
#include "tqc/value/tabl.h"

#include <cstdio>

#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/value/cont.h"
#include "tqc/value/cpst.h"
#include "tqc/value/dary.h"
#include "tqc/value/dutl.h"
#include "tqc/value/dval_hooks.h"
#include "tqc/value/tabl_index.h"
#include "tqc/value/tmpl.h"

namespace {

// Stores each table as parallel key and value arrays plus a hash index from key to position, with
// entries filling positions 0 to size - 1 without gaps. Lookups go through find, which tries two
// caches before the index; add_entry and delete_at change single entries and must keep both
// arrays, the index and size in step. A cell without INIT holds only a template pair until
// tabl_instantiate builds its block. Block, arrays, index and scratch texts live in one memory
// context, so closing it frees them together.
bool is_comp_cell(const DVAL* c) {
    return !dval_is_generic(c) && dval_get_gnrcbt(c) == BT_COMP;
}

// Limited to plain integral keys because the cache compares nothing but the base type and
// ptrval.ival.
bool cacheable(const DVAL* key) {
    return !dval_is_generic(key) && is_integral(dval_get_gnrcbt(key));
}

// Must run whenever entries change position: find returns cache_pos without checking it. text_pos
// is compared again before use, but is reset along with it.
void drop_cache(TABL* t) {
    t->cache_type = 0;
    t->text_pos = -1;
}

constexpr std::uint32_t TYPE_BITS = 0xFF800000u;  // base type and generic marker

// A key that the text cache takes: an initialised text, not generic.
bool text_key(const DVAL* key) {
    // One masked comparison tests the base type, the missing generic marker and INIT together. The
    // null test matters because at_text_pos views the block's bytes directly.
    return (key->type & (TYPE_BITS | DVAL_INIT)) ==
               ((std::uint32_t{BT_STRING} << 24) | DVAL_INIT) &&
           key->ptrval.ptr != nullptr;
}

// Entry p sits in slot p + 1 of the array block; tidx_find applies the same offset.
DVAL* value_at(TABL* t, std::int32_t p) {
    return dary_slot(dary_block(&t->values), p + 1);
}
DVAL* key_at(TABL* t, std::int32_t p) {
    return dary_slot(dary_block(&t->keys), p + 1);
}

// Climbs the parent chain from ctx, so a context also counts as lying within itself.
bool within(MTXID ctx, MTXID root) {
    for (MTXID c = ctx; c != MTXID_BAD; c = mtx_parent(c)) {
        if (c == root) return true;
    }
    return false;
}

void install(DVAL* cell, const DVAL* t) {
    cont_install(cell, t, BT_TABLE);
}

// Removes the entry at p: its key and value go (the value into result when
// given), the last entry moves into the hole.
bool delete_at(TABL* t, MTXID mtx, std::int32_t p, DVAL* result) {
    drop_cache(t);
    // The hash is needed to find the index slot, so it is taken while the key is still in the
    // array.
    std::uint32_t h = tabl_key_hash(t, key_at(t, p));
    // The value goes first because this step can fail; at that point the key, the index and size
    // are still unchanged.
    if (!dary_take_elem(mtx, &t->values, p, result)) return false;
    tidx_erase(&t->index, h, p);
    dary_take_elem(mtx, &t->keys, p, nullptr);
    std::int32_t last = t->size - 1;
    t->size = last;
    if (p != last) {
        // With size 5 and p 1, entry 4 is copied to position 1 and its index slot is changed from
        // 4 to 1. Positions are therefore not stable across deletions, and neither is the order of
        // the keys.
        dary_copy_elem(&t->keys, last, p);
        dary_copy_elem(&t->values, last, p);
        DARY* v = dary_block(&t->values);
        // A value may span esize cells; the range given is its first to its last old cell, so that
        // pointers to them can follow to the new place.
        dval_ptr_relocate(value_at(t, last), value_at(t, last) + v->esize - 1, value_at(t, p));
        tidx_repoint(&t->index, tabl_key_hash(t, key_at(t, p)), last, p);
    }
    // The last elements are dropped, not taken: their contents now belong to position p, or were
    // already taken when p was the last entry.
    dary_drop_last(&t->keys);
    dary_drop_last(&t->values);
    return true;
}

// Adds key at the end with a template value; evicts when the bound is
// passed. The new entry's position, or -1 when memory ran out.
std::int32_t add_entry(TABL* t, const DVAL* key, std::uint32_t h) {
    std::int32_t p = t->size;
    if (!dary_insert(&t->keys, p, key)) return -1;
    if (dary_get_elem(&t->values, p, true) == nullptr || !tidx_insert(t->tmtx, &t->index, h, p)) {
        dary_take_elem(t->tmtx, &t->keys, p, nullptr);
        dary_drop_last(&t->keys);
        return -1;
    }
    // Counted only once the key, the value and the index slot all exist.
    t->size += 1;
    if (t->max > 0 && t->size > t->max) {
        // Round robin over the old entries; the new one (last) is never the victim.
        std::int32_t victim = t->lastdel + 1;
        // With max 3 and lastdel -1, successive overflowing insertions evict 0, 1, 2 and then 0
        // again. The range test also covers a lastdel left too high by deletions or read from
        // serialised text.
        if (victim < 0 || victim >= t->size - 1) victim = 0;
        t->lastdel = victim;
        delete_at(t, t->tmtx, victim, nullptr);
        // delete_at has just moved the new entry, which was last, into the victim's position.
        p = victim;
    }
    return p;
}

// The text cache's entry when it holds key: the same type word's type bits
// and the same bytes, which is what makes two text keys one.
bool at_text_pos(TABL* t, const DVAL* key) {
    const std::int32_t p = t->text_pos;
    if (p < 0 || p >= t->size) return false;
    const DVAL* there = key_at(t, p);
    // The caller has already passed key through text_key, so equal bits mean that the stored key
    // is an initialised plain text too.
    if (((there->type ^ key->type) & (TYPE_BITS | DVAL_INIT)) != 0 || there->ptrval.ptr == nullptr)
        return false;
    return dstr_view(dval_get_block<DSTR>(there)) == dstr_view(dval_get_block<DSTR>(key));
}

// Writes hash only when both caches miss. Callers may use it only after a result of -1, which can
// come from nowhere but the index search.
std::int32_t find(TABL* t, const DVAL* key, std::uint32_t* hash) {
    // The stored type is the base type plus one, which leaves 0 free to mean an empty cache.
    if (cacheable(key) && t->cache_type == dval_get_gnrcbt(key) + 1u &&
        t->cache_key == key->ptrval.ival) {
        return t->cache_pos;
    }
    if (text_key(key) && at_text_pos(t, key)) return t->text_pos;
    *hash = tabl_key_hash(t, key);
    return tidx_find(t, key, *hash);
}

// The two caches are independent: a text key leaves the integral one as it was, and keys of other
// kinds touch neither.
void remember(TABL* t, const DVAL* key, std::int32_t p) {
    if (text_key(key)) t->text_pos = p;
    if (!cacheable(key)) return;
    t->cache_type = static_cast<std::uint32_t>(dval_get_gnrcbt(key)) + 1u;
    t->cache_key = key->ptrval.ival;
    t->cache_pos = p;
}

}  // namespace

// The block lives in the very context it records in tmtx, so each failure path only has to close
// that context. The keys and values cells are still zero on return; the caller must fill them
// before the table is used.
TABL* tabl_create(MTXID parent) {
    MTXID ctx = mtx_open(__FILE__, __LINE__);
    if (ctx == MTXID_BAD) return nullptr;
    if (parent != MTXID_BAD) mtx_set_parent(parent, ctx);
    auto* t = static_cast<TABL*>(mtx_alloc(ctx, sizeof(TABL)));
    DSTR* k1 = dstr_create(ctx);
    DSTR* k2 = dstr_create(ctx);
    if (t == nullptr || k1 == nullptr || k2 == nullptr) {
        mtx_close(ctx);
        return nullptr;
    }
    *t = TABL{};
    t->tmtx = ctx;
    if (!tidx_init(ctx, &t->index)) {
        mtx_close(ctx);
        return nullptr;
    }
    // A void default is how tabl_lookup recognises that there is none.
    dval_set(&t->dflt, BT_VOID, 0, MTXID_BAD, 0);
    t->keytext = k1;
    t->keytext2 = k2;
    // Makes position 0 the first victim, since add_entry starts at lastdel + 1.
    t->lastdel = -1;
    t->text_pos = -1;
    t->signature = TABL_SIGNATURE;
    return t;
}

// The cell points at a pair owned by the registry, so it must not free it. mtx is only recorded
// here and becomes the parent context in tabl_instantiate.
bool tabl_make(MTXID mtx, DVAL* cell, const DVAL* key_template, const DVAL* value_template) {
    const DVAL* pair = dutl_tmpl_intern(key_template, value_template);
    if (pair == nullptr) return false;
    dval_set(cell, BT_TABLE, F_ABSP, mtx, pair);
    return true;
}

void tabl_templates(const DVAL* cell, const DVAL** key_template, const DVAL** value_template) {
    if (is_init(cell)) {
        TABL* t = tabl_block(cell);
        *key_template = dary_template(&t->keys);
        *value_template = dary_template(&t->values);
        return;
    }
    // An inline composite key template is followed by its body: with a cpst_size of 4 the value
    // template is at k + 5, otherwise at k + 1.
    const DVAL* k = dval_get_block<DVAL>(cell);
    KIV_NOT_NIL(k);
    *key_template = k;
    *value_template = is_comp_cell(k) && is_relp(k) ? k + 1 + cpst_size(k) : k + 1;
}

bool tabl_key_fits(const DVAL* cell, const DVAL* key) {
    // Tested first because the template is read below and must not be nil.
    if (!is_init(cell) && dval_get_block<DVAL>(cell) == nullptr) {
        EMI_PUSH(EMI_WARNING, MSG_TABLE_CAST_MISMATCH);
        return false;
    }
    // Only the key template is needed; an initialised table's comes first.
    const DVAL* k =
        is_init(cell) ? dary_template(&tabl_block(cell)->keys) : dval_get_block<DVAL>(cell);
    KIV_NOT_NIL(k);
    // Compares base types only, not the member or element types beneath them.
    bool fits = dval_get_basetype(key) == dval_get_basetype(k);
    if (!fits) EMI_PUSH(EMI_WARNING, MSG_TABLE_CAST_MISMATCH);
    return fits;
}

// The cell is rewritten only after both arrays exist, so a failure leaves it an uninitialised
// table with its templates intact. Calling it on an initialised table does nothing.
bool tabl_instantiate(DVAL* cell) {
    if (is_init(cell)) return true;
    const DVAL *k = nullptr, *v = nullptr;
    tabl_templates(cell, &k, &v);
    TABL* t = tabl_create(cell->utlval);
    if (t == nullptr) return false;
    if (!dary_make(t->tmtx, &t->keys, k) || !dary_instantiate(&t->keys) ||
        !dary_make(t->tmtx, &t->values, v) || !dary_instantiate(&t->values)) {
        mtx_close(t->tmtx);
        return false;
    }
    dval_set_ptrval(cell, t);
    dval_set_flags(cell, (dval_get_flags(cell) | F_INIT | F_ABSP) & ~(F_RELP | F_SINX));
    return true;
}

// The returned cell lies inside the table, and a later insertion or deletion may put another entry
// in its place, so use it before changing the table again.
DVAL* tabl_lookup(DVAL* cell, const DVAL* key, bool create) {
    if (!is_init(cell)) {
        if (!create) {
            EMI_PUSH(EMI_WARNING, MSG_TABLE_UNINIT);
            return nullptr;
        }
        if (!tabl_instantiate(cell)) return nullptr;
    }
    TABL* t = tabl_block(cell);
    std::uint32_t h = 0;
    std::int32_t p = find(t, key, &h);
    if (p < 0) {
        if (!create) {
            // This is the table's own default cell, not a copy. It is not remembered, since it has
            // no position.
            if (dval_get_basetype(&t->dflt) != BT_VOID) return &t->dflt;
            EMI_PUSH(EMI_WARNING, MSG_TABLE_NO_ELEMENT);
            return nullptr;
        }
        if ((p = add_entry(t, key, h)) < 0) return nullptr;
    }
    // Comes after add_entry because an eviction clears the caches and decides the final position.
    remember(t, key, p);
    return value_at(t, p);
}

DVAL* tabl_find(DVAL* cell, const DVAL* key) {
    TABL* t = tabl_block(cell);
    std::uint32_t h = 0;
    std::int32_t p = find(t, key, &h);
    if (p < 0) return nullptr;
    remember(t, key, p);
    return value_at(t, p);
}

// Remembering the position lets a lookup of the same key right afterwards skip the hashing.
bool tabl_exists(DVAL* cell, const DVAL* key) {
    if (!is_init(cell)) return false;
    TABL* t = tabl_block(cell);
    std::uint32_t h = 0;
    std::int32_t p = find(t, key, &h);
    if (p < 0) return false;
    remember(t, key, p);
    return true;
}

// When there is nothing to delete, result is left untouched although the call succeeds, so true
// alone does not mean that a value was moved out.
bool tabl_delete(MTXID mtx, DVAL* cell, const DVAL* key, DVAL* result) {
    if (!is_init(cell)) return true;
    TABL* t = tabl_block(cell);
    if (t->size == 0) return true;
    std::uint32_t h = 0;
    std::int32_t p = find(t, key, &h);
    if (p < 0) return true;
    return delete_at(t, mtx, p, result);
}

bool tabl_key_at(MTXID mtx, const DVAL* cell, int i, DVAL* result) {
    if (!is_init(cell)) {
        EMI_PUSH(EMI_WARNING, MSG_TABLE_UNINIT);
        return false;
    }
    TABL* t = tabl_block(cell);
    if (i < 0 || i >= t->size) {
        EMI_PUSH(EMI_WARNING, MSG_ARRAY_UNINIT_ELEMENT);
        return false;
    }
    return dutl_dup(mtx, key_at(t, i), result);
}

bool tabl_set_default(DVAL* cell, const DVAL* value) {
    if (!tabl_instantiate(cell)) return false;
    TABL* t = tabl_block(cell);
    DVAL copy{};
    // Copy before freeing: the value may be the current default.
    if (!dutl_dup(t->tmtx, value, &copy)) return false;
    // Reached only with a finished copy, so running out of memory keeps the old default.
    dutl_release(&t->dflt);
    dutl_free(&t->dflt);
    t->dflt = copy;
    return true;
}

bool tabl_set_size(DVAL* cell, int n) {
    if (!tabl_instantiate(cell)) return false;
    // Lowering the bound does not shrink the table later either: with 10 entries and max 3, an
    // insertion makes 11 and evicts one, leaving 10.
    tabl_block(cell)->max = n < 0 ? 0 : n;
    return true;
}

// An uninitialised table gives an uninitialised array of the matching template.
bool tabl_get_column(bool keys, MTXID mtx, const DVAL* cell, DVAL* result) {
    if (!is_init(cell)) {
        const DVAL *k = nullptr, *v = nullptr;
        tabl_templates(cell, &k, &v);
        return dary_make(mtx, result, keys ? k : v);
    }
    TABL* t = tabl_block(cell);
    return dary_copy(mtx, keys ? &t->keys : &t->values, result);
}

// The default, the bound and lastdel survive. An uninitialised table comes out initialised and
// empty.
bool tabl_clear(DVAL* cell) {
    if (!is_init(cell)) return tabl_instantiate(cell);
    TABL* t = tabl_block(cell);
    tidx_clear(&t->index);
    dary_clear(&t->keys);
    dary_clear(&t->values);
    t->size = 0;
    drop_cache(t);
    return true;
}

int tabl_size(const DVAL* cell) {
    return is_init(cell) ? tabl_block(cell)->size : 0;
}

// Works from the templates, so an initialised and an uninitialised table can be compared.
bool tabl_same_type(const DVAL* a, const DVAL* b) {
    const DVAL *ka = nullptr, *va = nullptr, *kb = nullptr, *vb = nullptr;
    tabl_templates(a, &ka, &va);
    tabl_templates(b, &kb, &vb);
    return dutl_same_type(ka, kb) && dutl_same_type(va, vb);
}

TABL* tabl_dup(MTXID parent, const TABL* src) {
    TABL* t = tabl_create(parent);
    if (t == nullptr) return nullptr;
    // tabl_create has already allocated first slots, and tidx_copy overwrites the pointer to them.
    // The index can be copied as it stands because the copied arrays keep every position.
    mtx_free(t->tmtx, t->index.slots);
    if (!tidx_copy(t->tmtx, &src->index, &t->index) || !dary_copy(t->tmtx, &src->keys, &t->keys) ||
        !dary_copy(t->tmtx, &src->values, &t->values) || !dutl_dup(t->tmtx, &src->dflt, &t->dflt)) {
        mtx_close(t->tmtx);
        return nullptr;
    }
    // The caches and lastdel keep their starting values from tabl_create.
    t->size = src->size;
    t->max = src->max;
    return t;
}

bool tabl_copy(MTXID mtx, const DVAL* src, DVAL* dst) {
    if (!is_init(src)) {
        *dst = *src;
        // Both cells may share the template pair, which the registry owns; only the owning context
        // differs.
        dval_set_utlval(dst, mtx);
        return true;
    }
    TABL* t = tabl_dup(mtx, tabl_block(src));
    if (t == nullptr) return false;
    *dst = *src;
    dval_set_utlval(dst, mtx);
    dval_set_ptrval(dst, t);
    return true;
}

namespace {

// The template pair of an uninitialised table.
const DVAL* table_template(const DVAL* cell) {
    return dval_get_block<DVAL>(cell);
}

}  // namespace

bool tabl_assign(DVAL* dst, DVAL* src, bool copy) {
    static constexpr ContOps ops{BT_TABLE, table_template, tabl_copy, tabl_reparent, tabl_destroy};
    return cont_assign(dst, src, copy, ops);
}

bool tabl_reparent(MTXID mtx, DVAL* cell) {
    TABL* t = tabl_block(cell);
    if (within(mtx, t->tmtx)) {
        // The new owner lies inside the table itself: copy instead.
        DVAL c{};
        if (!tabl_copy(mtx, cell, &c)) return false;
        tabl_destroy(cell);
        install(cell, &c);
        return true;
    }
    // No cell is copied: the whole table follows its context. utlval must name the same owner as
    // the context's parent.
    mtx_set_parent(mtx, t->tmtx);
    dval_set_utlval(cell, mtx);
    return true;
}

// An uninitialised cell has nothing to free, as its templates are the registry's. The cell keeps
// its INIT flag and old pointer, so the caller must overwrite it or drop it.
void tabl_destroy(DVAL* cell) {
    if (!is_init(cell) || cell->ptrval.ptr == nullptr) return;
    TABL* t = tabl_block(cell);
    // Needs the block and its arrays, so it has to precede the closing of the context.
    tabl_free_values(cell);
    t->signature = 0;
    mtx_close(t->tmtx);
}

// Releases what the cells hold but keeps the block and size; the cell must be an initialised
// table, or tabl_block asserts.
void tabl_free_values(DVAL* cell) {
    if (!dval_ptr_any()) return;
    TABL* t = tabl_block(cell);
    dutl_release(&t->values);
    dutl_release(&t->keys);
    dutl_release(&t->dflt);
}

DVAL* tabl_from_cpst(MTXID mtx, const DVAL* composite, const DVAL* target) {
    std::vector<const DVAL*> members;
    for (const DVAL* m = cpst_first(composite); m < cpst_end(composite); m = cpst_next(m)) {
        members.push_back(m);
    }
    if ((cpst_size(composite) - 1) % 2 != 0 || members.size() % 2 != 0) {
        EMI_PUSH(EMI_WARNING, MSG_TABLE_ODD_COUNT);
        return nullptr;
    }
    // A target without its templates comes only from damaged code.
    if (!is_init(target) && dval_get_block<DVAL>(target) == nullptr) {
        EMI_PUSH(EMI_WARNING, MSG_TABLE_CAST_MISMATCH);
        return nullptr;
    }
    const DVAL *k = nullptr, *v = nullptr;
    tabl_templates(target, &k, &v);
    // Every pair is checked before anything is built, so a mismatch leaves no partial table
    // behind.
    for (std::size_t i = 0; i < members.size(); i += 2) {
        if (!dutl_same_type(k, members[i]) || !dutl_same_type(v, members[i + 1])) {
            EMI_PUSH(EMI_WARNING, MSG_TABLE_CAST_MISMATCH);
            return nullptr;
        }
    }
    DVAL* t = dval_tmp(target);
    const DVAL* pair = dval_get_block<DVAL>(target);
    // An initialised target's pointer is a block, not a template pair, so the pair is interned
    // from its array templates.
    if (is_init(target)) pair = dutl_tmpl_intern(k, v);
    if (pair == nullptr) return nullptr;
    dval_set(t, BT_TABLE, F_ABSP, mtx, pair);
    if (!tabl_instantiate(t)) return nullptr;
    for (std::size_t i = 0; i < members.size(); i += 2) {
        // A repeated key finds the slot it made before, so the later value wins: 1, a, 1, b gives
        // one entry holding b.
        DVAL* slot = tabl_lookup(t, members[i], true);
        if (slot == nullptr || !dutl_assign(slot, const_cast<DVAL*>(members[i + 1]), true)) {
            tabl_destroy(t);
            return nullptr;
        }
    }
    return t;
}

int tabl_data_size(const DVAL* cell) {
    if (!is_init(cell)) return static_cast<int>(DVAL_FILE_SIZE);
    TABL* t = tabl_block(cell);
    // Added up in 64 bits, since the int sizes could overflow together, then capped at 0x7FFFFFFF.
    std::int64_t total = 48 + std::int64_t{dutl_data_size(&t->dflt)} + dutl_data_size(&t->keys) +
                         dutl_data_size(&t->values);
    return static_cast<int>(std::min<std::int64_t>(total, 0x7FFFFFFF));
}

void tabl_dump(const DVAL* cell, int depth, std::string& out) {
    if (!is_init(cell)) {
        const DVAL *k = nullptr, *v = nullptr;
        tabl_templates(cell, &k, &v);
        dutl_dump(k, depth + 1, out);
        dutl_dump(v, depth + 1, out);
        return;
    }
    TABL* t = tabl_block(cell);
    char line[160];
    // snprintf cuts the line at the buffer's size, so deep indentation cannot overrun it.
    std::snprintf(line, sizeof line, "%*s mtx = %d (%d), size = %d, max = %d, lastdel = %d\n",
                  depth * 2, "", t->tmtx, static_cast<int>(mtx_parent(t->tmtx)), t->size, t->max,
                  t->lastdel);
    out += line;
    dutl_dump(&t->dflt, depth + 1, out);
    dutl_dump(&t->keys, depth + 1, out);
    dutl_dump(&t->values, depth + 1, out);
}
