#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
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

// ---- starting with options ------------------------------------------------

// Runs argv with the options and its output on a pipe; what it wrote, or
// nullopt with errno when it did not start. The child is waited for.
std::optional<std::string> run_with(const Args& argv, SpawnOptions options) {
    Fd out_read, out_write;
    if (!plat_pipe(out_read, out_write)) return std::nullopt;
    options.io.out = out_write.get();
    pid_t pid = plat_spawn_with(argv, options);
    if (pid < 0) return std::nullopt;
    out_write.reset();
    std::string text = read_all(out_read.get());
    EXPECT_EQ(plat_wait(pid), 0);
    return text;
}

SpawnIdentity nobody() {
    return {65534, 65534, {65534}};
}

// The options as given and with a step that only a forked child can take
// (a parent-death signal, harmless here): the two ways a start is made.
std::vector<SpawnOptions> both_ways(const SpawnOptions& options) {
    SpawnOptions forked = options;
    forked.parent_death_signal = SIGKILL;
    return {options, forked};
}

TEST(PlatSpawnWith, GroupAndSession) {
    struct Case {
        SpawnGroup group;
        const char* leads;
    } cases[] = {
        {SpawnGroup::Inherit, "member\n"},
        {SpawnGroup::NewGroup, "group\n"},
        {SpawnGroup::NewSession, "session\n"},
    };
    for (const Case& c : cases) {
        SpawnOptions options;
        options.group = c.group;
        for (const SpawnOptions& way : both_ways(options))
            EXPECT_EQ(run_with(child({"leader"}), way), c.leads);
    }
}

TEST(PlatSpawnWith, DescriptorsArrivePassedUnderTheirNumbersAndNoOther) {
    // Two pipes whose numbers trade places: each source must survive the
    // installation of the other.
    Fd a_read, a_write, b_read, b_write, stray_read, stray_write;
    ASSERT_TRUE(plat_pipe(a_read, a_write));
    ASSERT_TRUE(plat_pipe(b_read, b_write));
    ASSERT_TRUE(plat_pipe(stray_read, stray_write));
    ASSERT_EQ(fcntl(stray_write.get(), F_SETFD, 0), 0);  // not close-on-exec, still not passed
    const int a = a_write.get(), b = b_write.get();
    SpawnOptions options;
    options.fds = {{a, b}, {b, a}, {a, 20}};
    std::vector<int> numbers = {a, b, 20};
    std::sort(numbers.begin(), numbers.end());
    std::string listed;
    for (int fd : numbers) listed += std::to_string(fd) + "\n";
    for (const SpawnOptions& way : both_ways(options))
        EXPECT_EQ(run_with(child({"to", std::to_string(b), "A", "to", std::to_string(a), "B", "to",
                                  "20", "+", "fds"}),
                           way),
                  listed);
    a_write.reset();
    b_write.reset();
    EXPECT_EQ(read_all(a_read.get()), "A+A+");
    EXPECT_EQ(read_all(b_read.get()), "BB");
}

TEST(PlatSpawnWith, EnvironmentBuiltFromNothingAndWorkingDirectory) {
    testkit::TempDir dir;
    SpawnOptions options;
    options.env = std::vector<std::string>{"ONLY=this"};
    options.cwd = dir.path();
    for (const SpawnOptions& way : both_ways(options))
        EXPECT_EQ(run_with(child({"env", "ONLY", "env", "PATH", "out", "\n", "cwd"}), way),
                  "this(unset)\n" + dir.path() + "\n");

    options.cwd = dir.sub("missing");
    for (const SpawnOptions& way : both_ways(options)) {
        EXPECT_EQ(run_with(child({}), way), std::nullopt);
        EXPECT_EQ(errno, ENOENT);
    }
}

TEST(PlatSpawnWith, IgnoredSignalsListedGoBackToDefault) {
    struct sigaction ignore = {}, old_term = {}, old_hup = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &old_term);
    sigaction(SIGHUP, &ignore, &old_hup);
    SpawnOptions options;
    options.default_signals = {SIGTERM};
    for (const SpawnOptions& way : both_ways(options))
        EXPECT_EQ(run_with(child({"sig", "15", "sig", "1", "signals"}), way),
                  "15 default\n1 ignored\nSIGPIPE default\nblocked none\n");
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
}

