// The structure of projects as the bind table records it, and the binding
// sites and subtypes of a version.
#include <unordered_map>

#include "dbi/dbcv_query.h"
#include "dbi/dbs.h"
#include "platform/assert.h"

namespace {

const DbStmt kBinding("binding_qid",
                      "select has_child from bind where has_asm = ? and has_bound_bs = ?",
                      SqlKind::Select);
const DbStmt kAsmRoot("asm_root_qid",
                      "select has_child from bind where has_asm = ? and has_parent = ?",
                      SqlKind::Select);
const DbStmt kChildByName("child_by_name_qid",
                          "select bind.has_child from bind , compver where bind.has_asm = ? and "
                          "bind.has_parent = ? and bind.has_child = compver.id and compver.name "
                          "= ?",
                          SqlKind::Select);
const DbStmt kIsMember("is_member_qid",
                       "select count ( * ) from bind where has_asm = ? and has_child = ?",
                       SqlKind::Select);
const DbStmt kBsiteCnt("bsite_cnt_qid", "select count ( * ) from bsite where is_bsite_of = ?",
                       SqlKind::Select);
const DbStmt kSyncTime("sync_time_qid", "update bind set sync_time = ? where has_asm = ?",
                       SqlKind::Update);
const DbStmt kWaTime("wa_time_qid", "update bind set wa_time = ? where has_asm = ?",
                     SqlKind::Update);

const DbCursor kChildren("children_qid", "children_c",
                         "select unique has_child from bind where has_asm = ? and has_parent = "
                         "? order by has_child");
const DbCursor kParents("parents_qid", "parents_c",
                        "select unique has_parent from bind where has_asm = ? and has_child = ? "
                        "order by has_parent");
const DbCursor kBoundBs("bound_bs_qid", "bound_bs_c",
                        "select unique has_bound_bs from bind where has_asm = ? and has_child = "
                        "? order by has_bound_bs");
const DbCursor kSubprojs("cv_subprojs", "cv_subprojs_c",
                         "select unique compver.id from compver,bind where bind.has_child = "
                         "compver.id and compver.is_asm = 1 and bind.has_asm = ? order by "
                         "compver.id");

// A single child id: 0 for none, CVID_BAD after an error.
CVID child_of(const DbStmt& stmt, const char* op, const SqlInputs& in) {
    std::optional<std::int32_t> id;
    DbRc rc = stmt.run(op, in, {SqlOut(id)});
    if (rc == DbRc::Failed) return CVID_BAD;
    return rc == DbRc::Ok && id ? *id : CVID_NULL;
}

}  // namespace

CVID dbcv_fetch_bindings(CVID asm_id, std::int32_t bsid) {
    return child_of(kBinding, "dbcv_fetch_bindings", {asm_id, bsid});
}

CVID dbcv_memo_child(CVID asm_id, std::int32_t bsid) {
    return dbcv_fetch_bindings(asm_id, bsid);
}
void dbcv_memo_set_child(CVID, std::int32_t, CVID) {}
std::optional<IdList> dbcv_memo_bsids(CVID) {
    return std::nullopt;
}
void dbcv_memo_clear() {}

std::optional<IdList> dbcv_asm_members(CVID asm_id) {
    return dbad_fetch_entids(
        "select unique has_child from bind where has_asm = ? order by has_child", {asm_id});
}

std::optional<IdList> dbcv_asm_children(CVID asm_id) {
    return dbad_fetch_entids(
        "select unique bind.has_child from bind , compver where bind.has_asm = ? and "
        "bind.has_child = compver.id and compver.is_asm > 0 order by bind.has_child",
        {asm_id});
}

std::optional<IdList> dbcv_asm_parents(CVID child) {
    return dbad_fetch_entids("select unique has_asm from bind where has_child = ? order by has_asm",
                             {child});
}

CVID dbcv_asm_root(CVID asm_id) {
    return child_of(kAsmRoot, "dbcv_asm_root", {asm_id, asm_id});
}

