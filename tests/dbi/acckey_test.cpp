#include "dbi/acckey.h"

#include "../kestrion/kst_fixture.h"
#include "dbi/accattr.h"
#include "dbi/attr.h"
#include "layer_fixture.h"

namespace {

using layer_test::LayerTest;

// Schema version 0111: the built-in list, "created_in" has key 1.
class AccKeyTest : public LayerTest {
protected:
    std::vector<std::pair<int, std::string>> control_rows() override { return {{3, "0111"}}; }
    static std::optional<std::int32_t> key_column(CVID cv, int n = 1) {
        std::optional<std::int32_t> k;
        EXPECT_TRUE(
            sqlrt_select_into("select acc_key_" + std::to_string(n) + " from compver where id = ?",
                              {cv}, {SqlOut(k)}));
        return k;
    }
};

TEST_F(AccKeyTest, ValuesShareKeysAndRemovalLeavesTheRow) {
    CVID a = make_cv("a"), b = make_cv("b");
    DbTransaction t;
    ASSERT_TRUE(dbcv_update_acc_keys(a, "created_in", "db1"));
    ASSERT_TRUE(dbcv_update_acc_keys(b, "created_in", "db1"));
    EXPECT_EQ(count("select count(*) from acckeys"), 1);
    std::int32_t key = dbcv_get_acc_key("created_in", "db1");
    EXPECT_GT(key, 0);
    EXPECT_EQ(key_column(a), key);
    EXPECT_EQ(key_column(b), key);
    EXPECT_EQ(dbcv_get_acc_key("created_in", "db2"), 0);

    ASSERT_TRUE(dbcv_update_acc_keys(a, "created_in", std::nullopt));
    EXPECT_EQ(key_column(a), std::nullopt);
    EXPECT_EQ(count("select count(*) from acckeys"), 1);

    // Not accelerated: nothing changes.
    ASSERT_TRUE(dbcv_update_acc_keys(a, "colour", "red"));
    EXPECT_EQ(count("select count(*) from acckeys"), 1);
    EXPECT_TRUE(t.commit());
}

TEST_F(AccKeyTest, AnEmptyValueGetsOneRealKey) {
    CVID a = make_cv("a"), b = make_cv("b");
    DbTransaction t;
    ASSERT_TRUE(dbcv_update_acc_keys(a, "created_in", ""));
    ASSERT_TRUE(dbcv_update_acc_keys(b, "created_in", ""));
    std::int32_t key = dbcv_get_acc_key("created_in", std::nullopt);
    EXPECT_GT(key, 0);
    EXPECT_EQ(dbcv_get_acc_key("created_in", ""), key);
    EXPECT_EQ(key_column(a), key);
    EXPECT_EQ(key_column(b), key);
    EXPECT_EQ(count("select count(*) from acckeys"), 1);
}

// Another engine adds the empty value between this engine's look-up and its
// insert (the missed look-up is injected; the row is the other engine's):
// the insert adds no second row, and the version gets the other's key. A
// database that already holds two rows for the empty value keeps working.
TEST_F(AccKeyTest, TwoEnginesKeepOneKeyForTheEmptyValue) {
    CVID a = make_cv("a"), b = make_cv("b");
    kst_test::Peer other;
    ASSERT_EQ(other.run("open proj1"), "0 0");
    ASSERT_EQ(other
                  .run("exec insert into acckeys (attr_name, attr_value) values "
                       "('created_in', NULL)")
                  .substr(0, 2),
              "0 ");
    std::string theirs = other.run("value select acc_key from acckeys");
    ASSERT_EQ(theirs.substr(0, 4), "0 0 ");
    {
        DbTransaction t;
        sqlrt_inject(SqlInjection{SQL_NOTFOUND, 0, "acc_ekey_qid_c"});
        ASSERT_TRUE(dbcv_update_acc_keys(a, "created_in", "")) << emi_gettop(0);
        ASSERT_TRUE(t.commit());
    }
    EXPECT_EQ(count("select count(*) from acckeys"), 1);
    EXPECT_EQ(std::to_string(key_column(a).value_or(0)), theirs.substr(4));

    // Two rows from before the rule: one of them is used, none is added.
    ASSERT_EQ(other
                  .run("exec insert into acckeys (attr_name, attr_value) values "
                       "('created_in', NULL)")
                  .substr(0, 2),
              "0 ");
    {
        DbTransaction t;
        ASSERT_TRUE(dbcv_update_acc_keys(b, "created_in", "")) << emi_gettop(0);
        ASSERT_TRUE(t.commit());
    }
    EXPECT_EQ(count("select count(*) from acckeys"), 2);
    EXPECT_EQ(key_column(b), dbcv_get_acc_key("created_in", ""));
    EXPECT_GT(key_column(b).value_or(0), 0);
}

TEST_F(AccKeyTest, AFailedLookupIsNeverStoredAsKeyZero) {
    CVID a = make_cv("a");
    DbTransaction t;
    sqlrt_inject(SqlInjection{-211, 0, "from acckeys"});
    EXPECT_FALSE(dbcv_update_acc_keys(a, "created_in", "db1"));
    EXPECT_EQ(key_column(a), std::nullopt);
    EXPECT_FALSE(emi_empty(0));
}

TEST_F(AccKeyTest, AttributesKeepTheirKeysThroughRenames) {
    CVID a = make_cv("a");
    DbTransaction t;
    ATREF at =
        dbat_create(a, "created_in", 0, AtKind::String, layer_test::str_text("db1"), "db1", 0, 0);
    ASSERT_GT(at.atid, 0);
    std::int32_t key = dbcv_get_acc_key("created_in", "db1");
    EXPECT_EQ(key_column(a), key);
    ASSERT_TRUE(dbat_put_val_str(at, layer_test::str_text("db2"), 1, "db2"));
    EXPECT_EQ(key_column(a), dbcv_get_acc_key("created_in", "db2"));

    ASSERT_TRUE(dbat_set_name(at, "colour"));
    EXPECT_EQ(key_column(a), std::nullopt);
    ASSERT_TRUE(dbat_set_name(at, "local_to"));  // key 2
    EXPECT_EQ(key_column(a, 2), dbcv_get_acc_key("local_to", "db2"));
    ASSERT_TRUE(dbat_delete(at));
    EXPECT_EQ(key_column(a, 2), std::nullopt);
}

TEST_F(AccKeyTest, CleanupDeletesExactlyTheUnusedKeys) {
    CVID a = make_cv("a"), b = make_cv("b");
    {
        DbTransaction t;
        ASSERT_TRUE(dbcv_update_acc_keys(a, "created_in", "db1"));
        ASSERT_TRUE(dbcv_update_acc_keys(b, "created_in", "db2"));
        ASSERT_TRUE(dbcv_update_acc_keys(b, "created_in", "db3"));
        ASSERT_TRUE(dbcv_update_acc_keys(a, "local_to", "db1"));
        ASSERT_TRUE(dbcv_update_acc_keys(a, "local_to", std::nullopt));
        ASSERT_TRUE(t.commit());
    }
    ASSERT_TRUE(dbcv_cleanup_acckeys());
    EXPECT_GT(dbcv_get_acc_key("created_in", "db1"), 0);
    EXPECT_GT(dbcv_get_acc_key("created_in", "db3"), 0);
    EXPECT_EQ(dbcv_get_acc_key("created_in", "db2"), 0);
    EXPECT_EQ(dbcv_get_acc_key("local_to", "db1"), 0);
    EXPECT_EQ(count("select count(*) from acckeys"), 2);
}

// With KIV_DEBUG the clean-up's lines go through the session log, which
// gives them their time stamps.
TEST_F(AccKeyTest, CleanupLinesGoThroughTheSessionLog) {
    CVID a = make_cv("a");
    {
        DbTransaction t;
        ASSERT_TRUE(dbcv_update_acc_keys(a, "created_in", "db1"));
        ASSERT_TRUE(dbcv_update_acc_keys(a, "created_in", "db2"));
        ASSERT_TRUE(t.commit());
    }
    static std::string logged;
    logged.clear();
    DbsHooks saved = dbs_hooks(), hooks = saved;
    hooks.log = [](std::FILE*, std::string_view text) { logged += "[ts] " + std::string(text); };
    dbs_set_hooks(hooks);
    testkit::ScopedEnv debug("KIV_DEBUG", "1");
    bool ok = dbcv_cleanup_acckeys();
    dbs_set_hooks(saved);
    ASSERT_TRUE(ok);
    EXPECT_EQ(logged,
              "[ts] Cleanup unused acckeys ...\n"
              "[ts] Deleting unused acc_key (10001) for attr created_in, val = 'db1') ...\n"
              "[ts] Cleanup unused acckeys SUCCEEDED!\n");
}

}  // namespace
