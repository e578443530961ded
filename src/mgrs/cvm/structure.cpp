// Structure queries and small version properties: modify time, user
// interface information, work-area and synchronisation times.
#include <ctime>

#include "dbi/dbcv_query.h"
#include "dbi/dbs.h"
#include "emi/emi.h"
#include "mgrs/core/method.h"
#include "mgrs/cvm/cvm.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

// Stores the current time in whole seconds, narrowed to 32 bits, and succeeds only when the commit
// does too.
bool cvm_touch(CVID cv) {
    MgrsTx tx;
    if (!tx.ok()) return false;
    if (!dbcv_set_modify_time(cv, static_cast<std::int32_t>(std::time(nullptr)))) return false;
    return tx.commit();
}

// The name is tried as given first, then in folded form: under the lower case mode "Main" is
// looked up again as "main". If folding changes nothing, a second lookup would only repeat the
// first, so CVID_NULL is returned directly.
CVID cvm_child_by_name(CVID parent, CVID asm_id, std::string_view name) {
    CVID c = dbcv_child_by_name(parent, asm_id, name);
    if (c != CVID_NULL) return c;
    // Names are stored folded under the lower case mode.
    std::string folded(name);
    dbs_fold(folded);
    return folded == name ? c : dbcv_child_by_name(parent, asm_id, folded);
}

CVID cvm_asm_root(CVID asm_id) {
    return dbcv_asm_root(asm_id);
}

std::optional<IdList> cvm_children(CVID parent, CVID asm_id) {
    return dbcv_children(parent, asm_id);
}

std::optional<IdList> cvm_binding_sites(CVID cv) {
    return dbcv_bsites(cv);
}

std::optional<IdList> cvm_ordered_bsites(CVID cv) {
    return dbcv_ordered_bsites(cv);
}

std::optional<IdList> cvm_asm_members(CVID asm_id) {
    return dbcv_asm_members(asm_id);
}

// The value is stored as text, and the event is raised only after the store succeeded, ahead of
// the commit.
bool cvm_set_ui_info(CVID cv, const DVAL* value) {
    if (cv <= 0) return false;
    std::string text = dutl_dval2text(value);
    MgrsTx tx;
    if (!tx.ok() || !dbcv_set_ui_info(cv, text)) return false;
    mgrs_event(EV_CV_UI_INFO, cv);
    return tx.commit();
}
