#include "base/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

using Args = std::vector<std::string>;

const std::string kChild = KIV_TEST_CHILD;

// The command line that runs the child program with these steps.
std::string child(const Args& steps) {
    return Process_MakeCommand("", kChild, steps);
}

// The arguments the child received, from its "args" step.
Args received(const std::string& text) {
    Args words;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        words.push_back(text.substr(start, end - start));
    return words;
}

TEST(ProcessMakeCommand, JoinsTheProgramAndQuotesEachPart) {
    EXPECT_EQ(Process_MakeCommand("/opt/Program Files/x", "y.exe", {"a\"b"}),
              "\"/opt/Program Files/x/y.exe\" a\\\"b");
    EXPECT_EQ(Process_MakeCommand("", "prog", {"plain", "", "two words", "end\\"}),
              "prog plain \"\" \"two words\" end\\");
    EXPECT_EQ(Process_MakeCommand("/usr//bin/", "tool", {}), "/usr/bin/tool");
}

TEST(ProcessMakeCommand, AChildReceivesExactlyTheArguments) {
    const Args awkward = {
        "",        " ",     "a b",     "tab\there", "\"",       "a\"b",           "say \"hi\"",
        "x\\",     "a b\\", "a b\\\\", "\\\"",      "a\\\"b c", "\\\\srv\\share", "wörd é",
        "日本 語", "-flag", "/x/",
    };
    Args steps = {"args"};
    steps.insert(steps.end(), awkward.begin(), awkward.end());
    std::optional<std::string> text = Process_RunCapture(child(steps));
    ASSERT_TRUE(text);
    EXPECT_EQ(received(*text), awkward);
}

TEST(ProcessRun, ReturnsTheWaitStatus) {
    EXPECT_EQ(Process_Run(child({"exit", "0"})), 0);
    EXPECT_EQ(Process_Run(child({"exit", "2"})), 512);

    int killed = Process_Run(child({"kill", "9"}));
    EXPECT_NE(killed, 0);
    EXPECT_NE(killed / 256, 0);
    EXPECT_EQ(killed & PROCESS_SIGNALED, PROCESS_SIGNALED);

    EXPECT_EQ(Process_RunArgv({kChild, "exit", "7"}), 7 << 8);
}

TEST(ProcessRun, ACommandThatCannotStartGivesMinusOneAndErrno1) {
    for (const char* command : {"/nonexistent/program", "kiv-no-such-program", "", "   "}) {
        errno = 0;
        EXPECT_EQ(Process_Run(command), -1) << command;
        EXPECT_EQ(errno, PROCESS_ENORUN) << command;
    }
    EXPECT_EQ(Process_RunArgv({}), -1);
    EXPECT_EQ(Process_RunArgv({"/nonexistent/program"}), -1);
    EXPECT_EQ(errno, PROCESS_ENORUN);

    EXPECT_EQ(Process_RunCapture("/nonexistent/program"), std::nullopt);
    EXPECT_EQ(errno, PROCESS_ENORUN);
    errno = ENOENT;
    EXPECT_EQ(Process_RunCapture(child({"out", "x"})), "x");
    EXPECT_EQ(errno, 0);
}

TEST(ProcessRunRedirect, WritesTheStreamsToFilesCreatedAnew) {
    testkit::TempDir dir;
    const std::string out = dir.sub("out"), err = dir.sub("err");
    testkit::write_file(out, "stale text\n");
    EXPECT_EQ(
        Process_RunRedirect(child({"out", "O", "err", "E", "exit", "1"}), out.c_str(), err.c_str()),
        256);
    EXPECT_EQ(testkit::read_file(out), "O");
    EXPECT_EQ(testkit::read_file(err), "E");

    // One file for both streams keeps both.
    EXPECT_EQ(
        Process_RunRedirect(child({"out", "1", "err", "2", "out", "3"}), out.c_str(), out.c_str()),
        0);
    EXPECT_EQ(testkit::read_file(out), "123");
}

TEST(ProcessRunRedirect, ANullFileLeavesTheCallersStream) {
    testkit::TempDir dir;
    const std::string out = dir.sub("out");
    testkit::CaptureFd err(2);
    EXPECT_EQ(
        Process_RunRedirect(child({"out", "to-file", "err", "to-caller"}), out.c_str(), nullptr),
        0);
    EXPECT_EQ(err.finish(), "to-caller");
    EXPECT_EQ(testkit::read_file(out), "to-file");

    testkit::CaptureFd both(1);
    EXPECT_EQ(Process_RunRedirect(child({"out", "mine"}), nullptr, nullptr), 0);
    EXPECT_EQ(both.finish(), "mine");
}

TEST(ProcessRunRedirect, AnOutputThatCannotBeCreatedFailsTheRun) {
    testkit::TempDir dir;
    errno = 0;
    EXPECT_EQ(Process_RunRedirect(Process_MakeCommand("", kChild, {"out", "x"}),
                                  dir.sub("missing/out").c_str(), nullptr),
              -1);
    EXPECT_EQ(errno, PROCESS_ENORUN);
}

TEST(ProcessRunPipeline, FeedsEachCommandIntoTheNext) {
    testkit::TempDir dir;
    const std::string result = dir.sub("result");
    testkit::write_file(result, "stale text that is longer\n");
    std::vector<pid_t> pids;
    ASSERT_TRUE(Process_RunPipeline(
        {child({"out", "through\n"}), child({"cat", "out", "two\n"}), child({"cat"})},
        result.c_str(), pids));
    ASSERT_EQ(pids.size(), 3u);
    // Every stage ends: no pipe end stayed open where it should not.
    for (pid_t pid : pids) EXPECT_EQ(plat_wait(pid), 0);
    EXPECT_EQ(testkit::read_file(result), "through\ntwo\n");
}

TEST(ProcessRunPipeline, WithoutAFileTheLastWritesToTheCallersOutput) {
    std::vector<pid_t> pids;
    testkit::CaptureFd out(1);
    ASSERT_TRUE(Process_RunPipeline({child({"out", "piped"}), child({"cat"})}, nullptr, pids));
    for (pid_t pid : pids) EXPECT_EQ(plat_wait(pid), 0);
    EXPECT_EQ(out.finish(), "piped");
}

TEST(ProcessRunPipeline, FailuresKeepTheIdsOfWhatStarted) {
    testkit::TempDir dir;
    std::vector<pid_t> pids = {12345};

    // A stage that cannot start: the first one has started and must end on its own.
    EXPECT_FALSE(Process_RunPipeline({child({"out", "lost"}), "/nonexistent/program"},
                                     dir.sub("result").c_str(), pids));
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(plat_wait(pids[0]).has_value());

    // An output file that cannot be created: nothing starts.
    const std::string bad = dir.sub("missing/result");
    testkit::CaptureFd err(2);
    EXPECT_FALSE(Process_RunPipeline({child({"out", "x"})}, bad.c_str(), pids));
    EXPECT_EQ(err.finish(), "ERROR: Can not create output file " + bad + ".\n");
    EXPECT_TRUE(pids.empty());
}

}  // namespace
