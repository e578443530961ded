// Execution contexts and the instruction loop of the Taqen virtual machine.
//
// An XCON says where one activation of a Taqen function stands: its module,
// its frame on the shared execution stack, the instruction it is at and the
// memory context that owns the values it creates. Handlers are functions of
// the running XCON: they decode their operands here, do their work, advance
// the pc and return 1, or push a message and return 0.
//
// Taqen calls do not recurse on the C stack: a call made by Taqen code pushes
// an activation (taken from a pool) and the same loop runs on in the callee;
// its FRET hands the value back and resumes the caller. The loop recurses
// only when C code calls back into Taqen (a binding that runs a function),
// and that nesting, like the Taqen call depth, is bounded with a message.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "tqc/exec/xstk.h"
#include "tqc/image/inst.h"
#include "tqc/image/oseg.h"
#include "tqc/image/symbols.h"
#include "tqc/value/dval.h"
#include "util/mtx.h"

struct OSET;
struct XOP;

inline constexpr std::uint32_t XCON_SIGNATURE = 0x58434F4E;  // "XCON"

// Stack index of a stack position (0x80000 + element number); -1 is none.
inline constexpr std::int32_t XSTK_INDEX_BASE = 0x80000;
inline constexpr std::int32_t XSTKPTR_BAD = -1;

// The deepest Taqen call chain of one loop, and the deepest nesting of loops
// (C code calling back into Taqen). Beyond either a call fails with 4312.
inline constexpr int EXEC_MAX_DEPTH = 20000;
inline constexpr int EXEC_MAX_NESTING = 200;

struct XCON {
    OSET* oset;          // always exec_objset
    int modid;           // module whose code runs
    XSTK* xstk;          // shared by all activations of one embedding call
    std::int32_t frame;  // stack index of the activation's first own cell; -1 none
    OSEG* iseg;          // the running module's INST segment; nullptr until a call
    const INST* pc;      // current instruction inside iseg
    MTXID mtx;           // activation context; MTXID_BAD until first needed
    XCON* caller;        // calling activation; nullptr for the base context
    std::uint32_t signature;
    // Bookkeeping of the loop; handlers do not touch these.
    int depth;                // Taqen call depth of this activation (base context 0)
    bool own_mtx;             // mtx was opened on demand and closes at return
    std::uint8_t call_flags;  // internal state of the call that made it
    std::int16_t nargs;       // arguments the call passed
    const XOP* xop;           // the fast form of iseg (xop.h); nullptr: none
};

// ---- the handler table -----------------------------------------------------

// A handler: 1 after advancing the pc, 0 after pushing a message.
using ExecHandler = int (*)(XCON* xcon);

// Installs the handler of an opcode (0 to OP_LAST). The C-call bridge and the
// method families install theirs at start-up (before the first run); the
// core's own are there from the start. nullptr removes one: the opcode then
// fails with 4313.
void exec_set_handler(int opcode, ExecHandler handler);
ExecHandler exec_get_handler(int opcode);

// ---- hooks for trace, profiler and embedding -------------------------------

