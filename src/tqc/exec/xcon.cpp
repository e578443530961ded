// Execution contexts, operand decoding, pointers and the abort report.
#include "tqc/exec/xcon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/exec/ccall.h"
#include "tqc/exec/methods.h"
#include "tqc/exec/xcore.h"
#include "tqc/exec/xop.h"
#include "tqc/value/dary.h"
#include "tqc/value/dutl.h"
#include "tqc/value/dval_hooks.h"
#include "tqc/value/tabl.h"

// Sets up and tears down execution contexts, and turns an instruction's addressing mode into the
// cell that its handler works on. Operand requests end in decode, which settles plain stack and
// frame cells itself and otherwise follows a pointer, resolves a module cell, steps to a composite
// member and picks an element, in that order. Pointers into container storage are kept in a
// registry, through which the value layer's callbacks patch or clear them when the storage moves
// or goes. The scratch cells, the object set, the hooks and the registry are shared by all
// contexts. Hooks and the object set belong before the first exec_init, which runs the
// first-create hook and copies the set into the context.
ExecScratch exec_scratch{};

namespace {

// Holds the value of an immediate operand; decoding another immediate overwrites it, and
// exec_work_cell hands out the same cell.
DVAL& g_work = exec_scratch.work;
DVAL* const g_stack_tmps = exec_scratch.tmps;
int& g_stack_tmps_used = exec_scratch.used;

OSET* g_objset = OBJSET_BAD;
ExecHooks g_hooks{};
bool g_first_create_done = false;

// Names a pointer cell by stack and position; its address is worked out from the stack's current
// cells at each use.
struct PtrEntry {
    XSTK* xstk;
    int elem;
};
// Within one stack the entries rise by position without duplicates, because registering first
// drops those at or above the new one. Entries of different stacks may be mixed, so truncation
// scans the whole list.
std::vector<PtrEntry> g_registry;

// A context counts as live from the end of exec_init, which writes the signature last, until
// exec_destroy clears it.
void check(const XCON* xcon) {
    KIV_ASSERT(xcon != nullptr && xcon->signature == XCON_SIGNATURE);
}

// A cell marked generic is not a pointer here even if its base type says so.
bool is_pointer(const DVAL* c) {
    return dval_get_gnrcbt(c) == BT_POINTER && !dval_is_generic(c);
}

void install_value_hooks() {
    DvalExecHooks h{};
    h.ptr_relocate = exec_ptr_relocate;
    h.ptr_invalidate = exec_ptr_invalidate;
    h.ptr_any = [] { return !g_registry.empty(); };
    dval_set_exec_hooks(h);
}

}  // namespace

// ---- hooks, handlers, object set ---------------------------------------------

void exec_set_hooks(const ExecHooks& hooks) {
    g_hooks = hooks;
}
const ExecHooks& exec_get_hooks() {
    return g_hooks;
}

namespace {

// The core's own handlers, as they are before anything is installed.
const ExecTable& core_table() {
    // Built once and never changed, as the reference that exec_set_handler compares the live table
    // with.
    static const ExecTable table = [] {
        ExecTable t{};
        exec_install_stack_ops(t);
        exec_install_arith_ops(t);
        exec_install_compare_ops(t);
        exec_install_assign_ops(t);
        exec_install_call_ops(t);
        exec_install_remote_ops(t);
        return t;
    }();
    return table;
}

}  // namespace

ExecTable& exec_table() {
    // A copy, so that installing a handler leaves the reference table as it was.
    static ExecTable table = core_table();
    return table;
}

