// Relations between versions: idempotent creation confirmed by reading back,
// deletion, and breadth-first walks over the relate table's indexes.
#include "dbi/relation.h"

#include <ctime>
#include <unordered_set>

#include "dbi/dbs.h"
#include "emi/emi.h"
#include "kestrion/sqlrt.h"
#include "platform/assert.h"

namespace {

// Bounds the look-up and insert rounds of dbre_relate_create, so a row that never becomes visible
// cannot keep it looping. An undisturbed creation needs two rounds: one inserts, the next finds
// the row.
constexpr int kMaxCreateAttempts = 100;

// The length is counted in bytes: a name of 32 passes, one of 33 does not.
bool valid_relation(CVID from, std::string_view name, CVID to) {
    return from != 0 && from != -1 && to != 0 && to != -1 && !name.empty() &&
           name.size() <= DBRE_NAME_MAX;
}

const DbStmt kExists("dbre_relate_s_qid",
                     "select count(*) from relate where from_cv = ? and to_cv = ? and name = ?");
const DbStmt kCreateTime(
    "dbre_relate_cr_t",
    "select create_time from relate where from_cv = ? and to_cv = ? and name = ?");
const DbStmt kSetCreateTime(
    "dbre_set_cr_t",
    "update relate set create_time = ? where from_cv = ? and to_cv = ? and name = ?");
const DbStmt kInsert("dbre_relate_i_qid",
                     "insert into relate (from_cv, to_cv, name, create_time) values (?, ?, ?, ?)",
                     SqlKind::Insert);
const DbStmt kUnrelate("dbre_unrelate_qid",
                       "delete from relate where from_cv = ? and to_cv = ? and name = ?",
                       SqlKind::Delete);
const DbStmt kUnrelateAll("re_unrelate_a_qid", "delete from relate where from_cv = ? or to_cv = ?",
                          SqlKind::Delete);
// Creation order, then id: the order the version history was written in.
const DbCursor kSuccessors("dbre_succ_qid", "dbre_succ_c",
                           "select to_cv from relate where from_cv = ? and name = ? "
                           "order by create_time, to_cv");
const DbCursor kPredecessors("dbre_pred_qid", "dbre_pred_c",
                             "select from_cv from relate where to_cv = ? and name = ? "
                             "order by create_time, from_cv");
const DbCursor kNames("relnames_qid", "relnames_c",
                      "select unique name from relate where from_cv = ? or to_cv = ? "
                      "order by name");

// Breadth-first closure from start over "successor" rows; when stop is
// reached the walk ends with stop as the last element.
std::optional<IdList> walk(const char* op, CVID start, const DbCursor& step, CVID stop) {
    // The list is both result and queue: entries before j are expanded, the rest wait. With 1->2,
    // 1->3, 2->4 and 3->4, a walk from 1 gives 1, 2, 3, 4.
    IdList list{start};
    std::unordered_set<CVID> seen{start};
    for (std::size_t j = 0; j < list.size(); ++j) {
        auto next = step.ids(op, {list[j], DBRE_SUCCESSOR});
        if (!next) return std::nullopt;
        for (CVID id : *next) {
            // Skipping known ids lists a version with two predecessors once and ends the walk on a
            // cycle. As start is already in the set, a stop equal to start never matches below.
            if (!seen.insert(id).second) continue;
            list.push_back(id);
            if (id == stop) return list;
        }
    }
    return list;
}

}  // namespace

bool dbre_relate_exists(CVID from, std::string_view name, CVID to) {
    if (!valid_relation(from, name, to)) return false;
    std::int32_t n = 0;
    // A failed read also answers false, so false does not prove that the row is missing. The
    // inputs follow the placeholders (from, to, name), not the parameter order.
    return kExists.run("dbre_relate_exists", {from, to, name}, {SqlOut(n)},
                       DB_RETRY5("dbre_relate_exists() exceeded 5 retry count\n")) == DbRc::Ok &&
           n > 0;
}

std::optional<std::int32_t> dbre_relation_create_time(CVID from, std::string_view name, CVID to) {
    if (!valid_relation(from, name, to)) return std::nullopt;
    std::optional<std::int32_t> when;
    // A row whose time is NULL gives Ok and leaves when empty, so the caller sees the same nullopt
    // as for no row.
    if (kCreateTime.run("dbre_relation_create_time", {from, to, name}, {SqlOut(when)}) != DbRc::Ok)
        return std::nullopt;
    return when;
}

