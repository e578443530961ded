// Built-in attribute types and attributes, their values and setters, the
// nearest built-in type, edit types, and compiling and running method
// attributes.
#include <algorithm>
#include <string>

#include "crfc/rfc.h"
#include "emi/emi.h"
#include "mgrs/am/am.h"
#include "mgrs/am/am_internal.h"
#include "mgrs/core/mgrs.h"
#include "mgrs/core/peers.h"
#include "mgrs/cvm/amac.h"
#include "mgrs/cvm/cvm.h"
#include "platform/assert.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

namespace {

AmBuiltinType g_types[] = {
    {"boolean", BT_BOOLEAN, true, true, false, 5},  {"integer", BT_INTEGER, true, true, false, 2},
    {"float", BT_FLOAT, true, true, false, 4},      {"string", BT_STRING, true, true, false, 1},
    {"text", BT_STRING, true, true, false, 3},      {"time", BT_TIME, true, true, false, 6},
    {"tqc_method", BT_STRING, true, true, true, 3}, {"tqc_data", BT_GENERIC, true, true, false, 0},
};

// Sorted by name; the code is the row's index.
AmBuiltinAttr g_attrs[] = {
    {"create_time", AmBuiltin::CreateTime, false, "time", ENTID_NULL, true},
    {"cvtype", AmBuiltin::Cvtype, true, "string", ENTID_NULL, true},
    {"is_asm", AmBuiltin::IsAsm, true, "boolean", ENTID_NULL, true},
    {"is_model", AmBuiltin::IsModel, true, "boolean", ENTID_NULL, true},
    {"is_product", AmBuiltin::IsProduct, false, "boolean", ENTID_NULL, false},
    {"modify_time", AmBuiltin::ModifyTime, false, "time", ENTID_NULL, true},
    {"name", AmBuiltin::Name, false, "string", ENTID_NULL, true},
    {"owner", AmBuiltin::Owner, false, "string", ENTID_NULL, true},
    {"release", AmBuiltin::Release, false, "string", ENTID_NULL, false},
    {"status", AmBuiltin::Status, false, "string", ENTID_NULL, true},
    {"subsystem", AmBuiltin::Subsystem, false, "string", ENTID_NULL, true},
    {"version", AmBuiltin::Version, false, "string", ENTID_NULL, true},
};
constexpr int kAttrCount = static_cast<int>(std::size(g_attrs));

// The first row of each first letter; -1 for a letter no name starts with.
int first_row(char c) {
    switch (c) {
        case 'c':
            return 0;
        case 'i':
            return 2;
        case 'm':
            return 5;
        case 'n':
            return 6;
        case 'o':
            return 7;
        case 'r':
            return 8;
        case 's':
            return 9;
        case 'v':
            return 11;
        default:
            return -1;
    }
}

bool g_resolved = false;

// Finds the built-in type objects TQ/attype/<name>/1 once; a failure is
// retried on the next use.
bool resolve() {
    if (g_resolved) return true;
    for (auto& t : g_types) {
        CVID id = dbcv_identify("TQ", "attype", t.name, "1");
        if (id == CVID_BAD) return false;
        if (id == CVID_NULL) {
            EMI_PUSH(EMI_SERIOUS, MSG_ATYPE_BUILT_IN_TYPES);
            return false;
        }
        t.attype = id;
    }
    for (auto& a : g_attrs) {
        CVID id = dbcv_identify("TQ", "attype", a.type_name, "1");
        if (id == CVID_BAD) return false;
        if (id == CVID_NULL) {
            EMI_PUSH(EMI_SERIOUS, MSG_ATYPE_BUILT_IN_ATTRS);
            return false;
        }
        a.attype = id;
        bool known = false;
        for (const auto& t : g_types) known = known || t.attype == id;
        if (!known) {
            EMI_PUSH(EMI_SERIOUS, MSG_ATYPE_BUILT_IN_TYPES);
            return false;
        }
    }
    g_resolved = true;
    return true;
}

const AmBuiltinType* type_of_attr(const AmBuiltinAttr& a) {
    for (const auto& t : g_types)
        if (std::string_view(t.name) == a.type_name) return &t;
    return nullptr;
}

// Sets a generic cell to a plain scalar.
void set_generic_scalar(DVAL* cell, int bt, std::int32_t v, MTXID mtx) {
    dval_set(cell, bt, F_INIT, mtx, v);
    dval_set_generic(cell, true);
}

bool set_generic_string(DVAL* cell, std::string_view text, MTXID mtx) {
    if (!dstr_new_value(mtx, cell, text)) return false;
    dval_set_generic(cell, true);
    return true;
}

}  // namespace

void am_set_void(DVAL* cell, MTXID mtx) {
    set_generic_scalar(cell, BT_VOID, 0, mtx);
}