void exec_set_handler(int opcode, ExecHandler handler) {
    KIV_ASSERT(opcode >= 0 && opcode <= OP_LAST);
    exec_table()[static_cast<std::size_t>(opcode)] = handler;
    // All settable opcodes are compared again, not just the changed one: putting back the last
    // replaced handler turns the fast setting on again, while one other replaced handler keeps it
    // off.
    bool core = true;
    for (std::size_t op = 0; op <= OP_LAST; ++op)
        if (xop_takes_opcode(static_cast<int>(op)))
            core = core && exec_table()[op] == core_table()[op];
    exec_set_fast(core);
    // Depends on these three opcodes alone, so it can stay on while a replaced handler elsewhere
    // has turned the first setting off.
    exec_set_fast_own(exec_table()[OP_TABLE] == exec_op_table &&
                      exec_table()[OP_CCALL] == exec_op_ccall &&
                      exec_table()[OP_PCCALL] == exec_op_ccall);
}

ExecHandler exec_get_handler(int opcode) {
    KIV_ASSERT(opcode >= 0 && opcode <= OP_LAST);
    return exec_table()[static_cast<std::size_t>(opcode)];
}

void exec_set_objset(OSET* oset) {
    // The set can be given only once. Contexts copy it in exec_init, so one made earlier would
    // keep OBJSET_BAD.
    KIV_ASSERT(g_objset == OBJSET_BAD);
    g_objset = oset;
}

OSET* exec_get_objset() {
    KIV_ASSERT(g_objset != OBJSET_BAD);
    return g_objset;
}

// Makes no assertion, so before exec_set_objset the caller gets OBJSET_BAD and has to test for it.
OSET* exec_objset_or_null() {
    return g_objset;
}

// ---- contexts -------------------------------------------------------------------

void exec_init(XCON* xcon, MTXID mtx, int modid, XSTK* xstk) {
    if (!g_first_create_done) {
        // Set before the hook runs, so that a context created inside the hook does not start the
        // first-time work again.
        g_first_create_done = true;
        // Comes before the first-create hook, so the registry callbacks are already in place for
        // any value work done there.
        install_value_hooks();
        if (g_hooks.first_create != nullptr) g_hooks.first_create();
    }
    *xcon = XCON{};
    xcon->oset = g_objset;
    xcon->modid = modid;
    xcon->xstk = xstk;
    // No frame yet: decode then counts frame operands from the top cell of the stack.
    xcon->frame = XSTKPTR_BAD;
    xcon->mtx = mtx;
    xcon->signature = XCON_SIGNATURE;
}

XCON* exec_create(MTXID mtx, int modid, XSTK* xstk) {
    auto* xcon = static_cast<XCON*>(mtx_alloc(mtx, sizeof(XCON)));
    if (xcon == nullptr) {
        // The first context of the process still starts the trace.
        XCON none;
        exec_init(&none, mtx, modid, xstk);
        EMI_PUSH(EMI_WARNING, MSG_EXEC_NO_SWAP);
        return nullptr;
    }
    exec_init(xcon, mtx, modid, xstk);
    return xcon;
}

bool exec_destroy(XCON* xcon) {
    check(xcon);
    // Cleared before the memory is given back, so the context no longer passes check from here on.
    xcon->signature = 0;
    mtx_free(xcon->mtx, xcon);
    return true;
}

XSTK* exec_get_xstk(const XCON* xcon) {
    check(xcon);
    return xcon->xstk;
}

int exec_get_modid(const XCON* xcon) {
    check(xcon);
    return xcon->modid;
}

const INST* exec_get_pc(const XCON* xcon) {
    check(xcon);
    return xcon->pc;
}

void exec_set_pc(XCON* xcon, const INST* pc) {
    check(xcon);
    xcon->pc = pc;
}

// Opens a memory context only when one is first asked for, and notes in own_mtx that this context
// opened it. After a failed open the id is still MTXID_BAD, so the next call tries again.
MTXID exec_get_mtx(XCON* xcon) {
    check(xcon);
    if (xcon->mtx == MTXID_BAD) {
        xcon->mtx = MTX_OPEN();
        if (xcon->mtx == MTXID_BAD) {
            EMI_PUSH(EMI_WARNING, MSG_EXEC_NO_SWAP);
            return MTXID_BAD;
        }
        xcon->own_mtx = true;
    }
    return xcon->mtx;
}

