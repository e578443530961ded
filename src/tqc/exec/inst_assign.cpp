// Assignment, casts and jumps: ASSIGN, PASSIGN, CAST, TCAST, JUMP.
#include <charconv>
#include <string_view>

#include "emi/emi.h"
#include "tqc/exec/xcore.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"
#include "tqc/value/gnrc.h"

namespace {

bool is_pointer_cell(const DVAL* c) {
    return dval_get_gnrcbt(c) == BT_POINTER && !dval_is_generic(c);
}

int assign(XCON* x, bool pop_source) {
    OPDESC dst;
    if (!exec_operand(&dst, x, x->pc, true, true)) return 0;
    if (exec_depth(x) == 0) return exec_bad_code(x);
    DVAL* top = exec_tos(x);
    // The source is the top cell itself unless that is a pointer.
    DVAL* src = is_pointer_cell(top) ? exec_deref(x, top) : top;
    if (src == nullptr) return 0;
    if (!is_init(src)) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_UNINIT);
        return 0;
    }
    if (!dval_is_generic(dst.dval) && dval_get_basetype(dst.dval) != dval_get_basetype(src)) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_TYPE_MISMATCH);
        return 0;
    }
    const int bt = dval_get_basetype(src);
    if (dst.dval != src && is_scalar(bt) && dval_get_basetype(dst.dval) == bt) {
        // Scalars of the same type: the value word and INIT are all there is.
        dst.dval->ptrval = src->ptrval;
        dst.dval->type |= DVAL_INIT;
    } else if (dst.dval != src) {
        const bool move = pop_source && src == top;
        if (!dutl_assign(dst.dval, src, !move)) return 0;
    }
    if (pop_source) exec_pop(x->xstk, 1);
    exec_next(x);
    return 1;
}

int op_assign(XCON* x) {
    return assign(x, false);
}
int op_passign(XCON* x) {
    return assign(x, true);
}

// The template cell a cast names: a DVAL element of the running module.
const DVAL* cast_template(XCON* x) {
    OSEGINX inx = x->pc->operand;
    if (!oseg_inx_in(inx, OSID_DVAL)) {
        exec_bad_code(x);
        return nullptr;
    }
    // The module's cells are loaded after its first run: taken in line.
    if (const void* cell = omgr_loaded_elmt(x->oset, x->modid, inx))
        return static_cast<const DVAL*>(cell);
    return static_cast<const DVAL*>(omgr_get_elmt(x->oset, x->modid, inx));
}

// The commonest cast while text is built: a plain integer on top of the
// stack turned into its decimal text, in the activation's context. False,
// changing nothing, for every other shape.
bool int_to_text(XCON* x, int* result) {
    const INST* in = x->pc;
    if (exec_depth(x) == 0 || (in->operand >> 16) != OSID_DVAL) return false;
    DVAL* top = exec_tos(x);
    constexpr std::uint32_t mask = 0xFF800000u | DVAL_INIT;
    if ((top->type & mask) != ((std::uint32_t{BT_INTEGER} << 24) | DVAL_INIT)) return false;
    const auto* target =
        static_cast<const DVAL*>(omgr_loaded_elmt(x->oset, x->modid, in->operand));
    if (target == nullptr || (target->type & 0xFF800000u) != (std::uint32_t{BT_STRING} << 24))
        return false;
    MTXID mtx = exec_mtx(x);
    if (mtx == MTXID_BAD) return false;
    char text[12];
    const auto end = std::to_chars(text, text + sizeof text, top->ptrval.ival).ptr;
    DVAL v{};
    if (!dstr_new_value(mtx, &v, std::string_view(text, static_cast<std::size_t>(end - text)))) {
        *result = 0;
        return true;
    }
    exec_replace_tos(x, &v);
    exec_next(x);
    *result = 1;
    return true;
}

