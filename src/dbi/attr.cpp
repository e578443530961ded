// Attribute table access: the statements over attrib and the accelerated
// keys that follow attribute values.
#include "dbi/attr.h"

#include <cstdio>
#include <ctime>
#include <unordered_set>

#include "dbi/accattr.h"
#include "dbi/acckey.h"
#include "dbi/attr_internal.h"
#include "dbi/dbs.h"
#include "emi/emi.h"
#include "kestrion/sqlrt.h"
#include "platform/assert.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"
#include "tqc/value/dval.h"
#include "util/mtx.h"

namespace {

// Reads and writes attribute rows through prepared statements while keeping two other things in
// step: the attribute cache and the key column of the owning version. Reads try the cache first
// and fall back to a query whose row is then cached. A write runs inside the caller's transaction
// and calls touch before its update, then brings a cached entry up to date once the update has
// succeeded. Creating, deleting, renaming and writing a string value also go through
// dbcv_update_acc_keys. A false return undoes nothing, so rolling back is left to the caller.
constexpr int kReadRetries = 20;

const DbStmt kCreate(
    "dbat_create_qid0",
    "insert into attrib (name, modify_time, textval, strval, \t\t\tintval, "
    "floatval, is_attr_of, has_attype)             values (?, ?, ?, ?, ?, ?, ?, ?)",
    SqlKind::Insert);
const DbStmt kDelete("at_delete_qid0", "delete from attrib where id = ?", SqlKind::Delete);
const DbStmt kPutInt(
    "at_pvalint_qid0",
    "update attrib set (textval, modify_time, intval) = \t\t\t(?, ?, ?) where id = ?",
    SqlKind::Update);
const DbStmt kPutFloat(
    "at_pvalfloat_qid0",
    "update attrib set (textval, modify_time, floatval) = \t\t\t(?, ?, ?) where id = ?",
    SqlKind::Update);
// Sets the text and time alone; intval, floatval and strval keep what they held.
const DbStmt kPutGen("at_pvalgen_qid0",
                     "update attrib set (textval, modify_time) = \t\t\t(?, ?) where id = ?",
                     SqlKind::Update);
const DbStmt kPutStr(
    "at_pvalstr_qid0",
    "update attrib set (textval, modify_time, strval) = \t\t\t(?, ?, ?) where id = ?",
    SqlKind::Update);
const DbStmt kSetBin("at_sbinval_qid0", "update attrib set binval = ? where id = ?",
                     SqlKind::Update);
const DbStmt kBin("dbat_binval_qid0", "select binval from attrib where id = ?", SqlKind::Select);
const DbStmt kHasBin("at_hbinval_qid0", "select length(binval) from attrib where id = ?",
                     SqlKind::Select);
const DbStmt kSetName("dbat_set_name_qid0", "update attrib set name = ? where id = ?",
                      SqlKind::Update);
const DbStmt kSetMtime("at_s_mtime_qid0", "update attrib set modify_time = ? where id = ?",
                       SqlKind::Update);
const DbStmt kText("dbat_textval_qid0", "select textval from attrib where id = ?", SqlKind::Select);
const DbStmt kMtime("dbat_mtime_qid0", "select modify_time from attrib where id = ?",
                    SqlKind::Select);
const DbStmt kOwner("dbat_owner_qid0", "select is_attr_of from attrib where id = ?",
                    SqlKind::Select);
const DbStmt kInfo("atinfo_qid0",
                   "select name, modify_time, textval, is_attr_of, has_attype \t\t\t\tfrom attrib "
                   "where id = ?",
                   SqlKind::Select);
// The owner and name are the search terms here and so are not selected; fetch_atinfo2 fills them
// in from its arguments.
const DbStmt kInfo2("atinfo2_qid0",
                    "select id, modify_time, textval, has_attype \t\t\t\tfrom attrib where "
                    "is_attr_of = ? and name = ?",
                    SqlKind::Select);

// Names that dbat_cache_attrvals leaves out of its query. They are compared after a leading "!"
// has been removed.
const char* const kBuiltinNames[] = {
    "create_time", "cvtype", "is_asm",  "is_model", "is_product", "member_status", "modify_time",
    "name",        "owner",  "release", "status",   "subsystem",  "version"};

std::int32_t now() {
    return static_cast<std::int32_t>(std::time(nullptr));
}

// Both codes must match. They come from the current SQL status, so this has to be asked before
// another statement runs.
bool lock_conflict() {
    const auto& s = sqlrt_status();
    return s.sqlcode == -604 && s.isam() == -164;
}

// Runs a read, again while another engine holds the row (at most 20 more
// times), reporting a failure under op.
DbRc read_retrying(const char* op, const DbStmt& stmt, const SqlInputs& in, const SqlOutputs& out) {
    DbRc rc = stmt.run_quiet(in, out);
    // A row that is not there is a result and ends the loop at once; nothing but a lock conflict
    // is tried again. With the first run above, a read is tried at most 21 times, without a pause
    // in between.
    for (int i = 0; rc == DbRc::Failed && lock_conflict() && i < kReadRetries; ++i)
        rc = stmt.run_quiet(in, out);
    // Still a conflict here means the retries ran out, which gets its own line on stderr besides
    // the normal report.
    if (rc == DbRc::Failed && lock_conflict())
        std::fprintf(stderr, "%s exceeded retry count\n", op);
    if (rc == DbRc::Failed) dbad_fatalerr(op);
    return rc;
}

// The row of an id, cached; nullptr when none (14702 for a NULL value).
AtInfo* fetch_atinfo(std::int32_t atid) {
    auto row = at_read_row(atid);
    return row ? at_cache_add(*row) : nullptr;
}

// The attribute of owner by name, cached; nullptr when none, and *failed
// after an SQL error.
AtInfo* fetch_atinfo2(CVID owner, std::string_view name, bool* failed) {
    // The caller must set *failed to false first, as it is written here on an SQL error and at no
    // other time.
    AtRow row;
    row.owner = owner;
    row.name = name;
    std::optional<std::int32_t> mtime, attype;
    std::optional<std::string> text;
    DbRc rc = kInfo2.run_quiet({owner, name},
                               {SqlOut(row.atid), SqlOut(mtime), SqlOut(text), SqlOut(attype)});
    // Looks at the outcome of the first try, before the retries below replace the status.
    if (rc == DbRc::Failed && sqlrt_status().isam() == ISAM_DEADLOCK)
        std::fprintf(stderr, "DEADLOCK %s: cvid=%d atname=%.*s\n", "dbat_fetch_atinfo2", owner,
                     static_cast<int>(name.size()), name.data());
    for (int i = 0; rc == DbRc::Failed && lock_conflict() && i < kReadRetries; ++i)
        rc = kInfo2.run_quiet({owner, name},
                              {SqlOut(row.atid), SqlOut(mtime), SqlOut(text), SqlOut(attype)});
    if (rc == DbRc::Failed) {
        if (lock_conflict())
            std::fprintf(stderr, "%s exceeded retry count\n", "dbat_fetch_atinfo2");
        dbad_fatalerr("dbat_fetch_atinfo2");
        *failed = true;
        return nullptr;
    }
    if (rc == DbRc::NoRow) return nullptr;
    // A row without text is reported but does not set *failed, so the caller sees it as no
    // attribute.
    if (!text) {
        EMI_PUSH(EMI_SERIOUS, MSG_DBAT_BAD_TEXTVAL, std::to_string(row.atid));
        return nullptr;
    }
    row.mtime = mtime.value_or(0);
    row.attype = attype.value_or(0);
    row.value = std::move(*text);
    return at_cache_add(row);
}

// The entry of a reference: from the cache, or with fetch also from the table. The call to
// dbat_table_name is there for its assertion on the selector. The pointer belongs to the cache, so
// callers copy what they need from it before calling anything that may change the cache.
AtInfo* find(ATREF at, bool fetch) {
    (void)dbat_table_name(at.table);
    AtInfo* e = at_cache_find(at.atid);
    return e || !fetch ? e : fetch_atinfo(at.atid);
}

// A write to a permanently cached entry makes the hand-over form stale.
void touch(ATREF at) {
    // An id that is not cached is passed on as well, with perm false.
    AtInfo* e = at_cache_find(at.atid);
    bool perm = e && e->perm;
    if (perm) dbs_set_perm_cache_state(2);
    at_touch(at.atid, perm);
}

// The accelerated value of an attribute: the first 700 characters of a
// string value, "" for every other kind.
std::string acc_value_of_text(std::string_view text) {
    // The parsed value lives in this scope; s is a copy of its own and may outlast it.
    MtxScope mtx(mtx_open(__FILE__, __LINE__));
    EmiTag tag;  // a value that does not parse is simply not a string
    DVAL cell{};
    if (!dutl_asc2dval(mtx.id(), text, &cell) || dval_get_basetype(&cell) != BT_STRING) {
        // Drops the errors pushed since the tag, so that a failed parse leaves no trace in the
        // caller's error stack.
        emi_clear(tag);
        return "";
    }
    std::string s = dstr_getstr(&cell);
    if (s.size() > DBAT_ACCVAL_MAX) s.resize(DBAT_ACCVAL_MAX);
    return s;
}

// Collects the rows of a statement into the cache (rows already cached
// stay) and their names.
bool collect_rows(const char* op, const char* stmt, const char* cursor, const std::string& text,
                  const SqlInputs& in, std::vector<std::string>* names) {
    // The text must select id, name, modify_time, textval, has_attype and is_attr_of in this
    // order, because the fetch below binds them by position.
    if (!sqlrt_prepare(stmt, text, SqlKind::Select) || !sqlrt_declare(cursor, stmt)) {
        dbad_fatalerr(op);
        sqlrt_free(stmt);
        return false;
    }
    bool opened = sqlrt_open(cursor, in);
    for (int i = 0; !opened && lock_conflict() && i < kReadRetries; ++i)
        opened = sqlrt_open(cursor, in);
    if (!opened) {
        dbad_fatalerr(op);
        sqlrt_free(stmt);
        return false;
    }
    const char* kCursor = cursor;
    AtRow row;
    std::optional<std::string> value;
    std::optional<std::int32_t> mtime, attype, owner;
    while (sqlrt_fetch(kCursor, {SqlOut(row.atid), SqlOut(row.name), SqlOut(mtime), SqlOut(value),
                                 SqlOut(attype), SqlOut(owner)})) {
        // The name is taken before the skip below, so the list also has the rows that are already
        // cached and those whose text is NULL.
        if (names) names->push_back(row.name);
        if (at_cache_find(row.atid) || !value) continue;
        row.mtime = mtime.value_or(0);
        row.attype = attype.value_or(0);
        row.owner = owner.value_or(0);
        row.value = *value;
        at_cache_add(row);
    }
    // The loop ends both at the last row and on an error; the status tells which, and must be read
    // before the close and free below can replace it.
    bool ok = sqlrt_status().sqlcode == SQL_NOTFOUND;
    if (!ok) dbad_fatalerr(op);
    sqlrt_close(kCursor);
    sqlrt_free(stmt);
    return ok;
}

}  // namespace

