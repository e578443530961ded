// Value utilities: comparison, deep copy, assignment, moves, freeing and
// pointer release, type tests, type names, sizes and dumps. Each dispatches
// on the base type and hands containers to their own module.
#include "tqc/value/dutl.h"

#include <cmath>
#include <cstring>

#include "platform/assert.h"
#include "tqc/value/bnry.h"
#include "tqc/value/cpst.h"
#include "tqc/value/dary.h"
#include "tqc/value/dval_hooks.h"
#include "tqc/value/gnrc.h"
#include "tqc/value/tabl.h"

namespace {

// The copy is shallow: it shares any heap block with the original, so only one of the two may be
// used to free it. Clearing the marker on the copy leaves the original cell generic.
DVAL plain(const DVAL* cell) {
    DVAL p = *cell;
    dval_set_generic(&p, false);
    return p;
}

// The cell itself, or for a generic cell a plain copy in tmp. Inline
// composites address their body relative to the cell, so only generic cells
// (whose composites always have a body block) are ever copied.
const DVAL* held(const DVAL* cell, DVAL& tmp) {
    // The result points either at the caller's cell or at tmp, so tmp must outlive every use of
    // it.
    if (!dval_is_generic(cell)) return cell;
    tmp = plain(cell);
    return &tmp;
}

// Initialisation is not tested here; dutl_compare has settled it before it calls. A cell without a
// block reads as an empty view whose data pointer is null.
std::string_view string_of(const DVAL* d) {
    const DSTR* s = dval_get_block<DSTR>(d);
    return s != nullptr ? dstr_view(s) : std::string_view();
}

std::string_view bytes_of(const DVAL* d) {
    const BNRY* b = dval_get_block<BNRY>(d);
    return b != nullptr ? bnry_view(b) : std::string_view();
}

// Both tests fail for a NaN, which would come out as DUTL_EQUAL, so float callers must filter NaN
// first.
int order(auto a, auto b) {
    return a < b ? DUTL_LESS : a > b ? DUTL_GREATER : DUTL_EQUAL;
}

// A string or binary cell gets its own copy of the block in mtx.
template <class Block, class Dup>
bool dup_block(MTXID mtx, const DVAL* src, DVAL* dst, Dup dup) {
    const Block* from = is_init(src) ? dval_get_block<Block>(src) : nullptr;
    Block* copy = nullptr;
    // The copy is made before dst is touched, so running out of memory leaves the destination as
    // it was.
    if (from != nullptr && (copy = dup(mtx, from)) == nullptr) return false;
    // The low 16 bits of the type word belong to the destination cell and survive the copy; the
    // rest comes from src. With src type 0xAAAA1111 and dst type 0xBBBB2222 the result is
    // 0xAAAA2222.
    std::uint32_t filler = dst->type & 0xFFFFu;
    *dst = *src;
    dst->type = (src->type & ~0xFFFFu) | filler;
    // The owner is set even when there was no block to copy, so an uninitialised or blockless cell
    // still names mtx as its context.
    dval_set_utlval(dst, mtx);
    if (from != nullptr) dval_set_ptrval(dst, copy);
    return true;
}

}  // namespace

