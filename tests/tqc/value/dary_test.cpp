// Arrays: growth, element access, the array methods, copy and assignment,
// including values taken from the array itself.
#include "tqc/value/dary.h"

#include <algorithm>
#include <string>
#include <vector>

#include "tqc/value/cpst.h"
#include "tqc/value/dval_hooks.h"
#include "util/mtx.h"
#include "value_fixture.h"

namespace {

class DaryTest : public ValueTest {
protected:
    std::vector<int> ints(const DVAL& a) { return dutl_dval2intv(&a); }
};

TEST_F(DaryTest, CapacityGrowsByQuarters) {
    DVAL a = read("MA");
    ASSERT_TRUE(dary_instantiate(&a));
    EXPECT_EQ(dary_block(&a)->capacity, 4);
    std::vector<int> caps;
    for (int i = 0; i < 21; ++i) {
        DVAL v = num(i);
        ASSERT_TRUE(dary_push(&a, &v));
        int cap = dary_block(&a)->capacity;
        if (caps.empty() || caps.back() != cap) caps.push_back(cap);
    }
    EXPECT_EQ(caps, (std::vector<int>{4, 6, 8, 10, 12, 15, 18, 22}));
    EXPECT_EQ(dary_size(&a), 21);
    EXPECT_EQ(ints(a)[20], 20);
}

TEST_F(DaryTest, ElementAccess) {
    DVAL a = read("MA");
    EXPECT_EQ(dary_get_elem(&a, 0, false), nullptr);
    EXPECT_EQ(emi_top(0), MSG_ARRAY_UNINIT);
    DVAL* e = dary_get_elem(&a, 5, true);
    ASSERT_NE(e, nullptr);
    dval_set(e, BT_INTEGER, F_INIT, MTXID_BAD, 9);
    EXPECT_EQ(dary_size(&a), 6);
    EXPECT_EQ(text(a), "m7,1AAAAAAa9");
    EXPECT_EQ(dary_get_elem(&a, 6, false), nullptr);
    EXPECT_EQ(emi_top(0), MSG_ARRAY_UNINIT_ELEMENT);
    EXPECT_EQ(dary_get_elem(&a, -1, true), nullptr);
    EXPECT_EQ(emi_top(0), MSG_ARRAY_NO_ELEMENT);
    EXPECT_EQ(emi_topsev(0), EMI_SERIOUS);
}

TEST_F(DaryTest, InsertDeletePushPop) {
    DVAL a = read("m4,1Aa1a2a3");
    DVAL v = num(7);
    ASSERT_TRUE(dary_insert(&a, 10, &v));
    EXPECT_EQ(dary_size(&a), 11);
    ASSERT_TRUE(dary_insert(&a, 0, &v));
    EXPECT_EQ(text(a), "m13,1Aa7a1a2a3AAAAAAAa7");

    DVAL s = read("m4,1Ll1,al1,bl1,c");
    DVAL r{};
    ASSERT_TRUE(dary_delete(ctx.id(), &s, 1, &r));
    EXPECT_EQ(text(r), "l1,b");
    EXPECT_EQ(r.utlval, ctx.id());
    EXPECT_EQ(text(s), "m3,1Ll1,al1,c");
    DARY* b = dary_block(&s);
    EXPECT_FALSE(is_init(dary_slot(b, 3)));
    EXPECT_EQ(dval_get_basetype(dary_slot(b, 3)), BT_STRING);

    DVAL empty = read("m1,1A");
    EXPECT_FALSE(dary_delete(ctx.id(), &empty, 0, nullptr));
    EXPECT_EQ(emi_top(0), MSG_ARRAY_NO_ELEMENT);
}

// The value pushed may be an element of the same array, also when the push
// grows and moves the block.
TEST_F(DaryTest, PushOfOwnElement) {
    for (const char* t : {"m4,1Ll1,al1,bl1,c", "m4,4p2ALp2a1l1,xp2a2l1,yp2a3l1,z"}) {
        DVAL a = read(t);
        for (int i = 0; i < 20; ++i) {
            DVAL* first = dary_get_elem(&a, 0, false);
            ASSERT_TRUE(dary_push(&a, first));
        }
        DVAL back = read(text(a));
        EXPECT_EQ(dary_size(&back), 23);
        EXPECT_EQ(dutl_compare(dary_get_elem(&back, 22, false), dary_get_elem(&back, 0, false)), 0);
    }
}

// a = a[0]: the source lives inside the destination's storage.
TEST_F(DaryTest, AssignFromOwnElement) {
    for (bool copy : {true, false}) {
        DVAL a = read("m3,1MAm3,1Aa1a2m2,1Aa3");
        DVAL* e = dary_get_elem(&a, 0, false);
        ASSERT_TRUE(dutl_assign(&a, e, copy));
        EXPECT_EQ(text(a), "m3,1Aa1a2");
        DVAL b = read("m2,1MAm3,1Aa1a2");
        ASSERT_TRUE(dutl_assign(&b, dary_get_elem(&b, 0, false), copy));
        EXPECT_EQ(text(b), "m3,1Aa1a2");
    }
}

TEST_F(DaryTest, SortIsStableAndSafeForAnyComparison) {
    DVAL a = read("m4,1Aa3a1a2");
    ASSERT_TRUE(dary_sort(&a));
    EXPECT_EQ(text(a), "m4,1Aa1a2a3");
    DVAL s = read("m4,1Ll1,bl1,`il1,a");  // byte 0xE9 sorts after ASCII
    ASSERT_TRUE(dary_sort(&s));
    EXPECT_EQ(text(s), "m4,1Ll1,al1,bl1,`i");
    // NaN and tables answer "unequal": the sort keeps its bounds and order.
    DVAL f = read("m5,1Kk2knank1k0");
    ASSERT_TRUE(dary_sort(&f));
    EXPECT_EQ(dary_size(&f), 4);
    DVAL t = read("m3,1NAAn0,-1Qm2,1Aa2m2,1Aa0n0,-1Qm2,1Aa1m2,1Aa0");
    ASSERT_TRUE(dary_sort(&t));
    std::string sorted = text(t);
    EXPECT_NE(sorted.find("n0,-1Qm2,1Aa2m2,1Aa0"), std::string::npos);
    EXPECT_NE(sorted.find("n0,-1Qm2,1Aa1m2,1Aa0"), std::string::npos);
    std::string big = "m1001,1A";
    for (int i = 1000; i > 0; --i) big += "a" + std::to_string(i % 7);
    DVAL many = read(big);
    ASSERT_TRUE(dary_sort(&many));
    std::vector<int> v = ints(many);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    DVAL un = read("MA");
    EXPECT_FALSE(dary_sort(&un));
    EXPECT_EQ(emi_top(0), MSG_ARRAY_UNINIT);
}

TEST_F(DaryTest, JoinAndConcatenate) {
    DVAL s = read("m3,1Ll1,al1,b"), r{};
    ASSERT_TRUE(dary_join(ctx.id(), &s, "-", &r));
    EXPECT_EQ(text(r), "l3,a-b");
    DVAL un = read("ML");
    ASSERT_TRUE(dary_join(ctx.id(), &un, "-", &r));
    EXPECT_EQ(text(r), "l0,");
    DVAL n = read("m2,1Aa1");
    EXPECT_FALSE(dary_join(ctx.id(), &n, "-", &r));
    EXPECT_EQ(emi_top(0), MSG_ARRAY_JOIN);

    ASSERT_TRUE(dary_concatenate(&s, &s));
    EXPECT_EQ(text(s), "m5,1Ll1,al1,bl1,al1,b");
    DVAL dst = read("ML");
    ASSERT_TRUE(dary_concatenate(&s, &dst));
    EXPECT_EQ(dary_size(&dst), 4);
    EXPECT_FALSE(dary_concatenate(&un, &dst));
    EXPECT_EQ(emi_top(0), MSG_ARRAY_UNINIT);
}

TEST_F(DaryTest, ClearEmptiesTheElementContext) {
    DVAL s = read("m3,1Ll1,al1,b");
    MTXID emtx = dary_get_emtx(&s);
    ASSERT_NE(emtx, MTXID_BAD);
    EXPECT_EQ(mtx_block_count(emtx), 2u);
    ASSERT_TRUE(dary_clear(&s));
    EXPECT_EQ(dary_size(&s), 0);
    EXPECT_EQ(mtx_block_count(emtx), 0u);
    EXPECT_EQ(text(s), "m1,1L");
    DVAL un = read("MA");
    ASSERT_TRUE(dary_clear(&un));
    EXPECT_TRUE(is_init(&un));
}

TEST_F(DaryTest, CompareAndCopy) {
    DVAL a = read("m3,1Aa1a2");
    DVAL b = read("MA");
    DVAL one = num(1), two = num(2);
    dary_push(&b, &one);
    dary_push(&b, &two);
    EXPECT_EQ(dutl_compare(&a, &b), 0);
    dary_push(&b, &two);
    EXPECT_EQ(dutl_compare(&a, &b), 2);

    DVAL copy{};
    {
        MtxScope src(MTX_OPEN());
        DVAL s{};
        ASSERT_NE(dutl_asc2dval(src.id(), "m3,1Ll1,al1,b", &s), nullptr);
        ASSERT_TRUE(dutl_dup(ctx.id(), &s, &copy));
    }
    EXPECT_EQ(text(copy), "m3,1Ll1,al1,b");
}

TEST_F(DaryTest, CastFromComposite) {
    DVAL c = read("p3a1a2a3");
    DVAL target = read("MA");
    DVAL* r = dary_from_cpst(ctx.id(), &c, &target);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(text(*r), "m4,1Aa1a2a3");
    DVAL mixed = read("p2a1l1,x");
    EXPECT_EQ(dary_from_cpst(ctx.id(), &mixed, &target), nullptr);
    EXPECT_EQ(emi_top(0), MSG_ARRAY_CAST_MISMATCH);
}

// A composite template without its body gives no elements: the registry
// refuses to keep one, and an array cell that points at one in a damaged
// image fails to grow instead of reading a body that is not there.
TEST_F(DaryTest, CompositeTemplateWithoutBodyBuildsNothing) {
    DVAL bodiless{};
    dval_set(&bodiless, BT_COMP, 0, MTXID_BAD, 0);
    DVAL a{};
    EXPECT_FALSE(dary_make(ctx.id(), &a, &bodiless));
    emi_clear(0);
    dval_set(&a, BT_ARRAY, F_ABSP, ctx.id(), &bodiless);
    EXPECT_FALSE(dary_instantiate(&a));
    EXPECT_EQ(emi_top(0), MSG_EXEC_TYPE_MISMATCH);
    DVAL v = num(1);
    EXPECT_FALSE(dary_push(&a, &v));
    EXPECT_EQ(dary_get_elem(&a, 3, true), nullptr);
    EXPECT_EQ(dary_size(&a), 0);
    // Nor does an array cell without any template.
    dval_set(&a, BT_ARRAY, F_ABSP, ctx.id(), nullptr);
    EXPECT_FALSE(dary_push(&a, &v));
    EXPECT_EQ(emi_top(0), MSG_EXEC_TYPE_MISMATCH);
}

// An index whose slots alone exceed what any process may hold (composite
// elements of a hundred cells, two thousand million of them) fails at once
// with the out-of-memory message: nothing is tried, and the out-of-memory
// callback, which would wait for memory to come free, is never asked.
TEST_F(DaryTest, GrowthBeyondWhatTheProcessMayHoldFailsAtOnce) {
    static int oom_calls;
    oom_calls = 0;
    mtx_set_oom_callback([] { return ++oom_calls, 1; });
    std::string form = "Mp100";
    for (int i = 0; i < 100; ++i) form += "a1";
    DVAL a = read(form);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dary_get_elem(&a, 0x7FFFFFF0, true), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Out of memory"), std::string::npos);
    ASSERT_NE(dary_get_elem(&a, 2, true), nullptr);
    EXPECT_EQ(dary_get_elem(&a, 0x7FFFFFF0, true), nullptr);
    mtx_set_oom_callback(nullptr);
    EXPECT_EQ(oom_calls, 0);
    EXPECT_EQ(dary_size(&a), 3);
}

TEST_F(DaryTest, SizesAndDump) {
    DVAL a = read("m2,1Aa5");
    EXPECT_EQ(dutl_data_size(&a), 40 + 4 * 12);
    DVAL un = read("MA");
    EXPECT_EQ(dutl_data_size(&un), 12);
    std::string out;
    dutl_dump(&a, 0, out);
    EXPECT_NE(out.find("asize = 2, esize = 1"), std::string::npos) << out;
}

// Registered pointers follow a moved block and are invalidated before an
// element goes.
struct Recorded {
    int relocations = 0;
    int invalidations = 0;
};
Recorded recorded;

TEST_F(DaryTest, PointerHooks) {
    recorded = {};
    dval_set_exec_hooks({[](const DVAL*, const DVAL*, DVAL*) { ++recorded.relocations; },
                         [](const DVAL*, const DVAL*) { ++recorded.invalidations; }, nullptr});
    DVAL a = read("m4,1Aa1a2a3");
    DVAL v = num(4);
    // Blocks allocated in between keep the growing block from staying in place.
    for (int i = 0; i < 200; ++i) {
        dary_push(&a, &v);
        mtx_alloc(ctx.id(), 64);
    }
    EXPECT_GE(recorded.relocations, 1);
    dary_delete(ctx.id(), &a, 0, nullptr);
    EXPECT_GE(recorded.invalidations, 1);
    dval_set_exec_hooks({});
}

}  // namespace
