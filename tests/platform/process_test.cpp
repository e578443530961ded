#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

using Args = std::vector<std::string>;

const std::string kChild = KIV_TEST_CHILD;

Args child(Args steps) {
    steps.insert(steps.begin(), kChild);
    return steps;
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
}

TEST(PlatCommandLine, QuotesOnlyWhatTheParserWouldMisread) {
    struct Case {
        const char* arg;
        const char* quoted;
    } cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"a\tb", "\"a\tb\""},
        {"a\"b", "a\\\"b"},
        {"a\\", "a\\"},
        {"a b\\", "\"a b\\\\\""},
        {"a\\\"b", "a\\\\\\\"b"},
        {"\\\\host\\share", "\\\\host\\share"},
    };
    for (const Case& c : cases) EXPECT_EQ(plat_quote_arg(c.arg), c.quoted) << c.arg;
}

TEST(PlatCommandLine, SplittingABuiltLineGivesBackTheArguments) {
    const Args awkward = {
        "prog",    "",        " ",          "a b",      "\t",         "tab\there",
        "\"",      "a\"b",    "\"quoted\"", "x\\",      "x\\\\",      "a b\\",
        "a b\\\\", "\\\"",    "\\\\\"",     "a\\\"b c", "\\\\srv\\x", "C:\\Program Files\\",
        "wörd é",  "日本 語", "end\\\"",    "\"\"",     "  lead",     "trail  ",
    };
    EXPECT_EQ(plat_split_command(plat_join_command(awkward)), awkward);
    for (const std::string& arg : awkward)
        EXPECT_EQ(plat_split_command(plat_quote_arg(arg)), Args{arg}) << "[" << arg << "]";
}

TEST(PlatCommandLine, SplitsHandWrittenLines) {
    struct Case {
        const char* line;
        Args words;
    } cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"  a   b\tc  ", {"a", "b", "c"}},
        {"a \"b c\"d e", {"a", "b cd", "e"}},
        {"\"a\"\"b\"", {"a\"b"}},
        {"a\\\\b \\\\\\\\\"x y\"", {"a\\\\b", "\\\\x y"}},
        {"\\\"x", {"\"x"}},
        {"\"open end", {"open end"}},
    };
    for (const Case& c : cases) EXPECT_EQ(plat_split_command(c.line), c.words) << c.line;
}

TEST(PlatSpawn, ChildUsesTheGivenPipes) {
    Fd in_read, in_write, out_read, out_write;
    ASSERT_TRUE(plat_pipe(in_read, in_write));
    ASSERT_TRUE(plat_pipe(out_read, out_write));
    ChildIo io;
    io.in = in_read.get();
    io.out = out_write.get();
    io.err = out_write.get();
    pid_t pid = plat_spawn(child({"cat", "err", "!"}), io);
    ASSERT_GT(pid, 0);
    in_read.reset();
    out_write.reset();

    EXPECT_EQ(plat_try_wait(pid), std::nullopt);  // still reading its input
    EXPECT_EQ(errno, 0);
    ASSERT_EQ(write(in_write.get(), "hello", 5), 5);
    in_write.reset();
    EXPECT_EQ(read_all(out_read.get()), "hello!");
    EXPECT_EQ(plat_wait(pid), 0);
}

TEST(PlatSpawn, StandardHandlesMayTradePlaces) {
    // The child's output goes to our error stream and its error to our
    // output: each source must survive the other's installation.
    testkit::CaptureFd out(1), err(2);
    ChildIo io;
    io.out = 2;
    io.err = 1;
    EXPECT_EQ(plat_run(child({"out", "to-out", "err", "to-err"}), io), 0);
    EXPECT_EQ(err.finish(), "to-out");
    EXPECT_EQ(out.finish(), "to-err");
}

TEST(PlatSpawn, ChildGetsNoOtherDescriptorAndClearSignals) {
    Fd keep_read, keep_write;  // ours, and none of the child's business
    ASSERT_TRUE(plat_pipe(keep_read, keep_write));
    Fd temp(plat_temp_file());
    ASSERT_TRUE(temp.valid());

    struct sigaction ignore = {}, old_pipe = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &old_mask);

    int status = -1;
    std::optional<std::string> text = plat_run_capture(child({"fds", "signals"}), &status);

    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_TRUE(text);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(*text, "SIGPIPE default\nblocked none\n");
}

TEST(PlatSpawn, WaitStatusOfExitsAndSignals) {
    EXPECT_EQ(plat_run(child({"exit", "0"})), 0);
    EXPECT_EQ(plat_run(child({"exit", "3"})), 768);
    EXPECT_EQ(plat_run(child({"exit", "255"})), 65280);

    std::optional<int> killed = plat_run(child({"kill", "9"}));
    ASSERT_TRUE(killed);
    EXPECT_TRUE(plat_status_signaled(*killed));
    EXPECT_EQ(plat_status_code(*killed), 9);
    EXPECT_NE(*killed / 256, 0);  // neither reading passes for success
    EXPECT_FALSE(plat_status_signaled(768));
}

TEST(PlatSpawn, FailuresLeaveTheReasonInErrno) {
    EXPECT_EQ(plat_spawn({"/nonexistent/program"}), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(plat_spawn({"kiv-no-such-program-in-path"}), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(plat_spawn({}), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(plat_run_capture({"/nonexistent/program"}), std::nullopt);

    // Never "any child": 0 and -1 would reap someone else's process.
    EXPECT_EQ(plat_wait(0), std::nullopt);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(plat_wait(-1), std::nullopt);
    EXPECT_EQ(plat_wait(getpid()), std::nullopt);
    EXPECT_EQ(errno, ECHILD);
}

TEST(PlatSpawn, OutputFilesAreTruncatedAppendedOrShared) {
    testkit::TempDir dir;
    const std::string log = dir.sub("log.txt");
    testkit::write_file(log, "old text that is longer\n");

    // The same file under two spellings: both streams land, in order.
    const std::string other = dir.path() + "/./log.txt";
    pid_t pid = plat_spawn_to_files(child({"out", "A", "err", "B", "out", "C"}), log.c_str(),
                                    other.c_str(), false);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(plat_wait(pid), 0);
    EXPECT_EQ(testkit::read_file(log), "ABC");

    pid = plat_spawn_to_files(child({"out", "D"}), log.c_str(), nullptr, true);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(plat_wait(pid), 0);
    EXPECT_EQ(testkit::read_file(log), "ABCD");

    EXPECT_EQ(plat_spawn_to_files(child({}), dir.sub("missing/x").c_str(), nullptr, false), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(PlatSpawn, NulIsTheNullDevice) {
    struct stat null_dev, st;
    ASSERT_EQ(stat("/dev/null", &null_dev), 0);
    for (const char* name : {"NUL", "nul"}) {
        Fd fd(plat_open_output(name, false));
        ASSERT_TRUE(fd.valid()) << name;
        ASSERT_EQ(fstat(fd.get(), &st), 0);
        EXPECT_EQ(st.st_rdev, null_dev.st_rdev);
        EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
}

TEST(PlatSpawn, CaptureTakesBothStreamsAndTheStatus) {
    int status = 0;
    std::optional<std::string> text =
        plat_run_capture(child({"out", "one ", "err", "two", "exit", "4"}), &status);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "one two");
    EXPECT_EQ(status, 4 << 8);
}

}  // namespace
