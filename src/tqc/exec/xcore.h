// Internal interfaces of the executor core: the handler families, the call
// machinery the loop drives, and helpers shared by the handlers.
#pragma once

#include <array>

#include "tqc/exec/modmgr.h"
#include "tqc/exec/xcon.h"
#include "tqc/exec/xstk.h"
#include "tqc/image/symbols.h"

using ExecTable = std::array<ExecHandler, OP_LAST + 1>;
// The loop's dispatch table, filled with the core's handlers on first use.
ExecTable& exec_table();

// The handler families of the core; each fills its opcodes' entries.
void exec_install_stack_ops(ExecTable& table);
void exec_install_arith_ops(ExecTable& table);
void exec_install_compare_ops(ExecTable& table);
void exec_install_assign_ops(ExecTable& table);
void exec_install_call_ops(ExecTable& table);
void exec_install_remote_ops(ExecTable& table);

// Lets the fast loop run, or keeps every instruction on the handler table:
// the fast loop does the core's own work for its opcodes, so it runs only
// while those have the core's handlers.
void exec_set_fast(bool on);
// Lets the fast loop run a table's exists() and t[key] itself, and make C
// calls: only while the table methods and the C calls have the embedding's
// own handlers.
void exec_set_fast_own(bool on);

// Refuses the instruction at xcon's pc as code the executor cannot run
// (4313 naming it); false.
bool exec_bad_code(XCON* xcon);

// Copies a cell field by field. A cell is often read right after its fields
// were written one by one; a whole-struct copy would then wait for the
// stores instead of taking their values.
inline void exec_copy_cell(DVAL* dst, const DVAL* src) {
    dst->type = src->type;
    dst->utlval = src->utlval;
    dst->ptrval.word = src->ptrval.word;
}

// The stack's top cell and the cell n below it, unchecked.
inline DVAL* exec_tos(XCON* xcon) {
    return xcon->xstk->cells + xcon->xstk->size - 1;
}
// An activation's own cells: those above its frame's start (all of them
// for the base context). No instruction may consume a cell below them, which
// belong to its caller.
inline int exec_depth(const XCON* xcon) {
    const int size = xcon->xstk->size;
    return xcon->frame == XSTKPTR_BAD ? size : size - (xcon->frame & 0xFFFF);
}
// exec_get_mtx with the usual case, an activation context already open,
// in line.
inline MTXID exec_mtx(XCON* x) {
    return x->mtx != MTXID_BAD ? x->mtx : exec_get_mtx(x);
}

// The types IPUSH and PPUSH push by pointer: values with a body.
inline bool exec_is_reference_type(int bt) {
    return bt == BT_STRING || bt == BT_ARRAY || bt == BT_TABLE || bt == BT_COMP || bt == BT_BINARY;
}

// A cell that owns no heap part and is no pointer (the usual integers and
// booleans): popping it is just dropping it.
inline bool exec_cell_is_bare(const DVAL* c) {
    return (c->type & (DVAL_ABSP | DVAL_GENERIC_MARK)) == 0 && dval_get_gnrcbt(c) != BT_POINTER;
}
// A cell that a return drops as it stands while no pointer is registered:
// a bare cell, or a pointer (an argument by reference), which designates a
// cell and owns nothing; only the registry would have to hear of it.
inline bool exec_cell_is_dropped_as_is(const DVAL* c) {
    // No address and no marker (plain values, and pointers by distance or
    // index), or a pointer by address.
    const std::uint32_t t = c->type;
    return (t & (DVAL_ABSP | DVAL_GENERIC_MARK)) == 0 ||
           (t & 0xFF800000u) == (std::uint32_t{BT_POINTER} << 24);
}
// Replaces the top cell by the work cell's value, freeing what the old top
// owned.
void exec_replace_tos(XCON* xcon, const DVAL* value);
// Pushes one cell; false with 1200 at the limit.
bool exec_push(XCON* xcon, const DVAL* cell);
// Frees what a stack cell owns (an initialised value with a heap part),
// leaving its words as they are.
void exec_free_cell(DVAL* cell);
// The stack's own copy of a value pushed by value (PUSH), made in mtx;
// false after a message.
bool exec_push_copy(MTXID mtx, const DVAL* src, DVAL* dst);

// ---- calls (calls.cpp) -------------------------------------------------------

// Call flags kept in XCON::call_flags.
enum : std::uint8_t {
    CF_PROC = 0x01,    // PFCALL: no result
    CF_LOCKED = 0x02,  // the callee's INST segment is locked
    CF_TRACED = 0x04,  // call_begin said the call is traced
    CF_HELD = 0x08,    // the caller's activation keeps the module entered
    // On a base context only: the activation it calls allocates in the
    // base's context, which its embedder closes right after the call.
    CF_LENDS = 0x10,
};

