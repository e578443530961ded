// Rebinding: replacing the child at a site and carrying the bindings below
// the old child over to the matching sites of the new one. A rebind runs as
// a job, so that its method attributes may work asynchronously.
#include <cstring>
#include <map>

#include "dbi/dbcv_query.h"
#include "emi/emi.h"
#include "mgrs/bsm/bsm_internal.h"
#include "mgrs/core/mgrs.h"
#include "mgrs/core/peers.h"
#include "mgrs/cvm/cvm.h"

namespace {

const RuleArgs kNoArgs;

// ---- the local job table -----------------------------------------------------------
// Jobs whose results are set from C, completed at once; enough for rebinds
// whose method attributes work synchronously.
struct LocalJob {
    bool ended = false;
    DVAL result{};
    std::vector<std::pair<BsmJobMonitor, std::vector<unsigned char>>> monitors;
};
std::map<int, LocalJob>& local_jobs() {
    static std::map<int, LocalJob> jobs;
    return jobs;
}

int local_create() {
    static int next = 0;
    // Ended jobs nobody waits for any more are dropped now and then.
    if (local_jobs().size() > 1024) {
        for (auto it = local_jobs().begin(); it != local_jobs().end();)
            it = it->second.ended ? local_jobs().erase(it) : std::next(it);
    }
    ++next;
    if (next <= 0) next = 1;
    local_jobs()[next];
    return next;
}

bool local_set_monitor(int job, BsmJobMonitor fn, std::span<const unsigned char> data) {
    auto it = local_jobs().find(job);
    if (it == local_jobs().end()) return false;
    if (it->second.ended) {
        DVAL r = it->second.result;
        fn(job, &r, data);
    } else {
        it->second.monitors.emplace_back(fn, std::vector<unsigned char>(data.begin(), data.end()));
    }
    return true;
}

bool local_set_result(int job, DVAL* result) {
    auto it = local_jobs().find(job);
    if (it == local_jobs().end() || it->second.ended) return false;
    it->second.ended = true;
    it->second.result = *result;
    auto monitors = std::move(it->second.monitors);
    for (auto& [fn, data] : monitors) {
        DVAL r = *result;
        fn(job, &r, data);
    }
    return true;
}

bool local_wait(int job, DVAL* result) {
    auto it = local_jobs().find(job);
    if (it == local_jobs().end() || !it->second.ended) return false;
    *result = it->second.result;
    local_jobs().erase(it);
    return true;
}

bool local_wait_all(std::span<const int> jobs, std::span<DVAL*> results) {
    bool ok = true;
    for (std::size_t i = 0; i < jobs.size(); ++i) ok = local_wait(jobs[i], results[i]) && ok;
    return ok;
}

BsmJobs& jobs() {
    static BsmJobs j{local_create, local_set_monitor, local_set_result, local_wait, local_wait_all};
    return j;
}

bool end_job(int job, bool value) {
    DVAL r = dval_scalar(BT_BOOLEAN, value ? 1 : 0);
    return jobs().set_result(job, &r);
}

bool is_true(const DVAL* r) {
    return r != nullptr && is_init(r) && dval_get_gnrcbt(r) == BT_BOOLEAN && dval_get_ival(r) != 0;
}

// What a monitor carries: the rebind's arguments and its job.
struct StepData {
    BSID site;
    CVID project;
    CVID child;
    int job;
};
std::vector<unsigned char> pack(const StepData& d) {
    std::vector<unsigned char> bytes(sizeof d);
    std::memcpy(bytes.data(), &d, sizeof d);
    return bytes;
}
StepData unpack(std::span<const unsigned char> data) {
    StepData d{};
    if (data.size() == sizeof d) std::memcpy(&d, data.data(), sizeof d);
    return d;
}

// The rebind whose last step is awaited inside its own transaction: when
// the last step comes while the transaction is still open (a post_rebind
// that ended at once), its outcome decides the commit, so that a touch or
// audit that fails takes the new binding back.
struct Awaited {
    int job = 0;
    bool done = false;
    bool ok = false;
};
Awaited& awaited() {
    static Awaited a;
    return a;
}

// The touch and the audit of a rebind whose post_rebind returned a job. They
// follow that job, which may end after the binding committed: then they run
// in its monitor, outside the method sequence and its transaction, so they
// are written here and not by mgrs_run_method.
void last_step(const StepData& d) {
    bool ok = cvm_touch(d.project) && mgrs_audit("bsite_bind", d.project, kNoArgs);
    Awaited& a = awaited();
    if (a.job == d.job && !a.done) {
        a.done = true;
        a.ok = ok;
        return;
    }
    end_job(d.job, ok);
}

// Ends the rebind's job with its transaction: committed when every step
// succeeded, else cancelled.
void finish(MgrsTx& tx, int job, bool ok) {
    ok = ok && tx.commit();
    tx.cancel();
    end_job(job, ok);
}

void last_step_monitor(int, DVAL*, std::span<const unsigned char> data) {
    // The post_rebind job's own result is not looked at.
    last_step(unpack(data));
}

void rebind_step(const StepData& d, const DVAL* prior) {
    if (!is_true(prior)) {
        end_job(d.job, false);
        return;
    }
    const BsmMethods* m = bsm_cache_methods(d.site);
    if (m == nullptr) {
        end_job(d.job, false);
        return;
    }
    MgrsArg args[] = {MgrsArg::bs(d.site), MgrsArg::cv(d.project), MgrsArg::cv(d.child)};
    auto body = [&] {
        return m->rebind.found() ? mgrs_eval_bool(m->rebind, "rebind", args).value_or(false)
                                 : bsm_dflt_rebind(d.site, d.project, d.child);
    };
    MgrsMethod post = m->post_rebind;
    if (!post.found()) {
        // The method sequence from the transaction on: the new binding, the
        // touch and the audit stand or fall together. The checks and the
        // pre_rebind job came before this step (rebind_pre).
        const CVID touched[] = {d.project};
        MgrsMethodSpec spec;
        spec.object = d.project;
        spec.dflt = body;
        spec.touch = touched;
        spec.audit = "bsite_bind";
        end_job(d.job, mgrs_run_method(spec));
        return;
    }
    // With a post_rebind job the touch and the audit wait for that job
    // (last_step), so the transaction is held by hand.
    MgrsTx tx;
    if (!tx.ok()) {
        end_job(d.job, false);
        return;
    }
    if (!body()) {
        finish(tx, d.job, false);
        return;
    }
    MgrsScratch scratch;
    DVAL r{};
    if (!scratch.ok() || !mgrs_eval(post, "post_rebind", args, scratch.mtx(), &r)) {
        finish(tx, d.job, false);
        return;
    }
    if (!is_init(&r) || dval_get_gnrcbt(&r) != BT_INTEGER) {
        EMI_PUSH(EMI_WARNING, MSG_BSM_METHOD_TYPE, "post_rebind");
        finish(tx, d.job, false);
        return;
    }
    int next = dval_get_ival(&r);
    Awaited& a = awaited();
    a = Awaited{d.job, false, false};
    bool monitored = next != 0 && jobs().set_monitor(next, last_step_monitor, pack(d));
    Awaited got = a;
    a = Awaited{};
    if (!monitored) {
        finish(tx, d.job, false);
    } else if (got.done) {
        finish(tx, d.job, got.ok);
    } else {
        // The post_rebind job runs on: the binding is committed now and the
        // last step follows when that job ends.
        if (!tx.commit()) end_job(d.job, false);
    }
}

void rebind_step_monitor(int, DVAL* result, std::span<const unsigned char> data) {
    rebind_step(unpack(data), result);
}

// The first step of a rebind: the job that will carry its result, 0 on
// failure. The access and rule checks are made here by hand: the pre_rebind
// method returns a job, and the rest of the sequence runs when that job
// ends, in its monitor (rebind_step), which one call of mgrs_run_method
// cannot span.
int rebind_pre(BSID site, CVID project, CVID child) {
    if (site <= 0 || project == CVID_NULL) return 0;
    if (mgrs_mtx() == MTXID_BAD) return 0;
    if (child != CVID_NULL) {
        CVID owner = dbbs_owner(site);
        if (owner <= 0) return 0;
        if (!mgrs_chk_access(child, ACS_BIND)) return 0;
        if (!mgrs_chk_secur("bsite_bind", owner, kNoArgs)) return 0;
        if (dbbs_bound_child(site, project) == child) {
            int job = jobs().create_pseudo();
            if (job != 0) end_job(job, true);
            return job;
        }
    }
    const BsmMethods* m = bsm_cache_methods(site);
    if (m == nullptr) return 0;
    const StepData d{site, project, child, 0};
    if (!m->pre_rebind.found()) {
        int job = jobs().create_pseudo();
        if (job == 0) return 0;
        StepData dj = d;
        dj.job = job;
        DVAL yes = dval_scalar(BT_BOOLEAN, 1);
        rebind_step(dj, &yes);
        return job;
    }
    MgrsScratch scratch;
    DVAL r{};
    MgrsArg args[] = {MgrsArg::bs(site), MgrsArg::cv(project), MgrsArg::cv(child)};
    if (!scratch.ok() || !mgrs_eval(m->pre_rebind, "pre_rebind", args, scratch.mtx(), &r)) return 0;
    if (!is_init(&r) || dval_get_gnrcbt(&r) != BT_INTEGER) {
        EMI_PUSH(EMI_WARNING, MSG_BSM_METHOD_TYPE, "pre_rebind");
        return 0;
    }
    int job = jobs().create_pseudo();
    if (job == 0) return 0;
    StepData dj = d;
    dj.job = job;
    if (!jobs().set_monitor(dval_get_ival(&r), rebind_step_monitor, pack(dj))) {
        end_job(job, false);
        return 0;
    }
    return job;
}

std::string num(std::int32_t v) {
    return std::to_string(v);
}

}  // namespace

