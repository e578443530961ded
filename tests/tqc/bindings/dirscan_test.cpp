// Directory listings, file descriptions and attributes, and relative paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bind_call.h"
#include "emi/emi.h"
#include "testkit.h"

namespace {

using bindtest::call;
using bindtest::ival;
using bindtest::S;
using bindtest::sval;
using testkit::TempDir;
using Texts = std::vector<std::string>;

Texts listing(const char* key, const std::string& dir, const char* pattern) {
    bindtest::Called c = call(key, {S(dir), S(pattern)});
    EXPECT_TRUE(c.ok) << key;
    EXPECT_EQ(c.rec.kind, CK_STRV) << key;
    Texts t = c.texts();
    std::sort(t.begin(), t.end());
    return t;
}

class DirScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* f : {"a.c", "b.h", "c.c"}) testkit::write_file(dir.sub(f), "12345");
        ASSERT_EQ(mkdir(dir.sub("sub.c").c_str(), 0755), 0);
        ASSERT_EQ(symlink("a.c", dir.sub("l.c").c_str()), 0);
        ASSERT_EQ(symlink("missing", dir.sub("dangling.c").c_str()), 0);
    }
    TempDir dir;
};

TEST_F(DirScanTest, NamesAreSearchedNotWholeMatched) {
    EXPECT_EQ(listing("tqclib:Tqclib_scan_dir", dir.path(), "\\.c$"),
              (Texts{"a.c", "c.c", "dangling.c", "l.c", "sub.c"}));
    EXPECT_EQ(listing("tqclib:Tqclib_scan_dir", dir.path(), "^[ab]"), (Texts{"a.c", "b.h"}));
    EXPECT_EQ(listing("tqclib:Tqclib_scan_dir", dir.path(), "b"), (Texts{"b.h", "sub.c"}));
    // A pattern that does not compile, or a directory that cannot be read,
    // gives an empty listing.
    {
        testkit::CaptureFd err(2);
        EXPECT_EQ(listing("tqclib:Tqclib_scan_dir", dir.path(), "(a"), Texts{});
    }
    emi_clear(0);
    EXPECT_EQ(listing("tqclib:Tqclib_scan_dir", dir.sub("none"), "."), Texts{});
    EXPECT_EQ(listing("tqclib:Tqclib_scan_dir", dir.sub("a.c"), "."), Texts{});
}

TEST_F(DirScanTest, ExtendedLinesDescribeEachEntry) {
    struct stat st;
    ASSERT_EQ(stat(dir.sub("a.c").c_str(), &st), 0);
    std::string owner = sval("tqclib:Tqclib_file_owner", {S(dir.sub("a.c"))});
    std::string group = sval("tqclib:Tqclib_file_group", {S(dir.sub("a.c"))});
    EXPECT_FALSE(owner.empty());
    std::string fields = std::to_string(st.st_mode & 0xFFFF) + " 1 " + owner + " " + group + " 5 " +
                         std::to_string(st.st_mtime);
    EXPECT_EQ(sval("tqclib:Tqclib_file_info", {S(dir.sub("a.c"))}), fields);

    // Following links, the link reads as its target and a dangling link is
    // passed by; without following, both are links.
    Texts follow = listing("tqclib:Tqclib_scan_dir_ext", dir.path(), "^[al]");
    EXPECT_EQ(follow, (Texts{fields + " a.c", fields + " l.c"}));
    Texts own = listing("tqclib:Tqclib_lscan_dir_ext", dir.path(), "\\.c$");
    ASSERT_EQ(own.size(), 5u);
    int links = 0;
    for (const std::string& line : own) {
        if (S_ISLNK(std::stoi(line))) ++links;
    }
    EXPECT_EQ(links, 2);

    // Not a directory: the one line of the path itself, the pattern unused.
    EXPECT_EQ(listing("tqclib:Tqclib_scan_dir_ext", dir.sub("a.c"), "zzz"),
              (Texts{fields + " a.c"}));
    EXPECT_EQ(listing("tqclib:Tqclib_scan_dir_ext", dir.sub("none"), "."), Texts{});
}

