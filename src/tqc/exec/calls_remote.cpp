// Remote calls: RFCALL and PRFCALL send a call to another process and, for
// RFCALL, push the value it answers with. The transport is the host's
// (ExecHooks::remote_call); this file prepares the call and its result.
#include <string>

#include "emi/emi.h"
#include "tqc/exec/xcore.h"
#include "tqc/value/cpst.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

namespace {

// The peer and the timeout of the target cell: a string, or a composite of
// {peer: string, timeout: integer}.
bool remote_target(XCON* x, DVAL* cell, std::string* peer, int* timeout) {
    DVAL* t = exec_deref(x, cell);
    if (t == nullptr) return false;
    if (!is_init(t)) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_UNINIT);
        return false;
    }
    if (dval_is_generic(t)) return exec_bad_code(x);
    switch (dval_get_gnrcbt(t)) {
        case BT_STRING:
            *peer = dstr_getstr(t);
            *timeout = 0;
            return true;
        case BT_COMP: {
            if (cpst_size(t) != 3) break;
            DVAL* who = cpst_first(t);
            DVAL* wait = cpst_next(who);
            if (dval_get_basetype(who) != BT_STRING || !is_init(who) ||
                dval_get_basetype(wait) != BT_INTEGER || !is_init(wait))
                break;
            *peer = dstr_getstr(who);
            *timeout = dval_get_ival(wait);
            return true;
        }
        default:
            return exec_bad_code(x);
    }
    EMI_PUSH(EMI_WARNING, MSG_EXEC_BAD_RFCALL);
    return false;
}

int remote_call(XCON* x, MTXID work) {
    const INST* inst = x->pc;
    const bool proc = inst->opcode == OP_PRFCALL;
    const int n = inst->count;
    XSTK* xstk = x->xstk;
    if (!oseg_inx_in(inst->operand, OSID_LINK) || n + 1 > exec_depth(x)) return exec_bad_code(x);
    auto* link = static_cast<LINK*>(omgr_get_elmt(x->oset, x->modid, inst->operand));
    if (link == nullptr) return 0;
    if (link->linktype != LT_RFUNC) return exec_bad_code(x);
    if (!link_is_linked(link) && !exec_link_rfunc(x->oset, x->modid, link)) return 0;

    DSTR* args = dstr_create(work);
    for (int i = 0; args != nullptr && i < n; ++i) {
        DVAL* a = exec_deref(x, xstk->cells + xstk->size - n + i);
        if (a == nullptr) return 0;
        args = dutl_dval2raw(work, args, a);
    }
    if (args == nullptr) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_NO_SWAP);
        return 0;
    }
    std::string peer;
    int timeout = 0;
    if (!remote_target(x, xstk->cells + xstk->size - n - 1, &peer, &timeout)) return 0;

    const ExecHooks& hooks = exec_get_hooks();
    if (hooks.remote_call == nullptr) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_RFCALL_FAILED, link->mname, link->fname);
        return 0;
    }
    std::string reply;
    bool has_reply = false;
    if (!hooks.remote_call(work, peer.c_str(), timeout, proc, inst->type, link->mname, link->fname,
                           dstr_view(args), &reply, &has_reply))
        return 0;

    DVAL result{};
    dval_set(&result, BT_GENERIC, F_INIT, MTXID_BAD, 0);
    if (!proc) {
        // No reply (the time-out ran out) and an empty one alike: the call
        // gave no result.
        if (!has_reply || reply.empty()) {
            EMI_PUSH(EMI_WARNING, MSG_EXEC_RFCALL_FAILED, link->mname, link->fname);
            return 0;
        }
        MTXID mtx = exec_mtx(x);
        if (mtx == MTXID_BAD || dutl_raw2dval(mtx, reply, &result) == nullptr) return 0;
        dval_set_generic(&result, true);
    }
    exec_pop(xstk, n + 1);
    if (!proc && !exec_push(x, &result)) {
        exec_free_cell(&result);
        return 0;
    }
    exec_next(x);
    return 1;
}

int op_rfcall(XCON* x) {
    MTXID parent = exec_mtx(x);
    if (parent == MTXID_BAD) return 0;
    MtxScope work(MTX_OPEN());
    if (work.id() == MTXID_BAD || !mtx_set_parent(parent, work.id())) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_NO_SWAP);
        return 0;
    }
    return remote_call(x, work.id());
}

}  // namespace

void exec_install_remote_ops(ExecTable& t) {
    t[OP_RFCALL] = op_rfcall;
    t[OP_PRFCALL] = op_rfcall;
}
