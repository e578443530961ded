// The compver table: identification, creation, deletion and its checks,
// field changes, names and part-name checks.
#include "dbi/dbcv.h"

#include <cstdio>
#include <string>
#include <unordered_map>

#include "dbi/dbs.h"
#include "emi/emi.h"
#include "platform/assert.h"

namespace {

const DbStmt kIdentify("cv_qid",
                       "select id from compver where subsystem = ? and cvtype = ? and name = ? "
                       "and version = ?",
                       SqlKind::Select);
// The 14 columns and 14 placeholders must stay in step with the input list in dbcv_create(), which
// binds by position. The id is not among them; the server assigns it and dbcv_create() reads it
// back as the serial.
const DbStmt kCreate("dbcv_create_qid",
                     "insert into compver ( subsystem , cvtype , name , version , owner , status "
                     ", create_time , modify_time , is_asm , is_model , is_product , has_cvtype "
                     ", has_model , release ) values ( ? , ? , ? , ? , ? , ? , ? , ? , ? , ? , ? "
                     ", ? , ? , ? )",
                     SqlKind::Insert);
const DbStmt kDelete("dbcv_delete_qid", "delete from compver where id = ?", SqlKind::Delete);

std::optional<std::int32_t> null_if(std::int32_t v, std::int32_t null_value) {
    if (v == null_value) return std::nullopt;
    return v;
}

// The ids that identify found, by their four parts: a command names the
// same versions again and again, and a look-up here costs no statement.
// An entry is only a hint: it is taken when the version cache still holds
// the record with exactly these parts, and that cache drops what it can no
// longer trust (a deletion, a rename, a rollback, another connection's
// commit). So a version deleted or renamed since is looked up again, and a
// miss is never cached: a version created later is found by the statement.
class IdentifyHints {
public:
    static IdentifyHints& get() {
        static IdentifyHints hints;
        return hints;
    }
    // Expects name and version already folded, as dbcv_identify() passes them, because they are
    // compared with the cached record as they stand.
    CVID find(std::string_view subsystem, std::string_view cvtype, const std::string& name,
              const std::string& version) {
        auto it = ids_.find(key(subsystem, cvtype, name, version));
        if (it == ids_.end()) return CVID_NULL;
        // Asked without fetching, so checking a hint runs no SQL. A record that has merely left
        // the cache also costs the hint, and the statement then decides.
        const cvinfo* r = dbcv_cache_find(it->second, false);
        if (r != nullptr && r->subsystem == subsystem && r->cvtype == cvtype && r->name == name &&
            r->version == version)
            return it->second;
        ids_.erase(it);
        return CVID_NULL;
    }
    void add(std::string_view subsystem, std::string_view cvtype, const std::string& name,
             const std::string& version, CVID cvid) {
        // Registered with the first entry, since before that there is nothing to empty. From then
        // on the uncache, reset and stale events each drop the whole map.
        if (!registered_) {
            registered_ = true;
            DbsCacheOps ops;
            ops.name = "compver names";
            ops.uncache = ops.reset = ops.stale = [] { get().ids_.clear(); };
            dbs_register_cache(ops);
        }
        // A full map is emptied rather than trimmed. That costs only repeated look-ups, as each
        // lost hint can be found again by the statement.
        if (ids_.size() >= kMaxEntries) ids_.clear();
        ids_[key(subsystem, cvtype, name, version)] = cvid;
    }

private:
    static constexpr std::size_t kMaxEntries = 4096;
    // The parts joined by a zero byte, which no part holds.
    static std::string key(std::string_view subsystem, std::string_view cvtype,
                           std::string_view name, std::string_view version) {
        // The separators keep different splits apart: "ab" with "c" and "a" with "bc" would
        // otherwise give the same key. The 3 in the reserve is for these three bytes.
        std::string k;
        k.reserve(subsystem.size() + cvtype.size() + name.size() + version.size() + 3);
        k.append(subsystem).push_back('\0');
        k.append(cvtype).push_back('\0');
        k.append(name).push_back('\0');
        k.append(version);
        return k;
    }
    std::unordered_map<std::string, CVID> ids_;
    bool registered_ = false;
};

}  // namespace

