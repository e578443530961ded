// The server's tools, run as programs of the home.
#include <sys/wait.h>

#include "kst_fixture.h"

using namespace kst_test;

namespace {

// One finished run of a tool: code is its exit status, or -1 if it did not exit by itself, and out
// is the output captured from it.
struct Result {
    int code;
    std::string out;
};

// The first word names the tool and is replaced by its path under KST_TOOL_DIR, so argv must not
// be empty. It is passed by value, which leaves the caller's words alone. A signal's end gives -1,
// which no real exit status (0 to 255) can equal.
Result tool(std::vector<std::string> argv) {
    argv[0] = std::string(KST_TOOL_DIR) + "/" + argv[0];
    int status = 0;
    auto out = plat_run_capture(argv, &status);
    EXPECT_TRUE(out) << argv[0];
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out.value_or("")};
}

bool has(const Result& r, const char* text) {
    return r.out.find(text) != std::string::npos;
}

}  // namespace

TEST(Tools, ModesThroughTheirOwnWords) {
    testkit::TempDir home;
    testkit::ScopedEnv env_home("KIV_HOME", home.path().c_str());
    testkit::ScopedEnv env_server("KESTRIONSERVER", "Srv_T");

    Result r = tool({"kdstat", "-"});
    EXPECT_EQ(r.code, 255);
    EXPECT_TRUE(has(r, "not initialized")) << r.out;
    EXPECT_EQ(tool({"kdinit"}).code, 1);  // nothing to start yet

    EXPECT_EQ(tool({"kdinit", "-ivy"}).code, 0);
    EXPECT_TRUE(has(tool({"kdstat", "-"}), "On-Line"));
    EXPECT_EQ(tool({"kdmode", "-uy"}).code, 0);
    EXPECT_TRUE(has(tool({"kdstat", "-"}), "Quiescent"));
    r = tool({"kdmode", "-my"});
    EXPECT_EQ(r.code, 0) << r.out;
    // The server left quiescent mode with the call before, so the same words now fail.
    r = tool({"kdmode", "-my"});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(has(r, "System not quiescent")) << r.out;
    EXPECT_EQ(tool({"kdmode", "-ky"}).code, 0);
    r = tool({"kdstat", "-"});
    EXPECT_TRUE(has(r, "not initialized")) << r.out;
    EXPECT_EQ(tool({"kdmode", "-my"}).code, 255);
    // Starting again keeps the databases.
    EXPECT_EQ(tool({"kdinit", "-s"}).code, 0);
    // A start with -s ends in quiescent mode, not on-line, which is why the kdmode -my below
    // succeeds again.
    EXPECT_TRUE(has(tool({"kdstat", "-"}), "Quiescent"));
    EXPECT_EQ(tool({"kdmode", "-my"}).code, 0);
    // The environment says Srv_T, but the server is looked up here in lower case.
    EXPECT_EQ(kst::db_list("srv_t").size(), 4u);
    EXPECT_EQ(tool({"kdmode", "-q"}).code, 1);
}

TEST_F(ServerTest, StatusListsSessionsAndDbspaces) {
    Result r =
        tool({"kdspaces", "-c", "-d", "kiv", "-p", home.sub("chunk1"), "-o", "0", "-s", "40960"});
    EXPECT_EQ(r.code, 0) << r.out;
    r = tool({"kdstat", "-d"});
    EXPECT_TRUE(has(r, "kiv")) << r.out;
    EXPECT_TRUE(has(r, "40960")) << r.out;
    EXPECT_EQ(tool({"kdspaces", "-c", "-d", "kiv"}).code, 1);  // exists already
    ASSERT_TRUE(sqlrt_exec_immediate("create database proj2 in kiv"));
    // The space was made with chunk1 as its path, so a database created in kiv must have its file
    // under that path.
    EXPECT_TRUE(kst::db_find_file("tsrv", "proj2")->starts_with(home.sub("chunk1")));

    // The user name is set before the open, and the session is then listed under it.
    ASSERT_TRUE(sqlrt_putenv("WIN32USER=kiv_root"));
    ASSERT_TRUE(sqlrt_open_database("proj1"));
    r = tool({"kdstat", "-u"});
    EXPECT_TRUE(has(r, " kiv_root ")) << r.out;
    EXPECT_TRUE(has(r, "1 active")) << r.out;
}

TEST_F(ServerTest, RuntimeSettingsStayOutOfChildren) {
    ASSERT_TRUE(sqlrt_putenv("WIN32PASS=secret"));
    EXPECT_EQ(sqlrt_getenv("WIN32PASS"), "secret");
    int status = 0;
    // The child prints the environment it was given, so a setting that leaked out of the runtime
    // would show up in its output.
    auto out = plat_run_capture({"/usr/bin/env"}, &status);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->find("WIN32PASS"), std::string::npos);
    EXPECT_FALSE(sqlrt_putenv("novalue"));
}
