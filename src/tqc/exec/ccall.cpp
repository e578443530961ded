// The C-call bridge: the master list of bindings, argument marshalling,
// result conversion and the CCALL handler.
#include "tqc/exec/ccall.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/exec/modmgr.h"
#include "tqc/exec/trace.h"
#include "tqc/exec/xcon.h"
#include "tqc/exec/xcore.h"
#include "tqc/exec/xstk.h"
#include "tqc/image/inst.h"
#include "tqc/image/symbols.h"
#include "tqc/value/dary.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

bool ccall_abort_requested = false;

// ---- results ----------------------------------------------------------------------

void ccall_setret(CCALLREC& rec, std::int32_t value) {
    rec.kind = CK_INT;
    rec.value.i = value;
}

void ccall_setret(CCALLREC& rec, float value) {
    rec.kind = CK_FLOAT;
    rec.value.f = value;
}

void ccall_setret(CCALLREC& rec, const char* text) {
    rec.kind = CK_TEXT;
    rec.value.null_text = text == nullptr;
    rec.value.bytes.assign(text != nullptr ? text : "");
}

void ccall_setret(CCALLREC& rec, std::string text) {
    rec.kind = CK_TEXT;
    rec.value.null_text = false;
    rec.value.bytes = std::move(text);
}

void ccall_setret(CCALLREC& rec, std::vector<std::int32_t> values) {
    rec.kind = CK_INTV;
    rec.value.ints = std::move(values);
}

void ccall_setret(CCALLREC& rec, std::vector<float> values) {
    rec.kind = CK_FLTV;
    rec.value.floats = std::move(values);
}

void ccall_setret(CCALLREC& rec, std::vector<std::string> texts) {
    rec.kind = CK_STRV;
    rec.value.texts = std::move(texts);
}

void ccall_setret(CCALLREC& rec, CcallBytes bytes) {
    rec.kind = CK_BINARY;
    rec.value.bytes = std::move(bytes.bytes);
}

void ccall_setret(CCALLREC& rec, std::vector<CcallBytes> binaries) {
    rec.kind = CK_BINV;
    rec.value.texts.clear();
    rec.value.texts.reserve(binaries.size());
    for (auto& b : binaries) rec.value.texts.push_back(std::move(b.bytes));
}

bool ccall_argcount_error(const char* name) {
    EMI_PUSH(EMI_SERIOUS, MSG_CCALL_ARGCOUNT, name != nullptr ? name : "");
    return false;
}

bool ccall_argtype_error(const char* name) {
    EMI_PUSH(EMI_SERIOUS, MSG_CCALL_ARGTYPE, name != nullptr ? name : "");
    return false;
}

// ---- the master list --------------------------------------------------------------

namespace {

std::vector<std::span<const CcallEntry>>& master_list() {
    static std::vector<std::span<const CcallEntry>> list;
    return list;
}

}  // namespace

void ccall_add_table(std::span<const CcallEntry> table) {
    // A table may carry the {nullptr, nullptr} end entry of older tables.
    while (!table.empty() && table.back().key == nullptr) table = table.first(table.size() - 1);
    master_list().push_back(table);
}

CcallFn ccall_find(std::string_view key) {
    for (const auto& table : master_list()) {
        for (const CcallEntry& e : table) {
            if (key == e.key) return e.fn;
        }
    }
    return nullptr;
}

int ccall_key_count() {
    int n = 0;
    for (const auto& table : master_list()) n += static_cast<int>(table.size());
    return n;
}

// ---- secrets ----------------------------------------------------------------------

namespace {

struct SecretKey {
    const char* key;
    unsigned mask;  // bit i: argument i + 1
};

// Calls that carry passwords or keys: their arguments never reach a trace.
constexpr SecretKey kSecretKeys[] = {
    {"rfc:Trfc_rfc_connect_esd_engine", 1u << 3},      // start, daemon, user, password, ...
    {"prod:prod_Ccall_SaveTolvaneUserInfo", 1u << 1},  // user, password
    {"tqclib:Tqclib_create_signed_message", 1u << 0},  // key, message
    {"tqclib:Tqclib_read_signed_message", 1u << 0},    // key, signed message, length
    {"engine:Engine_attach", 1u << 0},                 // the session secret
};

}  // namespace

unsigned ccall_secret_args(std::string_view key) {
    for (const SecretKey& s : kSecretKeys) {
        if (key == s.key) return s.mask;
    }
    return 0;
}

