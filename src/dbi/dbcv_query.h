// Version queries: four-part pattern searches and their traversal slots,
// the caller's own compver queries, the structure of projects in the bind
// table, and the binding sites of a version.
//
// Lists come back in a stable order (by id, or the site list's own order);
// nullopt means an SQL error, reported on the error stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dbi/dbcv.h"

// ---- Projects ---------------------------------------------------------------------

// The child bound at the site in the assembly; 0 when none, CVID_BAD on error.
CVID dbcv_fetch_bindings(CVID asm_id, std::int32_t bsid);
CVID dbcv_memo_child(CVID asm_id, std::int32_t bsid);
// The memo of bindings is never filled: these do nothing / give nothing.
void dbcv_memo_set_child(CVID asm_id, std::int32_t bsid, CVID child);
std::optional<IdList> dbcv_memo_bsids(CVID asm_id);
void dbcv_memo_clear();

std::optional<IdList> dbcv_asm_members(CVID asm_id);
// Members that are themselves assemblies.
std::optional<IdList> dbcv_asm_children(CVID asm_id);
// Assemblies holding a binding of the child.
std::optional<IdList> dbcv_asm_parents(CVID child);
// The child of the assembly's top-level binding; 0 when none, CVID_BAD on error.
CVID dbcv_asm_root(CVID asm_id);
std::optional<IdList> dbcv_children(CVID parent, CVID asm_id);
std::optional<IdList> dbcv_parents(CVID child, CVID asm_id);
// The child under parent whose name equals name (not folded); 0 / CVID_BAD.
CVID dbcv_child_by_name(CVID parent, CVID asm_id, std::string_view name);
// 1 when the assembly binds the child; 0 when not and after an error (reported).
int dbcv_is_member(CVID child, CVID asm_id);
std::optional<IdList> dbcv_bound_bsites(CVID child, CVID asm_id);
// The projects bound anywhere in the project's bindings.
std::optional<IdList> dbcv_query_subprojs(CVID project);
// Set the time on every binding of the assembly; need a transaction.
bool dbcv_set_sync_time(CVID asm_id, std::int32_t time);
bool dbcv_set_wa_time(CVID asm_id, std::int32_t time);

// ---- Binding sites and subtypes of a version -----------------------------------------

std::optional<IdList> dbcv_bsites(CVID cvid);
// In the order of the owner's linked site list.
std::optional<IdList> dbcv_ordered_bsites(CVID cvid);
std::optional<IdList> dbcv_tagged_bsites(CVID cvid, std::string_view tag);
// 0 when none or on failure.
int dbcv_bsite_cnt(CVID cvid);
std::optional<IdList> dbcv_subtypes(CVID cvid);

// ---- Searches --------------------------------------------------------------------------

// Versions whose parts match: "" or "*" matches anything, a part with "*"
// or "?" is a pattern, else equality. Rows go into the version cache.
std::optional<IdList> dbcv_query(std::string_view subsystem, std::string_view cvtype,
                                 std::string_view name, std::string_view version);
inline constexpr int DBCV_MAX_TRAVERSALS = 20;
// Opens a traversal over dbcv_query; 0..19, or -1 with 14609 (all busy) or
// after an SQL error.
int dbcv_query_open(std::string_view subsystem, std::string_view cvtype, std::string_view name,
                    std::string_view version);
// The next id, 0 at the end (the slot is then closed); 14600 for a bad slot.
CVID dbcv_query_next(int slot);
// Closes a slot; 14600 and false for a slot that is not open.
bool dbcv_query_close(int slot);
// A complete compver query written by the scripts; from its first "from "
// on it is run read-only through the cache loader. No "from ": empty list.
std::optional<IdList> dbcv_query_cvs(std::string_view query);
