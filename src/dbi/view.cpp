// The user interfaces' single-call queries.
#include "dbi/view.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "dbi/accattr.h"
#include "dbi/acckey.h"
#include "dbi/dbs.h"
#include "kestrion/sqlrt.h"
#include "platform/assert.h"

namespace {

// Default for g_namer: code 4 comes out as "4". It has the signature of DbcvStatusNamer so that
// the pointer can hold it like a registered function.
std::string decimal_status(int code) {
    return std::to_string(code);
}
// Holds a function at every moment: it starts with the default, and the setter puts the default
// back in place of null. text_of can therefore call it without a test.
DbcvStatusNamer g_namer = decimal_status;

// Keys that the two "is local" columns are compared with. Both stay -1 until dbcv_set_local_dbid
// runs, so call that before a browse that asks for those columns.
std::int32_t g_local_created = -1;
std::int32_t g_local_modifiable = -1;

// Result of one browse. children and attrs run in parallel, one entry per fetched row; bsites can
// be longer, because empty sites are put in front of those of the children.
struct Browse {
    IdList children;
    IdList bsites;
    std::vector<std::vector<std::string>> attrs;
};
// The getters return references into this object, so a caller that needs the results beyond the
// next successful browse has to copy them.
Browse g_browse;

// Selects a case in text_of. The values are internal: they are neither column positions in the
// select nor indexes into kColumns, and 12 is not used.
enum Column : int {
    Status = 1,
    CreateTime,
    ModifyTime,
    Owner,
    IsAsm,
    Subsystem,
    Cvtype,
    Name,
    Version,
    Release,
    IsProduct,
    CreatedLocal = 13,
    ModifiableLocal,
};

// Maps the attribute names a caller may pass to their columns. The browse searches it linearly and
// compares exactly, so "Name" is not found while "name" is.
const struct {
    const char* name;
    Column column;
} kColumns[] = {
    {"status", Status},
    {"create_time", CreateTime},
    {"modify_time", ModifyTime},
    {"owner", Owner},
    {"is_asm", IsAsm},
    {"subsystem", Subsystem},
    {"cvtype", Cvtype},
    {"name", Name},
    {"version", Version},
    {"release", Release},
    {"is_product", IsProduct},
    {"created_in_is_local_dbid", CreatedLocal},
    {"modifiable_in_is_local_dbid", ModifiableLocal},
};

// Takes three inputs in this order: the parent, the assembly, the parent again. The inner select
// lists the sites that already hold a child in this assembly, so a site bound only in another
// assembly still counts as empty here.
const DbCursor kEmptySites("empty_bs_qid", "empty_bs_c",
                           "select unique bsite.id from bsite where bsite.is_bsite_of = ? and "
                           "bsite.id not in ( select has_bound_bs from bind where has_asm = ? and "
                           "has_parent = ? ) order by bsite.id");

// One row of the browse: the columns of the fixed part and the key columns.
struct BrowseRow {
    // The id is a plain integer since compver.id is the join column and cannot be null in a result
    // row. The other columns may be null and are optional, which lets text_of choose a replacement
    // for each.
    std::int32_t id = 0;
    std::optional<std::string> status, owner, subsystem, cvtype, name, version;
    std::optional<std::int32_t> ctime, mtime, is_asm, bsite, release, is_product, created,
        modifiable;
};

// Turns one column of a fetched row into its text. Nulls never reach the caller: numbers become
// "0", most texts become empty, and the flags and the release have their own rules below.
std::string text_of(const BrowseRow& r, Column c) {
    auto num = [](const std::optional<std::int32_t>& v) { return std::to_string(v.value_or(0)); };
    // Three results: "-1" when the row has no key, which is also the case when the key column was
    // not selected, "1" when it equals the local key, "0" otherwise. With a local key of 7, a row
    // holding 7 gives "1" and a row holding 9 gives "0".
    auto local = [](const std::optional<std::int32_t>& v, std::int32_t key) {
        return !v ? std::string("-1") : *v == key ? std::string("1") : std::string("0");
    };
    switch (c) {
        case Status:
            // The status is fetched as text, so it is converted to a number for the namer; a null
            // status is treated as code 0.
            return g_namer(std::atoi(r.status.value_or("0").c_str()));
        case CreateTime:
            return num(r.ctime);
        case ModifyTime:
            return num(r.mtime);
        case Owner:
            return r.owner.value_or("");
        case IsAsm:
            return r.is_asm.value_or(0) == 1 ? "1" : "0";
        case Subsystem:
            return r.subsystem.value_or("");
        case Cvtype:
            return r.cvtype.value_or("");
        case Name:
            return r.name.value_or("");
        case Version:
            return r.version.value_or("");
        case Release: {
            // A null release is not looked up at all. That case, a release without an entry and an
            // entry with an empty name all show as "<void>".
            const DbReleaseEntry* e =
                r.release ? get_latest_release_entry(*r.release, nullptr) : nullptr;
            return e && !e->name.empty() ? e->name : "<void>";
        }
        case IsProduct:
            return r.is_product.value_or(0) != 0 ? "1" : "0";
        case CreatedLocal:
            return local(r.created, g_local_created);
        case ModifiableLocal:
            return local(r.modifiable, g_local_modifiable);
    }
    return "";
}

// "select unique <column> from compver" with the given filters in order,
// the first after "where", the others after "and".
std::optional<std::vector<std::string>> distinct(
    const char* column, std::string base,
    std::initializer_list<std::pair<const char*, std::string>> filters) {
    // column and the filter names are pasted into the statement and must be literals of this
    // program; the values go in as inputs. With only cvtype given, dbcv_get_uniq_versions runs
    // "select unique version from compver where cvtype = ? order by version".
    std::string text = std::move(base);
    SqlInputs in;
    // The base may bring its own condition, as the one for project names does; the first filter
    // then has to start with "and".
    bool where = text.find(" where ") != std::string::npos;
    for (const auto& [col, value] : filters) {
        if (value.empty()) continue;
        text += std::string(where ? " and " : " where ") + col + " = ?";
        where = true;
        // Added in the same pass as its "?", so inputs and placeholders keep the same order even
        // when filters are skipped.
        in.emplace_back(value);
    }
    text += std::string(" order by ") + column;
    return dbad_fetch_strarr(text, in);
}

// Gives a name the folded form used for the comparison with compver.name. dbs_fold works in place,
// hence the copy of the view.
std::string folded(std::string_view name) {
    std::string s(name);
    dbs_fold(s);
    return s;
}

}  // namespace

