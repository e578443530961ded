// The instruction loop.
//
// Calls between Taqen functions stay inside one loop: FCALL switches the
// loop to the new activation and FRET back to its caller, so a deep Taqen
// recursion costs cells on the execution stack and pooled contexts, never C
// stack. The loop returns when the activation it was entered with returns.
//
// Two tiers: a fast loop runs the commonest shapes on the pre-decoded form
// of the code (xop.h), calls and returns within a segment included, and
// hands everything else to the handler table one instruction at a time.
// While stepping (the profiler) every instruction takes the handlers.
#include <atomic>
#include <cstdint>
#include <string>

#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/exec/ccall.h"
#include "tqc/exec/methods.h"
#include "tqc/exec/xcore.h"
#include "tqc/exec/xop.h"
#include "tqc/value/dstr.h"
#include "tqc/value/tabl.h"

namespace {

bool g_stepping = false;
bool g_fast = true;       // see exec_set_fast
bool g_fast_own = false;  // see exec_set_fast_own
// Set when the instruction a fast run stopped at failed in its own code
// (after its message): the loop then fails it as it fails a handler.
bool g_fast_failed = false;
int g_nesting = 0;  // loops running, innermost included

// Fuzz builds bound every run: a damaged jump may loop for ever, which is no
// fault of the executor but would stall the fuzzer. Ordinary builds have no
// bound and pay nothing for it.
#ifdef KIV_FUZZ_BUILD
long g_budget = -1;  // instructions and fast entries left; -1: no bound
inline bool spent() {
    if (g_budget <= 0) return g_budget == 0;
    --g_budget;
    return false;
}
#define XOP_SPENT() spent()
#else
#define XOP_SPENT() false
#endif

// ---- the fast path -------------------------------------------------------------
//
// The commonest instructions on plain integers and booleans, and calls and
// returns between Taqen functions of one segment, run here on the
// pre-decoded form of the code (xop.h), with the same effect as their
// handlers. Any other shape (another type, a pointer, an uninitialised cell,
// a value that would fail) ends the fast run at that instruction, which the
// handler then runs; the handler also reports every failure.

constexpr std::uint32_t TYPE_MASK = 0xFF800000u;  // base type and generic marker
constexpr std::uint32_t PLAIN_INT = (std::uint32_t{BT_INTEGER} << 24) | DVAL_INIT;
constexpr std::uint32_t PLAIN_BOOL = (std::uint32_t{BT_BOOLEAN} << 24) | DVAL_INIT;

inline bool is_plain(const DVAL* c, std::uint32_t want) {
    return (c->type & (TYPE_MASK | DVAL_INIT)) == want;
}

// Makes c the plain boolean v, as a handler's push of one leaves it.
inline void put_bool(DVAL* c, bool v) {
    c->type = PLAIN_BOOL;
    c->utlval = MTXID_BAD;
    c->ptrval.word = v ? 1 : 0;
}

// An initialised text, not generic, with its block.
inline bool is_text_block(const DVAL* c) {
    constexpr std::uint32_t mask = TYPE_MASK | DVAL_INIT | DVAL_ABSP | DVAL_RELP;
    constexpr std::uint32_t want = (std::uint32_t{BT_STRING} << 24) | DVAL_INIT | DVAL_ABSP;
    return (c->type & mask) == want && c->ptrval.ptr != nullptr;
}

inline std::int32_t wrap(std::int64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

// The fast loop's helpers are forced in line, so that its state stays in
// registers.
#define XOP_INLINE inline __attribute__((always_inline))

// The running activation's state, kept in registers while the fast loop
// runs and written back to its XCON and stack when it stops.
struct Regs {
    DVAL* cells;
    std::int64_t frame;  // its position
    const XOP* op;       // the entry of the current instruction
    int size;            // stack size
};

// Whether x's run may start at r.op: the frame cells it can reach (xop.h)
// lie inside the stack. With the calls' own mark, the only check of the
// frame a run makes.
XOP_INLINE bool may_start(const Regs& r, const XCON* x) {
    const XNEED& n = xop_needs(x->xop, x->iseg->numused)[r.op - x->xop];
    return r.size - r.frame >= n.depth && r.frame + n.lowest >= 0;
}

// Takes x's state; false when x cannot run here (the base context, whose
// frame moves with the top, code without a fast form, or a frame that the
// run could reach past).
XOP_INLINE bool load(Regs& r, const XCON* x) {
    if (x->xop == nullptr || x->frame == XSTKPTR_BAD) return false;
    r.cells = x->xstk->cells;
    r.frame = x->frame - XSTK_INDEX_BASE;
    r.op = x->xop + (x->pc - oseg_data<INST>(x->iseg));
    r.size = x->xstk->size;
    return may_start(r, x);
}

// The activation's own cells on the stack: those above its frame's start.
// Only they may be consumed; the cells below belong to its callers.
XOP_INLINE std::int64_t own_cells(const Regs& r) {
    return r.size - r.frame;
}

XOP_INLINE void store(const Regs& r, XCON* x) {
    x->pc = oseg_data<INST>(x->iseg) + (r.op - x->xop);
    x->xstk->size = r.size;
}

// A frame cell: inside the stack, since the run was allowed to start
// (may_start) and every entry on its way keeps to what it proved.
XOP_INLINE DVAL* frame_cell(const Regs& r, std::int32_t offset) {
    return r.cells + (r.frame + offset);
}

// Marks an integer cell assigned. Most often it was already: the store of
// the type word is then saved.
XOP_INLINE void set_init(DVAL* c) {
    if ((c->type & DVAL_INIT) == 0) c->type |= DVAL_INIT;
}

constexpr bool is_compare(int b) {
    return b > XB_ARITH_LAST;
}

// a op b into v; false where the handler must decide (a zero divisor
// fails there, and -1 takes its wrapping rule there too).
template <int B>
XOP_INLINE bool eval(std::int64_t a, std::int64_t b, std::int32_t* v) {
    if constexpr (B == XB_ADD) *v = wrap(a + b);
    if constexpr (B == XB_SUB) *v = wrap(a - b);
    if constexpr (B == XB_MUL) *v = wrap(a * b);
    if constexpr (B == XB_DIV || B == XB_MOD) {
        if (b == 0 || b == -1) return false;
        *v = wrap(B == XB_DIV ? a / b : a % b);
    }
    if constexpr (B == XB_AND) *v = wrap(a & b);
    if constexpr (B == XB_OR) *v = wrap(a | b);
    if constexpr (B == XB_XOR) *v = wrap(a ^ b);
    if constexpr (B == XB_LESS) *v = a < b;
    if constexpr (B == XB_GTR) *v = a > b;
    if constexpr (B == XB_LEQ) *v = a <= b;
    if constexpr (B == XB_GEQ) *v = a >= b;
    if constexpr (B == XB_EQUAL) *v = a == b;
    if constexpr (B == XB_NEQ) *v = a != b;
    return true;
}

// The result of B in the plain integer cell that held the left operand.
template <int B>
XOP_INLINE void put_in_place(DVAL* c, std::int32_t v) {
    if constexpr (is_compare(B)) {
        c->type = PLAIN_BOOL | (c->type & 0xFFFFu);
        c->utlval = MTXID_BAD;
    }
    c->ptrval.word = v;
}

// The result of B pushed, as PUSH of the frame cell from then B would
// leave it.
template <int B>
XOP_INLINE void push_result(Regs& r, const DVAL* from, std::int32_t v) {
    DVAL* top = r.cells + r.size++;
    if constexpr (is_compare(B)) {
        top->type = PLAIN_BOOL | (from->type & 0xFFFFu);
        top->utlval = MTXID_BAD;
    } else {
        top->type = from->type;
        top->utlval = from->utlval;
    }
    top->ptrval.word = v;
}

// o's conditional jump on value; not taken, the run goes on len
// instructions after o's first.
XOP_INLINE void branch(Regs& r, const XOP& o, bool value, int len) {
    r.op += value == (o.cond == 1) ? o.target : len;
}

// Where a binary shape takes its operands and leaves its result.
enum class Left { Top, Second, Frame };  // the top cell, the one below it, f[a]
enum class Right { Top, Imm, Frame };    // the top cell, k (in b), f[b]
enum class Into {
    InPlace,  // the left operand's cell, a right operand on top popped
    Push,     // a new top cell
    Store,    // f[a], the left operand (the top) popped
    Branch,   // no cell: the operands on the stack popped, then the branch
};

// One binary shape of the fast loop (the families of xop.h). It checks
// everything first and changes nothing when it declines.
template <int B, Left L, Right R, Into S>
XOP_INLINE bool run_binary(Regs& r, const XOP& o) {
    constexpr int on_stack = (L != Left::Frame ? 1 : 0) + (R == Right::Top ? 1 : 0);
    // The instructions the shape stands for: a push of f[a], the operation,
    // and a store or jump.
    constexpr int len = (L == Left::Frame ? 1 : 0) + 1 + (S == Into::Store || S == Into::Branch);
    if constexpr (on_stack > 0) {
        if (own_cells(r) < on_stack) return false;
    }
    DVAL* const top = r.cells + r.size - 1;
    DVAL* left = L == Left::Top ? top : top - 1;
    if constexpr (L == Left::Frame) {
        left = frame_cell(r, o.a);
    }
    if (!is_plain(left, PLAIN_INT)) return false;
    std::int32_t right = o.b;
    if constexpr (R != Right::Imm) {
        const DVAL* c = top;
        if constexpr (R == Right::Frame) {
            c = frame_cell(r, o.b);
        }
        if (!is_plain(c, PLAIN_INT)) return false;
        right = c->ptrval.ival;
    }
    DVAL* dst = nullptr;
    if constexpr (S == Into::Store) {
        dst = frame_cell(r, o.a);
        if (dst == left || (dst->type & TYPE_MASK) != (std::uint32_t{BT_INTEGER} << 24))
            return false;
    }
    // A shape that pushes, or stands for a push, needs the room for it.
    if constexpr (S == Into::Push || (S == Into::Branch && L == Left::Frame)) {
        if (r.size + 1 >= XSTK_LIMIT) return false;
    }
    std::int32_t v;
    if (!eval<B>(left->ptrval.ival, right, &v)) return false;
    if constexpr (S == Into::InPlace) {
        put_in_place<B>(left, v);
        r.size -= R == Right::Top ? 1 : 0;
    } else if constexpr (S == Into::Push) {
        push_result<B>(r, left, v);
    } else if constexpr (S == Into::Store) {
        dst->ptrval.word = v;
        set_init(dst);
        --r.size;
    } else {
        r.size -= on_stack;
        branch(r, o, v != 0, len);
        return true;
    }
    r.op += len;
    return true;
}

// The families by name, for the loop's switch.
#define XOP_FAMILY(name, l, rt, into)                               \
    template <int B>                                                \
    XOP_INLINE bool name(Regs& r, const XOP& o) {                   \
        return run_binary<B, Left::l, Right::rt, Into::into>(r, o); \
    }
XOP_FAMILY(run_stack, Second, Top, InPlace)
XOP_FAMILY(run_imm, Top, Imm, InPlace)
XOP_FAMILY(run_frame, Top, Frame, InPlace)
XOP_FAMILY(run_push_imm, Frame, Imm, Push)
XOP_FAMILY(run_push_frame, Frame, Frame, Push)
XOP_FAMILY(run_imm_store, Top, Imm, Store)
XOP_FAMILY(run_push_imm_jump, Frame, Imm, Branch)
XOP_FAMILY(run_push_frame_jump, Frame, Frame, Branch)
XOP_FAMILY(run_imm_jump, Top, Imm, Branch)
XOP_FAMILY(run_stack_jump, Second, Top, Branch)
#undef XOP_FAMILY

// The back edge of a loop (XF_STEP_LOOP): f[a] stepped, then the head's
// PUSH f[a]; cmp k; JUMP c as the head entry would run it.
template <int B>
XOP_INLINE bool run_step_loop(Regs& r, const XOP& o) {
    DVAL* c = frame_cell(r, o.a);
    if (!is_plain(c, PLAIN_INT) || r.size + 1 >= XSTK_LIMIT) return false;
    const XOP& head = r.op[o.target];
    const std::int32_t stepped = wrap(std::int64_t{c->ptrval.ival} + o.b);
    std::int32_t v;
    eval<B>(stepped, head.b, &v);
    c->ptrval.word = stepped;
    r.op += o.target;
    branch(r, head, v != 0, head.len);
    return true;
}

// The families and their operations, for the dispatch table and the loop's
// labels alike: X(set, family, run), set one of ARITH, COMPARE, ALL.
#define XOP_FAMILIES(X)                                 \
    X(ALL, XF_STACK, run_stack)                         \
    X(ALL, XF_IMM, run_imm)                             \
    X(ALL, XF_FRAME, run_frame)                         \
    X(ALL, XF_PUSH_IMM, run_push_imm)                   \
    X(ALL, XF_PUSH_FRAME, run_push_frame)               \
    X(ARITH, XF_IMM_STORE, run_imm_store)               \
    X(COMPARE, XF_PUSH_IMM_JUMP, run_push_imm_jump)     \
    X(COMPARE, XF_PUSH_FRAME_JUMP, run_push_frame_jump) \
    X(COMPARE, XF_IMM_JUMP, run_imm_jump)               \
    X(COMPARE, XF_STACK_JUMP, run_stack_jump)           \
    X(COMPARE, XF_STEP_LOOP, run_step_loop)
// clang-format off
#define XOP_ARITH(M, family, run)                                              \
    M(family, run, XB_ADD) M(family, run, XB_SUB) M(family, run, XB_MUL)       \
    M(family, run, XB_DIV) M(family, run, XB_MOD) M(family, run, XB_AND)       \
    M(family, run, XB_OR) M(family, run, XB_XOR)
#define XOP_COMPARE(M, family, run)                                            \
    M(family, run, XB_LESS) M(family, run, XB_GTR) M(family, run, XB_LEQ)      \
    M(family, run, XB_GEQ) M(family, run, XB_EQUAL) M(family, run, XB_NEQ)
// clang-format on
#define XOP_ALL(M, family, run) XOP_ARITH(M, family, run) XOP_COMPARE(M, family, run)

// A table entry, and the loop's code, of one operation of a family.
#define XOP_SLOT(family, run, b) table[xop_kind(family, b)] = &&family##_##b;
#define XOP_SLOTS(set, family, run) XOP_##set(XOP_SLOT, family, run)
#define XOP_LABEL(family, run, b)              \
    family##_##b : if (run<b>(r, *r.op)) NEXT; \
    goto done;
#define XOP_LABELS(set, family, run) XOP_##set(XOP_LABEL, family, run)

// dval_get_basetype, forced in line.
XOP_INLINE std::uint32_t base_type(const DVAL* c) {
    return (c->type & DVAL_GENERIC_MARK) != 0 ? std::uint32_t{BT_GENERIC} : c->type >> 24;
}

// ---- table methods in the fast loop ----
//
// exists() and t[key] of a table among the module's data run out of the
// loop's line: their calls and checks would otherwise take registers from
// the loop's own shapes.

// The key of a table method on top of the stack (cells, size): the cell
// itself, a value that owns nothing, or the cell of the stack a reference
// there designates. nullptr for every other cell, and for one that exec_pop
// would not just drop.
const DVAL* key_on_top(DVAL* cells, int size) {
    constexpr std::uint32_t kRelPointer = (std::uint32_t{BT_POINTER} << 24) | DVAL_INIT | DVAL_RELP;
    const DVAL* top = cells + size - 1;
    const std::uint32_t t = top->type;
    if ((t & TYPE_MASK) != (std::uint32_t{BT_POINTER} << 24))
        return (t & (DVAL_ABSP | DVAL_GENERIC_MARK)) == 0 ? top : nullptr;
    // Dropped as exec_pop drops it in line: a pointer while none is registered.
    if ((t & (TYPE_MASK | DVAL_INIT | DVAL_RELP | DVAL_ABSP)) != kRelPointer ||
        exec_ptr_count() != 0)
        return nullptr;
    const std::int64_t at = size - 1 + std::int64_t{top->ptrval.ival};
    return at >= 0 && at < size ? cells + at : nullptr;
}

// x's t.exists(key), t the module's cell a, as the handler's own short
// path runs it: 1 or 0; -1 for every other shape, while calls are watched,
// and while a program's handler stands in for the methods': the handler
// then runs it.
__attribute__((noinline)) int table_exists(const XCON* x, DVAL* cells, int size, std::int32_t a) {
    if (!g_fast_own || exec_call_watch()) return -1;
    const DVAL* key = key_on_top(cells, size);
    auto* cell = static_cast<DVAL*>(omgr_loaded_elmt(x->oset, x->modid, a));
    bool found = false;
    if (key == nullptr || cell == nullptr || !meth_exists_in_place(cell, key, &found)) return -1;
    return found ? 1 : 0;
}

enum class TableStep { Declined, Done, Failed };

// x's t[key], t the module's cell a, as the handler's own short path
// pushes it: the entry's copy in the key's cell (Done). A key the table
// lacks (its default is the handler's), an entry not assigned and every
// other shape are Declined, changing nothing, for the handler to report;
// Failed, after its message, when the copy cannot be made.
__attribute__((noinline)) TableStep table_entry(XCON* x, DVAL* cells, int size, std::int32_t a) {
    const DVAL* key = key_on_top(cells, size);
    if (key == nullptr || !is_init(key)) return TableStep::Declined;
    auto* cell = static_cast<DVAL*>(omgr_loaded_elmt(x->oset, x->modid, a));
    if (cell == nullptr || !meth_table_keyed_by(cell, key)) return TableStep::Declined;
    const DVAL* entry = tabl_find(cell, key);
    if (entry == nullptr || !is_init(entry)) return TableStep::Declined;
    DVAL* top = cells + size - 1;
    if (is_scalar(dval_get_gnrcbt(entry)) && !dval_is_generic(entry)) {
        exec_copy_cell(top, entry);
        return TableStep::Done;
    }
    const MTXID mtx = exec_mtx(x);
    DVAL copy{};
    if (mtx == MTXID_BAD || !exec_push_copy(mtx, entry, &copy)) return TableStep::Failed;
    exec_copy_cell(top, &copy);
    return TableStep::Done;
}

// Whether x's next instruction has a fast form: entering the fast loop
// for an instruction it would hand straight back costs more than the check.
// The return of the loop's base is one: the loop itself ends there.
inline bool fast_next(const XCON* x, const XCON* base) {
    if (x->xop == nullptr || x->frame == XSTKPTR_BAD) return false;
    const int kind = x->xop[x->pc - oseg_data<INST>(x->iseg)].kind;
    return kind != XK_SLOW && (kind != XK_RETURN || x != base);
}

// Runs x from its pc on until an instruction the fast path does not take,
// following calls and returns inside the loop of base; returns the
// activation that then runs, its pc and the stack size written back.
//
// Each entry's code ends by jumping straight to the next entry's code
// through a table of labels by kind, so that every entry has a dispatch
// jump of its own, which the processor predicts far better than one jump
// shared by all.
XCON* fast_run(XCON* x, const XCON* base) {
    // Filled on the first run (label addresses exist only in here); the
    // executor runs on one thread.
    static void* table[XF_END];
    static bool filled = false;
    if (!filled) {
        for (void*& t : table) t = &&done;
        table[XK_PUSH_FRAME] = &&push_frame;
        table[XK_PUSH_IMM] = &&push_imm;
        table[XK_STORE] = &&store_frame;
        table[XK_STEP] = &&step;
        table[XK_STEP_JUMP] = &&step;
        table[XK_JUMP] = &&jump;
        table[XK_JUMP_IF] = &&jump_if;
        table[XK_JUMP_KEEP] = &&jump_keep;
        table[XK_NOT] = &&not_top;
        table[XK_NOT_DATA] = &&not_data;
        table[XK_EXISTS] = &&exists;
        table[XK_PUSH_ENTRY] = &&push_entry;
        table[XK_TO_GENERIC] = &&to_generic;
        table[XK_CCALL] = &&ccall;
        table[XK_PUSH_ADDR] = &&push_addr;
        table[XK_PUSH_REF] = &&push_ref;
        table[XK_EQ_TEXT] = &&eq_text;
        table[XK_CALL] = &&call;
        table[XK_RETURN] = &&ret;
        XOP_FAMILIES(XOP_SLOTS)
        filled = true;
    }
#ifdef KIV_FUZZ_BUILD
#define NEXT goto* table[spent() ? int{XK_SLOW} : int{r.op->kind}]
#else
#define NEXT goto* table[r.op->kind]
#endif
    Regs r;
    if (!load(r, x)) return x;
    NEXT;
push_frame : {
    const XOP& o = *r.op;
    const DVAL* c = frame_cell(r, o.a);
    // Initialised, not generic, scalar.
    if (r.size + 1 >= XSTK_LIMIT || (c->type & (DVAL_INIT | DVAL_GENERIC_MARK)) != DVAL_INIT ||
        !is_scalar(dval_get_gnrcbt(c)))
        goto done;
    DVAL* top = r.cells + r.size++;
    top->type = c->type;
    top->utlval = c->utlval;
    top->ptrval.word = c->ptrval.word;
    ++r.op;
    NEXT;
}
push_imm : {
    const XOP& o = *r.op;
    if (r.size + 1 >= XSTK_LIMIT) goto done;
    DVAL* top = r.cells + r.size++;
    top->type = (std::uint32_t{o.type} << 24) | DVAL_INIT;
    top->utlval = MTXID_BAD;
    top->ptrval.word = o.a;
    ++r.op;
    NEXT;
}
store_frame : {
    if (own_cells(r) < 1) goto done;
    DVAL* dst = frame_cell(r, r.op->a);
    const DVAL* src = r.cells + r.size - 1;
    if (dst == src || !is_plain(src, PLAIN_INT) ||
        (dst->type & TYPE_MASK) != (std::uint32_t{BT_INTEGER} << 24))
        goto done;
    dst->ptrval.word = src->ptrval.ival;
    set_init(dst);
    --r.size;
    ++r.op;
    NEXT;
}
step : {
    const XOP& o = *r.op;
    DVAL* c = frame_cell(r, o.a);
    if (!is_plain(c, PLAIN_INT)) goto done;
    c->ptrval.word = wrap(std::int64_t{c->ptrval.ival} + o.b);
    r.op += o.kind == XK_STEP ? 1 : o.target;
    NEXT;
}
jump:
    r.op += r.op->target;
    NEXT;
jump_if : {
    if (own_cells(r) < 1) goto done;
    const DVAL* c = r.cells + r.size - 1;
    if (!is_plain(c, PLAIN_BOOL)) goto done;
    --r.size;
    branch(r, *r.op, c->ptrval.ival != 0, 1);
    NEXT;
}
push_addr : {
    // The pointer the handler pushes to a frame cell; a cell that is itself
    // a pointer (followed) or an inline composite (its body checked) takes
    // the handler.
    const XOP& o = *r.op;
    const DVAL* c = frame_cell(r, o.a);
    if (r.size + 1 >= XSTK_LIMIT || (c->type & DVAL_RELP) != 0 ||
        (c->type & TYPE_MASK) == (std::uint32_t{BT_POINTER} << 24))
        goto done;
    DVAL* top = r.cells + r.size;
    top->type = (std::uint32_t{BT_POINTER} << 24) | DVAL_INIT | DVAL_RELP;
    top->utlval = MTXID_BAD;
    top->ptrval.word = r.frame + o.a - r.size;
    ++r.size;
    ++r.op;
    NEXT;
}
push_ref : {
    // As the handler's own short path: a reference parameter (a pointer to
    // a stack cell) is followed once; then the cell must be an initialised
    // value with a body, which is pushed by pointer. Everything else (a
    // scalar, a pointer, uninitialised) takes the handler.
    const XOP& o = *r.op;
    std::int64_t at = r.frame + o.a;
    const DVAL* c = r.cells + at;
    constexpr std::uint32_t kRelPointer = (std::uint32_t{BT_POINTER} << 24) | DVAL_INIT | DVAL_RELP;
    if ((c->type & (TYPE_MASK | DVAL_INIT | DVAL_RELP)) == kRelPointer) {
        at += c->ptrval.ival;
        if (at < 0 || at >= r.size) goto done;
        c = r.cells + at;
    }
    if (r.size + 1 >= XSTK_LIMIT || (c->type & DVAL_INIT) == 0 ||
        (c->type & TYPE_MASK) == (std::uint32_t{BT_POINTER} << 24) ||
        !exec_is_reference_type(dval_get_gnrcbt(c)))
        goto done;
    DVAL* top = r.cells + r.size;
    top->type = kRelPointer;
    top->utlval = MTXID_BAD;
    top->ptrval.word = at - r.size;
    ++r.size;
    ++r.op;
    NEXT;
}
eq_text : {
    // name == CONSTANT: the left text through the pointer on top (which owns
    // nothing), the right one a loaded text constant of the module; texts of
    // two lengths differ whatever their bytes. Other shapes take the handler.
    const XOP& o = *r.op;
    constexpr std::uint32_t kRelPointer = (std::uint32_t{BT_POINTER} << 24) | DVAL_INIT | DVAL_RELP;
    if (own_cells(r) < 1) goto done;
    DVAL* top = r.cells + r.size - 1;
    if ((top->type & (TYPE_MASK | DVAL_INIT | DVAL_RELP)) != kRelPointer) goto done;
    const std::int64_t at = r.size - 1 + std::int64_t{top->ptrval.ival};
    if (at < 0 || at >= r.size) goto done;
    const DVAL* left = r.cells + at;
    const auto* right = static_cast<const DVAL*>(omgr_loaded_elmt(x->oset, x->modid, o.a));
    if (right == nullptr || !is_text_block(left) || !is_text_block(right)) goto done;
    const bool same =
        dstr_view(dval_get_block<DSTR>(left)) == dstr_view(dval_get_block<DSTR>(right));
    put_bool(top, same == (o.cond == 0));
    ++r.op;
    NEXT;
}
not_top : {
    // The negation replaces the boolean, as the handler's pop and push leave it.
    if (own_cells(r) < 1) goto done;
    DVAL* c = r.cells + r.size - 1;
    if (!is_plain(c, PLAIN_BOOL)) goto done;
    put_bool(c, c->ptrval.ival == 0);
    ++r.op;
    NEXT;
}
not_data : {
    // ! of a boolean among the module's data (a loop's flag), read in place
    // and its negation pushed as the handler pushes it. Another cell, or one
    // not loaded, takes the handler.
    const auto* c = static_cast<const DVAL*>(omgr_loaded_elmt(x->oset, x->modid, r.op->a));
    if (c == nullptr || !is_plain(c, PLAIN_BOOL) || r.size + 1 >= XSTK_LIMIT) goto done;
    DVAL* top = r.cells + r.size++;
    put_bool(top, c->ptrval.ival == 0);
    ++r.op;
    NEXT;
}
exists : {
    // t.exists(key) of a table among the module's data, the key on top: the
    // boolean takes the key's cell (see table_exists).
    if (own_cells(r) < 1) goto done;
    const int found = table_exists(x, r.cells, r.size, r.op->a);
    if (found < 0) goto done;
    DVAL* top = r.cells + r.size - 1;
    put_bool(top, found != 0);
    ++r.op;
    NEXT;
}
push_entry : {
    // t[key] of a table among the module's data, the key on top: a copy of
    // the entry takes the key's cell (see table_entry).
    if (own_cells(r) < 1) goto done;
    switch (table_entry(x, r.cells, r.size, r.op->a)) {
        case TableStep::Declined:
            goto done;
        case TableStep::Failed:
            // Where the copy fails, the key is gone and the instruction
            // fails, as in the handler.
            --r.size;
            store(r, x);
            g_fast_failed = true;
            return x;
        case TableStep::Done:
            break;
    }
    ++r.op;
    NEXT;
}
ccall : {
    // A C call, made by its handler as the loop would make it: with the
    // state written back, since the binding may run Taqen code of its own
    // and read this activation. A handler a program installed takes its
    // own place in the loop.
    if (!g_fast_own) goto done;
    store(r, x);
    exec_set_current(x);
    exec_reset_tmps();
    if (exec_op_ccall(x) == 0) {
        g_fast_failed = true;
        return x;
    }
    // The binding may have switched the loop to its handlers.
    if (g_stepping || !g_fast) {
        const ExecHooks& hooks = exec_get_hooks();
        if (g_stepping && hooks.after_step != nullptr) hooks.after_step(x);
        return x;
    }
    if (!load(r, x)) return x;
    NEXT;
}
to_generic : {
    // The usual cast to generic, of a value of the stack's own (a function's
    // generic result): it only gains the marker, as in the handler. A
    // pointer, an unassigned value and every other cast take the handler.
    const auto* target = static_cast<const DVAL*>(omgr_loaded_elmt(x->oset, x->modid, r.op->a));
    if (target == nullptr) goto done;
    if (base_type(target) != BT_GENERIC) {
        // A cast to another type: the handler's from now on (see xop.h).
        const_cast<XOP*>(r.op)->kind = XK_SLOW;
        goto done;
    }
    if (own_cells(r) < 1) goto done;
    DVAL* top = r.cells + r.size - 1;
    const std::uint32_t t = top->type;
    const std::uint32_t held = t >> 24;
    if ((t & (DVAL_INIT | DVAL_GENERIC_MARK)) != DVAL_INIT || held == BT_VOID || held == BT_POINTER)
        goto done;
    top->type = t | DVAL_GENERIC_MARK;
    ++r.op;
    NEXT;
}
jump_keep : {
    if (own_cells(r) < 1) goto done;
    const DVAL* c = r.cells + r.size - 1;
    if (!is_plain(c, PLAIN_BOOL)) goto done;
    // 3: taken when true; 4: taken when false. Not taken, the boolean goes.
    if ((c->ptrval.ival != 0) == (r.op->cond == 3)) {
        r.op += r.op->target;
    } else {
        --r.size;
        ++r.op;
    }
    NEXT;
}
call : {
    // The call within the segment, in line: the callee's activation runs on
    // the same registers. A watched call, the depth limit and arguments the
    // caller does not own take the handler, which reports them.
    const XOP& o = *r.op;
    if (exec_call_watch() || x->depth >= EXEC_MAX_DEPTH || own_cells(r) < o.a) goto done;
    store(r, x);
    XCON* callee = exec_pool_take();
    callee->oset = x->oset;
    callee->xstk = x->xstk;
    callee->caller = x;
    callee->frame = XSTK_INDEX_BASE + r.size;
    callee->mtx = MTXID_BAD;
    callee->own_mtx = false;
    callee->modid = x->modid;
    callee->iseg = x->iseg;
    callee->xop = x->xop;
    callee->pc = x->pc + o.target;
    callee->depth = x->depth + 1;
    callee->nargs = static_cast<std::int16_t>(o.a);
    callee->signature = XCON_SIGNATURE;
    // The caller is an activation of the same module (the fast loop never
    // runs the base context), which keeps the module entered.
    callee->call_flags =
        static_cast<std::uint8_t>(CF_HELD | ((o.cond & XOP_CALL_PROC) != 0 ? CF_PROC : 0));
    x = callee;
    r.frame = r.size;
    r.op += o.target;
    if ((o.cond & XOP_CALL_STARTS) == 0) goto done;  // the callee's run may not start at once
    NEXT;
}
ret : {
    if (x == base) goto done;
    const std::uint8_t flags = x->call_flags;
    // The usual return, in line: a call made in line (held, not traced, no
    // segment locked), no context of its own to close, no registered
    // pointers, and arguments that own nothing (plain values, references),
    // so that the frame and the arguments just go. Its caller then runs the
    // same code on the same stack. Everything else takes exec_return_fast.
    bool plain = (flags & ~CF_PROC) == CF_HELD && !x->own_mtx && exec_ptr_count() == 0;
    const std::int64_t first = r.frame - x->nargs;
    for (std::int64_t i = first; plain && i < r.frame; ++i)
        plain = exec_cell_is_dropped_as_is(r.cells + i);
    const DVAL* top = r.cells + r.size - 1;
    if (plain && !(flags & CF_PROC)) {
        // The result: the top cell as it stands, no pointer or address.
        const std::uint32_t t = top->type;
        plain = r.op->b != 0 && r.size > 0 &&
                (t & (DVAL_INIT | DVAL_ABSP | DVAL_RELP)) == DVAL_INIT &&
                ((t >> 24) != BT_POINTER || (t & DVAL_GENERIC_MARK) != 0);
    }
    if (!plain) {
        store(r, x);
        XCON* caller = x->caller;
        if (!exec_return_fast(x)) return x;
        x = caller;
        if (!load(r, x)) return x;
        NEXT;
    }
    XCON* caller = x->caller;
    r.size = static_cast<int>(first);
    if (!(flags & CF_PROC)) exec_copy_cell(r.cells + r.size++, top);
    exec_pool_give(x);
    x = caller;
    // The caller stands at its call; it goes on after it, if its call
    // entry says that the run may.
    r.frame = x->frame - XSTK_INDEX_BASE;
    const XOP& call = x->xop[x->pc - oseg_data<INST>(x->iseg)];
    r.op = &call + 1;
    if (r.frame < call.type || r.size - r.frame < call.b) goto done;
    NEXT;
}
    XOP_FAMILIES(XOP_LABELS)
done:
    // An instruction without a fast form goes back to exec_run: running its
    // handler from here saves instructions, but the larger loop costs the
    // fast calls and returns more time than that saves.
    store(r, x);
    return x;
#undef NEXT
}

#undef XOP_LABELS
#undef XOP_LABEL
#undef XOP_SLOTS
#undef XOP_SLOT
#undef XOP_ALL
#undef XOP_COMPARE
#undef XOP_ARITH
#undef XOP_FAMILIES
#undef XOP_INLINE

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

#ifdef KIV_FUZZ_BUILD
void exec_fuzz_budget(long steps) {
    g_budget = steps;
}
#endif

void exec_set_fast(bool on) {
    g_fast = on;
}

void exec_set_fast_own(bool on) {
    g_fast_own = on;
}

void exec_set_stepping(bool on) {
    g_stepping = on;
}

// Atomic, since the trace's signal watcher switches it on.
std::atomic<bool> exec_call_watch_on{false};

void exec_set_call_watch(bool on) {
    exec_call_watch_on.store(on);
}

bool exec_run(XCON* base) {
    KIV_ASSERT(base != nullptr && base->signature == XCON_SIGNATURE);
    if (g_nesting >= EXEC_MAX_NESTING) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_CALL_DEPTH, std::to_string(EXEC_MAX_NESTING));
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
        if (!g_stepping && g_fast && fast_next(x, base)) x = fast_run(x, base);
        exec_set_current(x);
        if (__builtin_expect(g_fast_failed, false)) {
            // An instruction of the fast loop's own failed (after its
            // message): it fails as a handler fails.
            g_fast_failed = false;
            ok = false;
            unwind(x, base);
            break;
        }
        if (g_stepping && hooks.before_step != nullptr) hooks.before_step(x);
        exec_reset_tmps();
        if (XOP_SPENT()) {
            ok = exec_bad_code(x);
            unwind(x, base);
            break;
        }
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
