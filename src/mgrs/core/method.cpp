// The method pattern: argument blocks, lookups, evaluation, triggers and the
// sequence of a boolean method.
#include "mgrs/core/method.h"

#include <algorithm>
#include <vector>

#include "dbi/dbs.h"
#include "emi/emi.h"
#include "mgrs/cvm/cvm.h"
#include "platform/assert.h"
#include "tqc/exec/methods_call.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

namespace {

// Versions, sites, booleans, integers and times all travel as a 32-bit integer; only the base type
// tag tells them apart. So MgrsArg::cv(12) and MgrsArg::integer(12) both add 12, the first as
// BT_CV, the second as BT_INTEGER. A null cell, or a kind outside the switch, gives false, which
// makes MgrsArgs discard the whole block.
bool add_arg(TQCARGS* args, const MgrsArg& a) {
    switch (a.kind) {
        case MgrsArg::Kind::Cv:
            return interp_args_add_int(args, a.i, BT_CV);
        case MgrsArg::Kind::Bs:
            return interp_args_add_int(args, a.i, BT_BSITE);
        case MgrsArg::Kind::Text:
            return interp_args_add_string(args, a.text);
        case MgrsArg::Kind::Bool:
            return interp_args_add_int(args, a.i, BT_BOOLEAN);
        case MgrsArg::Kind::Int:
            return interp_args_add_int(args, a.i, BT_INTEGER);
        case MgrsArg::Kind::Time:
            return interp_args_add_int(args, a.i, BT_TIME);
        case MgrsArg::Kind::Cell:
            return a.cell != nullptr && interp_args_add_dval(args, a.cell);
    }
    return false;
}

// An uninitialised cell counts as void, so a method that leaves its result unset fails the type
// test in the typed evaluators instead of having its value read.
int result_type(const DVAL& v) {
    return is_init(&v) ? dval_get_gnrcbt(&v) : BT_VOID;
}

}  // namespace

// ---- Arguments and contexts -----------------------------------------------------------

MgrsArgs::MgrsArgs(MTXID parent, std::span<const MgrsArg> args)
    : args_(parent == MTXID_BAD ? nullptr : interp_args_create(parent)) {
    if (args_ == nullptr) return;
    for (const MgrsArg& a : args) {
        // The block is all or nothing: after one failed argument it is destroyed and args_ is set
        // to null, which makes ok() false and keeps the destructor from freeing it twice.
        if (!add_arg(args_, a)) {
            interp_args_destroy(args_);
            args_ = nullptr;
            return;
        }
    }
}

MgrsArgs::~MgrsArgs() {
    if (args_ != nullptr) interp_args_destroy(args_);
}

MTXID mgrs_mtx() {
    static MTXID mtx = MTXID_BAD;
    // A failed open leaves MTXID_BAD in place, so the next call tries again.
    if (mtx == MTXID_BAD) mtx = MTX_OPEN();
    return mtx;
}

MgrsScratch::MgrsScratch() : mtx_(MTXID_BAD) {
    MTXID parent = mgrs_mtx();
    if (parent == MTXID_BAD) return;
    mtx_ = MTX_OPEN();
    if (mtx_ != MTXID_BAD) mtx_set_parent(parent, mtx_);
}

MgrsScratch::~MgrsScratch() {
    if (mtx_ != MTXID_BAD) mtx_close(mtx_);
}

// ---- Lookup and evaluation -------------------------------------------------------------

MgrsMethod mgrs_find_method(CVID on, std::string_view name) {
    // An id of zero or below yields None, not Error, so triggers on it count as absent and an
    // operation falls back to its built-in body.
    if (on <= 0) return {};
    const MgrsPeers& p = mgrs_peers();
    if (p.find_method == nullptr) return {};  // no attribute manager: no method attributes
    ATREF at = p.find_method(on, name);
    if (at == ATREF_BAD) return {MgrsMethod::State::Error, at};
    if (at == ATREF_NULL) return {};
    return {MgrsMethod::State::Found, at};
}

bool mgrs_eval(const MgrsMethod& m, std::string_view name, std::span<const MgrsArg> args, MTXID mtx,
               DVAL* result) {
    KIV_ASSERT(m.found());
    const MgrsPeers& p = mgrs_peers();
    if (p.eval_method == nullptr) return mgrs_peer_missing("eval_method");
    // The argument block lives below the managers' own context and is freed on return, while the
    // result is placed in the caller's mtx and so outlives it.
    MgrsArgs block(mgrs_mtx(), args);
    if (!block.ok()) return false;
    *result = dval_scalar(BT_VOID, 0);
    return p.eval_method(m.at, name, block.get(), mtx, result);
}

