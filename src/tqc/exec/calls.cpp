// Calls, returns and links between Taqen functions.
#include <cstring>
#include <string>

#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/exec/xcore.h"
#include "tqc/value/dutl.h"

namespace {

inline constexpr int SNAPSHOT_MAX = 20;

struct Snapshot {
    int n = 0;
    DVAL cells[SNAPSHOT_MAX];
};

// The result of a call on its way to the caller. A pointer to a stack cell
// keeps the cell's stack index until it is pushed and re-based.
struct Result {
    DVAL cell{};
    bool stack_pointer = false;
};

const char* link_name(OSET* oset, int modid, int segid, std::int32_t ref) {
    OSEG* seg = omgr_get_segment(oset, modid, segid);
    if (seg == nullptr) return nullptr;
    int n = ref & 0xFFFF;
    if (n >= seg->numused) return nullptr;
    std::int32_t field = 0;
    switch (segid) {
        case OSID_MSYM:
            field = oseg_data<MSYM>(seg)[n].name;
            break;
        case OSID_FSYM:
            field = oseg_data<FSYM>(seg)[n].name;
            break;
        case OSID_DSYM:
            field = oseg_data<DSYM>(seg)[n].name;
            break;
        default:
            return nullptr;
    }
    return omgr_name_at(oset, modid, field);
}

void release(XCON* callee) {
    if (callee->call_flags & CF_LOCKED) omgr_unlock_segment(callee->oset, callee->modid, OSID_INST);
    if (callee->own_mtx) mtx_close(callee->mtx);
    if (!(callee->call_flags & CF_HELD)) omgr_leave_module(callee->oset, callee->modid);
    exec_pool_give(callee);
}

void drop_frame(XCON* callee) {
    int base = callee->frame & 0xFFFF;
    if (exec_ptr_count() > 0) exec_ptr_truncate(callee->xstk, base);
    // What the frame's cells own lives in the activation context, which
    // closes with the activation.
    callee->xstk->size = base;
}

// The value an FRET operand hands to the caller.
bool return_value(const OPDESC* op, XCON* callee, XCON* caller, Result* out) {
    DVAL* cell = op->dval;
    if (!is_absp(cell) && !is_relp(cell)) {
        exec_copy_cell(&out->cell, cell);
        return true;
    }
    MTXID mtx = exec_get_mtx(caller);
    if (mtx == MTXID_BAD) return false;
    switch (op->loc) {
        case OL_STACK: {
            int elem = op->stackindex & 0xFFFF;
            if (elem >= (callee->frame & 0xFFFF)) return dutl_move(mtx, cell, &out->cell);
            if (caller->frame == XSTKPTR_BAD || elem >= (caller->frame & 0xFFFF))
                return dutl_dup(mtx, cell, &out->cell);
            dval_set(&out->cell, BT_POINTER, F_INIT | F_RELP, MTXID_BAD, op->stackindex);
            out->stack_pointer = true;
            return true;
        }
        case OL_SEGMENT:
            dval_set(&out->cell, BT_POINTER, F_INIT | F_SINX, op->modid, op->oseginx);
            return true;
        default:
            // Container elements and composite members may belong to the
            // callee's own values, which go with its frame: hand out a copy.
            return dutl_dup(mtx, cell, &out->cell);
    }
}

// The usual result, a value on top of the stack which the caller takes as
// it stands: one that is no pointer or address, or a text or binary among
// the callee's own cells whose block lives in the caller's context mtx
// already, which a move would hand on unchanged (a served function's
// result, made in the context its caller lends it). nullptr for every
// other operand, which takes the decoder.
const DVAL* plain_result(const XCON* callee, MTXID mtx) {
    const INST* fret = callee->pc;
    const XSTK* xstk = callee->xstk;
    if (fret->admode != (AMT_STACK << 4) || fret->operand != 0 || xstk->size <= 0) return nullptr;
    const DVAL* top = xstk->cells + xstk->size - 1;
    const std::uint32_t t = top->type;
    const std::uint32_t held = t >> 24;
    if ((t & (DVAL_INIT | DVAL_ABSP | DVAL_RELP)) == DVAL_INIT &&
        (held != BT_POINTER || (t & DVAL_GENERIC_MARK) != 0))
        return top;
    if ((t & (DVAL_INIT | DVAL_ABSP | DVAL_RELP)) == (DVAL_INIT | DVAL_ABSP) &&
        (held == BT_STRING || held == BT_BINARY) && mtx != MTXID_BAD && top->utlval == mtx &&
        xstk->size - 1 >= (callee->frame & 0xFFFF))
        return top;
    return nullptr;
}

bool fetch_result(XCON* callee, XCON* caller, Result* out) {
    const INST* fret = callee->pc;
    int type = inst_adm_type(fret->admode);
    if (type == AMT_UNKNOWN || (type == AMT_IMMEDIATE && fret->type == 0)) {
        dval_set(&out->cell, BT_GENERIC, F_INIT, MTXID_BAD, 0);
        return true;
    }
    if (const DVAL* top = plain_result(callee, caller->mtx)) {
        exec_copy_cell(&out->cell, top);
        return true;
    }
    OPDESC op;
    return exec_operand(&op, callee, fret, false, false) && return_value(&op, callee, caller, out);
}

void report_modified(XCON* callee, const Snapshot& snap) {
    XSTK* xstk = callee->xstk;
    int first = (callee->frame & 0xFFFF) - callee->nargs;
    bool any = false;
    for (int i = 0; i < snap.n; ++i) {
        const DVAL& a = snap.cells[i];
        const DVAL& b = xstk->cells[first + i];
        if (!is_init(&a)) continue;
        if (a.type == b.type && a.utlval == b.utlval && a.ptrval.word == b.ptrval.word) continue;
        std::printf("Error -- argument %d has been modified\n", i + 1);
        std::printf("DVAL dump (before - after):\n");
        std::printf("filler: %X %X\n", a.type & 0xFFFF, b.type & 0xFFFF);
        std::printf("flags: %X %X\n", (a.type >> 16) & 0x7F, (b.type >> 16) & 0x7F);
        std::printf("generic: %X %X\n", (a.type >> 23) & 1, (b.type >> 23) & 1);
        std::printf("basetype: %X %X\n", a.type >> 24, b.type >> 24);
        std::printf("utlval: %X %X\n", static_cast<unsigned>(a.utlval),
                    static_cast<unsigned>(b.utlval));
        std::printf("ptrval: %X %X\n", static_cast<unsigned>(a.ptrval.uval),
                    static_cast<unsigned>(b.ptrval.uval));
        std::fflush(stdout);
        any = true;
    }
    if (any) {
        exec_abort_report(callee);
        emi_flush(0);
    }
}

// Completes a call whose result (unless a procedure call) is fetched:
// steps shared by the loop's returns, the fast path's and exec_call.
bool finish(XCON* callee, Result& result, const Snapshot* snap) {
    XCON* caller = callee->caller;
    const bool proc = (callee->call_flags & CF_PROC) != 0;
    drop_frame(callee);
    if (snap != nullptr && snap->n > 0) report_modified(callee, *snap);
    const ExecHooks& hooks = exec_get_hooks();
    if ((callee->call_flags & CF_TRACED) && hooks.call_return != nullptr)
        hooks.call_return(callee, proc ? nullptr : &result.cell);
    XSTK* xstk = callee->xstk;
    const bool activation = caller->caller != nullptr;
    if (activation) exec_pop(xstk, callee->nargs);
    bool ok = true;
    if (!proc) {
        if (result.stack_pointer)
            result.cell.ptrval = dw_int((result.cell.ptrval.ival & 0xFFFF) - xstk->size);
        if (xstk->size + 1 < XSTK_LIMIT) {
            exec_copy_cell(xstk->cells + xstk->size, &result.cell);
            ++xstk->size;
        } else {
            ok = exec_push(caller, &result.cell);  // reports the full stack
            if (!ok) exec_free_cell(&result.cell);
        }
    }
    release(callee);
    if (ok && activation) exec_next(caller);
    return ok;
}

// The return of the loop and of exec_call: the result fetched, then the
// call completed; a result that cannot be had fails the FRET.
bool leave(XCON* callee, const Snapshot* snap) {
    Result result;
    if (!(callee->call_flags & CF_PROC) && !fetch_result(callee, callee->caller, &result)) {
        exec_abort_report(callee);
        exec_call_unwind(callee);
        return false;
    }
    return finish(callee, result, snap);
}

// The new activation of a call from caller into modid's code at pc; the
// caller's own fields were just stored, so they are copied one by one (see
// exec_copy_cell).
XCON* activate(XCON* caller, int modid, OSEG* iseg, const XOP* xop, const INST* pc,
               std::uint8_t flags) {
    XCON* callee = exec_pool_take();
    OSET* oset = caller->oset;
    callee->oset = oset;
    callee->xstk = caller->xstk;
    callee->caller = caller;
    callee->frame = XSTK_INDEX_BASE + caller->xstk->size;
    // A lent context is not the callee's to close: its blocks go when the
    // embedder closes it, after the result was taken from it in place.
    callee->mtx = (caller->call_flags & CF_LENDS) != 0 ? caller->mtx : MTXID_BAD;
    callee->own_mtx = false;
    callee->modid = modid;
    callee->iseg = iseg;
    callee->xop = xop;
    callee->pc = pc;
    callee->depth = caller->depth + 1;
    callee->nargs = static_cast<std::int16_t>(caller->pc->count);
    callee->signature = XCON_SIGNATURE;
    // A call from an activation of the same module needs no entry of its
    // own: the caller keeps the module entered until the callee is gone.
    if (modid == caller->modid && caller->caller != nullptr)
        flags |= CF_HELD;
    else
        omgr_enter_module(oset, modid);
    callee->call_flags = flags;
    return callee;
}

}  // namespace