bool dbre_set_relation_create_time(CVID from, std::string_view name, CVID to, std::int32_t time) {
    KIV_ASSERT(dbt_intransac());
    if (!valid_relation(from, name, to)) return false;
    return kSetCreateTime.run("dbre_set_relation_create_time", {time, from, to, name}) == DbRc::Ok;
}

bool dbre_relate_create(CVID from, std::string_view name, CVID to) {
    KIV_ASSERT(dbt_intransac());
    // Tested ahead of valid_relation, which would refuse the long name without a message.
    if (name.size() > DBRE_NAME_MAX) {
        EMI_PUSH(EMI_WARNING, MSG_DBS_NAME_TOO_LONG, name, std::to_string(DBRE_NAME_MAX));
        return false;
    }
    if (!valid_relation(from, name, to)) return false;
    // Taken once, so every round offers the same time. It counts whole seconds; relations made
    // within one second are ordered by id in the cursors.
    auto now = static_cast<std::int32_t>(std::time(nullptr));
    // Only the look-up reports success. After an insert, or a duplicate key, the loop goes round
    // again to read the row back. The time read is ignored, so a row with a NULL time counts as
    // existing.
    for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
        std::optional<std::int32_t> when;
        DbRc rc = kCreateTime.run("dbre_relate_create", {from, to, name}, {SqlOut(when)});
        if (rc == DbRc::Ok) return true;
        if (rc == DbRc::Failed) return false;
        // A duplicate key means another engine inserted the row meanwhile:
        // the next look-up finds it.
        if (kInsert.run_quiet({from, to, name, now}) == DbRc::Failed && !dbad_dup_error()) {
            dbad_fatalerr("dbre_relate_create");
            return false;
        }
    }
    // Reached when no round's look-up saw the row; no message is pushed here.
    return false;
}

// An existing row is success here too: "new" does not require that the row was absent.
bool dbre_relate_new(CVID from, std::string_view name, CVID to) {
    return dbre_relate_create(from, name, to);
}

// When the row is already there, no transaction is needed; only the creating path asserts one. An
// overlong name fails the first test and gets its message from the second.
bool dbre_relate(CVID from, std::string_view name, CVID to) {
    return dbre_relate_exists(from, name, to) || dbre_relate_create(from, name, to);
}

bool dbre_unrelate(CVID from, std::string_view name, CVID to) {
    KIV_ASSERT(dbt_intransac());
    if (!valid_relation(from, name, to)) return false;
    return kUnrelate.run("dbre_unrelate", {from, to, name}, {},
                         DB_RETRY5("dbre_unrelate() exceeded 5 retry count\n")) != DbRc::Failed;
}

// The id is bound twice, once for each end of the relation.
bool dbre_unrelate_all(CVID cvid) {
    KIV_ASSERT(dbt_intransac());
    if (kUnrelateAll.run("dbre_unrelate_all", {cvid, cvid}) == DbRc::Failed) return false;
    // Runs even if no row was deleted, and touches this version only, not those at the other ends.
    // If it fails, the deletion is still pending in the caller's transaction.
    return dbcv_set_modify_time(cvid, static_cast<std::int32_t>(std::time(nullptr)));
}

// The arguments swap places: dbre_add_pred(7, 5) stores the row (5, "successor", 7).
bool dbre_add_pred(CVID cvid, CVID pred) {
    return dbre_relate(pred, DBRE_SUCCESSOR, cvid);
}
bool dbre_add_pred_new(CVID cvid, CVID pred) {
    return dbre_relate_new(pred, DBRE_SUCCESSOR, cvid);
}
bool dbre_delete_pred(CVID cvid, CVID pred) {
    return dbre_unrelate(pred, DBRE_SUCCESSOR, cvid);
}

// Both cursors take the id first and the name second, so one input list serves either. For a row
// (5, "successor", 7), outgoing from 5 gives 7 and incoming to 7 gives 5.
std::optional<IdList> dbre_related_cvs(CVID cvid, std::string_view name, bool outgoing) {
    return (outgoing ? kSuccessors : kPredecessors).ids("dbre_related_cvs", {cvid, name});
}

