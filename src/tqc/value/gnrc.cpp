// Generic values: copy, assignment, clearing, the cast to a plain type and
// their piece of the serialised form.
#include "tqc/value/gnrc.h"

#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/value/dserial.h"
#include "tqc/value/dutl.h"

namespace {

// The held value as a plain cell of its type.
DVAL plain(const DVAL* cell) {
    DVAL p = *cell;
    dval_set_generic(&p, false);
    return p;
}

}  // namespace

bool gnrc_copy(MTXID mtx, const DVAL* src, DVAL* dst) {
    DVAL p = plain(src);
    DVAL copy{};
    if (!dutl_dup(mtx, &p, &copy)) return false;
    *dst = copy;
    dval_set_generic(dst, true);
    dval_set_utlval(dst, mtx);
    return true;
}

bool gnrc_assign(DVAL* dst, DVAL* src, bool copy) {
    // A generic made from a scalar may have no context yet; only a heap
    // value needs one, and then the source's serves.
    MTXID ctx = dst->utlval != MTXID_BAD ? dst->utlval : src->utlval;
    DVAL p = plain(src);
    KIV_ASSERT(ctx != MTXID_BAD || (!dval_is_heap_type(&p) && dval_get_gnrcbt(&p) != BT_COMP));
    // Prepare the new value before the old one goes: the source may live
    // inside what the destination holds. Inline composites address their
    // body from the cell: use a plain copy only of a generic source.
    DVAL* from = dval_is_generic(src) ? &p : src;
    DVAL value{};
    if (copy) {
        if (!dutl_dup(ctx, from, &value)) return false;
    } else {
        if (!dutl_move(ctx, from, &value)) return false;
        if (from == &p) dval_set_ptrval(src, p.ptrval);
    }
    DVAL old = plain(dst);
    dutl_release(&old);
    dutl_free(&old);
    std::uint32_t filler = dst->type & 0xFFFFu;
    *dst = value;
    dst->type = (dst->type & ~0xFFFFu) | filler;
    dval_set_generic(dst, true);
    dval_set_utlval(dst, ctx);
    return true;
}

void gnrc_clear(DVAL* cell) {
    DVAL old = plain(cell);
    dutl_release(&old);
    dutl_free(&old);
    dval_set_gnrcbt(cell, BT_VOID);
    dval_set_ptrval(cell, 0);
}

DVAL* gnrc_cast(MTXID mtx, DVAL* cell, const DVAL* target, bool copy) {
    if (gnrc_is_unassigned(cell)) {
        EMI_PUSH(EMI_WARNING, MSG_GENERIC_UNASSIGNED);
        return nullptr;
    }
    DVAL p = plain(cell);
    if (!dutl_same_type(&p, target)) {
        EMI_PUSH(EMI_WARNING, MSG_GENERIC_CAST_MISMATCH);
        return nullptr;
    }
    if (!copy) {
        dval_set_generic(cell, false);
        return cell;
    }
    DVAL* t = dval_tmp(&p);
    if (!dutl_dup(mtx, &p, t)) return nullptr;
    return t;
}

// ---- serialised form ---------------------------------------------------------

bool gnrc_dval2asc(DvalWriter& wr, const DVAL* cell) {
    if (gnrc_is_unassigned(cell) && !is_init(cell)) {
        wr.put('O');
        return wr.ok();
    }
    wr.put('o');
    DVAL p = plain(cell);
    return dutl_write(wr, &p);
}

bool gnrc_asc2dval(DvalReader& rd, MTXID mtx, DVAL* cell) {
    if (*rd.p++ == 'O') {
        dval_set(cell, BT_GENERIC, 0, mtx, 0);
        return true;
    }
    // A generic holds a plain value: "oo" has no meaning.
    if (rd.peek() == 'o' || rd.peek() == 'O') return serial_fail(MSG_SERIAL_FORMAT);
    if (!serial_enter(rd, MSG_SERIAL_FORMAT)) return false;
    bool ok = dutl_read(rd, mtx, cell);
    serial_leave(rd);
    if (!ok) return false;
    dval_set_generic(cell, true);
    dval_set_utlval(cell, mtx);
    return true;
}