// ---- marshalling ------------------------------------------------------------------

namespace {

const char* text_of(const DVAL* cell, std::int32_t* length) {
    const DSTR* d = is_init(cell) ? dval_get_block<DSTR>(cell) : nullptr;
    if (d == nullptr) {
        *length = 0;
        return "";
    }
    *length = dstr_length(d);
    return dstr_text(d);
}

// Calls f(element cell) for every element of an initialised array.
template <class F>
void each_elem(const DVAL* array, F f) {
    DARY* block = dary_block(array);
    int n = block->asize - 1;
    for (int i = 0; i < n; ++i) f(dary_slot(block, i + 1));
}

}  // namespace

bool ccall_marshal_arg(CcallArgStore& store, int i, const DVAL* cell, CcallArg* out) {
    KIV_ASSERT(i >= 0 && i < CCALL_MAXARGS);
    int bt = dval_get_basetype(cell);
    *out = CcallArg{};
    if (is_integral(bt)) {
        out->kind = CK_INT;
        out->i = dval_get_ival(cell);
        return true;
    }
    switch (bt) {
        case BT_FLOAT:
            out->kind = CK_FLOAT;
            out->f = dval_get_float(cell);
            return true;
        case BT_STRING:
            out->kind = CK_TEXT;
            out->text = text_of(cell, &out->count);
            return true;
        case BT_BINARY:
            out->kind = CK_BINARY;
            out->bin = dval_get_block<BNRY>(cell);
            out->count = out->bin != nullptr ? bnry_length(out->bin) : 0;
            return true;
        case BT_TABLE:
        case BT_GENERIC:
        case BT_COMP:
            out->kind = CK_DVAL;
            out->dval = const_cast<DVAL*>(cell);
            return true;
        case BT_ARRAY:
            break;
        default:
            KIV_ASSERT(!"C-call argument of a type without a kind");
    }
    int et = dary_elem_basetype(cell);
    if (is_integral(et)) {
        auto& v = store.need().ints[i];
        v.clear();
        each_elem(cell, [&](const DVAL* e) { v.push_back(is_init(e) ? dval_get_ival(e) : 0); });
        out->kind = CK_INTV;
        out->intv = v.data();
        out->count = static_cast<std::int32_t>(v.size());
    } else if (et == BT_FLOAT) {
        auto& v = store.need().floats[i];
        v.clear();
        each_elem(cell, [&](const DVAL* e) { v.push_back(is_init(e) ? dval_get_float(e) : 0.0f); });
        out->kind = CK_FLTV;
        out->fltv = v.data();
        out->count = static_cast<std::int32_t>(v.size());
    } else if (et == BT_STRING) {
        // The texts stay in the elements: nothing is copied.
        auto& v = store.need().texts[i];
        v.clear();
        each_elem(cell, [&](const DVAL* e) {
            std::int32_t n = 0;
            v.push_back(text_of(e, &n));
        });
        out->kind = CK_STRV;
        out->count = static_cast<std::int32_t>(v.size());
        v.push_back(nullptr);
        out->strv = v.data();
    } else if (et == BT_BINARY) {
        auto& v = store.need().bins[i];
        v.clear();
        each_elem(cell, [&](const DVAL* e) {
            v.push_back(is_init(e) ? dval_get_block<BNRY>(e) : nullptr);
        });
        out->kind = CK_BINV;
        out->count = static_cast<std::int32_t>(v.size());
        v.push_back(nullptr);
        out->binv = v.data();
    } else {
        KIV_ASSERT(!"C-call argument: array of a type without a kind");
    }
    return true;
}

// ---- result conversion --------------------------------------------------------------

namespace {

DVAL* bad_result(const CCALLREC& rec) {
    EMI_PUSH(EMI_SERIOUS, MSG_CCALL_BADRESULT, rec.name != nullptr ? rec.name : "");
    return nullptr;
}

// The element type of the array an array result becomes under mode: the
// plain element type for mode 13, the mode's own for the array bit with an
// element type that fits; 0 when the mode takes no such array.
template <class Pred>
int array_elem_type(int mode, int plain_elem, Pred fits) {
    if (mode == BT_ARRAY) return plain_elem;
    if (inst_ccmode_is_array(mode) && fits(inst_ccmode_basetype(mode))) {
        return inst_ccmode_basetype(mode);
    }
    return 0;
}

bool binary_array(MTXID mtx, const std::vector<std::string>& items, DVAL* result) {
    DVAL tmpl{};
    dval_set(&tmpl, BT_BINARY, 0, mtx, 0);
    if (!dary_make(mtx, result, &tmpl) ||
        !dary_instantiate(result, static_cast<int>(items.size()))) {
        return false;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        DVAL* slot = dary_get_elem(result, static_cast<int>(i), true);
        if (slot == nullptr || !bnry_new_value(dary_get_emtx(result), slot, items[i])) return false;
    }
    return true;
}

}  // namespace

