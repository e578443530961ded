// The engine's installation of the managers.
#include "mgrs/core/engine.h"

#include "dbi/dbs.h"
#include "dbi/view.h"
#include "emi/emi.h"
#include "mgrs/acs/acs.h"
#include "mgrs/am/am.h"
#include "mgrs/bsm/bsm.h"
#include "mgrs/core/method.h"
#include "mgrs/core/model.h"
#include "mgrs/cvm/cvm.h"
#include "mgrs/cvm/dbfperm.h"
#include "mgrs/cvm/dbimod.h"
#include "tqc/exec/embed.h"

namespace {

std::optional<std::string> status_name(CVID cv) {
    if (acs_cv_status(cv) < 0) return std::nullopt;
    return acs_cv_status_name(cv);
}

// Access control keeps no table of its own in the peers: it is filled here.
void install_acs() {
    MgrsPeers& p = mgrs_peers();
    p.chk_access = acs_chk_access;
    p.chk_secur = acs_chk_secur;
    p.audit = acs_audit;
    p.status_to_int = acs_status_to_int;
    p.int_to_status = acs_int_to_status;
    p.cv_status_name = status_name;
    p.chk_tran = acs_chk_tran;
    p.set_status = acs_set_status;
    p.legal_states = acs_legal_states;
    mgrs_set_uncache(MgrsCache::Acs, acs_uncache);
}

}  // namespace

void mgrs_install_managers() {
    install_acs();
    cvm_install();
    am_install();
    bsm_install();
    mgrs_install_methods();
}

void mgrs_engine_install() {
    static bool done = false;
    if (done) return;
    done = true;
    mgrs_install_managers();
    dbi_register_ccalls();
    acs_register_ccalls();
    model_register_ccalls();
    DbsHooks hooks = dbs_hooks();
    hooks.check_owner = [](const std::string& path) { return dbfperm_check_owner(path); };
    hooks.set_owner = [](const std::string& path) { return dbfperm_set_owner(path); };
    hooks.progress = [](const char* text, int percent) {
        EmiTag tag;
        interp_callf("engine_startup", "Eng_init_process_update", {text, percent});
        emi_clear(tag);
    };
    dbs_set_hooks(hooks);
    dbcv_set_status_namer(acs_int_to_status);
}