// The chain lives as long as the process, so that the contexts in it stay
// reachable to the end.
XCON* exec_pool = nullptr;

XCON* exec_pool_new() {
    return new XCON{};
}

XCON* exec_call_enter(XCON* caller) {
    const INST* inst = caller->pc;
    const int n = inst->count;
    OSET* oset = caller->oset;
    if (caller->depth >= EXEC_MAX_DEPTH) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_CALL_DEPTH, std::to_string(EXEC_MAX_DEPTH));
        return nullptr;
    }
    // The arguments are the caller's own cells: a callee must not take, and
    // free at its return, what belongs to the callers further up.
    if (n > exec_depth(caller)) {
        exec_bad_code(caller);
        return nullptr;
    }
    int modid = caller->modid;
    OSEG* iseg = caller->iseg;
    const XOP* xop = caller->xop;
    const INST* pc = nullptr;
    std::uint8_t flags = inst->opcode == OP_PFCALL ? CF_PROC : 0;
    switch (inst_adm_type(inst->admode)) {
        case AMT_RELATIVE:
            if (iseg == nullptr) {
                exec_bad_code(caller);
                return nullptr;
            }
            pc = inst + inst->operand;
            break;
        case AMT_SEGMENT: {
            OSEGINX entry = inst->operand;
            if (oseg_inx_in(entry, OSID_LINK)) {
                auto* link = static_cast<LINK*>(omgr_get_elmt(oset, modid, entry));
                if (link == nullptr) return nullptr;
                if (link->linktype != LT_FUNC) {
                    exec_bad_code(caller);
                    return nullptr;
                }
                if (!link_is_linked(link) && !exec_link_func(oset, modid, link, nullptr, nullptr))
                    return nullptr;
                if (link_is_linked(link)) {
                    modid = link->modid;
                    entry = link->inx;
                } else {
                    entry = OSEGINX_BAD;
                }
            }
            if (entry == OSEGINX_BAD) {
                EMI_PUSH(EMI_WARNING, MSG_EXEC_UNKNOWN_FUNCTION, "(unknown)");
                return nullptr;
            }
            if (!oseg_inx_in(entry, OSID_INST)) {
                exec_bad_code(caller);
                return nullptr;
            }
            iseg = omgr_lock_code(oset, modid, &xop);
            if (iseg == nullptr) return nullptr;
            if ((entry & 0xFFFF) >= iseg->numused) {
                omgr_unlock_segment(oset, modid, OSID_INST);
                exec_bad_code(caller);
                return nullptr;
            }
            pc = oseg_data<INST>(iseg) + (entry & 0xFFFF);
            flags |= CF_LOCKED;
            break;
        }
        default:
            exec_bad_code(caller);
            return nullptr;
    }
    XCON* callee = activate(caller, modid, iseg, xop, pc, flags);
    const ExecHooks& hooks = exec_get_hooks();
    if (hooks.call_begin != nullptr && exec_call_watch() && hooks.call_begin(callee))
        callee->call_flags |= CF_TRACED;
    return callee;
}

