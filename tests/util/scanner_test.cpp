#include "util/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

// Every token of the text as "KIND:text".
std::vector<std::string> tokens(const std::vector<std::string>& rules, const std::string& text) {
    int set = tqlex_compile_rules(rules);
    EXPECT_NE(set, 0);
    int scan = tqlex_start_scan(set, text);
    std::vector<std::string> out;
    while (std::optional<std::string> kind = tqlex_next_token(scan))
        out.push_back(*kind + ":" + tqlex_token_text(scan));
    EXPECT_TRUE(tqlex_end_scan(scan));
    EXPECT_TRUE(tqlex_free_rules(set));
    return out;
}

using Tokens = std::vector<std::string>;

TEST(Tqlex, Tokens) {
    const std::vector<std::string> words = {"[a-z]+", "WORD", "[0-9]+", "NUM", " ", "ignore"};
    EXPECT_EQ(tokens(words, "ab 12"), (Tokens{"WORD:ab", "NUM:12"}));
    // Characters that no rule matches are skipped.
    EXPECT_EQ(tokens(words, "%ab,,12%"), (Tokens{"WORD:ab", "NUM:12"}));
    EXPECT_EQ(tokens(words, ""), Tokens{});
    // The longest match wins; the first rule wins a tie.
    EXPECT_EQ(tokens({"a", "A", "ab", "AB"}, "ab"), Tokens{"AB:ab"});
    EXPECT_EQ(tokens({"a", "X", "a", "Y"}, "a"), Tokens{"X:a"});
    // A rule that matches nothing but the empty string does not count.
    EXPECT_EQ(tokens({"x*", "X", "y", "Y"}, "zyx"), (Tokens{"Y:y", "X:x"}));
}

// Every alternative of a rule is bound to the scan position, so a later
// occurrence is never taken for a match here.
TEST(Tqlex, AlternativesMatchOnlyAtThePosition) {
    EXPECT_EQ(tokens({"a|b", "AB"}, "xxbyay"), (Tokens{"AB:b", "AB:a"}));
    EXPECT_EQ(tokens({"foo|bar", "KW", "[a-z]", "CH"}, "xbarfoo"),
              (Tokens{"CH:x", "KW:bar", "KW:foo"}));
    // "^" and "$" refer to the position and to the end of the text.
    EXPECT_EQ(tokens({"^a", "A", "b$", "B"}, "abab"), (Tokens{"A:a", "A:a", "B:b"}));
}

TEST(Tqlex, SkipTo) {
    const std::vector<std::string> rules = {"/\\*",   "skipto:*/", "\\*/", "CLOSE",
                                            "[a-z]+", "WORD",      " ",    "ignore"};
    EXPECT_EQ(tokens(rules, "a /* b c */ d"), (Tokens{"WORD:a", "CLOSE:*/", "WORD:d"}));
    EXPECT_EQ(tokens(rules, "a /* b c"), Tokens{"WORD:a"});
}

TEST(Tqlex, TokenText) {
    int set = tqlex_compile_rules({"[a-z]+", "WORD", " ", "ignore"});
    int scan = tqlex_start_scan(set, "ab  ");
    EXPECT_EQ(tqlex_token_text(scan), "");
    EXPECT_EQ(tqlex_next_token(scan), "WORD");
    EXPECT_EQ(tqlex_next_token(scan), std::nullopt);
    EXPECT_EQ(tqlex_next_token(scan), std::nullopt);
    // Still the last token returned, though the scan moved on.
    EXPECT_EQ(tqlex_token_text(scan), "ab");
    tqlex_free_rules(set);

    // The scan works on its own copy, up to the first NUL.
    std::string text("cd\0ef", 5);
    set = tqlex_compile_rules({"[a-z]+", "WORD"});
    scan = tqlex_start_scan(set, text);
    text.assign("zz");
    EXPECT_EQ(tqlex_next_token(scan), "WORD");
    EXPECT_EQ(tqlex_token_text(scan), "cd");
    EXPECT_EQ(tqlex_next_token(scan), std::nullopt);
    tqlex_free_rules(set);
}

TEST(Tqlex, LongExpressionsAndTexts) {
    const std::string word(2000, 'w');
    std::string text;
    for (int i = 0; i < 20000; ++i) text += word.substr(0, 1 + i % 7) + " ";
    int set = tqlex_compile_rules({word, "LONG", "w+", "W", " +", "ignore"});
    int scan = tqlex_start_scan(set, text + word);
    int count = 0;
    std::optional<std::string> kind;
    while (auto next = tqlex_next_token(scan)) kind = next, ++count;
    EXPECT_EQ(count, 20001);
    EXPECT_EQ(kind, "LONG");
    tqlex_free_rules(set);
}

TEST(Tqlex, RuleErrors) {
    errno = 0;
    EXPECT_EQ(tqlex_compile_rules({"a", "A", "b"}), 0);
    EXPECT_EQ(errno, EINVAL);
    testkit::CaptureFd err(2);
    EXPECT_EQ(tqlex_compile_rules({"a", "A", "(b", "B"}), 0);
    EXPECT_NE(err.finish().find("(b: unmatched ()"), std::string::npos);
}

TEST(Tqlex, HandlesAreSmallCheckedIds) {
    int set = tqlex_compile_rules({"a", "A"});
    int scan = tqlex_start_scan(set, "aaa");
    ASSERT_GT(set, 0);
    ASSERT_GT(scan, 0);
    EXPECT_LT(scan, 100);

    // Ids of the wrong kind, unknown and spent ids are refused.
    for (int bad : {set, 0, -1, 1000000}) {
        errno = 0;
        EXPECT_EQ(tqlex_next_token(bad), std::nullopt) << bad;
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(tqlex_token_text(bad), "");
        EXPECT_FALSE(tqlex_end_scan(bad));
    }
    EXPECT_EQ(tqlex_start_scan(scan, "a"), 0);
    EXPECT_FALSE(tqlex_free_rules(scan));

    // Freeing a rule set ends its scans.
    int other = tqlex_start_scan(set, "a");
    EXPECT_EQ(tqlex_next_token(scan), "A");
    EXPECT_TRUE(tqlex_free_rules(set));
    EXPECT_EQ(tqlex_next_token(scan), std::nullopt);
    EXPECT_FALSE(tqlex_end_scan(scan));
    EXPECT_FALSE(tqlex_end_scan(other));
    EXPECT_FALSE(tqlex_free_rules(set));

    // Freed ids are taken again, so they stay small.
    int again = tqlex_compile_rules({"b", "B"});
    EXPECT_LE(again, std::max({set, scan, other}));
    EXPECT_TRUE(tqlex_free_rules(again));
}

}  // namespace