std::optional<IdList> dbcv_children(CVID parent, CVID asm_id) {
    return kChildren.ids("dbcv_fetch_children", {asm_id, parent});
}

std::optional<IdList> dbcv_parents(CVID child, CVID asm_id) {
    return kParents.ids("dbcv_fetch_parents", {asm_id, child},
                        DB_RETRY5("dbcv_fetch_parents() exceeded 5 retry count\n"));
}

CVID dbcv_child_by_name(CVID parent, CVID asm_id, std::string_view name) {
    return child_of(kChildByName, "dbcv_child_by_name", {asm_id, parent, name});
}

int dbcv_is_member(CVID child, CVID asm_id) {
    std::int64_t n = 0;
    if (kIsMember.run("dbcv_is_member", {asm_id, child}, {SqlOut(n)}) != DbRc::Ok) return 0;
    return n > 0 ? 1 : 0;
}

std::optional<IdList> dbcv_bound_bsites(CVID child, CVID asm_id) {
    return kBoundBs.ids("dbcv_bound_bsites", {asm_id, child});
}

std::optional<IdList> dbcv_query_subprojs(CVID project) {
    auto ids = kSubprojs.ids("dbcv_query_subprojs_i", {project});
    if (!ids) return std::nullopt;
    for (CVID id : *ids)
        if (id == -1) {
            // A NULL id here means a broken row; report it like a failed fetch.
            dbad_fatalerr("dbcv_query_subprojs_i");
            return std::nullopt;
        }
    return ids;
}

bool dbcv_set_sync_time(CVID asm_id, std::int32_t time) {
    KIV_ASSERT(dbt_intransac());
    return kSyncTime.run("dbcv_set_sync_time", {time, asm_id}) == DbRc::Ok;
}

bool dbcv_set_wa_time(CVID asm_id, std::int32_t time) {
    KIV_ASSERT(dbt_intransac());
    return kWaTime.run("dbcv_set_wa_time", {time, asm_id}) == DbRc::Ok;
}

// ---- Binding sites and subtypes ------------------------------------------------------

std::optional<IdList> dbcv_bsites(CVID cvid) {
    return dbad_fetch_entids("select id from bsite where is_bsite_of = ? order by id", {cvid});
}

std::optional<IdList> dbcv_ordered_bsites(CVID cvid) {
    IdList ids, next;
    if (!dbad_fetch_entid_prs("select id , has_next_bs from bsite where is_bsite_of = ? order "
                              "by id",
                              {cvid}, ids, next))
        return std::nullopt;
    // The list starts at the site no other site of the owner points to and
    // follows has_next_bs; sites a broken chain leaves out follow by id.
    std::unordered_map<std::int32_t, std::int32_t> after;
    std::unordered_map<std::int32_t, bool> pointed;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        after[ids[i]] = next[i];
        if (next[i] > 0) pointed[next[i]] = true;
    }
    IdList ordered;
    ordered.reserve(ids.size());
    std::unordered_map<std::int32_t, bool> seen;
    for (std::int32_t start : ids) {
        if (pointed.count(start) || seen.count(start)) continue;
        for (std::int32_t s = start; s > 0 && after.count(s) && !seen.count(s); s = after[s]) {
            seen[s] = true;
            ordered.push_back(s);
        }
    }
    for (std::int32_t s : ids)
        if (!seen.count(s)) ordered.push_back(s);
    return ordered;
}

std::optional<IdList> dbcv_tagged_bsites(CVID cvid, std::string_view tag) {
    return dbad_fetch_entids("select id from bsite where is_bsite_of = ? and tag = ? order by id",
                             {cvid, tag});
}

int dbcv_bsite_cnt(CVID cvid) {
    std::int64_t n = 0;
    if (kBsiteCnt.run("dbcv_bsite_cnt", {cvid}, {SqlOut(n)}) != DbRc::Ok) return 0;
    return static_cast<int>(n);
}

std::optional<IdList> dbcv_subtypes(CVID cvid) {
    return dbad_fetch_entids("select id from compver where has_super_type = ? order by id", {cvid});
}
