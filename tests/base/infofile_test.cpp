// The one reader of database info files: what each rule takes for a key's
// entry, and where a lookup leaves the file.
#include "base/infofile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "testkit.h"

namespace {

std::FILE* file_of(const std::string& text) {
    std::FILE* f = std::tmpfile();
    std::fputs(text.c_str(), f);
    std::rewind(f);
    return f;
}

std::optional<std::string> value_in(const std::string& text, const char* key, InfoRule rule) {
    std::FILE* f = file_of(text);
    auto v = InfoFile_Value(f, key, rule);
    std::fclose(f);
    return v;
}

struct InfoCase {
    const char* what;
    std::string text;
    const char* key;
    std::optional<std::string> word, line, prefix;
};

const std::optional<std::string> none;

TEST(InfoFile, WhatEachRuleTakesForTheEntry) {
    // A word of exactly 1023 characters: a reader that reads words in pieces
    // of that size would take what follows it for an entry of its own.
    const std::string long_word = "NOTE=" + std::string(1018, 'x');
    // A line longer than 530 characters: a reader that reads lines in pieces
    // of that size would take its tail for a line of its own.
    const std::string long_line = "NOTE=" + std::string(525, 'x');
    const InfoCase cases[] = {
        {"CR LF line ends", "VERSION=1.0\r\nDBPATH=/srv/a\r\n", "DBPATH", "/srv/a", "/srv/a",
         "/srv/a"},
        {"blank lines", "\n\n   \nCASE=LOWER\n", "CASE", "LOWER", "LOWER", "LOWER"},
        {"last line without its end", "A=1\nCASE=LOWER", "CASE", "LOWER", "LOWER", "LOWER"},
        {"missing key", "VERSION=1.0\nDBPATH=/srv/a\n", "HOSTNAME", none, none, none},
        {"empty file", "", "CASE", none, none, none},
        {"empty value", "CASE=\n", "CASE", "", "", ""},
        {"a longer key first", "CASEX=1\nCASE=2\n", "CASE", "2", "2", "1"},
        {"key without =", "CASE\nCASE=2\n", "CASE", "2", "2", none},
        {"blank before =", "CASE =1\nCASE=2\n", "CASE", "2", "2", "1"},
        {"blanks in the value", "DBPATH=/a b/c  \n", "DBPATH", "/a", "/a b/c  ", "/a b/c"},
        {"blank after =", "CASE= lower\n", "CASE", "", " lower", " lower"},
        {"leading blanks", " \tVERSION=1.0\n", "VERSION", "1.0", "1.0", "1.0"},
        {"two entries a line", "A=1 VERSION=1.0\n", "VERSION", "1.0", none, none},
        {"a commented entry", "# VERSION=0.9\nVERSION=1.0\n", "VERSION", "0.9", "1.0", "1.0"},
        {"a commented line", "#VERSION=0.9\nVERSION=1.0\n", "VERSION", "1.0", "1.0", "1.0"},
        {"= in the value", "DBPATH=/srv/db=1\n", "DBPATH", "/srv/db=1", "/srv/db=1", "/srv/db=1"},
        {"a word of 1023 characters", long_word + "CASE=LOWER\n", "CASE", none, none, none},
        {"a line of 530 characters", long_line + "CASE=LOWER\n", "CASE", none, none, none},
        {"the first of two", "CASE=a\nCASE=b\n", "CASE", "a", "a", "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_in(c.text, c.key, InfoRule::Word), c.word) << c.what;
        EXPECT_EQ(value_in(c.text, c.key, InfoRule::Line), c.line) << c.what;
        EXPECT_EQ(value_in(c.text, c.key, InfoRule::Prefix), c.prefix) << c.what;
    }
}

TEST(InfoFile, ALookupReadsOnFromWhereTheLastStopped) {
    for (InfoRule rule : {InfoRule::Word, InfoRule::Line, InfoRule::Prefix}) {
        std::FILE* f = file_of("A=1\nB=2\nA=3\n");
        EXPECT_EQ(InfoFile_Value(f, "A", rule), "1");
        EXPECT_EQ(InfoFile_Value(f, "A", rule), "3");
        EXPECT_EQ(InfoFile_Value(f, "B", rule), none);  // behind the position
        std::rewind(f);
        EXPECT_EQ(InfoFile_Value(f, "B", rule), "2");
        std::fclose(f);
    }
}

TEST(InfoFile, GetReadsTheNamedFileFromItsStart) {
    testkit::TempDir dir;
    testkit::write_file(dir.sub("DBINFO"), "VERSION=1.0\r\nDBPATH=/srv/a b\r\n");
    EXPECT_EQ(InfoFile_Get(dir.sub("DBINFO"), "DBPATH"), "/srv/a");
    EXPECT_EQ(InfoFile_Get(dir.sub("DBINFO"), "DBPATH", InfoRule::Line), "/srv/a b");
    EXPECT_EQ(InfoFile_Get(dir.sub("DBINFO"), "ORHOST", InfoRule::Line), none);
    EXPECT_EQ(InfoFile_Get(dir.sub("missing"), "DBPATH"), none);
}

TEST(InfoFile, ADbpathValueNamesThePathWithOrWithoutItsDb) {
    const struct {
        const char* value;
        const char* dir;
        const char* path;
    } cases[] = {
        {"/srv/db1", "/srv/db1/db", "/srv/db1"},
        {"/srv/db1/db", "/srv/db1/db", "/srv/db1"},
        {"/db", "/db/db", "/db"},  // not longer than "/db": the path itself
        {"/srv/xdb", "/srv/xdb/db", "/srv/xdb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InfoFile_DbDir(c.value), c.dir) << c.value;
        EXPECT_EQ(InfoFile_DbPath(c.value), c.path) << c.value;
    }
}

}  // namespace
