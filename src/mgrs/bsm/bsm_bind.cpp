// Binding and unbinding children at sites of a project, and the removal of
// the bindings that an unbind leaves unreachable.
#include <deque>
#include <optional>
#include <unordered_set>
#include <vector>

#include "dbi/dbcv_query.h"
#include "emi/emi.h"
#include "mgrs/bsm/bsm_internal.h"
#include "mgrs/core/mgrs.h"
#include "mgrs/core/peers.h"
#include "mgrs/cvm/cvm.h"

namespace {

const RuleArgs kNoArgs;

std::string event_text(BSID site, CVID child, CVID old_child, CVID parent) {
    return std::to_string(site) + ":" + std::to_string(child) + ":" + std::to_string(old_child) +
           ":" + std::to_string(parent);
}

struct MethodCache {
    CVID type = -1;
    BsmMethods methods;
};

MethodCache& method_cache() {
    static MethodCache c;
    return c;
}

// True when child is owner or one of owner's ancestors in the project: a
// binding there would put a version below itself, a loop that no walk of
// the project could leave. nullopt when the parents cannot be read.
std::optional<bool> is_ancestor(CVID child, CVID owner, CVID project) {
    std::vector<CVID> todo{owner};
    std::unordered_set<CVID> seen{owner};
    while (!todo.empty()) {
        CVID cv = todo.back();
        todo.pop_back();
        if (cv == child) return true;
        if (cv == project) continue;
        auto parents = dbcv_parents(cv, project);
        if (!parents) return std::nullopt;
        for (CVID p : *parents)
            if (p > 0 && seen.insert(p).second) todo.push_back(p);
    }
    return false;
}

}  // namespace

bool bsm_refuse_loop(CVID child, CVID owner, CVID project) {
    if (cvm_is_asm(child)) return false;  // a subproject's bindings are its own
    auto loop = is_ancestor(child, owner, project);
    if (!loop) return true;
    if (!*loop) return false;
    EMI_PUSH(EMI_WARNING, MSG_BSM_BIND_LOOP, cvm_objectname(child));
    return true;
}

void bsm_binding_changed() {
    // A model's kind directories are projects: what a type name stands for
    // may have changed with the binding.
    mgrs_uncache_one(MgrsCache::Cvm);
}

BsmFlags& bsm_flags() {
    static BsmFlags f;
    return f;
}

void bsm_uncache() {
    method_cache().type = -1;
}

const BsmMethods* bsm_cache_methods(BSID site) {
    CVID type = dbbs_type(site);
    if (type <= 0) return nullptr;
    MethodCache& c = method_cache();
    if (c.type != type) {
        c.type = -1;
        c.methods.bind = mgrs_find_method(type, "bind");
        c.methods.pre_rebind = mgrs_find_method(type, "pre_rebind");
        c.methods.rebind = mgrs_find_method(type, "rebind");
        c.methods.post_rebind = mgrs_find_method(type, "post_rebind");
        const BsmMethods& m = c.methods;
        if (m.bind.error() || m.pre_rebind.error() || m.rebind.error() || m.post_rebind.error())
            return nullptr;
        c.type = type;
    }
    return &c.methods;
}

bool bsm_project_checks(BSID site, CVID project, CVID child) {
    if (!cvm_is_asm(project)) {
        EMI_PUSH(EMI_WARNING, MSG_BSM_NOT_PROJECT);
        return false;
    }
    if (dbcv_subsystem(project).value_or("") == "TQ") {
        EMI_PUSH(EMI_WARNING, MSG_BSM_BUILT_IN_MODEL);
        return false;
    }
    if (child != CVID_NULL) {
        CVID owner = dbbs_owner(site);
        if (owner <= 0) return false;
        // The site's owner must itself be part of the project.
        if (owner != project && dbcv_is_member(owner, project) != 1) return false;
    }
    return mgrs_chk_access(project, ACS_WRITE) && mgrs_chk_secur("cv_modify", project, kNoArgs);
}

bool bsm_bind(BSID site, CVID project, CVID child) {
    if (mgrs_mtx() == MTXID_BAD) return false;
    if (!bsm_project_checks(site, project, child)) return false;
    // The binding, the touch and the audit stand or fall together.
    const CVID touched[] = {project};
    MgrsMethodSpec spec;
    spec.object = project;
    spec.dflt = [&] { return bsm_bind_hooked(site, project, child); };
    spec.touch = touched;
    spec.audit = "bsite_bind";
    return mgrs_run_method(spec);
}

