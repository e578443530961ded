// The attribute operations behind the compver attribute methods: access and
// rule checks, the hooks of the attribute's type, the defaults, the touch
// and the audit.
#include "emi/emi.h"
#include "mgrs/am/am_internal.h"
#include "mgrs/core/method.h"
#include "mgrs/core/mgrs.h"
#include "mgrs/core/peers.h"
#include "mgrs/cvm/cvm.h"
#include "tqc/value/dary.h"
#include "tqc/value/dstr.h"

namespace {

// A hook of the attribute type: Error fails, None selects the default.
MgrsMethod hook(CVID type, std::string_view name) {
    return mgrs_find_method(type, name);
}

// Runs a boolean hook; false also for another result type (13505).
bool run_bool(const MgrsMethod& h, std::string_view name, std::span<const MgrsArg> args) {
    auto r = mgrs_eval_bool(h, name, args);
    return r.value_or(false);
}

// The attribute type of an attribute the object holds itself, or of a
// built-in; 13506 / the given message when it holds none, 0 on failure.
CVID own_type(CVID obj, std::string_view name, int missing_msg) {
    if (const AmBuiltinAttr* b = am_builtin_resolved(name)) return am_builtin_attype(*b);
    if (am_is_builtin(name)) return 0;
    ATREF at = am_lookup_attr(obj, name, false);
    if (at == ATREF_BAD) return 0;
    if (at == ATREF_NULL) {
        if (missing_msg == MSG_ATTR_NOT_FOUND)
            EMI_PUSH(EMI_WARNING, MSG_ATTR_NOT_FOUND, name, am_fullname(obj));
        else
            EMI_PUSH(EMI_WARNING, missing_msg);
        return 0;
    }
    ENTID t = am_attr_type(at);
    return t > 0 ? t : 0;
}

// A boolean flag of an attribute type read from its attributes (1 when it
// cannot be decided).
bool type_flag(CVID type, const char* flag, int msg) {
    AmScratch scratch;
    if (!scratch.ok()) return true;
    DVAL v{};
    if (!am_attr_value(type, flag, true, true, scratch.mtx(), &v)) return true;
    int bt = dval_get_gnrcbt(&v);
    if (bt == BT_VOID) return true;
    if (bt != BT_BOOLEAN) {
        EMI_PUSH(EMI_WARNING, msg);
        return true;
    }
    return dval_get_ival(&v) != 0;
}

bool type_is_protected(CVID type) {
    if (const AmBuiltinType* bt = am_builtin_type(type)) return bt->is_protected;
    return type_flag(type, "is_protected", MSG_ATTR_PROTECTED_FLAG);
}

// True when name stands as a whole word in the object's noupdate_attrs.
bool listed_noupdate(CVID on, std::string_view name, bool* failed) {
    if (on <= 0) return false;
    AmScratch scratch;
    if (!scratch.ok()) {
        *failed = true;
        return false;
    }
    DVAL v{};
    if (!am_attr_value(on, "noupdate_attrs", true, false, scratch.mtx(), &v)) {
        *failed = true;
        return false;
    }
    int bt = dval_get_gnrcbt(&v);
    if (bt == BT_VOID) return false;
    if (bt != BT_STRING) {
        *failed = true;
        return false;
    }
    return mgrs_listed(dstr_getstr(&v), name);
}

// Audits each operation that ran; false fails the caller.
bool audit(std::string_view op, CVID obj, std::string_view name) {
    return mgrs_audit(op, obj, am_rule_args(name));
}

}  // namespace

bool& am_copying() {
    static bool copying = false;
    return copying;
}

RuleArgs am_rule_args(std::string_view name) {
    RuleArgs args;
    args.add("attribute", name);
    return args;
}

bool am_touch_unless_noupdate(CVID obj, std::string_view name) {
    if (dbcv_perm_cache_loaded()) {
        bool failed = false;
        if (listed_noupdate(cvm_model(obj), name, &failed)) return true;
        if (failed) return false;
        if (listed_noupdate(cvm_type_cv(obj), name, &failed)) return true;
        if (failed) return false;
    }
    return cvm_touch(obj);
}