int dutl_compare(const DVAL* a, const DVAL* b) {
    bool ia = is_init(a), ib = is_init(b);
    // Initialisation is decided before types: two uninitialised cells are equal even when their
    // types differ, and an initialised one never equals an uninitialised one.
    if (!ia && !ib) return DUTL_EQUAL;
    if (ia != ib) return DUTL_UNEQUAL;
    // A generic cell compares by the value it holds, so a generic integer 5 equals a plain integer
    // 5. Both cells lose the marker in held, so the recursion goes one level deep and never
    // returns to this branch.
    if (dval_is_generic(a) || dval_is_generic(b)) {
        if (dval_get_gnrcbt(a) != dval_get_gnrcbt(b)) return DUTL_UNEQUAL;
        DVAL ta, tb;
        return dutl_compare(held(a, ta), held(b, tb));
    }
    int bt = dval_get_gnrcbt(a);
    KIV_ASSERT(bt != BT_BAD && bt != BT_POINTER);
    if (bt != dval_get_gnrcbt(b)) return DUTL_UNEQUAL;
    switch (bt) {
        case BT_BOOLEAN:
            // Any nonzero word counts as true, so 1 and 5 are equal. Booleans that differ have no
            // order.
            return (a->ptrval.ival != 0) == (b->ptrval.ival != 0) ? DUTL_EQUAL : DUTL_UNEQUAL;
        case BT_FLOAT: {
            float x = dval_get_float(a), y = dval_get_float(b);
            // A NaN is unequal to everything, itself included.
            if (std::isnan(x) || std::isnan(y)) return DUTL_UNEQUAL;
            return order(x, y);
        }
        case BT_STRING: {
            std::string_view x = string_of(a), y = string_of(b);
            std::size_t n = std::min(x.size(), y.size());
            // An empty view may carry a null data pointer, which memcmp must not be given, hence
            // the test for n == 0. When the common part matches, the length decides: "ab" against
            // "abc" compares two bytes, finds them equal, and gives DUTL_LESS because 2 < 3.
            int c = n == 0 ? 0 : std::memcmp(x.data(), y.data(), n);
            return c != 0 ? (c < 0 ? DUTL_LESS : DUTL_GREATER) : order(x.size(), y.size());
        }
        case BT_ARRAY:
            return dary_compare(a, b);
        case BT_TABLE:
            // Initialised tables have no equality at all: even a table compared with itself gives
            // DUTL_UNEQUAL.
            return DUTL_UNEQUAL;
        case BT_COMP:
            return cpst_compare(a, b);
        case BT_VOID:
            return DUTL_EQUAL;
        case BT_BINARY:
            return bytes_of(a) == bytes_of(b) ? DUTL_EQUAL : DUTL_UNEQUAL;
        default:
            KIV_ASSERT(is_integral(bt));
            return order(a->ptrval.ival, b->ptrval.ival);
    }
}

bool dutl_dup(MTXID mtx, const DVAL* src, DVAL* dst) {
    // This must come before the switch, because dval_get_gnrcbt reports the held type and would
    // send a generic cell down the path for plain ones.
    if (dval_is_generic(src)) return gnrc_copy(mtx, src, dst);
    switch (dval_get_gnrcbt(src)) {
        case BT_STRING:
            return dup_block<DSTR>(mtx, src, dst, dstr_dup);
        case BT_BINARY:
            return dup_block<BNRY>(mtx, src, dst, bnry_dup);
        case BT_ARRAY:
            return dary_copy(mtx, src, dst);
        case BT_TABLE:
            return tabl_copy(mtx, src, dst);
        case BT_COMP:
            // An uninitialised composite has no body to copy, so its words are enough.
            if (!is_init(src)) {
                *dst = *src;
                return true;
            }
            return cpst_copy_body(mtx, src, dst);
        default:
            *dst = *src;
            return true;
    }
}

bool dutl_assign(DVAL* dst, DVAL* src, bool copy) {
    // Assigning a cell to itself must stop here, before a type's own routine can treat the
    // destination's old value and the source as two separate things.
    if (dst == src) return true;
    if (dval_is_generic(dst)) return gnrc_assign(dst, src, copy);
    switch (dval_get_gnrcbt(dst)) {
        case BT_STRING:
            return dstr_assign(dst, src, copy);
        case BT_ARRAY:
            return dary_assign(dst, src, copy);
        case BT_TABLE:
            return tabl_assign(dst, src, copy);
        case BT_BINARY:
            return bnry_assign(dst, src, copy);
        case BT_COMP:
            return cpst_assign(dst, src);
        default:
            *dst = *src;
            return true;
    }
}

