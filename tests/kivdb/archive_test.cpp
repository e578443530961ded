// The archive helpers that need no server: pipelines judged stage by stage,
// the member lists, and BKINFO written and read back.
#include "kivdb/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/env.h"
#include "base/path.h"
#include "dbutil/dbuproc.h"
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
