// Reading compver rows into the version cache, one at a time or in bulk,
// and the field readers of the version table.
#include <cstdio>

#include "dbi/dbcv.h"
#include "dbi/dbs.h"

namespace {

constexpr const char* kColumns =
    "compver.id, compver.status, compver.create_time, compver.modify_time, compver.owner, "
    "compver.is_asm, compver.is_model, compver.subsystem, compver.cvtype, compver.name, "
    "compver.version, compver.release, compver.is_product, compver.has_cvtype, "
    "compver.has_model, compver.has_super_type";

const DbStmt kCvinfo("cvinfo_qid",
                     "select status, create_time, modify_time, owner, is_asm, is_model, "
                     "subsystem, cvtype, name, version, release, is_product, has_cvtype, "
                     "has_model, has_super_type from compver where id = ?",
                     SqlKind::Select);

// Host variables of one row in the column order above, without the id.
struct RowVars {
    cvinfo r;
    std::optional<std::int32_t> release, is_product, super;
    std::int32_t is_asm = 0, is_model = 0;
    SqlOutputs outputs() {
        return {SqlOut(r.status),     SqlOut(r.create_time), SqlOut(r.modify_time),
                SqlOut(r.owner),      SqlOut(is_asm),        SqlOut(is_model),
                SqlOut(r.subsystem),  SqlOut(r.cvtype),      SqlOut(r.name),
                SqlOut(r.version),    SqlOut(release),       SqlOut(is_product),
                SqlOut(r.has_cvtype), SqlOut(r.has_model),   SqlOut(super)};
    }
    // The NULL rules: no release and no super type read as 0, an unset
    // product flag as -1.
    cvinfo& record() {
        r.is_asm = is_asm;
        r.is_model = is_model;
        r.release = release.value_or(0);
        r.is_product = is_product.value_or(-1);
        r.has_super_type = super.value_or(0);
        return r;
    }
};

}  // namespace

const cvinfo* dbcv_fetch_cvinfo(CVID cvid) {
    RowVars v;
    v.r.cvid = cvid;
    dbs_trace("dbcv_fetch_cvinfo", kCvinfo.text());
    DbRc rc = kCvinfo.run_quiet({cvid}, v.outputs(),
                                DB_RETRY5("Dbcv_fetch_cvinfo() exceeded 5 retry count\n"));
    if (rc == DbRc::Failed) {
        if (sqlrt_status().isam() == ISAM_DEADLOCK)
            std::fprintf(stderr, "DEADLOCK %s: cvid=%d\n", "dbcv_fetch_cvinfo", cvid);
        dbad_fatalerr("dbcv_fetch_cvinfo");
        return nullptr;
    }
    if (rc == DbRc::NoRow) return nullptr;
    return dbcv_cache_add(v.record());
}

namespace {

constexpr const char* kQueryStmt = "cvinfoq_qid";
constexpr const char* kQueryCursor = "cvinfoq_c";
std::string& last_query() {
    static std::string text;
    return text;
}

bool set_level(int level) {
    bool ok = dbs_set_iso_level(level);
    std::fprintf(stderr, "ISOLATION LEVEL=%d\n", dbs_iso_level());
    return ok;
}

}  // namespace

void free_cvinfoq_qid() {
    sqlrt_free(kQueryCursor);
    sqlrt_free(kQueryStmt);
    last_query().clear();
}

std::optional<IdList> dbcv_fetch_cvinfo_query(const SqlInputs& in, std::string_view text) {
    static const char* op = "dbcv_fetch_cvinfo_query";
    const int room = dbcv_cache_capacity() - dbcv_cache_perm_count();
    const std::string statement =
        std::string("select unique ") + kColumns + " from " + std::string(text);
    dbs_trace(op, statement);
    // The condition text may come from scripts: only one SELECT is let through.
    if (statement != last_query() || !sqlrt_lookup(kQueryCursor, SQL_CURSOR_DECLARED)) {
        free_cvinfoq_qid();
        if (!sqlrt_prepare_readonly(kQueryStmt, statement) ||
            !sqlrt_declare(kQueryCursor, kQueryStmt, SQLRT_HOLD)) {
            dbad_fatalerr(op);
            return std::nullopt;
        }
        if (statement.size() <= 1023) last_query() = statement;
    }
    bool dirty = false;
    bool ok = sqlrt_open(kQueryCursor, in);
    if (!ok && sqlrt_status().isam() == ISAM_DEADLOCK) {
        std::fprintf(stderr, "DEADLOCK %s: %s\n", op, statement.c_str());
        dirty = dbs_set_iso_level(0);
        std::fprintf(stderr, "ISOLATION LEVEL=%d\n", dbs_iso_level());
        ok = sqlrt_open(kQueryCursor, in);
    }
    for (int n = 0; !ok && dbad_unpositioned() && n < 5; ++n) {
        ok = sqlrt_open(kQueryCursor, in);
        if (!ok && n == 4 && dbad_unpositioned())
            std::fprintf(stderr, "%s exceeded 5 retry count\n", op);
    }
    auto fail = [&]() -> std::optional<IdList> {
        // Report the failure before the level change overwrites its status.
        dbad_fatalerr(op);
        if (dirty) set_level(1);
        return std::nullopt;
    };
    if (!ok) return fail();

    IdList ids;
    ids.reserve(256);
    RowVars v;
    SqlOutputs out = v.outputs();
    out.insert(out.begin(), SqlOut(v.r.cvid));
    while (sqlrt_fetch(kQueryCursor, out)) {
        ids.push_back(v.r.cvid);
        if (static_cast<int>(ids.size()) <= room && !dbcv_cache_find(v.r.cvid, false))
            dbcv_cache_add(v.record());
    }
    if (sqlrt_status().sqlcode != SQL_NOTFOUND) {
        sqlrt_close(kQueryCursor);
        return fail();
    }
    if (!sqlrt_close(kQueryCursor)) return fail();
    if (!dirty) return ids;
    // Rows read without locks may be half-written: read them again.
    set_level(1);
    for (CVID id : ids) {
        std::fprintf(stderr, "cvid=%d\n", id);
        if (!dbcv_fetch_cvinfo(id) && sqlrt_status().sqlcode != SQL_NOTFOUND) {
            dbad_fatalerr(op);
            return std::nullopt;
        }
    }
    return ids;
}

