// Installation of the engine's model on the first open of a database.
#include "mgrs/core/model.h"

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "dbi/attr.h"
#include "dbi/bsite.h"
#include "emi/emi.h"
#include "mgrs/core/method.h"
#include "mgrs/core/mgrs.h"
#include "mgrs/cvm/cvm.h"
#include "tqc/exec/ccall.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

namespace {

// Ids of the root model that every database holds.
constexpr CVID kTypeModel = 107, kTypeAsm = 108, kTypeMcomp = 109, kTypeAdmin = 110;
constexpr CVID kMetaCvtype = 111;
constexpr CVID kBstypeByName = 123;
constexpr CVID kRootModel = 101;
constexpr CVID kBuiltinCvtypes[] = {107, 108, 109, 110, 111, 112, 113, 114};
constexpr CVID kBuiltinAttypes[] = {115, 116, 117, 118, 119, 120, 121, 122};
constexpr CVID kBuiltinBstypes[] = {123};
constexpr CVID kAttypeString = 118;
// The status of the root model's objects, static and readable by all.
constexpr std::string_view kBuiltinStatus = "221";

// The types this model adds: name and super type (0: none).
struct NewType {
    const char* name;
    CVID super;
};
constexpr NewType kNewTypes[] = {
    {"project", kTypeAsm},
    {"dir", 0},
    {"symlink", 0},
    {"ascii", 0},
};

constexpr std::string_view kRoles =
    "# role = privileges\n"
    "developer = PRIVILEGE_TRADITIONAL_DEVELOPER PRIVILEGE_TRADITIONAL_COMPONENT_DEVELOPER "
    "PRIVILEGE_CREATE_OBJECTS PRIVILEGE_TRANSITION_STATE\n"
    "kiv_admin = *\n";

const std::string kModelOwner = "kiv_root";

// The model's own level, an attribute of the model version. A database
// whose model lacks it was made before its types had their first status
// and before working became private; the first engine that opens it
// brings the model up to this level.
constexpr std::string_view kLevelAttr = "model_level";
constexpr std::string_view kLevel = "2";
// Every type of the model gives its new versions this first status.
constexpr std::string_view kFirstStatus = "working";
// The code that working had before it was private: it granted write, bind
// and derive to everybody.
constexpr int kFormerWorkingCode = 0x16F;

// Writes one version of the model; its id, 0 on failure.
CVID put(std::string_view cvtype, std::string_view name, CVID type, CVID model, int is_asm,
         int is_model) {
    const DbcvNew row{.subsystem = std::string(MODEL_SUBSYSTEM),
                      .cvtype = std::string(cvtype),
                      .name = std::string(name),
                      .version = "1",
                      .owner = kModelOwner,
                      .status = std::string(kBuiltinStatus),
                      .create_time = static_cast<std::int32_t>(std::time(nullptr)),
                      .is_asm = is_asm,
                      .is_model = is_model,
                      .has_cvtype = type,
                      .has_model = model,
                      .release = std::nullopt};
    return dbcv_create(row);
}

// Binds child under parent in the model, at a new site of the parent.
bool bind(CVID model, CVID parent, CVID child) {
    auto full = dbcv_fullname(child);
    if (!full) return false;
    // The descriptor is subsystem/cvtype/name.
    std::string info = full->substr(0, full->rfind('/'));
    BSID bs = dbbs_qcreate(parent, kBstypeByName, "", 0, info, true);
    return bs > 0 && dbbs_bind(bs, model, parent, child);
}

bool bind_all(CVID model, CVID dir, std::span<const CVID> children) {
    for (CVID c : children) {
        if (!bind(model, dir, c)) return false;
    }
    return true;
}

// The stored text of a string value.
std::optional<std::string> text_of(std::string_view value) {
    MtxScope mtx(MTX_OPEN());
    DVAL v{};
    if (!dstr_new_value(mtx.id(), &v, value)) return std::nullopt;
    return dutl_dval2text(&v);
}

// Gives obj the string attribute name with value: a new row, or the value
// of the row it has. create_only fails when the row exists, which makes a
// concurrent writer of the same row lose at the unique index.
bool put_text(CVID obj, std::string_view name, std::string_view value, bool create_only) {
    auto stored = text_of(value);
    if (!stored) return false;
    const std::string& text = *stored;
    if (!create_only) {
        ATREF at = dbat_get_atid(obj, name);
        if (at == ATREF_BAD) return false;
        if (!(at == ATREF_NULL))
            return dbat_put_val_str(at, text, static_cast<std::int32_t>(std::time(nullptr)),
                                    value.substr(0, DBAT_STRVAL_MAX));
    }
    ATREF at = dbat_create(obj, name, kAttypeString, AtKind::String, text,
                           value.substr(0, DBAT_STRVAL_MAX), 0, 0);
    return !(at == ATREF_NULL) && !(at == ATREF_BAD);
}

bool put_roles(CVID admin) {
    return put_text(admin, "role_definitions", kRoles, true);
}

// The first status of every type in the model's kind directory of object
// types.
bool put_first_statuses(CVID model) {
    auto types = cvm_model_types(model, CVM_CVTYPES);
    if (!types) return false;
    for (CVID t : *types) {
        if (t > 0 && !put_text(t, "dflt_status", kFirstStatus, false)) return false;
    }
    return true;
}

// Brings an installed model to this level, in the caller's transaction.
// The level is written first: of two engines doing this at once, the
// second fails there and finds the first one's work.
bool upgrade_model(CVID m) {
    if (!put_text(m, kLevelAttr, kLevel, true) || !put_first_statuses(m)) return false;
    const MgrsPeers& p = mgrs_peers();
    int working = p.status_to_int != nullptr ? p.status_to_int(kFirstStatus) : -1;
    if (working < 0) {
        EMI_PUSH(EMI_WARNING, MSG_ACS_UNKNOWN_STATUS, kFirstStatus);
        return false;
    }
    if (working == kFormerWorkingCode) return true;
    return dbcv_recode_status(std::to_string(kFormerWorkingCode), std::to_string(working));
}

// True when the model holds the level of this installation.
bool model_current(CVID m) {
    auto level = dbat_get_atid(m, kLevelAttr);
    if (level == ATREF_BAD || level == ATREF_NULL) return false;
    auto value = dbat_textval(level);
    return value && value == text_of(kLevel);
}

// The writes of the installation, inside the caller's transaction.
CVID write_model(int static_code) {
    CVID m = put("model", "kiv", kTypeModel, kRootModel, 1, 1);
    if (m <= 0) return 0;
    CVID root = put("mcomp", "kiv", kTypeMcomp, m, 0, 0);
    CVID cvtypes = put("mcomp", "cvtypes", kTypeMcomp, m, 0, 0);
    CVID attypes = put("mcomp", "attypes", kTypeMcomp, m, 0, 0);
    CVID bstypes = put("mcomp", "bstypes", kTypeMcomp, m, 0, 0);
    if (root <= 0 || cvtypes <= 0 || attypes <= 0 || bstypes <= 0) return 0;
    if (!bind(m, m, root) || !bind_all(m, root, std::vector<CVID>{cvtypes, attypes, bstypes}) ||
        !bind_all(m, cvtypes, kBuiltinCvtypes) || !bind_all(m, attypes, kBuiltinAttypes) ||
        !bind_all(m, bstypes, kBuiltinBstypes)) {
        return 0;
    }
    for (const NewType& t : kNewTypes) {
        CVID cv = put("cvtype", t.name, kMetaCvtype, m, t.super == kTypeAsm ? 1 : 0, 0);
        if (cv <= 0 || !bind(m, cvtypes, cv)) return 0;
        if (t.super != 0 && !dbcv_set_supertype(cv, t.super)) return 0;
    }
    CVID admin = put("admin", "kiv", kTypeAdmin, m, 0, 0);
    if (admin <= 0 || !put_roles(admin)) return 0;
    if (!put_text(m, kLevelAttr, kLevel, true) || !put_first_statuses(m)) return 0;
    // Last: the model becomes static, so that its versions may be released.
    if (!dbcv_set_status(m, std::to_string(static_code))) return 0;
    return m;
}

}  // namespace