XCON* exec_current() {
    return exec_scratch.current;
}

DVAL* exec_work_cell() {
    return &g_work;
}

// The result is false in every case, which lets callers report and fail in a single return
// statement.
bool exec_bad_code(XCON* xcon) {
    if (xcon->pc == nullptr) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_BAD_INSTRUCTION, "(none)");
        return false;
    }
    std::string text = inst_dump(xcon->iseg, xcon->pc);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    EMI_PUSH(EMI_WARNING, MSG_EXEC_BAD_INSTRUCTION, text);
    return false;
}

// ---- stack cells -------------------------------------------------------------------

void exec_free_cell(DVAL* cell) {
    // A pointer does not own what it points to, so dropping one must leave the target alone.
    if (!is_init(cell) || is_pointer(cell)) return;
    // A cell with an absolute address is freed unless that address is null; any other cell only
    // when it is generic, so a plain integer costs nothing.
    if (is_absp(cell) ? cell->ptrval.ptr != nullptr : dval_is_generic(cell)) dutl_free(cell);
}

void exec_free_consumed(const OPDESC* op) {
    // A consumed operand has left the stack, so no later pop will free it. An operand still on the
    // stack or in a module is left to its owner.
    if (op->consumed) exec_free_cell(op->dval);
}

bool exec_push(XCON* xcon, const DVAL* cell) {
    DVAL* slot = xstk_grow(xcon->xstk, 1);
    // False means the stack could not grow; no cell has been written then.
    if (slot == nullptr) return false;
    exec_copy_cell(slot, cell);
    return true;
}

void exec_replace_tos(XCON* xcon, const DVAL* value) {
    DVAL* tos = exec_tos(xcon);
    // When the value already is the top cell, freeing it would destroy what is to be kept.
    if (tos != value) {
        exec_free_cell(tos);
        // The upper 16 bits come from the value and the lower 16 stay those of the stack cell:
        // 0x00120034 over 0x00560078 gives 0x00120078.
        tos->type = (value->type & 0xFFFF0000u) | (tos->type & 0xFFFFu);
        tos->utlval = value->utlval;
        tos->ptrval = value->ptrval;
    }
}

void exec_pop_cells(XSTK* xstk, int n) {
    KIV_ASSERT(n >= 0 && n <= xstk->size);
    bool pointers = false;
    for (int i = 0; i < n; ++i) {
        DVAL* c = xstk->cells + xstk->size - 1 - i;
        if (exec_cell_is_bare(c)) continue;
        if (is_pointer(c))
            pointers = true;
        else
            exec_free_cell(c);
    }
    xstk->size -= n;
    // One pass after the size has dropped covers all popped pointers: taking 2 cells from a stack
    // of 5 removes this stack's entries at positions 3 and 4. Without it a later relocation could
    // patch whatever is pushed there next.
    if (pointers && !g_registry.empty()) exec_ptr_truncate(xstk, xstk->size);
}

// ---- operand decoding ------------------------------------------------------------

