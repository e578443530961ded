// The compiled-pattern cache behind the string pattern operations: hits give
// the same results as fresh compilations, and the least recently used
// pattern is the one evicted.
#include <string>
#include <vector>

#include "testkit.h"
#include "tqc/value/dstr.h"
#include "value_fixture.h"

namespace {

class PatternCacheTest : public ValueTest {
protected:
    void SetUp() override {
        ValueTest::SetUp();
        dstr_regcache_clear();
    }
    void TearDown() override {
        dstr_regcache_clear();
        ValueTest::TearDown();
    }

    // regindex of pattern in subject; -2 when the operation failed.
    int regindex(std::string_view subject, std::string_view pattern) {
        DVAL s = str(subject), p = str(pattern), r{};
        if (!dstr_regindex(ctx.id(), &s, &p, &r, false)) return -2;
        return dval_get_ival(&r);
    }
    std::string replace(std::string_view subject, std::string_view pattern, std::string_view by) {
        DVAL s = str(subject), p = str(pattern), r{};
        EXPECT_TRUE(dstr_replace(ctx.id(), &s, &p, by, true, &r)) << emi_top(0);
        return std::string(dstr_view(dstr_block(&r)));
    }
    std::vector<std::string> parse(std::string_view subject, std::string_view pattern) {
        DVAL s = str(subject), p = str(pattern), r{};
        EXPECT_TRUE(dstr_parse(ctx.id(), &s, &p, true, &r)) << emi_top(0);
        return dutl_dval2strv(&r);
    }
    std::vector<std::string> split(std::string_view subject, std::string_view pattern) {
        DVAL s = str(subject), p = str(pattern), r{};
        EXPECT_TRUE(dstr_split(ctx.id(), &s, &p, &r)) << emi_top(0);
        return dutl_dval2strv(&r);
    }
    std::string extract(std::string_view subject, std::string_view pattern) {
        DVAL s = str(subject), p = str(pattern), r{};
        EXPECT_TRUE(dstr_extract(ctx.id(), &s, &p, false, &r)) << emi_top(0);
        return std::string(dstr_view(dstr_block(&r)));
    }
};

// One pattern shared by every operation compiles once, and a program that
// matched one subject leaves nothing behind for the next: a group that took
// part before and does not now reads empty.
TEST_F(PatternCacheTest, EveryOperationReusesOneProgramWithFreshResults) {
    const std::string pat = "(x)?y";
    std::size_t before = dstr_regcache_compiled();
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(replace("xy-y", pat, "[\\1]"), "[x]-[]");
        EXPECT_EQ(replace("y", pat, "[\\1]"), "[]");
        EXPECT_EQ(parse("xyay", pat), (std::vector<std::string>{"x", ""}));
        EXPECT_EQ(split("axybyc", pat), (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(extract("qxy", pat), "x");
        EXPECT_EQ(extract("qy", pat), "");
        EXPECT_EQ(regindex("abxy", pat), 2);
        EXPECT_EQ(regindex("abc", pat), -1);
    }
    EXPECT_EQ(dstr_regcache_compiled() - before, 1u);
}

// Filling the cache evicts the least recently used pattern; the evicted one
// compiles again on its next use and still matches correctly.
TEST_F(PatternCacheTest, LeastRecentlyUsedIsEvictedAndRecompiles) {
    auto filler = [](std::size_t i) { return "f" + std::to_string(i) + "+"; };
    EXPECT_EQ(regindex("xxab", "ab"), 2);
    EXPECT_EQ(regindex("xxcd", "cd"), 2);
    for (std::size_t i = 0; i + 2 < DSTR_REGCACHE_SIZE; ++i)
        EXPECT_EQ(regindex("-" + filler(i), filler(i)), 1);
    // The cache is full. "ab" becomes the most recent, so the next new
    // pattern evicts "cd" instead.
    EXPECT_EQ(regindex("ab", "ab"), 0);
    std::size_t full = dstr_regcache_compiled();
    EXPECT_EQ(regindex("zz", "z+"), 0);
    EXPECT_EQ(dstr_regcache_compiled(), full + 1);
    EXPECT_EQ(regindex("-ab", "ab"), 1);
    EXPECT_EQ(dstr_regcache_compiled(), full + 1);
    EXPECT_EQ(regindex("--cd", "cd"), 2);
    EXPECT_EQ(dstr_regcache_compiled(), full + 2);
    EXPECT_EQ(replace("cdcd", "cd", "x"), "xx");
    EXPECT_EQ(dstr_regcache_compiled(), full + 2);
}

// A pattern that does not compile is reported on every use, never cached.
TEST_F(PatternCacheTest, BadPatternsFailEveryTime) {
    testkit::CaptureFd err(2);  // regular expression errors are printed at once
    std::size_t before = dstr_regcache_compiled();
    EXPECT_EQ(regindex("a(b", "a(b"), -2);
    EXPECT_EQ(regindex("a(b", "a(b"), -2);
    EXPECT_EQ(dstr_regcache_compiled() - before, 2u);
    std::string printed = err.finish();
    std::size_t first = printed.find("regular expression compilation error");
    ASSERT_NE(first, std::string::npos) << printed;
    EXPECT_NE(printed.find("regular expression compilation error", first + 1), std::string::npos)
        << printed;
    EXPECT_EQ(regindex("xab", "ab"), 1);
}

}  // namespace