bool bsm_bind_hooked(BSID site, CVID project, CVID child) {
    if (site <= 0 || project == CVID_NULL) return false;
    if (child != CVID_NULL) {
        if (dbbs_owner(site) <= 0) return false;
        if (!mgrs_chk_access(child, ACS_BIND)) return false;
        if (!mgrs_chk_secur("bsite_bind", project, kNoArgs)) return false;
        CVID bound = dbbs_bound_child(site, project);
        if (bound == CVID_BAD) return false;
        if (bound == child) return true;
    }
    const BsmMethods* m = bsm_cache_methods(site);
    if (m == nullptr) return false;
    if (!m->bind.found()) return bsm_dflt_bind(site, project, child);
    MgrsArg args[] = {MgrsArg::bs(site), MgrsArg::cv(project), MgrsArg::cv(child)};
    return mgrs_eval_bool(m->bind, "bind", args).value_or(false);
}

bool bsm_dflt_bind(BSID site, CVID project, CVID child) {
    if (site <= 0 || project == CVID_NULL) return false;
    if (child == CVID_NULL) return bsm_unbind_child(site, project);
    CVID owner = dbbs_owner(site);
    if (owner <= 0) return false;
    if (owner == project && cvm_is_asm(child)) {
        EMI_PUSH(EMI_WARNING, MSG_BSM_PROJECT_AT_ROOT);
        return false;
    }
    if (dbbs_is_bound(site, project)) return bsm_dflt_rebind(site, project, child);
    if (bsm_refuse_loop(child, owner, project)) return false;
    MgrsTx tx;
    if (!tx.ok()) return false;
    if (!dbbs_bind(site, project, owner, child)) return false;
    bsm_binding_changed();
    mgrs_event(EV_BINDING, project, event_text(site, child, 0, owner));
    return tx.commit();
}

bool bsm_unbind_child(BSID site, CVID project) {
    const BsmFlags& f = bsm_flags();
    if (!f.removing_orphans && !f.rebind_first_step) {
        CVID child = dbbs_bound_child(site, project);
        if (child == CVID_BAD) return false;
        if (child == CVID_NULL) return true;
        if (!cvm_is_asm(child)) {
            // What hangs below the child goes with it unless the project
            // still reaches it another way; a child with further parents
            // may be reached only through itself (a loop of an older
            // database), so reachability decides, not the parents' count.
            auto children = cvm_children(child, project);
            if (!children) return false;
            if (!children->empty() && !bsm_remove_orphans(site, project)) return false;
        }
    }
    CVID owner = dbbs_owner(site);
    if (owner <= 0) return false;
    MgrsTx tx;
    if (!tx.ok()) return false;
    if (!dbbs_unbind(site, project)) return false;
    bsm_binding_changed();
    mgrs_event(EV_BINDING, project, event_text(site, 0, 0, owner));
    return tx.commit();
}

bool bsm_remove_orphans(BSID site, CVID project) {
    auto list = dbbs_bindings(project, true);
    if (!list) return false;
    const std::size_t n = list->size();
    std::vector<char> marked(n, 0), cut(n, 0);
    if (site > 0) {
        CVID owner = dbbs_owner(site);
        for (std::size_t i = 0; i < n; ++i)
            if ((*list)[i].parent == owner && (*list)[i].bsite == site) cut[i] = 1;
    }
    // Everything reachable from the project's own binding stays. Marks keep
    // a cycle of bindings from being walked twice.
    std::deque<std::size_t> todo;
    for (std::size_t i = 0; i < n; ++i) {
        if ((*list)[i].parent == project && !cut[i]) {
            marked[i] = 1;
            todo.push_back(i);
            break;
        }
    }
    while (!todo.empty()) {
        CVID parent = (*list)[todo.front()].child;
        todo.pop_front();
        for (std::size_t i = 0; i < n; ++i) {
            if (marked[i] || cut[i] || (*list)[i].parent != parent) continue;
            marked[i] = 1;
            todo.push_back(i);
        }
    }
    struct FlagScope {
        FlagScope() { bsm_flags().removing_orphans = true; }
        ~FlagScope() { bsm_flags().removing_orphans = false; }
    } flag;
    bool first = true;
    for (std::size_t i = 0; i < n; ++i) {
        const BindingRecord& b = (*list)[i];
        if (marked[i] || cut[i] || b.child == CVID_NULL) continue;
        if (!bsm_bind_hooked(b.bsite, project, CVID_NULL)) {
            if (site > 0 && first) return false;
            bsm_unbind_child(b.bsite, project);
        }
        first = false;
    }
    return true;
}
