#include "base/rpath.h"

#include <gtest/gtest.h>

namespace {

constexpr RPathStyle W = RPathStyle::Windows;
constexpr RPathStyle U = RPathStyle::Unix;

std::string str(const std::optional<std::string_view>& v) {
    return v ? std::string(*v) : "<null>";
}
std::string str(const std::optional<std::string>& v) {
    return v ? *v : "<null>";
}

TEST(RPathTests, ClassifiesBySyntax) {
    struct Case {
        RPathStyle style;
        std::string_view path;
        bool unc, absolute, root;
    } cases[] = {
        {W, "C:\\a", false, true, false},    {W, "C:\\", false, true, true},
        {W, "C:/", false, true, true},       {W, "C:", false, false, false},
        {W, "C:a", false, false, false},     {W, "\\a", false, true, false},
        {W, "\\", false, true, true},        {W, "\\\\h\\s", true, true, true},
        {W, "\\\\h\\s\\", true, true, true}, {W, "//h/s/x", true, true, false},
        {W, "\\\\h", true, true, false},     {W, "a\\b", false, false, false},
        {U, "/", false, true, true},         {U, "//", false, true, true},
        {U, "/a", false, true, false},       {U, "\\\\h\\s", false, false, false},
        {U, "C:/a", false, false, false},    {U, "", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        EXPECT_EQ(RPath_IsUNC(c.style, c.path), c.unc);
        EXPECT_EQ(RPath_IsAbsolute(c.style, c.path), c.absolute);
        EXPECT_EQ(RPath_IsRoot(c.style, c.path), c.root);
    }
    EXPECT_TRUE(RPath_IsSeparator(W, '\\'));
    EXPECT_FALSE(RPath_IsSeparator(U, '\\'));
    EXPECT_TRUE(RPath_IsSeparator(static_cast<RPathStyle>(9), '/'));
    EXPECT_FALSE(RPath_IsSeparator(static_cast<RPathStyle>(9), '\\'));
}

TEST(RPathSplit, LastNameAndRemovals) {
    struct Case {
        RPathStyle style;
        std::string_view path;
        std::string find_last, last, remove_last, remove_first;
    } cases[] = {
        {W, "C:\\a\\b", "b", "b", "C:\\a", "C:\\b"},
        {W, "C:\\a", "a", "a", "C:\\", "C:\\"},
        {W, "C:\\", "<null>", "<null>", "<null>", "<null>"},
        {W, "\\\\h\\s\\a", "a", "a", "\\\\h\\s", "\\\\h\\s\\"},
        {W, "\\\\h\\s", "<null>", "<null>", "<null>", "<null>"},
        {W, "\\\\h", "<null>", "<null>", "<null>", "<null>"},
        {W, "a/b\\c\\\\", "c\\\\", "c", "a/b", "b\\c\\\\"},
        {W, "C:x", "x", "x", "C:", "C:"},
        {U, "/usr/lib/", "lib/", "lib", "/usr", "/lib/"},
        {U, "/a", "a", "a", "/", "/"},
        {U, "a\\b", "a\\b", "a\\b", "", ""},
        {U, "a/b/c", "c", "c", "a/b", "b/c"},
        {U, "///", "<null>", "<null>", "<null>", "<null>"},
        {U, "", "<null>", "<null>", "<null>", "<null>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        EXPECT_EQ(str(RPath_FindNameLast(c.style, c.path)), c.find_last);
        EXPECT_EQ(str(RPath_GetNameLast(c.style, c.path)), c.last);
        EXPECT_EQ(str(RPath_RemoveNameLast(c.style, c.path)), c.remove_last);
        EXPECT_EQ(str(RPath_RemoveNameFirst(c.style, c.path)), c.remove_first);
    }
}

TEST(RPathSplit, FoundPlacesPointIntoTheCallersText) {
    std::string_view text = "C:\\dir\\\\name";
    auto root = RPath_SkipRoot(W, text);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->data(), text.data() + 3);
    EXPECT_EQ(str(RPath_FindSeparator(W, "ab/cd")), "/cd");
    EXPECT_EQ(str(RPath_FindSeparator(U, "ab\\cd")), "<null>");
    EXPECT_EQ(str(RPath_SkipSeparators(W, "\\/x")), "x");
    EXPECT_EQ(str(RPath_SkipSeparators(U, "//")), "<null>");
    EXPECT_EQ(str(RPath_SkipRoot(U, "a/b")), "a/b");
    EXPECT_EQ(str(RPath_SkipRoot(W, "\\\\host\\")), "<null>");

    auto back = RPath_FindLastNonSeparator(W, text, 7);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data(), text.data() + 5);  // the "r" before "\\"
    EXPECT_EQ(str(RPath_FindLastNonSeparator(U, "//", 1)), "<null>");
    EXPECT_EQ(str(RPath_FindLastNonSeparator(U, "ab/", 99)), "b/");
}

TEST(RPathJoin, AddName) {
    struct Case {
        RPathStyle style;
        std::string_view path, name;
        std::string out;
    } cases[] = {
        {W, "C:", "x", "C:x"},     {W, "C:\\a", "x", "C:\\a\\x"}, {W, "C:\\a/", "x", "C:\\a/x"},
        {W, "", "x", "x"},         {W, "a", "\\x", "<null>"},     {W, "a", "D:\\x", "<null>"},
        {W, "a", "D:x", "a\\D:x"}, {U, "/a/", "x", "/a/x"},       {U, "/a", "x", "/a/x"},
        {U, "/a", "/x", "<null>"}, {U, "a:", "x", "a:/x"},        {U, "a", "\\x", "a/\\x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " + " + std::string(c.name));
        EXPECT_EQ(str(RPath_AddName(c.style, c.path, c.name)), c.out);
    }
}

TEST(RPathCompare, UsesLocalPathRules) {
    EXPECT_TRUE(RPath_IsSubpath(W, "/a", "/a/b"));
    EXPECT_FALSE(RPath_IsSubpath(W, "/a", "/ab"));
    EXPECT_EQ(RPath_GetSubpath(U, "/a", "/a/b/c"), "b/c");
    EXPECT_TRUE(RPath_IsSeparated(U, "a/b"));
    EXPECT_TRUE(RPath_IsEquivalent(U, "/a/./b", "/a/b/"));
}

}  // namespace
