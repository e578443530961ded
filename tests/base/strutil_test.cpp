#include "base/strutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

TEST(StrutilScan, UntilSetWithoutDelimiterLeavesCursor) {
    int cursor = 2;
    errno = 0;
    EXPECT_FALSE(Str_GetUntilSet("abcdef", cursor, ",;"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(cursor, 2);

    auto got = Str_GetUntilSet("ab,cd;ef", cursor, ";,");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "");
    EXPECT_EQ(cursor, 2);  // already on the delimiter
    ++cursor;
    EXPECT_EQ(Str_GetUntilSet("ab,cd;ef", cursor, ";,").value_or("?"), "cd");
    EXPECT_EQ(cursor, 5);
}

TEST(StrutilScan, UntilSetRefusesDelimiterBeyondLimit) {
    std::string text(kStrMax + 1, 'x');
    text += ',';
    int cursor = 0;
    EXPECT_FALSE(Str_GetUntilSet(text, cursor, ","));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(cursor, 0);
    cursor = 1;  // now exactly kStrMax characters before the comma
    EXPECT_EQ(Str_GetUntilSet(text, cursor, ",").value_or("").size(), kStrMax);
}

TEST(StrutilScan, SpanSetIsEmptyOffMemberAndHoldsOnlyTheCurrentRun) {
    int cursor = 0;
    EXPECT_EQ(Str_GetSpanSet("abc", cursor, " ").value_or("?"), "");
    EXPECT_EQ(cursor, 0);

    std::string text = "      x  y";
    cursor = 0;
    EXPECT_EQ(Str_GetSpanSet(text, cursor, " ").value_or("?"), "      ");
    cursor = 7;
    EXPECT_EQ(Str_GetSpanSet(text, cursor, " ").value_or("?"), "  ");
    EXPECT_EQ(cursor, 9);

    std::string run(kStrMax + 1, ' ');
    cursor = 0;
    EXPECT_FALSE(Str_GetSpanSet(run, cursor, " "));
    EXPECT_EQ(errno, ENOENT);
}

TEST(StrutilScan, FindAndSkipWithEmptySet) {
    int cursor = 0;
    EXPECT_FALSE(Str_FindInSet("abc", cursor, ""));
    Str_SkipSet("abc", cursor, "");
    EXPECT_EQ(cursor, 0);
    EXPECT_TRUE(Str_FindWhite("ab\tc", cursor));
    EXPECT_EQ(cursor, 2);
}

TEST(StrutilScan, NextWordWalksWordsAndTakesTheLastToTheEnd) {
    std::string text = "  one two\t\nthree";
    int cursor = 0;
    EXPECT_EQ(Str_NextWord(text, cursor).value_or("?"), "one");
    EXPECT_EQ(cursor, 5);
    EXPECT_EQ(Str_NextWord(text, cursor).value_or("?"), "two");
    EXPECT_EQ(Str_NextWord(text, cursor).value_or("?"), "three");
    EXPECT_EQ(cursor, static_cast<int>(text.size()));
    EXPECT_FALSE(Str_NextWord(text, cursor));
    cursor = 0;
    EXPECT_FALSE(Str_NextWord(" \t ", cursor));
}

TEST(StrutilScan, RestMovesToEndAndRefusesLongTexts) {
    int cursor = 3;
    EXPECT_EQ(Str_GetRest("abcdef", cursor).value_or("?"), "def");
    EXPECT_EQ(cursor, 6);
    EXPECT_EQ(Str_GetRest("abcdef", cursor).value_or("?"), "");

    std::string big(kStrMax + 1, 'a');
    cursor = 0;
    EXPECT_FALSE(Str_GetRest(big, cursor));
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(cursor, 0);
    cursor = 1;
    EXPECT_TRUE(Str_GetRest(big, cursor));
}

TEST(StrutilWhole, TrimCutAndTests) {
    struct Case {
        std::string_view text, set, cut, right, left, ifhas;
    } cases[] = {
        {"/usr/lib/x", "/", "/usr/lib/", "/usr/lib/x", "usr/lib/x", "/usr/lib/x"},
        {"..a..", ".", "..a..", "..a", "a..", "..a.."},
        {"...", ".", "...", "", "", "..."},
        {"abc", "", "", "abc", "abc", ""},
        {"abc", "xyz", "", "abc", "abc", ""},
        {"", ".", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.set));
        EXPECT_EQ(Str_CutAfterLastSet(c.text, c.set).value_or("?"), c.cut);
        EXPECT_EQ(Str_TrimRightSet(c.text, c.set).value_or("?"), c.right);
        EXPECT_EQ(Str_TrimLeftSet(c.text, c.set).value_or("?"), c.left);
        EXPECT_EQ(Str_IfHasSet(c.text, c.set).value_or("?"), c.ifhas);
    }
    EXPECT_EQ(Str_TrimRightWhite("a b \t\n").value_or("?"), "a b");
    EXPECT_EQ(Str_TrimLeftWhite("\n\t a b").value_or("?"), "a b");
    EXPECT_EQ(Str_LastChar("ab"), 'b');
    EXPECT_EQ(Str_LastChar(""), '\0');
    EXPECT_EQ(Str_SpanNotSet("abc,d", ",;"), 3u);
}

TEST(StrutilWhole, LongTextsAreRefusedWhateverWouldBeTrimmed) {
    std::string text(5000, ' ');
    errno = 0;
    EXPECT_FALSE(Str_TrimRightSet(text, " "));
    EXPECT_EQ(errno, E2BIG);
    EXPECT_FALSE(Str_TrimLeftWhite(text));
    EXPECT_FALSE(Str_CutAfterLastSet(text, " "));
    EXPECT_FALSE(Str_IfHasWhite(text));
}

