// Stack and push instructions: POP, PUSH, IPUSH, PPUSH, FPUSH, LPUSH,
// CPUSH, SPUSH, MKCOMP, APUSH, RPUSH.
#include "emi/emi.h"
#include "tqc/exec/xcore.h"
#include "tqc/value/dary.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"
#include "tqc/value/tabl.h"

// The stack's own copy of a pushed value. A string pushed by value is most
// often the left side of a concatenation that grows it at once: room for
// its length again saves moving it on that append.
bool exec_push_copy(MTXID mtx, const DVAL* src, DVAL* dst) {
    const DSTR* from = dval_get_basetype(src) == BT_STRING && is_init(src) && is_absp(src)
                           ? dval_get_block<DSTR>(src)
                           : nullptr;
    if (from == nullptr) return dutl_dup(mtx, src, dst);
    DSTR* d = dstr_dup_room(mtx, from, static_cast<std::size_t>(dstr_length(from)));
    if (d == nullptr) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_NO_SWAP);
        return false;
    }
    exec_copy_cell(dst, src);
    dst->utlval = mtx;
    dst->ptrval = dw_ptr(d);
    return true;
}

namespace {

int op_pop(XCON* x) {
    int n = x->pc->count + 1;
    if (n > exec_depth(x)) return exec_bad_code(x);
    // Popped values are consumed: what they own goes at once, so that a
    // loop of expression statements runs in constant memory.
    exec_pop(x->xstk, n);
    exec_next(x);
    return 1;
}

// The usual push of a text by value: a string of a frame cell or among the
// module's constants, copied with room, without the general operand
// decoding. False, changing nothing, for every other shape.
bool push_text(XCON* x, int* result) {
    const INST* in = x->pc;
    XSTK* s = x->xstk;
    const DVAL* src = nullptr;
    if (in->admode == (AMT_FRAME << 4)) {
        // Wide, as in the decoder: a damaged operand may lie anywhere in 32 bits.
        const std::int64_t at =
            std::int64_t{x->frame == XSTKPTR_BAD ? XSTK_INDEX_BASE + s->size - 1 : x->frame} +
            in->operand;
        if (at < XSTK_INDEX_BASE || at - XSTK_INDEX_BASE >= s->size) return false;
        src = s->cells + (at - XSTK_INDEX_BASE);
    } else if (in->admode == (AMT_SEGMENT << 4) && (in->operand >> 16) == OSID_DVAL) {
        src = static_cast<const DVAL*>(omgr_loaded_elmt(x->oset, x->modid, in->operand));
    }
    constexpr std::uint32_t mask = 0xFF800000u | DVAL_INIT | DVAL_ABSP | DVAL_RELP;
    constexpr std::uint32_t want = (std::uint32_t{BT_STRING} << 24) | DVAL_INIT | DVAL_ABSP;
    if (src == nullptr || (src->type & mask) != want || src->ptrval.ptr == nullptr ||
        s->size + 1 >= XSTK_LIMIT)
        return false;
    MTXID mtx = exec_mtx(x);
    if (mtx == MTXID_BAD) return false;
    DVAL copy{};
    if (!exec_push_copy(mtx, src, &copy)) {
        *result = 0;
        return true;
    }
    exec_copy_cell(s->cells + s->size++, &copy);
    exec_next(x);
    *result = 1;
    return true;
}

// The usual read of an entry of a module's table, t[key] with the key on
// top of the stack (a value, or a reference to one on the stack): the
// general path's effect, messages and order included, without its operand
// decoding. False, changing nothing, for every other shape; true with the
// handler's result once the entry was looked up.
bool push_table_entry(XCON* x, int* result) {
    const INST* in = x->pc;
    if (in->admode != ((AMT_SEGMENT << 4) | AM_INX) || (in->operand >> 16) != OSID_DVAL ||
        exec_depth(x) < 1)
        return false;
    auto* t = static_cast<DVAL*>(omgr_loaded_elmt(x->oset, x->modid, in->operand));
    constexpr std::uint32_t kTable = (std::uint32_t{BT_TABLE} << 24) | DVAL_INIT;
    if (t == nullptr || (t->type & (0xFF800000u | DVAL_INIT)) != kTable) return false;
    XSTK* s = x->xstk;
    const DVAL* key = xstk_top_value(s);
    if (key == nullptr) return false;
    if (!is_init(key) ||
        dval_get_basetype(key) != dval_get_basetype(dary_template(&tabl_block(t)->keys)))
        return false;
    *result = 0;
    // A missing key fails with the table's message, the key left in place.
    const DVAL* entry = tabl_lookup(t, key, false);
    if (entry == nullptr) return true;
    exec_pop(s, 1);
    if (!is_init(entry)) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_UNINIT);
        return true;
    }
    DVAL copy{};
    if (is_scalar(dval_get_gnrcbt(entry)) && !dval_is_generic(entry)) {
        exec_copy_cell(&copy, entry);
    } else {
        MTXID mtx = exec_mtx(x);
        if (mtx == MTXID_BAD || !exec_push_copy(mtx, entry, &copy)) return true;
    }
    if (!exec_push(x, &copy)) {
        exec_free_cell(&copy);
        return true;
    }
    exec_next(x);
    *result = 1;
    return true;
}

