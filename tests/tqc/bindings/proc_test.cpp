// Process control through the C-call bridge: commands, pipes, background
// starts, tracked children and signal registration.
#include "tqc/bindings/proc.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bind_call.h"
#include "emi/emi.h"
#include "platform/process.h"
#include "testkit.h"
#include "tqc/bindings/bindings.h"
#include "tqc/exec/ccall.h"
#include "tqc/exec/modmgr.h"
#include "tqc/exec/xcon.h"

namespace {

using namespace bindtest;

// The count includes the "." and ".." entries and the descriptor that opendir itself holds. Only
// the difference between two calls means anything, and that extra amount is the same in both.
int open_fds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

class ProcTest : public ::testing::Test {
protected:
    // Messages left by an earlier test would otherwise still be on the stack when a test looks at
    // emi_top.
    void SetUp() override { emi_clear(0); }
    testkit::TempDir dir;
};

TEST_F(ProcTest, SystemReturnsTheWaitStatusAndMinusOneWhenNothingRan) {
    // The result is the raw wait status, with the exit code in the second byte: false exits with
    // 1, giving 1 << 8 = 256, and ls exits with 2, giving 512.
    EXPECT_EQ(call("tqclib:Tqclib_exec_system", {S("true")}).i(), 0);
    EXPECT_EQ(call("tqclib:Tqclib_exec_system", {S("false")}).i(), 256);
    testkit::CaptureFd err(2);
    EXPECT_EQ(call("tqclib:Tqclib_exec_system2", {S("ls /no/such/dir")}).i(), 512);
    EXPECT_EQ(call("tqclib:Tqclib_exec_system_hide", {S("no-such-program-kiv")}).i(), -1);
    // The text is searched, not compared whole, because the complaint of ls was captured too. The
    // message says Tqclib_exec_system although the _hide variant was called.
    EXPECT_NE(
        err.finish().find("Tqclib_exec_system: Cannot execute command 'no-such-program-kiv': "),
        std::string::npos);
}

TEST_F(ProcTest, CommandOutputIsCollectedWithoutAShell) {
    // The words reach the program as they are: no expansion, no redirection.
    EXPECT_EQ(call("tqclib:Tqclib_exec_cmd", {S("printf \"%s|\" $HOME a>b")}).text(), "$HOME|a>b|");
    // The program comes from the first parameter and argv[0] is not passed on as an argument, so
    // "%s-%s" is the format. "x y" stays one word despite its space.
    std::vector<const char*> argv = {"ignored", "%s-%s", "x y", "z"};
    EXPECT_EQ(call("tqclib:Tqclib_exec_sync", {S("printf"), Strv(argv)}).text(), "x y-z");
    testkit::CaptureFd err(2);
    // Here a failed start comes back as the text of the result, where the exec_system calls answer
    // -1.
    EXPECT_EQ(call("tqclib:Tqclib_exec_cmd", {S("no-such-program-kiv x")}).text(),
              "Tqclib_exec_cmd: Cannot execute command 'no-such-program-kiv x'\n");
}

TEST_F(ProcTest, PipeCarriesInputAndOutputAndReportsEndOfOutput) {
    int slot =
        call("tqclib:Tqclib_open_pipe", {S("cat"), I(PIPE_REQUIRED | PIPE_IN | PIPE_OUT)}).i();
    ASSERT_GE(slot, 0);
    // The pid is fetched while the slot is still open, since the wait below happens after the slot
    // is closed.
    int pid = call("tqclib:Tqclib_pipe_get_pid", {I(slot)}).i();
    call("tqclib:Tqclib_put_pipe", {S("hello\n"), I(slot)});
    // cat still runs and holds its output open at this point, so a count of 0 must return what has
    // arrived and not wait for the end of output.
    EXPECT_EQ(call("tqclib:Tqclib_get_pipe", {I(slot), I(0)}).text(), "hello\n");
    // Closing the slot gives cat its end of input. Without that it would never exit and the wait
    // below would hang.
    call("tqclib:Tqclib_close_pipe", {I(slot)});
    EXPECT_EQ(callback_wait_child(pid), 0);

    std::vector<const char*> argv = {"printf", "abc"};
    slot = call("tqclib:Tqclib_open_pipev", {S("printf"), Strv(argv), I(PIPE_REQUIRED | PIPE_OUT)})
               .i();
    pid = call("tqclib:Tqclib_pipe_get_pid", {I(slot)}).i();
    EXPECT_EQ(call("tqclib:Tqclib_get_pipe", {I(slot), I(2)}).text(), "ab");
    // A negative count is no error: it yields what is left after the first two bytes.
    EXPECT_EQ(call("tqclib:Tqclib_get_pipe", {I(slot), I(-5)}).text(), "c");
    // All three bytes are consumed, yet the end is not reported: it takes a read that finds
    // nothing, like the next one, to set it.
    EXPECT_EQ(call("tqclib:Tqclib_pipe_eof", {I(slot)}).i(), 0);
    EXPECT_EQ(call("tqclib:Tqclib_get_pipe", {I(slot), I(100)}).text(), "");
    EXPECT_EQ(call("tqclib:Tqclib_pipe_eof", {I(slot)}).i(), 1);
    call("tqclib:Tqclib_close_pipe", {I(slot)});
    EXPECT_EQ(callback_wait_child(pid), 0);
}

TEST_F(ProcTest, WritingToAChildThatIsGoneFailsQuietly) {
    int slot = call("tqclib:Tqclib_open_pipe", {S("true"), I(PIPE_IN)}).i();
    ASSERT_GE(slot, 0);
    // Waiting first makes sure the reading end is gone before the write. Otherwise the outcome
    // would depend on how fast the child exits.
    EXPECT_EQ(callback_wait_child(call("tqclib:Tqclib_pipe_get_pid", {I(slot)}).i()), 0);
    std::string big(1 << 17, 'x');  // more than a pipe holds
    EXPECT_TRUE(call("tqclib:Tqclib_put_pipe", {S(big.c_str()), I(slot)}).ok);  // no SIGPIPE
    call("tqclib:Tqclib_close_pipe", {I(slot)});
}

TEST_F(ProcTest, TenSlotsAndTheLowestFreeOneIsTakenNext) {
    std::vector<int> pids;
    for (int i = 0; i < MAX_PIPES; ++i) {
        // Expecting slot i in round i also requires that the earlier tests have given back all
        // their slots.
        ASSERT_EQ(call("tqclib:Tqclib_open_pipe", {S("cat"), I(PIPE_IN)}).i(), i);
        pids.push_back(call("tqclib:Tqclib_pipe_get_pid", {I(i)}).i());
    }
    EXPECT_EQ(call("tqclib:Tqclib_open_pipe", {S("cat"), I(PIPE_IN)}).i(), -1);
    call("tqclib:Tqclib_close_pipe", {I(3)});
    // The children in slots 4 to 9 started later and still run. Had one of them inherited the
    // writing end of slot 3, this cat would see no end of input and the wait would not return.
    EXPECT_EQ(callback_wait_child(pids[3]), 0);
    EXPECT_EQ(call("tqclib:Tqclib_open_pipe", {S("cat"), I(PIPE_IN)}).i(), 3);
    // The old pid has been waited for already, so the loop below must wait for the new child
    // instead.
    pids[3] = call("tqclib:Tqclib_pipe_get_pid", {I(3)}).i();
    for (int i = 0; i < MAX_PIPES; ++i) {
        call("tqclib:Tqclib_close_pipe", {I(i)});
        EXPECT_EQ(callback_wait_child(pids[i]), 0);
    }
}

TEST_F(ProcTest, FailedStartsAndClosesLeaveNoSlotOrDescriptorBehind) {
    int before = open_fds();
    {
        // The inner block ends the capture, and with it any descriptors it holds, before they are
        // counted again.
        testkit::CaptureFd err(2);
        EXPECT_EQ(call("tqclib:Tqclib_open_pipe", {S("no-such-program-kiv"), I(1 | 2 | 4 | 8)}).i(),
                  -1);
    }
    EXPECT_EQ(open_fds(), before);
    // The error end closes with the slot; the stream reads its own copy of
    // the output end, so closing both in either order closes each once.
    std::vector<const char*> argv = {"printf", "line\n"};
    int slot = call("tqclib:Tqclib_open_pipev", {S("printf"), Strv(argv), I(1 | 4 | 8)}).i();
    // Slot 0 is free, so the failed start above did not keep it.
    ASSERT_EQ(slot, 0);
    int pid = call("tqclib:Tqclib_pipe_get_pid", {I(slot)}).i();
    int stream = call("tqclib:Tqclib_pipe_out_stream", {I(slot), S("r")}).i();
    ASSERT_NE(stream, 0);
    // The slot is closed before the stream is read on purpose: the line must still arrive through
    // the stream's own descriptor.
    call("tqclib:Tqclib_close_pipe", {I(slot)});
    EXPECT_EQ(call("tqcio:Tqcio_fgets", {I(stream)}).text(), "line\n");
    Called closed = call("tqcio:Tqcio_fclose", {I(stream)});
    EXPECT_TRUE(closed.ok);
    EXPECT_EQ(closed.i(), 0);
    EXPECT_EQ(callback_wait_child(pid), 0);
    EXPECT_EQ(open_fds(), before);
}

TEST_F(ProcTest, BadSlotsAndSignalsFailTheCallWithAMessage) {
    struct Case {
        const char* key;
        std::vector<CcallArg> args;
    };
    // Slot 10 is the first one past the end, while 4 and 9 are in range but hold no pipe. Both
    // kinds must end in the same message.
    const Case cases[] = {
        {"tqclib:Tqclib_get_pipe", {I(99), I(0)}},
        {"tqclib:Tqclib_get_pipe", {I(-1), I(0)}},
        {"tqclib:Tqclib_put_pipe", {S("x"), I(4)}},  // a free slot
        {"tqclib:Tqclib_close_pipe", {I(9)}},
        {"tqclib:Tqclib_pipe_out_stream", {I(10), S("r")}},
        {"tqclib:Tqclib_signal_notify", {I(20), S("m"), S("f")}},  // child exits
        {"tqclib:Tqclib_signal_notify", {I(11), S("m"), S("f")}},  // a fault
        {"tqclib:Tqclib_signal_notify", {I(5), S("m"), S("f")}},   // no such signal
        {"tqclib:Tqclib_signal_notify", {I(30), S("m"), S("f")}},  // the trace toggle
        {"tqclib:Tqclib_process_notify", {I(1), S("m"), S("f")}},  // not our child
    };
    for (const Case& c : cases) {
        // Cleared in each round, so that the message of one case cannot pass for that of the next.
        emi_clear(0);
        EXPECT_FALSE(call(c.key, c.args).ok) << c.key;
        EXPECT_EQ(emi_top(0), MSG_CCALL_BADARG) << c.key;
    }
}

TEST_F(ProcTest, BackgroundStartsWriteTheirFilesAndAppendWhenAsked) {
    std::string out = dir.sub("out");
    std::vector<const char*> argv = {"ls", "/", "/no/such/dir"};
    // Both outputs name the same file. If they were written at separate offsets, one would
    // overwrite the other and a search below would fail.
    int pid =
        call("tqclib:Tqclib_exec_async", {S("ls"), Strv(argv), S(out.c_str()), S(out.c_str())}).i();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(callback_wait_child(pid), 512);
    std::string both = testkit::read_file(out);
    EXPECT_NE(both.find("/no/such/dir"), std::string::npos);  // the error output
    EXPECT_NE(both.find("tmp"), std::string::npos);           // the listing

    std::vector<const char*> p = {"printf", "a"};
    std::vector<const char*> opts = {"append", "hide", "show", "daemon"};
    // The plain serial start replaces the listing with "a". The two appending starts then add one
    // "a" each, which gives the "aaa" checked below.
    EXPECT_EQ(call("tqclib:Tqclib_exec_serial", {S("printf"), Strv(p), S(out.c_str()), S("")}).i(),
              0);
    pid = call("tqclib:Tqclib_exec_async_ex",
               {S("printf"), Strv(p), S(out.c_str()), S(""), Strv(opts)})
              .i();
    // Even with the "daemon" option the child stays one that can be waited for, and the wait also
    // ensures its output is complete.
    EXPECT_EQ(callback_wait_child(pid), 0);
    EXPECT_EQ(
        call("tqclib:Tqclib_exec_serial_append", {S("printf"), Strv(p), S(out.c_str()), S("")}).i(),
        0);
    EXPECT_EQ(testkit::read_file(out), "aaa");
    testkit::CaptureFd err(2);
    EXPECT_EQ(call("tqclib:Tqclib_exec_async_str", {S("no-such-program-kiv"), S(""), S("")}).i(),
              -1);
}

TEST_F(ProcTest, OnlyTrackedChildrenAreReapedAndEachKeepsItsStatus) {
    // Started directly through the platform layer, so the bindings do not track this child.
    pid_t other = plat_spawn({"false"});
    std::vector<const char*> none;
    // An empty argument vector is accepted: ls still starts and exits with 0.
    int a = call("tqclib:Tqclib_exec_async", {S("ls"), Strv(none), S("NUL"), S("NUL")}).i();
    std::vector<const char*> f = {"false"};
    int b = call("tqclib:Tqclib_exec_async", {S("false"), Strv(f), S(""), S("")}).i();
    // b ends first and is waited for first; a's status is kept for a.
    EXPECT_EQ(callback_wait_child(b), 256);
    callback_run_pending();
    EXPECT_EQ(callback_wait_child(a), 0);
    // A status is handed out once. A second wait finds no such child and sets ECHILD.
    EXPECT_FALSE(callback_wait_child(a).has_value());
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(plat_wait(other), 256);  // never taken by the reaping above
}

// Delivery shows in the call it makes: a module that is not loaded
// answers 3001. The loop waits for the watcher thread and the child.
bool callback_made() {
    // At most 500 rounds with a pause of 10 ms, so a callback that never comes gives false after
    // about five seconds. Clearing in each round ties the message to that round's delivery.
    for (int i = 0; i < 500; ++i) {
        emi_clear(0);
        callback_run_pending();
        if (emi_top(0) == MSG_INTERP_UNKNOWN_MODULE) return true;
        poll(nullptr, 0, 10);
    }
    return false;
}

TEST_F(ProcTest, ChildExitsAndSignalsReachTheirCallbacks) {
    if (!exec_objset_or_null()) exec_set_objset(omgr_create(MTXID_BAD));
    std::vector<const char*> argv = {"true"};
    int pid = call("tqclib:Tqclib_exec_async", {S("true"), Strv(argv), S(""), S("")}).i();
    EXPECT_TRUE(call("tqclib:Tqclib_process_notify", {I(pid), S("no_such_module"), S("f")}).ok);
    EXPECT_TRUE(callback_made());
    EXPECT_FALSE(callback_wait_child(pid).has_value());  // reported once, then forgotten

    // The script number 31 stands for SIGUSR2, the signal sent on the next line.
    EXPECT_TRUE(call("tqclib:Tqclib_signal_notify", {I(31), S("no_such_module"), S("f")}).ok);
    kill(getpid(), SIGUSR2);
    EXPECT_TRUE(callback_made());
    EXPECT_TRUE(call("tqclib:Tqclib_signal_notify", {I(31), S(""), S("")}).ok);
}

TEST_F(ProcTest, AChildThatEndedBeforeItsRegistrationIsReportedOnce) {
    if (!exec_objset_or_null()) exec_set_objset(omgr_create(MTXID_BAD));
    std::vector<const char*> argv = {"true"};
    int pid = call("tqclib:Tqclib_exec_async", {S("true"), Strv(argv), S(""), S("")}).i();
    ASSERT_GT(pid, 0);
    siginfo_t info{};
    // WNOWAIT waits until the child has ended but leaves its status uncollected, so the bindings
    // can still reap it. A plain wait would take the exit away from them.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    callback_init_sigchld();  // its exit is kept, with nobody to take it yet
    EXPECT_EQ(callback_register_child(pid, "no_such_module", "f"), 1);
    EXPECT_TRUE(callback_made());
    // The exit was delivered by the first registration, so a second one for the same pid is
    // refused with 0.
    EXPECT_EQ(callback_register_child(pid, "no_such_module", "f"), 0);
}

TEST(ProcSignals, ScriptNumbersMapToThisSystemsSignals) {
    // The numbers cannot be passed through as they are: on x86 Linux SIGCHLD is 17, SIGUSR1 is 10
    // and SIGUSR2 is 12. Numbers without a counterpart, and those outside 1 to 31, give -1.
    const std::pair<int, int> cases[] = {{1, SIGHUP},   {2, SIGINT},   {15, SIGTERM},
                                         {20, SIGCHLD}, {30, SIGUSR1}, {31, SIGUSR2},
                                         {5, -1},       {0, -1},       {32, -1}};
    for (auto [script, sig] : cases) EXPECT_EQ(Unix_map_signal(script), sig) << script;
}

TEST(ProcErrno, ErrorTextOfAnOutOfRangeNumberIsTheCurrentOne) {
    errno = ENOENT;
    // The number 0 counts as out of range, so the text follows errno. EACCES is in range and is
    // used whatever errno holds.
    EXPECT_EQ(call("tqclib:Tqclib_get_errtxt", {I(0)}).text(), "No such file or directory");
    EXPECT_EQ(call("tqclib:Tqclib_get_errtxt", {I(EACCES)}).text(), "Permission denied");
}

}  // namespace
