// Composites: bodies, member walks, copy, assignment, comparison, the cast
// to another composite type and their piece of the serialised form.
#include "tqc/value/cpst.h"

#include <cstdio>
#include <vector>

#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/value/dserial.h"
#include "tqc/value/dutl.h"
#include "tqc/value/dval_hooks.h"

namespace {

// A generic cell that currently holds a composite answers false: the walks treat it as one cell,
// with no body inline behind it.
bool is_comp_cell(const DVAL* c) {
    return !dval_is_generic(c) && dval_get_gnrcbt(c) == BT_COMP;
}

// Frees the members' storage: body cells other than composite cells (whose
// bodies are walked inline) that hold heap storage.
void free_members(DVAL* body, int n) {
    for (int j = 1; j < n; ++j) {
        DVAL* c = body + j;
        // An uninitialised array or table keeps its template in ptrval, not storage of its own, so
        // such cells are passed over; heap-typed generic cells go to dutl_free in either state.
        if (!is_comp_cell(c) && dval_is_heap_type(c) && (is_init(c) || dval_is_generic(c))) {
            dutl_free(c);
        }
    }
}

}  // namespace

DVAL* cpst_body(const DVAL* cell) {
    KIV_ASSERT(dval_get_gnrcbt(cell) == BT_COMP);
    KIV_ASSERT(is_init(cell));
    // A relative distance counts cells from the composite cell itself, so 1 is the cell right
    // behind it.
    DVAL* body =
        is_relp(cell) ? const_cast<DVAL*>(cell) + cell->ptrval.ival : dval_get_block<DVAL>(cell);
    KIV_NOT_NIL(body);
    KIV_ASSERT(dval_get_basetype(body) == BT_INTEGER);
    return body;
}

int cpst_size(const DVAL* cell) {
    return dval_get_ival(cpst_body(cell));
}

DVAL* cpst_next(const DVAL* member) {
    if (is_comp_cell(member) && is_relp(member)) {
        KIV_ASSERT(member->ptrval.ival == 1);
        // Steps over the composite cell and its body, count cell included: a member with two plain
        // members of its own has size 3, so the next one lies 4 cells on.
        return const_cast<DVAL*>(member) + 1 + cpst_size(member);
    }
    return const_cast<DVAL*>(member) + 1;
}

int cpst_compare(const DVAL* a, const DVAL* b) {
    // A composite without a value (a member of a damaged one) has no body:
    // it equals only another one without a value.
    if (!is_init(a) || !is_init(b)) return is_init(a) == is_init(b) ? DUTL_EQUAL : DUTL_UNEQUAL;
    // Repeats the lookup of cpst_body without its assertions, so that a damaged composite compares
    // unequal instead of ending in a fatal assertion.
    auto has_body = [](const DVAL* c) {
        const DVAL* body = is_relp(c) ? c + c->ptrval.ival : dval_get_block<DVAL>(c);
        return body != nullptr && dval_get_basetype(body) == BT_INTEGER;
    };
    if (!has_body(a) || !has_body(b)) return DUTL_UNEQUAL;
    if (cpst_size(a) != cpst_size(b)) return DUTL_UNEQUAL;
    const DVAL* x = cpst_first(a);
    const DVAL* y = cpst_first(b);
    for (const DVAL* end = cpst_end(a); x < end; x = cpst_next(x), y = cpst_next(y)) {
        // Both walks must stay at the same offset: cpst_next jumps over a whole body at an inline
        // composite cell, but moves one cell at a plain one.
        if (is_comp_cell(x) != is_comp_cell(y)) return DUTL_UNEQUAL;
        if (dutl_compare(x, y) != DUTL_EQUAL) return DUTL_UNEQUAL;
    }
    return DUTL_EQUAL;
}

bool cpst_copy_body(MTXID mtx, const DVAL* src, DVAL* result, DVAL* dest) {
    const DVAL* body = cpst_body(src);
    int n = cpst_size(src);
    DVAL* out = dest;
    if (out == nullptr) {
        out = static_cast<DVAL*>(mtx_alloc(mtx, static_cast<std::size_t>(n) * sizeof(DVAL)));
        if (out == nullptr) return false;
    }
    // After this the heap cells of out still point at src's storage, and the loop replaces them
    // one by one. It runs over all cells flat, so members of inline composites are copied in the
    // same pass and their composite cells need just the new context.
    dval_copy_cells(body, out, static_cast<std::size_t>(n));
    for (int j = 1; j < n; ++j) {
        DVAL* c = out + j;
        if (is_comp_cell(c)) {
            dval_set_utlval(c, mtx);
        } else if (dval_is_heap_type(c) && !dutl_dup(mtx, body + j, c)) {
            // Undo the copies made so far; the cells after j still alias src.
            free_members(out, j);
            if (dest == nullptr) mtx_free(mtx, out);
            return false;
        }
    }
    if (dest != nullptr) {
        // The distance 1 stored in result holds only when the body follows it directly.
        KIV_ASSERT(dest == result + 1);
        dval_set(result, BT_COMP, F_INIT | F_RELP, mtx, 1);
    } else {
        dval_set(result, BT_COMP, F_INIT | F_ABSP, mtx, out);
    }
    return true;
}

