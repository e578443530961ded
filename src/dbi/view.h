// The single-call queries of the user interfaces: the project browse of one
// directory (children, their sites, chosen attributes as texts, the still
// empty sites), per-child site counts and bind times, distinct names,
// versions and subsystems for choosers, the next instance number and the
// attribute browse of a set of versions. nullopt (or false, -1) means an SQL
// error, reported on the error stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbi/dbcv.h"

// The name of a status code; registered by the program (the default is the
// code's decimal text).
using DbcvStatusNamer = std::string (*)(int code);
void dbcv_set_status_namer(DbcvStatusNamer namer);

// (child, number of its binding sites) per child bound under parent.
std::optional<std::vector<std::pair<CVID, std::int32_t>>> dbcv_children_bs_count_ary(CVID asm_id,
                                                                                     CVID parent);

struct BindTimeRow {
    std::string name;
    CVID child = 0;
    std::int32_t time = 0;
    bool operator==(const BindTimeRow&) const = default;
};
std::optional<std::vector<BindTimeRow>> dbcv_children_bindtime_ary(CVID asm_id, CVID parent);

// The project browse of parent in the assembly (parent 0: the top level).
// The attribute names are "status", "create_time", "modify_time", "owner",
// "is_asm", "subsystem", "cvtype", "name", "version", "release",
// "is_product", "created_in_is_local_dbid" and "modifiable_in_is_local_dbid";
// any other name gives false without a message. The results stay until the
// next browse: the children, the binding sites (the empty ones first, then
// those of the children in order) and one row of texts per child.
bool dbcv_bsites_bindings_attrs(CVID asm_id, CVID parent, const std::vector<std::string>& names);
const IdList& dbcv_bsites_bindings_attrs_getcvs();
const IdList& dbcv_bsites_bindings_attrs_getbsites();
const std::vector<std::vector<std::string>>& dbcv_bsites_bindings_attrs_getattrs();

// Distinct values in order; an empty filter adds nothing. Names are folded.
std::optional<std::vector<std::string>> dbcv_get_uniq_projnames(std::string_view owner,
                                                                std::string_view status);
std::optional<std::vector<std::string>> dbcv_get_uniq_versions(std::string_view subsystem,
                                                               std::string_view cvtype,
                                                               std::string_view name,
                                                               std::string_view owner,
                                                               std::string_view status);
std::optional<std::vector<std::string>> dbcv_get_uniq_subsystems(std::string_view cvtype,
                                                                 std::string_view name);
// The largest n of the subsystems "<prefix>n" of (cvtype, name), 0 when
// none, -1 on an error.
int dbcv_get_max_instance(std::string_view cvtype, std::string_view name, std::string_view prefix);

struct PtsRow {
    CVID id = 0;
    std::string name;  // without its first strlen(cvtype) characters
    std::string text;  // the attribute's serialised value
    bool operator==(const PtsRow&) const = default;
};
// The versions of a script's subquery (one read-only select of ids) with
// their attribute atname; nullopt on an error or a subquery that is not one
// select.
std::optional<std::vector<PtsRow>> dbcv_pts_browse_query(std::string_view subquery,
                                                         std::string_view cvtype,
                                                         std::string_view atname);

// Sets the local keys of "created_in" and "modifiable_in" for the local
// database id; returns the second (-1 until set).
std::int32_t dbcv_set_local_dbid(std::string_view id);
