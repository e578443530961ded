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
#include "tqc/bindings/fileio.h"
#include "tqc/exec/embed.h"

void mgrs_install_managers() {
    // The managers' caches hold what the database layer read: they go with
    // the layer's when another engine commits and when the database closes.
    DbsCacheOps ops;
    ops.name = "managers";
    ops.reset = [] {
        mgrs_uncache_managers();
        mgrs_reset_event_filter();
    };
    // The roles and the security tables are read from the database too.
    ops.stale = [] {
        mgrs_uncache_managers();
        mgrs_reset_event_filter();
        acs_secur_stale();
    };
    dbs_register_cache(ops);
    acs_install();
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
    Dbi_register_ccalls();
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
    // The layer's log lines (the open and close lines, the clean-ups) carry
    // the session log's time stamps and go to the personal log when set.
    hooks.log = [](std::FILE* stream, std::string_view text) {
        Tqcio_log_message_impl(stream, text);
    };
    dbs_set_hooks(hooks);
    dbcv_set_status_namer(acs_int_to_status);
}