TEST(PlatSpawnWith, HeldChildRunsNothingBeforeItsRelease) {
    for (bool release : {true, false}) {
        Fd hold_read, hold_write, out_read, out_write;
        ASSERT_TRUE(plat_pipe(hold_read, hold_write));
        ASSERT_TRUE(plat_pipe(out_read, out_write));
        SpawnOptions options;
        options.hold_fd = hold_read.get();
        options.io.out = out_write.get();
        pid_t pid = plat_spawn_with(child({"out", "ran"}), options);
        ASSERT_GT(pid, 0);
        out_write.reset();
        hold_read.reset();
        EXPECT_EQ(plat_try_wait(pid), std::nullopt);  // waiting on its hold
        if (release) {
            ASSERT_EQ(write(hold_write.get(), "g", 1), 1);
        }
        hold_write.reset();
        EXPECT_EQ(read_all(out_read.get()), release ? "ran" : "");
        EXPECT_EQ(plat_wait(pid), release ? 0 : 127 << 8);
    }
    // What cannot run is known before the hold.
    Fd hold_read, hold_write;
    ASSERT_TRUE(plat_pipe(hold_read, hold_write));
    SpawnOptions options;
    options.hold_fd = hold_read.get();
    EXPECT_EQ(plat_spawn_with({"/nonexistent/program"}, options), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(PlatSpawnWith, DetachedProgramIsNobodysChild) {
    Fd out_read, out_write;
    ASSERT_TRUE(plat_pipe(out_read, out_write));
    SpawnOptions options;
    options.detach = true;
    options.group = SpawnGroup::NewSession;
    options.io.out = out_write.get();
    pid_t pid = plat_spawn_with(child({"ppid", "leader"}), options);
    ASSERT_GT(pid, 0);
    out_write.reset();
    std::string text = read_all(out_read.get());
    EXPECT_NE(text.substr(0, text.find('\n')), std::to_string(getpid()));
    EXPECT_EQ(text.substr(text.find('\n') + 1), "member\n");  // in the session, not leading it
    EXPECT_EQ(plat_wait(pid), std::nullopt);
    EXPECT_EQ(errno, ECHILD);

    EXPECT_EQ(plat_spawn_with({"/nonexistent/program"}, options), -1);
    EXPECT_EQ(errno, ENOENT);
    options.hold_fd = 0;
    EXPECT_EQ(plat_spawn_with(child({}), options), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(PlatSpawnWith, DroppedIdentityIsWhole) {
    if (geteuid() != 0) GTEST_SKIP() << "needs the superuser";
    testkit::TempDir dir;
    SpawnOptions options;
    options.identity = nobody();
    EXPECT_EQ(run_with(child({"ids"}), options), "uid 65534 gid 65534 groups 65534\n");

    // The working directory is entered as the new user, who may not.
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    options.cwd = dir.path();
    EXPECT_EQ(run_with(child({"ids"}), options), std::nullopt);
    EXPECT_EQ(errno, EACCES);
}

TEST(PlatSpawnWith, IdentityThatCannotBeTakenFailsTheStart) {
    // A caller without the superuser's rights asks for another user: the
    // start fails in the parent, and no child runs as the wrong user.
    if (geteuid() != 0) GTEST_SKIP() << "needs the superuser to become another user first";
    pid_t tester = fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        SpawnOptions options;
        options.identity = SpawnIdentity{4321, 4321, {}};
        pid_t pid = plat_spawn_with(child({"ids"}), options);
        _exit(pid == -1 && errno == EPERM ? 0 : 1);
    }
    int raw = 0;
    ASSERT_EQ(waitpid(tester, &raw, 0), tester);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
}

TEST(PlatSpawnWith, ParentDeathSignalOutlivesTheIdentityDrop) {
    Fd in_read, in_write;  // kept open: the child would read for ever
    ASSERT_TRUE(plat_pipe(in_read, in_write));
    SpawnOptions options;
    options.io.in = in_read.get();
    options.parent_death_signal = SIGKILL;
    if (geteuid() == 0) options.identity = nobody();
    pid_t pid = -1;
    std::thread starter([&] { pid = plat_spawn_with(child({"cat"}), options); });
    starter.join();  // the thread that started it has ended
    ASSERT_GT(pid, 0);
    std::optional<int> status;
    for (int step = 0; step < 1000 && !status; ++step) {
        status = plat_try_wait(pid);
        if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!status) {  // it outlived its parent: end it ourselves
        kill(pid, SIGKILL);
        plat_wait(pid);
        FAIL() << "the child outlived the thread that started it";
    }
    EXPECT_TRUE(plat_status_signaled(*status));
    EXPECT_EQ(plat_status_code(*status), SIGKILL);
}

TEST(PlatSpawnWith, OwnTemporaryDirectoryMadeAsTheUser) {
    testkit::TempDir dir;
    const std::string wanted = dir.sub("tmp");
    SpawnOptions options;
    options.make_tmpdir = true;
    options.env = std::vector<std::string>{"TMPDIR=" + wanted + ".XXXXXX"};
    EXPECT_EQ(run_with(child({"env", "TMPDIR"}), options), wanted);
    struct stat st;
    ASSERT_EQ(lstat(wanted.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Held by somebody else: a fresh private one from the pattern.
    ASSERT_EQ(chmod(wanted.c_str(), 0755), 0);
    std::optional<std::string> other = run_with(child({"env", "TMPDIR"}), options);
    ASSERT_TRUE(other);
    EXPECT_NE(*other, wanted);
    EXPECT_EQ(other->rfind(wanted + ".", 0), 0u) << *other;
    ASSERT_EQ(lstat(other->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace

namespace {

TEST(PlatRunShell, RunsTheLineThroughTheCommandProcessor) {
    testkit::TempDir dir;
    const std::string file = dir.sub("out");
    EXPECT_EQ(
        plat_run_shell("printf '%s' one > '" + file + "'; printf two >> '" + file + "'; exit 3"),
        3 << 8);
    EXPECT_EQ(testkit::read_file(file), "onetwo");
    std::optional<int> killed = plat_run_shell("kill -9 $$");
    ASSERT_TRUE(killed);
    EXPECT_TRUE(plat_status_signaled(*killed));

    // SIGINT is ours again afterwards, as it was before.
    struct sigaction now = {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
