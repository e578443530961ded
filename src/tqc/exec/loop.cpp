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
// (another type, a pointer, an uninitialised cell, a modifier, a value that
// would fail) ends the fast run and goes to the handler, which also reports
// every failure.

constexpr std::uint32_t TYPE_MASK = 0xFF800000u;  // base type and generic marker
constexpr std::uint32_t PLAIN_INT = (std::uint32_t{BT_INTEGER} << 24) | DVAL_INIT;
constexpr std::uint32_t PLAIN_BOOL = (std::uint32_t{BT_BOOLEAN} << 24) | DVAL_INIT;

inline bool is_plain(const DVAL* c, std::uint32_t want) {
    return (c->type & (TYPE_MASK | DVAL_INIT)) == want;
}

inline std::int32_t wrap(std::int64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

inline void set_bool(DVAL* c, bool b) {
    c->type = PLAIN_BOOL | (c->type & 0xFFFFu);
    c->utlval = MTXID_BAD;
    c->ptrval.word = b ? 1 : 0;
}

// Runs the fast instructions from x's pc on, with the pc and the stack size
// kept in registers, and stops at the first instruction it does not take;
// x's pc and the stack size are then written back. The base context (whose
// frame moves with the top) runs on the handlers alone.
void fast_run(XCON* x) {
    if (x->frame == XSTKPTR_BAD) return;
    XSTK* const s = x->xstk;
    DVAL* const cells = s->cells;
    const INST* pc = x->pc;
    int size = s->size;
    const std::int64_t frame = x->frame - XSTK_INDEX_BASE;
    // A frame cell inside the stack, or nullptr: one unsigned comparison
    // refuses positions below the bottom and at or above the top alike.
    auto frame_cell = [&](std::int32_t operand) -> DVAL* {
        const auto pos = static_cast<std::uint64_t>(frame + operand);
        return pos < static_cast<std::uint64_t>(size) ? cells + pos : nullptr;
    };
    // The operands of a binary instruction on plain integers; the right one
    // is the top cell (popped once done) or an immediate or frame operand.
    // f stores the result in the left cell, or declines with false.
    auto binary = [&](const INST& in, auto f) {
        if (in.count != 0) return false;
        DVAL* left;
        std::int32_t b;
        int popped = 0;
        if (in.admode == (AMT_STACK << 4) && in.operand == 0) {
            if (size < 2) return false;
            DVAL* right = cells + size - 1;
            if (!is_plain(right, PLAIN_INT)) return false;
            b = right->ptrval.ival;
            left = right - 1;
            popped = 1;
        } else {
            if (size < 1) return false;
            if (in.admode == (AMT_IMMEDIATE << 4)) {
                if (in.type != BT_INTEGER) return false;
                b = in.operand;
            } else {
                if (in.admode != (AMT_FRAME << 4)) return false;
                const DVAL* c = frame_cell(in.operand);
                if (c == nullptr || !is_plain(c, PLAIN_INT)) return false;
                b = c->ptrval.ival;
            }
            left = cells + size - 1;
        }
        if (!is_plain(left, PLAIN_INT)) return false;
        if (!f(left, std::int64_t{left->ptrval.ival}, std::int64_t{b})) return false;
        size -= popped;
        ++pc;
        return true;
    };
    auto compare = [&](const INST& in, auto test) {
        return binary(in, [test](DVAL* l, std::int64_t a, std::int64_t b) {
            set_bool(l, test(a, b));
            return true;
        });
    };
    for (;;) {
        // A copy: stores into cells then need not reload the instruction.
        const INST in = *pc;
        switch (in.opcode) {
            case OP_PUSH: {
                if (size + 1 >= XSTK_LIMIT) goto done;
                DVAL* top = cells + size;
                if (in.admode == (AMT_FRAME << 4)) {
                    const DVAL* c = frame_cell(in.operand);
                    // Initialised, not generic, scalar.
                    if (c == nullptr || (c->type & (DVAL_INIT | DVAL_GENERIC_MARK)) != DVAL_INIT ||
                        !is_scalar(dval_get_gnrcbt(c)))
                        goto done;
                    top->type = c->type;
                    top->utlval = c->utlval;
                    top->ptrval.word = c->ptrval.word;
                } else if (in.admode == (AMT_IMMEDIATE << 4)) {
                    if (in.type == BT_GENERIC) goto done;
                    top->type = (std::uint32_t{in.type} << 24) | DVAL_INIT;
                    top->utlval = MTXID_BAD;
                    top->ptrval.word = in.operand;
                } else {
                    goto done;
                }
                ++size;
                ++pc;
                continue;
            }
            case OP_ADD:
                if (binary(in, [](DVAL* l, std::int64_t a, std::int64_t b) {
                        l->ptrval.word = wrap(a + b);
                        return true;
                    }))
                    continue;
                goto done;
            case OP_SUB:
                if (binary(in, [](DVAL* l, std::int64_t a, std::int64_t b) {
                        l->ptrval.word = wrap(a - b);
                        return true;
                    }))
                    continue;
                goto done;
            case OP_MUL:
                if (binary(in, [](DVAL* l, std::int64_t a, std::int64_t b) {
                        l->ptrval.word = wrap(a * b);
                        return true;
                    }))
                    continue;
                goto done;
            // A zero divisor fails in the handler; -1 takes its wrapping
            // rule there too.
            case OP_DIV:
                if (binary(in, [](DVAL* l, std::int64_t a, std::int64_t b) {
                        if (b == 0 || b == -1) return false;
                        l->ptrval.word = wrap(a / b);
                        return true;
                    }))
                    continue;
                goto done;
            case OP_MOD:
                if (binary(in, [](DVAL* l, std::int64_t a, std::int64_t b) {
                        if (b == 0 || b == -1) return false;
                        l->ptrval.word = wrap(a % b);
                        return true;
                    }))
                    continue;
                goto done;
            case OP_AND:
                if (binary(in, [](DVAL* l, std::int64_t a, std::int64_t b) {
                        l->ptrval.word = wrap(a & b);
                        return true;
                    }))
                    continue;
                goto done;
            case OP_OR:
                if (binary(in, [](DVAL* l, std::int64_t a, std::int64_t b) {
                        l->ptrval.word = wrap(a | b);
                        return true;
                    }))
                    continue;
                goto done;
            case OP_XOR:
                if (binary(in, [](DVAL* l, std::int64_t a, std::int64_t b) {
                        l->ptrval.word = wrap(a ^ b);
                        return true;
                    }))
                    continue;
                goto done;
            case OP_LESS:
                if (compare(in, [](std::int64_t a, std::int64_t b) { return a < b; })) continue;
                goto done;
            case OP_GTR:
                if (compare(in, [](std::int64_t a, std::int64_t b) { return a > b; })) continue;
                goto done;
            case OP_LEQ:
                if (compare(in, [](std::int64_t a, std::int64_t b) { return a <= b; })) continue;
                goto done;
            case OP_GEQ:
                if (compare(in, [](std::int64_t a, std::int64_t b) { return a >= b; })) continue;
                goto done;
            case OP_EQUAL:
                if (compare(in, [](std::int64_t a, std::int64_t b) { return a == b; })) continue;
                goto done;
            case OP_NEQ:
                if (compare(in, [](std::int64_t a, std::int64_t b) { return a != b; })) continue;
                goto done;
            case OP_PINC:
            case OP_PDEC: {
                if (in.admode != (AMT_FRAME << 4)) goto done;
                DVAL* c = frame_cell(in.operand);
                if (c == nullptr || !is_plain(c, PLAIN_INT)) goto done;
                const std::int64_t step = in.opcode == OP_PINC ? in.count : -in.count;
                c->ptrval.word = wrap(c->ptrval.ival + step);
                ++pc;
                continue;
            }
            case OP_PASSIGN: {
                if (in.admode != (AMT_FRAME << 4) || size < 1) goto done;
                DVAL* dst = frame_cell(in.operand);
                const DVAL* src = cells + size - 1;
                if (dst == nullptr || dst == src || !is_plain(src, PLAIN_INT) ||
                    (dst->type & TYPE_MASK) != (std::uint32_t{BT_INTEGER} << 24))
                    goto done;
                dst->ptrval.word = src->ptrval.ival;
                dst->type |= DVAL_INIT;
                --size;
                ++pc;
                continue;
            }
            case OP_JUMP: {
                if (in.admode != (AMT_RELATIVE << 4)) goto done;
                if (in.count == 0) {
                    pc += in.operand;
                    continue;
                }
                if ((in.count != 1 && in.count != 2) || size < 1) goto done;
                const DVAL* c = cells + size - 1;
                if (!is_plain(c, PLAIN_BOOL)) goto done;
                const bool taken = (c->ptrval.ival != 0) == (in.count == 1);
                --size;
                pc = taken ? pc + in.operand : pc + 1;
                continue;
            }
            default:
                goto done;
        }
    }
done:
    x->pc = pc;
    s->size = size;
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
        if (!g_stepping) fast_run(x);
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
