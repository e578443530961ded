// Status changes of versions.
#include <cstdlib>

#include "emi/emi.h"
#include "mgrs/core/method.h"
#include "mgrs/cvm/cvm.h"

// The state step sorts the request into three outcomes: refused, unchanged, or go on to
// cvm_dflt_set_status. The arrays and rule are locals the spec refers to, so they must live until
// mgrs_run_method returns.
bool cvm_set_status(CVID cv, std::string_view status) {
    if (cv <= 0) return false;
    RuleArgs rule;
    rule.add("new_status", status);
    const MgrsArg args[] = {MgrsArg::cv(cv), MgrsArg::str(status)};
    const MgrsArg post[] = {MgrsArg::cv(cv)};
    const CVID touched[] = {cv};
    MgrsMethodSpec spec;
    spec.name = "set_status";
    spec.object = cv;
    spec.args = args;
    spec.rule = "cv_set_status";
    spec.rule_args = &rule;
    spec.state = [cv, status](CVID&) {
        const MgrsPeers& p = mgrs_peers();
        if (p.status_to_int == nullptr || p.chk_tran == nullptr) {
            mgrs_peer_missing("status");
            return MgrsState::Refuse;
        }
        auto current = dbcv_status(cv);
        if (!current) return MgrsState::Refuse;
        // The stored code is the decimal text of the status code.
        int target = p.status_to_int(status);
        // With "3" stored and a target code of 3 the result is Unchanged, and chk_tran is not
        // asked. A negative target code skips this comparison and leaves the decision to chk_tran.
        if (target >= 0 && std::strtol(current->c_str(), nullptr, 10) == target) {
            return MgrsState::Unchanged;
        }
        return p.chk_tran(cv, status) ? MgrsState::Go : MgrsState::Refuse;
    };
    spec.pre_trigger = "pre_set_status";
    spec.dflt = [cv, status] { return cvm_dflt_set_status(cv, status); };
    spec.touch = touched;
    spec.audit = "cv_set_status";
    spec.post_trigger = "post_set_status";
    spec.post_args = post;
    return mgrs_run_method(spec);
}

// Stores the status without asking chk_tran or a rule. Any failing step returns before the commit.
bool cvm_dflt_set_status(CVID cv, std::string_view status) {
    if (cv <= 0) return false;
    const MgrsPeers& p = mgrs_peers();
    if (p.cv_status_name == nullptr || p.change_status_attrs == nullptr ||
        p.set_status == nullptr) {
        return mgrs_peer_missing("status");
    }
    MgrsTx tx;
    if (!tx.ok()) return false;
    // The old name must be read before set_status, since change_status_attrs needs both the old
    // and the new status.
    auto old = p.cv_status_name(cv);
    if (!old) return false;
    if (!p.change_status_attrs(cv, *old, status)) return false;
    if (!p.set_status(cv, status)) return false;
    mgrs_event(EV_STATUS, cv);
    return tx.commit();
}
