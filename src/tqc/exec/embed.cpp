// The embedding interface: argument blocks, calls from C, the link cache.
#include "tqc/exec/embed.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/exec/ccall.h"
#include "tqc/exec/methods.h"
#include "tqc/exec/modmgr.h"
#include "tqc/exec/profiler.h"
#include "tqc/exec/trace.h"
#include "tqc/exec/xcon.h"
#include "tqc/exec/xcore.h"
#include "tqc/exec/xstk.h"
#include "tqc/image/symbols.h"
#include "tqc/value/dary.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

namespace {

bool run_init_hook(OSET* oset, int modid) {
    return interp_run_init(oset, modid, nullptr);
}

// A program may install its own handler or hook before interp_init runs (a
// service registered early, a test's stand-in): what is there stays, and
// only the empty places get the embedding interface's own.
void install_handler(int opcode, ExecHandler handler) {
    if (exec_get_handler(opcode) == nullptr) exec_set_handler(opcode, handler);
}
template <class Fn>
void fill(Fn*& hook, std::type_identity_t<Fn*> own) {
    if (hook == nullptr) hook = own;
}

}  // namespace

void interp_init() {
    exec_methods_install();
    install_handler(OP_CCALL, exec_op_ccall);
    install_handler(OP_PCCALL, exec_op_ccall);
    ExecHooks hooks = exec_get_hooks();
    fill(hooks.first_create, exec_trace_first_create);
    fill(hooks.before_step, exec_prof_before_step);
    fill(hooks.after_step, exec_prof_after_step);
    fill(hooks.call_begin, exec_trace_call_begin);
    fill(hooks.call_return, exec_trace_call_return);
    fill(hooks.run_init, run_init_hook);
    fill(hooks.report_line, exec_trace_report_line);
    exec_set_hooks(hooks);
}

// ---- argument blocks ------------------------------------------------------------------

TQCARGS* interp_args_create(MTXID parent) {
    MtxScope mtx(MTX_OPEN());
    if (mtx.id() == MTXID_BAD) {
        EMI_PUSH(EMI_WARNING, MSG_INTERP_NO_MEMORY);
        return nullptr;
    }
    if (parent != MTXID_BAD && !mtx_set_parent(parent, mtx.id())) return nullptr;
    auto* args = static_cast<TQCARGS*>(mtx_alloc(mtx.id(), sizeof(TQCARGS)));
    if (args == nullptr) {
        EMI_PUSH(EMI_WARNING, MSG_INTERP_NO_MEMORY);
        return nullptr;
    }
    args->mtx = mtx.release();
    args->numargs = 0;
    return args;
}

bool interp_args_destroy(TQCARGS* args) {
    return mtx_close(args->mtx);
}

MTXID interp_args_mtx(const TQCARGS* args) {
    return args->mtx;
}

namespace {

DVAL* next_slot(TQCARGS* args) {
    KIV_ASSERT(args->numargs < INTERP_MAXARGS);
    DVAL* slot = &args->args[args->numargs];
    *slot = DVAL{};
    return slot;
}

// The slot is filled: count it.
bool taken(TQCARGS* args) {
    ++args->numargs;
    return true;
}

}  // namespace

bool interp_args_add_dval(TQCARGS* args, const DVAL* cell) {
    *next_slot(args) = *cell;
    return taken(args);
}

bool interp_args_add_array(TQCARGS* args, const DVAL* array) {
    if (!is_init(array)) return true;
    DARY* block = dary_block(array);
    for (int i = 1; i < block->asize; ++i) {
        DVAL* slot = next_slot(args);
        *slot = *dary_slot(block, i);
        taken(args);
    }
    return true;
}

bool interp_args_add_int(TQCARGS* args, std::int32_t value, int bt) {
    KIV_ASSERT(is_integral(bt) || bt == BT_VOID || bt == BT_GENERIC);
    dval_set(next_slot(args), bt, F_INIT, MTXID_BAD, value);
    return taken(args);
}

bool interp_args_add_generic(TQCARGS* args, std::int32_t value, int bt) {
    KIV_ASSERT(is_integral(bt) || bt == BT_VOID);
    DVAL* slot = next_slot(args);
    dval_set(slot, bt, F_INIT, MTXID_BAD, value);
    dval_set_generic(slot, true);
    return taken(args);
}