bool exec_return_fast(XCON* callee) {
    const std::uint8_t flags = callee->call_flags;
    if (flags & CF_TRACED) return false;
    Result result;
    if (!(flags & CF_PROC)) {
        const DVAL* top = plain_result(callee, callee->caller->mtx);
        if (top == nullptr) return false;
        exec_copy_cell(&result.cell, top);
    }
    // The usual return: no registered pointers, and arguments that own
    // nothing, so the frame and the arguments just go.
    XSTK* xstk = callee->xstk;
    const int first = (callee->frame & 0xFFFF) - callee->nargs;
    bool plain = exec_ptr_count() == 0;
    for (int i = first; plain && i < first + callee->nargs; ++i)
        plain = exec_cell_is_dropped_as_is(xstk->cells + i);
    if (!plain) {
        // Cannot fail: the result takes a cell the callee's frame freed.
        const bool ok = finish(callee, result, nullptr);
        KIV_ASSERT(ok);
        return ok;
    }
    XCON* caller = callee->caller;
    xstk->size = first;
    if (!(flags & CF_PROC)) exec_copy_cell(xstk->cells + xstk->size++, &result.cell);
    release(callee);
    exec_next(caller);
    return true;
}

bool exec_call_leave(XCON* callee) {
    return leave(callee, nullptr);
}

