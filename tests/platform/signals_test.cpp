#include "platform/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "testkit.h"

namespace {

std::atomic<int> g_calls{0};
std::atomic<int> g_signo{0};
std::atomic<bool> g_on_main{true};
std::thread::id g_main;

void on_usr1(int signo) {
    g_signo = signo;
    g_on_main = std::this_thread::get_id() == g_main;
    ++g_calls;
}

using testkit::wait_until;

TEST(Signals, ArriveAsCallsOnTheWatcherThread) {
    g_main = std::this_thread::get_id();
    ASSERT_TRUE(sig_watch(SIGUSR1, on_usr1));
    EXPECT_FALSE(sig_ignored(SIGUSR1));
    for (int round = 1; round <= 3; ++round) {
        ASSERT_EQ(raise(SIGUSR1), 0);
        ASSERT_TRUE(wait_until([&] { return g_calls >= round; }));
    }
    EXPECT_EQ(g_signo, SIGUSR1);
    EXPECT_FALSE(g_on_main);

    ASSERT_TRUE(sig_ignore(SIGUSR1));
    EXPECT_TRUE(sig_ignored(SIGUSR1));
    raise(SIGUSR1);  // dropped when raised: nothing is recorded
    EXPECT_EQ(g_calls, 3);
}

TEST(Signals, InvalidSignalsAreRefused) {
    EXPECT_FALSE(sig_watch(0, on_usr1));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(sig_ignore(NSIG));
    EXPECT_FALSE(sig_ignored(-1));
}

TEST(SignalsDeathTest, DieEndsTheProcessByTheSignal) {
    EXPECT_EXIT(
        {
            sig_watch(SIGTERM, on_usr1);  // even a caught signal's default is taken
            sig_die(SIGTERM);
        },
        testing::KilledBySignal(SIGTERM), "");
    // A signal whose default is to carry on still ends the process.
    EXPECT_EXIT(sig_die(SIGCHLD), testing::ExitedWithCode(128 + SIGCHLD), "");
}

}  // namespace