bool am_chk_attr_access(CVID obj, std::string_view name, int mode) {
    // A check that passes leaves none of the refusals it overrode.
    EmiTag first;
    if (mgrs_chk_access(obj, mode)) return true;
    if (!am_attr_is_protected(obj, name)) {
        emi_clear(first);
        return true;
    }
    if (name != "status") return false;
    // The status of a static or foreign-private version stays settable
    // through its own transition rules.
    EmiTag second;
    if (mgrs_chk_access(obj, ACS_STATIC)) {
        emi_clear(first);
        return true;
    }
    if (mgrs_chk_access(obj, ACS_PRIVATE)) {
        auto owner = dbcv_owner(obj);
        if (owner && *owner == mgrs_caller_user()) {
            emi_clear(first);
            return true;
        }
        emi_clear(second);
        return false;
    }
    emi_clear(first);
    return true;
}

bool am_attr_is_protected(CVID obj, std::string_view name) {
    if (obj == CVID_NULL) return false;
    CVID type = am_attr_type_cv(obj, name, true);
    if (type <= 0) return true;
    return type_is_protected(type);
}

bool am_attr_is_dependency(CVID obj, std::string_view name) {
    if (obj == CVID_NULL) return false;
    CVID type = am_attr_type_cv(obj, name, true);
    if (type <= 0) return true;
    if (const AmBuiltinType* bt = am_builtin_type(type)) return bt->is_dependency;
    return type_flag(type, "is_dependency", MSG_ATTR_DEPENDENCY_FLAG);
}

int am_attr_edit_type(CVID obj, std::string_view name) {
    return am_edit_type(obj, name);
}

bool am_attr_value(CVID obj, std::string_view name, bool inherit, bool eval, MTXID mtx,
                   DVAL* result) {
    if (obj == CVID_NULL) {
        am_set_void(result, mtx);
        return true;
    }
    if (const AmBuiltinAttr* b = am_builtin_attr(name))
        return am_builtin_value(obj, *b, mtx, result);
    ATREF at = am_lookup_attr(obj, name, inherit);
    if (at == ATREF_NULL) {
        am_set_void(result, mtx);
        return true;
    }
    if (!am_chk_attr_access(obj, name, eval ? ACS_READ | ACS_EVAL : ACS_READ)) return false;
    if (!mgrs_chk_secur("attr_value", obj, am_rule_args(name))) return false;
    if (at == ATREF_BAD) return false;
    ENTID type = am_attr_type(at);
    if (type <= 0) return false;
    MgrsMethod h = hook(type, "attr_value");
    if (h.error()) return false;
    if (h.found()) {
        MgrsArg args[] = {MgrsArg::cv(obj), MgrsArg::str(name)};
        if (!mgrs_eval(h, "attr_value", args, mtx, result)) return false;
        if (!is_init(result) || !dval_is_generic(result)) {
            EMI_PUSH(EMI_WARNING, MSG_ATTR_METHOD_TYPE, "attr_value");
            return false;
        }
    } else if (!am_dflt_attr_value(obj, name, mtx, inherit, eval, result)) {
        return false;
    }
    return audit("attr_value", obj, name);
}

bool am_attr_exists(CVID obj, std::string_view name, bool inherit) {
    if (obj == CVID_NULL) return false;
    if (!dbat_valid_name(name)) {
        EMI_PUSH(EMI_WARNING, MSG_ATTR_BAD_NAME, name);
        return false;
    }
    if (const AmBuiltinAttr* b = am_builtin_attr(name)) return am_builtin_exists(obj, *b);
    return am_ok_at(am_lookup_attr(obj, name, inherit));
}