CVID model_cv() {
    CVID m = cvm_identify(MODEL_SUBSYSTEM, "model", "kiv", "1");
    return m < 0 ? 0 : m;
}

CVID model_admin_cv() {
    CVID a = cvm_identify(MODEL_SUBSYSTEM, "admin", "kiv", "1");
    return a < 0 ? 0 : a;
}

std::string_view model_role_definitions() {
    return kRoles;
}

namespace {

// An installed model that is older than this installation gets what it
// lacks, in one transaction; another engine may do the same meanwhile.
CVID upgrade_installed(CVID m) {
    if (model_current(m)) return m;
    EmiTag tag;
    bool ok = false;
    {
        MgrsTx tx;
        ok = tx.ok() && upgrade_model(m) && tx.commit();
    }
    mgrs_uncache();
    if (ok) return m;
    if (model_current(m)) {
        emi_clear(tag);
        return m;
    }
    return 0;
}

}  // namespace

CVID model_install() {
    if (CVID m = model_cv(); m > 0) return upgrade_installed(m);
    const MgrsPeers& p = mgrs_peers();
    int code = p.status_to_int != nullptr ? p.status_to_int(MODEL_STATIC_STATUS) : -1;
    if (code < 0) {
        EMI_PUSH(EMI_WARNING, MSG_ACS_UNKNOWN_STATUS, MODEL_STATIC_STATUS);
        return 0;
    }
    EmiTag tag;
    CVID m = 0;
    {
        MgrsTx tx;
        if (tx.ok()) m = write_model(code);
        if (m > 0 && !tx.commit()) m = 0;
    }
    if (m > 0) {
        mgrs_uncache();
        return m;
    }
    // Another engine may have installed it meanwhile: its model serves.
    if (CVID other = model_cv(); other > 0) {
        emi_clear(tag);
        return upgrade_installed(other);
    }
    return 0;
}

namespace {

std::int32_t Eng_install_model() {
    return model_install();
}
std::int32_t Eng_admin_cv() {
    return model_admin_cv();
}
std::int32_t Eng_reporting() {
    return mgrs_reporting() ? 1 : 0;
}

constexpr CcallEntry kEngTable[] = {
    {"eng:Eng_install_model", ccall_bind<&Eng_install_model>()},
    {"eng:Eng_admin_cv", ccall_bind<&Eng_admin_cv>()},
    {"eng:Eng_reporting", ccall_bind<&Eng_reporting>()},
};

}  // namespace

void model_register_ccalls() {
    ccall_add_table(kEngTable);
}
