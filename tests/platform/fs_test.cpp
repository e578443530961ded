/*
 * Exercises the file system helpers on real files, directories and links in temporary directories,
 * and on the process's own user, home and umask. The tests build what they need, call a helper and
 * compare its answer with the disk or with a second helper. Where errno is compared it is set to 0
 * first, so that a stale value cannot satisfy the check. The umask, HOME and the working directory
 * belong to the whole process, so a test that changes one puts it back.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "testkit.h"

namespace {

using testkit::TempDir;
using testkit::write_file;

TEST(FsDir, ReadsNamesInByteOrderWithoutDots) {
    TempDir dir;
    // Byte order puts '.' (0x2E) before 'B' (0x42) before 'a' (0x61), so capitals precede small
    // letters whatever the locale.
    for (const char* name : {"b", "a", ".hidden", "B"}) write_file(dir.sub(name), "");
    ASSERT_EQ(mkdir(dir.sub("sub").c_str(), 0700), 0);
    auto names = fs_readdir(dir.path().c_str());
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "B", "a", "b", "sub"}));
    errno = 0;
    EXPECT_FALSE(fs_readdir(dir.sub("a").c_str()));
    EXPECT_EQ(errno, ENOTDIR);
}

TEST(FsDir, RemoveTreeNeverFollowsLinks) {
    TempDir dir;
    std::string outside = dir.sub("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    write_file(outside + "/keep", "keep");

    std::string tree = dir.sub("tree");
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tree + "/a").c_str(), 0700), 0);
    write_file(tree + "/a/f", "x");
    // The link leads out of the tree to a directory with a file in it; a removal that went through
    // it would take keep along.
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
    ASSERT_EQ(mkdir((tree + "/a/locked").c_str(), 0700), 0);
    write_file(tree + "/a/locked/g", "y");
    // With mode 0 even the owner, unless root, can neither list nor enter the directory, so its
    // file goes only after the helper has restored access.
    ASSERT_EQ(chmod((tree + "/a/locked").c_str(), 0), 0);

    EXPECT_TRUE(fs_remove_tree(tree.c_str(), true));
    EXPECT_FALSE(fs_lstat(tree.c_str()));
    EXPECT_EQ(testkit::read_file(outside + "/keep"), "keep");

    // A link named directly goes itself.
    ASSERT_EQ(symlink(outside.c_str(), dir.sub("direct").c_str()), 0);
    EXPECT_TRUE(fs_remove_tree(dir.sub("direct").c_str(), true));
    EXPECT_TRUE(fs_stat((outside + "/keep").c_str()));

    errno = 0;
    EXPECT_FALSE(fs_remove_tree(dir.sub("missing").c_str(), false));
    EXPECT_EQ(errno, ENOENT);
}

TEST(FsStatus, KindsTimesAndLinks) {
    TempDir dir;
    std::string file = dir.sub("f");
    write_file(file, "hello");
    // The target is the relative name f, resolved in the link's own directory; fs_readlink must
    // return that text as it stands.
    ASSERT_EQ(symlink("f", dir.sub("l").c_str()), 0);

    auto st = fs_stat(file.c_str());
    ASSERT_TRUE(st);
    EXPECT_EQ(fs_kind(*st), FsKind::File);
    EXPECT_EQ(st->size, 5);
    EXPECT_EQ(st->uid, getuid());
    // A stat here would follow the link to f and answer File.
    EXPECT_EQ(fs_kind(*fs_lstat(dir.sub("l").c_str())), FsKind::Link);
    EXPECT_EQ(fs_kind(*fs_stat(dir.path().c_str())), FsKind::Dir);
    EXPECT_EQ(fs_kind(*fs_stat("/dev/null")), FsKind::Other);
    EXPECT_EQ(fs_readlink(dir.sub("l").c_str()).value_or("?"), "f");
    EXPECT_FALSE(fs_readlink(file.c_str()));

    // The access time comes first, then the modification time. 3000000000 is above 2147483647, the
    // largest signed 32-bit value, while 2000000000 is below it.
    EXPECT_TRUE(fs_utime(file.c_str(), 3000000000LL, 2000000000));
    st = fs_stat(file.c_str());
    EXPECT_EQ(st->atime, 3000000000LL);  // past 2038: times are 64-bit here
    EXPECT_EQ(st->mtime, 2000000000);

    EXPECT_TRUE(fs_rename(file.c_str(), dir.sub("g").c_str()));
    EXPECT_FALSE(fs_access(file.c_str(), F_OK));
    EXPECT_TRUE(fs_access(dir.sub("g").c_str(), R_OK));
    // Since f is now called g, the link dangles, and a call that followed it would fail. An owner
    // of -1 means unchanged, and setting one's own group needs no privilege.
    EXPECT_TRUE(fs_lchown(dir.sub("l").c_str(), static_cast<uid_t>(-1), getgid()));
}

TEST(FsStatus, MkdirHonoursTheUmask) {
    TempDir dir;
    // The old umask returns before the assertion, because a failed ASSERT leaves the test at once.
    // 0777 without the bits of 027 is 0750.
    mode_t old = umask(027);
    bool made = fs_mkdir(dir.sub("d").c_str(), 0777);
    umask(old);
    ASSERT_TRUE(made);
    EXPECT_EQ(fs_stat(dir.sub("d").c_str())->mode & 0777, 0750u);
    errno = 0;
    EXPECT_FALSE(fs_mkdir(dir.sub("d").c_str(), 0700));
    EXPECT_EQ(errno, EEXIST);
}

TEST(FsUsers, HomesAndNames) {
    auto mine = fs_home_of_uid(getuid());
    ASSERT_TRUE(mine);
    auto name = fs_user_name(getuid());
    ASSERT_TRUE(name);
    EXPECT_EQ(fs_home_of(name->c_str()), mine);
    errno = 0;
    EXPECT_FALSE(fs_home_of("no-such-user-kiv"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fs_home_of(""));
    {
        testkit::ScopedEnv home("HOME", "/elsewhere");
        EXPECT_EQ(fs_home_current().value_or("?"), "/elsewhere");
    }
    // An empty HOME counts as unset, so the home found by uid is the answer. The block above has
    // ended, so its own value is already undone.
    testkit::ScopedEnv home("HOME", "");
    EXPECT_EQ(fs_home_current(), mine);
}

TEST(FsTemp, PrivateDirectoryIsClosedAgain) {
    auto dir = fs_private_temp_dir();
    ASSERT_TRUE(dir);
    // Opens the directory to others on purpose: the second call must return the same path with the
    // mode set back, not make another directory.
    ASSERT_EQ(chmod(dir->c_str(), 0755), 0);
    EXPECT_EQ(fs_private_temp_dir(), dir);
    auto st = fs_lstat(dir->c_str());
    EXPECT_EQ(st->mode & 0777, 0700u);
    EXPECT_EQ(st->uid, getuid());
}

TEST(FsNames, HiddenIsALeadingDot) {
    // Only the exact names "." and ".." are excepted, so "..x" is hidden. The empty name has no
    // first character to look at.
    struct Case {
        std::string_view name;
        bool hidden;
    } cases[] = {{".x", true},  {"..x", true}, {".", false},
                 {"..", false}, {"x.", false}, {"", false}};
    for (const Case& c : cases) EXPECT_EQ(fs_is_hidden_name(c.name), c.hidden) << c.name;
}

TEST(FsVolume, LocalIsJudgedAtTheNearestExistingParent) {
    TempDir dir;
    EXPECT_TRUE(fs_is_local(dir.path().c_str()));
    EXPECT_TRUE(fs_is_local(dir.sub("not/yet/made").c_str()));
    write_file(dir.sub("file"), "");
    // The parent here is a regular file, so the system reports ENOTDIR instead of ENOENT; the
    // climb must go on for both.
    EXPECT_TRUE(fs_is_local(dir.sub("file/below").c_str()));
    // These two answers depend on the machine: the working directory and the root must lie on
    // local volumes.
    EXPECT_TRUE(fs_is_local("relative/missing"));
    EXPECT_TRUE(fs_is_local("/"));
}

TEST(FsCwd, ChangesAndReports) {
    TempDir dir;
    auto old = fs_getcwd();
    ASSERT_TRUE(old);
    ASSERT_TRUE(fs_chdir(dir.path().c_str()));
    EXPECT_EQ(fs_getcwd().value_or("?"), dir.path());
    // Going back before dir is destroyed keeps later tests, and their relative paths, out of a
    // removed directory.
    ASSERT_TRUE(fs_chdir(old->c_str()));
    errno = 0;
    EXPECT_FALSE(fs_chdir(dir.sub("missing").c_str()));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
