// Building the fast form of an INST segment (see xop.h).
#include "tqc/exec/xop.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "tqc/exec/methods.h"
#include "tqc/exec/xstk.h"
#include "tqc/image/inst.h"
#include "tqc/value/dval.h"

namespace {

constexpr int ADM_IMM = AMT_IMMEDIATE << 4;
constexpr int ADM_STACK = AMT_STACK << 4;
constexpr int ADM_FRAME = AMT_FRAME << 4;
constexpr int ADM_REL = AMT_RELATIVE << 4;

// The fast loop's operation of a binary opcode.
std::optional<int> binary_of(int opcode) {
    switch (opcode) {
        case OP_ADD:
            return XB_ADD;
        case OP_SUB:
            return XB_SUB;
        case OP_MUL:
            return XB_MUL;
        case OP_DIV:
            return XB_DIV;
        case OP_MOD:
            return XB_MOD;
        case OP_AND:
            return XB_AND;
        case OP_OR:
            return XB_OR;
        case OP_XOR:
            return XB_XOR;
        case OP_LESS:
            return XB_LESS;
        case OP_GTR:
            return XB_GTR;
        case OP_LEQ:
            return XB_LEQ;
        case OP_GEQ:
            return XB_GEQ;
        case OP_EQUAL:
            return XB_EQUAL;
        case OP_NEQ:
            return XB_NEQ;
        default:
            return std::nullopt;
    }
}

// The right operand of a binary instruction the fast loop takes: the top
// of the stack, an integer immediate or a frame cell.
enum class Right { None, Stack, Imm, Frame };

Right right_of(const INST& in) {
    if (in.count != 0) return Right::None;
    if (in.admode == ADM_STACK && in.operand == 0) return Right::Stack;
    if (in.admode == ADM_IMM && in.type == BT_INTEGER) return Right::Imm;
    if (in.admode == ADM_FRAME) return Right::Frame;
    return Right::None;
}

bool is_cond_jump(const INST& in) {
    return in.opcode == OP_JUMP && in.admode == ADM_REL && (in.count == 1 || in.count == 2);
}
bool is_keep_jump(const INST& in) {
    return in.opcode == OP_JUMP && in.admode == ADM_REL && (in.count == 3 || in.count == 4);
}
bool is_jump(const INST& in) {
    return in.opcode == OP_JUMP && in.admode == ADM_REL && in.count == 0;
}
bool is_store(const INST& in) {
    return in.opcode == OP_PASSIGN && in.admode == ADM_FRAME;
}
bool is_step(const INST& in) {
    return (in.opcode == OP_PINC || in.opcode == OP_PDEC) && in.admode == ADM_FRAME;
}

XOP make(int kind, int len, std::int32_t a = 0, std::int32_t b = 0) {
    XOP op{};
    op.kind = static_cast<std::uint8_t>(kind);
    op.len = static_cast<std::uint8_t>(len);
    op.a = a;
    op.b = b;
    return op;
}

// A jump entry: the JUMP is the last of the len instructions.
XOP with_jump(XOP op, const INST& jump) {
    op.cond = jump.count;
    op.target = op.len - 1 + jump.operand;
    return op;
}

// The entry for a binary instruction at in[0] (n instructions from there).
XOP binary_entry(const INST* in, int n, int bin) {
    const bool compare = bin > XB_ARITH_LAST;
    switch (right_of(in[0])) {
        case Right::Stack:
            if (compare && n > 1 && is_cond_jump(in[1]))
                return with_jump(make(xop_kind(XF_STACK_JUMP, bin), 2), in[1]);
            return make(xop_kind(XF_STACK, bin), 1);
        case Right::Imm:
            if (compare && n > 1 && is_cond_jump(in[1]))
                return with_jump(make(xop_kind(XF_IMM_JUMP, bin), 2, 0, in[0].operand), in[1]);
            if (!compare && n > 1 && is_store(in[1]))
                return make(xop_kind(XF_IMM_STORE, bin), 2, in[1].operand, in[0].operand);
            return make(xop_kind(XF_IMM, bin), 1, 0, in[0].operand);
        case Right::Frame:
            return make(xop_kind(XF_FRAME, bin), 1, 0, in[0].operand);
        case Right::None:
            if ((bin == XB_EQUAL || bin == XB_NEQ) && in[0].count == 0 &&
                in[0].admode == (AMT_SEGMENT << 4) && (in[0].operand >> 16) == OSID_DVAL) {
                XOP op = make(XK_EQ_TEXT, 1, in[0].operand);
                op.cond = bin == XB_NEQ;
                return op;
            }
            break;
    }
    return make(XK_SLOW, 1);
}

// The entry for PUSH f[a] at in[0], fused with the binary that uses it.
XOP push_frame_entry(const INST* in, int n) {
    const std::int32_t a = in[0].operand;
    std::optional<int> bin = n > 1 ? binary_of(in[1].opcode) : std::nullopt;
    if (bin) {
        const bool compare = *bin > XB_ARITH_LAST;
        const bool jump = compare && n > 2 && is_cond_jump(in[2]);
        switch (right_of(in[1])) {
            case Right::Imm:
                if (jump)
                    return with_jump(make(xop_kind(XF_PUSH_IMM_JUMP, *bin), 3, a, in[1].operand),
                                     in[2]);
                return make(xop_kind(XF_PUSH_IMM, *bin), 2, a, in[1].operand);
            case Right::Frame:
                if (jump)
                    return with_jump(make(xop_kind(XF_PUSH_FRAME_JUMP, *bin), 3, a, in[1].operand),
                                     in[2]);
                return make(xop_kind(XF_PUSH_FRAME, *bin), 2, a, in[1].operand);
            default:
                break;
        }
    }
    return make(XK_PUSH_FRAME, 1, a);
}

XOP entry(const INST* in, int n) {
    const INST& i0 = in[0];
    if (std::optional<int> bin = binary_of(i0.opcode)) return binary_entry(in, n, *bin);
    switch (i0.opcode) {
        case OP_PUSH:
            if (i0.admode == ADM_FRAME) return push_frame_entry(in, n);
            if (i0.admode == ((AMT_SEGMENT << 4) | AM_INX) && (i0.operand >> 16) == OSID_DVAL)
                return make(XK_PUSH_ENTRY, 1, i0.operand);
            if (i0.admode == ADM_IMM && i0.type != BT_GENERIC) {
                XOP op = make(XK_PUSH_IMM, 1, i0.operand);
                op.type = i0.type;
                return op;
            }
            break;
        case OP_PASSIGN:
            if (is_store(i0)) return make(XK_STORE, 1, i0.operand);
            break;
        case OP_PINC:
        case OP_PDEC: {
            if (!is_step(i0)) break;
            const std::int32_t step = i0.opcode == OP_PINC ? i0.count : -i0.count;
            if (n > 1 && is_jump(in[1]))
                return with_jump(make(XK_STEP_JUMP, 2, i0.operand, step), in[1]);
            return make(XK_STEP, 1, i0.operand, step);
        }
        case OP_NOT:
            if (i0.admode == ADM_STACK && i0.operand == 0) return make(XK_NOT, 1);
            if (i0.admode == (AMT_SEGMENT << 4) && (i0.operand >> 16) == OSID_DVAL)
                return make(XK_NOT_DATA, 1, i0.operand);
            break;
        case OP_APUSH:
            if (i0.admode == ADM_FRAME) return make(XK_PUSH_ADDR, 1, i0.operand);
            break;
        case OP_CCALL:
        case OP_PCCALL:
            return make(XK_CCALL, 1);
        case OP_CAST:
            // Perhaps a cast to generic: the fast loop learns it from the
            // template when it first meets the cast (see XK_TO_GENERIC).
            if (i0.admode == (AMT_SEGMENT << 4) && (i0.operand >> 16) == OSID_DVAL)
                return make(XK_TO_GENERIC, 1, i0.operand);
            break;
        case OP_TABLE:
            if (i0.count == METH_TABLE_EXISTS && i0.admode == (AMT_SEGMENT << 4) &&
                (i0.operand >> 16) == OSID_DVAL)
                return make(XK_EXISTS, 1, i0.operand);
            break;
        case OP_PPUSH:
            if (i0.admode == ADM_FRAME) return make(XK_PUSH_REF, 1, i0.operand);
            break;
        case OP_JUMP:
            if (is_jump(i0)) return with_jump(make(XK_JUMP, 1), i0);
            if (is_cond_jump(i0)) return with_jump(make(XK_JUMP_IF, 1), i0);
            if (is_keep_jump(i0)) return with_jump(make(XK_JUMP_KEEP, 1), i0);
            break;
        case OP_FCALL:
        case OP_PFCALL:
            if (i0.admode == ADM_REL) {
                XOP op = make(XK_CALL, 1, i0.count);
                op.cond = i0.opcode == OP_PFCALL ? XOP_CALL_PROC : 0;
                op.target = i0.operand;
                return op;
            }
            break;
        case OP_FRET:
            // b: the result is the top cell as it stands (FRET of the top).
            return make(XK_RETURN, 1, 0, i0.admode == ADM_STACK && i0.operand == 0);
        default:
            break;
    }
    return make(XK_SLOW, 1);
}

// Frame offsets the fast form takes: a frame that far from the stack's ends
// fits in a stack; others stay with the handlers, which report them.
bool fits(std::int32_t offset) {
    return offset > -XSTK_LIMIT && offset < XSTK_LIMIT;
}

// What one entry does when it runs to its end in the same activation: its
// stack effect, the frame offsets it reads or writes, and where the run
// goes on. Slow entries, calls and returns end a run (no successor).
struct Step {
    int effect = 0;
    std::int32_t depth = 0;   // cells above the frame it needs: offset + 1
    std::int32_t lowest = 0;  // its most negative offset
    int next[2] = {0, 0};
    int nexts = 0;         // successors in next
    int second_keeps = 0;  // cells the way to next[1] keeps beyond the effect
    bool frame_ok = true;  // every offset it takes fits a stack
};

void goes_to(Step& st, int j) {
    st.next[st.nexts++] = j;
}

void uses(Step& st, std::int32_t offset) {
    if (!fits(offset)) st.frame_ok = false;
    // Wide: a damaged offset may be the largest integer.
    if (offset >= 0)
        st.depth = static_cast<std::int32_t>(std::min<std::int64_t>(
            std::max<std::int64_t>(st.depth, std::int64_t{offset} + 1), INT32_MAX));
    st.lowest = std::min(st.lowest, offset);
}

Step step_of(const XOP* ops, int i) {
    const XOP& o = ops[i];
    Step st;
    const int kind = o.kind;
    if (kind >= XF_STACK) {
        const int family = kind / 16 * 16;
        if (family != XF_STEP_LOOP) goes_to(st, i + o.len);
        switch (family) {
            case XF_STACK:
                st.effect = -1;
                break;
            case XF_IMM:
                break;
            case XF_FRAME:
                uses(st, o.b);
                break;
            case XF_PUSH_IMM:
                st.effect = 1;
                uses(st, o.a);
                break;
            case XF_PUSH_FRAME:
                st.effect = 1;
                uses(st, o.a);
                uses(st, o.b);
                break;
            case XF_IMM_STORE:
                st.effect = -1;
                uses(st, o.a);
                break;
            case XF_PUSH_IMM_JUMP:
                uses(st, o.a);
                goes_to(st, i + o.target);
                break;
            case XF_PUSH_FRAME_JUMP:
                uses(st, o.a);
                uses(st, o.b);
                goes_to(st, i + o.target);
                break;
            case XF_IMM_JUMP:
                st.effect = -1;
                goes_to(st, i + o.target);
                break;
            case XF_STACK_JUMP:
                st.effect = -2;
                goes_to(st, i + o.target);
                break;
            case XF_STEP_LOOP: {
                // The step, then the head's test and branch.
                uses(st, o.a);
                const int head = i + o.target;
                goes_to(st, head + ops[head].len);
                goes_to(st, head + ops[head].target);
                break;
            }
            default:
                break;
        }
        return st;
    }
    if (kind != XK_STEP_JUMP && kind != XK_JUMP) goes_to(st, i + o.len);
    switch (kind) {
        case XK_PUSH_FRAME:
        case XK_PUSH_ADDR:
        case XK_PUSH_REF:
            st.effect = 1;
            uses(st, o.a);
            break;
        case XK_PUSH_IMM:
        case XK_NOT_DATA:
            st.effect = 1;
            break;
        case XK_STORE:
            st.effect = -1;
            uses(st, o.a);
            break;
        case XK_STEP:
            uses(st, o.a);
            break;
        case XK_STEP_JUMP:
            uses(st, o.a);
            goes_to(st, i + o.target);
            break;
        case XK_JUMP:
            goes_to(st, i + o.target);
            break;
        case XK_JUMP_IF:
            st.effect = -1;
            goes_to(st, i + o.target);
            break;
        case XK_NOT:      // the top cell in place
        case XK_EQ_TEXT:  // likewise
        case XK_EXISTS:   // likewise
        case XK_PUSH_ENTRY:
        case XK_TO_GENERIC:
            break;
        case XK_JUMP_KEEP:
            // Not taken, the boolean goes; taken, it stays. Counted as popped
            // on the taken way too, the need would be one cell more than it
            // is, and the run that an "and" or "or" after a call's return
            // could go on with would never start.
            st.effect = -1;
            goes_to(st, i + o.target);
            st.second_keeps = 1;
            break;
        default:  // slow, call, return: the run ends
            st.nexts = 0;
    }
    return st;
}

// The needs of every entry: a backward pass over the code, repeated until
// nothing changes (a loop's body feeds its head, which feeds the body
// again). Each need only grows, up to XOP_NEVER, and the depths settle in
// about one pass per level of loop nesting; code that does not settle in
// the passes given (a loop whose every turn pops a cell: no compiler makes
// one) gets XOP_NEVER everywhere, which is always safe.
void prove_frames(const XOP* ops, XNEED* needs, int n) {
    std::vector<Step> steps(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        Step& st = steps[static_cast<std::size_t>(i)];
        st = step_of(ops, i);
        // A verified segment keeps every target inside; a successor
        // outside ends every run that could reach it.
        bool inside = true;
        for (int k = 0; k < st.nexts; ++k) inside = inside && st.next[k] >= 0 && st.next[k] < n;
        if (!inside) st.nexts = 0;
        needs[i] = {st.frame_ok && inside ? st.depth : XOP_NEVER, st.lowest};
    }
    constexpr int kPasses = 64;
    for (int pass = 0; pass < kPasses; ++pass) {
        bool changed = false;
        for (int i = n - 1; i >= 0; --i) {
            const Step& st = steps[static_cast<std::size_t>(i)];
            XNEED want = needs[i];
            for (int k = 0; k < st.nexts; ++k) {
                const int j = st.next[k];
                const int effect = st.effect + (k == 1 ? st.second_keeps : 0);
                const std::int64_t d = std::int64_t{needs[j].depth} - effect;
                want.depth = static_cast<std::int32_t>(
                    std::min<std::int64_t>(XOP_NEVER, std::max<std::int64_t>(want.depth, d)));
                want.lowest = std::min(want.lowest, needs[j].lowest);
            }
            if (want.depth != needs[i].depth || want.lowest != needs[i].lowest) {
                needs[i] = want;
                changed = true;
            }
        }
        if (!changed) return;
    }
    for (int i = 0; i < n; ++i) needs[i].depth = XOP_NEVER;
}

// A call made in the fast loop starts its callee with no cells above the
// frame and its a arguments below it, all the caller's own (the loop checks
// that): the callee's run may start when it needs no more. The caller's run
// after the return needs what the entry after the call needs. Known here,
// so that the loop need not look them up.
void mark_calls(XOP* ops, const XNEED* needs, int n) {
    for (int i = 0; i < n; ++i) {
        XOP& op = ops[i];
        if (op.kind != XK_CALL) continue;
        const std::int64_t target = std::int64_t{i} + op.target;
        const bool starts =
            target >= 0 && target < n && needs[target].depth == 0 && needs[target].lowest >= -op.a;
        if (starts) op.cond |= XOP_CALL_STARTS;
        // A reach below the frame that type cannot hold: never on at once.
        const XNEED after = i + 1 < n ? needs[i + 1] : XNEED{XOP_NEVER, 0};
        const bool below_fits = after.lowest >= -255;
        op.type = static_cast<std::uint8_t>(below_fits ? -after.lowest : 0);
        op.b = below_fits ? after.depth : XOP_NEVER;
    }
}

}  // namespace

