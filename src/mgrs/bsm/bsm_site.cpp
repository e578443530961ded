// Binding-site methods: creation, deletion, descriptor, tag, order,
// user-interface information, candidates and labels.
#include "dbi/dbcv_query.h"
#include "emi/emi.h"
#include "mgrs/bsm/bsm.h"
#include "mgrs/bsm/bsm_internal.h"
#include "mgrs/core/method.h"
#include "mgrs/core/mgrs.h"
#include "mgrs/core/peers.h"
#include "mgrs/cvm/cvm.h"
#include "tqc/value/dary.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

namespace {

// The sequence of a site operation: write access and the rule on the
// owner, the touch of the owner (unless untouched), the audit and the event.
MgrsMethodSpec site_method(CVID owner, std::string_view rule, const CVID* touched,
                           std::function<void()> events) {
    MgrsMethodSpec spec;
    spec.object = owner;
    spec.access = ACS_WRITE;
    spec.rule = rule;
    if (touched != nullptr) spec.touch = std::span<const CVID>(touched, 1);
    spec.audit = rule;
    spec.events = std::move(events);
    return spec;
}

// A site operation that reads the owner under the transaction's write
// lock, so that a site another engine deleted is not changed, and touches
// it.
void read_owner_in_tx(MgrsMethodSpec& spec, BSID site, CVID& owner) {
    spec.checks_in_tx = true;
    spec.prepare = [site, &owner](CVID& object) {
        object = owner = dbbs_owner(site);
        return owner > 0;
    };
    spec.touch_fn = [&owner] { return cvm_touch(owner); };
}

// A state check of the sequence from a check that answers 1, 0 or -1; the
// refusal or error is what the operation answers.
MgrsState as_state(int check, std::int32_t* answer) {
    if (check > 0) return MgrsState::Go;
    *answer = check;
    return MgrsState::Refuse;
}

// The refusals of creation: a second site of a project (7805), a next
// site of another owner (7802). 1 passes, 0 refuses, -1 is an error.
int creation_checks(CVID owner, BSID next) {
    if (cvm_is_asm(owner)) {
        auto sites = cvm_binding_sites(owner);
        if (!sites) return -1;
        if (!sites->empty()) {
            EMI_PUSH(EMI_WARNING, MSG_BSM_PROJECT_OWNS_ONE);
            return 0;
        }
    }
    if (next > 0) {
        CVID next_owner = dbbs_owner(next);
        if (next_owner <= 0) return 0;
        if (next_owner != owner) {
            EMI_PUSH(EMI_WARNING, MSG_BSM_NOT_SIBLINGS);
            return 0;
        }
    }
    return 1;
}

// The sequence of a creation: the owner's checks and the creation's own,
// event 12, the new site (or the refusal or error) in site; a transaction
// that cannot open or commit is an error.
MgrsMethodSpec creation_method(CVID owner, BSID next, BSID& site) {
    MgrsMethodSpec spec = site_method(owner, "bsite_create", nullptr, [owner, &site] {
        mgrs_event2(EV_BS_CREATED, BT_CV, owner, BT_BSITE, site);
    });
    spec.state = [owner, next, &site](CVID&) {
        return as_state(creation_checks(owner, next), &site);
    };
    spec.made = &site;
    spec.tx_failed = BSID_BAD;
    return spec;
}

}  // namespace

std::vector<std::string> bsm_split_descriptor(std::string_view text) {
    auto parts = mgrs_four_parts(text);
    return {parts.begin(), parts.end()};
}

std::vector<std::string> bsm_descriptor_parts(BSID site) {
    return bsm_split_descriptor(dbbs_descriptor(site).value_or(""));
}

BSID bsm_create(std::string_view tag, CVID owner, CVID type, std::string_view descriptor,
                BSID next) {
    if (owner == CVID_NULL || type == CVID_NULL) return 0;
    BSID site = 0;
    MgrsMethodSpec spec = creation_method(owner, next, site);
    spec.checks_in_tx = true;
    spec.dflt = [&] {
        site = dbbs_create(owner, type, tag, next > 0 ? next : 0);
        if (site <= 0) {
            site = BSID_BAD;
            return false;
        }
        if (!bsm_set_descriptor_hooked(site, descriptor, false)) {
            site = 0;
            return false;
        }
        return true;
    };
    spec.touch_fn = [&] {
        if (cvm_touch(owner)) return true;
        site = BSID_BAD;
        return false;
    };
    mgrs_run_method(spec);
    return site;
}

