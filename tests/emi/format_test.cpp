/*
 * Checks how a message template becomes text: argument substitution and its length bound, the file
 * and line prefix, the lookup of stored texts, and internal errors written straight to standard
 * error. The print context set by emi_set_context outlives the call and is shared by the tests, so
 * each test that depends on it sets its own first. The prefix shows only while the FILELINE
 * variable exists, so tests expecting bare text need it unset.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emi/format.h"
#include "testkit.h"

namespace {

// Argument i is "a" plus i, so an expected text shows which argument was picked; 0 gives an empty
// list.
std::vector<std::string> numbered(int n) {
    std::vector<std::string> args;
    for (int i = 1; i <= n; ++i) args.push_back("a" + std::to_string(i));
    return args;
}

// The sign belongs to the number: %-1 is negative, but %-0 is zero and gets the same mark as %0.
// Without digits the mark replaces only the percent sign, so %x keeps its x. A backslash drops out
// and leaves the next character as it is, so \\t gives the letter t, not a tab.
TEST(Subst, Placeholders) {
    struct Case {
        const char* text;
        int args;
        const char* expected;
    } cases[] = {
        {"Error opening file %1", 1, "Error opening file a1"},
        {"failed: %1:%2", 1, "failed: a1:<ARG TOOBIG>"},
        {"%2 before %1", 2, "a2 before a1"},
        {"%0", 1, "<BAD ARG>"},
        {"%x", 1, "<BAD ARG>x"},
        {"end %", 1, "end <BAD ARG>"},
        {"%-1", 1, "<NEG ARG>"},
        {"%-0", 1, "<BAD ARG>"},
        {"%+1 and % 2", 2, "a1 and a2"},
        {"%10", 10, "a10"},
        {"%10", 9, "<ARG TOOBIG>"},
        {"%26", 26, "<ARG TOOBIG>"},  // only 25 are used
        {"%25", 26, "a25"},
        {"%99999999999999999999999", 1, "<ARG TOOBIG>"},
        {"%-99999999999999999999999", 1, "<NEG ARG>"},
        {"100\\%1", 1, "100%1"},
        {"a\\\\b", 0, "a\\b"},
        {"\\t\\n", 0, "tn"},
        {"tail\\", 0, "tail"},
        {"tab\tstays", 0, "tab\tstays"},
        {"", 3, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = numbered(c.args);
        std::string out = emi_subst_args(c.text, args);
        EXPECT_EQ(out, c.expected) << c.text;
        // The length is an upper bound, not an exact size.
        EXPECT_GE(emi_subst_len(c.text, args), out.size()) << c.text;
    }
}

TEST(Subst, LengthBoundHoldsForEmptyArguments) {
    // Empty arguments add nothing, but error marks still lengthen the text: "%1%2%3" has 6
    // characters and gives the 12 of <ARG TOOBIG>.
    std::vector<std::string> empty(2);
    for (const char* text : {"\\%1\\%2", "%1%2%3", "%%%"}) {
        EXPECT_GE(emi_subst_len(text, empty), emi_subst_args(text, empty).size()) << text;
    }
}

TEST(Subst, FileLinePrefixFollowsPrintContext) {
    emi_set_context("f", 12);
    EXPECT_EQ(emi_subst_args("t", {}), "t");
    EXPECT_EQ(emi_fileline_prefix(), "");
    {
        // An empty value is enough, since it is the variable's presence that counts.
        testkit::ScopedEnv fileline("FILELINE", "");
        EXPECT_EQ(emi_subst_args("t", {}), "f(12): t");
        emi_clear_file();
        *emi_cur_line_ptr() = 3;
        EXPECT_EQ(emi_subst_args("t", {}), "(3): t");
    }
    // Only the first 255 characters of a file name are kept.
    std::string longname(300, 'n');
    emi_set_context(longname, 1);
    EXPECT_EQ(emi_cur_file(), longname.substr(0, 255));
    EXPECT_EQ(emi_cur_line(), 1);
}

TEST(FindMsg, ExpandsStoredLineBreaks) {
    EXPECT_EQ(emi_find_msg(2500), "Error opening file %1");
    EXPECT_EQ(emi_find_msg(4310),
              "This session cannot obtain needed virtual memory (swap space).\n"
              "Please contact your system administrator");
    EXPECT_EQ(emi_find_msg(13902), "\t\t\tImporting from %1");
    EXPECT_EQ(emi_find_msg(0), std::nullopt);
    EXPECT_EQ(emi_find_msg(-5), std::nullopt);
    EXPECT_EQ(emi_find_msg(10501), std::nullopt);  // a gap inside a block
    EXPECT_EQ(emi_find_msg(99999), std::nullopt);
}

TEST(InternalError, GoesToStandardErrorPastHandlers) {
    emi_set_context("m.cpp", 7);
    {
        testkit::CaptureFd err(2);
        emi_internal_error("Ran out of memory");
        EXPECT_EQ(err.finish(), "Internal error: Ran out of memory\n");
    }
    testkit::ScopedEnv fileline("FILELINE", "yes");
    testkit::CaptureFd err(2);
    emi_internal_error("x");
    // Raw text gets neither prefix nor substitution, even with FILELINE set.
    emi_print_raw("raw %1 text");
    EXPECT_EQ(err.finish(), "m.cpp(7): Internal error: x\nraw %1 text\n");
}

}  // namespace