bool dutl_move(MTXID mtx, DVAL* src, DVAL* dst) {
    // The last step clears src's pointer after dst is written; with one cell in both roles that
    // would wipe the value just stored.
    KIV_ASSERT(src != dst);
    bool generic = dval_is_generic(src);
    // The usual move, of a text whose block already lives in mtx (a
    // result taken within the context it was made in), hands the cell on
    // as it stands, generic marker and all.
    const int bt = dval_get_gnrcbt(src);
    // The test looks only at type and owner, so an uninitialised text cell that already names mtx
    // takes this path too.
    if ((bt == BT_STRING || bt == BT_BINARY) && src->utlval == mtx) {
        *dst = *src;
        if (is_absp(src)) dval_set_ptrval(src, 0);
        return true;
    }
    // The work is done on a local copy and dst is written only at the end, so each failure return
    // leaves dst untouched.
    DVAL v = plain(src);
    switch (dval_get_gnrcbt(&v)) {
        case BT_STRING:
        case BT_BINARY:
            // A block already in mtx stays where it is.
            if (is_init(&v) && v.ptrval.ptr != nullptr && v.utlval != mtx &&
                !mtx_move(mtx, v.utlval, v.ptrval.ptr)) {
                return false;
            }
            dval_set_utlval(&v, mtx);
            break;
        case BT_ARRAY:
            if (is_init(&v) && v.ptrval.ptr != nullptr && !dary_reparent(mtx, &v)) return false;
            dval_set_utlval(&v, mtx);
            break;
        case BT_TABLE:
            if (is_init(&v) && v.ptrval.ptr != nullptr && !tabl_reparent(mtx, &v)) return false;
            dval_set_utlval(&v, mtx);
            break;
        case BT_COMP:
            if (is_init(&v)) {
                DVAL copy{};
                DVAL tmp;
                // The body must be reached through src, or through held's copy for a generic cell,
                // and not through v: v is a copy at another address, and an inline body is found
                // relative to its cell.
                DVAL* from = const_cast<DVAL*>(held(src, tmp));
                if (!cpst_copy_body(mtx, from, &copy)) return false;
                // The old body goes only after the copy has succeeded; a failed copy leaves the
                // source whole.
                cpst_free(from, true);
                v = copy;
            }
            break;
        default:
            break;
    }
    // plain dropped the marker, so it is put back here. A generic cell names mtx as its owner even
    // when it holds a scalar, which the switch above leaves alone.
    if (generic) {
        dval_set_generic(&v, true);
        dval_set_utlval(&v, mtx);
    }
    *dst = v;
    if (is_absp(src)) dval_set_ptrval(src, 0);
    return true;
}

void dutl_free(DVAL* cell) {
    // Freeing goes through a plain copy, so whatever the container modules write to their cell
    // does not reach the generic one.
    if (dval_is_generic(cell)) {
        DVAL p = plain(cell);
        dutl_free(&p);
        return;
    }
    if (!is_init(cell)) return;
    switch (dval_get_gnrcbt(cell)) {
        case BT_STRING:
        case BT_BINARY:
            if (cell->ptrval.ptr != nullptr) mtx_free(cell->utlval, cell->ptrval.ptr);
            break;
        case BT_ARRAY:
            dary_destroy(cell);
            break;
        case BT_TABLE:
            tabl_destroy(cell);
            break;
        case BT_COMP:
            // A relative composite has an inline body, so its pointer word cannot tell whether
            // there is anything to free; only the absolute form is tested for null.
            if (is_relp(cell) || cell->ptrval.ptr != nullptr) cpst_free(cell, true);
            break;
        default:
            break;
    }
}

void dutl_release(const DVAL* cell) {
    // With no executor pointers outstanding there is nothing to invalidate, and the walk through
    // nested values is skipped.
    if (!dval_ptr_any() || !is_init(cell)) return;
    DVAL tmp;
    DVAL* p = const_cast<DVAL*>(held(cell, tmp));
    if (p->ptrval.ptr == nullptr && !is_relp(p)) return;
    switch (dval_get_gnrcbt(p)) {
        case BT_ARRAY:
            dary_free_elems(p);
            break;
        case BT_TABLE:
            tabl_free_values(p);
            break;
        case BT_COMP: {
            DVAL* body = cpst_body(p);
            int n = dval_get_ival(body);
            // The first body cell holds the cell count, itself included: for n = 3 the range is
            // body to body + 2, and the loop below visits cells 1 and 2.
            if (is_absp(p)) dval_ptr_invalidate(body, body + n - 1);
            for (int j = 1; j < n; ++j) {
                // A plain nested composite is passed over, since its inline cells lie in the run
                // this loop already walks. A generic one has a body block of its own and needs the
                // recursive call.
                if (dval_get_gnrcbt(body + j) != BT_COMP || dval_is_generic(body + j)) {
                    dutl_release(body + j);
                }
            }
            break;
        }
        default:
            break;
    }
}

