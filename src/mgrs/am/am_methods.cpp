// The compver attribute methods of the virtual machine, and the attribute
// manager's part of the peer table.
#include "mgrs/am/am_internal.h"
#include "mgrs/core/method.h"
#include "mgrs/core/mgrs.h"
#include "tqc/value/dary.h"
#include "tqc/value/dstr.h"

namespace {

// Method indexes of the compver type.
enum CvAttrMethod : int {
    CV_ATTR_EXISTS = 25,
    CV_ATTR_VALUE = 36,
    CV_ATTR_SET_VALUE = 50,
    CV_ATTRIBUTES = 53,
    CV_ATTR_TYPE_CV = 56,
    CV_ATTR_EDIT = 57,
    CV_ATTR_CREATE = 71,
    CV_ATTR_DELETE = 72,
    CV_ATTR_EDIT_TYPE = 73,
    CV_ATTR_EVAL = 78,
    CV_ATTR_MOD_TIME = 80,
    CV_DFLT_ATTR_VALUE = 81,
    CV_DFLT_ATTR_SET_VALUE = 82,
    CV_DFLT_ATTR_CREATE = 83,
    CV_DFLT_ATTR_DELETE = 84,
    CV_DFLT_ATTR_EDIT = 85,
    CV_DFLT_ATTR_MOD_TIME = 87,
    CV_ATTR_FILE = 114,
    CV_DFLT_ATTR_FILE = 115,
    CV_ATTR_DELETE_FILE = 116,
    CV_DFLT_ATTR_DELETE_FILE = 117,
    CV_ATTR_IS_DEPENDENCY = 118,
    CV_ATTR_IS_PROTECTED = 119,
    CV_ATTR_COMPILE = 120,
    CV_ATTR_OWNER = 122,
    CV_ATTR_SET_NAME = 135,
    CV_ATTR_COPY = 136,
    CV_ATTR_STRING = 137,
    CV_DFLT_ATTR_STRING = 138,
    CV_DFLT_ATTR_SET_NAME = 156,
    CV_ATTR_SET_MOD_TIME = 157,
    CV_DFLT_ATTR_SET_MOD_TIME = 158,
    CV_SOURCENAME = 178,
    CV_ATTR_FILE_NAME = 179,
    CV_DFLT_ATTR_FILE_NAME = 180,
    CV_ATTR_CREATE_SETVAL = 185,
    CV_DFLT_ATTR_CREATE_SETVAL = 186,
};

CVID self(const ObjMethodCall& c) {
    return c.object;
}
std::string_view name(const ObjMethodCall& c) {
    return mgrs_arg_text(c, 0);
}
const DVAL* cell(const ObjMethodCall& c, int i) {
    return i < static_cast<int>(c.args.size()) ? c.args[i] : nullptr;
}
bool boolean(ObjMethodCall& c, bool v) {
    c.ival = v ? 1 : 0;
    return true;
}
bool id(ObjMethodCall& c, std::int32_t v) {
    c.ival = v;
    return v != -1;
}

bool m_exists(ObjMethodCall& c) {
    return boolean(c, am_attr_exists(self(c), name(c), mgrs_arg_int(c, 1) != 0));
}
bool m_value(ObjMethodCall& c) {
    return am_attr_value(self(c), name(c), true, false, c.mtx, c.result);
}
bool m_dflt_value(ObjMethodCall& c) {
    return am_dflt_attr_value(self(c), name(c), c.mtx, true, false, c.result);
}
bool m_set_value(ObjMethodCall& c) {
    return boolean(c, am_attr_set_value(self(c), name(c), c.mtx, cell(c, 1)));
}
bool m_dflt_set_value(ObjMethodCall& c) {
    return boolean(c, am_dflt_attr_set_value(self(c), name(c), c.mtx, cell(c, 1)));
}
bool m_attributes(ObjMethodCall& c) {
    auto names = am_attributes(self(c), 0, mgrs_arg_int(c, 0) != 0);
    if (!names) return false;
    c.texts = std::move(*names);
    return true;
}
bool m_type_cv(ObjMethodCall& c) {
    return id(c, am_attr_type_cv(self(c), name(c), true));
}
bool m_create(ObjMethodCall& c) {
    return boolean(c, am_attr_create(self(c), name(c), c.mtx, mgrs_arg_int(c, 1)));
}
bool m_dflt_create(ObjMethodCall& c) {
    return boolean(c, am_dflt_attr_create(self(c), name(c), c.mtx, mgrs_arg_int(c, 1)));
}
bool m_create_setval(ObjMethodCall& c) {
    return boolean(c, am_attr_create(self(c), name(c), c.mtx, mgrs_arg_int(c, 1), cell(c, 2)));
}
bool m_dflt_create_setval(ObjMethodCall& c) {
    return boolean(c, am_dflt_attr_create(self(c), name(c), c.mtx, mgrs_arg_int(c, 1), cell(c, 2)));
}
bool m_delete(ObjMethodCall& c) {
    return boolean(c, am_attr_delete(self(c), name(c), c.mtx));
}
bool m_dflt_delete(ObjMethodCall& c) {
    return boolean(c, am_dflt_attr_delete(self(c), name(c)));
}
bool m_edit_type(ObjMethodCall& c) {
    c.ival = am_attr_edit_type(self(c), name(c));
    return true;
}
bool m_eval(ObjMethodCall& c) {
    return am_attr_eval(self(c), name(c), c.mtx, cell(c, 1), c.result);
}
bool time_result(ObjMethodCall& c, bool ok, const DVAL& t) {
    c.ival = dval_get_ival(&t);
    return ok;
}
bool m_mod_time(ObjMethodCall& c) {
    DVAL t{};
    bool ok = am_attr_mod_time(self(c), name(c), c.mtx, &t);
    return time_result(c, ok, t);
}
bool m_dflt_mod_time(ObjMethodCall& c) {
    DVAL t{};
    bool ok = am_dflt_attr_mod_time(self(c), name(c), &t);
    return time_result(c, ok, t);
}
bool m_is_dependency(ObjMethodCall& c) {
    return boolean(c, am_attr_is_dependency(self(c), name(c)));
}
bool m_is_protected(ObjMethodCall& c) {
    return boolean(c, am_attr_is_protected(self(c), name(c)));
}
bool m_compile(ObjMethodCall& c) {
    return boolean(c, am_attr_compile(self(c), name(c), mgrs_arg_int(c, 1) != 0));
}
bool m_owner(ObjMethodCall& c) {
    return id(c, am_attr_owner(self(c), name(c)));
}
bool m_set_name(ObjMethodCall& c) {
    return boolean(c, am_attr_set_name(self(c), name(c), mgrs_arg_text(c, 1), c.mtx));
}
bool m_dflt_set_name(ObjMethodCall& c) {
    return boolean(c, am_dflt_attr_set_name(self(c), name(c), mgrs_arg_text(c, 1)));
}
bool m_copy(ObjMethodCall& c) {
    // attr_copy(source, names): the object is the target.
    std::vector<std::string> names;
    const DVAL* list = cell(c, 1);
    if (list != nullptr && is_init(list) && dval_get_gnrcbt(list) == BT_ARRAY) {
        const int n = dary_size(list);
        for (int i = 0; i < n; ++i) {
            DVAL* e = dary_get_elem(const_cast<DVAL*>(list), i, false);
            if (e != nullptr && is_init(e) && dval_get_gnrcbt(e) == BT_STRING)
                names.emplace_back(dstr_getstr(e));
        }
    }
    return boolean(c, am_attr_copy(mgrs_arg_int(c, 0), names, c.mtx, self(c)));
}
bool m_string(ObjMethodCall& c) {
    return am_attr_string(self(c), name(c), c.mtx, nullptr, c.result);
}
bool m_dflt_string(ObjMethodCall& c) {
    return am_dflt_attr_string(self(c), name(c), c.mtx, nullptr, c.result);
}
bool m_set_mod_time(ObjMethodCall& c) {
    return boolean(c, am_attr_set_mod_time(self(c), name(c), mgrs_arg_int(c, 1), c.mtx));
}
bool m_dflt_set_mod_time(ObjMethodCall& c) {
    return boolean(c, am_dflt_attr_set_mod_time(self(c), name(c), mgrs_arg_int(c, 1)));
}

bool m_edit(ObjMethodCall& c) {
    return boolean(c, am_attr_edit(self(c), name(c), mgrs_arg_int(c, 1) != 0, c.mtx));
}
bool m_dflt_edit(ObjMethodCall& c) {
    return boolean(c, am_dflt_attr_edit(self(c), name(c), mgrs_arg_int(c, 1) != 0, c.mtx));
}
bool m_file(ObjMethodCall& c) {
    return am_attr_file(self(c), name(c), c.mtx, c.result);
}
bool m_file_name(ObjMethodCall& c) {
    return am_attr_file_name(self(c), name(c), c.mtx, c.result);
}
bool m_sourcename(ObjMethodCall& c) {
    return am_attr_file_name(self(c), "source", c.mtx, c.result);
}
// The defaults have no files.
bool m_dflt_file(ObjMethodCall& c) {
    return mgrs_set_string(c, "");
}
bool m_delete_file(ObjMethodCall& c) {
    return boolean(c, am_attr_delete_file(self(c), name(c), mgrs_arg_text(c, 1)));
}
bool m_dflt_delete_file(ObjMethodCall& c) {
    return boolean(c, true);
}

constexpr ObjMethodEntry kMethods[] = {
    {CV_ATTR_EDIT, m_edit},
    {CV_DFLT_ATTR_EDIT, m_dflt_edit},
    {CV_ATTR_FILE, m_file},
    {CV_DFLT_ATTR_FILE, m_dflt_file},
    {CV_ATTR_DELETE_FILE, m_delete_file},
    {CV_DFLT_ATTR_DELETE_FILE, m_dflt_delete_file},
    {CV_SOURCENAME, m_sourcename},
    {CV_ATTR_FILE_NAME, m_file_name},
    {CV_DFLT_ATTR_FILE_NAME, m_dflt_file},
    {CV_ATTR_EXISTS, m_exists},
    {CV_ATTR_VALUE, m_value},
    {CV_ATTR_SET_VALUE, m_set_value},
    {CV_ATTRIBUTES, m_attributes},
    {CV_ATTR_TYPE_CV, m_type_cv},
    {CV_ATTR_CREATE, m_create},
    {CV_ATTR_DELETE, m_delete},
    {CV_ATTR_EDIT_TYPE, m_edit_type},
    {CV_ATTR_EVAL, m_eval},
    {CV_ATTR_MOD_TIME, m_mod_time},
    {CV_DFLT_ATTR_VALUE, m_dflt_value},
    {CV_DFLT_ATTR_SET_VALUE, m_dflt_set_value},
    {CV_DFLT_ATTR_CREATE, m_dflt_create},
    {CV_DFLT_ATTR_DELETE, m_dflt_delete},
    {CV_DFLT_ATTR_MOD_TIME, m_dflt_mod_time},
    {CV_ATTR_IS_DEPENDENCY, m_is_dependency},
    {CV_ATTR_IS_PROTECTED, m_is_protected},
    {CV_ATTR_COMPILE, m_compile},
    {CV_ATTR_OWNER, m_owner},
    {CV_ATTR_SET_NAME, m_set_name},
    {CV_ATTR_COPY, m_copy},
    {CV_ATTR_STRING, m_string},
    {CV_DFLT_ATTR_STRING, m_dflt_string},
    {CV_DFLT_ATTR_SET_NAME, m_dflt_set_name},
    {CV_ATTR_SET_MOD_TIME, m_set_mod_time},
    {CV_DFLT_ATTR_SET_MOD_TIME, m_dflt_set_mod_time},
    {CV_ATTR_CREATE_SETVAL, m_create_setval},
    {CV_DFLT_ATTR_CREATE_SETVAL, m_dflt_create_setval},
};

// The peer table's forms of the operations.
bool peer_set_value(CVID cv, std::string_view n, const DVAL* value, MTXID mtx) {
    return am_attr_set_value(cv, n, mtx, value);
}
std::optional<std::vector<std::string>> peer_attributes(CVID cv, bool inherit) {
    return am_attributes(cv, 0, inherit);
}
CVID peer_type_cv(CVID cv, std::string_view n) {
    return am_attr_type_cv(cv, n, true);
}
bool peer_create(CVID cv, std::string_view n, CVID attype) {
    AmScratch scratch;
    return scratch.ok() && am_attr_create(cv, n, scratch.mtx(), attype);
}
bool peer_delete(CVID cv, std::string_view n) {
    AmScratch scratch;
    return scratch.ok() && am_attr_delete(cv, n, scratch.mtx());
}
bool peer_copy(CVID from, const std::vector<std::string>& names, CVID to) {
    AmScratch scratch;
    return scratch.ok() && am_attr_copy(from, names, scratch.mtx(), to);
}
bool peer_dflt_copy(CVID from, const std::vector<std::string>& names, CVID to) {
    AmScratch scratch;
    return scratch.ok() && am_dflt_copy_attrs(from, names, scratch.mtx(), to);
}

}  // namespace

void am_install() {
    MgrsPeers& p = mgrs_peers();
    p.find_attr = am_lookup_attr;
    p.find_method = am_lookup_method;
    p.eval_method = am_eval_method;
    p.attr_value = am_attr_value;
    p.attr_set_value = peer_set_value;
    p.attributes = peer_attributes;
    p.is_builtin = am_is_builtin;
    p.attr_type_cv = peer_type_cv;
    p.attr_create = peer_create;
    p.attr_delete = peer_delete;
    p.attr_copy = peer_copy;
    p.dflt_attr_delete = am_dflt_attr_delete;
    p.dflt_copy_attrs = peer_dflt_copy;
    p.change_status_attrs = am_change_status_attrs;
    mgrs_set_uncache(MgrsCache::Am, am_uncache);
    // The peer table may be filled again (tests do); the methods go in once.
    static bool methods_added = false;
    if (!methods_added) mgrs_add_cv_methods(kMethods);
    methods_added = true;
}