bool interp_args_add_float(TQCARGS* args, double value) {
    *next_slot(args) = dval_float(static_cast<float>(value));
    return taken(args);
}

bool interp_args_add_string(TQCARGS* args, std::string_view text) {
    if (!dstr_new_value(args->mtx, next_slot(args), text)) return false;
    return taken(args);
}

bool interp_args_add_cary(TQCARGS* args, std::span<const std::int32_t> values, int bt) {
    if (!dutl_cary2dval(args->mtx, values, bt, next_slot(args))) return false;
    return taken(args);
}

bool interp_args_add_fltv(TQCARGS* args, std::span<const float> values) {
    if (!dutl_cary2dval(args->mtx, values, next_slot(args))) return false;
    return taken(args);
}

bool interp_args_add_strv(TQCARGS* args, std::span<const std::string_view> texts) {
    if (!dutl_strv2dval(args->mtx, texts, next_slot(args))) return false;
    return taken(args);
}

// ---- the link cache -----------------------------------------------------------------

namespace {

unsigned g_call_count = 0;
unsigned g_link_epoch = 0;  // see interp_link_epoch

}  // namespace

// A cached link with what its calls check: the template cell of each
// declared parameter, by its index in the module's cell segment, once every
// one of them was found.
struct InterpLink {
    LINK link;
    bool params_known = false;
    std::vector<OSEGINX> params;
};