bool cpst_assign(DVAL* dst, const DVAL* src) {
    MTXID ctx = dst->utlval;
    if (!is_init(dst)) {
        KIV_ASSERT(ctx != MTXID_BAD);
        return cpst_copy_body(ctx, src, dst);
    }
    int n = cpst_size(src);
    // The compiler assigns only composites of one layout; damaged code may not.
    if (cpst_size(dst) != n) {
        EMI_PUSH(EMI_WARNING, MSG_COMPOSITE_CAST_SIZE);
        return false;
    }
    // Copy aside first, then free and overwrite: the source may share
    // nothing with the destination, but its members may be what we free.
    std::vector<DVAL> copy(static_cast<std::size_t>(n) + 1);
    // The buffer's first cell serves as the inline composite cell and the body starts behind it,
    // as cpst_copy_body requires of result and dest.
    if (!cpst_copy_body(ctx, src, copy.data(), copy.data() + 1)) return false;
    cpst_free(dst, false);
    // A plain cell copy: the storage behind the copied members passes to dst. Its body stays where
    // it is, so this works for an inline destination too.
    dval_copy_cells(copy.data() + 1, cpst_body(dst), static_cast<std::size_t>(n));
    return true;
}

void cpst_free(DVAL* cell, bool free_body) {
    DVAL* body = cpst_body(cell);
    int n = dval_get_ival(body);
    if (dval_ptr_any()) {
        // An inline body is part of a larger block, so its range is not invalidated here; what its
        // members hold is released either way.
        if (is_absp(cell)) dval_ptr_invalidate(body, body + n - 1);
        for (int j = 1; j < n; ++j) {
            if (!is_comp_cell(body + j)) dutl_release(body + j);
        }
    }
    free_members(body, n);
    // An inline body has no block of its own, so free_body has no effect on it.
    if (free_body && is_absp(cell)) mtx_free(cell->utlval, body);
}

DVAL* cpst_cast(MTXID mtx, DVAL* cell, const DVAL* target, bool copy) {
    int n = cpst_size(cell);
    if (n != cpst_size(target)) {
        EMI_PUSH(EMI_WARNING, MSG_COMPOSITE_CAST_SIZE);
        return nullptr;
    }
    const DVAL* a = cpst_body(cell);
    const DVAL* b = cpst_body(target);
    for (int j = 1; j < n; ++j) {
        // The walk is flat and includes the cells of inline bodies, so a nested composite at
        // another position shows up as BT_COMP against a different base type.
        if (dval_get_basetype(a + j) != dval_get_basetype(b + j)) {
            EMI_PUSH(EMI_WARNING, MSG_COMPOSITE_CAST_MISMATCH);
            return nullptr;
        }
    }
    if (!copy) return cell;
    DVAL* t = dval_tmp(cell);
    if (!cpst_copy_body(mtx, cell, t)) return nullptr;
    return t;
}

// Unlike cpst_cast, which compares base types alone, this hands every pair without a composite
// cell to dutl_same_type.
bool cpst_same_type(const DVAL* a, const DVAL* b) {
    int n = cpst_size(a);
    if (n != cpst_size(b)) return false;
    const DVAL* x = cpst_body(a);
    const DVAL* y = cpst_body(b);
    for (int j = 1; j < n; ++j) {
        if (is_comp_cell(x + j) || is_comp_cell(y + j)) {
            // Inline bodies are compared cell by cell in this same walk.
            if (dval_get_basetype(x + j) != dval_get_basetype(y + j)) return false;
        } else if (!dutl_same_type(x + j, y + j)) {
            return false;
        }
    }
    return true;
}

int cpst_data_size(const DVAL* cell) {
    // Summed in 64 bits and capped at the end, since the members together can exceed an int.
    std::int64_t total = 12 + std::int64_t{dutl_data_size(cpst_body(cell))};
    for (const DVAL* m = cpst_first(cell); m < cpst_end(cell); m = cpst_next(m)) {
        total += dutl_data_size(m);
    }
    return static_cast<int>(std::min<std::int64_t>(total, 0x7FFFFFFF));
}

void cpst_dump(const DVAL* cell, int depth, std::string& out) {
    dutl_dump(cpst_body(cell), depth + 1, out);
    for (const DVAL* m = cpst_first(cell); m < cpst_end(cell); m = cpst_next(m)) {
        dutl_dump(m, depth + 1, out);
    }
}