TEST(StrutilBuffers, CopyTerminatesAndPads) {
    char buf[8];
    std::memset(buf, 'z', sizeof buf);
    Str_Copy(buf, "0123456789", 4);
    EXPECT_STREQ(buf, "012");
    EXPECT_EQ(buf[4], 'z');  // only size bytes are written

    std::memset(buf, 'z', sizeof buf);
    Str_Copy(buf, "ab", sizeof buf);
    for (std::size_t i = 2; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '\0');
    Str_Copy(buf, nullptr, sizeof buf);
    EXPECT_STREQ(buf, "ab");
}

TEST(StrutilBuffers, CatStaysBelowSize) {
    char buf[6] = "ab";
    Str_Cat(buf, "cdefgh", sizeof buf);
    EXPECT_STREQ(buf, "abcde");
    Str_Cat(buf, "x", sizeof buf);
    EXPECT_STREQ(buf, "abcde");
    Str_Cat(buf, nullptr, sizeof buf);
    EXPECT_STREQ(buf, "abcde");
}

TEST(StrutilFields, SingleAndRanges) {
    EXPECT_EQ(Str_GetField("a,b;c", ",;", 1).value_or("?"), "a");
    EXPECT_EQ(Str_GetField("a,b;c", ",;", 2).value_or("?"), "b");
    EXPECT_EQ(Str_GetField("a,b;c", ",;", 3).value_or("?"), "c");
    EXPECT_FALSE(Str_GetField("a,b;c", ",;", 4));
    EXPECT_FALSE(Str_GetField("a,b;c", ",;", 0));
    EXPECT_EQ(Str_GetField("a,,c", ",", 2).value_or("?"), "");

    EXPECT_EQ(Str_GetFields("a,b;c", ",;", 2, 3).value_or("?"), "b;c");
    EXPECT_EQ(Str_GetFields("a,b;c", ",;", 1, 2).value_or("?"), "a,b");
    EXPECT_EQ(Str_GetFields("a,b;c", ",;", 2, 2).value_or("?"), "b");
    EXPECT_FALSE(Str_GetFields("a,b;c", ",;", 3, 2));
    EXPECT_FALSE(Str_GetFields("a,b;c", ",;", 0, 2));
    EXPECT_FALSE(Str_GetFields("a,b;c", ",;", 2, 4));
}

TEST(StrutilInPlace, TrimWhite) {
    struct Case {
        std::string in, out;
    } cases[] = {{"a", "a"}, {"   a", "a"}, {"   ", ""}, {"", ""}, {"\r\v a b \f\n", "a b"}};
    for (Case& c : cases) {
        Str_TrimWhite(c.in);
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(StrutilModes, CompareAndFold) {
    ASSERT_EQ(Str_GetCompareMode(), StrCompare::Sensitive);
    EXPECT_FALSE(Str_Equal("Abc", "aBC"));
    EXPECT_TRUE(Str_EqualMode("Abc", "aBC", 1));
    EXPECT_FALSE(Str_EqualMode("Abc", "aBCd", 1));
    EXPECT_TRUE(Str_EqualMode("abc", "abc", 2));
    EXPECT_FALSE(Str_EqualMode("abc", "abc", 3));
    EXPECT_TRUE(Str_SetCompareMode(StrCompare::Insensitive));
    EXPECT_TRUE(Str_Equal("Abc", "aBC"));
    EXPECT_FALSE(Str_SetCompareMode(static_cast<StrCompare>(7)));
    EXPECT_EQ(Str_GetCompareMode(), StrCompare::Insensitive);
    Str_SetCompareMode(StrCompare::Sensitive);

    std::string text = "MiXed";
    EXPECT_TRUE(Str_FoldCaseMode(text, 0));  // default: keep
    EXPECT_EQ(text, "MiXed");
    EXPECT_TRUE(Str_FoldCaseMode(text, 2));
    EXPECT_EQ(text, "mixed");
    EXPECT_FALSE(Str_FoldCaseMode(text, 4));
    EXPECT_TRUE(Str_SetCaseMode(CaseFold::Upper));
    Str_FoldCase(text);
    EXPECT_EQ(text, "MIXED");
    EXPECT_FALSE(Str_SetCaseMode(static_cast<CaseFold>(0)));
    EXPECT_EQ(Str_GetCaseMode(), CaseFold::Upper);
    Str_SetCaseMode(CaseFold::Keep);
}

TEST(StrutilNumbers, TextsAndTimeOfDay) {
    EXPECT_EQ(sdl_itoa(-42), "-42");
    EXPECT_EQ(sdl_ltoa(1234567890123L), "1234567890123");
    EXPECT_EQ(sdl_dtoa(0.1), "0.1");
    EXPECT_EQ(sdl_dtoa(1.0 / 3), "0.3333333333333333");
    EXPECT_EQ(sdl_sprintf("%s-%03d", "x", 7), "x-007");
    EXPECT_EQ(sdl_sprintf("%s", ""), "");

    using namespace std::chrono;
    system_clock::time_point day(hours(24 * 20000));  // a midnight UTC
    EXPECT_EQ(sdl_time_of_day_ms(day + milliseconds(1500)), 1500);
    EXPECT_EQ(sdl_time_of_day_ms(day + hours(23) + minutes(59) + milliseconds(59999)), 86399999);
    int now = sdl_time_of_day_ms();
    EXPECT_GE(now, 0);
    EXPECT_LT(now, 86400000);
}

}  // namespace