bool xop_takes_opcode(int opcode) {
    switch (opcode) {
        case OP_PUSH:
        case OP_PASSIGN:
        case OP_PINC:
        case OP_PDEC:
        case OP_NOT:
        case OP_CAST:
        case OP_APUSH:
        case OP_PPUSH:
        case OP_JUMP:
            return true;
        default:
            return binary_of(opcode).has_value();
    }
}

XOP* xop_build(MTXID mtx, const OSEG* iseg) {
    const int n = iseg->numused;
    if (n <= 0) return nullptr;
    auto* ops = static_cast<XOP*>(
        mtx_alloc(mtx, (sizeof(XOP) + sizeof(XNEED)) * static_cast<std::size_t>(n)));
    if (ops == nullptr) return nullptr;
    const INST* code = oseg_data<INST>(iseg);
    for (int i = 0; i < n; ++i) ops[i] = entry(code + i, n - i);
    // A loop's back edge: stepping the counter that the loop's head then
    // compares becomes one entry with the head's test.
    for (int i = 0; i < n; ++i) {
        XOP& op = ops[i];
        if (op.kind != XK_STEP_JUMP) continue;
        const XOP& head = ops[i + op.target];
        const int bin = head.kind - XF_PUSH_IMM_JUMP;
        if (bin >= XB_LESS && bin < XB_COUNT && head.a == op.a)
            op.kind = static_cast<std::uint8_t>(xop_kind(XF_STEP_LOOP, bin));
    }
    auto* needs = const_cast<XNEED*>(xop_needs(ops, n));
    prove_frames(ops, needs, n);
    mark_calls(ops, needs, n);
    return ops;
}
