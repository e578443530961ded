// The version cache: the ring, the permanent zone, bulk loading, hand-over
// texts and the deadlock path of the loader.
#include "dbi/dbcv_query.h"
#include "dbi_fixture.h"

using namespace dbi_test;

namespace {

cvinfo record(CVID id) {
    cvinfo r;
    r.cvid = id;
    r.status = "10";
    r.owner = "ann";
    r.subsystem = "sub";
    r.cvtype = "file";
    r.name = "n" + std::to_string(id);
    r.version = "1";
    return r;
}

// Inserts n versions in one statement each, committed; their ids.
IdList insert_versions(int n) {
    IdList ids;
    EXPECT_TRUE(sqlrt_begin_work());
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(sqlrt_exec_static(
            "insert into compver ( subsystem , cvtype , name , version , status ) values ( 'sub' "
            ", 'file' , ? , '1' , '10' )",
            {"v" + std::to_string(i)}));
        ids.push_back(sqlrt_status().serial());
    }
    EXPECT_TRUE(sqlrt_commit_work());
    return ids;
}

}  // namespace

TEST_F(DbiTest, TheRingOverwritesItsOldestRecord) {
    ASSERT_EQ(dbcv_cache_capacity(), 512);
    for (CVID id = 1; id <= 513; ++id) dbcv_cache_add(record(id));
    EXPECT_EQ(dbcv_cache_find(1, false), nullptr);
    EXPECT_NE(dbcv_cache_find(2, false), nullptr);
    EXPECT_NE(dbcv_cache_find(513, false), nullptr);
    // A second record of one id replaces the first.
    cvinfo r = record(2);
    r.status = "20";
    dbcv_cache_add(r);
    EXPECT_EQ(dbcv_cache_find(2, false)->status, "20");
    dbcv_cache_clear(0);
    EXPECT_EQ(dbcv_cache_find(2, false), nullptr);
}

TEST_F(DbiTest, ThePermanentZoneGrowsAndKeepsRoomWhenSwitchedOff) {
    testkit::ScopedEnv verbose("KIVDB_VERBOSE", "1");
    dbs_set_perm_cache_mode(true);
    for (CVID id = 1; id <= 511; ++id) dbcv_cache_add(record(id));
    EXPECT_EQ(dbcv_cache_capacity(), 512);
    dbcv_cache_add(record(512));
    EXPECT_EQ(dbcv_cache_capacity(), 768);
    for (CVID id = 1; id <= 512; ++id) ASSERT_TRUE(dbcv_is_perm_cached(id)) << id;
    dbs_set_perm_cache_mode(false);
    EXPECT_TRUE(dbcv_perm_cache_loaded());
    // Ordinary records never push permanent ones out.
    for (CVID id = 1000; id < 2000; ++id) dbcv_cache_add(record(id));
    for (CVID id = 1; id <= 512; ++id) ASSERT_TRUE(dbcv_is_perm_cached(id)) << id;
}

TEST_F(DbiTest, SwitchingOffAfter400PermanentRecordsLeaves256Free) {
    dbs_set_perm_cache_mode(true);
    for (CVID id = 1; id <= 400; ++id) dbcv_cache_add(record(id));
    dbs_set_perm_cache_mode(false);
    EXPECT_EQ(dbcv_cache_capacity(), 656);
}

TEST_F(DbiTest, HandOverTextsRoundTrip) {
    dbs_set_perm_cache_mode(true);
    cvinfo a = record(11);
    a.is_product = -1;
    a.has_super_type = 7;
    a.release = 3;
    a.create_time = 100;
    dbcv_cache_add(a);
    dbcv_cache_add(record(12));
    dbs_set_perm_cache_mode(false);
    auto texts = dbcv_get_perm_cache();
    ASSERT_EQ(texts.size(), 14u);
    EXPECT_EQ(texts[0], "11;100;0;0;0;-1;0;0;7;3");
    EXPECT_EQ(texts[6], "1");

    dbcv_cache_clear(11);
    dbcv_cache_clear(12);
    ASSERT_TRUE(dbcv_set_perm_cache(texts));
    EXPECT_FALSE(dbs_perm_cache_mode());
    const cvinfo* r = dbcv_cache_find(11, false);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->permanent);
    EXPECT_EQ(r->has_super_type, 7);
    EXPECT_EQ(r->release, 3);
    EXPECT_EQ(r->name, "n11");
    EXPECT_EQ(dbcv_get_perm_cache(), texts);
}