int op_push(XCON* x) {
    if (int result; push_text(x, &result)) return result;
    if (int result; push_table_entry(x, &result)) return result;
    OPDESC op;
    if (!exec_operand(&op, x, x->pc, true, false)) return 0;
    DVAL copy{};
    const int bt = dval_get_gnrcbt(op.dval);
    if (op.consumed || (is_scalar(bt) && !dval_is_generic(op.dval))) {
        exec_copy_cell(&copy, op.dval);  // a popped value or a scalar needs no deep copy
    } else {
        MTXID mtx = exec_mtx(x);
        if (mtx == MTXID_BAD || !exec_push_copy(mtx, op.dval, &copy)) return 0;
    }
    if (!exec_push(x, &copy)) {
        exec_free_cell(&copy);
        return 0;
    }
    exec_next(x);
    return 1;
}

// The usual reference push: a variable of the frame or a cell among the
// module's data that holds a value of a reference type, pushed as the
// pointer the general path makes, without its operand decoding. False,
// changing nothing, for every other shape.
bool push_reference_in_place(XCON* x, bool write, int* result) {
    const INST* in = x->pc;
    XSTK* s = x->xstk;
    if (s->size + 1 >= XSTK_LIMIT) return false;
    const DVAL* c = nullptr;
    DVAL p{};
    if (in->admode == (AMT_FRAME << 4)) {
        // Wide, as in the decoder: a damaged operand may lie anywhere in 32 bits.
        std::int64_t at =
            std::int64_t{x->frame == XSTKPTR_BAD ? XSTK_INDEX_BASE + s->size - 1 : x->frame} +
            in->operand - XSTK_INDEX_BASE;
        if (at < 0 || at >= s->size) return false;
        c = s->cells + at;
        // A parameter by reference to a cell of the stack: its target, as
        // the decoder follows one pointer.
        if (is_relp(c) && is_init(c) && dval_get_gnrcbt(c) == BT_POINTER && !dval_is_generic(c)) {
            at += c->ptrval.ival;
            if (at < 0 || at >= s->size) return false;
            c = s->cells + at;
        }
        dval_set(&p, BT_POINTER, F_INIT | F_RELP, MTXID_BAD,
                 static_cast<std::int32_t>(at - s->size));
    } else if (in->admode == (AMT_SEGMENT << 4) && (in->operand >> 16) == OSID_DVAL) {
        c = static_cast<const DVAL*>(omgr_loaded_elmt(x->oset, x->modid, in->operand));
        if (c == nullptr) return false;
        dval_set(&p, BT_POINTER, F_INIT | F_SINX, x->modid, in->operand);
    } else {
        return false;
    }
    // A pointer is followed and an uninitialised cell refused by the decoder.
    if ((dval_get_gnrcbt(c) == BT_POINTER && !dval_is_generic(c)) || (!write && !is_init(c)) ||
        !exec_is_reference_type(dval_get_gnrcbt(c)))
        return false;
    exec_copy_cell(s->cells + s->size++, &p);
    exec_next(x);
    *result = 1;
    return true;
}