MTXID am_mtx() {
    static MTXID mtx = MTXID_BAD;
    if (mtx == MTXID_BAD) mtx = MTX_OPEN();
    return mtx;
}

AmScratch::AmScratch() : mtx_(MTXID_BAD) {
    MTXID parent = am_mtx();
    if (parent == MTXID_BAD) return;
    mtx_ = MTX_OPEN();
    if (mtx_ != MTXID_BAD) mtx_set_parent(parent, mtx_);
}

AmScratch::~AmScratch() {
    if (mtx_ != MTXID_BAD) mtx_close(mtx_);
}

bool am_is_generic_of(const DVAL* cell, int bt) {
    if (cell == nullptr || !is_init(cell) || !dval_is_generic(cell)) return false;
    // A data attribute (tqc_data) holds a generic of any type.
    return bt == BT_GENERIC || dval_get_gnrcbt(cell) == bt;
}

const AmBuiltinAttr* am_builtin_attr(std::string_view name) {
    if (name.empty()) return nullptr;
    int row = first_row(name[0]);
    if (row < 0) return nullptr;
    for (; row < kAttrCount && g_attrs[row].name[0] == name[0]; ++row)
        if (name == g_attrs[row].name) return &g_attrs[row];
    return nullptr;
}

bool am_is_builtin(std::string_view name) {
    return am_builtin_attr(name) != nullptr;
}

const AmBuiltinAttr* am_builtin_resolved(std::string_view name) {
    const AmBuiltinAttr* a = am_builtin_attr(name);
    if (a == nullptr || !resolve()) return nullptr;
    return a;
}

const AmBuiltinType* am_builtin_type(ENTID attype) {
    if (!resolve()) return nullptr;
    for (const auto& t : g_types)
        if (t.attype == attype) return &t;
    return nullptr;
}

const AmBuiltinType* am_builtin_type_of(ENTID attype) {
    KIV_ASSERT(attype != ENTID_BAD && attype != ENTID_NULL);
    // The chain ends at a meta type; a loop in a damaged model must not
    // hang the engine.
    for (int depth = 0; depth < 256; ++depth) {
        if (const AmBuiltinType* t = am_builtin_type(attype)) return t;
        CVID super = cvm_super_type(attype);
        if (super == CVID_BAD) return nullptr;
        if (super == CVID_NULL) break;
        attype = super;
    }
    EMI_PUSH(EMI_SERIOUS, MSG_ATYPE_NO_SUPER_TYPE);
    return nullptr;
}

ENTID am_builtin_attype(const AmBuiltinAttr& attr) {
    if (!resolve()) return ENTID_BAD;
    return attr.attype;
}

bool am_builtin_value(CVID obj, const AmBuiltinAttr& attr, MTXID mtx, DVAL* result) {
    std::optional<std::string> text;
    switch (attr.code) {
        case AmBuiltin::CreateTime:
            set_generic_scalar(result, BT_TIME, dbcv_create_time(obj), mtx);
            return true;
        case AmBuiltin::ModifyTime:
            set_generic_scalar(result, BT_TIME, dbcv_modify_time(obj), mtx);
            return true;
        case AmBuiltin::IsAsm:
            set_generic_scalar(result, BT_BOOLEAN, dbcv_is_asm(obj) ? 1 : 0, mtx);
            return true;
        case AmBuiltin::IsModel:
            set_generic_scalar(result, BT_BOOLEAN, dbcv_is_model(obj) ? 1 : 0, mtx);
            return true;
        case AmBuiltin::IsProduct: {
            int v = dbcv_is_product(obj);
            if (v < 0)
                am_set_void(result, mtx);
            else
                set_generic_scalar(result, BT_BOOLEAN, v ? 1 : 0, mtx);
            return true;
        }
        case AmBuiltin::Release:
            text = dbcv_release(obj);
            if (!text) {
                am_set_void(result, mtx);
                return true;
            }
            break;
        case AmBuiltin::Status: {
            const MgrsPeers& p = mgrs_peers();
            if (p.cv_status_name == nullptr) return mgrs_peer_missing("cv_status_name");
            text = p.cv_status_name(obj);
            if (!text) return false;
            break;
        }
        case AmBuiltin::Cvtype:
            text = dbcv_cvtype(obj);
            break;
        case AmBuiltin::Name:
            text = dbcv_name(obj);
            break;
        case AmBuiltin::Owner:
            text = dbcv_owner(obj);
            break;
        case AmBuiltin::Subsystem:
            text = dbcv_subsystem(obj);
            break;
        case AmBuiltin::Version:
            text = dbcv_version(obj);
            break;
    }
    if (!text) return false;
    return set_generic_string(result, *text, mtx);
}

