// Value utilities: comparison, casts, type names, moves, the C-array
// conversions and the template registry.
#include "tqc/value/dutl.h"

#include <ctime>

#include "tqc/value/dary.h"
#include "tqc/value/gnrc.h"
#include "tqc/value/tmpl.h"
#include "value_fixture.h"

namespace {

// Checks the operations that accept cells of many types by stating input and expected output in
// the serialised text form. A small letter starts a value, so a5 is an integer and l2,ab a string,
// and a capital alone is a type without a value. The fixture's read makes a cell from such text
// and text writes the result back, so one table of cases can cover scalars, arrays, tables and
// composites. The move and conversion tests also check who owns the storage and what a bad element
// does.
class DutlTest : public ValueTest {
protected:
    int compare(const char* a, const char* b) {
        DVAL x = read(a), y = read(b);
        return dutl_compare(&x, &y);
    }
    // The text form of src cast to the type of the template text target.
    std::string cast(const char* src, const char* target) {
        // Only the type of t matters, so the target may be a bare template such as B. A refused
        // cast gives a null pointer, shown as the word null.
        DVAL s = read(src), t = read(target);
        DVAL* r = dutl_convert(ctx.id(), &s, &t, true);
        return r != nullptr ? text(*r) : "null";
    }
};

TEST_F(DutlTest, Compare) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    };
    // The results -1, 0 and 1 give an order, and 2 means unequal without one, as for booleans,
    // binaries, arrays or an unset cell against a set one. A generic cell compares by what it
    // holds, so oa3 equals a3 but not the string 3. Bytes compare unsigned: `i stands for 0xE9,
    // which sorts above a, where a signed char would sort below it.
    const Case cases[] = {
        {"A", "A", 0},
        {"A", "a1", 2},
        {"a-1", "a1", -1},
        {"j9", "j2", 1},
        {"b1", "b1", 0},
        {"b1", "b0", 2},
        {"k1.5", "k1.5", 0},
        {"k1", "k2", -1},
        {"knan", "knan", 2},
        {"l3,abc", "l3,abd", -1},
        {"l2,ab", "l1,a", 1},
        {"l1,`i", "l1,a", 1},
        {"q", "q", 0},
        {"s1,01", "s1,01", 0},
        {"s1,01", "s1,02", 2},
        {"oa3", "a3", 0},
        {"oa3", "l1,3", 2},
        {"m3,1Aa1a2", "m3,1Aa1a2", 0},
        {"m3,1Aa1a2", "m2,1Aa1", 2},
        {"p2a1a2", "p2a1a2", 0},
        {"n0,-1Qm1,1Am1,1A", "n0,-1Qm1,1Am1,1A", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(compare(c.a, c.b), c.want) << c.a << " " << c.b;
    DVAL t = read("n0,-1Qm1,1Am1,1A");
    // Tables never compare equal here, not even a cell with itself, so no shortcut on equal
    // addresses may be added.
    EXPECT_EQ(dutl_compare(&t, &t), 2);
}

TEST_F(DutlTest, ScalarAndStringCasts) {
    struct Case {
        const char* src;
        const char* target;
        const char* want;
    };
    // Floats are cut toward zero, so -2.75 gives -2, while NaN gives 0 and values too large stop
    // at 2147483647. Strings read as numbers follow C prefixes: 0x10 is 16 and 010 is 8. Binaries
    // hold the low byte first, so 1 becomes 01000000. A composite becomes a table by taking its
    // members in pairs, key then value.
    const Case cases[] = {
        {"a5", "B", "b1"},
        {"a0", "B", "b0"},
        {"a7", "G", "g7"},
        {"a7", "K", "k7"},
        {"a-12", "L", "l3,-12"},
        {"a1", "S", "s4,01000000"},
        {"g7", "A", "a7"},
        {"b1", "L", "l4,TRUE"},
        {"b0", "L", "l5,FALSE"},
        {"k2.75", "A", "a2"},
        {"k-2.75", "A", "a-2"},
        {"knan", "A", "a0"},
        {"k1e30", "A", "a2147483647"},
        {"k0.5", "L", "l3,0.5"},
        {"k1", "S", "s4,0000803F"},
        {"l4,0x10", "A", "a16"},
        {"l3,010", "A", "a8"},
        {"l12,999999999999", "A", "a2147483647"},
        {"l3,yes", "B", "b1"},
        {"l3,Yes", "B", "b0"},
        {"l1,1", "B", "b1"},
        {"l4,2.25", "K", "k2.25"},
        {"l2,ab", "S", "s2,6162"},
        {"s2,6162", "L", "l2,ab"},
        {"s4,05000000", "A", "a5"},
        {"s1,05", "A", "a5"},
        {"s0,", "K", "k0"},
        {"l2,ab", "L", "l2,ab"},
        {"a5", "O", "oa5"},
        {"oa5", "A", "a5"},
        {"p2a1a2", "MA", "m3,1Aa1a2"},
        {"p2l1,ka1", "NLA", "n0,-1Qm2,1Ll1,km2,1Aa1"},
        {"m2,1Aa1", "ML", "null"},
        // Pairs that no cast converts between (only damaged code asks):
        // refused with 4901, not an assertion.
        {"b1", "K", "null"},
        {"m2,1Aa1", "A", "null"},
        {"p2a1a2", "A", "null"},
        {"oa5", "O", "null"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cast(c.src, c.target), c.want) << c.src << " -> " << c.target;
}

TEST_F(DutlTest, TimeToStringIsTheCalendarText) {
    std::time_t zero = 0;
    // ctime uses the local time zone, so the expected text is computed instead of written out. Its
    // closing newline is dropped because the cast does not produce one.
    std::string want = std::ctime(&zero);
    want.pop_back();
    EXPECT_EQ(cast("j0", "L"), "l" + std::to_string(want.size()) + "," + want);
}

TEST_F(DutlTest, TypeNames) {
    auto name = [&](const char* t) {
        DVAL d = read(t);
        return dutl_type_name(&d);
    };
    EXPECT_EQ(name("MNLA"), "array(table(string,integer))");
    EXPECT_EQ(name("p5Ap2LK"), "*composite*(integer,*composite*(string,float))");
    EXPECT_EQ(name("om2,1Aa1"), "array(integer)");
    EXPECT_EQ(name("MO"), "array(generic)");
    DVAL ints = read("MA"), gs = read("ol1,x");
    // The third argument is the element type for an array and the type of the held value for a
    // generic cell.
    EXPECT_TRUE(dutl_is_type(&ints, BT_ARRAY, BT_INTEGER));
    EXPECT_FALSE(dutl_is_type(&ints, BT_ARRAY, BT_STRING));
    EXPECT_TRUE(dutl_is_type(&gs, BT_GENERIC, BT_STRING));
    // Type equality ignores whether a cell is set: b holds one empty integer array and a holds
    // nothing, yet both are arrays of integer arrays. Only the innermost type sets c apart.
    DVAL a = read("MMA"), b = read("m2,1MAm1,1A"), c = read("MML");
    EXPECT_TRUE(dutl_same_type(&a, &b));
    EXPECT_FALSE(dutl_same_type(&a, &c));
}

TEST_F(DutlTest, MoveHandsStorageToTheNewOwner) {
    MtxScope dest(MTX_OPEN());
    DVAL moved{};
    {
        MtxScope src(MTX_OPEN());
        DVAL s{}, a{}, t{};
        ASSERT_NE(dutl_asc2dval(src.id(), "l5,kept!", &s), nullptr);
        ASSERT_NE(dutl_asc2dval(src.id(), "m2,1Ll1,x", &a), nullptr);
        ASSERT_NE(dutl_asc2dval(src.id(), "n0,-1Qm2,1Ll1,km2,1Ll1,v", &t), nullptr);
        DVAL c = read("p3l1,aa1l1,b");
        // These are copies of the cells, not of their storage. The move clears the pointer in the
        // copy, so s is stale afterwards and must not be read.
        DVAL all[] = {s, a, t, c};
        std::string texts[4];
        DVAL out[4];
        for (int i = 0; i < 4; ++i) {
            // Taken before the move, since the source cell can no longer be relied on after it.
            texts[i] = text(all[i]);
            ASSERT_TRUE(dutl_move(dest.id(), &all[i], &out[i]));
            EXPECT_EQ(out[i].utlval, dest.id());
        }
        EXPECT_EQ(all[0].ptrval.ptr, nullptr);
        // The source context is closed early, before the texts are compared, so a result that
        // still pointed into it would show. The release keeps the scope object from closing it a
        // second time.
        mtx_close(src.release());
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(text(out[i]), texts[i]);
        }
        moved = out[0];
    }
    EXPECT_EQ(text(moved), "l5,kept!");
}

// C arrays carry their count: a 0 element is an element like any other.
TEST_F(DutlTest, CArraysKeepZeroElements) {
    const std::int32_t values[] = {3, 0, 5};
    DVAL a{};
    ASSERT_TRUE(dutl_cary2dval(ctx.id(), values, BT_INTEGER, &a));
    // The count in the text is one more than the number of elements: three integers are written as
    // m4.
    EXPECT_EQ(text(a), "m4,1Aa3a0a5");
    EXPECT_EQ(dutl_dval2intv(&a), (std::vector<std::int32_t>{3, 0, 5}));
    const float floats[] = {1.5f, 0.0f, -2.0f};
    ASSERT_TRUE(dutl_cary2dval(ctx.id(), floats, &a));
    EXPECT_EQ(dutl_dval2fltv(&a), (std::vector<float>{1.5f, 0.0f, -2.0f}));
    const std::string_view texts[] = {"x", "", "y z"};
    ASSERT_TRUE(dutl_strv2dval(ctx.id(), texts, &a));
    EXPECT_EQ(dutl_dval2strv(&a), (std::vector<std::string>{"x", "", "y z"}));
    EXPECT_EQ(dutl_dval2ptrv(&a).size(), 3u);

    // Untyped 32-bit words, given their types afterwards from the parallel list. 0x3FC00000 is the
    // bit pattern of 1.5f, so reading it as BT_FLOAT gives k1.5, while 7 stays 7 as a time.
    const std::int32_t raw[] = {7, 0x3FC00000};
    ASSERT_TRUE(dutl_cary2dval(ctx.id(), raw, BT_GENERIC, &a));
    const int types[] = {BT_TIME, BT_FLOAT};
    ASSERT_TRUE(dary_from_typed_cary(&a, types));
    EXPECT_EQ(text(a), "m3,1Ooj7ok1.5");

    // Plain values are wrapped in a generic cell, a5 becoming oa5, while ol1,x is generic already
    // and is not wrapped twice.
    const std::string_view serial[] = {"a5", std::string_view(), "ol1,x"};
    ASSERT_TRUE(dutl_ascv2dval(ctx.id(), serial, &a));
    EXPECT_EQ(text(a), "m4,1Ooa5oqol1,x");
    const std::string_view broken[] = {"a5", "zz"};
    EXPECT_FALSE(dutl_ascv2dval(ctx.id(), broken, &a));
    EXPECT_EQ(emi_top(0), MSG_SERIAL_FORMAT);
    DVAL n = num(1);
    EXPECT_DEATH(dutl_dval2strv(&n), "Assertion failed");
}

// The raw form of a list of texts written without an array is the array's.
TEST_F(DutlTest, TextListsWrittenAsTheirArraysRawForm) {
    const std::string long_text(300, 'w');
    const std::vector<std::vector<std::string_view>> lists = {{},
                                                              {""},
                                                              {"get", "bench.c", "status"},
                                                              {"a'b", "\n\t", "`\"", "\xff\x01"},
                                                              {long_text, ""}};
    for (const auto& list : lists) {
        DVAL a{};
        ASSERT_TRUE(dutl_strv2dval(ctx.id(), list, &a));
        DSTR* want = dutl_dval2raw(ctx.id(), nullptr, &a);
        ASSERT_NE(want, nullptr);
        // The prefix shows that the writer appends to the string instead of replacing it. The
        // reader below does the reverse and must drop the stale element.
        std::string got = "kept:";
        ASSERT_TRUE(dutl_strv2raw(got, list));
        EXPECT_EQ(got, "kept:" + std::string(dstr_view(want))) << list.size();
        // And read back without a cell, as the general reader reads it.
        std::vector<std::string> back{"stale"};
        ASSERT_TRUE(dutl_raw2strv(dstr_view(want), &back)) << list.size();
        EXPECT_EQ(back, dutl_dval2strv(&a));
        EXPECT_EQ(back, std::vector<std::string>(list.begin(), list.end()));
    }
    // Every other form, and bytes past the list, are left to the general reader.
    EmiTag tag;
    // The short reader takes nothing but a complete list of strings. For instance m3 promises two
    // elements where only one follows, 2L claims two cells per slot, ax leaves a byte over, and
    // l5,ab is shorter than its own count.
    for (const char* other : {"", "M1L", "m1,1K", "m2,1Kj5", "m3,1Ll1,aL", "m2,2Ll1,a", "m3,1Ll1,a",
                              "m9,1Ll1,a", "m2,1Ll1,ax", "m2,1Ll5,ab", "l1,a"}) {
        std::vector<std::string> out;
        EXPECT_FALSE(dutl_raw2strv(other, &out)) << other;
    }
    emi_clear(tag);
}

TEST_F(DutlTest, RegistryInternsByText) {
    int before = dutl_tmpl_count();
    DVAL k = read("p2AL"), v = read("MK");
    const DVAL* a = dutl_tmpl_intern(&k, &v);
    const DVAL* b = dutl_tmpl_intern(&k, &v);
    EXPECT_EQ(a, b);
    EXPECT_GT(dutl_tmpl_count(), before);
    EXPECT_TRUE(is_absp(a));  // composites keep a body of their own
    // A record is two adjacent cells, the key template and then the value template, so a + 1 is
    // the array type.
    EXPECT_EQ(dval_get_basetype(a + 1), BT_ARRAY);
    EXPECT_EQ(text(*a), "p2AL");
}

}  // namespace