namespace {

// The copies of stack operands, reset with the scratch temporaries before
// every instruction. Cells are copied field by field: a cell written by the
// previous instruction is then read back without a store-forwarding stall.

DVAL* stack_tmp(const DVAL* cell) {
    // The temporaries are a fixed pool for one instruction. A copy has the same storage address as
    // the stack cell, so only one of the two may free it.
    KIV_ASSERT(g_stack_tmps_used < EXEC_STACK_TMPS);
    DVAL* t = g_stack_tmps + g_stack_tmps_used++;
    t->type = cell->type;
    t->utlval = cell->utlval;
    t->ptrval.word = cell->ptrval.word;
    return t;
}

// A stack index (XSTK_INDEX_BASE + position) of a cell in use; computed
// wide, since a damaged operand or pointer may put it anywhere.
bool stack_pos_ok(const XSTK* xstk, std::int64_t index) {
    return index >= XSTK_INDEX_BASE && index - XSTK_INDEX_BASE < xstk->size;
}

// The cell an LT_DATA link or a DVAL index of module modid leads to.
bool segment_cell(XCON* xcon, OPDESC* op) {
    if (op->oseginx < 0) return exec_bad_code(xcon);
    // The usual case: a constant or global of a module whose data is loaded.
    if ((op->oseginx >> 16) == OSID_DVAL) {
        // The upper 16 bits of the index are the segment id. Null here is no error: the slower
        // lookup below is tried next.
        op->dval = static_cast<DVAL*>(omgr_loaded_elmt(xcon->oset, op->modid, op->oseginx));
        if (op->dval != nullptr) return true;
    }
    if (oseg_inx_in(op->oseginx, OSID_LINK)) {
        auto* link = static_cast<LINK*>(omgr_get_elmt(xcon->oset, op->modid, op->oseginx));
        if (link == nullptr) return false;
        if (link->linktype != LT_DATA) return exec_bad_code(xcon);
        // A link is resolved on first use; once it is linked, later instructions skip this step.
        if (!link_is_linked(link) && !exec_link_data(xcon->oset, op->modid, link)) return false;
        op->modid = link->modid;
        op->oseginx = link->inx;
    }
    // Also checks the index taken from a link, so a link that leads to another link is refused.
    if (!oseg_inx_in(op->oseginx, OSID_DVAL)) return exec_bad_code(xcon);
    op->dval = static_cast<DVAL*>(omgr_get_elmt(xcon->oset, op->modid, op->oseginx));
    return op->dval != nullptr;
}

// Follows one step only. The target is not popped, so consumed is cleared and the handler will not
// free it.
bool follow_pointer(XCON* xcon, OPDESC* op) {
    DVAL* p = op->dval;
    op->consumed = false;
    if (is_relp(p)) {
        // The offset counts from the pointer's own position: a pointer at position 7 holding -3
        // leads to position 4. It is taken from stackindex because op->dval may be a scratch copy.
        std::int64_t index = std::int64_t{op->stackindex} + p->ptrval.ival;
        if (!stack_pos_ok(xcon->xstk, index)) return exec_bad_code(xcon);
        op->stackindex = static_cast<std::int32_t>(index);
        op->dval = xstk_cell(xcon->xstk, op->stackindex);
        return true;
    }
    if (is_sinx(p)) {
        // Only the location is filled in here; decode calls segment_cell next, which finds the
        // cell.
        op->loc = OL_SEGMENT;
        op->modid = p->utlval;
        op->oseginx = p->ptrval.ival;
        op->stackindex = XSTKPTR_BAD;
        return true;
    }
    if (is_absp(p)) {
        if (p->ptrval.ptr == nullptr) {
            EMI_PUSH(EMI_SERIOUS, MSG_EXEC_INVALID_POINTER);
            return false;
        }
        op->loc = OL_ABSOLUTE;
        op->dval = static_cast<DVAL*>(p->ptrval.ptr);
        op->stackindex = XSTKPTR_BAD;
        return true;
    }
    return exec_bad_code(xcon);
}

// Here k is the member number, which decode takes from the instruction's type field. Members count
// from 1, as cell 0 of the body holds the count.
bool member_offset(XCON* xcon, OPDESC* op, int k) {
    DVAL* c = op->dval;
    if (dval_get_gnrcbt(c) != BT_COMP) return exec_bad_code(xcon);
    if (is_relp(c)) {
        int dist = c->ptrval.ival;
        if (op->loc == OL_STACK &&
            !stack_pos_ok(xcon->xstk, std::int64_t{op->stackindex} + dist + k))
            return exec_bad_code(xcon);
        const DVAL* count = c + dist;
        // The count includes its own cell: a count of 3 allows members 1 and 2.
        if (k < 1 || k >= count->ptrval.ival) return exec_bad_code(xcon);
        op->dval = c + dist + k;
        // The index moves along with the cell, so that exec_push_pointer can later name the member
        // and not the composite.
        if (op->loc == OL_STACK) op->stackindex += dist + k;
        if (op->loc == OL_SEGMENT) op->oseginx += dist + k;
        op->consumed = false;
        return true;
    }
    if (is_absp(c)) {
        auto* body = static_cast<DVAL*>(c->ptrval.ptr);
        if (!is_init(c) || body == nullptr) {
            EMI_PUSH(EMI_WARNING, MSG_EXEC_UNINIT);
            return false;
        }
        if (k < 1 || k >= body->ptrval.ival) return exec_bad_code(xcon);
        op->dval = body + k;
        // A member of a separately stored body is known by address alone, so a pointer pushed to
        // it will be registered.
        op->loc = OL_ABSOLUTE;
        op->stackindex = XSTKPTR_BAD;
        op->consumed = false;
        return true;
    }
    return exec_bad_code(xcon);
}

// An inline composite on the stack has its body (a count cell, then the
// members) above it, inside the cells in use. A damaged pop or push may have
// cut the body off or written over it; such a composite is refused.
bool stack_composite_ok(const XSTK* xstk, const DVAL* cell) {
    if (!is_relp(cell) || dval_get_gnrcbt(cell) != BT_COMP) return true;
    const std::int64_t pos = cell - xstk->cells;
    if (pos < 0 || pos >= xstk->size) return true;  // not a stack cell
    // The body must start above the composite and end within the stack: a body at position 4 with
    // a count of 3 needs a size of at least 7. The count cell is checked to be a set integer
    // before its value is used.
    const std::int64_t body = pos + cell->ptrval.ival;
    if (body <= pos || body >= xstk->size) return false;
    const DVAL* count = xstk->cells + body;
    return dval_get_basetype(count) == BT_INTEGER && is_init(count) && count->ptrval.ival >= 1 &&
           body + count->ptrval.ival <= xstk->size;
}

bool element_index(XCON* xcon, OPDESC* op, bool write, bool keep_key) {
    DVAL* c = op->dval;
    XSTK* xstk = xcon->xstk;
    if (exec_depth(xcon) <= 0) return exec_bad_code(xcon);
    // The key is the top cell after any pop that decode has done for the operand itself.
    DVAL* key = xstk->cells + xstk->size - 1;
    DVAL* elem = nullptr;
    switch (dval_get_gnrcbt(c)) {
        case BT_ARRAY:
            if (dval_get_basetype(key) != BT_INTEGER) return exec_bad_code(xcon);
            elem = dary_get_elem(c, key->ptrval.ival, write);
            break;
        case BT_TABLE: {
            // A table key may be given through a pointer, whereas an array index has to be an
            // integer in the cell itself.
            DVAL* k = exec_deref(xcon, key);
            if (k == nullptr) return false;
            if (!is_init(k)) {
                EMI_PUSH(EMI_WARNING, MSG_EXEC_UNINIT);
                return false;
            }
            if (!tabl_key_fits(c, k)) return exec_bad_code(xcon);
            elem = tabl_lookup(c, k, write);
            break;
        }
        default:
            return exec_bad_code(xcon);
    }
    if (elem == nullptr) return false;
    // Popped only after the lookup, since k may be this very cell and popping frees it. With AM_NP
    // the key stays, and so it does when the lookup fails.
    if (!keep_key) exec_pop(xstk, 1);
    op->dval = elem;
    op->loc = OL_ABSOLUTE;
    op->stackindex = XSTKPTR_BAD;
    // The container's old module and index do not name the element, so they are cleared along with
    // the stack index.
    op->modid = -1;
    op->oseginx = OSEGINX_BAD;
    op->consumed = false;
    return true;
}

bool decode(OPDESC* out, XCON* xcon, int admode, int type, std::int32_t operand, bool pop,
            bool write) {
    // The common shapes are decided in locals and stored once; the rare
    // ones (pointers, module cells, members, elements) work on *out.
    XSTK* xstk = xcon->xstk;
    DVAL* cell = nullptr;
    int loc = OL_UNSET;
    std::int32_t stackindex = XSTKPTR_BAD;
    bool consumed = false;
    switch (inst_adm_type(admode)) {
        case AMT_IMMEDIATE:
            // An immediate is always initialized, so pop, write and the checks at the end do not
            // matter for it.
            dval_set(&g_work, type, F_INIT, MTXID_BAD, operand);
            *out = OPDESC{OL_IMMEDIATE, &g_work, -1, OSEGINX_BAD, XSTKPTR_BAD, false};
            return true;
        case AMT_STACK: {
            // A negative operand counts as the top cell.
            int d = operand < 0 ? 0 : operand;
            if (d >= exec_depth(xcon)) return exec_bad_code(xcon);
            int pos = xstk->size - 1 - d;
            cell = xstk->cells + pos;
            // An inline composite's body follows its cell: only the cell in
            // place reaches it. A cell that stays on the stack and is written
            // is written in place, as a frame cell is: a copy would take the
            // new value while the cell kept the storage the write freed.
            bool popped = pop && operand == 0;
            // Whether dval is the cell or a copy, stackindex keeps the original position, which
            // relative pointers need.
            if (!is_relp(cell) && (!write || popped)) cell = stack_tmp(cell);
            stackindex = XSTK_INDEX_BASE + pos;
            loc = OL_STACK;
            if (popped) {
                // Lowers the size without freeing: the value now belongs to the operand, and
                // consumed tells the handler to release it.
                --xstk->size;
                consumed = true;
            }
            break;
        }
        case AMT_FRAME: {
            // Without a frame, operand 0 is the top cell and -1 the one below it.
            std::int64_t base =
                xcon->frame == XSTKPTR_BAD ? XSTK_INDEX_BASE + xstk->size - 1 : xcon->frame;
            std::int64_t index = base + operand;
            if (!stack_pos_ok(xstk, index)) return exec_bad_code(xcon);
            stackindex = static_cast<std::int32_t>(index);
            cell = xstk_cell(xstk, stackindex);
            loc = OL_STACK;
            break;
        }
        case AMT_SEGMENT:
            loc = OL_SEGMENT;
            break;
        default:
            return exec_bad_code(xcon);
    }
    const int mods = inst_adm_modifiers(admode);
    const bool simple = loc == OL_STACK && mods == 0 && !is_pointer(cell);
    out->loc = loc;
    out->dval = cell;
    out->modid = loc == OL_SEGMENT ? xcon->modid : -1;
    out->oseginx = loc == OL_SEGMENT ? operand : OSEGINX_BAD;
    out->stackindex = stackindex;
    out->consumed = consumed;
    if (!simple) {
        OPDESC& op = *out;
        // Operands with the indirect modifier are refused, whatever their addressing type.
        if (mods & AM_IND) return exec_bad_code(xcon);
        if (op.loc == OL_STACK && is_pointer(op.dval)) {
            // A popped pointer that registered itself must not stay listed.
            if (op.consumed && !g_registry.empty()) exec_ptr_truncate(xstk, xstk->size);
            if (!follow_pointer(xcon, &op)) return false;
        }
        // The order matters: a pointer may have just turned the operand into a module cell, and
        // the member step needs that cell. An element comes last, so an array inside a composite
        // can be indexed in one operand.
        if (op.loc == OL_SEGMENT && !segment_cell(xcon, &op)) return false;
        if ((mods & AM_OFF) && !member_offset(xcon, &op, type)) return false;
        if ((mods & AM_INX) && !element_index(xcon, &op, write, (mods & AM_NP) != 0)) return false;
        cell = op.dval;
        consumed = op.consumed;
    }
    if (out->loc == OL_STACK && is_relp(cell) && !stack_composite_ok(xstk, cell))
        return exec_bad_code(xcon);
    // A target about to be written may be uninitialized; a value to be read may not.
    if (!write && !is_init(cell)) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_UNINIT);
        if (consumed) exec_free_cell(cell);
        return false;
    }
    return true;
}

}  // namespace

