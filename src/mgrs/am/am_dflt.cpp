// The built-in default attribute operations: the only code that writes
// attribute rows, keeps the lookup cache consistent and reports attribute
// events.
#include <algorithm>
#include <ctime>

#include "emi/emi.h"
#include "mgrs/am/am_internal.h"
#include "mgrs/core/method.h"
#include "mgrs/core/mgrs.h"
#include "mgrs/core/peers.h"
#include "mgrs/cvm/amac.h"
#include "mgrs/cvm/cvm.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

namespace {

// The compiled form of a method attribute after its source changed.
const std::string kEmptyBlob(4, '\0');

std::int32_t now() {
    return static_cast<std::int32_t>(std::time(nullptr));
}

// The empty value of a base type, as a generic cell.
void empty_value(int bt, MTXID mtx, DVAL* cell) {
    switch (bt) {
        case BT_FLOAT:
            *cell = dval_float(0.0f);
            dval_set_flags(cell, F_INIT);
            dval_set_generic(cell, true);
            break;
        case BT_STRING:
            dstr_new_value(mtx, cell, "");
            dval_set_generic(cell, true);
            break;
        case BT_GENERIC:
            am_set_void(cell, mtx);
            break;
        default:
            dval_set(cell, bt, F_INIT, mtx, 0);
            dval_set_generic(cell, true);
            break;
    }
}

AtKind kind_of(int bt) {
    switch (bt) {
        case BT_INTEGER:
        case BT_BOOLEAN:
        case BT_TIME:
            return AtKind::Int;
        case BT_FLOAT:
            return AtKind::Float;
        case BT_STRING:
            return AtKind::String;
        default:
            return AtKind::Generic;
    }
}

// The string a super_type value names ("" for another type).
std::string super_name(const DVAL* value) {
    return am_is_generic_of(value, BT_STRING) ? std::string(dstr_getstr(value)) : std::string();
}

// Looks the object's own attribute up; 13604 when it has none.
ATREF own_attr(CVID obj, std::string_view name) {
    return am_find_attr(obj, name, false, MSG_AEDIT_NOT_FOUND);
}

// A method attribute runs with the engine's rights, so only the
// administrator may add, change, rename or remove one.
bool may_change_method(const AmBuiltinType* bt, std::string_view op) {
    if (bt == nullptr || !bt->is_method || !mgrs_checks_enabled()) return true;
    if (mgrs_caller_privileges() & (PRIV_ADMIN | PRIV_ENGINE)) return true;
    EMI_PUSH(EMI_SERIOUS, MSG_ACS_NOT_ALLOWED, op, "Only the administrator can change a method attribute.");
    return false;
}

// A type whose super type becomes a method type (directly or through the
// chain of the new super type) makes every attribute of it a method that
// runs with the engine's rights: that is the administrator's to do.
bool may_set_super(CVID type, std::string_view super) {
    if (super.empty() || !mgrs_checks_enabled()) return true;
    CVID s = cvm_type_by_name(cvm_model(type), CVM_ATTYPES, super);
    if (s <= 0) return true;  // not an attribute type: the change decides
    EmiTag tag;
    const AmBuiltinType* bt = am_builtin_type_of(s);
    emi_clear(tag);
    return may_change_method(bt, "attr_set_value");
}

// Writes the value into the object's attribute row.
bool store_value(CVID obj, std::string_view name, MTXID mtx, const DVAL* value) {
    if (const AmBuiltinAttr* b = am_builtin_resolved(name))
        return am_set_builtin(obj, *b, value, mtx);
    ATREF at = own_attr(obj, name);
    if (!am_ok_at(at)) return false;
    ENTID type = am_attr_type(at);
    if (type <= 0) return false;
    const AmBuiltinType* bt = am_builtin_type_of(type);
    if (bt == nullptr) return false;
    if (!am_is_generic_of(value, bt->base_type)) {
        EMI_PUSH(EMI_WARNING, MSG_AEDIT_VALUE_TYPE);
        return false;
    }
    if (!may_change_method(bt, "attr_set_value")) return false;
    if (bt->base_type == BT_GENERIC) {
        DVAL spec{};
        if (!am_attr_value(type, "type_spec", true, true, mtx, &spec)) return false;
    }
    const std::string text = dutl_dval2text(value);
    // A new source must look newer than the module compiled from the old
    // one, in every engine, even within the second it was compiled in.
    std::int32_t t = now();
    if (bt->is_method) {
        t = std::max({t, dbat_mod_time(at) + 1, am_method_type_time(type) + 1});
        amac_forget(at.atid);
    }
    bool ok = false;
    switch (kind_of(dval_get_gnrcbt(value))) {
        case AtKind::Int:
            ok = dbat_put_val_int(at, text, t, dval_get_ival(value));
            break;
        case AtKind::Float:
            ok = dbat_put_val_float(at, text, t, dval_get_float(value));
            break;
        case AtKind::String:
            // A method whose source changed is compiled again.
            ok = dbat_put_val_str(at, text, t, dstr_getstr(value)) &&
                 dbat_set_binval(at, kEmptyBlob);
            break;
        case AtKind::Generic:
            ok = dbat_put_val_gen(at, text, t);
            break;
    }
    if (!ok) return false;
    if (name == "super_type" &&
        (!may_set_super(obj, super_name(value)) || !cvm_set_super_type(obj, super_name(value))))
        return false;
    return true;
}

}  // namespace

