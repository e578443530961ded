// Version names, types and identity: lookups by name, the meta types, the
// type cache, super types and the judge of built-in attribute changes.
#include <unordered_map>

#include "crfc/rfc.h"
#include "dbi/dbcv_query.h"
#include "dbi/dbs.h"
#include "emi/emi.h"
#include "mgrs/core/method.h"
#include "mgrs/cvm/cvm.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

namespace {

constexpr std::size_t kFullnameMax = 343;

// ---- Meta types ------------------------------------------------------------------

struct MetaTypes {
    bool known = false;
    CVID attype = 0, bstype = 0, cvtype = 0;
};
MetaTypes& meta() {
    static MetaTypes m;
    return m;
}

bool learn_meta_types() {
    MetaTypes& m = meta();
    if (m.known) return true;
    CVID ids[3];
    const char* names[3] = {"attype", "bstype", "cvtype"};
    for (int i = 0; i < 3; ++i) {
        ids[i] = cvm_identify("TQ", "cvtype", names[i], "1");
        if (ids[i] == CVID_BAD) return false;
        if (ids[i] == CVID_NULL) {
            EMI_PUSH(EMI_SERIOUS, MSG_CVM_NO_META_TYPE);
            return false;
        }
    }
    m = {true, ids[0], ids[1], ids[2]};
    return true;
}

// ---- Type cache ----------------------------------------------------------------------

// "name/kind" -> (model, type). Only found types are kept, and a hit is
// checked against the version cache, so that a deleted or renamed type is
// never answered.
struct TypeEntry {
    CVID model = 0;
    CVID type = 0;
};
std::unordered_map<std::string, TypeEntry>& type_cache() {
    static std::unordered_map<std::string, TypeEntry> c;
    return c;
}

bool same_name(CVID cv, std::string_view name) {
    auto stored = dbcv_name(cv);
    if (!stored) return false;
    if (*stored == name) return true;
    std::string folded(name);
    dbs_fold(folded);
    return *stored == folded;
}

void uncache_types() {
    type_cache().clear();
}

}  // namespace

void cvm_names_reset() {
    uncache_types();
    meta() = MetaTypes{};
}

void cvm_names_install() {
    mgrs_set_uncache(MgrsCache::Cvm, &uncache_types);
}

// ---- Lookups -------------------------------------------------------------------------

CVID cvm_identify(std::string_view subsystem, std::string_view cvtype, std::string_view name,
                  std::string_view version) {
    return dbcv_identify(subsystem, cvtype, name, version);
}

CVID cvm_identify_fullname(std::string_view text) {
    if (text.size() > kFullnameMax) text = text.substr(0, kFullnameMax);
    std::size_t a = text.find('/');
    if (a == std::string_view::npos) return CVID_NULL;
    std::size_t b = text.find('/', a + 1);
    if (b == std::string_view::npos) return CVID_NULL;
    std::size_t c = text.find('/', b + 1);
    if (c == std::string_view::npos) return CVID_NULL;
    return cvm_identify(text.substr(0, a), text.substr(a + 1, b - a - 1),
                        text.substr(b + 1, c - b - 1), text.substr(c + 1));
}

bool cvm_exists(CVID cv) {
    return cv > 0 && dbcv_exists(cv);
}

std::optional<std::string> cvm_fullname(CVID cv) {
    if (cv <= 0) return std::nullopt;
    return dbcv_fullname(cv);
}

CVID cvm_type_cv(CVID cv) {
    if (cv <= 0) return CVID_NULL;
    return dbcv_type(cv);
}

CVID cvm_model(CVID cv) {
    if (cv <= 0) return CVID_NULL;
    return dbcv_model(cv);
}

std::optional<std::string> cvm_type_name(CVID cv) {
    CVID t = cvm_type_cv(cv);
    if (t <= 0) return std::nullopt;
    return dbcv_name(t);
}

bool cvm_is_asm(CVID cv) {
    return cv > 0 && dbcv_is_asm(cv) != 0;
}

bool cvm_is_model(CVID cv) {
    return cv > 0 && dbcv_is_model(cv) != 0;
}

bool cvm_is_meta_type(CVID cv) {
    if (cv <= 0) return false;
    EmiTag tag;
    bool known = learn_meta_types();
    if (!known) emi_clear(tag);  // the warning is for the caller of a lookup
    if (!known) return false;
    const MetaTypes& m = meta();
    return cv == m.attype || cv == m.bstype || cv == m.cvtype;
}

CVID cvm_super_type(CVID cv) {
    if (cv <= 0 || cvm_is_meta_type(cv)) return CVID_NULL;
    CVID t = cvm_type_cv(cv);
    if (t <= 0) return CVID_BAD;
    CVID result = cvm_is_meta_type(t) ? dbcv_supertype(cv) : t;
    if (result == CVID_BAD) return CVID_BAD;
    return result == cv ? CVID_NULL : result;
}

CVID cvm_type_by_name(CVID model, std::string_view kind, std::string_view name) {
    if (model <= 0) return CVID_NULL;
    std::string key = std::string(name) + "/" + std::string(kind);
    auto& cache = type_cache();
    auto it = cache.find(key);
    if (it != cache.end() && it->second.model == model) {
        CVID t = it->second.type;
        if (dbcv_exists(t) && dbcv_model(t) == model && same_name(t, name)) return t;
        cache.erase(it);
    }
    CVID root = cvm_asm_root(model);
    if (root <= 0) return root == CVID_BAD ? CVID_BAD : CVID_NULL;
    CVID dir = cvm_child_by_name(root, model, kind);
    if (dir <= 0) return dir == CVID_BAD ? CVID_BAD : CVID_NULL;
    CVID type = cvm_child_by_name(dir, model, name);
    if (type == CVID_BAD) return CVID_BAD;
    if (type > 0) cache[key] = {model, type};
    return type;
}

