#include "dbi/relation.h"

#include "layer_fixture.h"

namespace {

using layer_test::LayerTest;

class RelationTest : public LayerTest {
protected:
    CVID a = 0, b = 0, c = 0;
    void SetUp() override {
        LayerTest::SetUp();
        a = make_cv("a");
        b = make_cv("b");
        c = make_cv("c");
    }
};

TEST_F(RelationTest, CreateIsIdempotentAndKeepsTheCreateTime) {
    DbTransaction t;
    ASSERT_TRUE(dbre_relate_create(a, "uses", b));
    ASSERT_TRUE(dbre_set_relation_create_time(a, "uses", b, 77));
    EXPECT_TRUE(dbre_relate_create(a, "uses", b));
    EXPECT_TRUE(dbre_relate(a, "uses", b));
    EXPECT_EQ(dbre_relation_create_time(a, "uses", b), 77);
    EXPECT_EQ(count("select count(*) from relate"), 1);
    EXPECT_TRUE(dbre_relate_exists(a, "uses", b));
    EXPECT_FALSE(dbre_relate_exists(b, "uses", a));
    EXPECT_TRUE(t.commit());
}

TEST_F(RelationTest, InvalidAndOverlongRelationsAreRefused) {
    DbTransaction t;
    EXPECT_FALSE(dbre_relate_create(0, "uses", b));
    EXPECT_FALSE(dbre_relate_create(a, "uses", -1));
    EXPECT_FALSE(dbre_relate_create(a, "", b));
    EXPECT_TRUE(emi_empty(0));
    const std::string longest(32, 'n'), too_long(33, 'n');
    EXPECT_TRUE(dbre_relate_create(a, longest, b));
    EXPECT_FALSE(dbre_relate_create(a, too_long, b));
    EXPECT_EQ(emi_top(0), MSG_DBS_NAME_TOO_LONG);
    EXPECT_FALSE(dbre_relate_exists(a, too_long, b));
    EXPECT_EQ(count("select count(*) from relate"), 1);
}

TEST_F(RelationTest, HistoryWalksBothWays) {
    DbTransaction t;
    ASSERT_TRUE(dbre_add_pred(b, a));
    ASSERT_TRUE(dbre_add_pred(c, b));
    EXPECT_EQ(dbre_successors(a), IdList{b});
    EXPECT_EQ(dbre_predecessors(b), IdList{a});
    EXPECT_EQ(dbre_all_successors(a), (IdList{a, b, c}));
    EXPECT_EQ(dbre_all_predecessors(c), (IdList{c, b, a}));
    EXPECT_TRUE(dbre_is_predecessor_of(a, c));
    EXPECT_FALSE(dbre_is_predecessor_of(c, a));
    EXPECT_FALSE(dbre_is_predecessor_of(a, 0));

    // A cycle ends the closure with each version once.
    ASSERT_TRUE(dbre_add_pred(a, c));
    EXPECT_EQ(dbre_all_successors(a), (IdList{a, b, c}));

    ASSERT_TRUE(dbre_delete_pred(b, a));
    EXPECT_TRUE(dbre_delete_pred(b, a));  // already gone: no failure
    EXPECT_EQ(dbre_successors(a), IdList{});
}

TEST_F(RelationTest, NamesAndQueries) {
    DbTransaction t;
    ASSERT_TRUE(dbre_relate(a, "uses", b));
    ASSERT_TRUE(dbre_relate(c, "fixes", a));
    ASSERT_TRUE(dbre_add_pred(b, a));
    EXPECT_EQ(dbre_relationships(a), (std::vector<std::string>{"fixes", "successor", "uses"}));
    EXPECT_EQ(dbre_related_cvs(a, "fixes", false), IdList{c});

    auto all = dbre_query_relationships(0, 0, "");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 3u);
    EXPECT_EQ(dbre_query_relationships(0, 0, "uses"), (std::vector<RelateRow>{{a, b, "uses"}}));
    EXPECT_EQ(dbre_query_relationships(a, b, ""),
              (std::vector<RelateRow>{{a, b, "successor"}, {a, b, "uses"}}));

    ASSERT_TRUE(dbre_unrelate_all(a));
    EXPECT_EQ(count("select count(*) from relate"), 0);
    dbre_free_relate_qid();
}

TEST_F(RelationTest, AnSqlErrorIsReportedNotFound) {
    sqlrt_inject(SqlInjection{-243, -111, "relate", 0, 10});
    EXPECT_FALSE(dbre_relate_exists(a, "uses", b));
    EXPECT_EQ(emi_top(0), MSG_DBS_SERVER_ERROR);
    sqlrt_clear_injections();
    emi_clear(0);
    sqlrt_inject(SqlInjection{-211, 0, "relate"});
    EXPECT_EQ(dbre_successors(a), std::nullopt);
    EXPECT_FALSE(emi_empty(0));
}

}  // namespace