// Three outcomes to tell apart: a positive id, CVID_NULL when there is no such version or a part
// is too long, and CVID_BAD when the statement failed. Treating CVID_BAD as "not there" could lead
// a caller to create a version that exists.
CVID dbcv_identify(std::string_view subsystem, std::string_view cvtype, std::string_view name,
                   std::string_view version) {
    if (name.size() > CV_NAME_MAX) {
        EMI_PUSH(EMI_WARNING, MSG_DBCV_NAME_TOO_LONG, name, std::to_string(CV_NAME_MAX));
        return CVID_NULL;
    }
    if (version.size() > CV_VERSION_MAX) {
        EMI_PUSH(EMI_WARNING, MSG_DBCV_VERSION_TOO_LONG, version, std::to_string(CV_VERSION_MAX));
        return CVID_NULL;
    }
    std::string n(name), v(version);
    // Names and versions are stored folded by dbcv_create() and the setters, so the look-up must
    // fold them too. Subsystem and cvtype are passed on exactly as given, there as here.
    dbs_fold(n);
    dbs_fold(v);
    IdentifyHints& hints = IdentifyHints::get();
    if (CVID known = hints.find(subsystem, cvtype, n, v); known > 0) return known;
    std::optional<std::int32_t> id;
    DbRc rc = kIdentify.run("dbcv_identify", {subsystem, cvtype, n, v}, {SqlOut(id)},
                            DB_RETRY5("Dbcv_identify() exceeded 5 retry count\n"));
    if (rc == DbRc::Failed) return CVID_BAD;
    // A missing row and a NULL id look the same to the caller, and neither gets as far as
    // hints.add().
    if (rc != DbRc::Ok || !id) return CVID_NULL;
    hints.add(subsystem, cvtype, n, v, *id);
    return *id;
}

// Needs an open transaction. CVID_NULL covers a text too wide, an unresolved release and a failed
// insert alike; the message pushed on the way tells which.
CVID dbcv_create(const DbcvNew& cv) {
    KIV_ASSERT(dbt_intransac());
    std::string name = cv.name, version = cv.version;
    dbs_fold(name);
    dbs_fold(version);
    // The widths are checked on the folded texts, as those are what gets stored. The chain stops
    // at the first misfit, so one message is pushed and neither the release look-up nor the insert
    // runs.
    if (!dbad_fits_column(cv.subsystem, CV_SUBSYSTEM_MAX) ||
        !dbad_fits_column(cv.cvtype, CV_CVTYPE_MAX) ||
        !dbad_fits_column(name, CV_NAME_MAX, MSG_DBCV_NAME_TOO_LONG) ||
        !dbad_fits_column(version, CV_VERSION_MAX, MSG_DBCV_VERSION_TOO_LONG) ||
        !dbad_fits_column(cv.owner, CV_OWNER_COLUMN) ||
        !dbad_fits_column(cv.status, CV_STATUS_COLUMN))
        return CVID_NULL;
    int release = dbcv_get_release_id_local(cv.release, true);
    // Here -1 means the release could not be resolved, while 0 is a valid answer for "no release"
    // and is stored as NULL below.
    if (release == -1) return CVID_NULL;
    // create_time is bound twice, so a new version starts with its modify_time equal to its
    // creation time.
    DbRc rc = kCreate.run(
        "dbcv_create", {cv.subsystem, cv.cvtype, name, version, cv.owner, cv.status, cv.create_time,
                        cv.create_time, cv.is_asm, cv.is_model, null_if(cv.is_product, -1),
                        cv.has_cvtype, cv.has_model, null_if(release, 0)});
    if (rc != DbRc::Ok) return CVID_NULL;
    // The serial belongs to the insert just run; a statement placed between the two could replace
    // the status it is read from.
    return sqlrt_status().serial();
}

