// Binding sites, their linked lists and their cache, and the bind table.
#include "dbi/bsite.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <unordered_map>

#include "base/strutil.h"
#include "dbi/dbcv_query.h"
#include "dbi/dbs.h"
#include "emi/emi.h"
#include "kestrion/sqlrt.h"
#include "platform/assert.h"

namespace {

// Reads and writes the bsite and bind tables, keeping up to 256 site rows in a ring that is reused
// in turn. The sites of one owner form a linked list through has_next_bs: a positive link is the
// next site's id, a negative one ends the list. Getters go through dbbs_cache_find, which reads a
// missing row into the ring; setters write the database first and the cached copy after success.
// Changes to single bindings also update or clear the dbcv memo. The functions that write assert
// an open transaction, and several SQL steps may make up one change.
constexpr std::size_t kCacheSlots = 256;

// ---- The binding-site cache: a ring of 256 slots found through a hash ----------

struct BsCache {
    // Allocated in full at the start and not resized, so a BsInfo pointer keeps its address,
    // though the slot behind it may later hold another site.
    std::vector<BsInfo> slots = std::vector<BsInfo>(kCacheSlots);
    std::size_t cursor = 0;
    // Holds exactly the ids of slots in use; the flag and this index must change together.
    std::unordered_map<BSID, std::size_t> by_id;
};
BsCache g_cache;

// The slots keep their old contents; the flag and the index alone say what is live.
void cache_clear_all() {
    for (auto& s : g_cache.slots) s.in_use = false;
    g_cache.by_id.clear();
    g_cache.cursor = 0;
}

void register_once() {
    static bool done = false;
    if (done) return;
    done = true;
    DbsCacheOps ops;
    ops.name = "bsite";
    ops.uncache = cache_clear_all;
    // The ring holds no permanent entries: after a rollback nothing in it
    // can be trusted more cheaply than it can be read again.
    ops.rollback = cache_clear_all;
    ops.reset = cache_clear_all;
    dbs_register_cache(ops);
}

BsInfo* cache_lookup(BSID id) {
    register_once();
    auto it = g_cache.by_id.find(id);
    return it == g_cache.by_id.end() ? nullptr : &g_cache.slots[it->second];
}

BsInfo* cache_add(BsInfo info) {
    register_once();
    // A site already cached is overwritten in its own slot, so an id has one slot and pointers to
    // it see the new data.
    if (BsInfo* old = cache_lookup(info.id)) {
        *old = std::move(info);
        old->in_use = true;
        return old;
    }
    std::size_t slot = g_cache.cursor;
    // Slot 255 is followed by slot 0.
    g_cache.cursor = (g_cache.cursor + 1) % kCacheSlots;
    BsInfo& s = g_cache.slots[slot];
    // The evicted id must leave the index before the slot is overwritten, because s.id is the new
    // site's id after that.
    if (s.in_use) g_cache.by_id.erase(s.id);
    s = std::move(info);
    s.in_use = true;
    g_cache.by_id[s.id] = slot;
    return &s;
}

// ---- Statements --------------------------------------------------------------------

const DbStmt kCreate("dbbs_create_qid",
                     "insert into bsite (is_bsite_of, has_bstype, tag, has_next_bs) \t\t\tvalues "
                     "(?, ?, ?, ?)",
                     SqlKind::Insert);
const DbStmt kQCreate("dbbs_qcreate_qid",
                      "insert into bsite (is_bsite_of, has_bstype, tag, has_next_bs, info) "
                      "\t\t\tvalues (?, ?, ?, ?, ?)",
                      SqlKind::Insert);
const DbStmt kDelete("dbbs_delete_qid", "delete from bsite where id = ?", SqlKind::Delete);
const DbStmt kGetLink("dbbs_next_qid", "select has_next_bs from bsite where id = ?",
                      SqlKind::Select);
const DbStmt kSetLink("dbbs_set_link_qid", "update bsite set has_next_bs = ? where id = ?",
                      SqlKind::Update);
const DbStmt kInfo("bsinfo_qid",
                   "select tag, info, ui_info, is_bsite_of, has_bstype,\t\t has_next_bs from bsite "
                   "where id = ?",
                   SqlKind::Select);
// The widths of the tag and descriptor columns.
constexpr int kTagWidth = 32;
constexpr int kInfoWidth = 255;

const DbStmt kSetTag("dbbs_set_tag_qid", "update bsite set tag = ? where id = ?", SqlKind::Update);
const DbStmt kSetUi("bs_s_ui_info_qid", "update bsite set ui_info = ? where id = ?",
                    SqlKind::Update);
const DbStmt kSetDes("bs_set_des_qid", "update bsite set info = ? where id = ?", SqlKind::Update);
// Lists are consistent when these find one row; the lowest id decides
// otherwise, so that a damaged list still gives one answer.
const DbCursor kLast("dbbs_last_qid", "dbbs_last_c",
                     "select id from bsite where is_bsite_of = ? and has_next_bs < 0 order by id");
const DbCursor kPrev("dbbs_prev_qid", "dbbs_prev_c",
                     "select id from bsite where has_next_bs = ? order by id");
// Has no owner condition, so it finds the end of any owner's list; dbbs_prev uses it for id 0.
const DbCursor kAnyLast("dbbs_prev0_qid", "dbbs_prev0_c",
                        "select id from bsite where has_next_bs < 0 order by id");
// The site being inserted already has its own link when this runs, and an end link would match
// here, so its id is excluded.
const DbCursor kPredAppend("dbbs_pred_a_qid", "dbbs_pred_a_c",
                           "select id from bsite where is_bsite_of = ? and has_next_bs < 0 and "
                           "id != ? order by id");
const DbCursor kPredBefore("dbbs_pred_b_qid", "dbbs_pred_b_c",
                           "select id from bsite where is_bsite_of = ? and has_next_bs = ? and "
                           "id != ? order by id");
const DbCursor kBsites("bsite_qid", "bsite_c",
                       "select id, info, has_bstype \t\t\t\tfrom bsite where is_bsite_of = ? "
                       "order by id");
const DbCursor kCvBsites("cvbs_qid", "cvbs_c",
                         "select id, tag, info, ui_info, has_bstype, \t\t\t\thas_next_bs from "
                         "bsite where is_bsite_of = ? order by id");
const DbCursor kQuery("bs_qid", "bs_c",
                      "select id, tag, info, ui_info, is_bsite_of, has_bstype, has_next_bs from "
                      "bsite where info matches ? order by id");

const DbStmt kBind("dbbs_bind_qid",
                   "insert into bind(has_asm, has_bound_bs, has_parent, has_child,  \t\t\t"
                   "create_time, sync_time, wa_time) values (?, ?, ?, ?, ?, ?, ?)",
                   SqlKind::Insert);
const DbStmt kUnbind("dbbs_unbind_qid", "delete from bind where has_asm = ? and has_bound_bs = ?",
                     SqlKind::Delete);
// A count gives a row even when nothing matches, so "not bound" shows as 0 and not as a missing
// row.
const DbStmt kIsBound("dbbs_is_bound_qid",
                      "select count(*) from bind \t\t\twhere has_asm = ? and has_bound_bs = ?",
                      SqlKind::Select);
// Resets sync_time with the child but leaves wa_time as it is.
const DbStmt kUpdChild("bs_u_b_child_qid",
                       "update bind set (has_child, create_time, sync_time) = \t\t\t(?, ?, ?) "
                       "where has_asm = ? and has_bound_bs = ?",
                       SqlKind::Update);
const DbStmt kUpdParent("bs_u_b_parent_qid",
                        "update bind set (has_parent, has_bound_bs, create_time) \t\t\t= (?, ?, ?) "
                        "where has_asm = ? and has_bound_bs = ?",
                        SqlKind::Update);
const DbCursor kBindings(
    "bindings_qid", "bindings_c",
    "select has_bound_bs, has_parent, has_child, create_time \t\t\t\tfrom bind "
    "where has_asm = ? order by has_bound_bs");
const DbCursor kCvBindings("bindings_cv_qid", "bindings_cv_c",
                           "select has_bound_bs, has_child, create_time \t\t\t\tfrom bind where "
                           "has_asm = ? and has_parent = ? order by has_bound_bs");
// The same select as kCvBindings under a cursor of its own, for the walk in
// dbbs_fetch_cv_bindings.
const DbCursor kChildren("cv_children_qid", "cv_children_c",
                         "select has_bound_bs, has_child, create_time from bind where has_asm = ? "
                         "and has_parent = ? order by has_bound_bs");
const DbCursor kParents("cv_parent_qid", "cv_parent_c",
                        "select has_bound_bs, has_parent, create_time from bind where has_asm = ? "
                        "and has_child = ? order by has_bound_bs");

std::int32_t now() {
    return static_cast<std::int32_t>(std::time(nullptr));
}

// The first id of a cursor: 0 when none, -1 after a report.
std::int32_t first_id(const DbCursor& c, const char* op, const SqlInputs& in) {
    auto ids = c.ids(op, in);
    if (!ids) return -1;
    return ids->empty() ? 0 : ids->front();
}

// Reads a site into the cache; nullptr when none or after a report.
BsInfo* fetch_bsinfo(BSID id) {
    BsInfo info;
    info.id = id;
    // These columns may be null, so they are read into optionals and given defaults below.
    std::optional<std::string> tag, des;
    std::optional<std::int32_t> owner, type, next;
    DbLocator ui;
    if (kInfo.run("dbbs_fetch_bsinfo", {id},
                  {SqlOut(tag), SqlOut(des), SqlOut(ui), SqlOut(owner), SqlOut(type),
                   SqlOut(next)}) != DbRc::Ok)
        return nullptr;
    info.tag = tag.value_or("");
    info.info = des.value_or("");
    info.ui_info = dbad_blob_string(ui);
    info.owner = owner.value_or(0);
    info.type = type.value_or(0);
    // A null link is cached as an end marker, so it reads as the end of the list.
    info.next = next.value_or(dbbs_end_marker());
    return cache_add(std::move(info));
}

// Tells an SQL error from a missing row by the status of the last statement. It must be called
// right after a fetch that gave nullptr, before another statement replaces that status.
bool failed_read() {
    return sqlrt_status().sqlcode < 0;
}

// Stores a link and keeps a cached copy of the row in step.
bool set_link(const char* op, BSID id, std::int32_t link) {
    // The database goes first: if the update fails, the cached link still shows the old value.
    if (kSetLink.run(op, {link, id}) != DbRc::Ok) return false;
    if (BsInfo* e = cache_lookup(id)) e->next = link;
    return true;
}

// Ids and links in list order: from each head follow the links; a site no
// chain reaches (a damaged list) follows in row order.
IdList order_list(const IdList& ids, const std::vector<std::int32_t>& links) {
    std::unordered_map<BSID, std::size_t> index;
    for (std::size_t i = 0; i < ids.size(); ++i) index.emplace(ids[i], i);
    std::vector<bool> has_pred(ids.size(), false), done(ids.size(), false);
    // Marks the sites another site links to; those left unmarked are heads. A link from a site to
    // itself is ignored, or that site would not count as a head.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto it = index.find(links[i]);
        if (it != index.end() && it->second != i) has_pred[it->second] = true;
    }
    IdList out;
    out.reserve(ids.size());
    // The done flags end the walk on a ring of links and where two chains meet. Ids 4, 7, 9 with
    // links 9, -5, 7 leave 4 as the one head and give 4, 9, 7.
    auto follow = [&](std::size_t i) {
        while (!done[i]) {
            done[i] = true;
            out.push_back(ids[i]);
            auto it = index.find(links[i]);
            if (it == index.end()) break;
            i = it->second;
        }
    };
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (!has_pred[i]) follow(i);
    // Picks up rings without a head: ids 4 and 7 linking to each other are both marked above, so
    // the walk starts at 4 here.
    for (std::size_t i = 0; i < ids.size(); ++i) follow(i);
    return out;
}