void exec_call_unwind(XCON* callee) {
    drop_frame(callee);
    const ExecHooks& hooks = exec_get_hooks();
    if ((callee->call_flags & CF_TRACED) && hooks.call_return != nullptr)
        hooks.call_return(callee, nullptr);
    release(callee);
}

bool exec_call(XCON* xcon, bool check) {
    KIV_ASSERT(xcon != nullptr && xcon->signature == XCON_SIGNATURE);
    Snapshot snap;
    const int n = xcon->pc->count;
    if (check && n > 0 && n <= xcon->xstk->size) {
        snap.n = n < SNAPSHOT_MAX ? n : SNAPSHOT_MAX;
        for (int i = 0; i < snap.n; ++i)
            snap.cells[i] = xcon->xstk->cells[xcon->xstk->size - n + i];
    }
    XCON* callee = exec_call_enter(xcon);
    if (callee == nullptr) return false;
    if (!exec_run(callee)) {
        exec_call_unwind(callee);
        return false;
    }
    return leave(callee, check ? &snap : nullptr);
}

// ---- links --------------------------------------------------------------------------

namespace {

// The module a link names, its initialisation run, with the segment of its
// symbols of one kind and its names.
struct LinkTarget {
    int modid = -1;
    OSEG* syms = nullptr;
    OSEG* names = nullptr;
};

// False, with a message where the module is unknown, when the module cannot
// be linked to: unknown, its initialisation failed, or it has no such symbols.
bool find_link_target(OSET* oset, const char* mname, int symseg, LinkTarget& out) {
    int target = omgr_find_module(oset, mname);
    if (target < 0) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_UNKNOWN_MODULE, mname);
        return false;
    }
    if (!exec_run_init(oset, target)) return false;
    OSEG* syms = omgr_get_segment(oset, target, symseg);
    OSEG* names = syms != nullptr ? omgr_get_segment(oset, target, OSID_NAMES) : nullptr;
    if (names == nullptr) return false;
    out = {target, syms, names};
    return true;
}

// Points the link at entry inx of the target, under the symbol's own names.
void link_to(OSET* oset, LINK* link, const LinkTarget& t, OSEGINX inx, std::int32_t name) {
    link->modid = t.modid;
    link->inx = inx;
    link->mname = omgr_module_name(oset, t.modid);
    link->fname = names_get(t.names, name);
    link->linked = 1;
}

}  // namespace