// Functions the services above the core plug in. Every member may stay
// nullptr. The per-instruction hooks run only while exec_set_stepping(true).
struct ExecHooks {
    // Once, inside the first exec_create of the process (trace start-up).
    void (*first_create)();
    // Before and after each instruction while stepping (profiler, tracing).
    void (*before_step)(XCON* xcon);
    void (*after_step)(XCON* xcon);
    // A Taqen call about to run: callee is ready (module, pc), its nargs
    // arguments are the nargs cells below callee->frame. True when the call
    // is traced; then call_return follows with the same callee. Calls are
    // offered to it only while exec_set_call_watch(true).
    bool (*call_begin)(const XCON* callee);
    // The traced call has returned; result is the pushed value or nullptr
    // (procedure call, or the call failed). The arguments are still below
    // the frame.
    void (*call_return)(const XCON* callee, const DVAL* result);
    // Runs a module's initialisation once (the embedding interface's own);
    // without it the core runs "__INIT__" itself through exec_run_init.
    bool (*run_init)(OSET* oset, int modid);
    // Writes an abort or report line to the trace stream when that is not
    // standard output, with its time stamp; false: the line is pushed as
    // message 4301 with severity 4 instead.
    bool (*report_line)(const char* text);
    // Sends a remote call (RFCALL, PRFCALL) and waits for the reply: the
    // peer's address or alias, the timeout (0: the default), the call's
    // no-result flag and result type, the module and function names and the
    // arguments in raw serialised form one after the other. has_reply tells
    // whether a reply text came (reply holds it, possibly empty). False after
    // a message. Without it remote calls fail with 4306.
    bool (*remote_call)(MTXID mtx, const char* peer, int timeout, bool no_result, int result_type,
                        const char* module, const char* function, std::string_view args,
                        std::string* reply, bool* has_reply);
};
void exec_set_hooks(const ExecHooks& hooks);
const ExecHooks& exec_get_hooks();
// Switches the before_step/after_step hooks on or off.
void exec_set_stepping(bool on);
// Switches the call_begin hook on or off; safe from any thread. A call
// watched needlessly only costs time, so a handler may switch it on early.
void exec_set_call_watch(bool on);
#ifdef KIV_FUZZ_BUILD
// Fuzz builds only: the instructions the runs may still take (-1: no
// bound); the one past them fails as bad code.
void exec_fuzz_budget(long steps);
#endif
extern std::atomic<bool> exec_call_watch_on;  // behind exec_call_watch, read on every call
inline bool exec_call_watch() {
    return exec_call_watch_on.load(std::memory_order_relaxed);
}

// ---- the object set ----------------------------------------------------------

// The process-wide set; storing it twice, or reading it before it is stored,
// is a fatal assertion.
void exec_set_objset(OSET* oset);
OSET* exec_get_objset();
// The stored set, or nullptr; never asserts.
OSET* exec_objset_or_null();

// ---- contexts ----------------------------------------------------------------

// A base context in mtx for module modid on xstk: frame -1, no pc, activation
// context mtx, no caller. nullptr with 4310 when memory runs out.
XCON* exec_create(MTXID mtx, int modid, XSTK* xstk);
// The same base context in storage the caller holds for the length of the
// run (an embedding call's own frame), so that nothing is allocated for it.
void exec_init(XCON* xcon, MTXID mtx, int modid, XSTK* xstk);
// Clears the signature and frees the context; true.
bool exec_destroy(XCON* xcon);
XSTK* exec_get_xstk(const XCON* xcon);
int exec_get_modid(const XCON* xcon);
const INST* exec_get_pc(const XCON* xcon);
void exec_set_pc(XCON* xcon, const INST* pc);
// The activation context, opened on first use; MTXID_BAD after 4310.
MTXID exec_get_mtx(XCON* xcon);
// Advances the pc by one instruction.
inline void exec_next(XCON* xcon) {
    ++xcon->pc;
}
// The context whose loop is running; nullptr between runs.
XCON* exec_current();

// ---- running ---------------------------------------------------------------------

// Performs the call instruction (FCALL or PFCALL) at xcon's pc and returns
// when the callee has returned: the result (unless PFCALL) is pushed on the
// stack. check: the first 20 arguments are compared after the call and any
// change is reported (the call still succeeds). A base context keeps its
// arguments on the stack; an activation's are popped and its pc advanced.
// false after messages and one abort line per call level.
bool exec_call(XCON* xcon, bool check);
// Runs the loop on xcon from its pc until that activation's FRET: true, or
// false after an instruction failed (abort lines printed).
bool exec_run(XCON* xcon);
// Runs the module's initialisation function "__INIT__" once: the hook's,
// else the core's own (init-done flag set first; a module without one runs
// nothing). False when the initialisation failed.
bool exec_run_init(OSET* oset, int modid);

// ---- links ---------------------------------------------------------------------

// Resolves an LT_FUNC link: the target module (4304 when absent) is
// initialised and its public function looked up (4305 when absent; a missing
// "__INIT__" succeeds with the link left unresolved). mname and fname, when
// null, come from the link's symbols in module modid.
bool exec_link_func(OSET* oset, int modid, LINK* link, const char* mname, const char* fname);
// Resolves an LT_DATA link to a public global datum of its module (4304 when
// the module is absent; false without a message of its own when the datum is).
bool exec_link_data(OSET* oset, int modid, LINK* link);
// Fills an LT_RFUNC link's module and function names.
bool exec_link_rfunc(OSET* oset, int modid, LINK* link);