// What time_of answers besides a time and -1 (an SQL error).
constexpr std::int32_t kNoRow = -2;
constexpr std::int32_t kNullTime = -3;

// The column name goes into the statement text as it stands; the callers here pass literals. The
// site comes before the assembly in the arguments, but after it in the SQL inputs.
std::int32_t time_of(const char* column, const char* op, BSID bsite, CVID asm_id) {
    std::string text =
        std::string("select ") + column + " from bind where has_asm = ? and has_bound_bs = ?";
    std::optional<std::int32_t> t;
    if (!sqlrt_select_into(text, {asm_id, bsite}, {SqlOut(t)})) {
        // A missing row is an answer and is not reported here; other failures are.
        if (sqlrt_status().sqlcode == SQL_NOTFOUND) return kNoRow;
        dbad_fatalerr(op);
        return -1;
    }
    return t ? *t : kNullTime;
}

bool set_time(const char* column, const char* op, BSID bsite, CVID asm_id, std::int32_t time) {
    KIV_ASSERT(dbt_intransac());
    std::string text =
        std::string("update bind set ") + column + " = ? where has_asm = ? and has_bound_bs = ?";
    if (!sqlrt_exec_static(text, {time, asm_id, bsite})) {
        dbad_fatalerr(op);
        return false;
    }
    return true;
}

}  // namespace

