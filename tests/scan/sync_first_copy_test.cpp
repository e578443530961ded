// First copies into new directories, whose files are copied ahead by helper
// threads: what is printed, copied and left behind must be as in a walk that
// copies one file after another.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "sync_testkit.h"

using synctest::put;
using synctest::tree;

namespace {

// The source tree in the order of the walk: the root, then each directory's
// entries as it reads them, a directory's contents right after it.
void walk(const std::string& path, std::vector<std::string>& out) {
    out.push_back(path);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    DIR* d = opendir(path.c_str());
    ASSERT_NE(d, nullptr) << path;
    std::vector<std::string> names;
    while (dirent* de = readdir(d))
        if (std::string(de->d_name) != "." && std::string(de->d_name) != "..")
            names.push_back(de->d_name);
    closedir(d);
    for (const std::string& name : names) walk(path + "/" + name, out);
}

std::string target_of(const std::string& path, const std::string& s, const std::string& d) {
    return d + path.substr(s.size());
}

bool has_leftovers(const std::string& root) {
    for (auto& e : synctest::fs::recursive_directory_iterator(root))
        if (e.path().filename().string().find(".kivsync") != std::string::npos) return true;
    return false;
}

class FirstCopy : public ::testing::Test {
protected:
    testkit::TempDir dir;
    testkit::ScopedEnv home{"KIV_HOME", dir.path().c_str()};
    std::string s = dir.sub("s"), d = dir.sub("d");
};

// Many files in several new directories, nested ones, a read-only one, a
// link and a file too large to be copied ahead: the copy is whole, with the
// source's bits and times, and -v names every copy in the walk's order.
TEST_F(FirstCopy, EveryCopyIsWholeAndPrintedInWalkOrder) {
    for (const char* sub : {"a", "b", "b/inner", "c"})
        for (int i = 0; i < 120; ++i)
            put(s + "/" + sub + "/f" + std::to_string(i), std::string(100 + i * 53, 'a' + i % 26),
                1700000000 + i);
    put(s + "/a/big", std::string(3 << 20, 'b'));
    put(s + "/top", "");
    chmod((s + "/a/f7").c_str(), 0600);
    chmod((s + "/b/f8").c_str(), 0755);
    symlink("f1", (s + "/b/inner/link").c_str());
    chmod((s + "/c").c_str(), 0555);

    synctest::Run r = synctest::run(dir, {"-v", s, d});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(d), tree(s));
    std::vector<std::string> order;
    walk(s, order);
    std::string want = "Updating from \"" + s + "\" to \"" + d + "\"\n";
    for (const std::string& path : order) {
        want += "Copy " + path + " to " + target_of(path, s, d) + "\n";
        struct stat a {
        }, b{};
        lstat(path.c_str(), &a);
        lstat(target_of(path, s, d).c_str(), &b);
        if (S_ISREG(a.st_mode)) {
            EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << path;
        }
    }
    want += "Scanned " + std::to_string(order.size()) + " files\n";
    // What start-up says before the synchronisation is no part of it.
    EXPECT_EQ(r.out.substr(std::min(r.out.find("Updating from"), r.out.size())), want);
    EXPECT_FALSE(has_leftovers(d));
    chmod((s + "/c").c_str(), 0755);
    chmod((d + "/c").c_str(), 0755);
}

// A copy that fails (past a file-size limit) ends the run: the files after
// it in the walk are not copied, though helpers may have copied them ahead,
// and nothing is left behind.
TEST_F(FirstCopy, ARunStopsAtItsFirstFailedCopy) {
    for (int i = 0; i < 200; ++i) put(s + "/dir/f" + std::to_string(i), std::string(1000, 'x'));
    put(s + "/dir/big", std::string(256 * 1024, 'n'));
    ASSERT_EQ(synctest::run_with_file_limit(s, d, 64 * 1024), 255);

    std::vector<std::string> order;
    walk(s, order);
    bool before = true;
    for (const std::string& path : order) {
        if (path == s + "/dir/big") before = false;
        std::string target = target_of(path, s, d);
        EXPECT_EQ(synctest::fs::exists(target), before) << path;
        if (before && path.find("/dir/f") != std::string::npos) {
            EXPECT_EQ(testkit::read_file(target), std::string(1000, 'x')) << path;
        }
    }
    EXPECT_FALSE(has_leftovers(d));
}

}  // namespace
