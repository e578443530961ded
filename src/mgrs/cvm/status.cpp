// Status changes of versions.
#include <cstdlib>

#include "emi/emi.h"
#include "mgrs/core/method.h"
#include "mgrs/cvm/cvm.h"

bool cvm_set_status(CVID cv, std::string_view status) {
    if (cv <= 0) return false;
    const MgrsPeers& p = mgrs_peers();
    if (p.chk_secur == nullptr || p.status_to_int == nullptr || p.chk_tran == nullptr ||
        p.audit == nullptr) {
        return mgrs_peer_missing("status");
    }
    RuleArgs rule;
    rule.add("new_status", status);
    if (!p.chk_secur("cv_set_status", cv, rule)) return false;
    auto current = dbcv_status(cv);
    if (!current) return false;
    // The stored code is the decimal text of the status code.
    int target = p.status_to_int(status);
    if (target >= 0 && std::strtol(current->c_str(), nullptr, 10) == target) return true;
    if (!p.chk_tran(cv, status)) return false;
    const MgrsArg args[] = {MgrsArg::cv(cv), MgrsArg::str(status)};
    if (!mgrs_pre_trigger(cv, "pre_set_status", args)) return false;
    MgrsTx tx;
    if (!tx.ok()) return false;
    MgrsMethod m = mgrs_find_method(cv, "set_status");
    if (m.error()) return false;
    bool ok = m.found() ? mgrs_eval_bool(m, "set_status", args).value_or(false)
                        : cvm_dflt_set_status(cv, status);
    if (!ok || !cvm_touch(cv) || !p.audit("cv_set_status", cv, RuleArgs{}, true)) return false;
    if (!tx.commit()) return false;
    EmiTag tag;
    const MgrsArg post[] = {MgrsArg::cv(cv)};
    mgrs_post_trigger(cv, "post_set_status", post);
    emi_clear(tag);  // the post-trigger's outcome is not the change's
    return true;
}

bool cvm_dflt_set_status(CVID cv, std::string_view status) {
    if (cv <= 0) return false;
    const MgrsPeers& p = mgrs_peers();
    if (p.cv_status_name == nullptr || p.change_status_attrs == nullptr ||
        p.set_status == nullptr) {
        return mgrs_peer_missing("status");
    }
    MgrsTx tx;
    if (!tx.ok()) return false;
    auto old = p.cv_status_name(cv);
    if (!old) return false;
    if (!p.change_status_attrs(cv, *old, status)) return false;
    if (!p.set_status(cv, status)) return false;
    mgrs_event(EV_STATUS, cv);
    return tx.commit();
}