namespace {

// One reason to refuse a deletion: a statement that counts the rows still using the version, and
// the message for a count above zero.
struct DeleteCheck {
    DbStmt count;
    int refusal;
};

// The order decides which message the user sees when several reasons apply, as the first hit ends
// the check. A new row needs a count with a single placeholder for the version's id, and a
// statement name used nowhere else, because the runtime finds statements by name.
const DeleteCheck kDeleteChecks[] = {
    {{"cv_chk_attype", "select count ( * ) from attrib where has_attype = ?"},
     MSG_DBCV_ATTR_TYPE_IN_USE},
    {{"cv_chk_bstype", "select count ( * ) from bsite where has_bstype = ?"},
     MSG_DBCV_BSITE_TYPE_IN_USE},
    {{"cv_chk_cvtype", "select count ( * ) from compver where cvtype = ?"},
     MSG_DBCV_OBJECT_TYPE_IN_USE},
    {{"cv_chk_super", "select count ( * ) from compver where has_super_type = ?"},
     MSG_DBCV_SUPER_TYPE_IN_USE},
    {{"cv_chk_model", "select count ( * ) from compver where has_model = ?"},
     MSG_DBCV_MODEL_IN_USE},
    {{"cv_chk_asm", "select count ( * ) from bind where has_asm = ?"}, MSG_DBCV_HAS_BINDINGS},
    {{"cv_chk_child", "select count ( * ) from bind where has_child = ?"}, MSG_DBCV_PROJECT_MEMBER},
    {{"cv_chk_succ", "select count ( * ) from relate where from_cv = ? and name = 'successor'"},
     MSG_DBCV_HAS_SUCCESSORS},
};
const DbStmt kTypeName("cv_chk_typename", "select cvtype , name from compver where id = ?");

}  // namespace

// True means no check found a use. False covers both a refusal and an SQL failure, so a deletion
// is not let through on an unanswered question.
bool dbcv_delete_chk(CVID cvid) {
    static const char* op = "dbcv_delete_chk";
    for (const auto& check : kDeleteChecks) {
        // The other checks look for the id itself. The cvtype column holds a type's name instead,
        // so for that check the key is replaced: a version of cvtype "cvtype" named "csrc" is
        // searched for as cvtype = 'csrc'. The row is recognised by its refusal message, which
        // must therefore stay unique in the table.
        SqlIn key = cvid;
        std::string cvtype, name;
        if (check.refusal == MSG_DBCV_OBJECT_TYPE_IN_USE) {
            // Only a type-defining version can be some version's cvtype.
            DbRc rc = kTypeName.run(op, {cvid}, {SqlOut(cvtype), SqlOut(name)});
            if (rc == DbRc::Failed) return false;
            // Only this one check is skipped; the remaining ones still run with the id.
            if (rc == DbRc::NoRow || cvtype != "cvtype") continue;
            key = SqlIn(name);
        }
        std::int64_t n = 0;
        if (check.count.run(op, {key}, {SqlOut(n)}) == DbRc::Failed) return false;
        if (n > 0) {
            EMI_PUSH(EMI_WARNING, check.refusal);
            return false;
        }
    }
    return true;
}

// Does not run dbcv_delete_chk() itself; a caller that wants those refusals must ask first, and
// then delete in an open transaction.
bool dbcv_delete(CVID cvid) {
    KIV_ASSERT(dbt_intransac());
    dbcv_cache_touch(cvid);
    if (kDelete.run("dbcv_delete", {cvid}) != DbRc::Ok) return false;
    // Reached only after the row is deleted; on failure the record is not cleared from the cache.
    dbcv_cache_clear(cvid);
    return true;
}

// ---- Field changes ----------------------------------------------------------------------

namespace {

// Common path of the single-column setters. The value is bound first and the id second, in the
// order of the placeholders in CV_UPDATE.
bool set_column(const DbStmt& stmt, const char* op, CVID cvid, const SqlIn& value) {
    KIV_ASSERT(dbt_intransac());
    dbcv_cache_touch(cvid);
    return stmt.run(op, {value, cvid}) == DbRc::Ok;
}

bool set_text(const DbStmt& stmt, const char* op, CVID cvid, std::string_view text, CvField field) {
    if (!set_column(stmt, op, cvid, text)) return false;
    // The cache changes only after the statement succeeded, so a refused update does not leave it
    // ahead of the table.
    dbcv_cache_update(field, cvid, text);
    return true;
}

// stored and cached are separate because an empty field is NULL in the table but a plain number in
// the cache: clearing a release passes nullopt for the first and 0 for the second.
bool set_int(const DbStmt& stmt, const char* op, CVID cvid, std::optional<std::int32_t> stored,
             CvField field, std::int32_t cached) {
    if (!set_column(stmt, op, cvid, stored)) return false;
    dbcv_cache_update(field, cvid, cached);
    return true;
}

// Built by joining literals, so column must be a string literal. CV_UPDATE("status") is named
// "cv_set_status" and reads "update compver set status = ? where id = ?". DbStmt keeps only the
// pointers, which stay valid because literals last as long as the process.
#define CV_UPDATE(column) \
    DbStmt("cv_set_" column, "update compver set " column " = ? where id = ?", SqlKind::Update)

}  // namespace