void dbcv_set_status_namer(DbcvStatusNamer namer) {
    g_namer = namer ? namer : decimal_status;
}

std::optional<std::vector<std::pair<CVID, std::int32_t>>> dbcv_children_bs_count_ary(CVID asm_id,
                                                                                     CVID parent) {
    // An inner join: a child without any site has no row, so it is absent from the result instead
    // of appearing with count 0.
    static const DbCursor kCount(
        "bsite_cnt_qid", "bsite_cnt_c",
        "select is_bsite_of, count(*) from bsite, bind where is_bsite_of = bind.has_child and "
        "bind.has_asm = ? and bind.has_parent = ? group by is_bsite_of order by is_bsite_of");
    std::vector<std::pair<CVID, std::int32_t>> out;
    std::int32_t child = 0, n = 0;
    if (!kCount.each("dbcv_children_bs_count_ary", {asm_id, parent}, {SqlOut(child), SqlOut(n)},
                     [&] {
                         out.emplace_back(child, n);
                         return true;
                     }))
        return std::nullopt;
    return out;
}

// Rows come in the order of the binding sites, not by name or time. A null name becomes empty and
// a null time 0. Unlike the project browse, parent is used as given, so 0 is not replaced by the
// assembly.
std::optional<std::vector<BindTimeRow>> dbcv_children_bindtime_ary(CVID asm_id, CVID parent) {
    static const DbCursor kTimes(
        "bindtime_qid", "bindtime_c",
        "select compver.name, bind.has_child, bind.create_time from compver, bind where "
        "has_asm = ? and has_parent = ? and has_child = compver.id order by bind.has_bound_bs");
    std::vector<BindTimeRow> out;
    std::optional<std::string> name;
    std::int32_t child = 0;
    std::optional<std::int32_t> time;
    if (!kTimes.each("dbcv_children_bindtime_ary", {asm_id, parent},
                     {SqlOut(name), SqlOut(child), SqlOut(time)}, [&] {
                         out.push_back({name.value_or(""), child, time.value_or(0)});
                         return true;
                     }))
        return std::nullopt;
    return out;
}

