#include "dbi/bsite.h"

#include "layer_fixture.h"

namespace {

using layer_test::LayerTest;

class BsiteTest : public LayerTest {
protected:
    CVID owner = 0;
    void SetUp() override {
        LayerTest::SetUp();
        owner = make_cv("dir");
    }
};

// The cache reads a site on request only, and the setters keep a cached
// site in step with its row.
TEST_F(BsiteTest, CacheFindAndUpdate) {
    DbTransaction t;
    BSID a = dbbs_create(owner, 5, "a", 0);
    dbbs_cache_clear(0);
    EXPECT_EQ(dbbs_cache_find(a, false), nullptr);
    const BsInfo* e = dbbs_cache_find(a, true);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->tag, "a");
    EXPECT_EQ(e->owner, owner);
    EXPECT_EQ(dbbs_cache_find(a, false), e);
    ASSERT_TRUE(dbbs_set_tag(a, "b"));
    ASSERT_TRUE(dbbs_set_descriptor(a, "x/file/Y"));
    ASSERT_TRUE(dbbs_set_ui_info(a, "ui"));
    EXPECT_EQ(e->tag, "b");
    EXPECT_EQ(e->info, "x/file/Y");  // the case mode keeps letters
    EXPECT_EQ(e->ui_info, "ui");
    dbbs_cache_update(BsField::Tag, a + 1, "none");  // not cached: nothing to do
    EXPECT_EQ(dbbs_cache_find(a + 1, true), nullptr);
}

TEST_F(BsiteTest, SitesKeepTheirListOrder) {
    DbTransaction t;
    BSID a = dbbs_create(owner, 5, "a", 0);
    BSID b = dbbs_create(owner, 5, "b", 0);
    BSID c = dbbs_create(owner, 5, "c", 0);
    ASSERT_GT(a, 0);
    EXPECT_EQ(dbbs_fetch_cv_bsites(owner, true), (IdList{a, b, c}));
    EXPECT_EQ(dbbs_next(a), b);  // caches a with its link
    EXPECT_EQ(dbbs_next(c), 0);
    EXPECT_EQ(dbbs_last(owner), c);
    EXPECT_EQ(dbbs_prev(b), a);
    EXPECT_EQ(dbbs_prev(a), 0);

    BSID d = dbbs_create(owner, 5, "d", b);
    EXPECT_EQ(dbbs_fetch_cv_bsites(owner, true), (IdList{a, d, b, c}));
    EXPECT_EQ(dbbs_next(a), d);  // the cached link of the predecessor follows
    EXPECT_EQ(dbbs_next(d), b);

    ASSERT_TRUE(dbbs_remove(d));
    EXPECT_EQ(dbbs_next(a), b);
    EXPECT_EQ(dbbs_next(d), 0);
    // d now heads a list of its own, which follows the first one.
    EXPECT_EQ(dbbs_fetch_cv_bsites(owner, true), (IdList{a, b, c, d}));
    ASSERT_TRUE(dbbs_remove(d));
    ASSERT_TRUE(dbbs_insert(d, 0, owner));
    EXPECT_EQ(dbbs_fetch_cv_bsites(owner, true), (IdList{a, b, c, d}));
    ASSERT_TRUE(dbbs_set_next(d, a));
    EXPECT_EQ(dbbs_fetch_cv_bsites(owner, true), (IdList{d, a, b, c}));
    ASSERT_TRUE(dbbs_delete(b));
    EXPECT_EQ(dbbs_fetch_cv_bsites(owner, true), (IdList{d, a, c}));
    EXPECT_EQ(dbbs_fetch_cv_bsites(owner, false), (IdList{a, c, d}));
    EXPECT_EQ(dbbs_fetch_cv_bsites(make_cv("empty"), true), IdList{});
    EXPECT_EQ(dbbs_last(make_cv("empty2")), 0);
}

TEST_F(BsiteTest, QuickCreateWithoutRelinkStoresTheGivenLink) {
    DbTransaction t;
    BSID last = dbbs_qcreate(owner, 5, "z", 0, "x/file/z", false);
    BSID first = dbbs_qcreate(owner, 5, "y", last, "x/file/y", false);
    EXPECT_EQ(dbbs_fetch_cv_bsites(owner, true), (IdList{first, last}));
    BSID mid = dbbs_qcreate(owner, 5, "m", last, "x/file/m", true);
    EXPECT_EQ(dbbs_fetch_cv_bsites(owner, true), (IdList{first, mid, last}));
    EXPECT_EQ(dbbs_descriptor(mid), "x/file/m");
}

TEST_F(BsiteTest, FieldsDescriptorsAndQueries) {
    DbTransaction t;
    BSID a = dbbs_create(owner, 7, "a", 0);
    BSID b = dbbs_create(owner, 8, "b", 0);
    ASSERT_TRUE(dbbs_set_descriptor(a, "src/file/Main.c"));
    ASSERT_TRUE(dbbs_set_descriptor(b, "src/dir/lib"));
    // Fewer parts are stored as they are: the missing ones are empty.
    ASSERT_TRUE(dbbs_set_descriptor(b, "only/Two"));
    EXPECT_EQ(dbbs_descriptor(b), "only/Two");
    ASSERT_TRUE(dbbs_set_descriptor(b, "src/dir/lib"));
    ASSERT_TRUE(dbbs_set_tag(a, "A"));
    ASSERT_TRUE(dbbs_set_ui_info(a, "note"));
    dbbs_cache_clear(0);
    EXPECT_EQ(dbbs_tag(a), "A");
    EXPECT_EQ(dbbs_ui_info(a), "note");
    EXPECT_EQ(dbbs_owner(a), owner);
    EXPECT_EQ(dbbs_type(b), 8);
    EXPECT_EQ(dbbs_owner(99999), 0);
    EXPECT_EQ(dbbs_tag(99999), "");

    EXPECT_EQ(dbbs_identify_patn("", "file", ""), IdList{a});
    EXPECT_EQ(dbbs_bsites_by_cvtype("dir"), IdList{b});
    EXPECT_EQ(dbbs_query_bsites("src/*"), (IdList{a, b}));
    auto rows = dbbs_bsites(owner);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[1].type, 8);
    EXPECT_EQ((*rows)[1].info, "src/dir/lib");

    // A site with damaged fields ends the query with 14801.
    ASSERT_TRUE(sqlrt_exec_static("update bsite set has_bstype = NULL where id = ?", {a}));
    EXPECT_EQ(dbbs_query_bsites("src/*"), IdList{a});
    EXPECT_EQ(emi_top(0), MSG_DBBS_BAD_DATA);
}