namespace {

using CachedLink = InterpLink;

struct LinkKey {
    std::string module, function;
};
using LinkName = std::pair<std::string_view, std::string_view>;
struct LinkHash {
    using is_transparent = void;
    std::size_t operator()(LinkName k) const {
        std::hash<std::string_view> h;
        return h(k.first) * 31 + h(k.second);
    }
    std::size_t operator()(const LinkKey& k) const {
        return (*this)(LinkName(k.module, k.function));
    }
};
struct LinkEqual {
    using is_transparent = void;
    static LinkName name(const LinkKey& k) { return {k.module, k.function}; }
    static LinkName name(LinkName k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return name(a) == name(b);
    }
};

// (module, function) -> its resolved link. Node-based, so links stay put;
// looked up without building a key, as every embedding call does it.
std::unordered_map<LinkKey, CachedLink, LinkHash, LinkEqual>& link_cache() {
    static std::unordered_map<LinkKey, CachedLink, LinkHash, LinkEqual> cache;
    return cache;
}

// The pair whose link was found last: a serving process is asked the same
// few calls over and over, and comparing two short names costs less than
// hashing them. Its entry stays put until the cache drops entries, which
// forgets it.
struct LatestLink {
    std::string module, function;
    CachedLink* link = nullptr;  // nullptr: none
} latest_link;

CachedLink* cached_link(std::string_view module, std::string_view function) {
    LatestLink& latest = latest_link;
    if (latest.link != nullptr && latest.module == module && latest.function == function)
        return latest.link;
    auto& cache = link_cache();
    auto it = cache.find(LinkName(module, function));
    if (it == cache.end()) return nullptr;
    latest.module.assign(module);
    latest.function.assign(function);
    latest.link = &it->second;
    return latest.link;
}

// The cached link of the pair, resolved (and its module initialised) on
// first use; nullptr after a message. *init_missing: the pair is a module's
// absent "__INIT__", which runs nothing.
CachedLink* find_link(OSET* oset, int modid, const char* module, const char* function,
                      bool* init_missing) {
    *init_missing = false;
    if (CachedLink* known = cached_link(module, function)) return known;
    LINK link = link_make(LT_FUNC, 0, 0);
    if (!exec_link_func(oset, modid, &link, module, function)) return nullptr;
    if (!link_is_linked(&link)) {
        KIV_ASSERT(std::strcmp(function, INIT_FUNC_NAME) == 0);
        *init_missing = true;
        return nullptr;
    }
    return &link_cache()
                .emplace(LinkKey{module, function}, CachedLink{link, false, {}})
                .first->second;
}

// The parameters of a linked function as one walk of its symbols finds
// them: each declared parameter's template cell (nullptr where the chain
// breaks) and its index in the module's cell segment; complete when every
// one was found.
struct Params {
    std::vector<const DVAL*> cells;
    std::vector<OSEGINX> indexes;
    bool complete = false;
};

Params walk_parameters(OSET* oset, const LINK* link) {
    Params out;
    OSEG* fsym = omgr_get_segment(oset, link->modid, OSID_FSYM);
    OSEG* ilst = omgr_get_segment(oset, link->modid, OSID_ILST);
    if (fsym == nullptr || ilst == nullptr) return out;
    const FSYM* f = fsym_find_byinst(fsym, link->inx);
    if (f == nullptr) return out;
    out.complete = true;
    for (ILST entry : ilst_list(ilst, f->flst)) {
        const int m = link->modid;
        auto* d = static_cast<DSYM*>(omgr_get_elmt_in(oset, m, entry, OSID_DSYM));
        auto* t = d != nullptr ? static_cast<TSPC*>(omgr_get_elmt_in(oset, m, d->tspec, OSID_TSPC))
                               : nullptr;
        auto* cell = t != nullptr
                         ? static_cast<DVAL*>(omgr_get_elmt_in(oset, m, t->dvalinx, OSID_DVAL))
                         : nullptr;
        out.cells.push_back(cell);
        out.indexes.push_back(cell != nullptr ? t->dvalinx : OSEGINX_BAD);
        out.complete = out.complete && cell != nullptr;
    }
    return out;
}

// The template cell of each declared parameter of the linked function. The
// walk through the symbols runs until it finds them all; then the cache
// keeps their indexes, and a call only fetches the cells.
std::vector<const DVAL*> parameter_templates(OSET* oset, CachedLink* cached) {
    if (!cached->params_known) {
        Params found = walk_parameters(oset, &cached->link);
        if (found.complete) {
            cached->params = std::move(found.indexes);
            cached->params_known = true;
        }
        return std::move(found.cells);
    }
    std::vector<const DVAL*> out;
    out.reserve(cached->params.size());
    for (OSEGINX inx : cached->params)
        out.push_back(
            static_cast<DVAL*>(omgr_get_elmt_in(oset, cached->link.modid, inx, OSID_DVAL)));
    return out;
}

// Whether the language's cast takes a value of base type sbt to type tbt
// (tbt not generic, the two differ). The cast itself treats other pairs as
// code the compiler never emits; an embedding caller's argument may be
// anything, so they are refused here first.
bool castable(int sbt, int tbt) {
    if (sbt == BT_GENERIC) return true;
    if (sbt == BT_COMP) return tbt == BT_ARRAY || tbt == BT_TABLE;
    if (tbt == BT_INTEGER)
        return is_integral(sbt) || sbt == BT_FLOAT || sbt == BT_STRING || sbt == BT_BINARY;
    if (is_integral(sbt) && is_integral(tbt)) return sbt != BT_BOOLEAN && sbt != BT_TIME;
    switch (sbt) {
        case BT_INTEGER:
            return tbt == BT_FLOAT || tbt == BT_STRING || tbt == BT_BINARY;
        case BT_BOOLEAN:
        case BT_TIME:
            return tbt == BT_STRING;
        case BT_FLOAT:
            return tbt == BT_STRING || tbt == BT_BINARY;
        case BT_STRING:
            return tbt == BT_BOOLEAN || tbt == BT_TIME || tbt == BT_FLOAT || tbt == BT_BINARY;
        case BT_BINARY:
            return tbt == BT_FLOAT || tbt == BT_STRING;
        default:
            return false;
    }
}

// Matches the block's arguments against the parameters, converting where
// the types differ. Converted values live in the block's own context, so
// the block stays valid after the call.
bool check_args(OSET* oset, CachedLink* link, TQCARGS* args) {
    // Once the cache knows the parameters, their cells are fetched one by
    // one; until then the walk through the symbols lists them.
    const bool known = link->params_known;
    std::vector<const DVAL*> walked;
    if (!known) walked = parameter_templates(oset, link);
    const std::size_t nparams = known ? link->params.size() : walked.size();
    auto param = [&](std::size_t i) -> const DVAL* {
        if (!known) return walked[i];
        const OSEGINX inx = link->params[i];
        // The template cells are loaded after the first call: taken in line.
        if (oseg_inx_in(inx, OSID_DVAL))
            if (auto* cell = omgr_loaded_elmt(oset, link->link.modid, inx))
                return static_cast<const DVAL*>(cell);
        return static_cast<const DVAL*>(omgr_get_elmt_in(oset, link->link.modid, inx, OSID_DVAL));
    };
    for (int i = 0; i < args->numargs; ++i) {
        if (static_cast<std::size_t>(i) >= nparams) {
            EMI_PUSH(EMI_WARNING, MSG_INTERP_EXTRA_ARGS);
            return false;
        }
        const DVAL* tmpl = param(static_cast<std::size_t>(i));
        if (tmpl == nullptr) {
            EMI_PUSH(EMI_WARNING, MSG_INTERP_BAD_CONVERSION);
            return false;
        }
        DVAL* arg = &args->args[i];
        if (dval_get_basetype(tmpl) == BT_GENERIC) {
            dval_set_generic(arg, true);
            continue;
        }
        // The usual argument: of the parameter's base type, which holds no
        // other type (no array, table or composite), matches as it stands.
        const std::uint32_t held = arg->type >> 24;
        if (((arg->type ^ tmpl->type) & 0xFF800000u) == 0 && held != BT_ARRAY && held != BT_TABLE &&
            held != BT_COMP)
            continue;
        if (dutl_same_type(arg, tmpl)) continue;
        int sbt = dval_get_basetype(arg);
        DVAL* converted = sbt == dval_get_basetype(tmpl) || castable(sbt, dval_get_basetype(tmpl))
                              ? dutl_convert(args->mtx, arg, tmpl, true)
                              : nullptr;
        if (converted == nullptr) {
            EMI_PUSH(EMI_WARNING, MSG_INTERP_BAD_CONVERSION);
            return false;
        }
        *arg = *converted;
    }
    if (static_cast<std::size_t>(args->numargs) < nparams) {
        EMI_PUSH(EMI_WARNING, MSG_INTERP_MISSING_ARGS);
        return false;
    }
    return true;
}

}  // namespace