std::optional<bool> mgrs_eval_bool(const MgrsMethod& m, std::string_view name,
                                   std::span<const MgrsArg> args) {
    MgrsScratch scratch;
    if (!scratch.ok()) return std::nullopt;
    DVAL r{};
    if (!mgrs_eval(m, name, args, scratch.mtx(), &r)) return std::nullopt;
    if (result_type(r) != BT_BOOLEAN) {
        EMI_PUSH(EMI_WARNING, MSG_ATTR_METHOD_TYPE, name);
        return std::nullopt;
    }
    return dval_get_ival(&r) != 0;
}

CVID mgrs_eval_cv(const MgrsMethod& m, std::string_view name, std::span<const MgrsArg> args) {
    MgrsScratch scratch;
    if (!scratch.ok()) return CVID_BAD;
    DVAL r{};
    if (!mgrs_eval(m, name, args, scratch.mtx(), &r)) return CVID_BAD;
    if (result_type(r) != BT_CV) {
        EMI_PUSH(EMI_WARNING, MSG_CVM_METHOD_TYPE, name);
        return CVID_BAD;
    }
    return dval_get_ival(&r);
}

std::optional<std::string> mgrs_eval_string(const MgrsMethod& m, std::string_view name,
                                            std::span<const MgrsArg> args) {
    MgrsScratch scratch;
    if (!scratch.ok()) return std::nullopt;
    DVAL r{};
    if (!mgrs_eval(m, name, args, scratch.mtx(), &r)) return std::nullopt;
    if (result_type(r) != BT_STRING) {
        EMI_PUSH(EMI_WARNING, MSG_CVM_METHOD_TYPE, name);
        return std::nullopt;
    }
    // The text is copied out because the result belongs to the scratch context, which closes when
    // this function returns.
    return std::string(dstr_getstr(&r));
}

bool mgrs_pre_trigger(CVID on, std::string_view name, std::span<const MgrsArg> args) {
    MgrsMethod m = mgrs_find_method(on, name);
    if (m.error()) return false;
    if (!m.found()) return true;
    return mgrs_eval_bool(m, name, args).value_or(false);
}

std::optional<bool> mgrs_post_trigger(CVID on, std::string_view name,
                                      std::span<const MgrsArg> args) {
    MgrsMethod m = mgrs_find_method(on, name);
    // A lookup error answers false, so that nullopt tells the caller just one thing: no such
    // trigger exists.
    if (m.error()) return false;
    if (!m.found()) return std::nullopt;
    return mgrs_eval_bool(m, name, args).value_or(false);
}

// ---- The method sequence ---------------------------------------------------------

namespace {

// The managers that the operation's steps call, all present.
bool peers_present(const MgrsMethodSpec& spec) {
    const MgrsPeers& p = mgrs_peers();
    // A manager is demanded only for steps the spec names. Since this runs before them all, the
    // later steps can call through the peer pointers without testing them again.
    if (spec.access != 0 && p.chk_access == nullptr) return mgrs_peer_missing("chk_access");
    bool rules = !spec.rule.empty() || !spec.rule2.empty();
    if (rules && p.chk_secur == nullptr) return mgrs_peer_missing("chk_secur");
    bool audits = !spec.audit.empty() || !spec.audit2.empty();
    if (audits && p.audit == nullptr) return mgrs_peer_missing("audit");
    return true;
}

// An empty rule must pass before the peer table is touched, because peers_present accepts a null
// chk_secur when both rules are empty.
bool check_rule(std::string_view rule, CVID object, const RuleArgs& rargs) {
    return rule.empty() || mgrs_peers().chk_secur(rule, object, rargs);
}

bool write_audit(std::string_view rule, CVID object, const RuleArgs& rargs) {
    return rule.empty() || mgrs_peers().audit(rule, object, rargs, true);
}

// Step 7: the method attribute named like the operation, else the default.
bool run_body(const MgrsMethodSpec& spec, CVID lookup) {
    // An empty name skips the lookup and leaves the state at None, which leads straight to the
    // default.
    MgrsMethod m = spec.name.empty() ? MgrsMethod{} : mgrs_find_method(lookup, spec.name);
    if (m.error()) {
        if (spec.made != nullptr) *spec.made = CVID_BAD;
        return false;
    }
    // With neither a method attribute nor a default the body succeeds without doing anything, and
    // the touches and audits still follow.
    if (!m.found()) return spec.dflt ? spec.dflt() : true;
    if (spec.made == nullptr) return mgrs_eval_bool(m, spec.name, spec.args).value_or(false);
    *spec.made = mgrs_eval_cv(m, spec.name, spec.args);
    // Only a positive id is success. A null version leaves 0 in *made, which reads as a refusal; a
    // failed call or wrong type leaves CVID_BAD, which reads as an error.
    return *spec.made > 0;
}

bool run_touches(const MgrsMethodSpec& spec) {
    for (CVID cv : spec.touch) {
        // Ids of zero or below are skipped, so a caller may list a version that does not exist.
        // The first failed touch ends the run before touch_fn.
        if (cv > 0 && !cvm_touch(cv)) return false;
    }
    return !spec.touch_fn || spec.touch_fn();
}

}  // namespace