// Gives a random negative number. The code here tests just the sign, so the size carries no
// meaning. A draw of 0 becomes -1, since 0 would not count as negative; 4711 becomes -4711.
std::int32_t dbbs_end_marker() {
    int r = std::rand();
    return r == 0 ? -1 : -r;
}

// Inserts the row as a list end, then lets dbbs_insert link it: before next when that is positive,
// otherwise at the end of the owner's list. If the linking fails it returns 0, with the new row
// still in the open transaction.
BSID dbbs_create(CVID owner, CVID type, std::string_view tag, BSID next) {
    KIV_ASSERT(dbt_intransac());
    if (!dbad_fits_column(tag, kTagWidth)) return 0;
    if (kCreate.run("dbbs_create", {owner, type, tag, dbbs_end_marker()}) != DbRc::Ok) return 0;
    // Taken before dbbs_insert runs, as its statements replace the status that holds the new id.
    BSID id = sqlrt_status().serial();
    return dbbs_insert(id, next, owner) ? id : 0;
}

BSID dbbs_qcreate(CVID owner, CVID type, std::string_view tag, BSID next, std::string_view info,
                  bool relink) {
    KIV_ASSERT(dbt_intransac());
    if (!dbad_fits_column(tag, kTagWidth) || !dbad_fits_column(info, kInfoWidth)) return 0;
    // Without relink, a positive next is stored as given and no other row is touched, so the
    // caller must set the predecessor's link. With next below 1 the site is linked anyway.
    bool link = relink || next < 1;
    if (kQCreate.run("dbbs_qcreate", {owner, type, tag, link ? dbbs_end_marker() : next, info}) !=
        DbRc::Ok)
        return 0;
    BSID id = sqlrt_status().serial();
    if (link && !dbbs_insert(id, next, owner)) return 0;
    return id;
}

