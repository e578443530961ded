// What the files of the attribute manager share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mgrs/am/am.h"
#include "mgrs/core/method.h"
#include "mgrs/core/peers.h"

// The manager's long-lived context; MTXID_BAD when it cannot be opened.
MTXID am_mtx();
// A child of the manager's context, closed on scope exit.
class AmScratch {
public:
    AmScratch();
    AmScratch(const AmScratch&) = delete;
    AmScratch& operator=(const AmScratch&) = delete;
    ~AmScratch();
    bool ok() const { return mtx_ != MTXID_BAD; }
    MTXID mtx() const { return mtx_; }

private:
    MTXID mtx_;
};

// Makes the cell an initialised generic holding nothing (void).
void am_set_void(DVAL* cell, MTXID mtx);
// True for an initialised generic cell holding a value of type bt.
bool am_is_generic_of(const DVAL* cell, int bt);
// The built-in attribute with its type objects resolved; nullptr when the
// name is not built-in or the built-in model cannot be resolved.
const AmBuiltinAttr* am_builtin_resolved(std::string_view name);
// The type object of a built-in attribute; ENTID_BAD when unresolved.
ENTID am_builtin_attype(const AmBuiltinAttr& attr);
// Clears is_product or release; false for any other built-in.
bool am_builtin_clear(CVID obj, const AmBuiltinAttr& attr);

// Drops the cached lookups of one attribute name: a change of an attribute
// affects only lookups of its own name (super_type: of every name).
void am_uncache_name(std::string_view name);
// Set while am_attr_copy runs: the copied values do not touch the target.
bool& am_copying();
// The attribute operations a copy goes through: the checked ones or the
// defaults. value reads with inheritance and without evaluation.
struct AmCopyOps {
    bool (*value)(CVID obj, std::string_view name, MTXID mtx, DVAL* result);
    bool (*set)(CVID obj, std::string_view name, MTXID mtx, const DVAL* value);
    bool (*create)(CVID obj, std::string_view name, MTXID mtx, CVID attype, const DVAL* value);
};
// Copies each named attribute that holds a value from source to target (set
// where target has it, created otherwise), in a child of mtx; stops at the
// first failure. Touching the target is the caller's. False for a null object.
bool am_copy_values(CVID source, const std::vector<std::string>& names, MTXID mtx, CVID target,
                    const AmCopyOps& ops);
// Touches the object unless the model's or the type's noupdate_attrs
// lists the attribute.
bool am_touch_unless_noupdate(CVID obj, std::string_view name);
// The access check of attribute operations (unprotected attributes pass).
bool am_chk_attr_access(CVID obj, std::string_view name, int mode);
// The rule arguments {"attribute": name}.
RuleArgs am_rule_args(std::string_view name);
// The object's full name for messages.
std::string am_fullname(CVID obj);

// True for a row that was found (neither ATREF_BAD nor ATREF_NULL).
inline bool am_ok_at(ATREF at) {
    return at != ATREF_BAD && at != ATREF_NULL;
}
// am_lookup_attr that also pushes missing_msg (the name, the object's full
// name) when the object holds, or inherits, no such attribute.
ATREF am_find_attr(CVID obj, std::string_view name, bool inherit, int missing_msg);
// The attribute type of an attribute the object holds or inherits; 0 after
// 13506 or an error.
CVID am_inherited_type(CVID obj, std::string_view name);
// The hook of that name on that attribute's type; an error when the type
// cannot be found.
MgrsMethod am_type_hook(CVID obj, std::string_view name, std::string_view hook);
// The nearest built-in type of an attribute row; nullptr on failure.
const AmBuiltinType* am_row_type(ATREF at);

// The newest change of a super type on the chain from a method attribute's
// type to the built-in method type (0 when none): a method's value must be
// newer to run, and is stored so.
std::int32_t am_method_type_time(ENTID type);