int op_cast(XCON* x) {
    if (int result; int_to_text(x, &result)) return result;
    const DVAL* target = cast_template(x);
    if (target == nullptr) return 0;
    if (exec_depth(x) == 0) return exec_bad_code(x);
    DVAL* top = exec_tos(x);
    const bool indirect = is_pointer_cell(top);
    DVAL* src = indirect ? exec_deref(x, top) : top;
    if (src == nullptr) return 0;
    if (!is_init(src)) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_UNINIT);
        return 0;
    }
    // The usual cast to generic, of a value of the stack's own (a function's
    // generic result): it only gains the marker, as the conversion gives it,
    // and needs no context.
    if (!indirect && dval_get_basetype(target) == BT_GENERIC) {
        const int sbt = dval_get_basetype(top);
        if (sbt != BT_GENERIC && sbt != BT_VOID && sbt != BT_POINTER) {
            dval_set_generic(top, true);
            exec_next(x);
            return 1;
        }
    }
    MTXID mtx = exec_mtx(x);
    if (mtx == MTXID_BAD) return 0;
    // A value reached through a pointer belongs to someone else: convert a
    // copy of it.
    DVAL* result = dutl_convert(mtx, src, target, indirect);
    if (result == nullptr) return 0;
    if (result != top) {
        DVAL v = *result;
        if (indirect) {
            *top = v;  // the pointer cell is simply replaced
        } else if (v.ptrval.word == top->ptrval.word && dval_is_heap_type(&v)) {
            // Same storage under a new type: the old cell must not free it.
            top->type = (v.type & 0xFFFF0000u) | (top->type & 0xFFFFu);
            top->utlval = v.utlval;
        } else {
            exec_replace_tos(x, &v);
        }
    }
    exec_next(x);
    return 1;
}

int op_tcast(XCON* x) {
    const DVAL* target = cast_template(x);
    if (target == nullptr) return 0;
    if (exec_depth(x) == 0) return exec_bad_code(x);
    DVAL* cell = exec_deref(x, exec_tos(x));
    if (cell == nullptr) return 0;
    if (!is_init(cell) || (dval_is_generic(cell) && gnrc_is_unassigned(cell))) {
        EMI_PUSH(EMI_WARNING, MSG_GENERIC_UNASSIGNED);
        return 0;
    }
    const bool generic = dval_is_generic(cell);
    dval_set_generic(cell, false);
    const bool same = dutl_same_type(cell, target);
    dval_set_generic(cell, generic);
    if (!same) {
        EMI_PUSH(EMI_WARNING, MSG_GENERIC_CAST_MISMATCH);
        return 0;
    }
    exec_next(x);
    return 1;
}

bool tos_boolean(XCON* x, bool* value) {
    if (exec_depth(x) == 0) return exec_bad_code(x);
    DVAL* tos = exec_deref(x, exec_tos(x));
    if (tos == nullptr) return false;
    if (dval_get_basetype(tos) != BT_BOOLEAN) return exec_bad_code(x);
    if (!is_init(tos)) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_UNINIT);
        return false;
    }
    *value = tos->ptrval.ival != 0;
    return true;
}

int op_jump(XCON* x) {
    const INST* pc = x->pc;
    if (inst_adm_type(pc->admode) != AMT_RELATIVE) return exec_bad_code(x);
    bool taken = false;
    bool b = false;
    switch (pc->count) {
        case 0:
            taken = true;
            break;
        case 1:
        case 2:
            if (!tos_boolean(x, &b)) return 0;
            taken = pc->count == 1 ? b : !b;
            exec_pop(x->xstk, 1);
            break;
        case 3:
        case 4:
            if (!tos_boolean(x, &b)) return 0;
            taken = pc->count == 3 ? b : !b;
            if (!taken) exec_pop(x->xstk, 1);
            break;
        case 5:
        case 7: {
            if (exec_depth(x) < 2) return exec_bad_code(x);
            DVAL* a = exec_deref(x, exec_tos(x));
            DVAL* c = exec_deref(x, x->xstk->cells + x->xstk->size - 2);
            if (a == nullptr || c == nullptr) return 0;
            int r = dutl_compare(a, c);
            taken = pc->count == 5 ? r == DUTL_EQUAL : r != DUTL_EQUAL;
            exec_pop(x->xstk, 1);
            break;
        }
        case 6: {
            // Loop test: TOS the variable, below it the step, below that the
            // limit.
            if (exec_depth(x) < 3) return exec_bad_code(x);
            DVAL* v = exec_deref(x, exec_tos(x));
            DVAL* s = exec_deref(x, x->xstk->cells + x->xstk->size - 2);
            DVAL* l = exec_deref(x, x->xstk->cells + x->xstk->size - 3);
            if (v == nullptr || s == nullptr || l == nullptr) return 0;
            int r = dutl_compare(v, l);
            bool up = dval_get_basetype(v) == BT_FLOAT ? dval_get_float(s) > 0 : s->ptrval.ival > 0;
            taken = up ? r != DUTL_GREATER : r != DUTL_LESS;
            break;
        }
        default:
            return exec_bad_code(x);
    }
    x->pc = taken ? pc + pc->operand : pc + 1;
    return 1;
}

}  // namespace

void exec_install_assign_ops(ExecTable& t) {
    t[OP_ASSIGN] = op_assign;
    t[OP_PASSIGN] = op_passign;
    t[OP_CAST] = op_cast;
    t[OP_TCAST] = op_tcast;
    t[OP_JUMP] = op_jump;
}
