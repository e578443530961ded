// The method call protocol, the method-name lookup of the trace and the
// small families: float functions, init, to_ascii and base_type.
#include "tqc/exec/methods.h"

#include <cmath>

#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/exec/methods_call.h"
#include "tqc/exec/xcore.h"
#include "tqc/exec/xstk.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

bool exec_meth_lookup(int receiver, int index, const char** type_name, const char** method_name,
                      int* nparams, int family) {
    const TINST_METH* m = meth_find_index(receiver, index, family);
    if (m == nullptr) return false;
    if (type_name != nullptr) *type_name = meth_type_name(receiver);
    if (method_name != nullptr) *method_name = m->name;
    if (nparams != nullptr) *nparams = meth_param_count(*m);
    return true;
}

const char* meth_text_arg(const DVAL* cell) {
    // The compiler passes texts where a method takes them; damaged code may not.
    if (dval_get_gnrcbt(cell) != BT_STRING || (is_init(cell) && !is_absp(cell))) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_TYPE_MISMATCH);
        return nullptr;
    }
    if (!is_init(cell) || dval_get_block<DSTR>(cell) == nullptr) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_UNINIT);
        return nullptr;
    }
    return dstr_getstr(cell);
}

bool meth_string(MethodCall& c, std::string_view text) {
    if (!dstr_new_value(c.mtx, &c.result, text)) return false;
    c.has_result = true;
    return true;
}

namespace {

TraceCall method_trace(const MethodCall& c, int bt) {
    const char* name = "";
    exec_meth_lookup(bt, c.index, nullptr, &name, nullptr, exec_get_pc(c.xcon)->opcode);
    TraceCall call{TraceKind::Method, exec_trace_value(c.self) + ":" + name, {}};
    call.args = exec_trace_args(
        {const_cast<const DVAL* const*>(c.args), static_cast<std::size_t>(c.nargs)});
    return call;
}

bool method_traced(const MethodCall& c, int bt) {
    // The call watch is on whenever anything is traced or a toggle waits.
    if (!exec_call_watch() || !exec_trace_active()) return false;
    const char* type = nullptr;
    const char* name = "";
    exec_meth_lookup(bt, c.index, &type, &name, nullptr, exec_get_pc(c.xcon)->opcode);
    return exec_trace_wanted(type != nullptr ? type : "", name);
}

}  // namespace

int meth_dispatch(XCON* xcon, int bt, int procop, std::span<const MethodRow> rows) {
    const INST* inst = exec_get_pc(xcon);
    const MethodRow* row = nullptr;
    for (const MethodRow& r : rows) {
        if (r.index == inst->count) {
            row = &r;
            break;
        }
    }
    // The load check admits only indexes of the family's methods; a family
    // with a handler for part of them still refuses the rest here.
    if (row == nullptr) return exec_bad_code(xcon);

    MethodCall c{};
    c.xcon = xcon;
    c.row = row;
    c.inst = inst;
    c.index = inst->count;
    c.proc = inst->opcode == procop;
    if (!exec_get_operand(&c.recv, xcon, inst, true, row->write)) return 0;
    // A receiver that was popped off the stack is this call's to free.
    struct Consumed {
        const OPDESC& op;
        ~Consumed() { exec_free_consumed(&op); }
    } consumed{c.recv};
    c.self = c.recv.dval;
    // The receiver's type is known only when the call runs: the compiler
    // emits a family for its receiver's type, damaged code may not.
    if (bt == BT_GENERIC ? !dval_is_generic(c.self)
                         : bt != METH_ANY_TYPE && dval_get_basetype(c.self) != bt)
        return exec_bad_code(xcon);

    XSTK* xstk = exec_get_xstk(xcon);
    c.nargs = row->nargs;
    // The arguments are the activation's own cells above the receiver.
    if (c.nargs > exec_depth(xcon)) return exec_bad_code(xcon);
    int first = xstk_size(xstk) - c.nargs;
    for (int i = 0; i < c.nargs; ++i) {
        c.args[i] = exec_deref(xcon, xstk_cell(xstk, XSTK_INDEX_BASE + first + i));
        if (c.args[i] == nullptr) return 0;
    }
    c.mtx = exec_get_mtx(xcon);
    if (c.mtx == MTXID_BAD) return 0;

    int trace_bt = dval_get_basetype(c.self);
    bool traced = method_traced(c, trace_bt);
    TraceCall call;
    if (traced) {
        call = method_trace(c, trace_bt);
        exec_trace_call(call);
    }
    if (!row->run(c)) {
        if (traced) exec_trace_unwind();
        return 0;
    }
    if (traced) exec_trace_return(call, c.has_result ? &c.result : nullptr);

    if (c.nargs - row->keep > 0) exec_pop(xstk, c.nargs - row->keep);
    if (c.has_result && !c.proc) {
        if (!xstk_push(xstk, &c.result, 1)) return 0;
    } else if (c.has_result && is_absp(&c.result)) {
        dutl_free(&c.result);
    }
    exec_next(xcon);
    return 1;
}