namespace {

bool run(MTXID base_mtx, MTXID result_mtx, OSET* oset, CachedLink* cached, TQCARGS* args,
         bool check, DVAL* result, bool lend);

// interp_call; lend: the base context lends result_mtx to the function.
bool call(MTXID result_mtx, OSET* oset, int modid, const char* module, const char* function,
          TQCARGS* args, bool check, DVAL* result, bool lend) {
    ++g_call_count;
    // The base frame allocates nothing but the value the function returns:
    // with a result it runs in the result's context, so that the value moves
    // there once; a procedure call has a work context of its own.
    const bool in_result = result != nullptr && result_mtx != MTXID_BAD;
    MtxScope work(in_result ? MTXID_BAD : MTX_OPEN());
    const MTXID base_mtx = in_result ? result_mtx : work.id();
    if (base_mtx == MTXID_BAD) {
        EMI_PUSH(EMI_WARNING, MSG_INTERP_NO_MEMORY);
        return false;
    }
    if (modid < 0) {
        KIV_NOT_NIL(module);
        modid = omgr_find_module(oset, module);
        if (modid < 0) {
            EMI_PUSH(EMI_WARNING, MSG_INTERP_UNKNOWN_MODULE, module);
            return false;
        }
    }
    if (module == nullptr) module = omgr_module_name(oset, modid);

    bool init_missing = false;
    CachedLink* cached = find_link(oset, modid, module, function, &init_missing);
    if (cached == nullptr) return init_missing;
    return run(base_mtx, result_mtx, oset, cached, args, check, result, lend);
}

// The call of a resolved function: its arguments checked (with check),
// its frame built on a fresh stack in base_mtx, its result moved to
// result_mtx.
bool run(MTXID base_mtx, MTXID result_mtx, OSET* oset, CachedLink* cached, TQCARGS* args,
         bool check, DVAL* result, bool lend) {
    const LINK* link = &cached->link;

    if (args != nullptr && check && !check_args(oset, cached, args)) return false;

    // The stack's header and the base context live in this frame, for the
    // length of the call; the cells come back to the stack pool, and
    // xstk_free also drops any pointer registered on the stack.
    XSTK stack;
    if (!xstk_init(&stack)) {
        EMI_PUSH(EMI_WARNING, MSG_INTERP_NO_MEMORY);
        return false;
    }
    XSTK* xstk = &stack;
    struct StackGuard {
        XSTK* xstk;
        ~StackGuard() { xstk_free(xstk); }
    } guard{xstk};
    XCON base_context;
    XCON* base = &base_context;
    exec_init(base, base_mtx, link->modid, xstk);
    if (lend) base->call_flags = CF_LENDS;

    // The arguments open the stack, which holds far more cells than a
    // block: they are copied in place.
    static_assert(INTERP_MAXARGS < XSTK_LIMIT);
    const int n = args != nullptr ? args->numargs : 0;
    if (n > 0) std::copy(args->args, args->args + n, xstk->cells);
    xstk->size = n;

    INST call{static_cast<std::uint8_t>(result != nullptr ? OP_FCALL : OP_PFCALL),
              static_cast<std::uint8_t>(n), AMT_SEGMENT << 4, 0, link->inx};
    exec_set_pc(base, &call);
    if (!exec_call(base, true)) return false;

    if (result != nullptr) {
        if (xstk->size <= n) {
            dval_set(result, BT_VOID, F_INIT, MTXID_BAD, 0);
        } else {
            DVAL* top = xstk->cells + xstk->size - 1;
            if (dval_get_basetype(top) == BT_POINTER) {
                DVAL* target = exec_deref(base, top);
                if (target == nullptr || !dutl_dup(result_mtx, target, result)) return false;
            } else if (!dutl_move(result_mtx, top, result)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool interp_call(MTXID result_mtx, OSET* oset, int modid, const char* module, const char* function,
                 TQCARGS* args, bool check, DVAL* result) {
    return call(result_mtx, oset, modid, module, function, args, check, result, false);
}

bool interp_call_within(MTXID result_mtx, OSET* oset, int modid, const char* module,
                        const char* function, TQCARGS* args, bool check, DVAL* result) {
    KIV_ASSERT(result != nullptr && result_mtx != MTXID_BAD);
    return call(result_mtx, oset, modid, module, function, args, check, result, true);
}

bool interp_call_linked(MTXID result_mtx, OSET* oset, InterpLink* link, TQCARGS* args, bool check,
                        DVAL* result) {
    KIV_ASSERT(link != nullptr && result != nullptr && result_mtx != MTXID_BAD);
    ++g_call_count;
    return run(result_mtx, result_mtx, oset, link, args, check, result, true);
}

bool interp_run_init(OSET* oset, int modid, const char* module) {
    if (omgr_get_initdone(oset, modid)) return true;
    // Set first: a reference back into the module while it initialises
    // must not start it again.
    omgr_set_initdone(oset, modid, true);
    MtxScope work(MTX_OPEN());
    if (work.id() == MTXID_BAD) {
        EMI_PUSH(EMI_WARNING, MSG_INTERP_NO_MEMORY);
        return false;
    }
    return interp_call(work.id(), oset, modid, module, INIT_FUNC_NAME, nullptr, false, nullptr);
}

unsigned interp_call_count() {
    return g_call_count;
}

InterpLink* interp_known_link(std::string_view module, std::string_view function) {
    return cached_link(module, function);
}

unsigned interp_link_epoch() {
    return g_link_epoch;
}

void interp_forget_module(std::string_view module) {
    ++g_link_epoch;
    latest_link = LatestLink{};
    std::erase_if(link_cache(),
                  [module](const auto& entry) { return entry.first.module == module; });
}

// ---- calls with C values -----------------------------------------------------------------

namespace {

bool add_callf_arg(TQCARGS* block, const CallfArg& a) {
    switch (a.kind) {
        case CallfArg::Kind::Int:
            return interp_args_add_int(block, a.i, a.bt);
        case CallfArg::Kind::Float:
            return interp_args_add_float(block, a.f);
        case CallfArg::Kind::Text:
            return interp_args_add_string(block, a.text);
        case CallfArg::Kind::IntArray:
            return interp_args_add_cary(block, a.ints, a.bt);
        case CallfArg::Kind::FloatArray:
            return interp_args_add_fltv(block, a.floats);
        case CallfArg::Kind::TextArray:
            return interp_args_add_strv(block, a.texts);
        case CallfArg::Kind::Cell:
            return interp_args_add_dval(block, a.cell);
    }
    return false;
}

// Runs the call; result (in work) receives the value unless it is null.
bool callf(MTXID work, std::string_view module, std::string_view function, CallfArgs args,
           DVAL* result) {
    TQCARGS* block = interp_args_create(work);
    if (block == nullptr) return false;
    for (const CallfArg& a : args) {
        if (!add_callf_arg(block, a)) return false;
    }
    std::string m(module);
    std::string f(function);
    return interp_call(work, exec_get_objset(), -1, m.c_str(), f.c_str(), block, false, result);
}

// The result cell of a call, in a work context that the caller's scope
// closes; nullptr when the call failed.
template <class F>
bool with_result(std::string_view module, std::string_view function, CallfArgs args, F convert) {
    MtxScope work(MTX_OPEN());
    if (work.id() == MTXID_BAD) {
        EMI_PUSH(EMI_WARNING, MSG_INTERP_NO_MEMORY);
        return false;
    }
    DVAL result{};
    return callf(work.id(), module, function, args, &result) && convert(result);
}

bool array_of(const DVAL& cell, int elem) {
    return dval_get_basetype(&cell) == BT_ARRAY && is_init(&cell) &&
           dary_elem_basetype(&cell) == elem;
}

}  // namespace

bool interp_callf(std::string_view module, std::string_view function, CallfArgs args) {
    MtxScope work(MTX_OPEN());
    if (work.id() == MTXID_BAD) {
        EMI_PUSH(EMI_WARNING, MSG_INTERP_NO_MEMORY);
        return false;
    }
    return callf(work.id(), module, function, args, nullptr);
}

bool interp_callf(std::int32_t* out, int bt, std::string_view module, std::string_view function,
                  CallfArgs args) {
    return with_result(module, function, args, [&](const DVAL& r) {
        if (dval_get_basetype(&r) != bt) return false;
        *out = dval_get_ival(&r);
        return true;
    });
}

bool interp_callf(float* out, std::string_view module, std::string_view function, CallfArgs args) {
    return with_result(module, function, args, [&](const DVAL& r) {
        if (dval_get_basetype(&r) != BT_FLOAT) return false;
        *out = dval_get_float(&r);
        return true;
    });
}

bool interp_callf(std::string* out, std::string_view module, std::string_view function,
                  CallfArgs args) {
    return with_result(module, function, args, [&](const DVAL& r) {
        if (dval_get_basetype(&r) != BT_STRING) return false;
        const DSTR* d = is_init(&r) ? dval_get_block<DSTR>(&r) : nullptr;
        out->assign(d != nullptr ? dstr_view(d) : std::string_view());
        return true;
    });
}

bool interp_callf(std::vector<std::int32_t>* out, int elem, std::string_view module,
                  std::string_view function, CallfArgs args) {
    return with_result(module, function, args, [&](const DVAL& r) {
        if (!array_of(r, elem)) return false;
        *out = dutl_dval2intv(&r);
        return true;
    });
}

bool interp_callf(std::vector<float>* out, std::string_view module, std::string_view function,
                  CallfArgs args) {
    return with_result(module, function, args, [&](const DVAL& r) {
        if (!array_of(r, BT_FLOAT)) return false;
        *out = dutl_dval2fltv(&r);
        return true;
    });
}

bool interp_callf(std::vector<std::string>* out, std::string_view module, std::string_view function,
                  CallfArgs args) {
    return with_result(module, function, args, [&](const DVAL& r) {
        if (!array_of(r, BT_STRING)) return false;
        *out = dutl_dval2strv(&r);
        return true;
    });
}