bool exec_get_operand(OPDESC* op, XCON* xcon, const INST* inst, bool pop, bool write) {
    return decode(op, xcon, inst->admode, inst->type, inst->operand, pop, write);
}

bool exec_get_tos(OPDESC* op, XCON* xcon, std::int32_t, bool pop, bool write) {
    // Builds a stack operand with no modifiers and operand 0, so the unnamed argument has no
    // effect.
    return decode(op, xcon, AMT_STACK << 4, 0, 0, pop, write);
}

DVAL* exec_deref(XCON* xcon, DVAL* cell) {
    if (!is_pointer(cell)) return cell;
    // Counts from the cell's own address, so the cell must be the one on the stack and not a
    // scratch copy.
    if (is_relp(cell)) return cell + cell->ptrval.ival;
    if (is_sinx(cell)) {
        // A temporary operand lets segment_cell do the link resolving and loading here as well.
        OPDESC op{OL_SEGMENT, nullptr, cell->utlval, cell->ptrval.ival, XSTKPTR_BAD, false};
        return segment_cell(xcon, &op) ? op.dval : nullptr;
    }
    if (is_absp(cell) && cell->ptrval.ptr != nullptr) return static_cast<DVAL*>(cell->ptrval.ptr);
    // A pointer that was never set, or whose flags a damaged image cleared,
    // points nowhere.
    EMI_PUSH(EMI_SERIOUS, MSG_EXEC_INVALID_POINTER);
    return nullptr;
}

