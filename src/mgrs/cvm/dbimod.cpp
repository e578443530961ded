// The C-call module "dbi". Each entry is one line of the table: the binding
// checks the count and kinds of its arguments and calls one operation.
#include "mgrs/cvm/dbimod.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "dbi/accattr.h"
#include "dbi/acckey.h"
#include "dbi/attr.h"
#include "dbi/bsite.h"
#include "dbi/dbcv_query.h"
#include "dbi/dbs.h"
#include "dbi/relation.h"
#include "dbi/view.h"
#include "dbutil/dbu.h"
#include "emi/emi.h"
#include "mgrs/core/mgrs.h"
#include "mgrs/core/peers.h"
#include "tqc/exec/ccall.h"

namespace {

using Ints = std::span<const std::int32_t>;
using Texts = std::span<const char* const>;

std::vector<std::string> texts_of(Texts t) {
    return {t.begin(), t.end()};
}
IdList ids_of(Ints v) {
    IdList ids(v.begin(), v.end());
    while (!ids.empty() && ids.back() == 0) ids.pop_back();  // a zero-terminated list
    return ids;
}

// A list entry whose query failed fails the Taqen call (the query's
// messages are on the stack); it never hands back a null list.
bool list_failed = false;
template <class T>
T or_fail(std::optional<T> list) {
    if (!list) {
        list_failed = true;
        return T{};
    }
    return std::move(*list);
}
template <auto Fn>
bool list_entry(CCALLREC& rec, std::span<const CcallArg> args) {
    list_failed = false;
    return ccall_bind<Fn>()(rec, args) && !list_failed;
}

std::int32_t Dbi_init(std::string_view path) {
    return dbs_init(path) ? 1 : 0;
}
std::int32_t Dbi_open(std::string_view path) {
    mgrs_reset_event_filter();
    return dbs_open(path) ? 1 : 0;
}
std::int32_t Dbi_close() {
    return dbs_close() ? 1 : 0;
}
// A Taqen program's transaction takes the write lock at its first write;
// one that knows it writes asks for the lock at once, so that the checks it
// makes before its first write read what the others committed last.
std::int32_t Dbi_start_tx() {
    return mgrs_start_tx(false);
}
std::int32_t Dbi_start_write_tx() {
    return mgrs_start_tx(true);
}
std::int32_t Dbi_commit_tx(std::int32_t handle) {
    return mgrs_commit_tx(handle) ? 1 : 0;
}
std::int32_t Dbi_cancel_tx(std::int32_t handle) {
    return mgrs_cancel_tx(handle) ? 1 : 0;
}
void Dbi_uncache() {
    mgrs_uncache();
}
std::vector<std::int32_t> Dbi_query_cvs(std::string_view query) {
    return or_fail(dbcv_query_cvs(query));
}
std::vector<std::int32_t> Dbi_query_subprojs(std::int32_t project) {
    return or_fail(dbcv_query_subprojs(project));
}
std::int32_t Dbi_cache_cvs(Ints ids) {
    return dbcv_cache_cvs(ids_of(ids)) ? 1 : 0;
}
std::vector<std::string> Dbi_query_relationships(std::int32_t from, std::int32_t to,
                                                 std::string_view name) {
    std::vector<std::string> out;
    auto rows = dbre_query_relationships(from, to, name);
    if (!rows) {
        list_failed = true;
        return out;
    }
    for (const RelateRow& r : *rows) {
        out.push_back(std::to_string(r.from));
        out.push_back(std::to_string(r.to));
        out.push_back(r.name);
    }
    return out;
}
std::string Dbi_platform() {
    return std::string(DBS_PLATFORM);
}
std::string Dbi_version() {
    return dbu_get_dbversion();
}
void Dbi_set_perm_cache_mode(std::int32_t on) {
    dbs_set_perm_cache_mode(on != 0);
}
std::vector<std::string> Dbi_get_perm_cache_entry() {
    return Dbi_get_perm_cache();
}
std::int32_t Dbi_set_perm_cache_entry(Texts lines) {
    return Dbi_set_perm_cache(texts_of(lines)) ? 1 : 0;
}
std::int32_t Dbi_db_perm_cache_state() {
    return dbs_perm_cache_state();
}
std::int32_t Dbi_set_db_perm_cache_state(std::int32_t state) {
    MgrsTx tx;
    return tx.ok() && dbs_set_perm_cache_state(state) && tx.commit() ? 1 : 0;
}
std::vector<std::string> Dbi_pts_browse_query(std::string_view subquery, std::string_view cvtype,
                                              std::string_view atname) {
    std::vector<std::string> out;
    auto rows = dbcv_pts_browse_query(subquery, cvtype, atname);
    if (!rows) {
        list_failed = true;
        return out;
    }
    for (const PtsRow& r : *rows) {
        out.push_back(std::to_string(r.id));
        out.push_back(r.name);
        out.push_back(r.text);
    }
    return out;
}
std::int32_t Dbi_valid_cv_partname(std::string_view kind, std::string_view value) {
    return dbcv_valid_partname(kind, value) ? 1 : 0;
}
std::int32_t Dbi_valid_cv_partname_quiet(std::string_view kind, std::string_view value) {
    return dbcv_valid_partname_quiet(kind, value) ? 1 : 0;
}
std::int32_t Dbi_valid_attr_name(std::string_view name) {
    return dbat_valid_name(name) ? 1 : 0;
}
std::vector<std::int32_t> Dbi_bsites_by_cvtype(std::string_view cvtype) {
    return or_fail(dbbs_bsites_by_cvtype(cvtype));
}
std::vector<std::string> Dbi_children_bindtime_ary(std::int32_t asm_id, std::int32_t parent) {
    std::vector<std::string> out;
    auto rows = dbcv_children_bindtime_ary(asm_id, parent);
    if (!rows) {
        list_failed = true;
        return out;
    }
    for (const BindTimeRow& r : *rows) {
        out.push_back(r.name);
        out.push_back(std::to_string(r.time));
    }
    return out;
}
std::vector<std::int32_t> Dbi_children_bs_count_ary(std::int32_t asm_id, std::int32_t parent) {
    std::vector<std::int32_t> out;
    auto rows = dbcv_children_bs_count_ary(asm_id, parent);
    if (!rows) {
        list_failed = true;
        return out;
    }
    for (const auto& [child, count] : *rows) {
        out.push_back(child);
        out.push_back(count);
    }
    return out;
}
std::vector<std::string> Dbi_get_uniq_projnames(std::string_view owner, std::string_view status) {
    return or_fail(dbcv_get_uniq_projnames(owner, status));
}
std::vector<std::string> Dbi_get_uniq_versions(std::string_view subsystem, std::string_view cvtype,
                                               std::string_view name, std::string_view owner,
                                               std::string_view status) {
    return or_fail(dbcv_get_uniq_versions(subsystem, cvtype, name, owner, status));
}
std::int32_t Dbi_get_max_instance(std::string_view cvtype, std::string_view name,
                                  std::string_view prefix) {
    return dbcv_get_max_instance(cvtype, name, prefix);
}
std::int32_t Dbi_child_by_name(std::int32_t parent, std::int32_t asm_id, std::string_view name) {
    return dbcv_child_by_name(parent, asm_id, name);
}
std::int32_t Dbi_bsites_bindings_attrs_query(std::int32_t asm_id, std::int32_t parent,
                                             Texts names) {
    return dbcv_bsites_bindings_attrs(asm_id, parent, texts_of(names)) ? 1 : 0;
}
std::vector<std::int32_t> Dbi_bsites_bindings_attrs_getcvs() {
    return dbcv_bsites_bindings_attrs_getcvs();
}
std::vector<std::int32_t> Dbi_bsites_bindings_attrs_getbsites() {
    return dbcv_bsites_bindings_attrs_getbsites();
}
std::vector<std::string> Dbi_bsites_bindings_attrs_getattrs() {
    std::vector<std::string> out;
    for (const auto& row : dbcv_bsites_bindings_attrs_getattrs()) {
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}
std::vector<std::string> member_info(std::int32_t project, std::string_view root, Texts attrs,
                                     Texts caches, Texts paths, bool with_site) {
    const MgrsPeers& p = mgrs_peers();
    if (p.project_member_info == nullptr) {
        mgrs_peer_missing("project_member_info");
        return or_fail(std::optional<std::vector<std::string>>{});
    }
    return or_fail(p.project_member_info(project, root, texts_of(attrs), texts_of(caches),
                                         texts_of(paths), with_site));
}
std::vector<std::string> Dbi_get_project_member_info(std::int32_t project, std::string_view root,
                                                     Texts attrs, Texts caches, Texts paths) {
    return member_info(project, root, attrs, caches, paths, false);
}
std::vector<std::string> Dbi_get_project_member_info_bs(std::int32_t project, std::string_view root,
                                                        Texts attrs, Texts caches, Texts paths) {
    return member_info(project, root, attrs, caches, paths, true);
}
// The argument is the listing's project; the list is that of the last one.
std::vector<std::string> Dbi_get_project_cachefile_info(std::int32_t) {
    const MgrsPeers& p = mgrs_peers();
    if (p.project_cachefile_info == nullptr) {
        mgrs_peer_missing("project_cachefile_info");
        return or_fail(std::optional<std::vector<std::string>>{});
    }
    return or_fail(p.project_cachefile_info());
}
// A new name is stored, which needs a transaction: outside one the call
// fails with a message.
std::int32_t Dbi_get_release_id(std::string_view name) {
    if (dbt_intransac()) return dbcv_get_release_id_local(std::string(name), true);
    EmiTag tag;
    std::int32_t id = dbcv_get_release_id_local(std::string(name), false);
    if (id >= 0) return id;
    if (emi_top(tag) == 0) EMI_PUSH(EMI_WARNING, MSG_DBCV_RELEASE_OUTSIDE_TX, name);
    list_failed = true;
    return -1;
}
std::int32_t Dbi_get_acc_key(std::string_view name, std::string_view value) {
    return dbcv_get_acc_key(name, value);
}
std::int32_t Dbi_get_max_acckeys() {
    return dbu_get_max_acckeys();
}
std::string Dbi_get_acc_key_name(std::int32_t key) {
    return dbu_get_acc_key_name(key);
}
std::int32_t Dbi_set_local_dbid(std::string_view id) {
    return dbcv_set_local_dbid(id);
}
std::int32_t Dbi_cleanup() {
    bool keys = dbcv_cleanup_acckeys();
    bool releases = dbcv_cleanup_releases();
    return keys && releases ? 1 : 0;
}

constexpr CcallEntry kDbiTable[] = {
    {"dbi:Dbi_init", ccall_bind<&Dbi_init>()},
    {"dbi:Dbi_open", ccall_bind<&Dbi_open>()},
    {"dbi:Dbi_close", ccall_bind<&Dbi_close>()},
    {"dbi:Dbi_start_tx", ccall_bind<&Dbi_start_tx>()},
    {"dbi:Dbi_start_write_tx", ccall_bind<&Dbi_start_write_tx>()},
    {"dbi:Dbi_commit_tx", ccall_bind<&Dbi_commit_tx>()},
    {"dbi:Dbi_cancel_tx", ccall_bind<&Dbi_cancel_tx>()},
    {"dbi:Dbi_uncache", ccall_bind<&Dbi_uncache>()},
    {"dbi:Dbi_query_cvs", list_entry<&Dbi_query_cvs>},
    {"dbi:Dbi_query_subprojs", list_entry<&Dbi_query_subprojs>},
    {"dbi:Dbi_cache_cvs", ccall_bind<&Dbi_cache_cvs>()},
    {"dbi:Dbi_query_relationships", list_entry<&Dbi_query_relationships>},
    {"dbi:Dbi_platform", ccall_bind<&Dbi_platform>()},
    {"dbi:Dbi_version", ccall_bind<&Dbi_version>()},
    {"dbi:Dbi_set_perm_cache_mode", ccall_bind<&Dbi_set_perm_cache_mode>()},
    {"dbi:Dbi_get_perm_cache", ccall_bind<&Dbi_get_perm_cache_entry>()},
    {"dbi:Dbi_set_perm_cache", ccall_bind<&Dbi_set_perm_cache_entry>()},
    {"dbi:Dbi_db_perm_cache_state", ccall_bind<&Dbi_db_perm_cache_state>()},
    {"dbi:Dbi_set_db_perm_cache_state", ccall_bind<&Dbi_set_db_perm_cache_state>()},
    {"dbi:Dbi_pts_browse_query", list_entry<&Dbi_pts_browse_query>},
    {"dbi:Dbi_valid_cv_partname", ccall_bind<&Dbi_valid_cv_partname>()},
    {"dbi:Dbi_valid_cv_partname_quiet", ccall_bind<&Dbi_valid_cv_partname_quiet>()},
    {"dbi:Dbi_valid_attr_name", ccall_bind<&Dbi_valid_attr_name>()},
    {"dbi:Dbi_bsites_by_cvtype", list_entry<&Dbi_bsites_by_cvtype>},
    {"dbi:Dbi_children_bindtime_ary", list_entry<&Dbi_children_bindtime_ary>},
    {"dbi:Dbi_children_bs_count_ary", list_entry<&Dbi_children_bs_count_ary>},
    {"dbi:Dbi_get_uniq_projnames", list_entry<&Dbi_get_uniq_projnames>},
    {"dbi:Dbi_get_uniq_versions", list_entry<&Dbi_get_uniq_versions>},
    {"dbi:Dbi_get_max_instance", ccall_bind<&Dbi_get_max_instance>()},
    {"dbi:Dbi_child_by_name", ccall_bind<&Dbi_child_by_name>()},
    {"dbi:Dbi_bsites_bindings_attrs_query", ccall_bind<&Dbi_bsites_bindings_attrs_query>()},
    {"dbi:Dbi_bsites_bindings_attrs_getcvs", ccall_bind<&Dbi_bsites_bindings_attrs_getcvs>()},
    {"dbi:Dbi_bsites_bindings_attrs_getbsites", ccall_bind<&Dbi_bsites_bindings_attrs_getbsites>()},
    {"dbi:Dbi_bsites_bindings_attrs_getattrs", ccall_bind<&Dbi_bsites_bindings_attrs_getattrs>()},
    {"dbi:Dbi_get_project_member_info", list_entry<&Dbi_get_project_member_info>},
    {"dbi:Dbi_get_project_member_info_bs", list_entry<&Dbi_get_project_member_info_bs>},
    {"dbi:Dbi_get_project_cachefile_info", list_entry<&Dbi_get_project_cachefile_info>},
    {"dbi:Dbi_get_release_id", list_entry<&Dbi_get_release_id>},
    {"dbi:Dbi_get_acc_key", ccall_bind<&Dbi_get_acc_key>()},
    {"dbi:Dbi_get_max_acckeys", ccall_bind<&Dbi_get_max_acckeys>()},
    {"dbi:Dbi_get_acc_key_name", ccall_bind<&Dbi_get_acc_key_name>()},
    {"dbi:Dbi_set_local_dbid", ccall_bind<&Dbi_set_local_dbid>()},
    {"dbi:Dbi_cleanup", ccall_bind<&Dbi_cleanup>()},
};

}  // namespace

std::vector<std::string> Dbi_get_perm_cache() {
    std::vector<std::string> lines = dbat_get_perm_cache();
    lines.emplace_back(DBI_PERM_CACHE_MARKER);
    std::vector<std::string> cvs = dbcv_get_perm_cache();
    lines.insert(lines.end(), cvs.begin(), cvs.end());
    return lines;
}

bool Dbi_set_perm_cache(const std::vector<std::string>& lines) {
    auto marker = std::find(lines.begin(), lines.end(), std::string(DBI_PERM_CACHE_MARKER));
    std::vector<std::string> attrs(lines.begin(), marker);
    if (!dbat_set_perm_cache(attrs) || marker == lines.end()) return false;
    return dbcv_set_perm_cache({marker + 1, lines.end()});
}

void Dbi_register_ccalls() {
    ccall_add_table(kDbiTable);
}