TEST_F(DbiTest, BadHandOverTextsAreRefusedAndLeaveTheModeOff) {
    const std::vector<std::vector<std::string>> bad = {
        {"1;2;3", "10", "ann", "sub", "file", "n", "1"},
        {"1;2;3;4;5;6;7;8;9;10;11", "10", "ann", "sub", "file", "n", "1"},
        {"1;2;3;4;5;6;7;8;9;x", "10", "ann", "sub", "file", "n", "1"},
        {"1;2;3;4;5;6;7;8;9;10", std::string(36, 's'), "ann", "sub", "file", "n", "1"},
        {"1;2;3;4;5;6;7;8;9;10", "10", "ann", "sub", "file", std::string(181, 'n'), "1"},
        {"1;2;3;4;5;6;7;8;9;10", "10", "ann"},
    };
    for (const auto& texts : bad) {
        EXPECT_FALSE(dbcv_set_perm_cache(texts)) << texts[0];
        EXPECT_FALSE(dbs_perm_cache_mode());
        EXPECT_FALSE(dbcv_perm_cache_loaded());
    }
}

TEST_F(DbiTest, BulkLoadingFillsOnlyTheRing) {
    IdList ids = insert_versions(1000);
    // 212 permanent records leave a ring of 300.
    dbs_set_perm_cache_mode(true);
    for (CVID id = 1; id <= 212; ++id) dbcv_cache_add(record(id));
    dbs_set_perm_cache_mode(false);
    ASSERT_EQ(dbcv_cache_capacity() - dbcv_cache_perm_count(), 300);
    ASSERT_TRUE(dbcv_cache_cvs(ids));
    EXPECT_NE(dbcv_cache_find(ids[0], false), nullptr);
    EXPECT_NE(dbcv_cache_find(ids[299], false), nullptr);
    EXPECT_EQ(dbcv_cache_find(ids[300], false), nullptr);

    // A query lists every row and caches what the ring holds.
    dbcv_cache_clear(0);
    auto all = dbcv_query("*", "*", "*", "*");
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, ids);
    EXPECT_NE(dbcv_cache_find(ids[299], false), nullptr);
    EXPECT_EQ(dbcv_cache_find(ids[999], false), nullptr);
}

TEST_F(DbiTest, NullColumnsReadTheSameCachedOrNot) {
    insert_versions(1);
    CVID id = dbcv_identify("sub", "file", "v0", "1");
    ASSERT_GT(id, 0);
    EXPECT_EQ(dbcv_is_product(id), -1);  // not cached: read directly
    EXPECT_EQ(dbcv_release(id), std::nullopt);
    const cvinfo* r = dbcv_cache_find(id, false);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->is_product, -1);
    EXPECT_EQ(r->release, 0);
    EXPECT_EQ(r->has_super_type, 0);
    EXPECT_EQ(dbcv_is_product(id), -1);
}

TEST_F(DbiTest, ADeadlockedQueryIsReadAgainAtCommittedRead) {
    IdList ids = insert_versions(3);
    testkit::CaptureFd err(2);
    sqlrt_inject({-244, ISAM_DEADLOCK, "select unique compver.id"});
    auto got = dbcv_query("sub", "file", "v*", "");
    std::string text = err.finish();
    ASSERT_TRUE(got) << emi_gettop(0);
    EXPECT_EQ(*got, ids);
    EXPECT_EQ(dbs_iso_level(), 1);
    EXPECT_NE(text.find("DEADLOCK dbcv_fetch_cvinfo_query"), std::string::npos);
    EXPECT_NE(text.find("ISOLATION LEVEL=0"), std::string::npos);
    EXPECT_NE(text.find("cvid=" + std::to_string(ids[2])), std::string::npos);
    EXPECT_NE(dbcv_cache_find(ids[1], false), nullptr);
}

TEST_F(DbiTest, ReadersReportErrorsAndGiveTheirEmptyValue) {
    insert_versions(1);
    CVID id = dbcv_identify("sub", "file", "v0", "1");
    dbcv_cache_clear(0);
    sqlrt_inject({-908, 0, "from compver where id"});
    EXPECT_EQ(dbcv_status(id), std::nullopt);
    EXPECT_EQ(emi_top(0), MSG_DBS_SERVER_ERROR);
    testkit::CaptureFd err(2);
    sqlrt_inject({-243, ISAM_NOT_FOUND, "from compver where id", 0, 6});
    EXPECT_EQ(dbcv_owner(id), std::nullopt);
    EXPECT_NE(err.finish().find("Dbcv_fetch_cvinfo() exceeded 5 retry count"), std::string::npos);
    EXPECT_EQ(dbcv_owner(id), "");  // readable again
}
