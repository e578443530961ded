#include "platform/secure.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/users.h"
#include "testkit.h"

namespace {

using testkit::TempDir;

mode_t mode_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A tree with a file, a subdirectory and a link that leads out of it.
struct Tree {
    TempDir dir;
    std::string root = dir.sub("tree");
    std::string outside = dir.sub("outside");
    Tree() {
        mkdir(root.c_str(), 0777);
        mkdir((root + "/sub").c_str(), 0777);
        testkit::write_file(root + "/sub/f", "x");
        testkit::write_file(outside, "o");
        chmod(root.c_str(), 0777);
        chmod((root + "/sub").c_str(), 0777);
        chmod((root + "/sub/f").c_str(), 0666);
        chmod(outside.c_str(), 0666);
        symlink(outside.c_str(), (root + "/sub/link").c_str());
    }
};

TEST(Secure, SecuringTakesTheRightsOfOthersAndOfTheGroupUnlessKept) {
    Tree t;
    std::string f = t.root + "/sub/f";
    EXPECT_FALSE(sc_is_secure(f.c_str(), false));
    ASSERT_TRUE(sc_make_secure(f.c_str(), true, false));
    EXPECT_EQ(mode_of(f), 0660u);
    EXPECT_TRUE(sc_is_secure(f.c_str(), true));
    EXPECT_FALSE(sc_is_secure(f.c_str(), false));
    ASSERT_TRUE(sc_make_secure(f.c_str(), false, false));
    EXPECT_EQ(mode_of(f), 0600u);
    EXPECT_TRUE(sc_is_secure(f.c_str(), false));
    // Only the object named changes without tree.
    EXPECT_EQ(mode_of(t.root), 0777u);

    ASSERT_TRUE(sc_make_unsecure(f.c_str()));
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(mode_of(f), 0600u | (0066u & ~mask));
}

TEST(Secure, TreeWalksPassLinksByAndRefuseALinkNamedDirectly) {
    Tree t;
    ASSERT_TRUE(sc_make_secure(t.root.c_str(), false, true));
    EXPECT_EQ(mode_of(t.root), 0700u);
    EXPECT_EQ(mode_of(t.root + "/sub"), 0700u);
    EXPECT_EQ(mode_of(t.root + "/sub/f"), 0600u);
    EXPECT_EQ(mode_of(t.outside), 0666u);

    errno = 0;
    EXPECT_FALSE(sc_make_secure((t.root + "/sub/link").c_str(), false, false));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(sc_is_secure((t.root + "/sub/link").c_str(), false));
    EXPECT_FALSE(sc_add_access((t.root + "/sub/link").c_str(), {ScGrantee::User, geteuid()},
                               SC_ACCESS_FULL, false));
    EXPECT_EQ(mode_of(t.outside), 0666u);
    errno = 0;
    EXPECT_FALSE(sc_make_secure(t.dir.sub("missing").c_str(), false, true));
    EXPECT_EQ(errno, ENOENT);
}

TEST(Secure, GrantsGoThroughTheOwnersOrTheGroupsBits) {
    Tree t;
    ASSERT_TRUE(sc_make_secure(t.root.c_str(), false, true));
    std::string f = t.root + "/sub/f";
    ASSERT_EQ(chmod(f.c_str(), 0), 0);
    ASSERT_TRUE(sc_add_access(f.c_str(), {ScGrantee::User, geteuid()}, SC_ACCESS_READ, false));
    EXPECT_EQ(mode_of(f), 0400u);
    ASSERT_TRUE(sc_add_access(f.c_str(), {ScGrantee::User, geteuid()}, SC_ACCESS_CHANGE, false));
    EXPECT_EQ(mode_of(f), 0600u);

    // Another user can't be named by the owner's bits.
    errno = 0;
    EXPECT_FALSE(sc_add_access(f.c_str(), {ScGrantee::User, geteuid() + 1}, SC_ACCESS_READ, false));
    EXPECT_EQ(errno, ENOTSUP);

    // The process's own group: reading on the tree gives search on directories.
    gid_t gid = getegid();
    ASSERT_TRUE(sc_add_access(t.root.c_str(), {ScGrantee::Group, gid}, SC_ACCESS_READ, true));
    EXPECT_EQ(mode_of(t.root), 0750u);
    EXPECT_EQ(mode_of(t.root + "/sub"), 0750u);
    EXPECT_EQ(mode_of(f), 0640u);
    EXPECT_EQ(mode_of(t.outside), 0666u);

    if (geteuid() != 0) return;
    // A new group takes the place of the old one and of its rights.
    ASSERT_EQ(chmod(f.c_str(), 0670), 0);
    ASSERT_TRUE(sc_add_access(f.c_str(), {ScGrantee::Group, 4242}, SC_ACCESS_READ, false));
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 4242u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(Secure, OwnersChangeOnlyAsTheSuperuserAllows) {
    Tree t;
    EXPECT_TRUE(sc_set_owner(t.root.c_str(), geteuid(), true));
    if (geteuid() != 0) {
        errno = 0;
        EXPECT_FALSE(sc_set_owner(t.root.c_str(), geteuid() + 1, false));
        EXPECT_EQ(errno, EPERM);
        return;
    }
    ASSERT_TRUE(sc_set_owner(t.root.c_str(), 4321, true));
    struct stat st;
    for (const char* p : {"", "/sub", "/sub/f"}) {
        ASSERT_EQ(lstat((t.root + p).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4321u) << p;
    }
    ASSERT_EQ(lstat((t.root + "/sub/link").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(stat(t.outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST(Secure, AccountNamesResolveToSystemUsersGroupsOrTheProcess) {
    TempDir state;
    ASSERT_TRUE(users_add(state.path(), "kivadmin", "pw", {"kivgroup"}));
    passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);

    auto user = sc_grantee(state.path(), pw->pw_name);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->cls, ScGrantee::User);
    EXPECT_EQ(user->id, geteuid());

    // A system group that is not also a user's name.
    setgrent();
    while (group* gr = getgrent()) {
        if (getpwnam(gr->gr_name)) continue;
        auto g = sc_grantee(state.path(), gr->gr_name);
        ASSERT_TRUE(g) << gr->gr_name;
        EXPECT_EQ(g->cls, ScGrantee::Group);
        EXPECT_EQ(g->id, gr->gr_gid);
        break;
    }
    endgrent();

    for (const char* name : {"kivadmin", "KIVGROUP"}) {
        auto home = sc_grantee(state.path(), name);
        ASSERT_TRUE(home) << name;
        EXPECT_EQ(home->cls, ScGrantee::User);
        EXPECT_EQ(home->id, geteuid());
    }
    errno = 0;
    EXPECT_FALSE(sc_grantee(state.path(), "nobody-known-here"));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