bool am_builtin_exists(CVID obj, const AmBuiltinAttr& attr) {
    if (attr.always_present) return true;
    AmScratch scratch;
    if (!scratch.ok()) return false;
    DVAL v{};
    if (!am_builtin_value(obj, attr, scratch.mtx(), &v)) return false;
    return dval_get_gnrcbt(&v) != BT_VOID;
}

bool am_builtin_clear(CVID obj, const AmBuiltinAttr& attr) {
    if (!am_builtin_exists(obj, attr)) return false;
    if (attr.code == AmBuiltin::IsProduct) return dbcv_set_is_product(obj, -1);
    if (attr.code == AmBuiltin::Release) return dbcv_set_release(obj, std::nullopt);
    return false;
}

std::vector<std::string> am_builtin_list(CVID obj, ENTID attype) {
    std::vector<std::string> names;
    if (!resolve()) return names;
    for (const auto& a : g_attrs) {
        if (attype != ENTID_NULL && a.attype != attype) continue;
        if (obj != CVID_NULL && !am_builtin_exists(obj, a)) continue;
        names.emplace_back(a.name);
    }
    return names;
}

bool am_set_builtin(CVID obj, const AmBuiltinAttr& attr, const DVAL* value, MTXID mtx) {
    MgrsTx tx;
    if (!tx.ok()) return false;
    if (!resolve()) return false;
    const AmBuiltinType* type = type_of_attr(attr);
    KIV_ASSERT(type != nullptr);
    // Read-only built-ins are the engine's to set; no role carries that
    // privilege.
    if (attr.readonly && !(mgrs_caller_privileges() & PRIV_ENGINE)) {
        EMI_PUSH(EMI_WARNING, MSG_ATYPE_READ_ONLY, attr.name);
        return false;
    }
    if (!am_is_generic_of(value, type->base_type)) {
        EMI_PUSH(EMI_WARNING, MSG_ATYPE_VALUE_TYPE);
        return false;
    }
    DVAL cell = *value;
    if (!cvm_change_builtin(obj, attr.name, &cell, mtx)) return false;
    if (!is_init(&cell) || dval_get_gnrcbt(&cell) != type->base_type) {
        EMI_PUSH(EMI_WARNING, MSG_ATYPE_VALUE_TYPE);
        return false;
    }
    const std::int32_t ival = dval_get_ival(&cell);
    const std::string text = type->base_type == BT_STRING ? dstr_getstr(&cell) : std::string();
    bool ok = false;
    switch (attr.code) {
        case AmBuiltin::CreateTime:
            if (mgrs_caller_role() != "kiv_admin") {
                EMI_PUSH(EMI_WARNING, MSG_ATYPE_CREATE_TIME);
                return false;
            }
            ok = dbcv_set_create_time(obj, ival);
            break;
        case AmBuiltin::Cvtype:
            ok = cvm_set_cvtype(obj, text) && dbcv_set_cvtype(obj, text);
            break;
        case AmBuiltin::Status: {
            // Setting the status a version has changes nothing: no touch,
            // no event (the status change itself touches when it changes).
            auto before = dbcv_status(obj);
            if (!before || !cvm_set_status(obj, text)) return false;
            if (dbcv_status(obj) == before) return tx.commit();
            ok = true;
            break;
        }
        case AmBuiltin::IsProduct:
            ok = dbcv_set_is_product(obj, ival ? 1 : 0);
            break;
        case AmBuiltin::ModifyTime:
            ok = dbcv_set_modify_time(obj, ival);
            break;
        case AmBuiltin::Name:
            ok = dbcv_set_name(obj, text);
            break;
        case AmBuiltin::Owner:
            ok = dbcv_set_owner(obj, text);
            break;
        case AmBuiltin::Release:
            ok = dbcv_set_release(obj, text);
            break;
        case AmBuiltin::Subsystem:
            ok = dbcv_set_subsystem(obj, text);
            break;
        case AmBuiltin::Version:
            ok = dbcv_set_version(obj, text);
            break;
        case AmBuiltin::IsAsm:
        case AmBuiltin::IsModel:
            // The flags follow the type hierarchy; they are never stored
            // directly.
            EMI_PUSH(EMI_WARNING, MSG_ATYPE_READ_ONLY, attr.name);
            return false;
    }
    if (!ok) return false;
    if (attr.code != AmBuiltin::CreateTime && attr.code != AmBuiltin::ModifyTime && !cvm_touch(obj))
        return false;
    mgrs_event(EV_ATTR_SET, obj, attr.name);
    return tx.commit();
}

ENTID am_attr_type(ATREF at) {
    if (am_mtx() == MTXID_BAD) return ENTID_BAD;
    CVID t = dbat_type(at);
    return t == 0 ? ENTID_BAD : t;
}