bool am_attr_string(CVID obj, std::string_view name, MTXID mtx, const DVAL* value, DVAL* result) {
    if (obj == CVID_NULL) return dstr_new_value(mtx, result, "");
    if (am_is_builtin(name)) return am_dflt_attr_string(obj, name, mtx, value, result);
    DVAL read{};
    if (value == nullptr) {
        if (!am_attr_value(obj, name, true, false, mtx, &read)) return false;
        value = &read;
    }
    if (!am_chk_attr_access(obj, name, ACS_READ)) return false;
    if (!mgrs_chk_secur("attr_value", obj, am_rule_args(name))) return false;
    MgrsMethod h = am_type_hook(obj, name, "attr_string");
    if (h.error()) return false;
    if (h.found()) {
        MgrsArg args[] = {MgrsArg::cv(obj), MgrsArg::str(name), MgrsArg::value(value)};
        if (!mgrs_eval(h, "attr_string", args, mtx, result)) return false;
        if (!is_init(result) || dval_get_gnrcbt(result) != BT_STRING) {
            EMI_PUSH(EMI_WARNING, MSG_ATTR_METHOD_TYPE, "attr_string");
            return false;
        }
    } else if (!am_dflt_attr_string(obj, name, mtx, value, result)) {
        return false;
    }
    return audit("attr_value", obj, name);
}

CVID am_attr_owner(CVID obj, std::string_view name) {
    if (am_is_builtin(name)) return obj;
    ATREF at = am_lookup_attr(obj, name, true);
    if (at == ATREF_BAD) return CVID_BAD;
    if (at == ATREF_NULL) {
        EMI_PUSH(EMI_WARNING, MSG_ATTR_NOT_FOUND, name, am_fullname(obj));
        return CVID_NULL;
    }
    CVID owner = dbat_owner(at);
    return owner > 0 ? owner : CVID_BAD;
}

CVID am_attr_type_cv(CVID obj, std::string_view name, bool inherit) {
    if (obj == CVID_NULL) return CVID_NULL;
    if (am_is_builtin(name)) {
        const AmBuiltinAttr* b = am_builtin_resolved(name);
        return b ? am_builtin_attype(*b) : CVID_BAD;
    }
    ATREF at = am_lookup_attr(obj, name, inherit);
    if (at == ATREF_BAD) return CVID_BAD;
    if (at == ATREF_NULL) return CVID_NULL;
    CVID t = dbat_type(at);
    return t > 0 ? t : CVID_BAD;
}

bool am_attr_mod_time(CVID obj, std::string_view name, MTXID mtx, DVAL* result) {
    if (obj == CVID_NULL) {
        *result = dval_scalar(BT_TIME, 0);
        return true;
    }
    if (am_is_builtin(name)) {
        *result = dval_scalar(BT_TIME, dbcv_modify_time(obj));
        return true;
    }
    MgrsMethod h = am_type_hook(obj, name, "attr_modify_time");
    if (h.error()) return false;
    if (!h.found()) return am_dflt_attr_mod_time(obj, name, result);
    MgrsArg args[] = {MgrsArg::cv(obj), MgrsArg::str(name)};
    if (!mgrs_eval(h, "attr_modify_time", args, mtx, result)) return false;
    if (!is_init(result) || dval_get_gnrcbt(result) != BT_TIME) {
        EMI_PUSH(EMI_WARNING, MSG_ATTR_METHOD_TYPE, "attr_modify_time");
        return false;
    }
    return true;
}