bool dbcv_cache_cvs(const IdList& ids) {
    if (ids.empty()) return true;
    const std::size_t room =
        static_cast<std::size_t>(dbcv_cache_capacity() - dbcv_cache_perm_count());
    std::string text = "compver where id in (";
    const char* sep = " ";
    for (std::size_t i = 0; i < ids.size() && i < room; ++i) {
        text += sep;
        text += std::to_string(ids[i]);
        sep = ", ";
    }
    text += ")";
    dbcv_fetch_cvinfo_query({}, text);
    return true;
}

// ---- Field readers -----------------------------------------------------------------------

namespace {

std::optional<std::string> text_of(CVID cvid, std::string cvinfo::*field) {
    const cvinfo* r = dbcv_cache_find(cvid, true);
    if (!r) return std::nullopt;
    return r->*field;
}

// One column of the row without caching: 0 for no row, NULL or an error.
std::int32_t column_of(const DbStmt& stmt, const char* op, CVID cvid, DbRetry retry = {}) {
    std::optional<std::int32_t> v;
    if (stmt.run(op, {cvid}, {SqlOut(v)}, retry) != DbRc::Ok) return 0;
    return v.value_or(0);
}

const DbStmt kCreateTime("cv_ctime_q", "select create_time from compver where id = ?");
const DbStmt kModifyTime("cv_mtime_q", "select modify_time from compver where id = ?");
const DbStmt kIsProduct("cv_isprod_q", "select is_product from compver where id = ?");
const DbStmt kModel("cv_model_q", "select has_model from compver where id = ?");
const DbStmt kType("cv_type_q", "select has_cvtype from compver where id = ?");
const DbStmt kSuper("cv_super_q", "select has_super_type from compver where id = ?");
const DbStmt kUiInfo("cv_uiinfo_q", "select ui_info from compver where id = ?");

}  // namespace

std::optional<std::string> dbcv_status(CVID cvid) {
    return text_of(cvid, &cvinfo::status);
}
std::optional<std::string> dbcv_owner(CVID cvid) {
    return text_of(cvid, &cvinfo::owner);
}
std::optional<std::string> dbcv_subsystem(CVID cvid) {
    return text_of(cvid, &cvinfo::subsystem);
}
std::optional<std::string> dbcv_cvtype(CVID cvid) {
    return text_of(cvid, &cvinfo::cvtype);
}
std::optional<std::string> dbcv_name(CVID cvid) {
    return text_of(cvid, &cvinfo::name);
}
std::optional<std::string> dbcv_version(CVID cvid) {
    return text_of(cvid, &cvinfo::version);
}

int dbcv_is_asm(CVID cvid) {
    const cvinfo* r = dbcv_cache_find(cvid, true);
    return r ? r->is_asm : 0;
}

int dbcv_is_model(CVID cvid) {
    const cvinfo* r = dbcv_cache_find(cvid, true);
    return r ? r->is_model : 0;
}

bool dbcv_exists(CVID cvid) {
    return dbcv_cache_find(cvid, true) != nullptr;
}

std::int32_t dbcv_create_time(CVID cvid) {
    if (const cvinfo* r = dbcv_cache_find(cvid, false)) return r->create_time;
    return column_of(kCreateTime, "dbcv_create_time", cvid);
}

std::int32_t dbcv_modify_time(CVID cvid) {
    if (const cvinfo* r = dbcv_cache_find(cvid, false)) return r->modify_time;
    return column_of(kModifyTime, "dbcv_modify_time", cvid,
                     DB_RETRY5("Dbcv_modify_time() exceeded 5 retry count\n"));
}

int dbcv_is_product(CVID cvid) {
    if (const cvinfo* r = dbcv_cache_find(cvid, false)) return r->is_product;
    std::optional<std::int32_t> v;
    DbRc rc = kIsProduct.run("dbcv_is_product", {cvid}, {SqlOut(v)});
    if (rc == DbRc::Failed) return 0;
    return rc == DbRc::Ok && v ? *v : -1;
}

CVID dbcv_model(CVID cvid) {
    if (const cvinfo* r = dbcv_cache_find(cvid, false)) return r->has_model;
    return column_of(kModel, "dbcv_model", cvid);
}

CVID dbcv_type(CVID cvid) {
    if (const cvinfo* r = dbcv_cache_find(cvid, false)) return r->has_cvtype;
    return column_of(kType, "dbcv_type", cvid);
}

CVID dbcv_supertype(CVID cvid) {
    if (const cvinfo* r = dbcv_cache_find(cvid, false)) return r->has_super_type;
    return column_of(kSuper, "dbcv_supertype", cvid);
}

std::optional<std::string> dbcv_ui_info(CVID cvid) {
    DbLocator text;
    if (kUiInfo.run("dbcv_ui_info", {cvid}, {SqlOut(text)}) != DbRc::Ok) return std::nullopt;
    return dbad_blob_string(text);
}