TEST_F(DirScanTest, LargeDirectoriesComeWhole) {
    TempDir big;
    for (int i = 0; i < 250; ++i) testkit::write_file(big.sub("f" + std::to_string(i)), "");
    EXPECT_EQ(listing("tqclib:Tqclib_scan_dir", big.path(), "^f").size(), 250u);
    EXPECT_EQ(listing("tqclib:Tqclib_lscan_dir_ext", big.path(), "^f").size(), 250u);
}

TEST_F(DirScanTest, AttributesOfMissingPaths) {
    std::string none = dir.sub("none");
    for (const char* key : {"tqclib:Tqclib_file_mtime", "tqclib:Tqclib_file_atime",
                            "tqclib:Tqclib_file_size", "tqclib:Tqclib_file_mode"}) {
        EXPECT_EQ(ival(key, {S(none)}), -1) << key;
    }
    EXPECT_EQ(sval("tqclib:Tqclib_file_size_str", {S(none)}), "-1");
    EXPECT_EQ(sval("tqclib:Tqclib_file_info", {S(none)}), "");
    EXPECT_EQ(sval("tqclib:Tqclib_file_owner", {S(none)}), "");
    EXPECT_EQ(sval("tqclib:Tqclib_file_group", {S(none)}), "");

    EXPECT_EQ(ival("tqclib:Tqclib_file_size", {S(dir.sub("a.c"))}), 5);
    ASSERT_EQ(utime(dir.sub("a.c").c_str(), nullptr), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.sub("a.c").c_str(), &st), 0);
    EXPECT_EQ(ival("tqclib:Tqclib_file_mtime", {S(dir.sub("a.c"))}), st.st_mtime);
    EXPECT_EQ(ival("tqclib:Tqclib_file_mode", {S(dir.sub("a.c"))}), st.st_mode & 0xFFFF);
    EXPECT_EQ(ival("tqclib:Tqclib_is_local_file", {S(dir.sub("a.c"))}), 1);
    EXPECT_EQ(ival("tqclib:Tqclib_is_local_file", {S("relative")}), 0);
}

TEST_F(DirScanTest, SizesBeyondThirtyTwoBits) {
    std::string big = dir.sub("big");
    int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 5000000000LL), 0);  // sparse: no blocks written
    close(fd);
    EXPECT_EQ(sval("tqclib:Tqclib_file_size_str", {S(big)}), "5000000000");
    // The 32-bit size cannot hold it: -1, never a wrapped number.
    EXPECT_EQ(ival("tqclib:Tqclib_file_size", {S(big)}), -1);
    EXPECT_NE(sval("tqclib:Tqclib_file_info", {S(big)}).find(" 5000000000 "), std::string::npos);
}

TEST(RelativePath, Cases) {
    struct Case {
        const char* target;
        const char* base;
        const char* result;
    } cases[] = {
        {"/a/b/c", "/a/x", "../b/c"}, {"/a/b", "/a", "b"},      {"/a", "/a/b", "../"},
        {"/x", "/y", "/x"},           {"/a/b/", "/a/b", "."},   {"/a/b/c", "/a/b/d/e", "../../c"},
        {"/ab", "/a", "/ab"},  // a shared prefix that is not a name
        {"/a/bc", "/a/b", "../bc"},   {"/A/b", "/a/b", "/A/b"},  // case matters
        {"a/b", "/a", "a/b"},                                    // relative: as it stands
        {"/a/b", "a", "/a/b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sval("tqclib:Tqclib_rpath", {S(c.target), S(c.base)}), c.result)
            << c.target << " from " << c.base;
    }
    std::string longer = "/" + std::string(1000, 'x');
    EXPECT_EQ(sval("tqclib:Tqclib_rpath", {S(longer), S("/")}), longer);
}

TEST(FileServices, SyncAndMapNames) {
    TempDir dir;
    testkit::write_file(dir.sub("f"), "data");
    bindtest::Called c = call("tqclib:Tqclib_NFS_sync", {S(dir.sub("f"))});
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.rec.kind, CK_NONE);
    EXPECT_TRUE(call("tqclib:Tqclib_NFS_sync", {S(dir.sub("none"))}).ok);
    EXPECT_EQ(testkit::read_file(dir.sub("f")), "data");

    testkit::ScopedEnv var("KIV_BIND_DIR", dir.path().c_str());
    EXPECT_EQ(sval("tqclib:Tqclib_mapfilename", {S("$KIV_BIND_DIR//f")}), dir.sub("f"));
}

}  // namespace
