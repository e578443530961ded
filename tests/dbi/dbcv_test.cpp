// The compver table: creation, identification, deletion checks, field
// changes, releases and part names.
#include "dbi/dbcv.h"

#include <functional>

#include "dbi/attr.h"
#include "dbi/bsite.h"
#include "dbi_fixture.h"

using namespace dbi_test;

TEST_F(DbiTest, CreateIdentifyAndRead) {
    CVID id = make_cv("main.c", "1.2");
    EXPECT_GE(id, 10001);
    EXPECT_EQ(dbcv_identify("sub", "file", "main.c", "1.2"), id);
    EXPECT_EQ(dbcv_identify("sub", "file", "main.c", "1.3"), 0);
    EXPECT_EQ(dbcv_fullname(id), "sub/file/main.c/1.2");
    EXPECT_EQ(dbcv_objectname(id), "main.c,1.2:file:sub");
    EXPECT_EQ(dbcv_status(id), "10");
    EXPECT_EQ(dbcv_create_time(id), 1000);
    EXPECT_EQ(dbcv_modify_time(id), 1000);
    EXPECT_EQ(dbcv_is_product(id), -1);
    EXPECT_EQ(dbcv_supertype(id), 0);
    EXPECT_EQ(dbcv_release(id), std::nullopt);
    EXPECT_EQ(dbcv_fullname(99999), std::nullopt);
    EXPECT_FALSE(dbcv_exists(99999));
    // The same four parts again is a duplicate key.
    ASSERT_EQ(dbt_start(), 1);
    DbcvNew again;
    again.subsystem = "sub";
    again.cvtype = "file";
    again.name = "main.c";
    again.version = "1.2";
    EXPECT_EQ(dbcv_create(again), 0);
    EXPECT_EQ(emi_top(0), MSG_DBS_DUPLICATE_KEY);
    dbt_cancel(1);
}

TEST_F(DbiTest, IdentifyLimitsAndErrors) {
    EXPECT_EQ(dbcv_identify("sub", "file", std::string(180, 'n'), "1"), 0);
    EXPECT_EQ(emi_top(0), 0);
    EXPECT_EQ(dbcv_identify("sub", "file", std::string(181, 'n'), "1"), 0);
    EXPECT_EQ(emi_top(0), MSG_DBCV_NAME_TOO_LONG);
    EXPECT_EQ(dbcv_identify("sub", "file", "n", std::string(97, 'v')), 0);
    EXPECT_EQ(emi_top(0), MSG_DBCV_VERSION_TOO_LONG);
    emi_clear(0);
    // A row that cannot be positioned is retried; an error is CVID_BAD.
    CVID id = make_cv("a.c");
    sqlrt_inject({-243, ISAM_NOT_FOUND, "from compver where subsystem", 0, 5});
    EXPECT_EQ(dbcv_identify("sub", "file", "a.c", "1"), id);
    testkit::CaptureFd err(2);
    sqlrt_inject({-243, ISAM_NOT_FOUND, "from compver where subsystem", 0, 6});
    EXPECT_EQ(dbcv_identify("sub", "file", "a.c", "1"), CVID_BAD);
    EXPECT_NE(err.finish().find("Dbcv_identify() exceeded 5 retry count"), std::string::npos);
    EXPECT_EQ(emi_top(0), MSG_DBS_SERVER_ERROR);
}

