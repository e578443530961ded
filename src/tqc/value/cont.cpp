// Steps shared by the two container types, arrays and tables.
#include "tqc/value/cont.h"

#include "platform/assert.h"

void cont_install(DVAL* cell, const DVAL* t, int bt) {
    dval_set_utlval(cell, t->utlval);
    dval_set_ptrval(cell, t->ptrval);
    dval_set_gnrcbt(cell, bt);
    dval_set_flags(cell, (dval_get_flags(cell) | F_INIT | F_ABSP) & ~(F_RELP | F_SINX));
}

bool cont_assign(DVAL* dst, DVAL* src, bool copy, const ContOps& ops) {
    MTXID ctx = dst->utlval;
    KIV_ASSERT(ctx != MTXID_BAD);
    if (!is_init(src)) {
        const DVAL* tmpl = ops.template_of(src);
        if (is_init(dst)) ops.destroy(dst);
        dval_set_ptrval(dst, tmpl);
        dval_set_flags(dst, (dval_get_flags(dst) | F_ABSP) & ~(F_INIT | F_RELP | F_SINX));
        return true;
    }
    if (is_init(dst) && dst->ptrval.ptr == src->ptrval.ptr) return true;
    DVAL t{};
    if (copy) {
        // The copy is made before the destination goes: the source may be
        // one of its elements.
        if (!ops.copy(ctx, src, &t)) return false;
    } else {
        if (!ops.reparent(ctx, src)) return false;
        t = *src;
        dval_set_ptrval(src, 0);
    }
    if (is_init(dst)) ops.destroy(dst);
    cont_install(dst, &t, ops.basetype);
    return true;
}