// Reads past the cache and adds nothing to it. A missing row and a NULL text both give nullopt
// with *failed false; *failed is true for an SQL error alone.
std::optional<AtRow> at_read_row(std::int32_t atid, bool* failed) {
    AtRow row;
    row.atid = atid;
    std::optional<std::int32_t> mtime, owner, attype;
    std::optional<std::string> text;
    DbRc rc = read_retrying(
        "dbat_fetch_atinfo", kInfo, {atid},
        {SqlOut(row.name), SqlOut(mtime), SqlOut(text), SqlOut(owner), SqlOut(attype)});
    if (failed) *failed = rc == DbRc::Failed;
    if (rc != DbRc::Ok) return std::nullopt;
    if (!text) {
        EMI_PUSH(EMI_SERIOUS, MSG_DBAT_BAD_TEXTVAL, std::to_string(atid));
        return std::nullopt;
    }
    row.mtime = mtime.value_or(0);
    row.owner = owner.value_or(0);
    row.attype = attype.value_or(0);
    row.value = std::move(*text);
    return row;
}

const char* dbat_table_name(std::int32_t table) {
    KIV_ASSERT(table == 0);
    return "attrib";
}

// Inserts the row, then sets the version's key, then caches the row if its owner is permanently
// cached. If the key step fails the row is already inserted, and the caller's rollback has to
// remove it.
ATREF dbat_create(CVID owner, std::string_view name, CVID attype, AtKind kind,
                  std::string_view text, std::string_view str, std::int32_t intval,
                  double floatval) {
    KIV_ASSERT(dbt_intransac());
    KIV_ASSERT(kind >= AtKind::Int && kind <= AtKind::String);
    if (!dbad_fits_column(name, DBAT_NAME_MAX)) return ATREF_NULL;
    std::int32_t mtime = now();
    // One typed column at most gets a value and the others are NULL; for Generic all three are
    // NULL. A string of 800 characters is stored with 72 of them in strval, while textval takes
    // the whole serialised text.
    SqlIn strval = kind == AtKind::String ? SqlIn(str.substr(0, DBAT_STRVAL_MAX)) : SqlIn(SQL_NULL);
    SqlIn ival = kind == AtKind::Int ? SqlIn(intval) : SqlIn(SQL_NULL);
    SqlIn fval = kind == AtKind::Float ? SqlIn(floatval) : SqlIn(SQL_NULL);
    if (kCreate.run("dbat_create", {name, mtime, text, strval, ival, fval, owner, attype}) !=
        DbRc::Ok)
        return ATREF_NULL;
    // The serial must be read before the key update below, which runs statements of its own.
    ATREF at{sqlrt_status().serial(), 0};
    if (dbs_sql_trace())
        std::printf("atid=%d atname=%.*s\n", at.atid, static_cast<int>(name.size()), name.data());
    // A kind other than String passes the empty value, not a missing one: the version then gets
    // the key of the empty value, whereas nullopt would set the column to NULL.
    std::string acc = kind == AtKind::String ? std::string(str.substr(0, DBAT_ACCVAL_MAX)) : "";
    if (!dbcv_update_acc_keys(owner, name, acc)) return ATREF_NULL;
    if (dbcv_is_perm_cached(owner)) {
        // Permanent-cache mode is on just for this add, so that the entry lands in the permanent
        // zone, and is put back as it was. Without the entry dbat_get_atid would answer that the
        // new attribute does not exist, since it trusts that zone to be complete.
        bool was_on = dbs_perm_cache_mode();
        if (!was_on) dbs_set_perm_cache_mode(true);
        at_cache_add(AtRow{at.atid, std::string(name), mtime, std::string(text), owner, attype});
        if (!was_on) dbs_set_perm_cache_mode(false);
        at_touch(at.atid, true);
    }
    return at;
}