bool exec_push_pointer(XCON* xcon, const OPDESC* op, bool reg) {
    XSTK* xstk = xcon->xstk;
    DVAL p{};
    switch (op->loc) {
        case OL_STACK:
            // The size before the push is the position the pointer will get: for a target at
            // position 4 and a size of 7 the offset is -3, which follow_pointer adds to 7 again.
            dval_set(&p, BT_POINTER, F_INIT | F_RELP, MTXID_BAD,
                     (op->stackindex & 0xFFFF) - xstk->size);
            break;
        case OL_SEGMENT:
            dval_set(&p, BT_POINTER, F_INIT | F_SINX, op->modid, op->oseginx);
            break;
        case OL_ABSOLUTE:
            dval_set(&p, BT_POINTER, F_INIT | F_ABSP, MTXID_BAD, op->dval);
            // Every address into container storage is registered, so that
            // moving or freeing the storage can follow it.
            reg = true;
            break;
        default:
            return exec_bad_code(xcon);
    }
    if (!exec_push(xcon, &p)) return false;
    // Done after the push because the entry names the new cell's position; when the push fails,
    // nothing is registered.
    if (reg && op->loc == OL_ABSOLUTE) exec_ptr_register(xstk, xstk_top_index(xstk));
    return true;
}

// ---- the pointer registry -----------------------------------------------------------