bool dbcv_bsites_bindings_attrs(CVID asm_id, CVID parent, const std::vector<std::string>& names) {
    // The names are resolved before any SQL runs, so an unknown one costs no query and leaves the
    // previous results in place. The order of cols is the order of the texts in each row.
    std::vector<Column> cols;
    for (const auto& n : names) {
        auto it = std::find_if(std::begin(kColumns), std::end(kColumns),
                               [&](const auto& c) { return n == c.name; });
        if (it == std::end(kColumns)) return false;
        cols.push_back(it->column);
    }
    // A negative number means that the key has no column to select. The column is then left out of
    // both the statement and the outputs.
    int created = dbu_get_acc_key_number("created_in");
    int modifiable = dbu_get_acc_key_number("modifiable_in");
    std::string text =
        "select id, status, compver.create_time, modify_time, owner, is_asm, subsystem, cvtype, "
        "name, version, has_bound_bs, release, is_product";
    if (created >= 0) text += ", acc_key_" + std::to_string(created);
    if (modifiable >= 0) text += ", acc_key_" + std::to_string(modifiable);
    text +=
        " from compver, bind where compver.id = has_child and has_asm = ? and has_parent = ? "
        "order by has_bound_bs";

    static const char* kOp = "dbcv_bsites_bindings_attrs";
    // Children at the top level are bound with the assembly itself as their parent, so parent 0 is
    // replaced by asm_id. All queries below must use under, not parent.
    CVID under = parent ? parent : asm_id;
    // Collected in a local object and moved to g_browse at the very end, so that a failure halfway
    // leaves the earlier results whole.
    Browse b;
    BrowseRow r;
    // Outputs are matched by position: this list has to follow the select list exactly, including
    // the two optional key columns at its end, created before modifiable. A new column needs a
    // change in both places.
    SqlOutputs out{SqlOut(r.id),        SqlOut(r.status),  SqlOut(r.ctime),     SqlOut(r.mtime),
                   SqlOut(r.owner),     SqlOut(r.is_asm),  SqlOut(r.subsystem), SqlOut(r.cvtype),
                   SqlOut(r.name),      SqlOut(r.version), SqlOut(r.bsite),     SqlOut(r.release),
                   SqlOut(r.is_product)};
    if (created >= 0) out.emplace_back(r.created);
    if (modifiable >= 0) out.emplace_back(r.modifiable);
    if (!sqlrt_prepare("bind_attr_qid", text, SqlKind::Select) ||
        !sqlrt_declare("bs_child_attrs_c", "bind_attr_qid") ||
        !sqlrt_open("bs_child_attrs_c", {asm_id, under})) {
        dbad_fatalerr(kOp);
        return false;
    }
    while (sqlrt_fetch("bs_child_attrs_c", out)) {
        b.children.push_back(r.id);
        // Keeps bsites in step with children when the site is null; -1 marks a child without a
        // site.
        b.bsites.push_back(r.bsite.value_or(-1));
        std::vector<std::string> row;
        for (Column c : cols) row.push_back(text_of(r, c));
        b.attrs.push_back(std::move(row));
    }
    // The fetch returns false at the end of the rows and on an error alike; only SQL_NOTFOUND
    // means that all rows were read. The status is taken before the close so that it is still the
    // one of the last fetch.
    bool ok = sqlrt_status().sqlcode == SQL_NOTFOUND;
    if (!ok) dbad_fatalerr(kOp);
    sqlrt_close("bs_child_attrs_c");
    if (!ok) return false;

    std::int32_t sites = 0, bound = 0;
    if (!sqlrt_select_into("select unique count ( * ) from bsite where is_bsite_of = ?", {under},
                           {SqlOut(sites)}) ||
        !sqlrt_select_into("select unique count ( * ) from bind where has_parent = ? and "
                           "has_asm = ?",
                           {under, asm_id}, {SqlOut(bound)})) {
        dbad_fatalerr(kOp);
        return false;
    }
    // Fewer bindings than sites means some sites are empty. With 5 sites and 3 bindings, the 2
    // empty ones go in front and bsites has 5 entries against 3 children; child i then belongs to
    // the entry at i + 2, the difference of the two sizes.
    if (bound < sites) {
        auto empty = kEmptySites.ids(kOp, {under, asm_id, under});
        if (!empty) return false;
        empty->insert(empty->end(), b.bsites.begin(), b.bsites.end());
        b.bsites = std::move(*empty);
    }
    g_browse = std::move(b);
    return true;
}

const IdList& dbcv_bsites_bindings_attrs_getcvs() {
    return g_browse.children;
}
const IdList& dbcv_bsites_bindings_attrs_getbsites() {
    return g_browse.bsites;
}
const std::vector<std::vector<std::string>>& dbcv_bsites_bindings_attrs_getattrs() {
    return g_browse.attrs;
}

std::optional<std::vector<std::string>> dbcv_get_uniq_projnames(std::string_view owner,
                                                                std::string_view status) {
    return distinct("name", "select unique name from compver where cvtype = 'project'",
                    {{"owner", std::string(owner)}, {"status", std::string(status)}});
}