bool dbat_delete(ATREF at) {
    KIV_ASSERT(dbt_intransac());
    AtInfo* e = find(at, true);
    if (!e) return false;
    // Copied because the entry may not survive the steps below, and the key update needs both.
    CVID owner = e->owner;
    std::string name = e->name;
    touch(at);
    if (!dbcv_update_acc_keys(owner, name, std::nullopt)) return false;
    if (kDelete.run("dbat_delete", {at.atid}) != DbRc::Ok) return false;
    dbat_cache_clear(at);
    return true;
}

namespace {

// The common part of the value writes: run the update, then keep the cache.
bool put_value(const char* op, ATREF at, const DbStmt& stmt, const SqlInputs& in,
               std::string_view text, std::int32_t mtime) {
    KIV_ASSERT(dbt_intransac());
    (void)dbat_table_name(at.table);
    // Comes before the update, so the hand-over form of a permanent entry is already marked stale
    // if the update fails.
    touch(at);
    if (stmt.run(op, in) != DbRc::Ok) return false;
    // Changes an entry that is cached but does not load one; a later read fetches the new row
    // itself.
    if (AtInfo* e = at_cache_find(at.atid)) {
        at_cache_set_value(*e, text);
        e->mtime = mtime;
        if (e->perm) dbs_set_perm_cache_state(2);
    }
    return true;
}

}  // namespace