bool cpst_new_value(MTXID mtx, DVAL* cell, std::initializer_list<const DVAL*> members) {
    std::size_t n = 1;
    // One cell for a plain member, the composite cell plus its body for a composite one: an
    // integer and a composite of two integers give 1 + 1 + (1 + 3) = 6.
    for (const DVAL* m : members) n += is_comp_cell(m) ? 1 + cpst_size(m) : 1;
    KIV_ASSERT(n <= CPST_MAX_CELLS);
    auto* body = static_cast<DVAL*>(mtx_alloc(mtx, n * sizeof(DVAL)));
    if (body == nullptr) return false;
    dval_set(body, BT_INTEGER, F_INIT, MTXID_BAD, static_cast<std::int32_t>(n));
    std::size_t k = 1;
    for (const DVAL* m : members) {
        bool ok = is_comp_cell(m) ? cpst_copy_body(mtx, m, body + k, body + k + 1)
                                  : dutl_dup(mtx, m, body + k);
        if (!ok) {
            // Just the cells before k own finished copies. A composite that failed at k has
            // already undone its own part, and the cells behind it were not written.
            free_members(body, static_cast<int>(k));
            mtx_free(mtx, body);
            return false;
        }
        // Must advance by what the first loop counted, or the members would not fit the block.
        k += is_comp_cell(m) ? 1 + cpst_size(m) : 1;
    }
    dval_set(cell, BT_COMP, F_INIT | F_ABSP, mtx, body);
    return true;
}

// ---- serialised form ---------------------------------------------------------

bool cpst_dval2asc(DvalWriter& wr, const DVAL* cell) {
    wr.put('p');
    // The count cell is left out but the cells of inline bodies are included: an integer and a
    // composite of two integers, a body of 6 cells, is written with the count 5, and the inner
    // composite with 2.
    wr.put_int(cpst_size(cell) - 1);
    for (const DVAL* m = cpst_first(cell); wr.ok() && m < cpst_end(cell); m = cpst_next(m)) {
        if (is_comp_cell(m)) {
            // The result can be dropped because the loop condition tests wr.ok() before the next
            // member.
            cpst_dval2asc(wr, m);
        } else {
            dutl_write(wr, m);
        }
    }
    return wr.ok();
}

namespace {

// Reads the members of a body whose count cell is body[0] (already set),
// n cells after it.
bool read_members(DvalReader& rd, MTXID mtx, DVAL* body, std::int64_t n) {
    std::int64_t k = 1;
    while (k <= n) {
        if (rd.peek() == 'p') {
            std::int64_t used = 0;
            // The nested composite may use what is left of this body. With n = 5 and k = 2 that is
            // 4 cells, enough for its composite cell, count cell and two members; k then becomes 6
            // and the loop ends.
            if (!cpst_read_inline(rd, mtx, body + k, n + 1 - k, &used)) return false;
            k += used;
        } else {
            // Cleared first, so that the cell's type bits do not depend on what the memory held
            // before.
            body[k].type = 0;
            if (!dutl_read(rd, mtx, body + k)) return false;
            ++k;
        }
    }
    return true;
}

// "p" and the count of cells after the count cell, at most max.
bool read_head(DvalReader& rd, std::int64_t max, std::int64_t* n) {
    if (!rd.take('p') || !rd.read_count(CPST_MAX_CELLS - 1, n))
        return serial_fail(MSG_COMPOSITE_FORMAT);
    // Each cell of a body takes at least one character.
    if (*n > max || static_cast<std::size_t>(*n) > rd.left())
        return serial_fail(MSG_COMPOSITE_FORMAT);
    return true;
}

}  // namespace

bool cpst_read_inline(DvalReader& rd, MTXID mtx, DVAL* cells, std::int64_t room,
                      std::int64_t* used) {
    if (!serial_enter(rd, MSG_COMPOSITE_FORMAT)) return false;
    std::int64_t n = 0;
    // Two cells of the room go to the composite cell and the count cell. A room of 1 gives the
    // maximum -1, which even an empty composite exceeds.
    bool ok = read_head(rd, room - 2, &n);
    if (ok) {
        cells[0].type = 0;
        dval_set(cells, BT_COMP, F_INIT | F_RELP, mtx, 1);
        cells[1].type = 0;
        // The stored count includes the count cell itself, the serialised one does not, hence n +
        // 1.
        dval_set(cells + 1, BT_INTEGER, F_INIT, MTXID_BAD, static_cast<std::int32_t>(n + 1));
        ok = read_members(rd, mtx, cells + 1, n);
        *used = n + 2;
    }
    // Reached after success and failure alike, so that each serial_enter that succeeded is paired.
    serial_leave(rd);
    return ok;
}

bool cpst_asc2dval(DvalReader& rd, MTXID mtx, DVAL* cell) {
    if (!serial_enter(rd, MSG_COMPOSITE_FORMAT)) return false;
    std::int64_t n = 0;
    bool ok = read_head(rd, CPST_MAX_CELLS - 1, &n);
    DVAL* body = nullptr;
    if (ok) {
        body = static_cast<DVAL*>(mtx_alloc(mtx, static_cast<std::size_t>(n + 1) * sizeof(DVAL)));
        ok = body != nullptr;
    }
    if (ok) {
        body->type = 0;
        dval_set(body, BT_INTEGER, F_INIT, MTXID_BAD, static_cast<std::int32_t>(n + 1));
        // The cell is set after the last member has been read, so a damaged form leaves it as it
        // was.
        ok = read_members(rd, mtx, body, n);
        if (ok) {
            dval_set(cell, BT_COMP, F_INIT | F_ABSP, mtx, body);
        } else {
            mtx_free(mtx, body);
        }
    }
    serial_leave(rd);
    return ok;
}
