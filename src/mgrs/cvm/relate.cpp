// Relations between versions and the version history ("successor").
#include <string>

#include "dbi/relation.h"
#include "emi/emi.h"
#include "mgrs/core/method.h"
#include "mgrs/cvm/cvm_internal.h"
#include "tqc/value/dstr.h"

namespace {

// A word-list attribute of the model of cv: its text, "" for void, nullopt
// when the read fails or the value is no string.
std::optional<std::string> model_words(CVID cv, std::string_view attr) {
    const MgrsPeers& p = mgrs_peers();
    // Without the attr_value peer, or without a model id above zero, the result is nullopt.
    // Callers take that differently: touch_relation_ends fails on it, while listed_in answers
    // false.
    if (p.attr_value == nullptr) return std::nullopt;
    CVID model = cvm_model(cv);
    if (model <= 0) return std::nullopt;
    MgrsScratch scratch;
    if (!scratch.ok()) return std::nullopt;
    DVAL v{};
    if (!p.attr_value(model, attr, true, false, scratch.mtx(), &v)) return std::nullopt;
    // An unset or void value counts as an empty list rather than a failure, so touch_relation_ends
    // can still go on and touch.
    if (!is_init(&v) || dval_get_gnrcbt(&v) == BT_VOID) return std::string();
    if (dval_get_gnrcbt(&v) != BT_STRING) return std::nullopt;
    // The text is copied out here because scratch, whose mtx the read was given, ends with this
    // function.
    return std::string(dstr_getstr(&v));
}

// A list that cannot be read counts as one without the name. For report_relation_events this means
// no event on that end.
bool listed_in(CVID cv, std::string_view attr, std::string_view name) {
    EmiTag tag;
    auto words = model_words(cv, attr);
    emi_clear(tag);
    return words && mgrs_listed(*words, name);
}

// Before the permission cache is loaded both ends are touched without asking the model. Afterwards
// the two lists decide, both read from the model of the source s: a name listed only in
// noupdate_source_relations leaves s as it is and touches t.
bool touch_relation_ends(CVID s, std::string_view name, CVID t) {
    if (!dbcv_perm_cache_loaded()) {
        if (!cvm_touch(s)) return false;
        return cvm_touch(t);
    }
    auto src = model_words(s, "noupdate_source_relations");
    if (!src) return false;
    if (!mgrs_listed(*src, name) && !cvm_touch(s)) return false;
    // A listed name skips the touch, so the existence of the version has to be checked on its own.
    // The same holds for t below.
    if (!cvm_exists(s)) return false;
    auto dst = model_words(s, "noupdate_destination_relations");
    if (!dst) return false;
    if (!mgrs_listed(*dst, name) && !cvm_touch(t)) return false;
    return cvm_exists(t);
}

// For the successor relation each event names both versions: adding it from 10 to 20 sends
// EV_PRED_ADDED to 20 with 10, and EV_SUCC_ADDED to 10 with 20. Other relations send the far end
// as text, so "uses" from 10 to 20 tells 10 "20:uses" and tells 20 "10:uses".
void report_relation_events(CVID s, std::string_view name, CVID t, bool added) {
    bool succ = name == DBRE_SUCCESSOR;
    bool loaded = dbcv_perm_cache_loaded();
    // Without the loaded cache the model lists are not consulted and both ends get their event.
    bool on_target = !loaded || listed_in(s, "send_relate_event_on_target", name);
    bool on_source = !loaded || listed_in(s, "send_relate_event_on_source", name);
    std::string to_text = std::to_string(t) + ":" + std::string(name);
    std::string from_text = std::to_string(s) + ":" + std::string(name);
    if (succ) {
        if (on_target) mgrs_event2(added ? EV_PRED_ADDED : EV_PRED_REMOVED, BT_CV, t, BT_CV, s);
        if (on_source) mgrs_event2(added ? EV_SUCC_ADDED : EV_SUCC_REMOVED, BT_CV, s, BT_CV, t);
        return;
    }
    if (on_source) mgrs_event(added ? EV_REL_ADDED_SOURCE : EV_REL_REMOVED_SOURCE, s, to_text);
    if (on_target) mgrs_event(added ? EV_REL_ADDED_TARGET : EV_REL_REMOVED_TARGET, t, from_text);
}

// The constant part of a relate or unrelate run; run_relation adds the versions and the relation
// name.
struct RelOp {
    const char* method;  // method attribute and name of the default
    // Serves both as the rule to check and as the audit entry.
    const char* rule;
    bool add;
};
constexpr RelOp kRelate{"relate", "cv_relate", true};
constexpr RelOp kUnrelate{"unrelate", "cv_unrelate", false};

// The store step shared by run_relation and the cvm_dflt_ functions. The commit is reached only
// when the store succeeded, and a failed commit makes the result false as well.
bool dflt_store(CVID from, std::string_view name, CVID to, bool add) {
    MgrsTx tx;
    if (!tx.ok()) return false;
    // Removing a relation that is not there is no change: it is refused,
    // so that nothing is touched and no event tells of it.
    if (!add && !dbre_relate_exists(from, name, to)) {
        EMI_PUSH(EMI_WARNING, MSG_CVM_NO_RELATION, name, cvm_objectname(from), cvm_objectname(to));
        return false;
    }
    bool ok = add ? dbre_relate(from, name, to) : dbre_unrelate(from, name, to);
    return ok && tx.commit();
}

// A predecessor that is the successor itself or one of its successors
// would make the history a loop, which every walk of it would follow for
// ever.
bool refuse_history_loop(CVID successor, CVID pred) {
    // The question is put from the far side: does successor already come before pred? With a
    // history 1, 2, 3, making 3 a predecessor of 1 is refused because 1 is already a predecessor
    // of 3.
    if (pred != successor && !dbre_is_predecessor_of(successor, pred)) return false;
    EMI_PUSH(EMI_WARNING, MSG_CVM_HISTORY_LOOP, cvm_objectname(pred), cvm_objectname(successor));
    return true;
}

// relate / unrelate and their _nomodtime forms. The rule arguments come
// from the target, read under the transaction's write lock.
bool run_relation(const RelOp& op, CVID from, std::string_view name, CVID to, bool full) {
    if (from <= 0 || to <= 0) return false;
    // rule, args and the by-reference captures below all refer to this call's locals and
    // parameters, so the spec is usable only until this function returns.
    RuleArgs rule;
    const MgrsArg args[] = {MgrsArg::cv(from), MgrsArg::cv(to), MgrsArg::str(name)};
    MgrsMethodSpec spec;
    // The _nomodtime forms pass full as false: they get neither a method name nor a touch_fn, but
    // keep the rule, the audit and the events.
    spec.name = full ? op.method : "";
    spec.object = from;
    spec.args = args;
    spec.checks_in_tx = true;
    spec.prepare = [&](CVID&) { return cvm_relation_rule_args(to, name, &rule); };
    spec.rule = op.rule;
    // The pointer is handed over while rule is still empty; the prepare step fills it when the
    // method runs.
    spec.rule_args = &rule;
    spec.dflt = [&] { return dflt_store(from, name, to, op.add); };
    if (full) spec.touch_fn = [&] { return touch_relation_ends(from, name, to); };
    spec.audit = op.rule;
    spec.audit_with_rule_args = true;
    spec.events = [&] { report_relation_events(from, name, to, op.add); };
    return mgrs_run_method(spec);
}

// add_predecessor / delete_predecessor / the derivation's link, which
// alone runs without the checks.
bool run_predecessor(CVID successor, CVID pred, bool add, bool checked) {
    if (successor <= 0 || pred <= 0) return false;
    MgrsMethodSpec spec;
    spec.object = successor;
    spec.checks_in_tx = true;
    // An unchecked run leaves out only the access and the rule. The state test, touch, audit and
    // events below apply to it too.
    if (checked) {
        spec.access = ACS_WRITE;
        spec.rule = "cv_modify";
    }
    // Decides before the store: adding is refused when it would close a loop, deleting when the
    // link does not exist.
    spec.state = [&](CVID&) {
        if (add && refuse_history_loop(successor, pred)) return MgrsState::Refuse;
        if (!add && !dbre_relate_exists(pred, DBRE_SUCCESSOR, successor)) {
            EMI_PUSH(EMI_WARNING, MSG_CVM_NO_RELATION, DBRE_SUCCESSOR, cvm_objectname(pred),
                     cvm_objectname(successor));
            return MgrsState::Refuse;
        }
        return MgrsState::Go;
    };
    spec.dflt = [&] {
        return add ? dbre_add_pred(successor, pred) : dbre_delete_pred(successor, pred);
    };
    // The stored relation runs from the predecessor to its successor, so pred is the source here
    // although successor is the object of the method.
    spec.touch_fn = [&] { return touch_relation_ends(pred, DBRE_SUCCESSOR, successor); };
    spec.audit = "cv_modify";
    spec.events = [&] { report_relation_events(pred, DBRE_SUCCESSOR, successor, add); };
    return mgrs_run_method(spec);
}

}  // namespace