// Activations are reused: a call takes a context from the pool and its
// return gives it back, so calling costs no allocation once the pool is
// warm. Free contexts are chained through their caller field.
extern XCON* exec_pool;
XCON* exec_pool_new();
inline XCON* exec_pool_take() {
    XCON* x = exec_pool;
    if (x == nullptr) return exec_pool_new();
    exec_pool = x->caller;
    return x;
}
inline void exec_pool_give(XCON* x) {
    x->signature = 0;
    x->caller = exec_pool;
    exec_pool = x;
}

// Makes the activation for the call instruction at caller's pc; nullptr
// after a message (the caller's instruction fails).
XCON* exec_call_enter(XCON* caller);
// Completes the call of callee whose FRET is at its pc: result handed to
// the caller, frame dropped, arguments popped (when the caller is an
// activation), result pushed, callee released. False after a message (the
// callee is released all the same and the abort line of the FRET printed).
bool exec_call_leave(XCON* callee);
// The fast path's return of callee at its FRET (stored), whose caller is
// an activation of the same loop: true once the caller has the result and
// stands after its call; false, changing nothing, when the return must take
// exec_call_leave (a traced call, a result that is a pointer or an address).
bool exec_return_fast(XCON* callee);
// Releases a failed callee: its frame and everything it holds.
void exec_call_unwind(XCON* callee);

// ---- fast operand decoding -----------------------------------------------------

// The executor's process-wide cells: the work cell, and the copies of stack
// operands (reset before every instruction).
inline constexpr int EXEC_STACK_TMPS = 2 * MAX_TMP_DVALS;
struct ExecScratch {
    DVAL work;
    DVAL tmps[EXEC_STACK_TMPS];
    int used;
    XCON* current;  // the context whose loop runs, nullptr between runs
};
extern ExecScratch exec_scratch;

// Makes xcon the context whose loop runs (nullptr between runs). In line,
// as the next one, since the loop does both before every instruction.
inline void exec_set_current(XCON* xcon) {
    exec_scratch.current = xcon;
}
// Resets the scratch temporaries and the decoder's copies of stack cells.
inline void exec_reset_tmps() {
    exec_scratch.used = 0;
    dval_reset_tmps();
}

// exec_get_operand for the core's handlers: immediates and plain values in
// frame and stack cells are decoded here, in line; every other shape (and
// every failure) takes the full decoder.
inline bool exec_operand(OPDESC* op, XCON* x, const INST* inst, bool pop, bool write) {
    XSTK* s = x->xstk;
    DVAL* c = nullptr;
    std::int32_t index = 0;
    switch (inst->admode) {
        case AMT_IMMEDIATE << 4:
            if (inst->type == BT_GENERIC) break;
            exec_scratch.work.type = static_cast<std::uint32_t>(inst->type) << 24 | DVAL_INIT;
            exec_scratch.work.utlval = MTXID_BAD;
            exec_scratch.work.ptrval.word = inst->operand;
            *op = OPDESC{OL_IMMEDIATE, &exec_scratch.work, -1, OSEGINX_BAD, XSTKPTR_BAD, false};
            return true;
        case AMT_FRAME << 4: {
            // Wide: a damaged operand may lie anywhere in 32 bits.
            const std::int64_t at =
                std::int64_t{x->frame == XSTKPTR_BAD ? XSTK_INDEX_BASE + s->size - 1 : x->frame} +
                inst->operand;
            if (at < XSTK_INDEX_BASE || at - XSTK_INDEX_BASE >= s->size) break;
            index = static_cast<std::int32_t>(at);
            c = s->cells + (index - XSTK_INDEX_BASE);
            break;
        }
        case AMT_STACK << 4:
            // Only the activation's own cells: those below are its callers'.
            if (inst->operand < 0 || inst->operand >= exec_depth(x) ||
                exec_scratch.used >= EXEC_STACK_TMPS)
                break;
            index = XSTK_INDEX_BASE + s->size - 1 - inst->operand;
            c = s->cells + (index - XSTK_INDEX_BASE);
            break;
        default:
            break;
    }
    if (c == nullptr || (dval_get_gnrcbt(c) == BT_POINTER && !dval_is_generic(c)) ||
        (!write && !is_init(c)) || is_relp(c))
        return exec_get_operand(op, x, inst, pop, write);
    bool consumed = false;
    // As in the decoder: a stack cell that stays and is written is written
    // in place.
    if (inst->admode == (AMT_STACK << 4) && (!write || (pop && inst->operand == 0))) {
        DVAL* t = exec_scratch.tmps + exec_scratch.used++;
        t->type = c->type;  // field by field: see the decoder's copies
        t->utlval = c->utlval;
        t->ptrval.word = c->ptrval.word;
        c = t;
        if (pop && inst->operand == 0) {
            --s->size;
            consumed = true;
        }
    }
    op->loc = OL_STACK;
    op->dval = c;
    op->modid = -1;
    op->oseginx = OSEGINX_BAD;
    op->stackindex = index;
    op->consumed = consumed;
    return true;
}

// exec_get_tos in line.
inline bool exec_tos_operand(OPDESC* op, XCON* x, bool pop, bool write) {
    static constexpr INST tos{OP_POP, 0, AMT_STACK << 4, 0, 0};
    return exec_operand(op, x, &tos, pop, write);
}
