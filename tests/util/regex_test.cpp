/*
 * Drives the regular expression functions from compilation through searching to reading the
 * matched ranges, then checks a plain byte search against a table of offsets. A program carries
 * the ranges of its latest search, so each test searches first and reads them before searching
 * again with the same program. The ranges are views into the searched text, which therefore has to
 * outlive them. Errors are printed to descriptor 2, where the tests capture them.
 */
#include "util/regex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testkit.h"
#include "util/bytesearch.h"

namespace {

class Regexp : public testing::Test {
protected:
    regexp_program* compile(const char* pattern) { return regexp_compile(ctx_.id(), pattern); }

    // What compiling the pattern prints; the compilation must fail.
    std::string compile_error(const char* pattern) {
        // The capture has to be in place before compiling, since the reason for a failure is only
        // printed; the caller sees just a null program. A null pattern is allowed here, and gtest
        // can stream it if the check fails.
        testkit::CaptureFd err(2);
        regexp_program* prog = compile(pattern);
        std::string text = err.finish();
        EXPECT_EQ(prog, nullptr) << pattern;
        return text;
    }

    MtxScope ctx_{MTX_OPEN()};
};

// Copies the view but keeps "no range" distinct from an empty one: a group that took no part gives
// nullopt, an empty match gives "".
std::optional<std::string> str(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    return std::string(*v);
}

TEST_F(Regexp, MatchesAndGroups) {
    struct Case {
        const char* pattern;
        const char* text;
        std::optional<std::string> match;   // nullopt: no match
        std::optional<std::string> group1;  // nullopt: did not take part
    };
    // Some rows depend on backtracking. For "(ab)*abc" on "abababc" the loop first takes three
    // rounds, then gives one back so that "abc" can match at offset 4. For "(a|ab)(c|bcd)" on
    // "abcd" the first group keeps "a", because "bcd" completes the match from there. "x*$" on
    // "abc" matches nothing until the end of the text, hence the empty match.
    const Case cases[] = {
        {"a(b|c)d", "xacdy", "acd", "c"},
        {"^ab", "xab", std::nullopt, std::nullopt},
        {"ab$", "xab", "ab", std::nullopt},
        {"ab$", "abx", std::nullopt, std::nullopt},
        {"[a-c]+", "zzbcaz", "bca", std::nullopt},
        {"[^a-c]+", "abxyzab", "xyz", std::nullopt},
        {"[]a]+", "x]a]y", "]a]", std::nullopt},
        {"[-a]+", "b-a-", "-a-", std::nullopt},
        {"[a-]+", "b-a-", "-a-", std::nullopt},
        {"\\.\\*", "a.*b", ".*", std::nullopt},
        {"a.c", "xxabcx", "abc", std::nullopt},
        {"(a)?b", "b", "b", std::nullopt},
        {"a|b", "xxb", "b", std::nullopt},
        // Ordered alternation: the first alternative that matches wins.
        {"a|ab", "ab", "a", std::nullopt},
        {"ab|a", "ab", "ab", std::nullopt},
        // Repetitions are greedy and give back what the rest needs.
        {"a*b", "xaaab", "aaab", std::nullopt},
        {"a+a", "aaa", "aaa", std::nullopt},
        {"x*$", "abc", "", std::nullopt},
        {"^$", "", "", std::nullopt},
        {"", "abc", "", std::nullopt},
        {"abc*d", "xabccd", "abccd", std::nullopt},
        {"abc?d", "xabdx", "abd", std::nullopt},
        // A repeated group records its last round.
        {"(a|b)*c", "abbac", "abbac", "a"},
        {"(ab)+c", "ababc", "ababc", "ab"},
        {"((ab)+c)+", "xababcabcz", "ababcabc", "abc"},
        {"(ab)*abc", "abababc", "abababc", "ab"},
        {"(a|ab)(c|bcd)", "abcd", "abcd", "a"},
        {"(x)(y)?", "x", "x", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
        regexp_program* prog = compile(c.pattern);
        ASSERT_NE(prog, nullptr);
        EXPECT_EQ(regexp_exec(prog, c.text), c.match.has_value());
        // Rows without a match run through the same checks, as a failed search must leave both
        // ranges at nullopt.
        EXPECT_EQ(str(regexp_match_range(prog)), c.match);
        EXPECT_EQ(str(regexp_sub_range(prog, 0)), c.group1);
    }
}

TEST_F(Regexp, RangesPointIntoTheText) {
    regexp_program* prog = compile("a(b|c)d");
    ASSERT_NE(prog, nullptr);
    const char* text = "xacdy";
    ASSERT_TRUE(regexp_exec(prog, text));
    // These compare addresses, not characters: in "xacdy" the match starts at offset 1 and the
    // group at offset 2.
    EXPECT_EQ(regexp_match_range(prog)->data(), text + 1);
    EXPECT_EQ(regexp_sub_range(prog, 0)->data(), text + 2);
    EXPECT_EQ(regexp_sub_count(prog), 1);

    // Counting stops at the first group that did not take part.
    prog = compile("(a)(x)?(c)");
    ASSERT_TRUE(regexp_exec(prog, "ac"));
    // Group 0 matched "a" but the optional group 1 was skipped, so the count is 1 even though
    // group 2 holds "c". The count is thus no upper bound on the indexes worth reading.
    EXPECT_EQ(regexp_sub_count(prog), 1);
    EXPECT_EQ(str(regexp_sub_range(prog, 2)), "c");

    // Nine groups are the most a pattern may have; a tenth is a compile error below. Indexes start
    // at 0, so 8 is the last valid one and 9 must assert.
    prog = compile("(a)(b)(c)(d)(e)(f)(g)(h)(i)");
    ASSERT_NE(prog, nullptr);
    ASSERT_TRUE(regexp_exec(prog, "abcdefghi"));
    EXPECT_EQ(regexp_sub_count(prog), 9);
    EXPECT_EQ(str(regexp_sub_range(prog, 8)), "i");
    EXPECT_DEATH(regexp_sub_range(prog, 9), "Assertion failed");
    EXPECT_DEATH(regexp_sub_range(prog, -1), "Assertion failed");
}

TEST_F(Regexp, FailedSearchClearsTheRanges) {
    // The must-have literal "b" rejects the second text before any try.
    regexp_program* prog = compile("(a*)b");
    // A successful search comes first so that there are old ranges to clear.
    ASSERT_TRUE(regexp_exec(prog, "aab"));
    EXPECT_FALSE(regexp_exec(prog, "aaa"));
    EXPECT_EQ(regexp_match_range(prog), std::nullopt);
    EXPECT_EQ(regexp_sub_range(prog, 0), std::nullopt);
    EXPECT_EQ(regexp_sub_count(prog), 0);
}

TEST_F(Regexp, AnchoredSearchMatchesOnlyAtTheStart) {
    regexp_program* prog = compile("a|b");
    // An unanchored search would find the "b" at offset 1.
    EXPECT_FALSE(regexp_exec_anchored(prog, "xb"));
    EXPECT_EQ(regexp_match_range(prog), std::nullopt);
    ASSERT_TRUE(regexp_exec_anchored(prog, "bx"));
    EXPECT_EQ(str(regexp_match_range(prog)), "b");
    // "^" and "$" still mean the ends of the text handed in.
    prog = compile("x|^y$");
    // The second alternative needs both ends: "y" is the whole text here, while in "yz" the "z"
    // keeps "$" from matching.
    EXPECT_TRUE(regexp_exec_anchored(prog, "y"));
    EXPECT_FALSE(regexp_exec_anchored(prog, "yz"));
}

TEST_F(Regexp, MatchOnce) {
    EXPECT_TRUE(regexp_match_once(ctx_.id(), "b+c", "abbbc"));
    EXPECT_FALSE(regexp_match_once(ctx_.id(), "b+c", "abbb"));
    testkit::CaptureFd err(2);
    // A bad pattern returns false just like a text without a match; only the printed message tells
    // them apart.
    EXPECT_FALSE(regexp_match_once(ctx_.id(), "(b", "b"));
    EXPECT_NE(err.finish().find("unmatched ()"), std::string::npos);
}

TEST_F(Regexp, CompileErrors) {
    const std::string long_literal(33000, 'x');
    struct Case {
        std::string pattern;
        const char* reason;
    };
    const Case cases[] = {
        {"a**", "nested *?+"},
        {"a+?", "nested *?+"},
        {"(a", "unmatched ()"},
        {"a)", "unmatched ()"},
        {"*a", "?+* follows nothing"},
        {"a|+", "?+* follows nothing"},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "too many ()"},
        {"(a|)*", "*+ operand could be empty"},
        {"(^)+", "*+ operand could be empty"},
        {"[c-a]", "invalid [] range"},
        {"[abc", "unmatched []"},
        {"ab\\", "trailing \\"},
        {long_literal, "regexp too big"},
    };
    for (const Case& c : cases) {
        std::string text = compile_error(c.pattern.c_str());
        // The message shows at most the first 100 characters of a pattern, which matters for the
        // 33000-character literal; the other patterns appear whole.
        std::string shown = c.pattern.substr(0, 100);
        EXPECT_NE(text.find("regular expression compilation error: " + shown + ": " + c.reason),
                  std::string::npos)
            << c.pattern << " printed: " << text;
    }
    EXPECT_NE(compile_error(nullptr).find("NULL argument"), std::string::npos);
    // The message is printed, not left on the stack.
    EXPECT_NE(compile("(a|b)c*"), nullptr);
}

// Loops over a group keep their state on the heap: megabytes of text
// neither overflow the stack nor fail.
TEST_F(Regexp, LongTextsMatch) {
    std::string text;
    // 2^21 rounds of two bytes make 4 MiB of text.
    for (int i = 0; i < (1 << 21); ++i) text += "ab";
    regexp_program* prog = compile("(ab)+$");
    ASSERT_TRUE(regexp_exec(prog, text.c_str()));
    EXPECT_EQ(regexp_match_range(prog)->size(), text.size());
    // The group reports its last round, the final two bytes.
    EXPECT_EQ(regexp_sub_range(prog, 0)->data(), text.c_str() + text.size() - 2);

    // Appending may move the string's buffer and leave the earlier ranges dangling, so they are
    // read before this point.
    text += "c";
    prog = compile("(a|b)*c");
    ASSERT_TRUE(regexp_exec(prog, text.c_str()));
    EXPECT_EQ(regexp_match_range(prog)->size(), text.size());
    EXPECT_EQ(str(regexp_sub_range(prog, 0)), "b");

    // The greedy ".*" runs to the end of the text and has to give back one byte for "[c]".
    prog = compile("a*.*[c]");
    ASSERT_TRUE(regexp_exec(prog, text.c_str()));
    EXPECT_EQ(regexp_match_range(prog)->size(), text.size());
}

TEST_F(Regexp, BacktrackingBeyondTheBoundFailsCleanly) {
    const std::string text(10000, 'a');
    regexp_program* prog = compile("((((a))))+");
    // The limit is not tied to a program, so the old value is kept to be restored. Until then the
    // checks are EXPECTs: a failing ASSERT would leave the test early, with the low limit still
    // set for later searches.
    std::size_t old = regexp_set_backtrack_limit(1000);
    testkit::CaptureFd err(2);
    EXPECT_FALSE(regexp_exec(prog, text.c_str()));
    EXPECT_NE(err.finish().find("((((a))))+: too much backtracking"), std::string::npos);
    EXPECT_EQ(regexp_match_range(prog), std::nullopt);
    // Within the limit the same search succeeds.
    regexp_set_backtrack_limit(old);
    ASSERT_TRUE(regexp_exec(prog, text.c_str()));
    EXPECT_EQ(regexp_match_range(prog)->size(), text.size());
}

TEST(Srch, FindsTheFirstOccurrence) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view buffer;
        std::string_view pattern;
        std::ptrdiff_t at;
    };
    // An empty pattern counts as not found, even in a non-empty buffer. In "aaaab" the search for
    // "aab" must not lose the overlapping start at 2 after failing at 0 and 1. The sv suffix keeps
    // the bytes after an embedded zero, where a conversion from a plain char pointer would stop.
    const Case cases[] = {
        {"xxabcabc", "abc", 2},
        {"abc", "abc", 0},
        {"xxxabc", "abc", 3},
        {"ab", "abc", -1},
        {"abc", "", -1},
        {"", "a", -1},
        {"aaaab", "aab", 2},
        {"abacabab", "abab", 4},
        {"xyz", "q", -1},
        {"ba\0b\xff"sv, "\0b\xff"sv, 2},
        {"the cat sat on the mat", "the mat", 15},
    };
    for (const Case& c : cases) EXPECT_EQ(srch_find(c.buffer, c.pattern), c.at) << c.pattern;
}

}  // namespace