bool dutl_is_type(const DVAL* cell, int type, int elem_type) {
    // The base type of a generic cell is BT_GENERIC, not the held type: a generic integer fails
    // for BT_INTEGER and passes for BT_GENERIC with elem_type BT_INTEGER. For types other than
    // these two, elem_type is ignored.
    if (dval_get_basetype(cell) != type) return false;
    if (type == BT_ARRAY) return dary_elem_basetype(cell) == elem_type;
    if (type == BT_GENERIC) return dval_get_gnrcbt(cell) == elem_type;
    return true;
}

bool dutl_same_type(const DVAL* a, const DVAL* b) {
    int bt = dval_get_basetype(a);
    if (bt != dval_get_basetype(b)) return false;
    switch (bt) {
        case BT_ARRAY:
            return dary_same_type(a, b);
        case BT_TABLE:
            return tabl_same_type(a, b);
        case BT_COMP:
            return cpst_same_type(a, b);
        // Two generic cells count as the same type whatever they hold.
        default:
            return true;
    }
}

namespace {

void type_name(const DVAL* cell, bool outer, std::string& out) {
    DVAL tmp;
    // Only the outermost cell is looked through to its held type. Nested cells stand for declared
    // types, so a generic element is named as generic.
    const DVAL* p = outer ? held(cell, tmp) : cell;
    int bt = dval_get_basetype(p);
    out += decl_basetype_name(bt);
    switch (bt) {
        case BT_ARRAY:
            out += '(';
            type_name(dary_template(p), false, out);
            out += ')';
            break;
        case BT_TABLE: {
            const DVAL *k = nullptr, *v = nullptr;
            tabl_templates(p, &k, &v);
            out += '(';
            type_name(k, false, out);
            out += ',';
            type_name(v, false, out);
            out += ')';
            break;
        }
        case BT_COMP: {
            out += '(';
            // cpst_next steps from member to member, so a nested composite is written once, by the
            // recursive call, with its own parentheses.
            for (const DVAL* m = cpst_first(p); m < cpst_end(p); m = cpst_next(m)) {
                if (m != cpst_first(p)) out += ',';
                type_name(m, false, out);
            }
            out += ')';
            break;
        }
        default:
            break;
    }
}

}  // namespace

std::string dutl_type_name(const DVAL* cell) {
    std::string s;
    type_name(cell, true, s);
    return s;
}

int dutl_data_size(const DVAL* cell) {
    DVAL tmp;
    const DVAL* p = held(cell, tmp);
    switch (dval_get_gnrcbt(p)) {
        case BT_STRING:
            return dstr_data_size(p);
        case BT_BINARY:
            return bnry_data_size(p);
        case BT_ARRAY:
            return dary_data_size(p);
        case BT_TABLE:
            return tabl_data_size(p);
        case BT_COMP:
            // Without a value there is no body to add up, so only the cell itself counts.
            return is_init(p) ? cpst_data_size(p) : static_cast<int>(DVAL_FILE_SIZE);
        default:
            return static_cast<int>(DVAL_FILE_SIZE);
    }
}

void dutl_dump(const DVAL* cell, int depth, std::string& out) {
    // The original cell is dumped, marker included, before the plain copy is used to reach the
    // contents.
    dval_dump(cell, depth, out);
    DVAL tmp;
    const DVAL* p = held(cell, tmp);
    switch (dval_get_gnrcbt(p)) {
        case BT_STRING:
            dstr_dump(p, depth + 1, out);
            break;
        case BT_BINARY:
            bnry_dump(p, depth + 1, out);
            break;
        case BT_ARRAY:
            dary_dump(p, depth + 1, out);
            break;
        case BT_TABLE:
            tabl_dump(p, depth + 1, out);
            break;
        case BT_COMP:
            if (is_init(p)) cpst_dump(p, depth + 1, out);
            break;
        default:
            break;
    }
}