// ---- float ------------------------------------------------------------------------

namespace {

template <double (*F)(double)>
bool float_fn(MethodCall& c) {
    c.result = dval_float(static_cast<float>(F(static_cast<double>(dval_get_float(c.self)))));
    c.has_result = true;
    return true;
}

// The float functions by method index.
constexpr MethodRow kFloatRows[] = {
    {96, 0, false, float_fn<[](double x) { return std::sin(x); }>},
    {97, 0, false, float_fn<[](double x) { return std::cos(x); }>},
    {98, 0, false, float_fn<[](double x) { return std::sin(x) / std::cos(x); }>},
    {99, 0, false, float_fn<[](double x) { return std::asin(x); }>},
    {100, 0, false, float_fn<[](double x) { return std::acos(x); }>},
    {101, 0, false, float_fn<[](double x) { return std::atan(x); }>},
    {102, 0, false, float_fn<[](double x) { return std::log(x); }>},
    {103, 0, false, float_fn<[](double x) { return std::exp(x); }>},
    {104, 0, false, float_fn<[](double x) { return std::sqrt(x); }>},
    {105, 0, false, float_fn<[](double x) { return std::fabs(x); }>},
};

// ---- init, to_ascii, base_type --------------------------------------------------------

bool init_fn(MethodCall& c) {
    meth_int(c, BT_BOOLEAN, is_init(c.self) ? 1 : 0);
    return true;
}

bool to_ascii_fn(MethodCall& c) {
    DSTR* text = dutl_dval2asc(c.mtx, nullptr, c.self);
    if (text == nullptr) return false;
    dval_set(&c.result, BT_STRING, F_INIT | F_ABSP, c.mtx, text);
    c.has_result = true;
    return true;
}

bool base_type_fn(MethodCall& c) {
    DVAL held = *c.self;
    dval_set_generic(&held, false);
    return meth_string(c, dutl_type_name(&held));
}

constexpr MethodRow kInitRows[] = {{33, 0, true, init_fn}};
constexpr MethodRow k2AscRows[] = {{33, 0, false, to_ascii_fn}};
constexpr MethodRow kGenericRows[] = {{140, 0, false, base_type_fn}};

int dispatch_any(XCON* xcon, std::span<const MethodRow> rows) {
    return meth_dispatch(xcon, METH_ANY_TYPE, -1, rows);
}

}  // namespace

int exec_op_float(XCON* xcon) {
    return meth_dispatch(xcon, BT_FLOAT, -1, kFloatRows);
}
int exec_op_init(XCON* xcon) {
    return dispatch_any(xcon, kInitRows);
}
int exec_op_2asc(XCON* xcon) {
    return dispatch_any(xcon, k2AscRows);
}
int exec_op_generic(XCON* xcon) {
    return meth_dispatch(xcon, BT_GENERIC, -1, kGenericRows);
}

void exec_methods_install() {
    struct {
        int opcode;
        ExecHandler handler;
    } const table[] = {
        {OP_STRING, exec_op_string}, {OP_PSTRING, exec_op_string}, {OP_ARRAY, exec_op_array},
        {OP_PARRAY, exec_op_array},  {OP_TABLE, exec_op_table},    {OP_PTABLE, exec_op_table},
        {OP_BINARY, exec_op_binary}, {OP_PBINARY, exec_op_binary}, {OP_FLOAT, exec_op_float},
        {OP_INIT, exec_op_init},     {OP_2ASC, exec_op_2asc},      {OP_GENERIC, exec_op_generic},
        {OP_CV, exec_op_cvop},       {OP_BSITE, exec_op_bsop},
    };
    // A handler a program installed first stays.
    for (const auto& e : table)
        if (exec_get_handler(e.opcode) == nullptr) exec_set_handler(e.opcode, e.handler);
}