// IPUSH and PPUSH: values of the reference types go by pointer, the rest by
// their words.
int push_reference(XCON* x, bool write) {
    if (int result; push_reference_in_place(x, write, &result)) return result;
    OPDESC op;
    if (!exec_operand(&op, x, x->pc, true, write)) return 0;
    bool ok;
    if (op.loc != OL_IMMEDIATE && !op.consumed && exec_is_reference_type(dval_get_gnrcbt(op.dval)))
        ok = exec_push_pointer(x, &op, false);
    else
        ok = exec_push(x, op.dval);
    if (!ok) return 0;
    exec_next(x);
    return 1;
}

int op_ipush(XCON* x) {
    return push_reference(x, true);
}
int op_ppush(XCON* x) {
    return push_reference(x, false);
}

// Pushes n module cells from the operand on: the activation's own copies.
int push_segment_cells(XCON* x, const OPDESC& op, int n) {
    if (op.loc != OL_SEGMENT || n < 0) return exec_bad_code(x);
    OSEG* seg = omgr_get_segment(x->oset, op.modid, OSID_DVAL);
    if (seg == nullptr) return 0;
    if ((op.oseginx & 0xFFFF) + n > seg->numused) return exec_bad_code(x);
    DVAL* dst = xstk_grow(x->xstk, n);
    if (dst == nullptr) return 0;
    const DVAL* src = op.dval;
    MTXID mtx = MTXID_BAD;
    for (int i = 0; i < n; ++i) {
        dst[i] = src[i];
        if (!dval_is_heap_type(&src[i]) && dval_get_gnrcbt(&src[i]) != BT_COMP) continue;
        if (mtx == MTXID_BAD && (mtx = exec_mtx(x)) == MTXID_BAD) {
            x->xstk->size -= n - i;
            return 0;
        }
        dst[i].utlval = mtx;
        if (is_init(&src[i]) && is_absp(&src[i]) && src[i].ptrval.ptr != nullptr) {
            if (!dutl_dup(mtx, &src[i], &dst[i])) {
                x->xstk->size -= n - i;
                return 0;
            }
        }
    }
    exec_next(x);
    return 1;
}

int op_fpush(XCON* x) {
    OPDESC op;
    if (!exec_operand(&op, x, x->pc, true, true)) return 0;
    return push_segment_cells(x, op, x->pc->count + 1);
}

int op_lpush(XCON* x) {
    if (exec_depth(x) == 0 || dval_get_basetype(exec_tos(x)) != BT_INTEGER) return exec_bad_code(x);
    int n = exec_tos(x)->ptrval.ival;
    exec_pop(x->xstk, 1);
    OPDESC op;
    if (!exec_operand(&op, x, x->pc, true, true)) return 0;
    return push_segment_cells(x, op, n);
}