std::optional<std::vector<std::string>> dbcv_get_uniq_versions(std::string_view subsystem,
                                                               std::string_view cvtype,
                                                               std::string_view name,
                                                               std::string_view owner,
                                                               std::string_view status) {
    // An empty name is not folded but passed on empty, which makes distinct skip the filter.
    return distinct("version", "select unique version from compver",
                    {{"subsystem", std::string(subsystem)},
                     {"cvtype", std::string(cvtype)},
                     {"name", name.empty() ? std::string() : folded(name)},
                     {"owner", std::string(owner)},
                     {"status", std::string(status)}});
}

std::optional<std::vector<std::string>> dbcv_get_uniq_subsystems(std::string_view cvtype,
                                                                 std::string_view name) {
    return distinct(
        "subsystem", "select unique subsystem from compver",
        {{"cvtype", std::string(cvtype)}, {"name", name.empty() ? std::string() : folded(name)}});
}

// With prefix "win" and the subsystems "win", "win2", "win12" and "win3a" the result is 12: the
// first has no digits left, the last has a letter after them. Add 1 for the next free number.
int dbcv_get_max_instance(std::string_view cvtype, std::string_view name, std::string_view prefix) {
    auto subsystems = dbcv_get_uniq_subsystems(cvtype, name);
    if (!subsystems) return -1;
    long best = 0;
    for (const std::string& s : *subsystems) {
        std::string_view rest = s;
        if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
        // strtol would accept leading blanks and a sign, so the first character has to be a digit.
        if (rest.empty() || rest[0] < '0' || rest[0] > '9') continue;
        std::string digits(rest);
        char* end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
        // wrongly reject a good number.
        errno = 0;
        long n = std::strtol(digits.c_str(), &end, 10);
        // Digits must reach the end of the text. The comparison with INT32_MAX matters where long
        // has 64 bits; with 32 bits ERANGE catches the overflow. Either way the cast at the end
        // loses nothing.
        if (*end || errno == ERANGE || n > INT32_MAX) continue;
        best = std::max(best, n);
    }
    return static_cast<int>(best);
}

std::optional<std::vector<PtsRow>> dbcv_pts_browse_query(std::string_view subquery,
                                                         std::string_view cvtype,
                                                         std::string_view atname) {
    KIV_ASSERT(!subquery.empty() || !cvtype.empty() || !atname.empty());
    // Text of the statement that pts_c is declared for. Repeated calls with the same subquery only
    // reopen the cursor; atname is an input, so changing it needs no new prepare.
    static std::string last;
    static const char* kOp = "dbcv_pts_browse_query";
    std::string text = "select c.id, c.name, a.textval from compver c, attrib a where c.id in (" +
                       std::string(subquery) +
                       ") and a.is_attr_of = c.id and a.name = ? order by c.id";
    // The subquery is the script's: the whole text must stay one select.
    if (text != last || !sqlrt_lookup("pts_c", SQL_CURSOR_DECLARED)) {
        // Cleared before the attempt, so that after a failed prepare or declare the next call does
        // not take the old text for the current one.
        last.clear();
        if (!sqlrt_prepare_readonly("pts_qid", text) || !sqlrt_declare("pts_c", "pts_qid")) {
            dbad_fatalerr(kOp);
            return std::nullopt;
        }
        last = text;
    }
    if (!sqlrt_open("pts_c", {atname})) {
        dbad_fatalerr(kOp);
        return std::nullopt;
    }
    std::vector<PtsRow> rows;
    std::int32_t id = 0;
    std::optional<std::string> name;
    DbLocator value;
    while (sqlrt_fetch("pts_c", {SqlOut(id), SqlOut(name), SqlOut(value)})) {
        std::string n = name.value_or("");
        // Cuts as many characters as cvtype has, without comparing them: with cvtype "abc" the
        // name "abcfoo" becomes "foo". A name shorter than cvtype gives an empty text, since
        // substr would throw for a start beyond the end.
        rows.push_back({id, n.size() >= cvtype.size() ? n.substr(cvtype.size()) : std::string(),
                        dbad_blob_string(value)});
    }
    bool ok = sqlrt_status().sqlcode == SQL_NOTFOUND;
    if (!ok) dbad_fatalerr(kOp);
    sqlrt_close("pts_c");
    if (!ok) return std::nullopt;
    return rows;
}

std::int32_t dbcv_set_local_dbid(std::string_view id) {
    // Both keys change together and are used by the next browse; texts already stored in g_browse
    // are not recomputed.
    g_local_created = dbcv_get_acc_key("created_in", id);
    g_local_modifiable = dbcv_get_acc_key("modifiable_in", id);
    return g_local_modifiable;
}
