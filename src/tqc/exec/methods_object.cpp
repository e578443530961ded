// The compver and bindsite method families: the call protocol around the
// engine's object-manager operations, which the engine registers. Without
// them (the interpreter hosts) every such method fails with 4307.
#include <vector>

#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/exec/methods.h"
#include "tqc/exec/methods_call.h"
#include "tqc/value/dary.h"
#include "tqc/value/dutl.h"

namespace {

// The span does not own its entries, so the array given at registration must outlive every later
// call of the family.
struct ObjFamily {
    int bt;
    std::span<const ObjMethodEntry> table;
};

// A function-local static is built on first use, so registration works however early it runs. The
// table starts empty, and every lookup then finds nothing.
ObjFamily& cv_family() {
    static ObjFamily f{BT_CV, {}};
    return f;
}
ObjFamily& bs_family() {
    static ObjFamily f{BT_BSITE, {}};
    return f;
}

// A linear search in which the first entry wins if an index is listed twice.
ObjMethodFn find_op(const ObjFamily& f, int index) {
    for (const ObjMethodEntry& e : f.table) {
        if (e.index == index) return e.fn;
    }
    return nullptr;
}

// Methods whose receiver may be uninitialised: those that find or make it.
bool receiver_written(int bt, int index) {
    static constexpr int kCv[] = {35, 51, 65, 88, 90, 133, 175};
    if (bt == BT_BSITE) return index == 51;
    for (int i : kCv) {
        if (i == index) return true;
    }
    return false;
}

// The result type of a method, modifiers resolved: base type and, for an
// array, its element type.
void result_type(const TINST_METH& m, int* bt, int* elem) {
    *elem = 0;
    // An array of BT_CV gives bt BT_ARRAY and elem BT_CV; a plain integer gives bt BT_INTEGER and
    // elem 0.
    if (m.result_modifier == MM_ARRAY) {
        *bt = BT_ARRAY;
        *elem = m.result_basetype;
    } else {
        *bt = m.result_basetype;
    }
}

// Turns the operation's answer into c.result according to the method's declared result type. The
// operation must therefore have filled the field that belongs to that type; the others are
// ignored.
bool convert(MethodCall& c, const TINST_METH& m, ObjMethodCall& call) {
    int bt = 0;
    int elem = 0;
    result_type(m, &bt, &elem);
    switch (bt) {
        case BT_VOID:
            return true;
        case BT_CV:
        case BT_BSITE:
            // An id of -1 fails the call. Any other id goes on to be stored like an integer, but
            // under its own type.
            if (call.ival == -1) return false;
            [[fallthrough]];
        case BT_BOOLEAN:
        case BT_INTEGER:
        case BT_TIME:
            // Booleans are reduced to 0 or 1, so an operation answering 5 yields 1.
            meth_int(c, bt, bt == BT_BOOLEAN ? (call.ival != 0 ? 1 : 0) : call.ival);
            return true;
        case BT_STRING:
        case BT_GENERIC:
            // run_op pointed call.result at c.result, so the value is already in place and has
            // only to be announced.
            KIV_NOT_NIL(call.result);
            c.has_result = true;
            return true;
        case BT_ARRAY:
            c.has_result = true;
            // Generic values differ element by element: the operation builds
            // the array itself, as it does a single generic result.
            if (elem == BT_GENERIC) {
                KIV_NOT_NIL(call.result);
                return true;
            }
            if (elem == BT_STRING) {
                // The views point into call.texts, which stays alive until run_op returns.
                std::vector<std::string_view> views(call.texts.begin(), call.texts.end());
                return dutl_strv2dval(c.mtx, views, &c.result);
            }
            return dutl_cary2dval(c.mtx, call.ids, elem, &c.result);
        default:
            KIV_ASSERT(!"object method result of an unexpected type");
    }
}

// Carries the operation and its description to run_op through the row's data pointer, because a
// row's function receives nothing but the call.
struct ObjOp {
    ObjMethodFn fn;
    const TINST_METH* meth;
};

bool run_op(MethodCall& c) {
    const auto* what = static_cast<const ObjOp*>(c.row->data);
    const TINST_METH& meth = *what->meth;
    // Only plain string parameters are checked here. Arguments under another modifier or type
    // reach the operation as they are.
    for (int i = 0; i < c.nargs; ++i) {
        if (meth.params[i].modifier == MM_BASE && meth.params[i].basetype == BT_STRING &&
            meth_text_arg(c.args[i]) == nullptr) {
            return false;
        }
    }
    ObjMethodCall call{};
    call.index = c.index;
    // For the methods named in receiver_written the cell may be uninitialised, so their operations
    // cannot rely on this id.
    call.object = dval_get_ival(c.self);
    call.args = {const_cast<const DVAL* const*>(c.args), static_cast<std::size_t>(c.nargs)};
    call.mtx = c.mtx;
    call.result = &c.result;
    if (!what->fn(call)) return false;
    // The receiver changes only after the operation succeeded and gave an id other than -1. The
    // cell keeps its type and takes the new id. This precedes the conversion, so a failure there
    // leaves the new id in place.
    if (call.new_object) {
        if (*call.new_object == -1) return false;
        dval_set(c.self, dval_get_gnrcbt(c.self), F_INIT, MTXID_BAD, *call.new_object);
    }
    return convert(c, meth, call);
}

int obj_dispatch(XCON* xcon, const ObjFamily& family) {
    const INST* inst = exec_get_pc(xcon);
    int index = inst->count;
    // The opcode takes part in the lookup because methods can share an index.
    const TINST_METH* m = meth_find_index(family.bt, index, inst->opcode);
    KIV_ASSERT(m != nullptr);
    ObjMethodFn op = find_op(family, index);
    // A method without an operation fails before meth_dispatch starts, so its arguments are not
    // taken.
    if (op == nullptr) {
        EMI_PUSH(EMI_SERIOUS, MSG_EXEC_NO_DATABASE);
        return 0;
    }
    // Both objects live on this stack frame and the row points at the other, so neither may be
    // kept beyond the dispatch. The single row already carries the wanted index; -1 says the
    // family has no procedure opcode.
    const ObjOp what{op, m};
    const MethodRow row{index, meth_param_count(*m), receiver_written(family.bt, index), run_op, 0,
                        &what};
    return meth_dispatch(xcon, family.bt, -1, {&row, 1});
}

}  // namespace

// Replaces the whole table rather than adding to it; an empty span takes the operations away
// again.
void exec_set_cv_methods(std::span<const ObjMethodEntry> table) {
    cv_family().table = table;
}
void exec_set_bs_methods(std::span<const ObjMethodEntry> table) {
    bs_family().table = table;
}

int exec_op_cvop(XCON* xcon) {
    return obj_dispatch(xcon, cv_family());
}
int exec_op_bsop(XCON* xcon) {
    return obj_dispatch(xcon, bs_family());
}
