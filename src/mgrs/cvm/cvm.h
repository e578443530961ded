// The component-version manager: names, types and identity of versions,
// creation, derivation, deletion, status changes, relations and structure
// queries, and the compver methods that serve them.
//
// Ids: CVID_NULL (0) is "none" or "not found", CVID_BAD (-1) an error whose
// messages stand on the stack. Boolean operations return false with the
// reasons on the stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbi/bsite.h"
#include "dbi/dbcv.h"
#include "tqc/value/dval.h"
#include "util/mtx.h"

// Kind directories of a model's root.
inline constexpr std::string_view CVM_CVTYPES = "cvtypes";
inline constexpr std::string_view CVM_BSTYPES = "bstypes";
inline constexpr std::string_view CVM_ATTYPES = "attypes";
// Versions 1 to 599 belong to the root model and are never deleted.
inline constexpr CVID CVM_ROOT_MODEL_LAST = 599;

// Registers the compver operations of this manager (mgrs_add_cv_methods)
// and its cache (mgrs_set_uncache).
void cvm_install();

// ---- Names, types and identity -------------------------------------------------

CVID cvm_identify(std::string_view subsystem, std::string_view cvtype, std::string_view name,
                  std::string_view version);
// Splits at the first three "/"; fewer gives 0.
CVID cvm_identify_fullname(std::string_view text);
bool cvm_exists(CVID cv);
// "subsystem/cvtype/name/version"; nullopt when the version has no row.
std::optional<std::string> cvm_fullname(CVID cv);
CVID cvm_type_cv(CVID cv);
CVID cvm_model(CVID cv);
// The name part of the version's type object; nullopt when none.
std::optional<std::string> cvm_type_name(CVID cv);
bool cvm_is_asm(CVID cv);
bool cvm_is_model(CVID cv);
// True for the three meta types (TQ/cvtype/{attype,bstype,cvtype}/1).
bool cvm_is_meta_type(CVID cv);
// A version's type object, or a type object's super type; 0 for a meta
// type, a null version or none; -1 on error.
CVID cvm_super_type(CVID cv);
// The type of that name in the model's kind directory; 0 when not found,
// -1 on error.
CVID cvm_type_by_name(CVID model, std::string_view kind, std::string_view name);
// The types of a kind in a model; nullopt after 7209 / 7202 or an error.
std::optional<IdList> cvm_model_types(CVID model, std::string_view kind);
// The built-in attribute cvtype was set: the version's type link follows.
bool cvm_set_cvtype(CVID cv, std::string_view type_name);
// The built-in attribute super_type of a type object ("" clears it).
bool cvm_set_super_type(CVID type, std::string_view super_name);
// Carries the assembly flag from s (0: false) down the type hierarchy.
bool cvm_propagate_asm(CVID type, CVID super);
// Judges a change of a built-in attribute before it is stored; the
// change_builtin method may replace *value (its heap part in mtx).
bool cvm_change_builtin(CVID cv, std::string_view attr, DVAL* value, MTXID mtx);
// The user on whose behalf the engine works: the owner of new versions.
std::string cvm_user_name();
// objectname / displayname through the type's methods; "" after messages.
std::string cvm_objectname(CVID cv);
std::string cvm_displayname(CVID cv);

// ---- Creation, derivation, deletion ------------------------------------------------

CVID cvm_create(std::string_view subsystem, std::string_view cvtype, std::string_view name,
                std::string_view version, CVID model);
CVID cvm_dflt_create(std::string_view subsystem, std::string_view cvtype, std::string_view name,
                     std::string_view version, CVID model);
CVID cvm_derive(CVID source, CVID model, std::string_view subsystem, std::string_view cvtype,
                std::string_view name, std::string_view version, bool link);
CVID cvm_dflt_derive(CVID source, CVID model, std::string_view subsystem, std::string_view cvtype,
                     std::string_view name, std::string_view version, bool link);
// What every derivation gets after its commit: the first status, cleared
// attributes and the method-level copy of the rest.
bool cvm_derive_defaults(CVID created, CVID source);
bool cvm_delete(CVID cv);
bool cvm_dflt_delete(CVID cv);
bool cvm_unrelate_all(CVID cv);
// Flags: 1 attributes, 4 binding sites.
bool cvm_copy_parts(CVID source, CVID target, int flags);
// The lines of a word-list attribute of the type (one name per line).
std::vector<std::string> cvm_attr_words(CVID type, std::string_view attr);
void cvm_prune_names(std::vector<std::string>& names, const std::vector<std::string>& prune);

// ---- Status ---------------------------------------------------------------------------

bool cvm_set_status(CVID cv, std::string_view status);
bool cvm_dflt_set_status(CVID cv, std::string_view status);

// ---- Relations -----------------------------------------------------------------------

bool cvm_relate(CVID from, std::string_view name, CVID to);
bool cvm_unrelate(CVID from, std::string_view name, CVID to);
bool cvm_dflt_relate(CVID from, std::string_view name, CVID to);
bool cvm_dflt_unrelate(CVID from, std::string_view name, CVID to);
bool cvm_relate_nomodtime(CVID from, std::string_view name, CVID to);
bool cvm_unrelate_nomodtime(CVID from, std::string_view name, CVID to);
bool cvm_add_predecessor(CVID successor, CVID predecessor);
bool cvm_delete_predecessor(CVID successor, CVID predecessor);
bool cvm_derive_successor(CVID created, CVID source);
bool cvm_set_relation_create_time(CVID from, std::string_view name, CVID to, std::int32_t time);

// ---- Structure and properties ----------------------------------------------------------

// Sets the modify time to now in a nested transaction.
bool cvm_touch(CVID cv);
CVID cvm_child_by_name(CVID parent, CVID asm_id, std::string_view name);
CVID cvm_asm_root(CVID asm_id);
std::optional<IdList> cvm_children(CVID parent, CVID asm_id);
std::optional<IdList> cvm_binding_sites(CVID cv);
std::optional<IdList> cvm_ordered_bsites(CVID cv);
std::optional<IdList> cvm_asm_members(CVID asm_id);
// Stores any value as its serialised text; event 10; no access check.
bool cvm_set_ui_info(CVID cv, const DVAL* value);