bool am_attr_create(CVID obj, std::string_view name, MTXID mtx, CVID attype, const DVAL* value) {
    if (obj == CVID_NULL || attype <= 0) return false;
    if (!dbat_valid_name(name)) {
        EMI_PUSH(EMI_WARNING, MSG_ATTR_BAD_NAME, name);
        return false;
    }
    const RuleArgs rargs = am_rule_args(name);
    const MgrsArg plain[] = {MgrsArg::cv(obj), MgrsArg::str(name), MgrsArg::cv(attype)};
    const MgrsArg with_value[] = {MgrsArg::cv(obj), MgrsArg::str(name), MgrsArg::cv(attype),
                                  MgrsArg::value(value)};
    MgrsMethodSpec spec;
    spec.name = value ? "attr_create_setval" : "attr_create";
    spec.object = obj;
    spec.lookup = attype;
    spec.args = value ? std::span<const MgrsArg>(with_value) : std::span<const MgrsArg>(plain);
    spec.checks_in_tx = true;
    // Without write access only an attribute of an unprotected type may
    // be added.
    spec.prepare = [&](CVID&) {
        if (am_attr_exists(obj, name, false)) {
            EMI_PUSH(EMI_WARNING, MSG_ATTR_EXISTS);
            return false;
        }
        EmiTag tag;
        if (!mgrs_chk_access(obj, ACS_WRITE)) {
            if (type_is_protected(attype)) return false;
            emi_clear(tag);
        }
        return true;
    };
    spec.rule = "attr_create";
    spec.rule2 = value ? "attr_set_value" : "";
    spec.rule_args = &rargs;
    spec.dflt = [&] { return am_dflt_attr_create(obj, name, mtx, attype, value); };
    spec.touch_fn = [&] { return am_copying() || am_touch_unless_noupdate(obj, name); };
    spec.audit = spec.rule;
    spec.audit2 = spec.rule2;
    spec.audit_with_rule_args = true;
    return mgrs_run_method(spec);
}

bool am_attr_set_value(CVID obj, std::string_view name, MTXID mtx, const DVAL* value) {
    if (obj == CVID_NULL) return false;
    const bool builtin = am_is_builtin(name);
    if (obj < AM_ROOT_MODEL_END && builtin) {
        EMI_PUSH(EMI_WARNING, MSG_ATTR_ROOT_MODEL);
        return false;
    }
    const RuleArgs rargs = am_rule_args(name);
    const MgrsArg args[] = {MgrsArg::cv(obj), MgrsArg::str(name), MgrsArg::value(value)};
    MgrsMethodSpec spec;
    spec.name = "attr_set_value";
    spec.object = obj;
    spec.args = args;
    spec.prepare = [&](CVID&) { return am_chk_attr_access(obj, name, ACS_WRITE); };
    spec.rule = "attr_set_value";
    spec.rule_args = &rargs;
    spec.state = [&](CVID& lookup) {
        lookup = own_type(obj, name, MSG_ATTR_PUT_UNCREATED);
        return lookup > 0 ? MgrsState::Go : MgrsState::Refuse;
    };
    // The pre-trigger runs before any transaction opens; the post-trigger
    // cannot undo the change.
    spec.pre_trigger = "attr_pre_set_value";
    spec.dflt = [&] { return am_dflt_attr_set_value(obj, name, mtx, value); };
    spec.touch_fn = [&] { return am_copying() || builtin || am_touch_unless_noupdate(obj, name); };
    spec.audit = "attr_set_value";
    spec.audit_with_rule_args = true;
    spec.post_trigger = "attr_post_set_value";
    spec.post_args = args;
    return mgrs_run_method(spec);
}

namespace {

// The sequence of an attribute operation on an attribute the object holds
// itself: access to the attribute, the rule with the attribute's name, and
// hooks on its type. early runs first, inside the transaction.
MgrsMethodSpec own_attr_method(CVID obj, std::string_view name, std::string_view rule,
                               const RuleArgs& rargs, std::span<const MgrsArg> args,
                               std::function<bool()> early) {
    MgrsMethodSpec spec;
    spec.object = obj;
    spec.args = args;
    spec.checks_in_tx = true;
    spec.prepare = [obj, name, early = std::move(early)](CVID&) {
        return early() && am_chk_attr_access(obj, name, ACS_WRITE);
    };
    spec.rule = rule;
    spec.rule_args = &rargs;
    spec.audit = rule;
    spec.audit_with_rule_args = true;
    return spec;
}

// An attribute the object holds itself, not one it inherits (13502).
bool held_here(CVID obj, std::string_view name) {
    CVID holder = am_attr_owner(obj, name);
    if (holder <= 0) return false;
    if (holder != obj) {
        EMI_PUSH(EMI_WARNING, MSG_ATTR_INHERITED, name);
        return false;
    }
    return true;
}

// The held attribute's type, where the hooks are looked up (13506).
MgrsState hooks_on_type(CVID obj, std::string_view name, CVID& lookup) {
    lookup = own_type(obj, name, MSG_ATTR_NOT_FOUND);
    return lookup > 0 ? MgrsState::Go : MgrsState::Refuse;
}

// Renaming and setting the modify time test the holder after the rule.
MgrsState held_attr_type(CVID obj, std::string_view name, CVID& lookup) {
    return held_here(obj, name) ? hooks_on_type(obj, name, lookup) : MgrsState::Refuse;
}

}  // namespace

