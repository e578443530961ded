/*
 * Checks the names of the log files, the redirection of standard output and error into a log, and
 * the trace switch. Redirection changes the streams of the whole process, so redirect_and_write
 * runs in the child of a death test, which reports by exit code while the parent reads the log
 * back.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/process.h"
#include "testkit.h"

namespace {

const std::string kChild = KIV_TEST_CHILD;

TEST(Log, NamesTheLogsInTheHome) {
    testkit::ScopedEnv home("HOME", "/home/someone");
    struct Case {
        const char* given;
        const char* engine;
        std::string name;
    } cases[] = {
        {nullptr, "Primary", "/home/someone/kiv_eng.log"},
        {nullptr, "primary", "/home/someone/kiv_eng.log"},
        {nullptr, "PRIMARY", "/home/someone/kiv_eng.log"},
        {nullptr, "Secondary", "/home/someone/kiv_eng2.log"},
        {nullptr, "Primary2", "/home/someone/kiv_eng2.log"},
        {nullptr, "", "/home/someone/kiv_eng2.log"},
        {"", "Primary", "/home/someone/kiv_eng.log"},
        {"rel/my.log", "Primary", "rel/my.log"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(log_GetEngineLogName(c.given, c.engine), c.name) << c.engine;
    EXPECT_EQ(log_GetUiLogName(nullptr), "/home/someone/kiv_ui.log");
    EXPECT_EQ(log_GetUiLogName("/var/ui.log"), "/var/ui.log");
}

// Runs in a child process of the test, whose streams it takes over.
bool redirect_and_write(const std::string& path) {
    // Buffered input from the old standard input must not be read after.
    int fds[2];
    // Three bytes fit into the pipe's buffer, so this write does not block although nobody reads
    // yet.
    if (pipe(fds) != 0 || write(fds[1], "xyz", 3) != 3) return false;
    close(fds[1]);
    dup2(fds[0], 0);
    close(fds[0]);
    // Reading one character makes stdio buffer all three, so "yz" is still waiting in stdin; the
    // EOF check further down passes only if that rest is gone.
    if (std::fgetc(stdin) != 'x') return false;

    if (!log_Redirect(path.c_str())) return false;
    std::printf("own output\n");
    // Without this flush the text could reach the file after the error line and the child's
    // output, and the order the parent compares would change.
    std::fflush(stdout);
    std::fprintf(stderr, "own error\n");
    int status = Process_Run(
        Process_MakeCommand("", kChild, {"out", "child output\n", "err", "child error\n", "cat"}));
    if (std::fgetc(stdin) != EOF) return false;
    std::printf("done\n");
    std::fflush(stdout);
    return status == 0;
}

TEST(LogDeathTest, RedirectAppendsBothStreamsAndChildrenFollow) {
    testkit::TempDir dir;
    const std::string path = dir.sub("kiv_eng.log");
    testkit::write_file(path, "earlier session\n");
    // _Exit skips the flushing of stdio, which is why "done" is flushed by hand.
    EXPECT_EXIT(std::_Exit(redirect_and_write(path) ? 0 : 1), testing::ExitedWithCode(0), "");
    EXPECT_EQ(testkit::read_file(path),
              "earlier session\nown output\nown error\nchild output\nchild error\ndone\n");
}

TEST(Log, RedirectFailsWithoutTouchingTheStreams) {
    testkit::TempDir dir;
    EXPECT_FALSE(log_Redirect(dir.sub("missing/x.log").c_str()));
    EXPECT_FALSE(log_Redirect(nullptr));
    EXPECT_FALSE(log_RedirectUi(dir.sub("missing/ui.log").c_str()));
}

TEST(Log, TraceSwitchReachesLaterChildren) {
    testkit::ScopedEnv trace("KIV_TRACE", nullptr);
    EXPECT_TRUE(log_SetTrace("3"));
    // Null succeeds and leaves the value alone: the child below still sees "3".
    EXPECT_TRUE(log_SetTrace(nullptr));
    EXPECT_EQ(Process_RunCapture(Process_MakeCommand("", kChild, {"env", "KIV_TRACE"})), "3");
}

}  // namespace