// Identify answers from what it found before while the version cache vouches
// for it; what this session renames, deletes or rolls back is looked up again.
TEST_F(DbiTest, IdentifyNeverAnswersFromAStaleHint) {
    CVID id = make_cv("h.c");
    auto identify = [](const char* name) { return dbcv_identify("sub", "file", name, "1"); };
    ASSERT_EQ(identify("h.c"), id);
    ASSERT_TRUE(dbcv_status(id));  // the record is cached now
    // A found version costs no statement the second time.
    sqlrt_inject({-243, ISAM_NOT_FOUND, "from compver where subsystem", 0, 6});
    EXPECT_EQ(identify("h.c"), id);
    sqlrt_clear_injections();
    emi_clear(0);

    ASSERT_EQ(dbt_start(), 1);
    ASSERT_TRUE(dbcv_set_name(id, "g.c"));
    EXPECT_EQ(identify("h.c"), 0);
    EXPECT_EQ(identify("g.c"), id);
    ASSERT_TRUE(dbcv_status(id));
    dbt_cancel(1);
    EXPECT_EQ(identify("g.c"), 0);
    EXPECT_EQ(identify("h.c"), id);
    ASSERT_TRUE(dbcv_status(id));

    // A version made in a transaction that is rolled back is gone for it.
    ASSERT_EQ(dbt_start(), 1);
    DbcvNew cv;
    cv.subsystem = "sub";
    cv.cvtype = "file";
    cv.name = "new.c";
    cv.version = "1";
    CVID made = dbcv_create(cv);
    ASSERT_GT(made, 0);
    EXPECT_EQ(identify("new.c"), made);
    ASSERT_TRUE(dbcv_status(made));
    dbt_cancel(1);
    EXPECT_EQ(identify("new.c"), 0);

    ASSERT_EQ(dbt_start(), 1);
    ASSERT_TRUE(dbcv_delete(id));
    EXPECT_EQ(identify("h.c"), 0);
    ASSERT_TRUE(dbt_commit(1));
    EXPECT_EQ(identify("h.c"), 0);
    // A miss is not remembered: the version made afterwards is found.
    CVID again = make_cv("h.c");
    EXPECT_EQ(identify("h.c"), again);
}

TEST_F(DbiTest, ReleasesAreCreatedOnceAndLookedUpWithoutCreating) {
    DbTransaction txn;
    EXPECT_EQ(dbcv_get_release_id(""), -1);
    int empty = dbcv_get_release_id_local("", true);
    EXPECT_GT(empty, 0);
    EXPECT_EQ(dbcv_get_release_id_local("", true), empty);
    EXPECT_EQ(dbcv_get_release_id(std::nullopt), 0);
    EXPECT_GT(dbcv_get_release_id_local(std::string(188, 'r'), true), 0);
    EXPECT_EQ(dbcv_get_release_id_local(std::string(189, 'r'), true), -1);
    EXPECT_EQ(emi_top(0), MSG_DBCV_RELEASE_TOO_LONG);

    DbcvNew cv;
    cv.subsystem = "sub";
    cv.cvtype = "file";
    cv.name = "r.c";
    cv.version = "1";
    cv.release = "R2";
    CVID id = dbcv_create(cv);
    ASSERT_GT(id, 0);
    EXPECT_EQ(dbcv_release(id), "R2");
    ASSERT_TRUE(dbcv_set_release(id, std::string("R3")));
    EXPECT_EQ(dbcv_release(id), "R3");
    ASSERT_TRUE(dbcv_set_release(id, std::nullopt));
    EXPECT_EQ(dbcv_release(id), std::nullopt);
    ASSERT_TRUE(txn.commit());
    EXPECT_EQ(count("select count ( * ) from release"), 4);
    EXPECT_TRUE(dbcv_cleanup_releases());
    EXPECT_EQ(count("select count ( * ) from release"), 0);
}

TEST_F(DbiTest, ReleaseNameCacheEvictsTheOldestOfThirty) {
    DbTransaction txn;
    std::vector<int> ids;
    for (int i = 0; i < 31; ++i)
        ids.push_back(dbcv_get_release_id_local("rel" + std::to_string(i), true));
    ASSERT_TRUE(txn.commit());
    std::vector<const DbReleaseEntry*> entries;
    for (int i = 0; i < 30; ++i) entries.push_back(get_latest_release_entry(ids[i], nullptr));
    EXPECT_EQ(get_latest_release_entry(ids[5], nullptr), entries[5]);
    const DbReleaseEntry* last = get_latest_release_entry(ids[30], nullptr);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last, entries[0]);  // took the first one's slot
    EXPECT_EQ(last->name, "rel30");
    EXPECT_EQ(get_latest_release_entry(0, nullptr)->name, "");
    EXPECT_EQ(get_latest_release_entry(777, nullptr), nullptr);
}

