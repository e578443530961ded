// The unix module: descriptors opened with Taqen's flag values, reads and
// writes that report what really happened, file and directory calls with
// their mixed result conventions, and the fixed answers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "bind_call.h"
#include "testkit.h"

namespace {

using bindtest::call;
using bindtest::I;
using bindtest::ival;
using bindtest::S;
using bindtest::sval;
using testkit::TempDir;

// Taqen's open flags.
constexpr int kWrOnly = 1, kRdWr = 2, kAppend = 8, kCreat = 0x100, kTrunc = 0x200, kExcl = 0x400,
              kBinary = 0x8000;

TEST(UnixOpen, TaqenFlagsAreTranslated) {
    TempDir dir;
    std::string f = dir.sub("f");
    int fd = ival("unix:Unix_open", {S(f), I(kWrOnly | kCreat | kTrunc | kBinary), I(0640)});
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_WRONLY);
    EXPECT_EQ(ival("unix:Unix_write", {I(fd), S("abc")}), 1);
    EXPECT_EQ(ival("unix:Unix_close", {I(fd)}), 1);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~umask(umask(0)));

    fd = ival("unix:Unix_open", {S(f), I(kWrOnly | kAppend), I(0)});
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ival("unix:Unix_write", {I(fd), S("de")}), 1);
    EXPECT_EQ(ival("unix:Unix_write", {I(fd), S("")}), 0);  // no byte written
    EXPECT_EQ(ival("unix:Unix_close", {I(fd)}), 1);
    EXPECT_EQ(testkit::read_file(f), "abcde");

    // Exclusive creation of an existing file, a missing file without
    // creation, an unknown flag and the unused access mode 3 all fail.
    EXPECT_EQ(ival("unix:Unix_open", {S(f), I(kRdWr | kCreat | kExcl), I(0600)}), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ival("unix:Unix_open", {S(dir.sub("none")), I(0), I(0)}), -1);
    EXPECT_EQ(ival("unix:Unix_open", {S(f), I(0x10000), I(0)}), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ival("unix:Unix_open", {S(f), I(3), I(0)}), -1);
    EXPECT_EQ(testkit::read_file(f), "abcde");
}

TEST(UnixRead, CountsAndEnds) {
    TempDir dir;
    std::string f = dir.sub("f");
    testkit::write_file(f, std::string(3000, 'x'));
    int fd = ival("unix:Unix_open", {S(f), I(0), I(0)});
    ASSERT_GE(fd, 0);
    // A count of 0 or less reads nothing and touches no buffer.
    EXPECT_EQ(sval("unix:Unix_read", {I(fd), I(-5)}), "");
    EXPECT_EQ(sval("unix:Unix_read", {I(fd), I(-2147483647 - 1)}), "");
    EXPECT_EQ(sval("unix:Unix_read", {I(fd), I(0)}), "");
    EXPECT_EQ(sval("unix:Unix_read", {I(fd), I(10)}), std::string(10, 'x'));
    EXPECT_EQ(sval("unix:Unix_read", {I(fd), I(5000)}), std::string(2990, 'x'));
    EXPECT_EQ(sval("unix:Unix_read", {I(fd), I(5000)}), "");
    EXPECT_EQ(ival("unix:Unix_close", {I(fd)}), 1);

    // Text ends at the first NUL byte.
    testkit::write_file(f, std::string("ab\0cd", 5));
    fd = ival("unix:Unix_open", {S(f), I(0), I(0)});
    EXPECT_EQ(sval("unix:Unix_read", {I(fd), I(100)}), "ab");
    EXPECT_EQ(ival("unix:Unix_close", {I(fd)}), 1);
}

TEST(UnixDescriptors, StaleAndMadeUpDescriptorsFailTheCall) {
    TempDir dir;
    int fd = ival("unix:Unix_open", {S(dir.sub("f")), I(kRdWr | kCreat), I(0600)});
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ival("unix:Unix_close", {I(fd)}), 1);
    for (int bad : {fd, -1, 1 << 20}) {
        EXPECT_EQ(ival("unix:Unix_close", {I(bad)}), 0) << bad;
        EXPECT_EQ(sval("unix:Unix_read", {I(bad), I(10)}), "") << bad;
        EXPECT_EQ(ival("unix:Unix_write", {I(bad), S("x")}), 0) << bad;
        EXPECT_EQ(ival("unix:Unix_write", {I(bad), S("")}), 0) << bad;
    }
}

TEST(UnixWrite, OnlyAWholeWriteIsSuccess) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // A full pipe that nobody reads takes only part of a large text.
    ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    std::string big(1 << 20, 'y');
    EXPECT_EQ(ival("unix:Unix_write", {I(p[1]), S(big)}), 0);
    close(p[0]);
    close(p[1]);

    // With a reader the pipe takes it all, in many pieces.
    ASSERT_EQ(pipe(p), 0);
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    EXPECT_EQ(ival("unix:Unix_write", {I(p[1]), S(big)}), 1);
    close(p[1]);
    reader.join();
    close(p[0]);
    EXPECT_EQ(got.size(), big.size());
}