bool dbbs_delete(BSID id) {
    KIV_ASSERT(dbt_intransac());
    // The site must leave its list while its row still exists, because dbbs_remove reads the row's
    // link to pass it to the predecessor.
    if (!dbbs_remove(id)) return false;
    bool ok = kDelete.run("dbbs_delete", {id}) == DbRc::Ok;
    // Cleared after a failed delete too, as the links were already changed by then.
    cache_clear_all();
    return ok;
}

// Writes the site's own link first, then points the predecessor at it. With the list 4, 9,
// inserting 12 before 9 sets 12 to 9, finds 4 as the predecessor and sets 4 to 12, giving 4, 12,
// 9. Appending 12 instead gives it an end link and sets 9 to 12.
bool dbbs_insert(BSID id, BSID next, CVID owner) {
    KIV_ASSERT(dbt_intransac());
    // A site placed before itself would form a ring of one, so it is appended instead.
    if (next == 0 || next == id) next = dbbs_end_marker();
    if (next < 0) {
        std::optional<std::int32_t> link;
        // When appending, the site's own row is read first, so a missing row gives a warning and
        // no other link changes.
        DbRc rc = kGetLink.run("dbbs_insert", {id}, {SqlOut(link)});
        if (rc == DbRc::Failed) return false;
        if (rc == DbRc::NoRow) {
            EMI_PUSH(EMI_WARNING, MSG_DBBS_NOT_FOUND, std::to_string(id));
            return false;
        }
        if (link && !set_link("dbbs_insert", id, next)) return false;
    } else if (!set_link("dbbs_insert", id, next)) {
        return false;
    }
    std::int32_t pred = next < 0 ? first_id(kPredAppend, "dbbs_insert", {owner, id})
                                 : first_id(kPredBefore, "dbbs_insert", {owner, next, id});
    if (pred < 0) return false;
    // No predecessor means the site is now the first of its list, and nothing has to point to it.
    return pred == 0 || set_link("dbbs_insert", pred, id);
}

// Hands the site's link to its predecessor and gives the site an end link: removing 12 from 4, 12,
// 9 leaves 4, 9. Until the delete or insert that follows, the owner has two rows with an end link,
// so kLast may find either.
bool dbbs_remove(BSID id) {
    KIV_ASSERT(dbt_intransac());
    std::int32_t pred = first_id(kPrev, "dbbs_remove", {id});
    if (pred < 0) return false;
    if (pred > 0) {
        std::optional<std::int32_t> link;
        DbRc rc = kGetLink.run("dbbs_remove", {id}, {SqlOut(link)});
        if (rc == DbRc::Failed) return false;
        if (!set_link("dbbs_remove", pred, link.value_or(dbbs_end_marker()))) return false;
    }
    return set_link("dbbs_remove", id, dbbs_end_marker());
}

bool dbbs_set_next(BSID id, BSID next) {
    KIV_ASSERT(dbt_intransac());
    // Read before any link changes. A missing site gives 0 and a failed read -1, and both stop the
    // move here.
    CVID owner = dbbs_owner(id);
    bool ok = owner > 0 && dbbs_remove(id) && dbbs_insert(id, next, owner);
    cache_clear_all();
    return ok;
}

