// Composites, binaries and generic values.
#include "tqc/value/cpst.h"

#include "tqc/value/bnry.h"
#include "tqc/value/gnrc.h"
#include "value_fixture.h"

namespace {

using CpstTest = ValueTest;

TEST_F(CpstTest, NestedBodyAndMemberWalk) {
    DVAL c = read("p6a1p2a2a3l1,x");
    EXPECT_EQ(cpst_size(&c), 7);
    const DVAL* m = cpst_first(&c);
    EXPECT_EQ(dval_get_ival(m), 1);
    m = cpst_next(m);
    EXPECT_EQ(dval_get_basetype(m), BT_COMP);
    EXPECT_EQ(cpst_size(m), 3);
    m = cpst_next(m);
    EXPECT_EQ(dval_get_basetype(m), BT_STRING);
    EXPECT_EQ(cpst_next(m), cpst_end(&c));
    EXPECT_EQ(dutl_type_name(&c), "*composite*(integer,*composite*(integer,integer),string)");
}

TEST_F(CpstTest, CopySurvivesTheSourceContext) {
    DVAL copy{};
    {
        MtxScope src(MTX_OPEN());
        DVAL c{};
        ASSERT_NE(dutl_asc2dval(src.id(), "p6a1p2a2a3l1,x", &c), nullptr);
        ASSERT_TRUE(cpst_copy_body(ctx.id(), &c, &copy));
    }
    EXPECT_EQ(text(copy), "p6a1p2a2a3l1,x");
    DVAL same = read("p6a1p2a2a3l1,x");
    EXPECT_EQ(dutl_compare(&copy, &same), 0);
    DVAL other = read("p6a1p2a2a4l1,x");
    EXPECT_EQ(dutl_compare(&copy, &other), 2);
}

TEST_F(CpstTest, AssignOverwritesInPlace) {
    DVAL dst = read("p2l1,aa1");
    DVAL* body = cpst_body(&dst);
    DVAL src = read("p2l2,bba2");
    ASSERT_TRUE(cpst_assign(&dst, &src));
    EXPECT_EQ(cpst_body(&dst), body);
    EXPECT_EQ(text(dst), "p2l2,bba2");
    DVAL un{};
    dval_set(&un, BT_COMP, 0, ctx.id(), 0);
    ASSERT_TRUE(cpst_assign(&un, &src));
    EXPECT_EQ(text(un), "p2l2,bba2");
}

TEST_F(CpstTest, Casts) {
    DVAL c = read("p2a1a2");
    DVAL three = read("p3AAA"), mixed = read("p2AL"), same = read("p2AA");
    EXPECT_EQ(cpst_cast(ctx.id(), &c, &three, false), nullptr);
    EXPECT_EQ(emi_top(0), MSG_COMPOSITE_CAST_SIZE);
    EXPECT_EQ(cpst_cast(ctx.id(), &c, &mixed, false), nullptr);
    EXPECT_EQ(emi_top(0), MSG_COMPOSITE_CAST_MISMATCH);
    EXPECT_EQ(cpst_cast(ctx.id(), &c, &same, false), &c);
    DVAL* copy = cpst_cast(ctx.id(), &c, &same, true);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(cpst_body(copy), cpst_body(&c));
    EXPECT_EQ(text(*copy), "p2a1a2");
}

TEST_F(CpstTest, BinaryOperations) {
    DVAL b{};
    ASSERT_TRUE(bnry_new_value(ctx.id(), &b, "\x01\x02\x03"));
    BNRY* s = bnry_slice(ctx.id(), bnry_dval_block(&b), 1, -1);
    EXPECT_EQ(bnry_view(s), "\x02\x03");
    EXPECT_EQ(bnry_length(bnry_slice(ctx.id(), bnry_dval_block(&b), 5, 1)), 0);
    EXPECT_EQ(bnry_length(bnry_slice(ctx.id(), bnry_dval_block(&b), -3, 1)), 1);

    DVAL h{};
    ASSERT_TRUE(bnry_new_value(ctx.id(), &h, "\x0a\xff"));
    EXPECT_EQ(dstr_view(bnry_to_hex(ctx.id(), nullptr, &h)), "0AFF");
    EXPECT_EQ(bnry_view(bnry_from_hexstr(ctx.id(), dstr_create(ctx.id(), "0aff"))), "\x0a\xff");
    EXPECT_EQ(bnry_view(bnry_from_hexstr(ctx.id(), dstr_create(ctx.id(), "0af"))), "\x0a");
    EXPECT_EQ(bnry_from_hexstr(ctx.id(), dstr_create(ctx.id(), "zz")), nullptr);

    DVAL un{};
    dval_set(&un, BT_BINARY, 0, ctx.id(), 0);
    ASSERT_TRUE(bnry_concatenate(&un, &b));
    ASSERT_TRUE(bnry_concatenate(&un, &un));
    EXPECT_EQ(bnry_view(bnry_dval_block(&un)), "\x01\x02\x03\x01\x02\x03");

    BNRY* t = bnry_dval_block(&un);
    EXPECT_TRUE(bnry_truncate(t, 2));
    EXPECT_FALSE(bnry_truncate(t, 5));
    EXPECT_TRUE(bnry_set_length(t, -1));
    EXPECT_EQ(bnry_length(t), 0);
    EXPECT_FALSE(bnry_set_length(t, static_cast<int>(t->capacity) + 1));
    EXPECT_EQ(bnry_create(ctx.id())->capacity, 8u);
}

TEST_F(CpstTest, GenericHoldsAnyType) {
    DVAL g{};
    dval_set(&g, BT_GENERIC, 0, ctx.id(), 0);
    DVAL s = str("held");
    ASSERT_TRUE(gnrc_assign(&g, &s, true));
    EXPECT_EQ(dval_get_basetype(&g), BT_GENERIC);
    EXPECT_EQ(dval_get_gnrcbt(&g), BT_STRING);
    EXPECT_EQ(mtx_block_count(ctx.id()), 2u);
    DVAL n = num(3);
    ASSERT_TRUE(gnrc_assign(&g, &n, true));
    EXPECT_EQ(dval_get_gnrcbt(&g), BT_INTEGER);
    EXPECT_EQ(mtx_block_count(ctx.id()), 1u);  // the held string was freed
    EXPECT_EQ(dval_get_basetype(&g), BT_GENERIC);
    EXPECT_EQ(text(g), "oa3");
    EXPECT_EQ(dutl_compare(&g, &n), 0);
    EXPECT_EQ(dutl_compare(&g, &s), 2);
    gnrc_clear(&g);
    EXPECT_EQ(dval_get_gnrcbt(&g), BT_VOID);
}

TEST_F(CpstTest, GenericCasts) {
    DVAL un = read("O");
    DVAL target = num(0);
    EXPECT_EQ(gnrc_cast(ctx.id(), &un, &target, true), nullptr);
    EXPECT_EQ(emi_top(0), MSG_GENERIC_UNASSIGNED);
    DVAL g = read("ol2,ab");
    EXPECT_EQ(gnrc_cast(ctx.id(), &g, &target, true), nullptr);
    EXPECT_EQ(emi_top(0), MSG_GENERIC_CAST_MISMATCH);
    DVAL st = str("");
    DVAL* copy = gnrc_cast(ctx.id(), &g, &st, true);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(dval_is_generic(&g));
    EXPECT_FALSE(dval_is_generic(copy));
    EXPECT_EQ(text(*copy), "l2,ab");
    EXPECT_EQ(gnrc_cast(ctx.id(), &g, &st, false), &g);
    EXPECT_FALSE(dval_is_generic(&g));
    DVAL arr = read("om2,1Aa1"), strs = read("ML");
    EXPECT_EQ(gnrc_cast(ctx.id(), &arr, &strs, false), nullptr);
    EXPECT_EQ(emi_top(0), MSG_GENERIC_CAST_MISMATCH);
}

}  // namespace