TEST(UnixFiles, ResultConventions) {
    TempDir dir;
    std::string d = dir.sub("d"), none = dir.sub("none");
    EXPECT_EQ(ival("unix:Unix_mkdir", {S(d), I(0755)}), 1);
    EXPECT_EQ(ival("unix:Unix_mkdir", {S(d), I(0755)}), 0);
    testkit::write_file(d + "/f", "x");
    EXPECT_EQ(ival("unix:Unix_rmdir", {S(d)}), 0);  // not empty
    EXPECT_EQ(ival("unix:Unix_utime", {S(d + "/f"), I(100), I(200)}), 1);
    struct stat st;
    ASSERT_EQ(stat((d + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 100);
    EXPECT_EQ(st.st_mtime, 200);
    EXPECT_EQ(ival("unix:Unix_chmod", {S(d + "/f"), I(0600)}), 1);
    EXPECT_EQ(ival("unix:Unix_lstat", {S(d + "/f")}), S_IFREG | 0600);
    EXPECT_EQ(ival("unix:Unix_rename", {S(d + "/f"), S(d + "/g")}), 1);

    // chgrp and access answer 0 / -1; chmod and lstat 1 / 0.
    EXPECT_EQ(ival("unix:Unix_chgrp", {S(none), I(static_cast<int>(getgid()))}), -1);
    EXPECT_EQ(ival("unix:Unix_chgrp", {S(d + "/g"), I(static_cast<int>(getgid()))}), 0);
    EXPECT_EQ(ival("unix:Unix_chmod", {S(none), I(0600)}), 0);
    EXPECT_EQ(ival("unix:Unix_access", {S(d), I(0)}), 0);
    EXPECT_EQ(ival("unix:Unix_access", {S(d), I(4 | 2 | 1)}), 0);
    EXPECT_EQ(ival("unix:Unix_access", {S(none), I(0)}), -1);
    EXPECT_EQ(ival("unix:Unix_lstat", {S(none)}), 0);

    // Links: read, never followed by lstat; making one is not a thing.
    ASSERT_EQ(symlink("target/of/link", dir.sub("l").c_str()), 0);
    EXPECT_EQ(sval("unix:Unix_readlink", {S(dir.sub("l"))}), "target/of/link");
    EXPECT_EQ(sval("unix:Unix_readlink", {S(d)}), "");
    EXPECT_EQ(ival("unix:Unix_lstat", {S(dir.sub("l"))}) & S_IFMT, S_IFLNK);
    std::string longtarget(600, 't');
    ASSERT_EQ(symlink(longtarget.c_str(), dir.sub("long").c_str()), 0);
    EXPECT_EQ(sval("unix:Unix_readlink", {S(dir.sub("long"))}), longtarget.substr(0, 511));

    // unlink removes a whole tree, and a link without its target.
    EXPECT_EQ(ival("unix:Unix_unlink", {S(dir.sub("l"))}), 1);
    EXPECT_EQ(ival("unix:Unix_unlink", {S(d)}), 1);
    EXPECT_NE(access(d.c_str(), F_OK), 0);
    EXPECT_EQ(ival("unix:Unix_unlink", {S(none)}), 0);

    std::string start = sval("clib:Clib_getcwd");
    EXPECT_EQ(ival("unix:Unix_chdir", {S(dir.path())}), 1);
    EXPECT_EQ(sval("clib:Clib_getcwd"), dir.path());
    EXPECT_EQ(ival("unix:Unix_chdir", {S(none)}), 0);
    ASSERT_EQ(chdir(start.c_str()), 0);
}

TEST(UnixProcess, IdsAndFixedAnswers) {
    EXPECT_EQ(ival("unix:Unix_getpid"), getpid());
    EXPECT_EQ(ival("unix:Unix_getuid"), static_cast<int>(getuid()));
    EXPECT_EQ(ival("unix:Unix_geteuid"), static_cast<int>(geteuid()));
    EXPECT_EQ(sval("unix:Unix_whoami"), sval("clib:Clib_getosuser"));
    EXPECT_FALSE(sval("unix:Unix_whoami").empty());

    TempDir dir;
    testkit::write_file(dir.sub("f"), "x");
    // kill never signals anyone, not even this process.
    EXPECT_EQ(ival("unix:Unix_kill", {I(getpid()), I(9)}), 0);
    EXPECT_EQ(ival("unix:Unix_link", {S(dir.sub("f")), S(dir.sub("g"))}), 0);
    EXPECT_EQ(ival("unix:Unix_symlink", {S(dir.sub("f")), S(dir.sub("h"))}), 0);
    EXPECT_NE(access(dir.sub("g").c_str(), F_OK), 0);
    EXPECT_NE(access(dir.sub("h").c_str(), F_OK), 0);
    EXPECT_EQ(ival("unix:Unix_switch_files", {S("a"), S("b"), S("c"), I(0)}), -1);
    EXPECT_EQ(ival("unix:Unix_groupid", {S("wheel")}), 0);
    EXPECT_EQ(ival("unix:Unix_ingroup", {S("wheel")}), 1);
    EXPECT_EQ(ival("unix:Unix_get_fd_max"), -1);
    EXPECT_EQ(ival("unix:Unix_set_fd_limit", {I(4096)}), 1);
    // No trusted-host file of this private home names anyone.
    EXPECT_EQ(
        ival("unix:Unix_ruserok", {S("localhost"), I(0), S("nobody"), S(sval("unix:Unix_whoami"))}),
        0);
}

}  // namespace