// Any negative link becomes 0. A missing site and a failed read also give 0, so the caller cannot
// tell these from the end of the list.
BSID dbbs_next(BSID id) {
    BsInfo* e = dbbs_cache_find(id, true);
    return e && e->next > 0 ? e->next : 0;
}

// Asks the database, not the cache. Gives 0 when there is no such site and -1 after an error; an
// id of 0 asks for the lowest site that ends a list, whoever owns it.
BSID dbbs_prev(BSID id) {
    return id == 0 ? first_id(kAnyLast, "dbbs_prev", {}) : first_id(kPrev, "dbbs_prev", {id});
}

BSID dbbs_last(CVID owner) {
    return first_id(kLast, "dbbs_last", {owner});
}

CVID dbbs_owner(BSID id) {
    BsInfo* e = dbbs_cache_find(id, true);
    // The status is looked at just when the fetch gave nothing, so an old error cannot affect a
    // cached site. dbbs_type works the same way.
    return e ? e->owner : failed_read() ? -1 : 0;
}

CVID dbbs_type(BSID id) {
    BsInfo* e = dbbs_cache_find(id, true);
    return e ? e->type : failed_read() ? -1 : 0;
}

// nullopt means a failed read. A missing site gives an empty text, as does a null tag; the
// descriptor and ui_info getters follow the same rule.
std::optional<std::string> dbbs_tag(BSID id) {
    BsInfo* e = dbbs_cache_find(id, true);
    if (!e) return failed_read() ? std::nullopt : std::optional<std::string>("");
    return e->tag;
}

std::optional<std::string> dbbs_descriptor(BSID id) {
    BsInfo* e = dbbs_cache_find(id, true);
    if (!e) return failed_read() ? std::nullopt : std::optional<std::string>("");
    return e->info;
}

std::optional<std::string> dbbs_ui_info(BSID id) {
    BsInfo* e = dbbs_cache_find(id, true);
    if (!e) return failed_read() ? std::nullopt : std::optional<std::string>("");
    return e->ui_info;
}

bool dbbs_set_tag(BSID id, std::string_view tag) {
    KIV_ASSERT(dbt_intransac());
    if (!dbad_fits_column(tag, kTagWidth)) return false;
    if (kSetTag.run("dbbs_set_tag", {tag, id}) != DbRc::Ok) return false;
    dbbs_cache_update(BsField::Tag, id, tag);
    return true;
}

bool dbbs_set_ui_info(BSID id, std::string_view text) {
    KIV_ASSERT(dbt_intransac());
    // Unlike the tag and the descriptor, this text has no width check.
    if (kSetUi.run("dbbs_set_ui_info", {text, id}) != DbRc::Ok) return false;
    dbbs_cache_update(BsField::UiInfo, id, text);
    return true;
}

bool dbbs_set_descriptor(BSID id, std::string_view text) {
    KIV_ASSERT(dbt_intransac());
    // The name part (third and after) is folded; a descriptor with fewer
    // parts has none, and its missing parts are empty.
    auto first = text.find('/');
    // In "A/B/C/D" the second slash is at 3, so "A/B/" stays as it is and "C/D" is folded whole,
    // later slashes included.
    auto second = first == std::string_view::npos ? first : text.find('/', first + 1);
    std::string stored(text);
    if (second != std::string_view::npos) {
        std::string third(text.substr(second + 1));
        Str_FoldCase(third);
        stored = std::string(text.substr(0, second + 1)) + third;
    }
    // The check and the cache update use the folded text, since that is what the column holds.
    if (!dbad_fits_column(stored, kInfoWidth)) return false;
    if (kSetDes.run("dbbs_set_descriptor", {stored, id}) != DbRc::Ok) return false;
    dbbs_cache_update(BsField::Info, id, stored);
    return true;
}

// Lists rows in id order, not list order, and leaves the cache alone.
std::optional<std::vector<BsiteRow>> dbbs_bsites(CVID owner) {
    std::vector<BsiteRow> rows;
    BsiteRow row;
    std::optional<std::string> info;
    std::optional<std::int32_t> type;
    if (!kBsites.each("dbbs_bsites", {owner}, {SqlOut(row.id), SqlOut(info), SqlOut(type)}, [&] {
            row.info = info.value_or("");
            row.type = type.value_or(0);
            rows.push_back(row);
            return true;
        }))
        return std::nullopt;
    return rows;
}