bool dbcv_set_create_time(CVID cvid, std::int32_t time) {
    static const DbStmt s = CV_UPDATE("create_time");
    return set_int(s, "dbcv_set_create_time", cvid, time, CvField::CreateTime, time);
}

bool dbcv_set_modify_time(CVID cvid, std::int32_t time) {
    static const DbStmt s = CV_UPDATE("modify_time");
    return set_int(s, "dbcv_set_modify_time", cvid, time, CvField::ModifyTime, time);
}

bool dbcv_set_status(CVID cvid, std::string_view status) {
    static const DbStmt s = CV_UPDATE("status");
    if (!dbad_fits_column(status, CV_STATUS_COLUMN)) return false;
    return set_text(s, "dbcv_set_status", cvid, status, CvField::Status);
}

bool dbcv_recode_status(std::string_view from, std::string_view to) {
    static const DbStmt s("cv_recode_status", "update compver set status = ? where status = ?",
                          SqlKind::Update);
    KIV_ASSERT(dbt_intransac());
    // Only Failed is an error here; finding no version with the old status is a success.
    if (s.run("dbcv_recode_status", {to, from}) == DbRc::Failed) return false;
    // The statement may change many versions and does not say which, so the cache is cleared with
    // 0 instead of being updated version by version.
    dbcv_cache_clear(0);
    return true;
}

bool dbcv_set_owner(CVID cvid, std::string_view owner) {
    static const DbStmt s = CV_UPDATE("owner");
    if (!dbad_fits_column(owner, CV_OWNER_COLUMN)) return false;
    return set_text(s, "dbcv_set_owner", cvid, owner, CvField::Owner);
}

bool dbcv_set_subsystem(CVID cvid, std::string_view subsystem) {
    static const DbStmt s = CV_UPDATE("subsystem");
    if (!dbad_fits_column(subsystem, CV_SUBSYSTEM_MAX)) return false;
    return set_text(s, "dbcv_set_subsystem", cvid, subsystem, CvField::Subsystem);
}

bool dbcv_set_cvtype(CVID cvid, std::string_view cvtype) {
    static const DbStmt s = CV_UPDATE("cvtype");
    if (!dbad_fits_column(cvtype, CV_CVTYPE_MAX)) return false;
    return set_text(s, "dbcv_set_cvtype", cvid, cvtype, CvField::Cvtype);
}

bool dbcv_set_name(CVID cvid, std::string_view name) {
    static const DbStmt s = CV_UPDATE("name");
    // Folded before it is measured, stored and cached. dbcv_identify() searches by the folded name
    // and its hints compare it with the cached record, so an unfolded name here would not be found
    // again.
    std::string folded(name);
    dbs_fold(folded);
    if (!dbad_fits_column(folded, CV_NAME_MAX, MSG_DBCV_NAME_TOO_LONG)) return false;
    return set_text(s, "dbcv_set_name", cvid, folded, CvField::Name);
}

bool dbcv_set_version(CVID cvid, std::string_view version) {
    static const DbStmt s = CV_UPDATE("version");
    // Same order as for the name: the folded text is the one measured, written to the row and put
    // into the cache.
    std::string folded(version);
    dbs_fold(folded);
    if (!dbad_fits_column(folded, CV_VERSION_MAX, MSG_DBCV_VERSION_TOO_LONG)) return false;
    return set_text(s, "dbcv_set_version", cvid, folded, CvField::Version);
}

bool dbcv_set_is_asm(CVID cvid, int is_asm) {
    static const DbStmt s = CV_UPDATE("is_asm");
    return set_int(s, "dbcv_set_is_asm", cvid, is_asm, CvField::IsAsm, is_asm);
}

bool dbcv_set_is_product(CVID cvid, int is_product) {
    static const DbStmt s = CV_UPDATE("is_product");
    // A value of -1 becomes NULL in the row while the cache keeps -1; 0 and 1 are written alike in
    // both places.
    return set_int(s, "dbcv_set_is_product", cvid, null_if(is_product, -1), CvField::IsProduct,
                   is_product);
}

