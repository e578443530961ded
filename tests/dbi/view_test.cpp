/*
 * Checks the project browse, the chooser lists and the attribute browse against rows in a real
 * database. Rows come either from the engine's create and bind calls or from add_cv, which inserts
 * them directly. The project browse works in two steps: dbcv_bsites_bindings_attrs runs the query
 * and keeps its result, and the three get calls then read that result without arguments. A result
 * must therefore be read before the next browse replaces it. The other calls return their lists
 * straight away.
 */
#include "dbi/view.h"

#include "dbi/attr.h"
#include "dbi/bsite.h"
#include "layer_fixture.h"

namespace {

using layer_test::LayerTest;

class ViewTest : public LayerTest {
protected:
    std::vector<std::pair<int, std::string>> control_rows() override { return {{3, "0111"}}; }
    // Inserts the row with plain SQL, which lets a test choose the subsystem. Status '10' and
    // owner 'ann' are fixed, and the choosers below filter on them.
    static void add_cv(const std::string& subsystem, const std::string& name,
                       const std::string& version, const std::string& cvtype = "file") {
        ASSERT_TRUE(sqlrt_exec_static(
            "insert into compver (status, owner, subsystem, cvtype, name, version, is_asm) "
            "values ('10', 'ann', ?, ?, ?, ?, 0)",
            {subsystem, cvtype, name, version}))
            << layer_test::status_text();
    }
};

TEST_F(ViewTest, ProjectBrowseListsEmptySitesFirst) {
    CVID proj = make_cv("proj", "1", "project");
    CVID dir = make_cv("dir", "1", "dir");
    CVID k1 = make_cv("k1"), k2 = make_cv("k2"), k3 = make_cv("k3");
    DbTransaction t;
    std::vector<BSID> s;
    // Makes sites s0 to s4 under dir. Only s1, s2 and s4 get a binding below, so s0 and s3 stay
    // empty.
    for (int i = 0; i < 5; ++i) s.push_back(dbbs_create(dir, 0, "s" + std::to_string(i), 0));
    BSID top = dbbs_create(proj, 0, "top", 0);
    ASSERT_TRUE(dbbs_bind(top, proj, proj, dir));
    ASSERT_TRUE(dbbs_bind(s[1], proj, dir, k1));
    ASSERT_TRUE(dbbs_bind(s[2], proj, dir, k2));
    ASSERT_TRUE(dbbs_bind(s[4], proj, dir, k3));

    ASSERT_TRUE(dbcv_bsites_bindings_attrs(proj, dir, {"name", "is_asm", "release", "status"}));
    EXPECT_EQ(dbcv_bsites_bindings_attrs_getcvs(), (IdList{k1, k2, k3}));
    // The empty sites s0 and s3 lead the list, followed by the bound ones in the order of their
    // objects. With two empty sites, object i belongs to site i + 2: k1 at index 0 goes with s1 at
    // index 2.
    EXPECT_EQ(dbcv_bsites_bindings_attrs_getbsites(), (IdList{s[0], s[3], s[1], s[2], s[4]}));
    const auto& rows = dbcv_bsites_bindings_attrs_getattrs();
    ASSERT_EQ(rows.size(), 3u);
    // The columns follow the order of the request. An attribute the object doesn't have reads
    // "<void>".
    EXPECT_EQ(rows[0], (std::vector<std::string>{"k1", "0", "<void>", "10"}));

    // A parent of 0 asks for the top of the project, so the one child is dir.
    ASSERT_TRUE(dbcv_bsites_bindings_attrs(proj, 0, {"created_in_is_local_dbid"}));
    EXPECT_EQ(dbcv_bsites_bindings_attrs_getcvs(), IdList{dir});
    EXPECT_EQ(dbcv_bsites_bindings_attrs_getattrs()[0], std::vector<std::string>{"-1"});

    // An unknown attribute name fails the browse without leaving a message.
    EXPECT_FALSE(dbcv_bsites_bindings_attrs(proj, dir, {"colour"}));
    EXPECT_TRUE(emi_empty(0));

    auto counts = dbcv_children_bs_count_ary(proj, proj);
    ASSERT_TRUE(counts);
    // The count takes in empty sites too, so dir has 5 although 3 are bound.
    EXPECT_EQ(*counts, (std::vector<std::pair<CVID, std::int32_t>>{{dir, 5}}));
    auto times = dbcv_children_bindtime_ary(proj, dir);
    ASSERT_TRUE(times);
    ASSERT_EQ(times->size(), 3u);
    EXPECT_EQ((*times)[0].name, "k1");
    EXPECT_EQ((*times)[2].child, k3);
}

TEST_F(ViewTest, ChoosersAndInstances) {
    for (const char* sub : {"p1", "p12", "x3", "p2a"}) add_cv(sub, "n", "1");
    add_cv("p1", "n", "2");
    add_cv("p1", "proj", "1", "project");
    // The part after the prefix must be a whole number: "p1" gives 1 and "p12" gives 12, while
    // "p2a" and "x3" don't count. With no match the result is 0.
    EXPECT_EQ(dbcv_get_max_instance("file", "n", "p"), 12);
    EXPECT_EQ(dbcv_get_max_instance("file", "none", "p"), 0);
    // An empty argument sets no condition. Version "1" is there twice in p1, under n and proj, but
    // is listed once.
    EXPECT_EQ(dbcv_get_uniq_versions("p1", "", "", "", ""), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(dbcv_get_uniq_versions("", "", "", "", "10"), (std::vector<std::string>{"1", "2"}));
    // Sorted as text and not by number, so "p12" comes before "p2a".
    EXPECT_EQ(dbcv_get_uniq_subsystems("file", "n"),
              (std::vector<std::string>{"p1", "p12", "p2a", "x3"}));
    EXPECT_EQ(dbcv_get_uniq_projnames("ann", ""), std::vector<std::string>{"proj"});
    EXPECT_EQ(dbcv_get_uniq_projnames("bob", ""), std::vector<std::string>{});
}

TEST_F(ViewTest, AttributeBrowseOfAScriptQuery) {
    CVID a = make_cv("file_a"), b = make_cv("file_b");
    DbTransaction t;
    ASSERT_GT(dbat_create(a, "colour", 0, AtKind::Generic, "red", "", 0, 0).atid, 0);
    ASSERT_GT(dbat_create(b, "colour", 0, AtKind::Generic, "blue", "", 0, 0).atid, 0);
    // The second argument is a prefix cut from the names shown, so "file_a" becomes "a".
    auto rows = dbcv_pts_browse_query("select id from compver where name matches 'file*'", "file_",
                                      "colour");
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<PtsRow>{{a, "a", "red"}, {b, "b", "blue"}}));
    // This text closes a bracket and adds a second statement. It is refused as a whole, and the
    // count below still finds both rows.
    EXPECT_EQ(dbcv_pts_browse_query("select id from compver); delete from compver where (1=1", "",
                                    "colour"),
              std::nullopt);
    EXPECT_EQ(count("select count(*) from compver"), 2);
}

}  // namespace