int am_edit_type(CVID obj, std::string_view name) {
    if (obj == CVID_NULL) return 0;
    if (const AmBuiltinAttr* a = am_builtin_resolved(name)) {
        const AmBuiltinType* t = type_of_attr(*a);
        return t ? t->edit_type : 0;
    }
    ATREF at = am_lookup_attr(obj, name, true);
    if (at == ATREF_BAD) return 0;
    if (at == ATREF_NULL) {
        EMI_PUSH(EMI_WARNING, MSG_ATYPE_NOT_FOUND, name, cvm_fullname(obj).value_or(""));
        return 0;
    }
    ENTID type = am_attr_type(at);
    if (type <= 0) return 0;
    // A type with its own editor edits its attributes itself.
    if (am_lookup_method(type, "attr_edit") != ATREF_NULL) return 0;
    const AmBuiltinType* bt = am_builtin_type_of(type);
    return bt ? bt->edit_type : 0;
}

namespace {

// A stored compiled form counts when its length prefix is not zero.
bool stored_form(ATREF at, std::string* blob) {
    auto b = dbat_binval(at);
    if (!b || b->size() < 4) return false;
    if ((*b)[0] == 0 && (*b)[1] == 0 && (*b)[2] == 0 && (*b)[3] == 0) return false;
    *blob = std::move(*b);
    return true;
}

}  // namespace

int am_compile_method(ATREF at, MTXID mtx, bool force) {
    if (force) {
        // A forced compilation must never leave the old module running.
        amac_forget(at.atid);
    } else if (dbat_has_binval(at)) {
        int m = amac_find_module(at.atid, dbat_mod_time(at));
        if (m >= 0) return m;
        std::string blob;
        if (stored_form(at, &blob)) return amac_load_stored(mtx, blob, at.atid, dbat_mod_time(at));
    }
    MgrsTx tx;
    if (!tx.ok()) return -1;
    auto text = dbat_textval(at);
    if (!text) return -1;
    DVAL src{};
    if (dutl_asc2dval(mtx, *text, &src) == nullptr) return -1;
    if (!is_init(&src) || dval_get_gnrcbt(&src) != BT_STRING) {
        EMI_PUSH(EMI_WARNING, MSG_ATYPE_VALUE_TYPE);
        return -1;
    }
    int m;
    {
        // A compilation that succeeds leaves none of the notes of its way.
        EmiTag tag;
        m = amac_compile(mtx, dstr_getstr(&src), at.atid, dbat_mod_time(at));
        if (m < 0) return -1;
        emi_clear(tag);
    }
    auto bytes = amac_module_bytes(m);
    if (!bytes || !dbat_set_binval(at, *bytes)) return -1;
    return tx.commit() ? m : -1;
}

std::int32_t am_method_type_time(ENTID type) {
    std::int32_t newest = 0;
    // The user-defined types between the attribute's type and the built-in
    // one it derives from; each change of their super type is a row.
    for (CVID t = type; t > 0 && am_builtin_type(t) == nullptr; t = cvm_super_type(t)) {
        ATREF super = dbat_get_atid(t, "super_type");
        if (super.atid > 0) newest = std::max(newest, dbat_mod_time(super));
    }
    return newest;
}

bool am_eval_method(ATREF at, std::string_view method, TQCARGS* args, MTXID mtx, DVAL* result) {
    // Only the administrator stores a method. A value stored while its type
    // was no method type yet (older than the last super type change on the
    // type's chain) was stored under no such check: it does not run.
    ENTID type = am_attr_type(at);
    if (type <= 0) return false;
    if (am_method_type_time(type) >= dbat_mod_time(at)) {
        EMI_PUSH(EMI_WARNING, MSG_ATYPE_NOT_STORED_AS_METHOD, method);
        return false;
    }
    int m = amac_find_module(at.atid, dbat_mod_time(at));
    if (m < 0) {
        std::string blob;
        if (stored_form(at, &blob)) {
            m = amac_load_stored(mtx, blob, at.atid, dbat_mod_time(at));
            if (m < 0) return false;
        } else {
            m = am_compile_method(at, mtx, true);
            if (m < 0) {
                EMI_PUSH(EMI_WARNING, MSG_ATYPE_METHOD_COMPILE, method);
                return false;
            }
        }
    }
    return amac_call(mtx, m, method, args, result);
}

bool am_eval_method_bool(ATREF at, std::string_view method, TQCARGS* args, MTXID mtx) {
    DVAL result{};
    if (!am_eval_method(at, method, args, mtx, &result)) return false;
    if (!is_init(&result) || dval_get_gnrcbt(&result) != BT_BOOLEAN) {
        EMI_PUSH(EMI_WARNING, MSG_ATTR_METHOD_TYPE, method);
        return false;
    }
    return dval_get_ival(&result) != 0;
}