TEST_F(DbiTest, FieldSettersUpdateRowAndCache) {
    CVID id = make_cv("a.c");
    ASSERT_TRUE(dbcv_exists(id));  // cached
    DbTransaction txn;
    ASSERT_TRUE(dbcv_set_is_product(id, 1));
    EXPECT_EQ(dbcv_is_product(id), 1);
    ASSERT_TRUE(dbcv_set_is_product(id, -1));
    ASSERT_TRUE(dbcv_set_supertype(id, 0));
    ASSERT_TRUE(dbcv_set_name(id, "b.c"));
    ASSERT_TRUE(dbcv_set_modify_time(id, 2000));
    ASSERT_TRUE(dbcv_set_ui_info(id, "free text"));
    ASSERT_TRUE(txn.commit());
    EXPECT_EQ(count("select count ( * ) from compver where is_product is null and "
                    "has_super_type is null"),
              1);
    EXPECT_EQ(dbcv_is_product(id), -1);
    dbcv_cache_clear(id);
    EXPECT_EQ(dbcv_is_product(id), -1);  // read directly
    EXPECT_EQ(dbcv_modify_time(id), 2000);
    EXPECT_EQ(dbcv_name(id), "b.c");
    EXPECT_EQ(dbcv_ui_info(id), "free text");
}

TEST_F(DbiTest, DeleteChecksRefuseReferencedVersions) {
    CVID type = make_cv("src", "1", "cvtype");
    CVID member = make_cv("m.c");
    CVID pred = make_cv("p.c");
    CVID plain = make_cv("plain.c");
    CVID typed = make_cv("t.c", "1", "src");
    ASSERT_GT(typed, 0);
    ASSERT_TRUE(sqlrt_exec_immediate("insert into bind ( has_asm , has_child ) values ( 1 , " +
                                     std::to_string(member) + " )"));
    ASSERT_TRUE(sqlrt_exec_immediate(
        "insert into relate ( name , from_cv , to_cv ) values ( 'successor' , " +
        std::to_string(pred) + " , 1 )"));
    const std::pair<CVID, int> refused[] = {{type, 14605}, {member, 14602}, {pred, 14607}};
    for (auto [cvid, msgno] : refused) {
        emi_clear(0);
        EXPECT_FALSE(dbcv_delete_chk(cvid));
        EXPECT_EQ(emi_top(0), msgno);
    }
    EXPECT_TRUE(dbcv_delete_chk(plain));
    DbTransaction txn;
    ASSERT_TRUE(dbcv_exists(plain));
    ASSERT_TRUE(dbcv_delete(plain));
    ASSERT_TRUE(txn.commit());
    EXPECT_FALSE(dbcv_exists(plain));
}

TEST(DbcvPartname, CharactersAndLimits) {
    struct Case {
        const char* kind;
        std::string value;
        int msgno;  // 0: valid
    };
    const Case cases[] = {
        {"subsystem", "my sub-system_1", 0},      {"subsystem", "a/b", 14507},
        {"subsystem", std::string(48, 's'), 0},   {"subsystem", std::string(49, 's'), 14511},
        {"cvtype", std::string(17, 't'), 14511},  {"name", "", 14512},
        {"version", "1.0 (beta) {x} <y> `%`", 0}, {"other", std::string(500, 'o'), 0},
        {"name", "\xc3\xa9t\xc3\xa9", 0},
    };
    for (const auto& c : cases) {
        emi_clear(0);
        EXPECT_EQ(dbcv_valid_partname(c.kind, c.value), c.msgno == 0) << c.value;
        EXPECT_EQ(emi_top(0), c.msgno) << c.value;
        emi_clear(0);
        EXPECT_EQ(dbcv_valid_partname_quiet(c.kind, c.value), c.msgno == 0);
        EXPECT_EQ(emi_top(0), 0);
    }
    EXPECT_TRUE(dbad_valid_name("a/b", "/", 3));
    EXPECT_FALSE(dbad_valid_name("a/b", "", 3));
    EXPECT_EQ(emi_gettop(0), "The name contains the following illegal character: '/'");
}

