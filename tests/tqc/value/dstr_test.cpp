// Strings: the block, string assignment and the pattern operations.
#include "tqc/value/dstr.h"

#include <vector>

#include "testkit.h"
#include "tqc/value/dary.h"
#include "value_fixture.h"

namespace {

// Checks string blocks and the pattern operations against fixed expected texts. The block calls
// work on DSTR pointers in the fixture's memory context, and a call that may enlarge a block
// returns the pointer to use from then on. The pattern operations take cells instead and write
// their result to a cell, while their bool tells a failure apart from a mere mismatch. The tests
// near the end cover assignment between contexts and reading a cell of the wrong type.
class DstrTest : public ValueTest {
protected:
    std::vector<std::string> strings(DVAL* array) { return dutl_dval2strv(array); }
    std::string s(const DVAL& d) { return std::string(dstr_view(dstr_block(&d))); }
};

TEST_F(DstrTest, BlocksGrowGeometrically) {
    // Capacity counts the terminator and is at least 8: 3 + 1 bytes get 8, while 20 + 1 get
    // exactly 21. One more character needs 22, which doubles 21 to 42.
    EXPECT_EQ(dstr_create(ctx.id(), "abc")->capacity, 8u);
    DSTR* d = dstr_create(ctx.id(), "abcdefghijklmnopqrst");
    EXPECT_EQ(d->capacity, 21u);
    d = dstr_appendc(ctx.id(), d, 'u');
    EXPECT_EQ(d->capacity, 42u);
    for (int i = 0; i < 1000; ++i) d = dstr_appendc(ctx.id(), d, 'x');
    EXPECT_EQ(dstr_length(d), 1021);
    EXPECT_LT(d->capacity, 2u * 1021 + 2);
    // Appending a piece of the block itself survives the move.
    DSTR* e = dstr_create(ctx.id(), "abcdefg");
    // Seven characters and the terminator fill the 8 bytes, so this append needs 15 and must
    // enlarge the very block its argument points into.
    e = dstr_append(ctx.id(), e, dstr_view(e));
    EXPECT_EQ(dstr_view(e), "abcdefgabcdefg");
    EXPECT_EQ(dstr_text(e)[14], '\0');
}

TEST_F(DstrTest, ACopyWithRoomTakesAnAppendInPlace) {
    DSTR* src = dstr_create(ctx.id(), "line of text");
    // Twelve characters, twelve of room and the terminator make the 25 bytes checked below. The
    // text appended is exactly 12 long, so the same pointer must come back.
    DSTR* d = dstr_dup_room(ctx.id(), src, 12);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dstr_view(d), "line of text");
    EXPECT_GE(d->capacity, 25u);
    EXPECT_EQ(dstr_append(ctx.id(), d, ", and more.."), d);
    EXPECT_EQ(dstr_view(d), "line of text, and more..");
    EXPECT_EQ(dstr_view(src), "line of text");
    EXPECT_EQ(dstr_dup_room(ctx.id(), src, 0x7FFFFFFF), nullptr);
}

TEST_F(DstrTest, SubstringsSuffixesAndSearch) {
    DSTR* h = dstr_create(ctx.id(), "hello");
    EXPECT_EQ(dstr_view(dstr_substr(ctx.id(), h, 3, -1)), "lo");
    EXPECT_EQ(dstr_view(dstr_substr(ctx.id(), h, 9, 2)), "");
    // A negative start is moved to 0 and the length still counts in full from there, so -2 and 2
    // give the first two characters instead of nothing.
    EXPECT_EQ(dstr_view(dstr_substr(ctx.id(), h, -2, 2)), "he");
    EXPECT_EQ(dstr_view(dstr_substr(ctx.id(), h, 1, 99)), "ello");
    EXPECT_FALSE(dstr_chop_suffix(h, "hello world"));
    EXPECT_EQ(dstr_view(h), "hello");
    EXPECT_TRUE(dstr_chop_suffix(h, "lo"));
    EXPECT_EQ(dstr_view(h), "hel");
    EXPECT_EQ(dstr_search(h, "el"), 1);
    EXPECT_EQ(dstr_search(h, ""), -1);
    EXPECT_EQ(dstr_view(dstr_reverse(ctx.id(), "abc")), "cba");
}

TEST_F(DstrTest, IndexAndRegindex) {
    DVAL subject = str("abab"), r{};
    // True asks for the last occurrence: abab holds ab at 0 and 2, so the result is 2. Finding
    // nothing is a result of -1 with a true return, not a failure.
    ASSERT_TRUE(dstr_index(ctx.id(), &subject, "ab", &r, true));
    EXPECT_EQ(dval_get_ival(&r), 2);
    ASSERT_TRUE(dstr_index(ctx.id(), &subject, "x", &r, false));
    EXPECT_EQ(dval_get_ival(&r), -1);
    DVAL pat = str("b");
    ASSERT_TRUE(dstr_regindex(ctx.id(), &subject, &pat, &r, false));
    EXPECT_EQ(dval_get_ival(&r), 1);
    ASSERT_TRUE(dstr_regindex(ctx.id(), &subject, &pat, &r, true));
    EXPECT_EQ(dval_get_ival(&r), 3);
    DVAL none = str("z");
    ASSERT_TRUE(dstr_regindex(ctx.id(), &subject, &none, &r, true));
    EXPECT_EQ(dval_get_ival(&r), -1);
}