std::optional<IdList> dbbs_fetch_cv_bsites(CVID owner, bool ordered) {
    IdList ids;
    std::vector<std::int32_t> links;
    BsInfo row;
    // The select leaves out the owner, which is the same for every row, so it is set once.
    row.owner = owner;
    std::optional<std::string> tag, info;
    std::optional<std::int32_t> type, next;
    DbLocator ui;
    if (!kCvBsites.each(
            "dbbs_fetch_cv_bsites", {owner},
            {SqlOut(row.id), SqlOut(tag), SqlOut(info), SqlOut(ui), SqlOut(type), SqlOut(next)},
            [&] {
                row.tag = tag.value_or("");
                row.info = info.value_or("");
                row.ui_info = dbad_blob_string(ui);
                row.type = type.value_or(0);
                row.next = next.value_or(dbbs_end_marker());
                ids.push_back(row.id);
                links.push_back(row.next);
                // A row already cached is kept, as the setters hold it in step. An owner with more
                // than 256 sites pushes earlier rows out of the ring, but the returned ids are
                // complete.
                if (!cache_lookup(row.id)) cache_add(row);
                return true;
            }))
        return std::nullopt;
    // The links collected beside the ids let the list be ordered without further reads.
    return ordered ? order_list(ids, links) : ids;
}

std::optional<IdList> dbbs_query_bsites(std::string_view pattern) {
    IdList ids;
    BsInfo row;
    std::optional<std::string> tag, info;
    std::optional<std::int32_t> owner, type, next;
    DbLocator ui;
    if (!kQuery.each("dbbs_query_bsites", {pattern},
                     {SqlOut(row.id), SqlOut(tag), SqlOut(info), SqlOut(ui), SqlOut(owner),
                      SqlOut(type), SqlOut(next)},
                     [&] {
                         ids.push_back(row.id);
                         // Stricter than the other readers: a null in one of these columns gives a
                         // warning and stops the loop, where they would use a default. The row's
                         // id is already in the list by then. A null tag is accepted.
                         if (!info || !owner || !type || !next) {
                             EMI_PUSH(EMI_WARNING, MSG_DBBS_BAD_DATA, std::to_string(row.id));
                             return false;
                         }
                         row.tag = tag.value_or("");
                         row.info = *info;
                         row.ui_info = dbad_blob_string(ui);
                         row.owner = *owner;
                         row.type = *type;
                         row.next = *next;
                         if (!cache_lookup(row.id)) cache_add(row);
                         return true;
                     }))
        return std::nullopt;
    return ids;
}

std::optional<IdList> dbbs_identify_patn(std::string_view first, std::string_view second,
                                         std::string_view third) {
    auto part = [](std::string_view p) { return p.empty() ? std::string("*") : std::string(p); };
    return dbbs_query_bsites(part(first) + "/" + part(second) + "/" + part(third));
}

std::optional<IdList> dbbs_bsites_by_cvtype(std::string_view cvtype) {
    return dbbs_identify_patn("", cvtype, "");
}

bool dbbs_bind(BSID bsite, CVID asm_id, CVID parent, CVID child) {
    KIV_ASSERT(dbt_intransac());
    if (kBind.run("dbbs_bind", {asm_id, bsite, parent, child, now(), 0, 0}) != DbRc::Ok)
        return false;
    // The memo changes after the insert succeeds, so a failed bind leaves it as it was.
    dbcv_memo_set_child(asm_id, bsite, child);
    return true;
}

bool dbbs_unbind(BSID bsite, CVID asm_id) {
    KIV_ASSERT(dbt_intransac());
    // Finding no row to delete is not a failure; the memo is then set to 0 all the same, which is
    // what the table says.
    if (kUnbind.run("dbbs_unbind", {asm_id, bsite}) == DbRc::Failed) return false;
    dbcv_memo_set_child(asm_id, bsite, 0);
    return true;
}

bool dbbs_is_bound(BSID bsite, CVID asm_id) {
    std::int32_t n = 0;
    return kIsBound.run("dbbs_is_bound", {asm_id, bsite}, {SqlOut(n)}) == DbRc::Ok && n > 0;
}

bool dbbs_update_binding_child(CVID asm_id, BSID bsite, CVID child) {
    KIV_ASSERT(dbt_intransac());
    // As in dbbs_unbind, an update that finds no row still counts as success.
    if (kUpdChild.run("dbbs_update_binding_child", {child, now(), 0, asm_id, bsite}) ==
        DbRc::Failed)
        return false;
    dbcv_memo_set_child(asm_id, bsite, child);
    return true;
}

bool dbbs_update_binding_parent(CVID asm_id, BSID bsite, CVID parent, BSID new_bsite,
                                std::int32_t time) {
    KIV_ASSERT(dbt_intransac());
    if (kUpdParent.run("dbbs_update_binding_parent", {parent, new_bsite, time, asm_id, bsite}) ==
        DbRc::Failed)
        return false;
    // The binding may have moved to another site, so an entry for the old pair of assembly and
    // site would be wrong; the whole memo goes instead of one entry.
    dbcv_memo_clear();
    return true;
}