DVAL* ccall_convert_result(CCALLREC& rec, int mode) {
    static DVAL result;
    const char* name = rec.name != nullptr ? rec.name : "";
    MTXID mtx = rec.context;
    int bt = inst_ccmode_basetype(mode);
    bool arr = inst_ccmode_is_array(mode);
    result = DVAL{};
    switch (rec.kind) {
        case CK_NONE:
            EMI_PUSH(EMI_SERIOUS, MSG_CCALL_NORESULT, name);
            return nullptr;
        case CK_INT:
            if (arr || !is_integral(bt)) return bad_result(rec);
            dval_set(&result, bt, F_INIT, MTXID_BAD, rec.value.i);
            return &result;
        case CK_FLOAT:
            if (arr || bt != BT_FLOAT) return bad_result(rec);
            result = dval_float(rec.value.f);
            return &result;
        case CK_TEXT:
            if (arr || bt != BT_STRING) return bad_result(rec);
            return dstr_new_value(mtx, &result, rec.value.bytes) ? &result : nullptr;
        case CK_BINARY:
            if (arr || bt != BT_BINARY) return bad_result(rec);
            return bnry_new_value(mtx, &result, rec.value.bytes) ? &result : nullptr;
        case CK_INTV: {
            int et = array_elem_type(mode, BT_INTEGER, is_integral);
            if (et == 0) return bad_result(rec);
            return dutl_cary2dval(mtx, rec.value.ints, et, &result) ? &result : nullptr;
        }
        case CK_FLTV:
            if (array_elem_type(mode, BT_FLOAT, [](int t) { return t == BT_FLOAT; }) == 0) {
                return bad_result(rec);
            }
            return dutl_cary2dval(mtx, rec.value.floats, &result) ? &result : nullptr;
        case CK_STRV: {
            if (array_elem_type(mode, BT_STRING, [](int t) { return t == BT_STRING; }) == 0) {
                return bad_result(rec);
            }
            std::vector<std::string_view> views(rec.value.texts.begin(), rec.value.texts.end());
            return dutl_strv2dval(mtx, views, &result) ? &result : nullptr;
        }
        case CK_BINV:
            if (array_elem_type(mode, BT_BINARY, [](int t) { return t == BT_BINARY; }) == 0) {
                return bad_result(rec);
            }
            return binary_array(mtx, rec.value.texts, &result) ? &result : nullptr;
        default:
            return bad_result(rec);
    }
}

// ---- the handler ----------------------------------------------------------------------

namespace {

// The names of an unresolved C-function link, through the module's own
// symbols; nullptr when a symbol names nothing.
const char* link_name(OSET* oset, int modid, int segid, std::int32_t field) {
    void* rec = omgr_get_elmt(oset, modid, oseg_mkinx(segid, field & 0xFFFF));
    if (rec == nullptr) return nullptr;
    std::int32_t name =
        segid == OSID_MSYM ? static_cast<MSYM*>(rec)->name : static_cast<FSYM*>(rec)->name;
    return omgr_name_at(oset, modid, name);
}

bool resolve(LINK* link, const char* module, const char* function) {
    std::string key;
    key.reserve(std::strlen(module) + std::strlen(function) + 1);
    key.append(module).append(":").append(function);
    CcallFn fn = ccall_find(key);
    if (fn == nullptr) {
        EMI_PUSH(EMI_SERIOUS, MSG_CCALL_UNKNOWN, key);
        return false;
    }
    link->cfunc = reinterpret_cast<LinkCFunc>(fn);
    link->mname = module;
    link->fname = function;
    link->linked = 1;
    return true;
}

}  // namespace

