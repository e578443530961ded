#include "dbi/accattr.h"

#include "dbi/acckey.h"
#include "layer_fixture.h"

namespace {

using layer_test::LayerTest;

class AccListTest : public LayerTest {
protected:
    std::vector<std::pair<int, std::string>> control_rows() override {
        return {{3, "0114"}, {10, "d0"}, {11, "d1"}, {50, "u0"}, {51, "u1"}};
    }
};

TEST_F(AccListTest, ListsComeFromTheControlRows) {
    EXPECT_EQ(dbu_get_max_default_acckeys(), 1);
    EXPECT_EQ(dbu_get_max_acckeys(), 3);
    int n = 0;
    for (const char* name : {"d0", "d1", "u0", "u1"}) {
        EXPECT_EQ(dbu_get_acc_key_number(name), n);
        EXPECT_EQ(dbu_get_acc_key_name(n), name);
        ++n;
    }
    EXPECT_EQ(dbu_get_acc_key_number("D0"), -1);
    EXPECT_EQ(dbu_list_acc_keys(100), "BUILT-IN: d0,d1 USER DEFINED: u0,u1");
    EXPECT_EQ(dbu_list_acc_keys(20), std::nullopt);
}

TEST_F(AccListTest, DefaultsAreSetInOrder) {
    testkit::CaptureFd err(2);
    EXPECT_FALSE(dbu_set_default_acc_key(3, "x"));  // D + 2
    EXPECT_FALSE(dbu_set_default_acc_key(40, "x"));
    EXPECT_TRUE(dbu_set_default_acc_key(2, "d2"));
    EXPECT_EQ(dbu_get_acc_key_number("d2"), 2);
    EXPECT_EQ(dbu_get_acc_key_number("u0"), 3);
    EXPECT_NE(err.finish().find("Missing default acc keys"), std::string::npos);
    ASSERT_TRUE(dbu_reset_default_acc_keys());
    EXPECT_EQ(dbu_get_max_default_acckeys(), 8);
    dbu_unload_acc_keys();
    EXPECT_EQ(dbu_get_acc_key_number("case_preserved_name"), 8);
    EXPECT_EQ(dbu_get_acc_key_number("u1"), 10);
}

TEST_F(AccListTest, ANameWithoutAKeyColumnIsNotStored) {
    testkit::CaptureFd err(2);
    testkit::CaptureFd out(1);
    for (int i = 2; i < 18; ++i) ASSERT_TRUE(dbu_add_user_acc_key("u" + std::to_string(i)));
    EXPECT_EQ(dbu_get_max_acckeys(), 19);
    EXPECT_FALSE(dbu_add_user_acc_key("u18"));
    EXPECT_EQ(count("select count(*) from control where id >= 50"), 18);
    dbu_unload_acc_keys();
    EXPECT_EQ(dbu_get_max_acckeys(), 19);
    ASSERT_TRUE(dbu_remove_user_acc_keys());
    EXPECT_EQ(count("select count(*) from control where id >= 50"), 0);
}

TEST(AccListOld, OldSchemasUseTheBuiltinList) {
    // Without a database the schema version reads as empty: the built-in list.
    dbu_unload_acc_keys();
    EXPECT_EQ(dbu_get_max_default_acckeys(), 8);
    EXPECT_EQ(dbu_get_acc_key_number("created_in"), 1);
    dbu_unload_acc_keys();
}

class AccBuildTest : public LayerTest {
protected:
    std::vector<std::pair<int, std::string>> control_rows() override { return {{3, "0111"}}; }
    static void add_attr(CVID cv, const std::string& name, const std::string& s) {
        ASSERT_TRUE(sqlrt_exec_static(
            "insert into attrib (name, modify_time, textval, strval, is_attr_of, has_attype) "
            "values (?, 1, ?, ?, ?, 0)",
            {name, layer_test::str_text(s), s.substr(0, 72), cv}));
    }
    static std::optional<std::int32_t> key_of(CVID cv) {
        std::optional<std::int32_t> k;
        EXPECT_TRUE(
            sqlrt_select_into("select acc_key_4 from compver where id = ?", {cv}, {SqlOut(k)}));
        return k;
    }
};

TEST_F(AccBuildTest, BuildKeysWholeStringsAndClearsTheColumn) {
    CVID a = make_cv("a"), b = make_cv("b"), c = make_cv("c"), d = make_cv("d"), e = make_cv("e");
    std::string prefix(72, 'p');
    add_attr(a, "platform", prefix + "one");
    add_attr(b, "platform", prefix + "two");
    add_attr(c, "platform", "linux");
    add_attr(d, "platform", "linux");
    ASSERT_TRUE(sqlrt_exec_static("update compver set acc_key_4 = 999 where id = ?", {e}));
    testkit::CaptureFd out(1);
    ASSERT_TRUE(dbu_build_acc_key("platform", 4));
    EXPECT_EQ(key_of(a), dbcv_get_acc_key("platform", prefix + "one"));
    EXPECT_EQ(key_of(b), dbcv_get_acc_key("platform", prefix + "two"));
    EXPECT_NE(key_of(a), key_of(b));
    EXPECT_EQ(key_of(c), key_of(d));
    EXPECT_EQ(key_of(c), dbcv_get_acc_key("platform", "linux"));
    EXPECT_EQ(key_of(e), std::nullopt);
    EXPECT_NE((std::fflush(stdout), out.finish())
                  .find("Creating acceleration keys for attribute platform "),
              std::string::npos);
    // Building again reuses the keys.
    ASSERT_TRUE(dbu_build_acc_key("platform", 4));
    EXPECT_EQ(count("select count(*) from acckeys"), 3);
}

}  // namespace