bool am_attr_delete(CVID obj, std::string_view name, MTXID mtx) {
    (void)mtx;
    if (obj == CVID_NULL) return false;
    const RuleArgs rargs = am_rule_args(name);
    const MgrsArg args[] = {MgrsArg::cv(obj), MgrsArg::str(name)};
    // Deletion tests the holder before the access check.
    MgrsMethodSpec spec = own_attr_method(obj, name, "attr_delete", rargs, args, [&] {
        if (const AmBuiltinAttr* b = am_builtin_attr(name); b && b->always_present) {
            EMI_PUSH(EMI_WARNING, MSG_ATTR_BUILT_IN);
            return false;
        }
        return held_here(obj, name);
    });
    spec.name = "attr_delete";
    spec.state = [&](CVID& lookup) { return hooks_on_type(obj, name, lookup); };
    spec.dflt = [&] { return am_dflt_attr_delete(obj, name); };
    spec.touch_fn = [&] { return am_touch_unless_noupdate(obj, name); };
    return mgrs_run_method(spec);
}

bool am_attr_set_name(CVID obj, std::string_view old_name, std::string_view new_name, MTXID mtx) {
    (void)mtx;
    if (obj == CVID_NULL) return false;
    if (!dbat_valid_name(new_name)) {
        EMI_PUSH(EMI_WARNING, MSG_ATTR_BAD_NAME, new_name);
        return false;
    }
    const RuleArgs rargs = am_rule_args(old_name);
    const MgrsArg args[] = {MgrsArg::cv(obj), MgrsArg::str(old_name), MgrsArg::str(new_name)};
    const CVID touched[] = {obj};
    MgrsMethodSpec spec = own_attr_method(obj, old_name, "attr_modify", rargs, args, [&] {
        if (!am_is_builtin(old_name)) return true;
        EMI_PUSH(EMI_WARNING, MSG_ATTR_BUILT_IN);
        return false;
    });
    spec.name = "attr_set_name";
    spec.state = [&](CVID& lookup) { return held_attr_type(obj, old_name, lookup); };
    spec.dflt = [&] { return am_dflt_attr_set_name(obj, old_name, new_name); };
    spec.touch = touched;
    return mgrs_run_method(spec);
}

bool am_attr_set_mod_time(CVID obj, std::string_view name, std::int32_t time, MTXID mtx) {
    (void)mtx;
    if (obj == CVID_NULL) return false;
    if (am_is_builtin(name)) return cvm_touch(obj);
    const RuleArgs rargs = am_rule_args(name);
    const MgrsArg args[] = {MgrsArg::cv(obj), MgrsArg::str(name), MgrsArg::time(time)};
    const CVID touched[] = {obj};
    MgrsMethodSpec spec =
        own_attr_method(obj, name, "attr_modify", rargs, args, [] { return true; });
    spec.name = "attr_set_modify_time";
    spec.state = [&](CVID& lookup) { return held_attr_type(obj, name, lookup); };
    spec.dflt = [&] { return am_dflt_attr_set_mod_time(obj, name, time); };
    spec.touch = touched;
    return mgrs_run_method(spec);
}