// ---- operands ----------------------------------------------------------------

enum OpLoc : int { OL_UNSET = 0, OL_IMMEDIATE = 1, OL_STACK = 2, OL_SEGMENT = 3, OL_ABSOLUTE = 4 };

struct OPDESC {
    int loc;                  // OpLoc
    DVAL* dval;               // the cell
    int modid;                // OL_SEGMENT: the cell's module; else -1
    OSEGINX oseginx;          // OL_SEGMENT: the cell's index; else -1
    std::int32_t stackindex;  // OL_STACK: the cell's stack index; else -1
    // The cell was popped off the stack and dval is that value itself (not
    // a cell a popped pointer designated): the handler owns its heap part
    // and frees it with exec_free_consumed once done.
    bool consumed;
};
// Frees the heap part of a consumed operand (see OPDESC::consumed).
void exec_free_consumed(const OPDESC* op);

// Decodes inst's operand into op. pop: a stack operand at depth 0 is popped
// once read. write: an uninitialised cell is accepted and container
// elements are made on demand. false after a message (4300, 4308, a
// container's, a link's).
bool exec_get_operand(OPDESC* op, XCON* xcon, const INST* inst, bool pop, bool write);
// Decodes the top cell as a stack operand at depth 0 (stackindex unused).
bool exec_get_tos(OPDESC* op, XCON* xcon, std::int32_t stackindex, bool pop, bool write);
// The cell a pointer cell designates; any other cell itself. An invalidated
// pointer gives nullptr after 4308.
DVAL* exec_deref(XCON* xcon, DVAL* cell);
// Pushes a pointer to the operand (relative for stack cells, an index for
// module cells, an address otherwise, registered when reg or when it points
// into container storage). false when the stack is full.
bool exec_push_pointer(XCON* xcon, const OPDESC* op, bool reg);
// Pops n cells, unregistering pointers and freeing the heap parts of
// address-holding cells (dutl_free). A value cell on the stack owns its heap
// part: push copies (or moved values), and values of others by pointer.
// POP frees what it drops too, so a loop runs in constant memory. In line
// below, after the registry's count.
inline void exec_pop(XSTK* xstk, int n);
// exec_pop of any cells, out of line.
void exec_pop_cells(XSTK* xstk, int n);
// The process-wide work cell that handlers build results in.
DVAL* exec_work_cell();

// ---- the pointer registry ------------------------------------------------------

// Pointer cells on any stack that hold addresses of container storage. The
// registry grows as needed; entries go when their cells are popped or their
// stack is freed.
// Registers the pointer cell at stackindex, which must be the stack's top
// (entries above it are stale and dropped).
void exec_ptr_register(XSTK* xstk, std::int32_t stackindex);
// Cells [old_first, old_last] moved to new_first onwards.
void exec_ptr_relocate(const DVAL* old_first, const DVAL* old_last, DVAL* new_first);
// Cells [first, last] are freed or overwritten: their pointers read as
// invalidated (4308) from now on.
void exec_ptr_invalidate(const DVAL* first, const DVAL* last);
// Entries in use, for tests.
int exec_ptr_count();

// The usual pop, of one cell that owns nothing (no address and no marker:
// a plain value, or a pointer while none is registered), in line.
inline void exec_pop(XSTK* xstk, int n) {
    if (n == 1 && xstk->size > 0) {
        const std::uint32_t t = xstk->cells[xstk->size - 1].type;
        if ((t & (DVAL_ABSP | DVAL_GENERIC_MARK)) == 0 &&
            ((t >> 24) != BT_POINTER || exec_ptr_count() == 0)) {
            --xstk->size;
            return;
        }
    }
    exec_pop_cells(xstk, n);
}

// Drops the entries of xstk at element numbers >= size.
void exec_ptr_truncate(XSTK* xstk, int size);

// ---- reports --------------------------------------------------------------------

// Reports the failing instruction at xcon's pc: "Taqen execution aborted in
// module %s, file %s, line %d".
void exec_abort_report(XCON* xcon);
// The module name, source file and line of xcon's pc ("(unknown)" and 0 when
// the module has no source references).
struct ExecWhere {
    const char* module;
    const char* file;
    int line;
};
ExecWhere exec_where(XCON* xcon);