bool dbcv_set_type(CVID cvid, CVID has_cvtype) {
    static const DbStmt s = CV_UPDATE("has_cvtype");
    return set_int(s, "dbcv_set_type", cvid, has_cvtype, CvField::HasCvtype, has_cvtype);
}

bool dbcv_set_supertype(CVID cvid, CVID has_super_type) {
    static const DbStmt s = CV_UPDATE("has_super_type");
    // Supertype 0 means none and is stored as NULL, so the has_super_type count in the deletion
    // checks does not meet a stored 0.
    return set_int(s, "dbcv_set_supertype", cvid, null_if(has_super_type, 0), CvField::HasSuperType,
                   has_super_type);
}

bool dbcv_set_release(CVID cvid, const std::optional<std::string>& release) {
    static const DbStmt s = CV_UPDATE("release");
    // Asserted before the release is resolved, not only later in set_column(), so the whole
    // operation runs inside the transaction.
    KIV_ASSERT(dbt_intransac());
    int id = dbcv_get_release_id_local(release, true);
    // Must be tested before null_if(), which turns only 0 into NULL and would let -1 through as a
    // release id.
    if (id == -1) return false;
    return set_int(s, "dbcv_set_release", cvid, null_if(id, 0), CvField::Release, id);
}

bool dbcv_set_ui_info(CVID cvid, std::string_view text) {
    static const DbStmt s = CV_UPDATE("ui_info");
    KIV_ASSERT(dbt_intransac());
    // The stored text keeps its terminating NUL, as the readers expect.
    DbLocator value;
    value.null = false;
    value.data.assign(text);
    // The text "ab" is thus stored as three bytes. dbad_blob_string() cuts at this NUL when it
    // turns a fetched value back into a string.
    value.data.push_back('\0');
    return s.run("dbcv_set_ui_info", {value, cvid}) == DbRc::Ok;
}

#undef CV_UPDATE

// ---- Names ---------------------------------------------------------------------------------

std::optional<std::string> dbcv_fullname(CVID cvid) {
    // The cache is asked to fetch on a miss, so this may run a statement. The parts are copied
    // into a new string, and the result does not depend on how long the cached record lives.
    const cvinfo* r = dbcv_cache_find(cvid, true);
    if (!r) return std::nullopt;
    // The slash is not among the punctuation allowed in part names, so a full name made of checked
    // parts splits back into exactly four.
    return r->subsystem + "/" + r->cvtype + "/" + r->name + "/" + r->version;
}

std::optional<std::string> dbcv_objectname(CVID cvid) {
    const cvinfo* r = dbcv_cache_find(cvid, true);
    if (!r) return std::nullopt;
    // The colon is not allowed in parts but the comma is. A name such as "a,b" with version "1"
    // gives "a,b,1:...", so the first comma does not reliably end the name.
    return r->name + "," + r->version + ":" + r->cvtype + ":" + r->subsystem;
}

namespace {

// Blank and the 23 other punctuation characters allowed in part names.
constexpr std::string_view kPartPunctuation = " $!&=^~@#_.+-()|{}<>;,`%";
// Ties the string to the count stated above: adding or losing a character stops the build until
// both are changed together.
static_assert(kPartPunctuation.size() == 24);

int part_limit(std::string_view kind) {
    if (kind == "subsystem") return CV_SUBSYSTEM_MAX;
    if (kind == "cvtype") return CV_CVTYPE_MAX;
    if (kind == "name") return CV_NAME_MAX;
    if (kind == "version") return CV_VERSION_MAX;
    return -1;  // an unknown kind checks the characters only
}

}  // namespace

// Judges the value as given, without folding it, and applies to all kinds the same character set;
// only the length limit depends on kind.
bool dbcv_check_partname(std::string_view kind, std::string_view value, bool quiet) {
    return dbad_check_name(value, kPartPunctuation, part_limit(kind), quiet);
}

bool dbcv_valid_partname(std::string_view kind, std::string_view value) {
    return dbcv_check_partname(kind, value, false);
}

bool dbcv_valid_partname_quiet(std::string_view kind, std::string_view value) {
    return dbcv_check_partname(kind, value, true);
}