void exec_ptr_register(XSTK* xstk, std::int32_t stackindex) {
    // Entries at or above a new top cell are left from cells popped without
    // exec_pop: drop them, so that no cell is listed twice.
    int elem = stackindex & 0xFFFF;
    if (!g_registry.empty()) exec_ptr_truncate(xstk, elem);
    g_registry.push_back(PtrEntry{xstk, elem});
}

void exec_ptr_truncate(XSTK* xstk, int size) {
    if (g_registry.empty()) return;
    std::size_t keep = 0;
    // Kept entries slide forward in place and keep their order. Entries of other stacks stay
    // whatever their position.
    for (const PtrEntry& e : g_registry)
        if (e.xstk != xstk || e.elem < size) g_registry[keep++] = e;
    g_registry.resize(keep);
}

int exec_ptr_count() {
    return static_cast<int>(g_registry.size());
}

// Called when storage moves; both ends of the old range count as inside. Matching pointers shift
// by the same number of bytes: for a move from 0x1000 to 0x1800, one holding 0x1020 becomes
// 0x1820.
void exec_ptr_relocate(const DVAL* old_first, const DVAL* old_last, DVAL* new_first) {
    if (old_first == new_first) return;
    auto lo = reinterpret_cast<std::uintptr_t>(old_first);
    auto hi = reinterpret_cast<std::uintptr_t>(old_last);
    std::intptr_t delta =
        reinterpret_cast<std::intptr_t>(new_first) - reinterpret_cast<std::intptr_t>(old_first);
    for (const PtrEntry& e : g_registry) {
        DVAL* c = e.xstk->cells + e.elem;
        // A listed cell may have been popped and reused without the registry hearing of it, so its
        // type is tested before its value is changed.
        if (!is_pointer(c) || !is_absp(c)) continue;
        auto at = static_cast<std::uintptr_t>(c->ptrval.word);
        if (at >= lo && at <= hi) c->ptrval.word += delta;
    }
}