bool exec_link_func(OSET* oset, int modid, LINK* link, const char* mname, const char* fname) {
    KIV_ASSERT(link->linktype == LT_FUNC);
    if (mname == nullptr) mname = link_name(oset, modid, OSID_MSYM, link->msym);
    if (fname == nullptr) fname = link_name(oset, modid, OSID_FSYM, link->lsym);
    if (mname == nullptr || fname == nullptr) {
        EMI_PUSH(EMI_WARNING, MSG_OIMG_BAD_FORMAT);
        return false;
    }
    LinkTarget t;
    if (!find_link_target(oset, mname, OSID_FSYM, t)) return false;
    const FSYM* f = fsym_find_byname(t.syms, t.names, fname, false);
    if (f == nullptr || f->inst == OSEGINX_BAD) {
        if (std::strcmp(fname, "__INIT__") == 0) return true;
        EMI_PUSH(EMI_WARNING, MSG_EXEC_UNKNOWN_FUNCTION, fname);
        return false;
    }
    link_to(oset, link, t, f->inst, f->name);
    return true;
}

bool exec_link_data(OSET* oset, int modid, LINK* link) {
    KIV_ASSERT(link->linktype == LT_DATA);
    const char* mname = link_name(oset, modid, OSID_MSYM, link->msym);
    const char* dname = link_name(oset, modid, OSID_DSYM, link->lsym);
    if (mname == nullptr || dname == nullptr) {
        EMI_PUSH(EMI_WARNING, MSG_OIMG_BAD_FORMAT);
        return false;
    }
    LinkTarget t;
    if (!find_link_target(oset, mname, OSID_DSYM, t)) return false;
    const DSYM* d = dsym_find_global(t.syms, t.names, dname);
    if (d == nullptr || !oseg_inx_in(d->loc, OSID_DVAL)) return false;
    link_to(oset, link, t, d->loc, d->name);
    return true;
}

bool exec_link_rfunc(OSET* oset, int modid, LINK* link) {
    KIV_ASSERT(link->linktype == LT_RFUNC);
    const char* mname = link_name(oset, modid, OSID_MSYM, link->msym);
    const char* fname = link_name(oset, modid, OSID_FSYM, link->lsym);
    if (mname == nullptr || fname == nullptr) {
        EMI_PUSH(EMI_WARNING, MSG_OIMG_BAD_FORMAT);
        return false;
    }
    link->mname = mname;
    link->fname = fname;
    return true;
}

// ---- module initialisation ----------------------------------------------------------

bool exec_run_init(OSET* oset, int modid) {
    const ExecHooks& hooks = exec_get_hooks();
    if (hooks.run_init != nullptr) return hooks.run_init(oset, modid);
    if (omgr_get_initdone(oset, modid)) return true;
    // Set first, so that a reference back into the module while its
    // initialisation runs does not start it again.
    omgr_set_initdone(oset, modid, true);
    OSEG* fsym = omgr_get_segment(oset, modid, OSID_FSYM);
    OSEG* names = fsym != nullptr ? omgr_get_segment(oset, modid, OSID_NAMES) : nullptr;
    if (names == nullptr) return false;
    const FSYM* f = fsym_find_byname(fsym, names, "__INIT__", true);
    if (f == nullptr || f->inst == OSEGINX_BAD) return true;
    MtxScope work(MTX_OPEN());
    if (work.id() == MTXID_BAD) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_NO_SWAP);
        return false;
    }
    XSTK* xstk = xstk_create(work.id());
    XCON* base = xstk != nullptr ? exec_create(work.id(), modid, xstk) : nullptr;
    if (base == nullptr) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_NO_SWAP);
        return false;
    }
    INST call{OP_PFCALL, 0, AMT_SEGMENT << 4, 0, f->inst};
    base->pc = &call;
    bool ok = exec_call(base, false);
    xstk_free(xstk);
    return ok;
}

// ---- handlers ---------------------------------------------------------------------

namespace {

int op_fcall(XCON* xcon) {
    return exec_call(xcon, false);
}

}  // namespace

void exec_install_call_ops(ExecTable& table) {
    table[OP_FCALL] = op_fcall;
    table[OP_PFCALL] = op_fcall;
}