std::optional<IdList> dbre_predecessors(CVID cvid) {
    return dbre_related_cvs(cvid, DBRE_SUCCESSOR, false);
}
std::optional<IdList> dbre_successors(CVID cvid) {
    return dbre_related_cvs(cvid, DBRE_SUCCESSOR, true);
}

// Stop 0 asks for the whole closure, as 0 is no valid version id.
std::optional<IdList> dbre_all_predecessors(CVID cvid) {
    return walk("dbre_all_tree", cvid, kPredecessors, 0);
}
std::optional<IdList> dbre_all_successors(CVID cvid) {
    return walk("dbre_all_tree", cvid, kSuccessors, 0);
}

bool dbre_is_predecessor_of(CVID from, CVID to) {
    if (from == 0 || to == 0) return false;
    auto list = walk("dbre_is_predecessor_of", from, kSuccessors, to);
    // The walk ends with to only if it reached it. The size test rejects the lone start element,
    // so a version is not its own predecessor.
    return list && list->size() > 1 && list->back() == to;
}

std::optional<std::vector<std::string>> dbre_relationships(CVID cvid) {
    std::vector<std::string> names;
    std::optional<std::string> name;
    if (!kNames.each("dbre_relationships", {cvid, cvid}, {SqlOut(name)}, [&] {
            names.push_back(name.value_or(""));
            return true;
        }))
        return std::nullopt;
    return names;
}

namespace {
// Empty means that nothing is kept for reuse.
std::string g_relate_text;  // the text relate_qid holds
}

// The cursor goes before the statement it is declared on.
void dbre_free_relate_qid() {
    if (g_relate_text.empty()) return;
    sqlrt_free("relate_c");
    sqlrt_free("relate_qid");
    g_relate_text.clear();
}

std::optional<std::vector<RelateRow>> dbre_query_relationships(CVID from, CVID to,
                                                               std::string_view name) {
    std::string text = "select from_cv, to_cv, name from relate where";
    SqlInputs in;
    // Each condition adds its text and its input together, keeping placeholders and values in
    // step. The values stay out of the text, so other ids with the same conditions reuse the
    // prepared statement.
    if (from != 0) text += " from_cv = ? and", in.emplace_back(from);
    if (to != 0) text += " to_cv = ? and", in.emplace_back(to);
    if (!name.empty()) text += " name = ?", in.emplace_back(name);
    // Removes what the missing conditions leave over: with only from given, the trailing " and";
    // with none, the " where".
    if (text.ends_with(" and")) text.resize(text.size() - 4);
    if (text.ends_with(" where")) text.resize(text.size() - 6);
    text += " order by from_cv, to_cv, name";
    // The cursor is looked up as well, since matching text alone does not show that it is still
    // declared.
    if (text != g_relate_text || !sqlrt_lookup("relate_c", SQL_CURSOR_DECLARED)) {
        dbre_free_relate_qid();
        if (!sqlrt_prepare("relate_qid", text, SqlKind::Select) ||
            !sqlrt_declare("relate_c", "relate_qid")) {
            dbad_fatalerr("dbre_query_relationships");
            return std::nullopt;
        }
        // Recorded only once both steps succeeded, so a failed preparation is not taken for a
        // reusable one.
        g_relate_text = text;
    }
    if (!sqlrt_open("relate_c", in)) {
        dbad_fatalerr("dbre_query_relationships");
        return std::nullopt;
    }
    std::vector<RelateRow> rows;
    RelateRow row;
    std::optional<std::string> rname;
    while (sqlrt_fetch("relate_c", {SqlOut(row.from), SqlOut(row.to), SqlOut(rname)})) {
        row.name = rname.value_or("");
        rows.push_back(row);
    }
    // The fetch loop ends on an error as well as after the last row; only the status tells them
    // apart. It is read before the close, which is itself a database call.
    bool ok = sqlrt_status().sqlcode == SQL_NOTFOUND;
    if (!ok) dbad_fatalerr("dbre_query_relationships");
    sqlrt_close("relate_c");
    // Rows fetched before an error are dropped rather than returned as a complete answer.
    if (!ok) return std::nullopt;
    return rows;
}