BSID bsm_create_copy(std::string_view tag, CVID owner, CVID type, std::string_view descriptor,
                     BSID next) {
    if (owner == CVID_NULL || type == CVID_NULL) return 0;
    BSID site = 0;
    // The checks run before the transaction; the owner is touched once, by
    // the derivation or copy.
    MgrsMethodSpec spec = creation_method(owner, next, site);
    spec.dflt = [&] {
        site = dbbs_qcreate(owner, type, tag, next > 0 ? next : 0, descriptor, next <= 0);
        if (site > 0 && bsm_set_descriptor_hooked(site, descriptor, true)) return true;
        site = 0;
        return false;
    };
    mgrs_run_method(spec);
    return site;
}

bool bsm_delete(BSID site) {
    if (site <= 0) return false;
    CVID owner = dbbs_owner(site);
    if (owner <= 0) return false;
    if (dbcv_subsystem(owner).value_or("") == "TQ") {
        EMI_PUSH(EMI_WARNING, MSG_BSM_BUILT_IN_MODEL);
        return false;
    }
    MgrsMethodSpec spec = site_method(owner, "bsite_delete", &owner, [&] {
        mgrs_event2(EV_BS_DELETED, BT_CV, owner, BT_BSITE, site);
    });
    // The site leaves its projects first, each through the method bind.
    spec.state = [&](CVID&) {
        auto projects = dbbs_bound_asms(site);
        if (!projects) return MgrsState::Refuse;
        for (CVID project : *projects)
            if (!bsm_bind(site, project, CVID_NULL)) return MgrsState::Refuse;
        return MgrsState::Go;
    };
    spec.dflt = [&] { return dbbs_delete(site); };
    return mgrs_run_method(spec);
}

bool bsm_set_tag(BSID site, std::string_view tag) {
    if (site <= 0) return false;
    CVID owner = dbbs_owner(site);
    if (owner <= 0) return false;
    MgrsMethodSpec spec =
        site_method(owner, "bsite_modify", &owner, [&] { mgrs_event_bs(EV_BS_TAG, site); });
    spec.dflt = [&] { return dbbs_set_tag(site, tag); };
    return mgrs_run_method(spec);
}

bool bsm_set_ui_info(BSID site, const DVAL* value) {
    if (site <= 0) return false;
    CVID owner = dbbs_owner(site);
    if (owner <= 0) return false;
    std::string text;
    // No access check, and the owner is not touched.
    MgrsMethodSpec spec =
        site_method(owner, "bsite_modify", nullptr, [&] { mgrs_event_bs(EV_BS_UI_INFO, site); });
    spec.access = 0;
    spec.state = [&](CVID&) {
        text = value ? dutl_dval2text(value) : std::string();
        return MgrsState::Go;
    };
    spec.dflt = [&] { return dbbs_set_ui_info(site, text); };
    return mgrs_run_method(spec);
}

bool bsm_ui_info(BSID site, MTXID mtx, DVAL* result) {
    auto text = dbbs_ui_info(site);
    if (!text || text->empty()) {
        dval_set(result, BT_VOID, F_INIT, mtx, 0);
        dval_set_generic(result, true);
        return true;
    }
    if (dutl_asc2dval(mtx, *text, result) == nullptr) return false;
    return true;
}

bool bsm_set_descriptor(BSID site, std::string_view text) {
    if (site <= 0) return false;
    CVID owner = 0;
    MgrsMethodSpec spec =
        site_method(owner, "bsite_modify", nullptr, [&] { mgrs_event_bs(EV_BS_DESCRIPTOR, site); });
    read_owner_in_tx(spec, site, owner);
    spec.dflt = [&] { return bsm_set_descriptor_hooked(site, text, false); };
    return mgrs_run_method(spec);
}

