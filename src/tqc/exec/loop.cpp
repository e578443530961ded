// The instruction loop.
//
// Calls between Taqen functions stay inside one loop: FCALL switches the
// loop to the new activation and FRET back to its caller, so a deep Taqen
// recursion costs cells on the execution stack and pooled contexts, never C
// stack. The loop returns when the activation it was entered with returns.
#include <cstdint>
#include <string>

#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/exec/xcore.h"

namespace {

bool g_stepping = false;
int g_nesting = 0;  // loops running, innermost included

// ---- the fast path -------------------------------------------------------------
//
// The commonest instructions on plain integers and booleans run here, in
// the loop itself, with the same effect as their handlers; any other shape
// (another type, a pointer, an uninitialised cell, a modifier) returns false
// and goes to the handler, which also reports every failure.

constexpr std::uint32_t TYPE_MASK = 0xFF800000u;  // base type and generic marker
constexpr std::uint32_t PLAIN_INT = (std::uint32_t{BT_INTEGER} << 24) | DVAL_INIT;
constexpr std::uint32_t PLAIN_BOOL = (std::uint32_t{BT_BOOLEAN} << 24) | DVAL_INIT;

inline bool is_plain(const DVAL* c, std::uint32_t want) {
    return (c->type & (TYPE_MASK | DVAL_INIT)) == want;
}

inline std::int32_t wrap(std::int64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

// The frame cell of a FRM operand, or nullptr outside the stack.
inline DVAL* frame_cell(XCON* x, std::int32_t operand) {
    XSTK* s = x->xstk;
    std::int32_t index =
        (x->frame == XSTKPTR_BAD ? XSTK_INDEX_BASE + s->size - 1 : x->frame) + operand;
    std::int32_t pos = index - XSTK_INDEX_BASE;
    return pos >= 0 && pos < s->size ? s->cells + pos : nullptr;
}

// An integer operand that is an immediate or a plain frame cell.
inline bool int_operand(XCON* x, const INST* pc, std::int32_t* v) {
    if (pc->admode == (AMT_IMMEDIATE << 4)) {
        if (pc->type != BT_INTEGER) return false;
        *v = pc->operand;
        return true;
    }
    if (pc->admode != (AMT_FRAME << 4)) return false;
    const DVAL* c = frame_cell(x, pc->operand);
    if (c == nullptr || !is_plain(c, PLAIN_INT)) return false;
    *v = c->ptrval.ival;
    return true;
}

inline void set_bool(DVAL* c, bool b) {
    c->type = PLAIN_BOOL | (c->type & 0xFFFFu);
    c->utlval = MTXID_BAD;
    c->ptrval.word = b ? 1 : 0;
}

bool fast_binary(XCON* x, const INST* pc) {
    XSTK* s = x->xstk;
    DVAL* left;
    std::int32_t b;
    int popped = 0;
    if (pc->admode == (AMT_STACK << 4) && pc->operand == 0) {
        if (s->size < 2) return false;
        DVAL* right = s->cells + s->size - 1;
        if (!is_plain(right, PLAIN_INT)) return false;
        b = right->ptrval.ival;
        left = right - 1;
        popped = 1;
    } else {
        if (s->size < 1 || !int_operand(x, pc, &b)) return false;
        left = s->cells + s->size - 1;
    }
    if (!is_plain(left, PLAIN_INT) || pc->count != 0) return false;
    const std::int64_t a = left->ptrval.ival;
    switch (pc->opcode) {
        case OP_ADD:
            left->ptrval.word = wrap(a + b);
            break;
        case OP_SUB:
            left->ptrval.word = wrap(a - b);
            break;
        case OP_MUL:
            left->ptrval.word = wrap(a * b);
            break;
        case OP_LESS:
            set_bool(left, a < b);
            break;
        case OP_GTR:
            set_bool(left, a > b);
            break;
        case OP_LEQ:
            set_bool(left, a <= b);
            break;
        case OP_GEQ:
            set_bool(left, a >= b);
            break;
        case OP_EQUAL:
            set_bool(left, a == b);
            break;
        case OP_NEQ:
            set_bool(left, a != b);
            break;
        default:
            return false;
    }
    s->size -= popped;
    return true;
}

bool fast_step(XCON* x, const INST* pc) {
    XSTK* s = x->xstk;
    switch (pc->opcode) {
        case OP_PUSH: {
            if (s->size + 1 >= XSTK_LIMIT) return false;
            DVAL* top = s->cells + s->size;
            if (pc->admode == (AMT_IMMEDIATE << 4)) {
                if (pc->type == BT_GENERIC) return false;
                top->type = (std::uint32_t{pc->type} << 24) | DVAL_INIT;
                top->utlval = MTXID_BAD;
                top->ptrval.word = pc->operand;
            } else if (pc->admode == (AMT_FRAME << 4)) {
                const DVAL* c = frame_cell(x, pc->operand);
                if (c == nullptr || !is_init(c) || dval_is_generic(c) ||
                    !is_scalar(dval_get_gnrcbt(c)))
                    return false;
                top->type = c->type;
                top->utlval = c->utlval;
                top->ptrval.word = c->ptrval.word;
            } else {
                return false;
            }
            ++s->size;
            x->pc = pc + 1;
            return true;
        }
        case OP_ADD:
        case OP_SUB:
        case OP_MUL:
        case OP_LESS:
        case OP_GTR:
        case OP_LEQ:
        case OP_GEQ:
        case OP_EQUAL:
        case OP_NEQ:
            if (!fast_binary(x, pc)) return false;
            x->pc = pc + 1;
            return true;
        case OP_PINC:
        case OP_PDEC: {
            if (pc->admode != (AMT_FRAME << 4)) return false;
            DVAL* c = frame_cell(x, pc->operand);
            if (c == nullptr || !is_plain(c, PLAIN_INT)) return false;
            const std::int64_t step = pc->opcode == OP_PINC ? pc->count : -pc->count;
            c->ptrval.word = wrap(c->ptrval.ival + step);
            x->pc = pc + 1;
            return true;
        }
        case OP_PASSIGN: {
            if (pc->admode != (AMT_FRAME << 4) || s->size < 1) return false;
            DVAL* dst = frame_cell(x, pc->operand);
            DVAL* src = s->cells + s->size - 1;
            if (dst == nullptr || dst == src || !is_plain(src, PLAIN_INT) ||
                (dst->type & TYPE_MASK) != (std::uint32_t{BT_INTEGER} << 24))
                return false;
            dst->ptrval.word = src->ptrval.ival;
            dst->type |= DVAL_INIT;
            --s->size;
            x->pc = pc + 1;
            return true;
        }
        case OP_JUMP: {
            if (pc->admode != (AMT_RELATIVE << 4)) return false;
            if (pc->count == 0) {
                x->pc = pc + pc->operand;
                return true;
            }
            if ((pc->count != 1 && pc->count != 2) || s->size < 1) return false;
            const DVAL* c = s->cells + s->size - 1;
            if (!is_plain(c, PLAIN_BOOL)) return false;
            const bool taken = (c->ptrval.ival != 0) == (pc->count == 1);
            --s->size;
            x->pc = taken ? pc + pc->operand : pc + 1;
            return true;
        }
        default:
            return false;
    }
}

// A failed instruction of x: one abort line for it and one for each call
// instruction of the activations it unwinds, up to the loop's base.
void unwind(XCON* x, XCON* base) {
    exec_abort_report(x);
    while (x != base) {
        XCON* caller = x->caller;
        exec_call_unwind(x);
        x = caller;
        exec_abort_report(x);
    }
}

}  // namespace

void exec_set_stepping(bool on) {
    g_stepping = on;
}

bool exec_run(XCON* base) {
    KIV_ASSERT(base != nullptr && base->signature == XCON_SIGNATURE);
    if (g_nesting >= EXEC_MAX_NESTING) {
        EMI_PUSH(2, 4312, std::to_string(EXEC_MAX_NESTING));
        exec_abort_report(base);
        return false;
    }
    ++g_nesting;
    XCON* const outer = exec_current();
    const ExecTable& table = exec_table();
    const ExecHooks& hooks = exec_get_hooks();
    XCON* x = base;
    bool ok = true;
    for (;;) {
        if (!g_stepping && fast_step(x, x->pc)) continue;
        exec_set_current(x);
        if (g_stepping && hooks.before_step != nullptr) hooks.before_step(x);
        exec_reset_tmps();
        const int op = x->pc->opcode;
        if (op == OP_FRET) {
            if (x == base) break;
            XCON* caller = x->caller;
            ok = exec_call_leave(x);
            x = caller;
            if (!ok) {
                unwind(x, base);
                break;
            }
            continue;
        }
        if (op == OP_FCALL || op == OP_PFCALL) {
            XCON* callee = exec_call_enter(x);
            if (callee != nullptr) {
                x = callee;
                continue;
            }
            ok = false;
        } else {
            ExecHandler h = op <= OP_LAST ? table[static_cast<std::size_t>(op)] : nullptr;
            ok = h != nullptr ? h(x) != 0 : exec_bad_code(x);
        }
        if (g_stepping && hooks.after_step != nullptr) hooks.after_step(x);
        if (!ok) {
            unwind(x, base);
            break;
        }
    }
    exec_set_current(outer);
    --g_nesting;
    return ok;
}