void exec_ptr_invalidate(const DVAL* first, const DVAL* last) {
    auto lo = reinterpret_cast<std::uintptr_t>(first);
    auto hi = reinterpret_cast<std::uintptr_t>(last);
    for (const PtrEntry& e : g_registry) {
        DVAL* c = e.xstk->cells + e.elem;
        if (!is_pointer(c) || !is_absp(c)) continue;
        auto at = static_cast<std::uintptr_t>(c->ptrval.word);
        if (at != 0 && at >= lo && at <= hi) {
            // The cell remains an absolute pointer but holds null, so a later use through
            // follow_pointer or exec_deref reports an invalid pointer. The zero test above keeps
            // it from being reported twice.
            c->ptrval.word = 0;
            std::fputs("exec: invalidating pointer due to global data modification\n", stdout);
        }
    }
}

// ---- reports -------------------------------------------------------------------------

ExecWhere exec_where(XCON* xcon) {
    ExecWhere w{"(unknown)", "(unknown)", 0};
    if (xcon->oset == nullptr || !omgr_valid_module(xcon->oset, xcon->modid)) return w;
    w.module = omgr_module_name(xcon->oset, xcon->modid);
    if (xcon->iseg == nullptr || xcon->pc == nullptr) return w;
    int instno = inst_index(xcon->iseg, xcon->pc);
    OSEG* sref = omgr_lock_segment(xcon->oset, xcon->modid, OSID_SREF);
    // The names are locked only once the source references are, and each segment is unlocked only
    // if its lock succeeded.
    OSEG* names =
        sref != nullptr ? omgr_lock_segment(xcon->oset, xcon->modid, OSID_NAMES) : nullptr;
    if (names != nullptr) {
        const SREF* ref = sref_find_byinstoff(sref, instno);
        if (ref != nullptr) {
            const char* file = names_get(names, ref->file);
            if (file != nullptr) w.file = file;
            w.line = ref->line;
        }
        omgr_unlock_segment(xcon->oset, xcon->modid, OSID_NAMES);
    }
    if (sref != nullptr) omgr_unlock_segment(xcon->oset, xcon->modid, OSID_SREF);
    return w;
}

void exec_abort_report(XCON* xcon) {
    check(xcon);
    // Tests whether a file descriptor is still to be had. If not, descriptor 0 is given up, so
    // that reporting has one to open files with.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fputs("Closing fd 0 to ensure successful error reporting.\n", stdout);
        ::close(0);
    } else {
        ::close(fd);
    }
    ExecWhere w = exec_where(xcon);
    char text[1024];
    // A longer text is cut to 1023 characters.
    std::snprintf(text, sizeof text, "Taqen execution aborted in module %s, file %s, line %d",
                  w.module, w.file, w.line);
    // The hook answers false when it has not written the line; the message is then pushed, so the
    // report appears in one place or the other.
    if (g_hooks.report_line == nullptr || !g_hooks.report_line(text))
        EMI_PUSH(EMI_NOTICE, MSG_EXEC_TEXT, text);
}
