// Editing attribute values through the engine library's editor, and the
// file operations of attributes (the built-in defaults have no files).
#include "emi/emi.h"
#include "mgrs/am/am_internal.h"
#include "mgrs/core/method.h"
#include "mgrs/core/peers.h"
#include "tqc/exec/embed.h"
#include "tqc/value/dstr.h"

namespace {

// The read checks of the file operations: read access and attr_value.
bool read_checks(CVID obj, std::string_view name) {
    return am_chk_attr_access(obj, name, ACS_READ) &&
           mgrs_chk_secur("attr_value", obj, am_rule_args(name));
}

// attr_file and attr_file_name: a string from the type's hook, else "".
bool file_text(CVID obj, std::string_view name, std::string_view hook_name, MTXID mtx,
               DVAL* result) {
    if (!dstr_new_value(mtx, result, "")) return false;
    if (obj == CVID_NULL) return false;
    if (!read_checks(obj, name)) return false;
    if (!am_is_builtin(name) || hook_name == "attr_file_name") {
        CVID type =
            am_is_builtin(name) ? am_attr_type_cv(obj, name, true) : am_inherited_type(obj, name);
        if (type <= 0) return false;
        MgrsMethod h = mgrs_find_method(type, hook_name);
        if (h.error()) return false;
        if (h.found()) {
            MgrsArg args[] = {MgrsArg::cv(obj), MgrsArg::str(name)};
            if (!mgrs_eval(h, hook_name, args, mtx, result)) return false;
            if (!is_init(result) || dval_get_gnrcbt(result) != BT_STRING) {
                EMI_PUSH(EMI_WARNING, MSG_ATTR_METHOD_TYPE, hook_name);
                return false;
            }
        }
    }
    return mgrs_audit("attr_value", obj, am_rule_args(name));
}

}  // namespace

bool am_dflt_attr_edit(CVID obj, std::string_view name, bool writable, MTXID mtx) {
    DVAL value{};
    if (!am_attr_value(obj, name, false, false, mtx, &value)) return false;
    if (dval_get_gnrcbt(&value) == BT_VOID) {
        EMI_PUSH(EMI_WARNING, MSG_AEDIT_CANNOT_EDIT, name);
        return false;
    }
    int edit_type = am_attr_edit_type(obj, name);
    if (edit_type == 0) {
        EMI_PUSH(EMI_WARNING, MSG_AEDIT_NO_EDIT_TYPE, name);
        return false;
    }
    std::int32_t ok = 0;
    if (!interp_callf(&ok, BT_BOOLEAN, "eisattr", "Eattr_start_edit",
                      {CallfArg(obj, BT_CV), CallfArg(name), CallfArg(edit_type),
                       CallfArg(writable), CallfArg(&value)}))
        return false;
    return ok != 0;
}

bool am_attr_edit(CVID obj, std::string_view name, bool writable, MTXID mtx) {
    if (obj == CVID_NULL) return false;
    const RuleArgs rargs = am_rule_args(name);
    if (writable && (!am_chk_attr_access(obj, name, ACS_WRITE) ||
                     !mgrs_chk_secur("attr_set_value", obj, rargs)))
        return false;
    bool ok;
    if (am_is_builtin(name)) {
        ok = am_dflt_attr_edit(obj, name, writable, mtx);
    } else {
        if (!writable && !read_checks(obj, name)) return false;
        MgrsMethod h = am_type_hook(obj, name, "attr_edit");
        if (h.error()) return false;
        if (h.found()) {
            MgrsArg args[] = {MgrsArg::cv(obj), MgrsArg::str(name), MgrsArg::boolean(writable)};
            ok = mgrs_eval_bool(h, "attr_edit", args).value_or(false);
        } else {
            ok = am_dflt_attr_edit(obj, name, writable, mtx);
        }
    }
    if (!ok) return false;
    return mgrs_audit("attr_set_value", obj, rargs);
}

bool am_attr_file(CVID obj, std::string_view name, MTXID mtx, DVAL* result) {
    return file_text(obj, name, "attr_file", mtx, result);
}

bool am_attr_file_name(CVID obj, std::string_view name, MTXID mtx, DVAL* result) {
    return file_text(obj, name, "attr_file_name", mtx, result);
}

bool am_attr_delete_file(CVID obj, std::string_view name, std::string_view file) {
    if (obj == CVID_NULL) return false;
    if (am_is_builtin(name)) return true;
    if (!am_chk_attr_access(obj, name, ACS_READ)) return false;
    MgrsMethod h = am_type_hook(obj, name, "attr_delete_file");
    if (h.error()) return false;
    if (!h.found()) return true;
    MgrsArg args[] = {MgrsArg::cv(obj), MgrsArg::str(name), MgrsArg::str(file)};
    return mgrs_eval_bool(h, "attr_delete_file", args).value_or(false);
}