bool bsm_set_descriptor_hooked(BSID site, std::string_view text, bool at_creation) {
    CVID type = dbbs_type(site);
    if (type <= 0) return false;
    MgrsMethod m = mgrs_find_method(type, "set_descriptor");
    if (m.error()) return false;
    if (!m.found()) {
        if (at_creation) return true;
        MgrsTx tx;
        return tx.ok() && dbbs_set_descriptor(site, text) && tx.commit();
    }
    MgrsArg args[] = {MgrsArg::bs(site), MgrsArg::str(text)};
    return mgrs_eval_bool(m, "set_descriptor", args).value_or(false);
}

bool bsm_set_next(BSID site, BSID next) {
    if (site <= 0) return false;
    CVID owner = 0;
    // A site given as its own next site changes no order but is still
    // touched, audited and reported.
    MgrsMethodSpec spec =
        site_method(owner, "bsite_modify", nullptr, [&] { mgrs_event_bs(EV_BS_NEXT, site); });
    read_owner_in_tx(spec, site, owner);
    spec.state = [&](CVID&) {
        if (next == site || next <= 0) return MgrsState::Go;
        CVID next_owner = dbbs_owner(next);
        if (next_owner <= 0) return MgrsState::Refuse;
        if (next_owner != owner) {
            EMI_PUSH(EMI_WARNING, MSG_BSM_NOT_SIBLINGS);
            return MgrsState::Refuse;
        }
        return MgrsState::Go;
    };
    spec.dflt = [&] { return next == site || dbbs_set_next(site, next > 0 ? next : 0); };
    return mgrs_run_method(spec);
}

std::optional<std::vector<CVID>> bsm_dflt_candidates(BSID site) {
    if (site <= 0) return std::vector<CVID>{};
    auto parts = bsm_descriptor_parts(site);
    for (auto& p : parts)
        if (p.empty()) p.push_back('*');
    auto ids = dbcv_query(parts[0], parts[1], parts[2], parts[3]);
    if (!ids) return std::nullopt;
    return std::vector<CVID>(ids->begin(), ids->end());
}

namespace {

// Runs the type's list method (candidates or labels); nullopt when the type
// has none (*none set), fails, or returns no array of elem_bt (7800).
std::optional<DVAL> run_list_method(BSID site, std::string_view name, int elem_bt, MTXID mtx,
                                    bool* none) {
    *none = false;
    CVID type = dbbs_type(site);
    if (type <= 0) return std::nullopt;
    MgrsMethod m = mgrs_find_method(type, name);
    if (m.error()) return std::nullopt;
    if (!m.found()) {
        *none = true;
        return std::nullopt;
    }
    MgrsArg args[] = {MgrsArg::bs(site)};
    DVAL result{};
    if (!mgrs_eval(m, name, args, mtx, &result)) return std::nullopt;
    if (!is_init(&result) || dval_get_gnrcbt(&result) != BT_ARRAY ||
        dary_elem_basetype(&result) != elem_bt) {
        EMI_PUSH(EMI_WARNING, MSG_BSM_METHOD_TYPE, name);
        return std::nullopt;
    }
    return result;
}

}  // namespace

std::optional<std::vector<CVID>> bsm_candidates(BSID site) {
    if (site <= 0) return std::nullopt;
    MgrsScratch scratch;
    if (!scratch.ok()) return std::nullopt;
    bool none = false;
    auto r = run_list_method(site, "candidates", BT_CV, scratch.mtx(), &none);
    if (none) return bsm_dflt_candidates(site);
    if (!r) return std::nullopt;
    return dutl_dval2intv(&*r);
}

std::optional<std::vector<std::string>> bsm_labels(BSID site) {
    if (site <= 0) return std::vector<std::string>{};
    MgrsScratch scratch;
    if (!scratch.ok()) return std::nullopt;
    bool none = false;
    auto r = run_list_method(site, "labels", BT_STRING, scratch.mtx(), &none);
    if (none) return bsm_descriptor_parts(site);
    if (!r) return std::nullopt;
    std::vector<std::string> labels;
    const int n = dary_size(&*r);
    for (int i = 0; i < n; ++i) {
        DVAL* e = dary_get_elem(&*r, i, false);
        labels.emplace_back(e && is_init(e) ? dstr_getstr(e) : "");
    }
    return labels;
}
