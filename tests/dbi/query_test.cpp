// Version searches, traversals and the structure of projects.
#include "dbi/dbcv_query.h"
#include "dbi_fixture.h"

using namespace dbi_test;

namespace {

void bind(CVID asm_id, int bs, CVID child, CVID parent) {
    ASSERT_TRUE(sqlrt_exec_static(
        "insert into bind ( has_asm , has_bound_bs , has_child , has_parent ) values ( ? , ? , "
        "? , ? )",
        {asm_id, bs, child, parent}));
}

}  // namespace

TEST_F(DbiTest, PatternQueries) {
    CVID a = make_cv("a.c", "1");
    CVID b = make_cv("b.c", "1");
    CVID a2 = make_cv("a.c", "2");
    CVID h = make_cv("a.h", "1", "header");
    struct Case {
        const char *s, *t, *n, *v;
        IdList want;
    };
    const Case cases[] = {
        {"*", "*", "*", "*", {a, b, a2, h}}, {"", "", "", "", {a, b, a2, h}},
        {"sub", "file", "a.c", "", {a, a2}}, {"sub", "*", "a.?", "1", {a, h}},
        {"sub", "file", "*.c", "2", {a2}},   {"other", "*", "*", "*", {}},
    };
    for (const auto& c : cases) {
        auto got = dbcv_query(c.s, c.t, c.n, c.v);
        ASSERT_TRUE(got) << emi_gettop(0);
        EXPECT_EQ(*got, c.want) << c.s << " " << c.t << " " << c.n << " " << c.v;
    }
    // A script's own query runs from its "from " on, read-only.
    auto got = dbcv_query_cvs("select id from compver where cvtype = 'header'");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, IdList{h});
    EXPECT_EQ(dbcv_query_cvs("no query"), IdList{});
    EXPECT_EQ(dbcv_query_cvs("select x from compver; delete from compver"), std::nullopt);
    EXPECT_EQ(count("select count ( * ) from compver"), 4);
    // Nor can it move the id counters through the runtime's own functions.
    EXPECT_EQ(dbcv_query_cvs("select id from compver where id = kst_serial_take ( 'compver' , "
                             "10001 , 'id' , 2000000000 )"),
              std::nullopt);
    EXPECT_EQ(make_cv("next.c"), h + 1);
}

TEST_F(DbiTest, TraversalSlots) {
    CVID a = make_cv("a.c");
    CVID b = make_cv("b.c");
    int slot = dbcv_query_open("sub", "file", "*", "*");
    ASSERT_EQ(slot, 0);
    EXPECT_EQ(dbcv_query_next(slot), a);
    EXPECT_EQ(dbcv_query_next(slot), b);
    EXPECT_EQ(dbcv_query_next(slot), 0);
    EXPECT_EQ(dbcv_query_next(slot), 0);  // closed at the end
    EXPECT_EQ(emi_top(0), MSG_DBCV_BAD_TRAVERSAL);

    std::vector<int> open;
    for (int i = 0; i < DBCV_MAX_TRAVERSALS; ++i)
        open.push_back(dbcv_query_open("*", "*", "*", "*"));
    EXPECT_EQ(open.back(), DBCV_MAX_TRAVERSALS - 1);
    EXPECT_EQ(dbcv_query_open("*", "*", "*", "*"), -1);
    EXPECT_EQ(emi_top(0), MSG_DBCV_TOO_MANY_TRAVERSALS);
    for (int s : open) EXPECT_TRUE(dbcv_query_close(s));
    EXPECT_FALSE(dbcv_query_close(3));
    EXPECT_FALSE(dbcv_query_close(20));
    EXPECT_EQ(dbcv_query_next(-1), 0);
}

TEST_F(DbiTest, ProjectStructure) {
    CVID proj = make_cv("proj", "1", "project");
    CVID sub = make_cv("subproj", "1", "project");
    CVID f1 = make_cv("f1.c");
    CVID f2 = make_cv("f2.c");
    CVID root = make_cv("root", "1", "dir");
    DbTransaction txn;
    ASSERT_TRUE(dbcv_set_is_asm(proj, 1));
    ASSERT_TRUE(dbcv_set_is_asm(sub, 1));
    ASSERT_TRUE(txn.commit());
    EXPECT_EQ(dbcv_asm_root(proj), 0);
    bind(proj, 1, root, proj);  // the top level
    bind(proj, 2, sub, root);
    bind(proj, 3, f2, sub);
    bind(proj, 4, f1, sub);
    bind(sub, 5, f1, sub);

    EXPECT_EQ(dbcv_asm_root(proj), root);
    EXPECT_EQ(dbcv_fetch_bindings(proj, 3), f2);
    EXPECT_EQ(dbcv_memo_child(proj, 9), 0);
    EXPECT_EQ(dbcv_asm_members(proj), (IdList{sub, f1, f2, root}));
    EXPECT_EQ(dbcv_asm_children(proj), IdList{sub});
    EXPECT_EQ(dbcv_asm_parents(f1), (IdList{proj, sub}));
    EXPECT_EQ(dbcv_children(sub, proj), (IdList{f1, f2}));
    EXPECT_EQ(dbcv_parents(f1, proj), IdList{sub});
    EXPECT_EQ(dbcv_child_by_name(sub, proj, "f2.c"), f2);
    EXPECT_EQ(dbcv_child_by_name(sub, proj, "F2.C"), 0);
    EXPECT_EQ(dbcv_is_member(f2, proj), 1);
    EXPECT_EQ(dbcv_is_member(f2, sub), 0);
    EXPECT_EQ(dbcv_bound_bsites(f1, proj), IdList{4});
    EXPECT_EQ(dbcv_query_subprojs(proj), IdList{sub});
    EXPECT_EQ(dbcv_parents(sub, proj), IdList{root});

    DbTransaction t2;
    ASSERT_TRUE(dbcv_set_sync_time(proj, 77));
    ASSERT_TRUE(dbcv_set_wa_time(proj, 88));
    ASSERT_TRUE(t2.commit());
    EXPECT_EQ(count("select count ( * ) from bind where sync_time = 77 and wa_time = 88"), 4);

    // Errors give the error values.
    sqlrt_inject({-908, 0, "bind"});
    EXPECT_EQ(dbcv_asm_root(proj), CVID_BAD);
    sqlrt_inject({-908, 0, "bind"});
    EXPECT_EQ(dbcv_children(sub, proj), std::nullopt);
    sqlrt_inject({-908, 0, "bind"});
    EXPECT_EQ(dbcv_is_member(f2, proj), 0);
    EXPECT_EQ(emi_top(0), MSG_DBS_SERVER_ERROR);
}

TEST_F(DbiTest, BindingSitesOfAVersion) {
    CVID cv = make_cv("dir");
    // Sites linked 10003 -> 10001 -> 10002; ids in creation order.
    for (auto [tag, next] : {std::pair{"b", 10002}, {"c", -1}, {"a", 10001}})
        ASSERT_TRUE(sqlrt_exec_static(
            "insert into bsite ( tag , is_bsite_of , has_next_bs ) values ( ? , ? , ? )",
            {tag, cv, next}));
    EXPECT_EQ(dbcv_bsites(cv), (IdList{10001, 10002, 10003}));
    EXPECT_EQ(dbcv_ordered_bsites(cv), (IdList{10003, 10001, 10002}));
    EXPECT_EQ(dbcv_tagged_bsites(cv, "c"), IdList{10002});
    EXPECT_EQ(dbcv_bsite_cnt(cv), 3);
    EXPECT_EQ(dbcv_subtypes(cv), IdList{});
}