bool mgrs_run_method(const MgrsMethodSpec& spec) {
    if (spec.made != nullptr) *spec.made = CVID_NULL;
    if (!peers_present(spec)) {
        if (spec.made != nullptr) *spec.made = CVID_BAD;
        return false;
    }
    static const RuleArgs kNone;
    const RuleArgs& rargs = spec.rule_args != nullptr ? *spec.rule_args : kNone;

    // Declared ahead of the steps so that its destructor cancels the open level on every early
    // return below. While the level is unopened its handle is 0 and the cancel does nothing.
    MgrsTx tx(MgrsTx::Deferred{});
    auto open = [&] {
        if (tx.start()) return true;
        if (spec.made != nullptr) *spec.made = spec.tx_failed;
        return false;
    };
    auto commit = [&] {
        if (tx.commit()) return true;
        if (spec.made != nullptr) *spec.made = spec.tx_failed;
        return false;
    };
    if (spec.checks_in_tx && !open()) return false;
    CVID object = spec.object;
    if (spec.prepare && !spec.prepare(object)) return false;
    // Computed after prepare, which may replace object. With object and lookup both 0 and a
    // prepare that sets object to 41, the hooks are looked up on 41.
    CVID lookup = spec.lookup != 0 ? spec.lookup : object;
    if (spec.access != 0 &&
        !mgrs_peers().chk_access(spec.access_on != 0 ? spec.access_on : object, spec.access)) {
        return false;
    }
    if (!check_rule(spec.rule, object, rargs)) return false;
    if (!check_rule(spec.rule2, object, rargs)) return false;
    if (spec.state) {
        // The check may change lookup, and the pre-trigger, recheck, method attribute and
        // post-trigger then all use the new value; the audit stays on object.
        MgrsState st = spec.state(lookup);
        if (st == MgrsState::Refuse) return false;
        // With checks_in_tx a level is already open and has to be committed here, otherwise the
        // destructor would cancel it, and cancelling an outermost level also drops the queued
        // events and the managers' caches.
        if (st == MgrsState::Unchanged) return !spec.checks_in_tx || commit();
    }
    if (!spec.pre_trigger.empty() && !mgrs_pre_trigger(lookup, spec.pre_trigger, spec.args)) {
        return false;
    }
    // Opened only now, so the checks and the pre-trigger run before this operation takes its write
    // lock. That gap is why recheck exists: another engine may have committed in between.
    if (!spec.checks_in_tx && !open()) return false;
    if (spec.recheck && !spec.recheck(lookup)) return false;

    // The order matters through short-circuiting: a failed body touches nothing, and a failed
    // touch writes no audit.
    bool done = run_body(spec, lookup) && run_touches(spec);
    const RuleArgs& audited = spec.audit_with_rule_args ? rargs : kNone;
    done = done && write_audit(spec.audit, object, audited) &&
           write_audit(spec.audit2, object, audited);
    // Raised before the commit so that they are queued with the transaction: they are delivered
    // once the outermost level commits and deleted if it is cancelled.
    if (done && spec.events) spec.events();
    if (!done) {
        // What was made is gone with the cancelled transaction.
        if (spec.made != nullptr && *spec.made > 0) *spec.made = CVID_NULL;
        return false;
    }
    if (!commit()) return false;

    if (!spec.post_trigger.empty()) {
        // The post-trigger's outcome is not the operation's.
        EmiTag tag;
        mgrs_post_trigger(lookup, spec.post_trigger, spec.post_args);
        emi_clear(tag);
    }
    return true;
}

// ---- The method tables of the virtual machine ------------------------------------------

