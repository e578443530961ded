// Pre-decoded instructions: the executor's fast form of an INST segment.
//
// Built once per INST segment, beside it and parallel to it: entry i stands
// for instruction i, so a jump lands on an entry like on an instruction. An
// entry either names a shape the fast loop runs itself (its operands taken
// apart already) or says "slow": the instruction's handler runs it. Common
// pairs and triples (push a local and compare it with a constant and
// branch, compute and store into a local, step a counter and jump) become
// one entry that stands for all of them; the instructions after its first
// keep entries of their own, since a jump may land on them.
//
// A fast entry only ever runs when its run-time checks hold (plain integers
// and booleans, no division by 0 or -1, room on the stack); otherwise the
// loop hands its first instruction to the handler, which has the same
// effect or reports the failure. That its frame cells lie inside the stack
// is proven when the form is built, for a whole run at once (XNEED).
#pragma once

#include <cstdint>

#include "tqc/image/oseg.h"
#include "util/mtx.h"

// The binary operations the fast loop computes, in a family's order.
enum XopBinary : int {
    XB_ADD,
    XB_SUB,
    XB_MUL,
    XB_DIV,
    XB_MOD,
    XB_AND,
    XB_OR,
    XB_XOR,
    XB_ARITH_LAST = XB_XOR,
    XB_LESS,
    XB_GTR,
    XB_LEQ,
    XB_GEQ,
    XB_EQUAL,
    XB_NEQ,
    XB_COUNT,
};

// Families of binary shapes: kind = family + XopBinary. L is the left
// operand, R the right one; "f[a]" a frame cell, "k" an immediate.
enum XopFamily : int {
    XF_STACK = 32,             // L = second cell, R = top; result in L, top popped
    XF_IMM = 48,               // L = top, R = k; result in the top
    XF_FRAME = 64,             // L = top, R = f[b]; result in the top
    XF_PUSH_IMM = 80,          // PUSH f[a]; op k: f[a] op k pushed
    XF_PUSH_FRAME = 96,        // PUSH f[a]; op f[b]: f[a] op f[b] pushed
    XF_IMM_STORE = 112,        // op k; PASSIGN f[a]: f[a] = top op k, top popped (arithmetic)
    XF_PUSH_IMM_JUMP = 128,    // PUSH f[a]; cmp k; JUMP c: branch (comparisons)
    XF_PUSH_FRAME_JUMP = 144,  // PUSH f[a]; cmp f[b]; JUMP c
    XF_IMM_JUMP = 160,         // cmp k; JUMP c: top cmp k, popped, branch
    XF_STACK_JUMP = 176,       // cmp; JUMP c: second cmp top, both popped, branch
    // PINC/PDEC f[a] by b; JUMP back to an XF_PUSH_IMM_JUMP entry on f[a]
    // (target): the step and that entry's comparison and branch at once.
    XF_STEP_LOOP = 192,
    XF_END = 208,
};

// The kind of a binary shape.
constexpr int xop_kind(int family, int binary) {
    return family + binary;
}

// The kinds of single shapes, below the first family.
enum XopKind : int {
    XK_SLOW = 0,    // the handler runs it
    XK_PUSH_FRAME,  // PUSH f[a] of an initialised scalar
    XK_PUSH_IMM,    // PUSH k of type b
    XK_STORE,       // PASSIGN f[a] of a plain integer
    XK_STEP,        // PINC/PDEC f[a] by b
    XK_STEP_JUMP,   // PINC/PDEC f[a] by b; JUMP
    XK_JUMP,        // JUMP
    XK_JUMP_IF,     // JUMP c on the top boolean
    XK_JUMP_KEEP,   // JUMP 3 or 4 (short-circuit or, and): the boolean kept when
                    // the jump is taken, popped when not
    XK_NOT,         // NOT of the top boolean
    XK_NOT_DATA,    // NOT of the boolean among the module's data a: its negation pushed
    XK_EXISTS,      // TABLE exists() of the module's table a, the key on top: the
                    // boolean takes the key's cell
    XK_PUSH_ENTRY,  // PUSH t[key] of the module's table a, the key on top: a copy
                    // of the entry takes the key's cell
    XK_CCALL,       // CCALL/PCCALL: the C call made as its handler makes it
    XK_TO_GENERIC,  // CAST of the top value to generic (template a): it gains the
                    // marker. A cast to another type becomes XK_SLOW where the
                    // fast loop first meets it: its template is the module's own
                    // and keeps its type, and the fast loop would only hand such
                    // a cast straight back.
    XK_PUSH_ADDR,   // APUSH f[a]: a pointer to the frame cell (a reference)
    XK_PUSH_REF,    // PPUSH f[a] of a value with a body: a pointer to it, through
                    // one reference parameter
    XK_EQ_TEXT,     // EQUAL/NEQ (cond 0/1) of the text a reference on top designates
                    // and the module's text constant a
    XK_CALL,        // FCALL/PFCALL within the segment: a arguments, target; cond, type
                    // and b as below
    XK_RETURN,      // FRET; b 1 when it returns the top cell
    XK_END,
};
static_assert(int{XK_END} <= int{XF_STACK}, "the single shapes lie below the families");

struct XOP {
    std::uint8_t kind;    // XopKind, or a family + XopBinary
    std::uint8_t len;     // instructions it stands for
    std::uint8_t cond;    // jump condition: 0 always, 1 or 3 when true, 2 or 4 when false
    std::uint8_t type;    // XK_PUSH_IMM: the immediate's base type
    std::int32_t a;       // frame offset, or immediate
    std::int32_t b;       // immediate, frame offset, or step
    std::int32_t target;  // jumps: distance from this entry's first instruction
};
static_assert(sizeof(XOP) == 16);

// What a fast run needs of its activation to start at an entry, proven when
// the fast form is built: every frame cell the run can reach before it ends
// (at a slow entry, a declined one, a call or a return) lies at an offset
// in [lowest, depth) from the frame, where depth is the count of the
// activation's cells above its frame when the run starts there. So the
// loop checks the frame once when a run starts, not at every access. An
// entry whose run could need more cells than a stack holds needs
// XOP_NEVER: no run starts there, and the handlers run its instructions.
struct XNEED {
    std::int32_t depth;
    std::int32_t lowest;
};
inline constexpr std::int32_t XOP_NEVER = 0x10000;

// A call entry (XK_CALL) carries what the loop checks when it makes the
// call and when the call returns to it: cond bit 0 is set when a run may
// start at the callee's first entry, bit 1 for PFCALL; type is how far
// below the frame, and b how many cells above it, the caller's run after
// the return reaches (b is XOP_NEVER when type cannot say it).
inline constexpr int XOP_CALL_STARTS = 1;
inline constexpr int XOP_CALL_PROC = 2;

// The needs of a fast form of n entries, one per entry, stored behind them.
inline const XNEED* xop_needs(const XOP* ops, int n) {
    return reinterpret_cast<const XNEED*>(ops + n);
}

// True for an opcode of the core whose handler's work the fast loop may do
// itself. It also runs the exists() of a table (XK_EXISTS) and makes C calls
// (XK_CCALL) while their handlers are the embedding's own
// (exec_set_fast_own).
bool xop_takes_opcode(int opcode);

// The fast form of a verified INST segment, allocated in mtx (one entry per
// instruction, then their needs); nullptr when memory runs out, or for an
// empty segment.
XOP* xop_build(MTXID mtx, const OSEG* inst_segment);