std::string am_fullname(CVID obj) {
    return cvm_fullname(obj).value_or(std::to_string(obj));
}

bool am_dflt_attr_value(CVID obj, std::string_view name, MTXID mtx, bool inherit, bool eval,
                        DVAL* result) {
    if (obj == CVID_NULL) {
        am_set_void(result, mtx);
        return true;
    }
    if (const AmBuiltinAttr* b = am_builtin_resolved(name))
        return am_builtin_value(obj, *b, mtx, result);
    ATREF at = am_find_attr(obj, name, inherit, MSG_AEDIT_NOT_FOUND);
    if (!am_ok_at(at)) return false;
    if (eval) {
        const AmBuiltinType* bt = am_row_type(at);
        if (bt == nullptr) return false;
        if (bt->is_method) {
            MgrsArg args[] = {MgrsArg::cv(obj), MgrsArg::str(name)};
            MgrsArgs block(mtx, args);
            if (!block.ok()) return false;
            return am_eval_method(at, name, block.get(), mtx, result);
        }
    }
    auto text = dbat_textval(at);
    if (!text) return false;
    if (dutl_asc2dval(mtx, *text, result) == nullptr) return false;
    dval_set_generic(result, true);
    return true;
}

bool am_dflt_attr_create(CVID obj, std::string_view name, MTXID mtx, CVID attype,
                         const DVAL* value) {
    if (obj == CVID_NULL) return false;
    if (attype <= 0) {
        EMI_PUSH(EMI_WARNING, MSG_ATYPE_NO_TYPE);
        return false;
    }
    MgrsTx tx;
    if (!tx.ok()) return false;
    const AmBuiltinType* bt = am_builtin_type_of(attype);
    if (bt == nullptr || !may_change_method(bt, "attr_create")) return false;
    DVAL cell{};
    if (value != nullptr) {
        // The value must be of the attribute type's kind.
        if (!am_is_generic_of(value, bt->base_type)) {
            EMI_PUSH(EMI_WARNING, MSG_AEDIT_VALUE_TYPE);
            return false;
        }
        cell = *value;
    } else {
        empty_value(bt->base_type, mtx, &cell);
    }
    if (const AmBuiltinAttr* b = am_builtin_resolved(name)) {
        if (am_builtin_attype(*b) != attype) {
            EMI_PUSH(EMI_WARNING, MSG_AEDIT_VALUE_TYPE);
            return false;
        }
        if (!am_set_builtin(obj, *b, &cell, mtx)) return false;
    } else {
        const std::string text = dutl_dval2text(&cell);
        const int held = dval_get_gnrcbt(&cell);
        std::string str;
        std::int32_t ival = 0;
        double fval = 0;
        if (held == BT_STRING)
            str = dstr_getstr(&cell);
        else if (held == BT_FLOAT)
            fval = dval_get_float(&cell);
        else if (is_integral(held))
            ival = dval_get_ival(&cell);
        ATREF at = dbat_create(obj, name, attype, kind_of(bt->base_type), text, str, ival, fval);
        if (at == ATREF_NULL || at == ATREF_BAD) return false;
        // A method runs only when it is newer than its type's last move.
        if (bt->is_method) {
            std::int32_t moved = am_method_type_time(attype);
            if (moved >= dbat_mod_time(at) && !dbat_set_modtime(at, moved + 1)) return false;
        }
        if (name == "super_type" &&
            (!may_set_super(obj, super_name(&cell)) || !cvm_set_super_type(obj, super_name(&cell))))
            return false;
    }
    if (!tx.commit()) return false;
    am_uncache_name(name);
    mgrs_event(EV_ATTR_CREATED, obj, name);
    return true;
}