bool cvm_relation_rule_args(CVID target, std::string_view name, RuleArgs* args) {
    const MgrsPeers& p = mgrs_peers();
    if (p.cv_status_name == nullptr) return mgrs_peer_missing("cv_status_name");
    auto type = cvm_type_name(target);
    auto status = p.cv_status_name(target);
    auto full = cvm_fullname(target);
    // The type may be missing and is then passed as an empty text, but status and full name are
    // required. Nothing is added to args before this test, so a failure leaves them unchanged.
    if (!status || !full) return false;
    args->add("relationship", name);
    args->add("to_cvtype", type.value_or(""));
    args->add("to_status", *status);
    args->add("to_cv_fullname", *full);
    return true;
}

bool cvm_relate(CVID from, std::string_view name, CVID to) {
    return run_relation(kRelate, from, name, to, true);
}
bool cvm_unrelate(CVID from, std::string_view name, CVID to) {
    return run_relation(kUnrelate, from, name, to, true);
}
bool cvm_relate_nomodtime(CVID from, std::string_view name, CVID to) {
    return run_relation(kRelate, from, name, to, false);
}
bool cvm_unrelate_nomodtime(CVID from, std::string_view name, CVID to) {
    return run_relation(kUnrelate, from, name, to, false);
}
// Goes straight to dflt_store after checking the ids, without the rule, touch, audit and events
// that run_relation sets up.
bool cvm_dflt_relate(CVID from, std::string_view name, CVID to) {
    return from > 0 && to > 0 && dflt_store(from, name, to, true);
}
bool cvm_dflt_unrelate(CVID from, std::string_view name, CVID to) {
    return from > 0 && to > 0 && dflt_store(from, name, to, false);
}