int exec_op_ccall(XCON* xcon) {
    const INST* inst = xcon->pc;
    // The module's links are loaded after its first call: taken in line.
    void* cell = omgr_loaded_elmt(xcon->oset, xcon->modid, inst->operand);
    if (cell == nullptr) cell = omgr_get_elmt(xcon->oset, xcon->modid, inst->operand);
    auto* link = static_cast<LINK*>(cell);
    if (link == nullptr) return 0;
    // Only a C link carries a binding; another link, once resolved, has none.
    if (link->linktype != LT_CFUNC) return exec_bad_code(xcon);
    const char* module = nullptr;
    const char* function = nullptr;
    if (!link_is_linked(link)) {
        module = link_name(xcon->oset, xcon->modid, OSID_MSYM, link->msym);
        function = link_name(xcon->oset, xcon->modid, OSID_FSYM, link->lsym);
        // A link may carry no name; only a damaged image's C link does.
        if (module == nullptr || function == nullptr) return exec_bad_code(xcon);
    }
    if (!ccall_exec(xcon, link, module, function)) return 0;
    exec_next(xcon);
    return 1;
}

bool ccall_exec(XCON* xcon, LINK* link, const char* module, const char* function) {
    if (!link_is_linked(link) && !resolve(link, module, function)) return false;
    auto fn = reinterpret_cast<CcallFn>(link->cfunc);
    KIV_NOT_NIL(fn);

    const INST* inst = xcon->pc;
    int n = inst->count;
    if (n > CCALL_MAXARGS) {
        EMI_PUSH(EMI_SERIOUS, MSG_CCALL_TOOMANY);
        return false;
    }
    if (n > exec_depth(xcon)) return exec_bad_code(xcon);
    XSTK* xstk = xcon->xstk;
    const DVAL* cells[CCALL_MAXARGS];
    int first = xstk->size - n;
    for (int i = 0; i < n; ++i) {
        DVAL* cell = exec_deref(xcon, xstk_cell(xstk, XSTK_INDEX_BASE + first + i));
        if (cell == nullptr) return false;
        cells[i] = cell;
    }

    bool traced = exec_trace_active() && !exec_trace_ccall_hidden(link->fname) &&
                  exec_trace_wanted(link->mname, link->fname);
    TraceCall call;
    if (traced) {
        std::string key = std::string(link->mname) + ":" + link->fname;
        call = {TraceKind::C, link->fname,
                exec_trace_args({cells, static_cast<std::size_t>(n)}, ccall_secret_args(key))};
        exec_trace_call(call);
    }
    // Every way out of a traced call closes its line: a return line after
    // success, only the depth after a failure.
    struct ReturnLine {
        bool on;
        const TraceCall& call;
        bool hide;
        bool ok = false;
        const DVAL* result = nullptr;
        ~ReturnLine() {
            if (!on) return;
            if (ok) {
                exec_trace_return(call, result, hide);
            } else {
                exec_trace_unwind();
            }
        }
    } line{traced, call, traced && exec_trace_ccall_result_hidden(link->mname, link->fname)};

    CcallArgStore store;
    // Room for the most arguments a call takes; only the call's own are
    // made, by the marshalling.
    union ArgSlots {
        ArgSlots() {}
        CcallArg cells[CCALL_MAXARGS];
    } slots;
    static_assert(std::is_trivially_destructible_v<CcallArg>);
    CcallArg* args = slots.cells;
    for (int i = 0; i < n; ++i) {
        if (!is_init(cells[i])) {
            EMI_PUSH(EMI_WARNING, MSG_CCALL_UNINIT);
            return false;
        }
        std::construct_at(args + i);
        if (!ccall_marshal_arg(store, i, cells[i], &args[i])) return false;
    }

    CCALLREC rec;
    rec.name = link->fname;
    rec.context = exec_mtx(xcon);
    if (rec.context == MTXID_BAD) return false;
    if (!fn(rec, {args, static_cast<std::size_t>(n)})) return false;
    if (ccall_abort_requested) {
        ccall_abort_requested = false;
        EMI_PUSH(EMI_FATAL, MSG_CCALL_ABORT);
        return false;
    }

    bool wants_result = inst->type != BT_VOID && inst->opcode != OP_PCCALL;
    DVAL* result = nullptr;
    if (wants_result) {
        result = ccall_convert_result(rec, inst->type);
        if (result == nullptr) return false;
    }
    exec_pop(xstk, n);
    if (wants_result) {
        if (!xstk_push(xstk, result, 1)) return false;
        line.result = xstk_top(xstk);
    }
    line.ok = true;
    return true;
}