namespace {

std::vector<ObjMethodEntry>& cv_table() {
    static std::vector<ObjMethodEntry> t;
    return t;
}
std::vector<ObjMethodEntry>& bs_table() {
    static std::vector<ObjMethodEntry> t;
    return t;
}

void merge(std::vector<ObjMethodEntry>& table, std::span<const ObjMethodEntry> entries) {
    for (const ObjMethodEntry& e : entries) {
        // Entries are matched by index alone, so registering the same operation twice keeps one
        // entry.
        auto same = [&](const ObjMethodEntry& x) { return x.index == e.index; };
        auto it = std::find_if(table.begin(), table.end(), same);
        if (it != table.end()) {
            KIV_ASSERT(it->fn == e.fn);  // two managers claim one method
            continue;
        }
        table.push_back(e);
    }
}

// The virtual machine holds a view of the tables: once installed, every
// later addition hands it the grown table again.
bool& methods_installed() {
    static bool installed = false;
    return installed;
}

// What the virtual machine calls: every entry goes through one gate. A
// call of Taqen code into the managers is a call of its own, which asks the
// database once whether another engine committed, unless it runs inside
// another call that asked already (a served call, or an operation whose
// method attributes call back). The gate finds the operation by its method
// index.
struct Gate {
    // Indexes without an operation hold null: a table with indexes 2 and 5 gives six slots, four
    // of them null.
    std::vector<ObjMethodFn> fns;  // by method index
    std::vector<ObjMethodEntry> view;
};
Gate& cv_gate() {
    static Gate g;
    return g;
}
Gate& bs_gate() {
    static Gate g;
    return g;
}
// A text argument (plain or held by a generic cell) with a zero byte
// inside: the managers read texts up to their first zero byte, so such a
// name or value would be stored cut.
bool holds_zero_byte(const DVAL* d) {
    if (d == nullptr || !is_init(d) || dval_get_gnrcbt(d) != BT_STRING) return false;
    const DSTR* block = dval_get_block<DSTR>(d);
    return block != nullptr && dstr_view(block).find('\0') != std::string_view::npos;
}

bool through_gate(const Gate& g, ObjMethodCall& call) {
    ObjMethodFn fn = call.index >= 0 && call.index < static_cast<int>(g.fns.size())
                         ? g.fns[call.index]
                         : nullptr;
    KIV_ASSERT(fn != nullptr);  // the view lists only indexes with an operation
    // All arguments are scanned before the operation starts, so a refused text leaves nothing half
    // done.
    for (const DVAL* d : call.args) {
        if (holds_zero_byte(d)) {
            EMI_PUSH(EMI_WARNING, MSG_CVM_ZERO_BYTE);
            return false;
        }
    }
    DbsCallScope scope;
    return fn(call);
}
// A table entry's function receives nothing but the call, so each table needs its own wrapper to
// choose the gate.
bool cv_gate_fn(ObjMethodCall& call) {
    return through_gate(cv_gate(), call);
}
bool bs_gate_fn(ObjMethodCall& call) {
    return through_gate(bs_gate(), call);
}

// Rebuilds the gate from nothing, so it can be repeated after each addition. The view repeats the
// table's indexes but puts gate_fn in place of every operation, which leaves fns as the only way
// to the real one. Negative indexes are dropped because the index is used as a position in fns.
void build_gate(Gate& g, const std::vector<ObjMethodEntry>& table, ObjMethodFn gate_fn) {
    g.fns.clear();
    g.view.clear();
    for (const ObjMethodEntry& e : table) {
        if (e.index < 0) continue;
        if (e.index >= static_cast<int>(g.fns.size())) g.fns.resize(e.index + 1, nullptr);
        g.fns[e.index] = e.fn;
        g.view.push_back({e.index, gate_fn});
    }
}

}  // namespace

void mgrs_install_methods() {
    build_gate(cv_gate(), cv_table(), &cv_gate_fn);
    build_gate(bs_gate(), bs_table(), &bs_gate_fn);
    // The views must be handed over after both gates are built, since rebuilding can move the
    // storage that an earlier view pointed to.
    exec_set_cv_methods(cv_gate().view);
    exec_set_bs_methods(bs_gate().view);
    methods_installed() = true;
}
void mgrs_add_cv_methods(std::span<const ObjMethodEntry> entries) {
    merge(cv_table(), entries);
    // Before the first installation an addition is only merged; afterwards both gates are rebuilt
    // and handed over.
    if (methods_installed()) mgrs_install_methods();
}
void mgrs_add_bs_methods(std::span<const ObjMethodEntry> entries) {
    merge(bs_table(), entries);
    if (methods_installed()) mgrs_install_methods();
}

// The returned view does not own its characters, so an operation that keeps the text beyond the
// call has to copy it.
std::string_view mgrs_arg_text(const ObjMethodCall& call, int i) {
    if (i >= static_cast<int>(call.args.size())) return {};
    const DVAL* d = call.args[i];
    if (!is_init(d) || dval_get_gnrcbt(d) != BT_STRING || dval_get_block<DSTR>(d) == nullptr) {
        return {};
    }
    return dstr_getstr(d);
}

// The base type is not checked, unlike in mgrs_arg_text. A missing or uninitialised argument reads
// as 0, the same as a null id, so a caller cannot tell these apart.
std::int32_t mgrs_arg_int(const ObjMethodCall& call, int i) {
    if (i >= static_cast<int>(call.args.size())) return 0;
    const DVAL* d = call.args[i];
    return is_init(d) ? dval_get_ival(d) : 0;
}

bool mgrs_set_string(ObjMethodCall& call, std::string_view text) {
    KIV_NOT_NIL(call.result);
    return dstr_new_value(call.mtx, call.result, text);
}
