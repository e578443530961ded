// Version deletion and the copying of a version's parts onto another.
#include "dbi/bsite.h"
#include "emi/emi.h"
#include "mgrs/core/method.h"
#include "mgrs/cvm/cvm_internal.h"

namespace {

// Copy flags of copy_parts.
enum CopyFlag : int { COPY_ATTRS = 1, COPY_BSITES = 4 };

// The built-in work of copy_parts, inside its transaction.
bool copy_parts(CVID source, CVID target, int flags);
}  // namespace

bool cvm_delete(CVID cv) {
    if (cv <= 0) return false;
    if (cv <= CVM_ROOT_MODEL_LAST) {
        EMI_PUSH(EMI_WARNING, MSG_CVM_ROOT_MODEL);
        return false;
    }
    const MgrsArg args[] = {MgrsArg::cv(cv)};
    MgrsMethodSpec spec;
    spec.name = "delete";
    spec.object = cv;
    spec.args = args;
    spec.access = ACS_WRITE;
    spec.rule = "cv_delete";
    spec.dflt = [cv] { return cvm_dflt_delete(cv); };
    spec.audit = "cv_delete";
    return mgrs_run_method(spec);
}

bool cvm_dflt_delete(CVID cv) {
    if (cv <= 0) return false;
    const MgrsPeers& p = mgrs_peers();
    if (p.attr_delete == nullptr || p.dflt_attr_delete == nullptr || p.bs_delete == nullptr) {
        return mgrs_peer_missing("delete");
    }
    MgrsTx tx;
    if (!tx.ok() || !dbcv_delete_chk(cv)) return false;
    auto names = cvm_own_attrs(cv);
    if (!names) return false;
    for (const std::string& n : *names) {
        if (!p.attr_delete(cv, n)) return false;
    }
    auto sites = cvm_binding_sites(cv);
    if (!sites) return false;
    for (BSID bs : *sites) {
        if (!p.bs_delete(bs)) return false;
    }
    if (!cvm_unrelate_all(cv)) return false;
    auto rest = cvm_own_attrs(cv);
    if (!rest) return false;
    for (const std::string& n : *rest) {
        if (!p.dflt_attr_delete(cv, n)) return false;
    }
    auto full = cvm_fullname(cv);
    if (!full || !dbcv_delete(cv)) return false;
    mgrs_event(EV_CV_DELETED, cv, *full);
    return tx.commit();
}

bool cvm_copy_parts(CVID source, CVID target, int flags) {
    if (source <= 0 || target <= 0) return false;
    const MgrsPeers& p = mgrs_peers();
    if (p.attr_copy == nullptr || p.bs_create == nullptr) return mgrs_peer_missing("copy_parts");
    MgrsMethodSpec spec;
    spec.object = target;
    spec.access = ACS_WRITE;
    spec.dflt = [&] { return copy_parts(source, target, flags); };
    return mgrs_run_method(spec);
}

namespace {

bool copy_parts(CVID source, CVID target, int flags) {
    const MgrsPeers& p = mgrs_peers();
    if (flags & COPY_ATTRS) {
        auto names = cvm_own_attrs(source);
        if (!names || (!names->empty() && !p.attr_copy(source, *names, target))) return false;
    }
    if (flags & COPY_BSITES) {
        auto sites = cvm_ordered_bsites(source);
        if (!sites) return false;
        for (BSID bs : *sites) {
            auto tag = dbbs_tag(bs);
            auto info = dbbs_descriptor(bs);
            CVID type = dbbs_type(bs);
            if (!tag || !info || type < 0) return false;
            if (p.bs_create(*tag, target, type, *info, 0) <= 0) return false;
        }
    }
    return true;
}

}  // namespace
