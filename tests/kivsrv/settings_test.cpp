// Creation settings: limits, default paths and refused paths.
#include <filesystem>

#include "kivsrv/srvcreate.h"
#include "srv_fixture.h"

TEST(Settings, ARootDirectoryAloneGivesEveryDefault) {
    testkit::TempDir dir;
    std::string file = dir.sub("settings");
    testkit::write_file(file, "# only the root\n  root_chunk_path " + dir.path() + "/\n");
    ServerConfig c;
    testkit::CaptureFd err(2);
    ASSERT_TRUE(SrvCreate_ReadConfigFile(file, c, true));
    std::string text = err.finish();
    EXPECT_NE(text.find("No temp chunk file path specified."), std::string::npos) << text;
    EXPECT_EQ(c.max_users, 40);
    EXPECT_EQ(c.root_chunk_mb, 60);
    EXPECT_EQ(c.temp_chunk_mb, 40);
    EXPECT_EQ(c.log_chunk_mb, 45);
    EXPECT_EQ(c.kiv_chunk_mb, 80);
    EXPECT_EQ(c.root_chunk_path, dir.path() + "/rootdbs.000");
    EXPECT_EQ(c.temp_chunk_path, dir.path() + "/tempdbs.000");
    EXPECT_EQ(c.log_chunk_path, dir.path() + "/log.000");
    EXPECT_EQ(c.kiv_chunk_path, dir.path() + "/kiv.000");
}

TEST(Settings, RefusedPaths) {
    testkit::TempDir dir;
    testkit::write_file(dir.sub("file"), "");
    struct Case {
        std::string root, temp;
        const char* message;
    } cases[] = {
        {"", "", "Bad chunk file path"},
        {"relative/root", "", "is not an absolute path"},
        {dir.sub("file") + "/x", "", "is not a directory"},
        {dir.sub("a"), dir.sub("a"), "is given for two dbspaces"},
        {dir.sub("a b"), "", "may not hold a blank"},
    };
    for (const auto& k : cases) {
        ServerConfig c;
        c.root_chunk_path = k.root;
        c.temp_chunk_path = k.temp;
        testkit::CaptureFd err(2);
        EXPECT_FALSE(SrvCreate_CheckConfig(c, false)) << k.root;
        std::string text = err.finish();
        EXPECT_NE(text.find(k.message), std::string::npos) << k.root << ": " << text;
    }
}
