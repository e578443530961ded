// The attribute manager: typed, named attributes of versions.
//
// Every operation checks access and the security rules, finds the
// attribute (on the object, then along its type and super types), runs the
// hook of its attribute TYPE (a method attribute named like the operation)
// or the built-in default, touches the object unless the model's
// noupdate_attrs lists the name, audits and commits. The twelve built-in
// attributes (create_time ... version) are columns of the version record and
// are answered from it first.
//
// Results: true for success; false with the reasons on the error stack.
// Values are generic cells whose heap part lives in the given context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbi/attr.h"
#include "dbi/dbcv.h"
#include "tqc/value/dval.h"
#include "util/mtx.h"

struct TQCARGS;

using ENTID = std::int32_t;
inline constexpr ENTID ENTID_NULL = 0;
inline constexpr ENTID ENTID_BAD = -1;

// Objects of the root model have ids below this.
inline constexpr CVID AM_ROOT_MODEL_END = 500;

// Fills the attribute manager's part of the managers' peer table, registers
// its cache and its compver methods.
void am_install();

// ---- lookup (inheritance along the super-type chain, cached) ------------------------

// The attribute on the object, else (with inherit) on its type and super
// types, nearest first. ATREF_NULL when none, ATREF_BAD on an error.
ATREF am_lookup_attr(CVID obj, std::string_view name, bool inherit);
// A method attribute (nearest built-in type tqc_method) of that name; an
// attribute of that name of another type hides the methods above it.
ATREF am_lookup_method(CVID obj, std::string_view name);
inline ATREF am_find_attr(CVID obj, std::string_view name, bool inherit) {
    return am_lookup_attr(obj, name, inherit);
}
inline ATREF am_find_method(CVID obj, std::string_view name) {
    return am_lookup_method(obj, name);
}
// Empties the lookup cache.
void am_uncache();

// Runs a method attribute's function of that name; the result lands in
// result (heap part in mtx). 13703 when its source does not compile.
bool am_eval_method(ATREF at, std::string_view method, TQCARGS* args, MTXID mtx, DVAL* result);
// The method's boolean; false also on failure, 13505 for another type.
bool am_eval_method_bool(ATREF at, std::string_view method, TQCARGS* args, MTXID mtx);

// ---- operations behind the compver attribute methods -----------------------------------

// The value (void when no such attribute); eval runs a method attribute.
bool am_attr_value(CVID obj, std::string_view name, bool inherit, bool eval, MTXID mtx,
                   DVAL* result);
bool am_attr_exists(CVID obj, std::string_view name, bool inherit);
// The text of the value (given, or read) as a string value.
bool am_attr_string(CVID obj, std::string_view name, MTXID mtx, const DVAL* value, DVAL* result);
// The holder of the attribute: 0 when absent (13506), -1 on error.
CVID am_attr_owner(CVID obj, std::string_view name);
// The attribute type: 0 when absent, -1 on error.
CVID am_attr_type_cv(CVID obj, std::string_view name, bool inherit);
bool am_attr_is_dependency(CVID obj, std::string_view name);
bool am_attr_is_protected(CVID obj, std::string_view name);
int am_attr_edit_type(CVID obj, std::string_view name);
bool am_attr_mod_time(CVID obj, std::string_view name, MTXID mtx, DVAL* result);
bool am_attr_eval(CVID obj, std::string_view name, MTXID mtx, const DVAL* arguments, DVAL* result);
bool am_attr_create(CVID obj, std::string_view name, MTXID mtx, CVID attype,
                    const DVAL* value = nullptr);