bool am_attr_eval(CVID obj, std::string_view name, MTXID mtx, const DVAL* arguments, DVAL* result) {
    if (obj == CVID_NULL) {
        am_set_void(result, mtx);
        return true;
    }
    if (am_is_builtin(name)) {
        EMI_PUSH(EMI_WARNING, MSG_ATTR_BUILT_IN);
        return false;
    }
    if (!am_chk_attr_access(obj, name, ACS_EVAL)) return false;
    ATREF at = am_find_attr(obj, name, true, MSG_ATTR_NOT_FOUND);
    if (!am_ok_at(at)) return false;
    const AmBuiltinType* bt = am_row_type(at);
    if (bt == nullptr) return false;
    if (!bt->is_method) {
        EMI_PUSH(EMI_WARNING, MSG_ATTR_EVAL_NON_METHOD);
        return false;
    }
    TQCARGS* args = interp_args_create(mtx);
    if (args == nullptr) return false;
    bool ok = arguments == nullptr || !is_init(arguments) || interp_args_add_array(args, arguments);
    ok = ok && am_eval_method(at, name, args, mtx, result);
    interp_args_destroy(args);
    return ok;
}

bool am_attr_compile(CVID obj, std::string_view name, bool force) {
    if (obj == CVID_NULL) return false;
    AmScratch scratch;
    if (!scratch.ok()) return false;
    ATREF at = am_find_attr(obj, name, false, MSG_ATTR_NOT_FOUND);
    if (!am_ok_at(at)) return false;
    return am_compile_method(at, am_mtx(), force) >= 0;
}

bool am_attr_copy(CVID source, const std::vector<std::string>& names, MTXID mtx, CVID target) {
    static constexpr AmCopyOps kChecked = {
        [](CVID obj, std::string_view name, MTXID m, DVAL* result) {
            return am_attr_value(obj, name, true, false, m, result);
        },
        am_attr_set_value, am_attr_create};
    struct CopyingScope {
        CopyingScope() { am_copying() = true; }
        ~CopyingScope() { am_copying() = false; }
    };
    bool ok;
    {
        CopyingScope copying;
        ok = am_copy_values(source, names, mtx, target, kChecked);
    }
    return ok && cvm_touch(target);
}

std::optional<std::vector<std::string>> am_attributes(CVID obj, CVID attype, bool inherit) {
    std::vector<std::string> names;
    if (obj == CVID_NULL) return names;
    names = am_builtin_list(obj, attype);
    auto add_rows = [&](CVID holder) {
        auto rows = dbat_get_attrs(holder, attype);
        if (!rows) return false;
        for (auto& n : *rows)
            if (std::find(names.begin(), names.end(), n) == names.end())
                names.push_back(std::move(n));
        return true;
    };
    if (!add_rows(obj)) return std::nullopt;
    if (inherit) {
        CVID cur = obj;
        for (int depth = 0; depth < 64; ++depth) {
            CVID super = cvm_super_type(cur);
            if (super == CVID_BAD) return std::nullopt;
            if (super == CVID_NULL) break;
            if (!add_rows(super)) return std::nullopt;
            cur = super;
        }
    }
    return names;
}

bool am_change_status_attrs(CVID obj, std::string_view old_status, std::string_view new_status) {
    if (obj == CVID_NULL) return false;
    auto names = am_attributes(obj, 0, false);
    if (!names) return false;
    bool all = true;
    for (const auto& name : *names) {
        if (am_is_builtin(name)) continue;
        ATREF at = am_find_attr(obj, name, true, MSG_ATTR_NOT_FOUND);
        if (!am_ok_at(at)) return false;
        ENTID type = am_attr_type(at);
        if (type <= 0) return false;
        MgrsMethod h = hook(type, "attr_change_status");
        if (h.error()) return false;
        if (!h.found()) continue;
        MgrsArg args[] = {MgrsArg::cv(obj), MgrsArg::str(name), MgrsArg::str(old_status),
                          MgrsArg::str(new_status)};
        if (!run_bool(h, "attr_change_status", args)) {
            EMI_PUSH(EMI_WARNING, MSG_ATTR_STATUS_UPDATE, name);
            all = false;
        }
    }
    return all;
}