CVID dbbs_bound_child(BSID bsite, CVID asm_id) {
    return dbcv_fetch_bindings(asm_id, bsite);
}

std::optional<IdList> dbbs_bound_asms(BSID bsite) {
    return dbad_fetch_entids("select has_asm from bind where has_bound_bs = ? order by has_asm",
                             {bsite});
}

std::optional<std::vector<BindingRecord>> dbbs_bindings(CVID asm_id, bool sorted) {
    std::vector<BindingRecord> out;
    std::optional<std::int32_t> bs, parent, child, time;
    if (!kBindings.each("dbbs_bindings", {asm_id},
                        {SqlOut(bs), SqlOut(parent), SqlOut(child), SqlOut(time)}, [&] {
                            out.push_back({parent.value_or(0), child.value_or(0), bs.value_or(0),
                                           time.value_or(0)});
                            return true;
                        }))
        return std::nullopt;
    // The cursor orders by site, and the stable sort keeps that order within a parent: parents 8,
    // 3, 8 at sites 1, 2, 5 become 3 at 2, then 8 at 1 and 8 at 5.
    if (sorted)
        std::stable_sort(out.begin(), out.end(),
                         [](const auto& a, const auto& b) { return a.parent < b.parent; });
    return out;
}

std::optional<std::vector<BindingRecord>> dbbs_cv_bindings(CVID asm_id, CVID parent) {
    std::vector<BindingRecord> out;
    std::optional<std::int32_t> bs, child, time;
    if (!kCvBindings.each(
            "dbbs_cv_bindings", {asm_id, parent}, {SqlOut(bs), SqlOut(child), SqlOut(time)}, [&] {
                out.push_back({parent, child.value_or(0), bs.value_or(0), time.value_or(0)});
                return true;
            }))
        return std::nullopt;
    return out;
}

bool dbbs_put_bindings(CVID asm_id, const std::vector<BindingRecord>& records) {
    KIV_ASSERT(dbt_intransac());
    if (!sqlrt_prepare("put_bindings_qid",
                       "insert into \t\t\tbind (has_asm, has_bound_bs, has_parent, has_child, "
                       "create_time, sync_time, wa_time) \t\t\tvalues (?, ?, ?, ?, ?, ?, ?)",
                       SqlKind::Insert) ||
        !sqlrt_declare("put_bindings_c", "put_bindings_qid") || !sqlrt_open("put_bindings_c")) {
        dbad_fatalerr("dbbs_put_bindings");
        return false;
    }
    for (const auto& r : records) {
        // A parent of 0 ends the list early: records after it are not written, and the call still
        // succeeds.
        if (r.parent == 0) break;
        if (!sqlrt_put("put_bindings_c", {asm_id, r.bsite, r.parent, r.child, r.time, 0, 0})) {
            dbad_fatalerr("dbbs_put_bindings");
            sqlrt_close("put_bindings_c");
            return false;
        }
    }
    // An insert cursor may hold rows back until it is closed, so an error here can mean that rows
    // put earlier were not stored.
    if (!sqlrt_close("put_bindings_c")) {
        dbad_fatalerr("dbbs_put_bindings");
        return false;
    }
    return true;
}

// For the root this is the assembly's full list of bindings. For another version it is the subtree
// below it, followed by the bindings that hold the version itself.
std::optional<std::vector<BindingRecord>> dbbs_fetch_cv_bindings(CVID asm_id, CVID version) {
    CVID root = dbcv_asm_root(asm_id);
    if (root == CVID_BAD) return std::nullopt;
    if (root == version) return dbbs_bindings(asm_id, false);
    std::vector<BindingRecord> out;
    // Each site is taken once, which also ends the walk if the bindings form a ring. Meeting a
    // site again with the same child skips the row; a different child makes the data inconsistent.
    std::unordered_map<BSID, CVID> seen;  // site -> its child in the walk
    bool consistent = true;
    // Depth first in row order: the children of one parent, then each of
    // their subtrees in turn.
    std::function<bool(CVID)> walk = [&](CVID parent) {
        // Collected first and walked after the loop, so that the recursion does not open the
        // kChildren cursor again while it is still being read.
        std::vector<CVID> children;
        std::optional<std::int32_t> bs, child, time;
        if (!kChildren.each(
                "dbbs_fetch_bindings_chd", {asm_id, parent},
                {SqlOut(bs), SqlOut(child), SqlOut(time)}, [&] {
                    auto [it, fresh] = seen.emplace(bs.value_or(0), child.value_or(0));
                    if (!fresh) {
                        if (it->second == child.value_or(0)) return true;
                        consistent = false;
                        return false;
                    }
                    out.push_back({parent, child.value_or(0), bs.value_or(0), time.value_or(0)});
                    children.push_back(child.value_or(0));
                    return true;
                }))
            return false;
        if (!consistent) {
            EMI_PUSH(EMI_WARNING, MSG_DBBS_INCONSISTENT);
            return false;
        }
        // A child bound at two sites is walked twice, but the second walk finds its sites already
        // seen and adds nothing.
        for (CVID c : children)
            if (!walk(c)) return false;
        return true;
    };
    if (!walk(version)) return std::nullopt;
    // These rows come last and run upwards: the version is the child and the parent is read from
    // the table.
    std::optional<std::int32_t> bs, parent, time;
    if (!kParents.each(
            "dbbs_fetch_bindings_par", {asm_id, version},
            {SqlOut(bs), SqlOut(parent), SqlOut(time)}, [&] {
                out.push_back({parent.value_or(0), version, bs.value_or(0), time.value_or(0)});
                return true;
            }))
        return std::nullopt;
    return out;
}