bool am_attr_set_value(CVID obj, std::string_view name, MTXID mtx, const DVAL* value);
bool am_attr_delete(CVID obj, std::string_view name, MTXID mtx);
bool am_attr_set_name(CVID obj, std::string_view old_name, std::string_view new_name, MTXID mtx);
bool am_attr_set_mod_time(CVID obj, std::string_view name, std::int32_t time, MTXID mtx);
bool am_attr_compile(CVID obj, std::string_view name, bool force);
// Starts the engine library's editor (eisattr.Eattr_start_edit); its boolean.
bool am_attr_edit(CVID obj, std::string_view name, bool writable, MTXID mtx);
bool am_dflt_attr_edit(CVID obj, std::string_view name, bool writable, MTXID mtx);
// The file of an attribute and its name, from the type's hooks; "" without
// one.
bool am_attr_file(CVID obj, std::string_view name, MTXID mtx, DVAL* result);
bool am_attr_file_name(CVID obj, std::string_view name, MTXID mtx, DVAL* result);
// The type's attr_delete_file hook; success without one.
bool am_attr_delete_file(CVID obj, std::string_view name, std::string_view file);
// Copies the named attributes of source onto target (void values skipped),
// touching target once.
bool am_attr_copy(CVID source, const std::vector<std::string>& names, MTXID mtx, CVID target);
// The built-in names that exist for the object, then its own attribute
// names (and, with inherit, those of its super types); nullopt on error.
std::optional<std::vector<std::string>> am_attributes(CVID obj, CVID attype, bool inherit);
// Lets every attribute's attr_change_status hook judge a status change; one
// 13509 per refusing attribute.
bool am_change_status_attrs(CVID obj, std::string_view old_status, std::string_view new_status);

// ---- defaults (no checks, no hooks) -------------------------------------------------------

bool am_dflt_attr_value(CVID obj, std::string_view name, MTXID mtx, bool inherit, bool eval,
                        DVAL* result);
bool am_dflt_attr_create(CVID obj, std::string_view name, MTXID mtx, CVID attype,
                         const DVAL* value = nullptr);
bool am_dflt_attr_set_value(CVID obj, std::string_view name, MTXID mtx, const DVAL* value);
bool am_dflt_attr_delete(CVID obj, std::string_view name);
bool am_dflt_attr_set_name(CVID obj, std::string_view old_name, std::string_view new_name);
bool am_dflt_attr_set_mod_time(CVID obj, std::string_view name, std::int32_t time);
bool am_dflt_attr_mod_time(CVID obj, std::string_view name, DVAL* result);
bool am_dflt_attr_string(CVID obj, std::string_view name, MTXID mtx, const DVAL* value,
                         DVAL* result);
bool am_dflt_attr_string_to_at(CVID obj, std::string_view name, MTXID mtx, const DVAL* text,
                               DVAL* result);
bool am_dflt_copy_attrs(CVID source, const std::vector<std::string>& names, MTXID mtx, CVID target);

// ---- built-in attributes and types -----------------------------------------------------------

enum class AmBuiltin : int {
    CreateTime = 0,
    Cvtype = 1,
    IsAsm = 2,
    IsModel = 3,
    IsProduct = 4,
    ModifyTime = 5,
    Name = 6,
    Owner = 7,
    Release = 8,
    Status = 9,
    Subsystem = 10,
    Version = 11,
};

struct AmBuiltinType {
    const char* name;
    int base_type;  // BaseType of the values
    bool is_dependency;
    bool is_protected;
    bool is_method;
    int edit_type;
    ENTID attype = ENTID_NULL;  // resolved on first use
};

struct AmBuiltinAttr {
    const char* name;
    AmBuiltin code;
    bool readonly;
    const char* type_name;
    ENTID attype = ENTID_NULL;  // resolved on first use
    bool always_present;
};

// The built-in attribute of that exact name, nullptr when none.
const AmBuiltinAttr* am_builtin_attr(std::string_view name);
bool am_is_builtin(std::string_view name);
// The built-in type whose object is exactly attype; nullptr when none.
const AmBuiltinType* am_builtin_type(ENTID attype);
// The built-in type of attype or of its nearest super type; nullptr (13700
// when the chain ends) otherwise.
const AmBuiltinType* am_builtin_type_of(ENTID attype);
// The object's value of a built-in (generic; void for an unset is_product
// or a missing release).
bool am_builtin_value(CVID obj, const AmBuiltinAttr& attr, MTXID mtx, DVAL* result);
bool am_builtin_exists(CVID obj, const AmBuiltinAttr& attr);
// Stores a built-in through the version layer, with its checks.
bool am_set_builtin(CVID obj, const AmBuiltinAttr& attr, const DVAL* value, MTXID mtx);
// The built-in names (existing for obj unless 0, of type attype unless 0).
std::vector<std::string> am_builtin_list(CVID obj, ENTID attype);
int am_edit_type(CVID obj, std::string_view name);
// The attribute type of an attribute row; -1 on error.
ENTID am_attr_type(ATREF at);
// Compiles (or loads the stored form of) a method attribute; the module
// index, -1 when none.
int am_compile_method(ATREF at, MTXID mtx, bool force);