bool dbat_put_val_int(ATREF at, std::string_view text, std::int32_t mtime, std::int32_t value) {
    return put_value("dbat_put_val_int", at, kPutInt, {text, mtime, value, at.atid}, text, mtime);
}

bool dbat_put_val_float(ATREF at, std::string_view text, std::int32_t mtime, double value) {
    return put_value("dbat_put_val_float", at, kPutFloat, {text, mtime, value, at.atid}, text,
                     mtime);
}

bool dbat_put_val_gen(ATREF at, std::string_view text, std::int32_t mtime) {
    return put_value("dbat_put_val_gen", at, kPutGen, {text, mtime, at.atid}, text, mtime);
}

// Looks the row up first, since the key update needs its owner and name; an unknown id returns
// false before anything is written. A value of 800 characters gives a key for its first 700 and a
// strval of its first 72.
bool dbat_put_val_str(ATREF at, std::string_view text, std::int32_t mtime, std::string_view value) {
    KIV_ASSERT(dbt_intransac());
    AtInfo* e = find(at, true);
    if (!e) return false;
    CVID owner = e->owner;
    std::string name = e->name;
    if (!dbcv_update_acc_keys(owner, name, value.substr(0, DBAT_ACCVAL_MAX))) return false;
    return put_value("dbat_put_val_str", at, kPutStr,
                     {text, mtime, value.substr(0, DBAT_STRVAL_MAX), at.atid}, text, mtime);
}