std::int32_t dbbs_get_bind_time(BSID bsite, CVID asm_id) {
    std::int32_t t = time_of("create_time", "dbbs_get_bind_time", bsite, asm_id);
    // A missing row (-2) and a null time (-3) both become 0; a real time and the -1 of an SQL
    // error pass through.
    return t < -1 ? 0 : t;
}

std::int32_t dbbs_get_sync_time(BSID bsite, CVID asm_id) {
    std::int32_t t = time_of("sync_time", "dbbs_get_sync_time", bsite, asm_id);
    if (t == kNoRow) EMI_PUSH(EMI_WARNING, MSG_DBBS_NO_RECORD);
    if (t == kNullTime) EMI_PUSH(EMI_WARNING, MSG_DBBS_SYNC_TIME_INDEX);
    // Unlike the bind time, a missing row or a null gives -1, the same as an SQL error; the
    // warnings above tell them apart.
    return t < -1 ? -1 : t;
}

std::int32_t dbbs_get_wa_time(BSID bsite, CVID asm_id) {
    std::int32_t t = time_of("wa_time", "dbbs_get_wa_time", bsite, asm_id);
    if (t == kNoRow) EMI_PUSH(EMI_WARNING, MSG_DBBS_NO_RECORD);
    if (t == kNullTime) EMI_PUSH(EMI_WARNING, MSG_DBBS_WA_TIME_INDEX);
    return t < -1 ? -1 : t;
}

bool dbbs_set_bind_time(BSID bsite, CVID asm_id, std::int32_t time) {
    return set_time("create_time", "dbbs_set_bind_time", bsite, asm_id, time);
}
bool dbbs_set_sync_time(BSID bsite, CVID asm_id, std::int32_t time) {
    return set_time("sync_time", "dbbs_set_sync_time", bsite, asm_id, time);
}
bool dbbs_set_wa_time(BSID bsite, CVID asm_id, std::int32_t time) {
    return set_time("wa_time", "dbbs_set_wa_time", bsite, asm_id, time);
}

// Without fetch this is a look into the ring that runs no SQL. The pointer leads to a ring slot
// which a later fetch may reuse, so take what is needed from it before reading other sites.
BsInfo* dbbs_cache_find(BSID id, bool fetch) {
    BsInfo* e = cache_lookup(id);
    return e || !fetch ? e : fetch_bsinfo(id);
}

void dbbs_cache_update(BsField field, BSID id, std::string_view text) {
    BsInfo* e = cache_lookup(id);
    // A site that is not cached needs no update, since its next fetch reads the new text.
    if (!e) return;
    switch (field) {
        case BsField::Tag:
            e->tag = text;
            break;
        case BsField::Info:
            e->info = text;
            break;
        case BsField::UiInfo:
            e->ui_info = text;
            break;
    }
}

// An id of 0 clears the whole ring; an id that is not cached is ignored.
void dbbs_cache_clear(BSID id) {
    if (id == 0) {
        cache_clear_all();
        return;
    }
    auto it = g_cache.by_id.find(id);
    if (it == g_cache.by_id.end()) return;
    // The flag must go along with the index entry. If slot 3 kept it for site 7 and site 7 came
    // back in slot 10, reusing slot 3 would erase the index entry of the live copy.
    g_cache.slots[it->second].in_use = false;
    g_cache.by_id.erase(it);
}

// Looks at the index without fetching, so asking does not change what is cached.
bool dbbs_cache_holds(BSID id) {
    return g_cache.by_id.count(id) > 0;
}