TEST_F(BsiteTest, ARollbackDropsCancelledSiteFields) {
    BSID a;
    {
        DbTransaction t;
        a = dbbs_create(owner, 5, "old", 0);
        ASSERT_TRUE(t.commit());
    }
    {
        DbTransaction t;
        ASSERT_TRUE(dbbs_set_tag(a, "new"));
        EXPECT_EQ(dbbs_tag(a), "new");
    }
    EXPECT_EQ(dbbs_tag(a), "old");
}

TEST_F(BsiteTest, Bindings) {
    CVID proj = make_cv("proj"), c1 = make_cv("c1"), c2 = make_cv("c2"), g = make_cv("g");
    DbTransaction t;
    BSID s1 = dbbs_create(owner, 5, "s1", 0);
    BSID s2 = dbbs_create(owner, 5, "s2", 0);
    BSID s3 = dbbs_create(c1, 5, "s3", 0);
    ASSERT_TRUE(dbbs_bind(s2, proj, owner, c2));
    ASSERT_TRUE(dbbs_bind(s1, proj, owner, c1));
    ASSERT_TRUE(dbbs_bind(s3, proj, c1, g));
    EXPECT_TRUE(dbbs_is_bound(s1, proj));
    EXPECT_FALSE(dbbs_is_bound(s1, c1));
    EXPECT_EQ(dbbs_bound_asms(s1), IdList{proj});
    EXPECT_EQ(dbbs_get_sync_time(s1, proj), 0);
    EXPECT_GT(dbbs_get_bind_time(s1, proj), 0);

    auto under = dbbs_cv_bindings(proj, owner);
    ASSERT_TRUE(under);
    ASSERT_EQ(under->size(), 2u);
    EXPECT_EQ((*under)[0].bsite, s1);
    EXPECT_EQ((*under)[0].child, c1);
    auto all = dbbs_bindings(proj, true);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_TRUE((*all)[0].parent <= (*all)[1].parent && (*all)[1].parent <= (*all)[2].parent);

    auto sub = dbbs_fetch_cv_bindings(proj, c1);
    ASSERT_TRUE(sub);
    ASSERT_EQ(sub->size(), 2u);
    EXPECT_EQ((*sub)[0].child, g);       // the subtree
    EXPECT_EQ((*sub)[1].parent, owner);  // what binds c1 itself

    ASSERT_TRUE(dbbs_set_wa_time(s1, proj, 33));
    EXPECT_EQ(dbbs_get_wa_time(s1, proj), 33);
    ASSERT_TRUE(dbbs_update_binding_child(proj, s1, c2));
    EXPECT_EQ(dbbs_get_sync_time(s1, proj), 0);
    BSID s4 = dbbs_create(c1, 5, "s4", 0);
    ASSERT_TRUE(dbbs_update_binding_parent(proj, s1, c1, s4, 55));
    EXPECT_EQ(dbbs_get_bind_time(s4, proj), 55);
    EXPECT_FALSE(dbbs_is_bound(s1, proj));
    ASSERT_TRUE(dbbs_unbind(s2, proj));
    EXPECT_FALSE(dbbs_is_bound(s2, proj));
    EXPECT_EQ(dbbs_get_sync_time(s2, proj), -1);
    EXPECT_EQ(emi_top(0), MSG_DBBS_NO_RECORD);
    ASSERT_TRUE(sqlrt_exec_static("update bind set wa_time = NULL where has_bound_bs = ?", {s3}));
    EXPECT_EQ(dbbs_get_wa_time(s3, proj), -1);
    EXPECT_EQ(emi_top(0), MSG_DBBS_WA_TIME_INDEX);

    CVID other = make_cv("other");
    ASSERT_TRUE(dbbs_put_bindings(other, {{owner, c1, s1, 9}, {owner, c2, s2, 10}, {}}));
    EXPECT_EQ(count("select count(*) from bind where has_asm = ?", {other}), 2);
}

TEST_F(BsiteTest, ASiteBoundTwiceToDifferentChildrenIsAnInconsistency) {
    CVID proj = make_cv("proj"), c1 = make_cv("c1"), c2 = make_cv("c2");
    DbTransaction t;
    BSID s1 = dbbs_create(owner, 5, "s1", 0);
    ASSERT_TRUE(dbbs_bind(s1, proj, owner, c1));
    ASSERT_TRUE(dbbs_bind(s1, proj, owner, c2));
    EXPECT_EQ(dbbs_fetch_cv_bindings(proj, owner), std::nullopt);
    EXPECT_EQ(emi_top(0), MSG_DBBS_INCONSISTENT);
}

}  // namespace