int op_cpush(XCON* x) {
    OPDESC op;
    if (!exec_operand(&op, x, x->pc, true, false)) return 0;
    MTXID mtx = exec_mtx(x);
    DVAL copy;
    if (mtx == MTXID_BAD || !dutl_dup(mtx, op.dval, &copy)) return 0;
    exec_free_consumed(&op);
    if (dval_get_gnrcbt(&copy) != BT_COMP || !is_absp(&copy)) {
        if (!exec_push(x, &copy)) {
            exec_free_cell(&copy);
            return 0;
        }
        exec_next(x);
        return 1;
    }
    // Laid out flat: a header, then the body's cells, which now own the
    // members' storage; the body block itself goes.
    auto* body = static_cast<DVAL*>(copy.ptrval.ptr);
    int c = body->ptrval.ival;
    DVAL* dst = xstk_grow(x->xstk, c + 1);
    if (dst == nullptr) {
        exec_free_cell(&copy);
        return 0;
    }
    dval_set(dst, BT_COMP, F_INIT | F_RELP, mtx, 1);
    for (int i = 0; i < c; ++i) dst[1 + i] = body[i];
    mtx_free(mtx, body);
    exec_next(x);
    return 1;
}

int op_spush(XCON* x) {
    int n = x->pc->operand;
    if (n < 0) return exec_bad_code(x);
    DVAL* dst = xstk_grow(x->xstk, n);
    if (dst == nullptr) return 0;
    for (int i = 0; i < n; ++i) {
        dst[i] = DVAL{};
        dval_set(&dst[i], BT_VOID, 0, MTXID_BAD, 0);
    }
    exec_next(x);
    return 1;
}

int op_mkcomp(XCON* x) {
    const int c = x->pc->operand;
    if (c < 1 || c >= COMPOSITE_LIMIT || c + 1 > exec_depth(x)) return exec_bad_code(x);
    XSTK* xstk = x->xstk;
    MTXID mtx = exec_mtx(x);
    if (mtx == MTXID_BAD) return 0;
    DVAL* reserved = xstk->cells + xstk->size - 1 - c;
    if (x->pc->count == 1) {
        dval_set(reserved, BT_COMP, F_INIT | F_RELP, mtx, 1);
        dval_set(reserved + 1, BT_INTEGER, F_INIT, MTXID_BAD, c);
        exec_next(x);
        return 1;
    }
    auto* body = static_cast<DVAL*>(mtx_alloc(mtx, sizeof(DVAL) * static_cast<std::size_t>(c)));
    if (body == nullptr) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_NO_SWAP);
        return 0;
    }
    dval_set(body, BT_INTEGER, F_INIT, MTXID_BAD, c);
    for (int i = 1; i < c; ++i) body[i] = reserved[1 + i];
    // The members' storage now belongs to the body: drop the cells unfreed.
    xstk->size -= c + 1;
    if (exec_ptr_count() > 0) exec_ptr_truncate(xstk, xstk->size);
    DVAL comp{};
    dval_set(&comp, BT_COMP, F_INIT | F_ABSP, mtx, body);
    exec_push(x, &comp);  // cannot fail: c + 1 cells were just freed
    exec_next(x);
    return 1;
}

// APUSH and RPUSH: a pointer to the operand.
int push_address(XCON* x, bool reg) {
    OPDESC op;
    if (!exec_operand(&op, x, x->pc, true, true)) return 0;
    bool ok = op.consumed || op.loc == OL_IMMEDIATE ? exec_push(x, op.dval)
                                                    : exec_push_pointer(x, &op, reg);
    if (!ok) return 0;
    exec_next(x);
    return 1;
}

int op_apush(XCON* x) {
    return push_address(x, false);
}
int op_rpush(XCON* x) {
    return push_address(x, true);
}

}  // namespace

void exec_install_stack_ops(ExecTable& t) {
    t[OP_POP] = op_pop;
    t[OP_PUSH] = op_push;
    t[OP_IPUSH] = op_ipush;
    t[OP_PPUSH] = op_ppush;
    t[OP_FPUSH] = op_fpush;
    t[OP_LPUSH] = op_lpush;
    t[OP_CPUSH] = op_cpush;
    t[OP_SPUSH] = op_spush;
    t[OP_MKCOMP] = op_mkcomp;
    t[OP_APUSH] = op_apush;
    t[OP_RPUSH] = op_rpush;
}