bool dbat_set_binval(ATREF at, std::string_view blob) {
    KIV_ASSERT(dbt_intransac());
    if (blob.size() < 4) return false;
    // Read as unsigned bytes, because a plain char of 128 or more could turn negative and spoil
    // the sum.
    auto* b = reinterpret_cast<const unsigned char*>(blob.data());
    std::size_t n =
        (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
    // With the leading bytes 0, 0, 0, 5 the blob needs 9 bytes: 8 are refused, and of 12 the first
    // 9 are stored. The check comes before touch, so a refused blob leaves the cache state alone.
    if (blob.size() < n + 4) return false;
    touch(at);
    return kSetBin.run("dbat_set_binval", {SqlIn::bytes(blob.substr(0, n + 4)), at.atid}) ==
           DbRc::Ok;
}

std::optional<std::string> dbat_binval(ATREF at) {
    DbLocator blob;
    blob.kind = DbLocator::Byte;
    DbRc rc = read_retrying("dbat_binval", kBin, {at.atid}, {SqlOut(blob)});
    if (rc == DbRc::Failed) return std::nullopt;
    // An unknown id and a NULL column both give the empty string, so the caller cannot tell them
    // apart.
    if (rc == DbRc::NoRow || blob.null) return std::string();
    auto* b = reinterpret_cast<const unsigned char*>(blob.data.data());
    // A value under 4 bytes has no full length to read; n is then 0 and the size test below
    // rejects it.
    std::size_t n = blob.data.size() < 4 ? 0
                                         : (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) |
                                               (std::size_t{b[2]} << 8) | b[3];
    // The size must match exactly here, which holds for what dbat_set_binval stores, as it cuts
    // off the surplus.
    if (blob.data.size() < 4 || blob.data.size() != n + 4) {
        EMI_PUSH(EMI_SERIOUS, MSG_DBAT_BAD_COMPILED_VALUE);
        return std::nullopt;
    }
    return std::move(blob.data);
}

// False also stands for an SQL error or an unknown id. A NULL column has a NULL length, which
// counts as 0.
bool dbat_has_binval(ATREF at) {
    std::optional<std::int32_t> len;
    return kHasBin.run("dbat_has_binval", {at.atid}, {SqlOut(len)}) == DbRc::Ok &&
           len.value_or(0) > 0;
}

// Writes the row first, then moves the key, and renames the cached entry last, so a failure on the
// way leaves the old name in the cache.
bool dbat_set_name(ATREF at, std::string_view name) {
    KIV_ASSERT(dbt_intransac());
    if (!dbad_fits_column(name, DBAT_NAME_MAX)) return false;
    AtInfo* e = find(at, true);
    if (!e) return false;
    CVID owner = e->owner;
    std::string old = e->name;
    touch(at);
    if (kSetName.run("dbat_set_name", {name, at.atid}) != DbRc::Ok) return false;
    // The version's key columns follow the name: the old accelerated name
    // loses its key, the new one gets the value's.
    if (old != name) {
        // Returns true at once when the old name is not accelerated.
        if (!dbcv_update_acc_keys(owner, old, std::nullopt)) return false;
        // Spares reading and parsing the value when the new name has no key.
        if (dbu_get_acc_key_number(name) >= 0) {
            // Goes by the id, so it does not matter that the cached entry still has the old name.
            auto text = dbat_textval(at);
            if (!text || !dbcv_update_acc_keys(owner, name, acc_value_of_text(*text))) return false;
        }
    }
    // Looked up again, as the calls since the first look-up may have changed the cache.
    if ((e = at_cache_find(at.atid))) {
        at_cache_rename(*e, name);
        if (e->perm) dbs_set_perm_cache_state(2);
    }
    return true;
}

bool dbat_set_modtime(ATREF at, std::int32_t time) {
    KIV_ASSERT(dbt_intransac());
    touch(at);
    if (kSetMtime.run("dbat_set_modtime", {time, at.atid}) != DbRc::Ok) return false;
    if (AtInfo* e = at_cache_find(at.atid)) e->mtime = time;
    return true;
}

std::optional<std::string> dbat_textval(ATREF at) {
    AtInfo* e = find(at, true);
    if (!e) {
        // An unusable text has already been reported by at_read_row; a second message saying the
        // id is unknown would hide it.
        if (emi_empty(0) || emi_top(0) != MSG_DBAT_BAD_TEXTVAL)
            EMI_PUSH(EMI_SERIOUS, MSG_DBAT_BAD_ID, std::to_string(at.atid));
        return std::nullopt;
    }
    // The entry may be cached without its value, as with one too long to keep; the text is then
    // read from the table.
    if (auto v = at_cache_value(*e)) return v;
    std::optional<std::string> text;
    if (read_retrying("dbat_textval", kText, {at.atid}, {SqlOut(text)}) != DbRc::Ok)
        return std::nullopt;
    return text.value_or("");
}

std::int32_t dbat_mod_time(ATREF at) {
    if (AtInfo* e = find(at, true)) return e->mtime;
    // Reached for a row that find refuses, such as one with a NULL text, whose time can still be
    // read. 0 means no row, no time or an error.
    std::optional<std::int32_t> t;
    return kMtime.run("dbat_mod_time", {at.atid}, {SqlOut(t)}) == DbRc::Ok ? t.value_or(0) : 0;
}

CVID dbat_owner(ATREF at) {
    if (AtInfo* e = find(at, true)) return e->owner;
    std::optional<std::int32_t> owner;
    return kOwner.run("dbat_owner", {at.atid}, {SqlOut(owner)}) == DbRc::Ok ? owner.value_or(0) : 0;
}

// Has no query to fall back on, so a row that cannot be loaded gives 0, the same as an attribute
// without a type.
CVID dbat_type(ATREF at) {
    AtInfo* e = find(at, true);
    return e ? e->attype : 0;
}

// Tries the name index, then the permanent zone, then the table. A miss in the permanent zone
// counts as an answer only outside permanent-cache mode, because while that mode is on the zone
// may still be filling.
ATREF dbat_get_atid(CVID owner, std::string_view name) {
    if (AtInfo* e = at_cache_find_name(owner, name)) return ATREF{e->atid, e->table};
    // The permanent zone holds every attribute of its owners, once the
    // entries that a rollback could not read again are back.
    if (dbcv_is_perm_cached(owner) && !dbs_perm_cache_mode() && at_cache_complete()) {
        // A second look, because the completeness check may have brought entries back since the
        // first.
        AtInfo* e = at_cache_find_name(owner, name);
        return e ? ATREF{e->atid, e->table} : ATREF_NULL;
    }
    bool failed = false;
    AtInfo* e = fetch_atinfo2(owner, name, &failed);
    // Tested first, since e is null after an error too.
    if (failed) return ATREF_BAD;
    return e ? ATREF{e->atid, 0} : ATREF_NULL;
}

std::optional<std::vector<std::string>> dbat_get_attrs(CVID owner, CVID attype) {
    std::vector<std::string> names;
    SqlInputs in{owner};
    std::string filter = " where is_attr_of = ?";
    // The comma keeps both steps under the if, so the second placeholder and its input are added
    // together or not at all.
    if (attype != 0) filter += " and has_attype = ?", in.emplace_back(attype);
    // In this mode the rows are loaded into the cache along with their names; otherwise the names
    // alone are read.
    if (dbs_perm_cache_mode()) {
        if (!collect_rows("dbat_get_attrs_cache", "qid_perm", "atnames_c_perm",
                          std::string("select id, name, modify_time, textval, has_attype, "
                                      "is_attr_of from ") +
                              dbat_table_name(0) + filter + " order by id",
                          in, &names))
            return std::nullopt;
        return names;
    }
    auto list = dbad_fetch_strarr(
        std::string("select name from ") + dbat_table_name(0) + filter + " order by id", in);
    if (!list) return std::nullopt;
    return list;
}

bool dbat_cache_attrvals(CVID owner, const std::vector<std::string>& names) {
    static const std::unordered_set<std::string_view> builtin(std::begin(kBuiltinNames),
                                                              std::end(kBuiltinNames));
    SqlInputs in{owner};
    std::string marks;
    std::vector<std::string> kept;
    kept.reserve(names.size());
    for (const std::string& n : names) {
        std::string_view name = n;
        // Removed before the built-in test, so "!owner" is skipped just like "owner". A second "!"
        // would stay part of the name.
        if (name.starts_with("!")) name.remove_prefix(1);
        if (builtin.count(name)) continue;
        kept.emplace_back(name);
    }
    // An empty list would make "in ()", which is not valid SQL; having nothing to load is a
    // success.
    if (kept.empty()) return true;
    // Runs after kept is complete, so the strings do not move while inputs are made from them.
    // Three names give "?, ?, ?", one mark per input after the owner, in the same order.
    for (const std::string& name : kept) {
        marks += marks.empty() ? "?" : ", ?";
        in.emplace_back(name);
    }
    return collect_rows("dbat_cache_attrvals", "atids_qid0", "atids_c0",
                        "select id, name, modify_time, textval, has_attype, is_attr_of from "
                        "attrib where is_attr_of = ? and name in (" +
                            marks + ")",
                        in, nullptr);
}

bool dbat_valid_name(std::string_view name) {
    return dbad_valid_name(name, "!&=^~@#_.+-:", DBAT_NAME_MAX);
}

void dbat_free_atids_qid() {
    sqlrt_free("atids_qid0");
}