bool am_dflt_attr_set_value(CVID obj, std::string_view name, MTXID mtx, const DVAL* value) {
    MgrsTx tx;
    if (!tx.ok()) return false;
    MTXID child = mtx_open(__FILE__, __LINE__);
    if (child == MTXID_BAD) return false;
    mtx_set_parent(mtx, child);
    bool ok = store_value(obj, name, child, value);
    mtx_close(child);
    if (!ok || !tx.commit()) return false;
    am_uncache_name(name);
    if (!am_is_builtin(name)) mgrs_event(EV_ATTR_SET, obj, name);
    return true;
}

bool am_dflt_attr_delete(CVID obj, std::string_view name) {
    MgrsTx tx;
    if (!tx.ok()) return false;
    if (const AmBuiltinAttr* b = am_builtin_resolved(name)) {
        if (b->always_present) {
            EMI_PUSH(EMI_WARNING, MSG_ATTR_BUILT_IN);
            return false;
        }
        if (!am_builtin_clear(obj, *b)) return false;
    } else {
        ATREF at = own_attr(obj, name);
        if (!am_ok_at(at) || !may_change_method(am_row_type(at), "attr_delete") || !dbat_delete(at))
            return false;
        if (name == "super_type" && !cvm_set_super_type(obj, "")) return false;
    }
    if (!tx.commit()) return false;
    am_uncache_name(name);
    mgrs_event(EV_ATTR_DELETED, obj, name);
    return true;
}

bool am_dflt_attr_set_name(CVID obj, std::string_view old_name, std::string_view new_name) {
    MgrsTx tx;
    if (!tx.ok()) return false;
    ATREF at = own_attr(obj, old_name);
    if (!am_ok_at(at) || !may_change_method(am_row_type(at), "attr_modify")) return false;
    // Two rows of one name would hide one of them for ever.
    if (am_is_builtin(new_name)) {
        EMI_PUSH(EMI_WARNING, MSG_ATTR_BUILT_IN);
        return false;
    }
    ATREF clash = dbat_get_atid(obj, new_name);
    if (clash == ATREF_BAD) return false;
    if (clash != ATREF_NULL && clash != at) {
        EMI_PUSH(EMI_WARNING, MSG_ATTR_EXISTS);
        return false;
    }
    if (!dbat_set_name(at, new_name) || !tx.commit()) return false;
    am_uncache_name(old_name);
    am_uncache_name(new_name);
    std::string text(old_name);
    text += '\n';
    text += new_name;
    mgrs_event(EV_ATTR_RENAMED, obj, text);
    return true;
}

bool am_dflt_attr_set_mod_time(CVID obj, std::string_view name, std::int32_t time) {
    MgrsTx tx;
    if (!tx.ok()) return false;
    ATREF at = own_attr(obj, name);
    if (!am_ok_at(at) || !dbat_set_modtime(at, time) || !tx.commit()) return false;
    am_uncache_name(name);
    mgrs_event(EV_ATTR_MOD_TIME, obj, name);
    return true;
}

bool am_dflt_attr_mod_time(CVID obj, std::string_view name, DVAL* result) {
    ATREF at = am_find_attr(obj, name, true, MSG_AEDIT_NOT_FOUND);
    if (!am_ok_at(at)) return false;
    *result = dval_scalar(BT_TIME, dbat_mod_time(at));
    return true;
}