std::optional<IdList> cvm_model_types(CVID model, std::string_view kind) {
    if (model <= 0) return IdList{};
    if (!cvm_is_asm(model)) {
        EMI_PUSH(EMI_WARNING, MSG_CVM_NOT_PROJECT);
        return std::nullopt;
    }
    if (!cvm_is_model(model)) {
        EMI_PUSH(EMI_WARNING, MSG_CVM_NOT_MODEL);
        return std::nullopt;
    }
    CVID root = cvm_asm_root(model);
    if (root == CVID_BAD) return std::nullopt;
    if (root == CVID_NULL) return IdList{};
    CVID dir = cvm_child_by_name(root, model, kind);
    if (dir == CVID_BAD) return std::nullopt;
    if (dir == CVID_NULL) return IdList{};
    return cvm_children(dir, model);
}

// ---- Typing changes --------------------------------------------------------------------

bool cvm_set_cvtype(CVID cv, std::string_view type_name) {
    CVID t = cvm_type_by_name(cvm_model(cv), CVM_CVTYPES, type_name);
    if (t == CVID_BAD) return false;
    if (t == CVID_NULL) {
        EMI_PUSH(EMI_WARNING, MSG_CVM_NO_TYPE);
        return false;
    }
    MgrsTx tx;
    if (!tx.ok() || !dbcv_set_type(cv, t)) return false;
    return tx.commit();
}

bool cvm_propagate_asm(CVID type, CVID super) {
    int flag = super > 0 ? (cvm_is_asm(super) ? 1 : 0) : 0;
    if ((cvm_is_asm(type) ? 1 : 0) == flag) return true;
    if (!dbcv_set_is_asm(type, flag)) return false;
    mgrs_event(EV_ATTR_SET, type, "is_asm");
    auto subtypes = dbcv_subtypes(type);
    if (!subtypes) return false;
    for (CVID sub : *subtypes) {
        if (sub != type && !cvm_propagate_asm(sub, type)) return false;
    }
    return true;
}

bool cvm_set_super_type(CVID type, std::string_view super_name) {
    MgrsTx tx;
    if (!tx.ok()) return false;
    CVID meta_type = cvm_type_cv(type);
    if (!cvm_is_meta_type(meta_type)) {
        EMI_PUSH(EMI_WARNING, MSG_CVM_NOT_TYPE);
        return false;
    }
    const MetaTypes& m = meta();
    std::string_view kind = meta_type == m.attype   ? CVM_ATTYPES
                            : meta_type == m.bstype ? CVM_BSTYPES
                                                    : CVM_CVTYPES;
    CVID super = CVID_NULL;
    if (!super_name.empty()) {
        super = cvm_type_by_name(cvm_model(type), kind, super_name);
        if (super == CVID_BAD) return false;
        if (super == CVID_NULL) {
            EMI_PUSH(EMI_WARNING, MSG_CVM_NO_SUPER_TYPE);
            return false;
        }
        // No cycles: the new super type's own chain must not reach the type.
        for (CVID s = super; s > 0; s = dbcv_supertype(s)) {
            if (s == type) return false;
        }
    }
    if (!dbcv_set_supertype(type, super) || !cvm_propagate_asm(type, super)) return false;
    return tx.commit();
}

bool cvm_change_builtin(CVID cv, std::string_view attr, DVAL* value, MTXID mtx) {
    static constexpr std::string_view kParts[] = {"subsystem", "cvtype", "name", "version"};
    for (std::string_view part : kParts) {
        if (attr != part) continue;
        std::string text = is_init(value) && dval_get_gnrcbt(value) == BT_STRING
                               ? std::string(dstr_getstr(value))
                               : dutl_dval2text(value);
        if (!dbcv_valid_partname_quiet(part, text)) {
            EMI_PUSH(EMI_WARNING, MSG_CVM_BAD_PART, text);
            return false;
        }
    }
    MgrsMethod m = mgrs_find_method(cv, "change_builtin");
    if (m.error()) return false;
    if (!m.found()) return true;
    MgrsScratch scratch;
    if (!scratch.ok()) return false;
    const MgrsArg args[] = {MgrsArg::cv(cv), MgrsArg::str(attr), MgrsArg::value(value)};
    DVAL result{};
    if (!mgrs_eval(m, "change_builtin", args, scratch.mtx(), &result)) return false;
    // The method's answer is what will be stored; it must outlive the scratch.
    return dutl_dup(mtx, &result, value);
}

std::string cvm_user_name() {
    return Rfc_get_perm_user();
}

// ---- Shown names ----------------------------------------------------------------------

namespace {

std::string shown_name(CVID cv, std::string_view method) {
    CVID t = cvm_type_cv(cv);
    if (t == CVID_BAD) return {};
    if (t == CVID_NULL) {
        EMI_PUSH(EMI_WARNING, MSG_CVM_NO_TYPE);
        return {};
    }
    MgrsMethod m = mgrs_find_method(t, method);
    if (m.error()) return {};
    if (!m.found()) return cvm_fullname(cv).value_or("");
    const MgrsArg args[] = {MgrsArg::cv(cv)};
    return mgrs_eval_string(m, method, args).value_or("");
}

}  // namespace

std::string cvm_objectname(CVID cv) {
    return shown_name(cv, "objectname");
}

std::string cvm_displayname(CVID cv) {
    return shown_name(cv, "displayname");
}
