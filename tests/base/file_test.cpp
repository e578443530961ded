#include "base/file.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "base/filesys.h"
#include "testkit.h"

namespace {

using testkit::TempDir;

TEST(FileStat, SizesBeyondFourGigabytes) {
    TempDir dir;
    std::string big = dir.sub("big");
    int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::int64_t size = (5LL << 30) + 3;  // sparse: takes no space
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);

    EXPECT_EQ(f64_filesize(big), size);
    EXPECT_EQ(f64_stat(big)->size, size);
    errno = 0;
    EXPECT_EQ(util_file_size(big), -1);
    EXPECT_EQ(errno, EOVERFLOW);

    testkit::write_file(dir.sub("small"), "12345");
    EXPECT_EQ(util_file_size(dir.sub("small")), 5);
    EXPECT_EQ(f64_filesize(dir.sub("missing")), -1);
    EXPECT_EQ(util_file_size(dir.sub("missing")), -1);
    EXPECT_FALSE(f64_stat(dir.sub("missing")));
}

TEST(FileStat, LstatSeesTheLinkItself) {
    TempDir dir;
    testkit::write_file(dir.sub("target"), "abc");
    ASSERT_EQ(symlink(dir.sub("target").c_str(), dir.sub("link").c_str()), 0);
    EXPECT_EQ(fs_kind(*f64_stat(dir.sub("link"))), FsKind::File);
    EXPECT_EQ(fs_kind(*f64_lstat(dir.sub("link"))), FsKind::Link);
}

TEST(FileOpen, DescriptorIsClosedOnExec) {
    TempDir dir;
    for (const char* mode : {"w", "r", "a+e"}) {
        std::FILE* f = f64_fopen(dir.sub("f"), mode);
        ASSERT_NE(f, nullptr) << mode;
        EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC) << mode;
        std::fclose(f);
    }
    EXPECT_EQ(f64_fopen(dir.sub("missing"), "r"), nullptr);
}

TEST(FileSys, MakeSecureDirCreatesAPrivateDirectory) {
    TempDir dir;
    std::string sub = dir.sub("secure");
    EXPECT_TRUE(FileSys_MakeSecureDir(sub.c_str(), 0));
    struct stat st;
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_TRUE(FileSys_IsDirSecure(sub.c_str(), 0));

    testkit::CaptureFd out(1);
    errno = 0;
    EXPECT_FALSE(FileSys_MakeSecureDir(sub.c_str(), 0));
    int err = errno;
    EXPECT_EQ(out.finish(), "CreateDirectory failed (" + std::to_string(EEXIST) + ").\n");
    EXPECT_EQ(err, EEXIST);
}

TEST(FileSys, FilesAreSecuredAndOpenedAgain) {
    TempDir dir;
    std::string file = dir.sub("f");
    testkit::write_file(file, "x");
    mode_t old = umask(022);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    EXPECT_FALSE(FileSys_IsFileSecure(file.c_str(), 0));
    EXPECT_TRUE(FileSys_MakeFileSecure(file.c_str(), 0));
    EXPECT_TRUE(FileSys_IsFileSecure(file.c_str(), 0));
    EXPECT_TRUE(FileSys_MakeUnsecure(file.c_str()));
    EXPECT_FALSE(FileSys_IsFileSecure(file.c_str(), 0));
    umask(old);
}

}  // namespace
