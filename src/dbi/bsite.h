// Binding sites (table bsite) and bindings (table bind).
//
// The sites of one owner form a list kept by next links: has_next_bs is the
// next site's id, a negative number ends the list (a fresh one for every
// write). A binding says which child is bound at a site inside an assembly
// and under which parent. Writes need an open engine transaction (an
// assertion) and report SQL failures under their own names. Error values:
// -1 for ids where the contract says so, nullopt for texts and lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbi/dbcv.h"

using BSID = std::int32_t;

struct BsiteRow {
    BSID id = 0;
    CVID type = 0;
    std::string info;
};

struct BindingRecord {
    CVID parent = 0;
    CVID child = 0;
    BSID bsite = 0;
    std::int32_t time = 0;
    bool operator==(const BindingRecord&) const = default;
};

// A fresh list end: a negative pseudo-random number.
std::int32_t dbbs_end_marker();

// Creates a site of owner and links it before next (at the end when next is
// 0); the new id, 0 on failure.
BSID dbbs_create(CVID owner, CVID type, std::string_view tag, BSID next);
// As dbbs_create with the descriptor. Without relink and with next above 0
// the row is stored pointing at next and no other row changes (for callers
// that create a whole list in order).
BSID dbbs_qcreate(CVID owner, CVID type, std::string_view tag, BSID next, std::string_view info,
                  bool relink);
// Unlinks and deletes the site.
bool dbbs_delete(BSID id);
// Links id into owner's list before next (append when next is 0 or id).
bool dbbs_insert(BSID id, BSID next, CVID owner);
// Unlinks id from its list (it keeps a fresh end marker).
bool dbbs_remove(BSID id);
// Moves id before next in its owner's list (to the end when next is 0).
bool dbbs_set_next(BSID id, BSID next);

// The next site, 0 after the last one (and when there is no such site).
BSID dbbs_next(BSID id);
// The previous site, 0 before the first, -1 on an SQL error.
BSID dbbs_prev(BSID id);
// The owner's last site; 0 when it has none, -1 on an SQL error.
BSID dbbs_last(CVID owner);
CVID dbbs_owner(BSID id);  // 0 when none, -1 on an SQL error
CVID dbbs_type(BSID id);   // 0 when none, -1 on an SQL error
std::optional<std::string> dbbs_tag(BSID id);
std::optional<std::string> dbbs_descriptor(BSID id);
std::optional<std::string> dbbs_ui_info(BSID id);
bool dbbs_set_tag(BSID id, std::string_view tag);
bool dbbs_set_ui_info(BSID id, std::string_view text);
// The descriptor needs three "/"-separated fields; the third is stored
// case-folded. Fewer fields: false, nothing stored.
bool dbbs_set_descriptor(BSID id, std::string_view text);

// The owner's sites in id order.
std::optional<std::vector<BsiteRow>> dbbs_bsites(CVID owner);
// The owner's site ids, in list order when ordered, else in id order.
std::optional<IdList> dbbs_fetch_cv_bsites(CVID owner, bool ordered);
// The sites whose descriptor matches the pattern ("*" and "?" wildcards).
std::optional<IdList> dbbs_query_bsites(std::string_view pattern);
// The pattern first/second/third, each empty part "*".
std::optional<IdList> dbbs_identify_patn(std::string_view first, std::string_view second,
                                         std::string_view third);
std::optional<IdList> dbbs_bsites_by_cvtype(std::string_view cvtype);

bool dbbs_bind(BSID bsite, CVID asm_id, CVID parent, CVID child);
bool dbbs_unbind(BSID bsite, CVID asm_id);
bool dbbs_is_bound(BSID bsite, CVID asm_id);
bool dbbs_update_binding_child(CVID asm_id, BSID bsite, CVID child);
bool dbbs_update_binding_parent(CVID asm_id, BSID bsite, CVID parent, BSID new_bsite,
                                std::int32_t time);
// The child bound at the site in the assembly; 0 when none, -1 on an error.
CVID dbbs_bound_child(BSID bsite, CVID asm_id);
std::optional<IdList> dbbs_bound_asms(BSID bsite);
// The assembly's bindings, by parent when sorted (else by site).
std::optional<std::vector<BindingRecord>> dbbs_bindings(CVID asm_id, bool sorted);
// The bindings under one parent, by site.
std::optional<std::vector<BindingRecord>> dbbs_cv_bindings(CVID asm_id, CVID parent);
bool dbbs_put_bindings(CVID asm_id, const std::vector<BindingRecord>& records);
// The bindings of the version's subtree in the assembly, then those that
// bind the version itself; the whole assembly for its root. nullopt on an
// error (14800 for a site bound twice to different children).
std::optional<std::vector<BindingRecord>> dbbs_fetch_cv_bindings(CVID asm_id, CVID version);

// Binding times: 0 when there is no row (bind time); -1 with 14803 (no row),
// 14805 or 14804 (NULL) for the sync and work-area times; -1 on an error.
std::int32_t dbbs_get_bind_time(BSID bsite, CVID asm_id);
std::int32_t dbbs_get_sync_time(BSID bsite, CVID asm_id);
std::int32_t dbbs_get_wa_time(BSID bsite, CVID asm_id);
bool dbbs_set_bind_time(BSID bsite, CVID asm_id, std::int32_t time);
bool dbbs_set_sync_time(BSID bsite, CVID asm_id, std::int32_t time);
bool dbbs_set_wa_time(BSID bsite, CVID asm_id, std::int32_t time);

// One binding site as the cache keeps it; the pointer stays valid until
// its slot is reused or the cache is emptied.
struct BsInfo {
    bool in_use = false;
    BSID id = 0;
    std::string tag, info, ui_info;
    CVID owner = 0;
    CVID type = 0;
    std::int32_t next = 0;
};
// The cached site; on a miss with fetch set it is read from the database.
// nullptr when it is not cached (and, with fetch, has no row or a read
// failed, reported).
BsInfo* dbbs_cache_find(BSID id, bool fetch);
// The fields of a cached site that change by text.
enum class BsField : int { Tag = 0, Info = 1, UiInfo = 2 };
// Writes a changed field into the cached site; an uncached site is left
// to the next read.
void dbbs_cache_update(BsField field, BSID id, std::string_view text);
// Empties the binding-site cache (0) or drops one site.
void dbbs_cache_clear(BSID id);
// For tests: whether the site is cached.
bool dbbs_cache_holds(BSID id);
