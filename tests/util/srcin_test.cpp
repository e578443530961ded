#include "util/srcin.h"

#include <gtest/gtest.h>

#include <string>

#include "emi/emi.h"
#include "testkit.h"

namespace {
using testkit::TempDir;
using testkit::write_file;

std::string read_all(SRCID src) {
    std::string out;
    for (int c; (c = srcinp_getc(src)) != 0;) out.push_back(static_cast<char>(c));
    return out;
}

TEST(Srcin, NestedInputsReadInOrderAndPopWhenExhausted) {
    TempDir dir;
    write_file(dir.sub("inc.tq"), "B\n");
    SRCID src = srcinp_open(SRC_BUF, "A\nC", "main", 1, 0, MTXID_BAD);
    ASSERT_NE(src, SRCID_BAD);
    EXPECT_EQ(srcinp_getc(src), 'A');
    EXPECT_EQ(srcinp_getc(src), '\n');
    ASSERT_TRUE(srcinp_push(src, SRC_FILE, dir.sub("inc.tq").c_str(), "inc.tq", 1, 0));
    EXPECT_EQ(*srcinp_get_name(src), "inc.tq");
    EXPECT_EQ(read_all(src), "B\nC");
    EXPECT_EQ(srcinp_depth(src), 0);
    EXPECT_EQ(srcinp_getc(src), 0);
    srcinp_close(src);
}

TEST(Srcin, PushBackOfALowerLevelSurvivesThePopOfTheLevelAbove) {
    SRCID src = srcinp_open(SRC_BUF, "xyz", "main", 1, 0, MTXID_BAD);
    ASSERT_EQ(srcinp_getc(src), 'x');
    ASSERT_EQ(srcinp_getc(src), 'y');
    srcinp_ungetc(src, 'y');
    srcinp_ungetc(src, 'x');
    ASSERT_TRUE(srcinp_push(src, SRC_BUF, "12", "inner", 1, 0));
    EXPECT_EQ(srcinp_getc(src), '1');
    srcinp_ungetc(src, '1');
    srcinp_ungetc(src, '0');
    srcinp_pop(src);
    EXPECT_EQ(read_all(src), "xyz");
    srcinp_close(src);
}

TEST(Srcin, TracksLinesColumnsAndLineTextsAndUndoesThem) {
    SRCID src = srcinp_open(SRC_BUF, "ab\n\tc", "", 1, 0, MTXID_BAD);
    for (int i = 0; i < 3; ++i) srcinp_getc(src);
    EXPECT_EQ(srcinp_get_line(src), 2);
    EXPECT_EQ(srcinp_get_column(src), 0);
    EXPECT_EQ(srcinp_get_prevline(src), "ab");
    EXPECT_EQ(srcinp_getc(src), '\t');
    EXPECT_EQ(srcinp_get_column(src), 8);
    EXPECT_EQ(srcinp_getc(src), 'c');
    EXPECT_EQ(srcinp_get_linetext(src), "        c");
    srcinp_ungetc(src, 'c');
    srcinp_ungetc(src, '\t');
    EXPECT_EQ(srcinp_get_column(src), 0);
    srcinp_ungetc(src, '\n');
    EXPECT_EQ(srcinp_get_line(src), 1);
    EXPECT_EQ(srcinp_get_column(src), 2);
    EXPECT_EQ(srcinp_get_linetext(src), "ab");
    EXPECT_EQ(srcinp_gets(src, 10), "\n");
    EXPECT_EQ(srcinp_gets(src, 1), "\t");
    srcinp_close(src);
}

TEST(Srcin, FailuresPushTheirMessages) {
    emi_clear(0);
    SRCID src = srcinp_open(SRC_BUF, "", "top", 1, 0, MTXID_BAD);
    EXPECT_FALSE(srcinp_push(src, SRC_FILE, "/nonexistent/x.tq", "x", 1, 0));
    EXPECT_EQ(emi_top(0), MSG_SRCIN_CANNOT_OPEN);
    EXPECT_EQ(srcinp_depth(src), 1);
    for (int i = 1; i < SRC_MAXLEVELS; ++i) ASSERT_TRUE(srcinp_push(src, SRC_BUF, "", "", 1, 0));
    // The 21st input closes the whole stack.
    EXPECT_FALSE(srcinp_push(src, SRC_BUF, "", "", 1, 0));
    EXPECT_EQ(emi_top(0), MSG_SRCIN_TOO_DEEP);
    emi_clear(0);
}

TEST(Srcin, UnnamedInputsTakeTheFirstInputsName) {
    SRCID src = srcinp_open(SRC_BUF, "a", "first", 1, 0, MTXID_BAD);
    int first = srcinp_get_nameid(src);
    ASSERT_TRUE(srcinp_push(src, SRC_BUF, "b", "", 1, 0));
    EXPECT_EQ(srcinp_get_nameid(src), first);
    srcinp_set_name(src, "other");
    EXPECT_EQ(*srcinp_get_name(src), "other");
    EXPECT_EQ(*srcinp_name_of(src, first), "first");
    EXPECT_FALSE(srcinp_name_of(src, 99).has_value());
    srcinp_close(src);
}

}  // namespace