void bsm_set_jobs(const BsmJobs& j) {
    if (j.create_pseudo && j.set_monitor && j.set_result && j.wait && j.wait_all) jobs() = j;
}

int bsm_rebind_async(BSID site, CVID project, CVID child) {
    if (mgrs_mtx() == MTXID_BAD) return 0;
    if (!bsm_project_checks(site, project, child)) return 0;
    return rebind_pre(site, project, child);
}

bool bsm_rebind(BSID site, CVID project, CVID child) {
    int job = bsm_rebind_async(site, project, child);
    if (job == 0) return false;
    DVAL r{};
    // A wait that fails is a failed rebind.
    if (!jobs().wait(job, &r)) return false;
    return is_true(&r);
}

bool bsm_dflt_rebind(BSID site, CVID project, CVID child) {
    if (site <= 0 || project == CVID_NULL) return false;
    if (child == CVID_NULL) return bsm_unbind_child(site, project);
    CVID old = dbbs_bound_child(site, project);
    if (old == CVID_BAD) return false;
    if (old == child) return true;
    if (old == CVID_NULL) return bsm_dflt_bind(site, project, child);
    CVID owner = dbbs_owner(site);
    if (owner <= 0) return false;
    if (owner == project && cvm_is_asm(child)) {
        EMI_PUSH(EMI_WARNING, MSG_BSM_PROJECT_AT_ROOT);
        return false;
    }
    if (bsm_refuse_loop(child, owner, project)) return false;
    MgrsTx tx;
    if (!tx.ok()) return false;
    auto old_sites = dbbs_bsites(old);
    auto new_sites = dbbs_bsites(child);
    auto rows = dbbs_fetch_cv_bindings(project, old);
    if (!old_sites || !new_sites || !rows) return false;

    // Each old site matches the first new site of the same type and
    // descriptor.
    const std::size_t no = old_sites->size(), nn = new_sites->size();
    std::vector<int> match(no, -1);
    std::vector<char> matched(nn, 0), handled(no, 0);
    for (std::size_t i = 0; i < no; ++i) {
        for (std::size_t j = 0; j < nn; ++j) {
            const BsiteRow& o = (*old_sites)[i];
            const BsiteRow& n = (*new_sites)[j];
            if (o.type == n.type && o.info == n.info) {
                match[i] = static_cast<int>(j);
                matched[j] = 1;
                break;
            }
        }
    }
    auto old_index = [&](BSID s) -> int {
        for (std::size_t i = 0; i < no; ++i)
            if ((*old_sites)[i].id == s) return static_cast<int>(i);
        return -1;
    };
    auto bound_at = [&](int j) -> CVID {
        if (j < 0) return 0;
        CVID c = dbbs_bound_child((*new_sites)[j].id, project);
        return c > 0 ? c : 0;
    };
    auto new_id = [&](int j) -> BSID { return j < 0 ? 0 : (*new_sites)[j].id; };

    std::string text = num(site) + ":" + num(child) + ":" + num(old) + ":" + num(owner);
    auto group = [&](BSID a, BSID b, CVID c) {
        for (std::int32_t v : {a, b, c}) {
            text.push_back(':');
            text.append(num(v));
        }
    };

    // First step: unbind what cannot move, each by a rebind job of its own.
    std::vector<int> started;
    bool failed = false;
    for (const BindingRecord& row : *rows) {
        if (row.parent != old) continue;
        int i = old_index(row.bsite);
        if (i < 0) continue;
        int j = match[i];
        bool stays_bound = j >= 0 && dbbs_is_bound(new_id(j), project);
        if (j >= 0 && !stays_bound) continue;
        bsm_flags().rebind_first_step = true;
        int job = bsm_rebind_async(row.bsite, project, CVID_NULL);
        bsm_flags().rebind_first_step = false;
        if (job == 0) {
            failed = true;
            break;
        }
        started.push_back(job);
        handled[i] = 1;
        group(row.bsite, new_id(j), bound_at(j));
    }
    if (!started.empty()) {
        std::vector<DVAL> results(started.size());
        std::vector<DVAL*> cells;
        for (auto& r : results) cells.push_back(&r);
        if (!jobs().wait_all(started, cells)) failed = true;
        for (const auto& r : results)
            if (!is_true(&r)) failed = true;
    }
    if (failed) return false;

    // Second step: move the bindings whose old site has a free match.
    for (const BindingRecord& row : *rows) {
        if (row.parent != old) continue;
        int i = old_index(row.bsite);
        if (i < 0 || handled[i] || match[i] < 0) continue;
        BSID to = new_id(match[i]);
        if (dbbs_is_bound(to, project)) continue;
        if (!dbbs_update_binding_parent(project, row.bsite, child, to, row.time)) return false;
        group(row.bsite, to, row.child);
        handled[i] = 1;
    }
    // Third and fourth steps: report the sites nothing moved to or from.
    for (std::size_t i = 0; i < no; ++i)
        if (!handled[i]) group((*old_sites)[i].id, new_id(match[i]), bound_at(match[i]));
    for (std::size_t j = 0; j < nn; ++j)
        if (!matched[j]) group(0, new_id(static_cast<int>(j)), bound_at(static_cast<int>(j)));
    bsm_binding_changed();
    mgrs_event(EV_BINDING, project, text);

    // Fifth step: the new child takes the old one's place.
    for (const BindingRecord& row : *rows) {
        if (row.child != old) continue;
        if (!dbbs_update_binding_child(project, row.bsite, child)) return false;
        if (row.bsite != site)
            mgrs_event(EV_BINDING, project,
                       num(row.bsite) + ":" + num(child) + ":" + num(old) + ":" + num(row.parent));
    }
    if (!tx.commit()) return false;
    if (!started.empty() && !bsm_remove_orphans(0, project)) EMI_PUSH(EMI_WARNING, MSG_BSM_ORPHANS);
    return true;
}