bool am_dflt_attr_string(CVID obj, std::string_view name, MTXID mtx, const DVAL* value,
                         DVAL* result) {
    CVID type = am_attr_type_cv(obj, name, true);
    if (type <= 0) {
        if (type == 0) EMI_PUSH(EMI_WARNING, MSG_AEDIT_NOT_FOUND, name, am_fullname(obj));
        return false;
    }
    const AmBuiltinType* bt = am_builtin_type_of(type);
    if (bt == nullptr) return false;
    DVAL read{};
    if (value == nullptr) {
        if (!am_dflt_attr_value(obj, name, mtx, true, false, &read)) return false;
        value = &read;
    }
    if (!am_is_generic_of(value, bt->base_type)) {
        EMI_PUSH(EMI_WARNING, MSG_AEDIT_VALUE_TYPE);
        return false;
    }
    std::string text;
    switch (bt->base_type) {
        case BT_INTEGER:
        case BT_TIME:
            text = std::to_string(dval_get_ival(value));
            break;
        case BT_BOOLEAN:
            text = dval_get_ival(value) ? "TRUE" : "FALSE";
            break;
        case BT_FLOAT: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.16g", static_cast<double>(dval_get_float(value)));
            text = buf;
            break;
        }
        case BT_STRING:
            text = dstr_getstr(value);
            break;
        case BT_GENERIC:
            EMI_PUSH(EMI_WARNING, MSG_AEDIT_GENERIC_CONVERT);
            return false;
        default:
            EMI_PUSH(EMI_WARNING, MSG_AEDIT_INPUT_TYPE);
            return false;
    }
    return dstr_new_value(mtx, result, text);
}

bool am_dflt_attr_string_to_at(CVID obj, std::string_view name, MTXID mtx, const DVAL* text,
                               DVAL* result) {
    if (obj == CVID_NULL) {
        am_set_void(result, mtx);
        return true;
    }
    if (text == nullptr || !is_init(text) || dval_get_gnrcbt(text) != BT_STRING) {
        EMI_PUSH(EMI_WARNING, MSG_AEDIT_VALUE_TYPE);
        return false;
    }
    ATREF at = am_find_attr(obj, name, true, MSG_AEDIT_NOT_FOUND);
    if (!am_ok_at(at)) return false;
    const AmBuiltinType* bt = am_row_type(at);
    if (bt == nullptr) return false;
    const char* s = dstr_getstr(text);
    switch (bt->base_type) {
        case BT_INTEGER:
            *result = dval_scalar(BT_INTEGER, std::atoi(s));
            return true;
        case BT_TIME:
            *result = dval_scalar(BT_TIME, static_cast<std::int32_t>(std::atol(s)));
            return true;
        case BT_BOOLEAN:
            *result = dval_scalar(BT_BOOLEAN, s[0] == 'T' || s[0] == 't');
            return true;
        case BT_FLOAT:
            *result = dval_float(static_cast<float>(std::atof(s)));
            dval_set_flags(result, F_INIT);
            return true;
        case BT_STRING:
            return dstr_new_value(mtx, result, s);
        case BT_GENERIC:
            EMI_PUSH(EMI_WARNING, MSG_AEDIT_GENERIC_CONVERT);
            return false;
        default:
            EMI_PUSH(EMI_WARNING, MSG_AEDIT_INPUT_TYPE);
            return false;
    }
}

bool am_copy_values(CVID source, const std::vector<std::string>& names, MTXID mtx, CVID target,
                    const AmCopyOps& ops) {
    if (source == CVID_NULL || target == CVID_NULL) return false;
    MTXID child = mtx_open(__FILE__, __LINE__);
    if (child == MTXID_BAD) return false;
    mtx_set_parent(mtx, child);
    bool ok = true;
    for (const auto& name : names) {
        DVAL v{};
        if (!ops.value(source, name, child, &v)) {
            ok = false;
            break;
        }
        if (dval_get_gnrcbt(&v) == BT_VOID) continue;
        CVID type = am_attr_type_cv(source, name, true);
        if (type <= 0) {
            ok = false;
            break;
        }
        ok = am_attr_exists(target, name, false) ? ops.set(target, name, child, &v)
                                                 : ops.create(target, name, child, type, &v);
        if (!ok) break;
    }
    mtx_close(child);
    return ok;
}

bool am_dflt_copy_attrs(CVID source, const std::vector<std::string>& names, MTXID mtx,
                        CVID target) {
    static constexpr AmCopyOps kDefaults = {
        [](CVID obj, std::string_view name, MTXID m, DVAL* result) {
            return am_dflt_attr_value(obj, name, m, true, false, result);
        },
        am_dflt_attr_set_value, am_dflt_attr_create};
    return am_copy_values(source, names, mtx, target, kDefaults) && cvm_touch(target);
}
