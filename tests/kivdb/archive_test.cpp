// The archive helpers that need no server: pipelines judged stage by stage,
// the member lists, the dump's tar header, and BKINFO written and read back.
#include "kivdb/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/env.h"
#include "base/path.h"
#include "dbutil/dbuproc.h"
#include "kivdb/backup_stream.h"
#include "platform/process.h"
#include "testkit.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(KivdbPipeline, EveryStageCounts) {
    testkit::TempDir dir;
    std::string out = Path_AddName(dir.path(), "out");
    struct Case {
        std::vector<std::vector<std::string>> stages;
        bool ok;
        const char* text;
    } cases[] = {
        {{{"/bin/echo", "data"}, {"/bin/cat"}}, true, "data\n"},
        // A failed first stage with a healthy last one is a failed pipeline.
        {{{"/bin/sh", "-c", "echo part; exit 3"}, {"/bin/cat"}}, false, "part\n"},
        {{{"/bin/echo", "data"}, {"/bin/sh", "-c", "cat; exit 1"}}, false, "data\n"},
        {{{"/bin/sh", "-c", "kill -TERM $$"}, {"/bin/cat"}}, false, ""},
        {{{"/no/such/program"}, {"/bin/cat"}}, false, ""},
    };
    for (const auto& c : cases) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        testkit::CaptureFd err(2);
        bool ok = dbu_run_pipeline(c.stages, -1, fd, "pack");
        std::string text = err.finish();
        ::close(fd);
        EXPECT_EQ(ok, c.ok) << c.stages[0].back();
        EXPECT_EQ(slurp(out), c.text) << c.stages[0].back();
        if (!c.ok) {
            EXPECT_NE(text.find("ERROR:"), std::string::npos) << text;
        }
    }
}

TEST(KivdbMembers, OnlyWhatExistsInListOrder) {
    testkit::TempDir dir;
    ASSERT_TRUE(Path_Create(Path_AddName(dir.path(), "pt"), 0700));
    std::ofstream(Path_AddName(dir.path(), "BKINFO")) << "x";
    std::ofstream(Path_AddName(dir.path(), "DBdump")) << "x";
    auto all = kivdb_build_file_list(dir.path(), kivdb_backup_members(false), "backup");
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<std::string>{"BKINFO", "DBdump", "pt"}));
    auto bare = kivdb_build_file_list(dir.path(), kivdb_backup_members(true), "backup");
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, (std::vector<std::string>{"BKINFO", "DBdump"}));
}

// The dump's tar header as the system's archiver reads it: name, size and
// checksum right in octal, and in base 256 beyond the octal field.
TEST(KivdbTarHeader, ReadByTheArchiver) {
    testkit::TempDir dir;
    std::string file = Path_AddName(dir.path(), "one.tar");
    for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{77}, std::uint64_t{077777777777},
                               std::uint64_t{1} << 34}) {
        SCOPED_TRACE(size);
        std::string tar = kivdb_tar_file_header("DBdump", size, 1700000000);
        ASSERT_EQ(tar.size(), 512u);
        bool whole = size < 512;
        if (whole)
            tar += std::string(size, 'd') + std::string(512 - size, '\0') + std::string(1024, '\0');
        testkit::write_file(file, tar);
        int status = -1;
        auto listing = plat_run_capture({"bsdtar", "tvf", file}, &status);
        ASSERT_TRUE(listing);
        EXPECT_NE(listing->find(" " + std::to_string(size) + " "), std::string::npos) << *listing;
        EXPECT_NE(listing->find("DBdump"), std::string::npos) << *listing;
        if (whole) {
            EXPECT_EQ(status, 0) << *listing;
            auto content = plat_run_capture({"bsdtar", "xOf", file, "DBdump"}, &status);
            EXPECT_EQ(content.value_or("?"), std::string(size, 'd'));
        }
    }
}

TEST(KivdbBkinfo, WrittenAndReadBack) {
    testkit::TempDir dir;
    KivdbBackupInfo info{"1.0", "WINDOWS_NT", "kestrion", "srv1", "host1", "/srv/db 1", true, ""};
    ASSERT_TRUE(kivdb_write_bkinfo(dir.path(), info));
    std::string file = Path_AddName(dir.path(), "BKINFO");
    EXPECT_EQ(slurp(file),
              "BK_VERSION=1.0\nBK_PLATFORM=WINDOWS_NT\nBK_DATABASE=kestrion\nBK_DBSERVERNAME=srv1\n"
              "BK_HOSTNAME=host1\nBK_DBPATH=/srv/db 1\nBK_NO_FILES=Yes\n"
              "BK_FORMAT=platform_independent\n");
    testkit::CaptureFd out(1);
    ASSERT_TRUE(kivdb_restore_read_bkinfo(file, true));
    std::string shown = out.finish();
    EXPECT_NE(shown.find("Server:        srv1\n"), std::string::npos) << shown;
    EXPECT_EQ(Env_Get("BK_FORMAT").value_or(""), "platform_independent");

    // Every key is required.
    std::ofstream(file) << "BK_VERSION=1.0\nBK_PLATFORM=WINDOWS_NT\n";
    testkit::CaptureFd err(2);
    EXPECT_FALSE(kivdb_restore_read_bkinfo(file, false));
    std::string text = err.finish();
    EXPECT_NE(text.find("Could not find BK_DATABASE in"), std::string::npos) << text;
}

}  // namespace
