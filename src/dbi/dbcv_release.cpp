// The release table and its small name cache.
#include <array>
#include <cstdio>
#include <cstdlib>

#include "dbi/dbcv.h"
#include "dbi/dbs.h"
#include "emi/emi.h"
#include "platform/assert.h"

namespace {

constexpr int kReleaseSlots = 30;

const DbStmt kRelId("cv_relid_qid", "select id from release where name = ?", SqlKind::Select);
const DbStmt kRelIdEmpty("cv_relid_qe", "select id from release where name = ''", SqlKind::Select);
const DbStmt kRelCreate("cv_relcr_qid", "insert into release ( name ) values ( ? )",
                        SqlKind::Insert);
const DbStmt kRelCreateEmpty("cv_relcr_qe", "insert into release ( name ) values ( '' )",
                             SqlKind::Insert);
const DbStmt kRelName("cv_release_qid", "select name from release where id = ?", SqlKind::Select);
const DbStmt kCleanup("cv_relclean",
                      "delete from release where id not in ( select unique ( release ) from "
                      "compver where release is not null )",
                      SqlKind::Delete);

struct ReleaseCache {
    bool ready = false;
    int position = 0;
    std::array<DbReleaseEntry, kReleaseSlots> entries;
    DbReleaseEntry none{0, ""};
};

ReleaseCache& R() {
    static ReleaseCache cache;
    return cache;
}

}  // namespace

int dbcv_get_release_id_local(const std::optional<std::string>& name, bool create) {
    static const char* op = "dbcv_get_release_id_local";
    if (!name) return 0;
    if (name->size() > CV_RELEASE_MAX) {
        EMI_PUSH(EMI_WARNING, MSG_DBCV_RELEASE_TOO_LONG, *name, std::to_string(CV_RELEASE_MAX));
        return -1;
    }
    const bool empty = name->empty();
    std::optional<std::int32_t> id;
    DbRc rc = empty ? kRelIdEmpty.run(op, {}, {SqlOut(id)}) : kRelId.run(op, {*name}, {SqlOut(id)});
    if (rc == DbRc::Failed) return -1;
    if (rc == DbRc::Ok && id) return *id;
    if (!create) return -1;
    KIV_ASSERT(dbt_intransac());
    rc = empty ? kRelCreateEmpty.run(op) : kRelCreate.run(op, {*name});
    if (rc != DbRc::Ok) return -1;
    return sqlrt_status().serial();
}

void dbcv_release_cache_reset() {
    R().ready = false;
}

int dbcv_get_release_id(const std::optional<std::string>& name) {
    return dbcv_get_release_id_local(name, false);
}

const DbReleaseEntry* get_latest_release_entry(int id, const DbReleaseEntry* hint) {
    if (hint && hint->id == id) return hint;
    ReleaseCache& c = R();
    if (id == 0) return &c.none;
    if (!c.ready) {
        for (auto& e : c.entries) e.id = -1;
        c.position = 0;
        c.ready = true;
    }
    for (const auto& e : c.entries)
        if (e.id == id) return &e;
    DbReleaseEntry& e = c.entries[c.position];
    e.id = -1;
    e.name.clear();
    std::optional<std::string> name;
    if (kRelName.run("get_latest_release_entry", {id}, {SqlOut(name)}) != DbRc::Ok || !name)
        return nullptr;
    e.id = id;
    e.name = *name;
    c.position = (c.position + 1) % kReleaseSlots;
    return &e;
}

std::optional<std::string> dbcv_release(CVID cvid) {
    const cvinfo* r = dbcv_cache_find(cvid, true);
    if (!r || r->release == 0) return std::nullopt;
    const DbReleaseEntry* e = get_latest_release_entry(r->release, r->release_entry);
    if (!e) return std::nullopt;
    // The hint is only a shortcut; it is checked on every use.
    const_cast<cvinfo*>(r)->release_entry = e;
    return e->name;
}

bool dbcv_cleanup_releases() {
    DbTransaction txn;
    if (!txn.ok()) return false;
    const bool debug = std::getenv("KIV_DEBUG") != nullptr;
    if (debug) dbs_log(stdout, "Cleanup unused releases ...\n");
    if (kCleanup.run("cleanup unused releases") != DbRc::Ok) return false;
    if (debug) dbs_log(stdout, "Cleanup unused releases SUCCEEDED!\n");
    return txn.commit();
}