TEST_F(DstrTest, ExtractCutsTheMatchOut) {
    DVAL subject = str("ab12cd"), pat = str("[0-9]+"), r{};
    ASSERT_TRUE(dstr_extract(ctx.id(), &subject, &pat, true, &r));
    EXPECT_EQ(s(r), "12");
    EXPECT_EQ(s(subject), "abcd");
    DVAL groups = str("(a)(b)");
    // With groups in the pattern the result is the last group, b, not the whole match. False
    // leaves the subject uncut, and the final abcd check depends on that too.
    ASSERT_TRUE(dstr_extract(ctx.id(), &subject, &groups, false, &r));
    EXPECT_EQ(s(r), "b");
    DVAL miss = str("q");
    ASSERT_TRUE(dstr_extract(ctx.id(), &subject, &miss, true, &r));
    EXPECT_EQ(s(r), "");
    EXPECT_EQ(s(subject), "abcd");
}

TEST_F(DstrTest, ParseTakesGroupsOfOneOrEveryMatch) {
    DVAL subject = str("a=1 b=2"), pat = str("([a-z])=([0-9])"), r{};
    ASSERT_TRUE(dstr_parse(ctx.id(), &subject, &pat, false, &r));
    EXPECT_EQ(strings(&r), (std::vector<std::string>{"a", "1"}));
    ASSERT_TRUE(dstr_parse(ctx.id(), &subject, &pat, true, &r));
    EXPECT_EQ(strings(&r), (std::vector<std::string>{"a", "1", "b", "2"}));
    DVAL digits = str("[0-9]");
    ASSERT_TRUE(dstr_parse(ctx.id(), &subject, &digits, true, &r));
    EXPECT_EQ(strings(&r), (std::vector<std::string>{"1", "2"}));
    // Empty matches still advance.
    DVAL empty = str("x*");
    // x* matches nothing before each of the 7 characters and once more at the end, hence 8
    // elements.
    ASSERT_TRUE(dstr_parse(ctx.id(), &subject, &empty, true, &r));
    EXPECT_EQ(dary_size(&r), 8);
}

TEST_F(DstrTest, Split) {
    DVAL pat = str(","), r{};
    DVAL subject = str("a,b,");
    ASSERT_TRUE(dstr_split(ctx.id(), &subject, &pat, &r));
    EXPECT_EQ(strings(&r), (std::vector<std::string>{"a", "b", ""}));
    DVAL empty = str("");
    ASSERT_TRUE(dstr_split(ctx.id(), &empty, &pat, &r));
    EXPECT_EQ(strings(&r), (std::vector<std::string>{""}));
    DVAL stars = str("x*");
    // x* finds only empty matches here, and split does not cut at those, although parse counts
    // each one.
    ASSERT_TRUE(dstr_split(ctx.id(), &subject, &stars, &r));
    EXPECT_EQ(strings(&r), (std::vector<std::string>{"a,b,"}));
}

TEST_F(DstrTest, ReplaceAndTemplates) {
    struct Case {
        const char* subject;
        const char* pattern;
        const char* replacement;
        bool all;
        const char* want;
    };
    const Case cases[] = {
        {"foo", "(o)", "\\U\\1\\E!", true, "fO!O!"},
        {"foo", "o", "0", false, "f0o"},
        {"foo", "(f)(o)", "[\\&|\\0|\\2\\1]", false, "[fo|fo|of]o"},
        {"ab", "(a)(b)", "\\u\\1x\\lY\\LQQ\\eR", false, "AxyqqR"},
        {"ab", "a", "\\\\-\\q-\\9-\\", false, "\\-\\q--\\b"},
        {"ab", "x*", "-", true, "-a-b-"},
        {"abc", "z", "-", true, "abc"},
    };
    for (const Case& c : cases) {
        DVAL subject = str(c.subject), pat = str(c.pattern), r{};
        ASSERT_TRUE(dstr_replace(ctx.id(), &subject, &pat, c.replacement, c.all, &r));
        EXPECT_EQ(s(r), c.want) << c.pattern << " / " << c.replacement;
    }
}

TEST_F(DstrTest, BadPatternFails) {
    DVAL subject = str("abc"), pat = str("(a"), r{};
    testkit::CaptureFd err(2);
    EXPECT_FALSE(dstr_split(ctx.id(), &subject, &pat, &r));
    EXPECT_NE(err.finish().find("regular expression compilation error"), std::string::npos);
}

TEST_F(DstrTest, AssignCopiesOrMovesAcrossContexts) {
    MtxScope other(MTX_OPEN());
    DVAL dst{};
    dval_set(&dst, BT_STRING, F_ABSP, other.id(), 0);
    {
        MtxScope src_ctx(MTX_OPEN());
        DVAL src{};
        ASSERT_TRUE(dstr_new_value(src_ctx.id(), &src, "moved"));
        // False moves the block: src is left with a null pointer, so closing src_ctx at the end of
        // this scope cannot take the text away from dst.
        ASSERT_TRUE(dstr_assign(&dst, &src, false));
        EXPECT_EQ(src.ptrval.ptr, nullptr);
    }
    EXPECT_EQ(s(dst), "moved");
    EXPECT_EQ(dst.utlval, other.id());
    DVAL again = str("copied");
    ASSERT_TRUE(dstr_assign(&dst, &again, true));
    EXPECT_EQ(s(dst), "copied");
    EXPECT_EQ(s(again), "copied");
    EXPECT_EQ(mtx_block_count(other.id()), 1u);
    // The size follows the capacity, not the length, plus 20. An uninitialised cell has no block
    // to count and gives 12.
    EXPECT_EQ(dstr_data_size(&dst), static_cast<int>(dstr_block(&dst)->capacity) + 20);
    DVAL uninit{};
    dval_set(&uninit, BT_STRING, 0, ctx.id(), 0);
    EXPECT_EQ(dstr_data_size(&uninit), 12);
}

TEST_F(DstrTest, GetstrOfAnotherTypeIsFatal) {
    DVAL n = num(1);
    EXPECT_DEATH(dstr_getstr(&n), "Assertion failed");
}

}  // namespace