// A text longer than its column is refused, not stored cut: every later
// look-up by the whole text would miss the row. Nothing is written.
TEST_F(DbiTest, TextsLongerThanTheirColumnAreRefused) {
    CVID cv = make_cv("held.c");
    ASSERT_EQ(dbt_start(), 1);
    ATREF at = dbat_create(cv, "kept", 0, AtKind::Int, "1", "", 1, 0);
    ASSERT_GT(at.atid, 0);
    BSID bs = dbbs_create(cv, 0, "tag", 0);
    ASSERT_GT(bs, 0);
    auto with = [](auto change) {
        DbcvNew n;
        n.subsystem = "sub";
        n.cvtype = "file";
        n.name = "n";
        n.version = "1";
        n.owner = "ann";
        n.status = "10";
        change(n);
        return dbcv_create(n) != 0;
    };
    const struct {
        const char* what;
        std::function<bool()> change;
        int message;
    } cases[] = {
        {"name", [&] { return with([](DbcvNew& n) { n.name = std::string(181, 'n'); }); }, 14611},
        {"version", [&] { return with([](DbcvNew& n) { n.version = std::string(97, 'v'); }); },
         14612},
        {"subsystem", [&] { return with([](DbcvNew& n) { n.subsystem = std::string(49, 's'); }); },
         14511},
        {"cvtype", [&] { return with([](DbcvNew& n) { n.cvtype = std::string(17, 't'); }); },
         14511},
        {"owner", [&] { return with([](DbcvNew& n) { n.owner = std::string(33, 'o'); }); }, 14511},
        {"set name", [&] { return dbcv_set_name(cv, std::string(181, 'n')); }, 14611},
        {"set version", [&] { return dbcv_set_version(cv, std::string(97, 'v')); }, 14612},
        {"set cvtype", [&] { return dbcv_set_cvtype(cv, std::string(17, 't')); }, 14511},
        {"attribute",
         [&] {
             return dbat_create(cv, std::string(33, 'a'), 0, AtKind::Int, "1", "", 1, 0).atid != 0;
         },
         14511},
        {"attribute rename", [&] { return dbat_set_name(at, std::string(33, 'a')); }, 14511},
        {"tag", [&] { return dbbs_create(cv, 0, std::string(33, 'g'), 0) != 0; }, 14511},
        {"retag", [&] { return dbbs_set_tag(bs, std::string(33, 'g')); }, 14511},
    };
    for (const auto& c : cases) {
        emi_clear(0);
        EXPECT_FALSE(c.change()) << c.what;
        EXPECT_EQ(emi_top(0), c.message) << c.what;
    }
    // The limits themselves are taken.
    EXPECT_TRUE(with([](DbcvNew& n) { n.name = std::string(180, 'n'); })) << emi_gettop(0);
    EXPECT_TRUE(dbat_set_name(at, std::string(32, 'a'))) << emi_gettop(0);
    ASSERT_TRUE(dbt_commit(1));
    EXPECT_EQ(count("select count(*) from compver"), 2);
    EXPECT_EQ(count("select count(*) from attrib"), 1);
    EXPECT_EQ(count("select count(*) from bsite"), 1);
    EXPECT_EQ(dbcv_identify("sub", "file", "held.c", "1"), cv);
    EXPECT_EQ(dbcv_cvtype(cv), "file");
    EXPECT_EQ(dbbs_tag(bs), "tag");
}

// Ids are 32-bit: the version after 2147483647 is refused, and the failure
// says what the server said.
TEST_F(DbiTest, TheLastIdIsHandedOutOnceAndThenRefused) {
    ASSERT_TRUE(sqlrt_exec_immediate("ALTER TABLE compver MODIFY (id serial (2147483647))"));
    EXPECT_EQ(make_cv("last.c"), 2147483647);
    ASSERT_EQ(dbt_start(), 1);
    DbcvNew cv;
    cv.subsystem = "sub";
    cv.cvtype = "file";
    cv.name = "past.c";
    cv.version = "1";
    EXPECT_EQ(dbcv_create(cv), 0);
    EXPECT_EQ(emi_top(0), MSG_DBS_SERVER_ERROR);
    std::string text = emi_gettop(0);
    EXPECT_NE(text.find("serial range is used up"), std::string::npos) << text;
    EXPECT_NE(text.find("-1215"), std::string::npos) << text;
    dbt_cancel(1);
    EXPECT_EQ(count("select count(*) from compver where id <= 0"), 0);
}