bool cvm_add_predecessor(CVID successor, CVID predecessor) {
    return run_predecessor(successor, predecessor, true, true);
}
bool cvm_delete_predecessor(CVID successor, CVID predecessor) {
    return run_predecessor(successor, predecessor, false, true);
}
bool cvm_derive_successor(CVID created, CVID source) {
    return run_predecessor(created, source, true, false);
}

// Runs under the rule for relating, with the same arguments taken from the target. It sets no
// touch, audit or events, so only the stored time is changed by this function's own steps.
bool cvm_set_relation_create_time(CVID from, std::string_view name, CVID to, std::int32_t time) {
    if (from <= 0 || to <= 0) return false;
    RuleArgs rule;
    MgrsMethodSpec spec;
    spec.object = from;
    spec.checks_in_tx = true;
    spec.prepare = [&](CVID&) { return cvm_relation_rule_args(to, name, &rule); };
    spec.rule = "cv_relate";
    spec.rule_args = &rule;
    // Only an existing relation has a time to set.
    spec.dflt = [&] {
        return dbre_relate_exists(from, name, to) &&
               dbre_set_relation_create_time(from, name, to, time);
    };
    return mgrs_run_method(spec);
}

// Each removal goes through cvm_unrelate with its rule, touches and events. The first one that
// fails ends the whole call before the outer commit.
bool cvm_unrelate_all(CVID cv) {
    MgrsTx tx;
    if (!tx.ok()) return false;
    auto incoming = dbre_query_relationships(0, cv, "");
    if (!incoming) return false;
    for (const RelateRow& r : *incoming) {
        if (!cvm_unrelate(r.from, r.name, r.to)) return false;
    }
    // Queried only after the incoming relations are gone. A relation of cv to itself would
    // otherwise stand in both lists, and its second removal would be refused as not existing.
    auto outgoing = dbre_query_relationships(cv, 0, "");
    if (!outgoing) return false;
    for (const RelateRow& r : *outgoing) {
        if (!cvm_unrelate(cv, r.name, r.to)) return false;
    }
    return tx.commit();
}
