#include "base/interrupt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "testkit.h"

namespace {

using testkit::wait_until;

std::string banner(int stars, const char* name) {
    std::string side(stars, '*');
    return "\n" + side + " Caught " + name + " " + side + "\n";
}

TEST(Interrupt, HandlersPrintTheirBannerAndSetTheFlag) {
    struct Case {
        int event;
        const char* name;
        bool service_handles;
    } cases[] = {
        {CTRL_C_EVENT, "CTRL_C_EVENT", true},
        {CTRL_BREAK_EVENT, "CTRL_BREAK_EVENT", true},
        {CTRL_CLOSE_EVENT, "CTRL_CLOSE_EVENT", false},
        {CTRL_LOGOFF_EVENT, "CTRL_LOGOFF_EVENT", false},
        {CTRL_SHUTDOWN_EVENT, "CTRL_SHUTDOWN_EVENT", true},
        {9, "9", false},
    };
    for (const Case& c : cases) {
        Interrupt_clear_flag();
        testkit::CaptureFd out(1);
        EXPECT_TRUE(Interrupt_dflt_handler(c.event));
        EXPECT_EQ(out.finish(), banner(15, c.name));
        EXPECT_TRUE(Interrupt_occurred());

        Interrupt_clear_flag();
        testkit::CaptureFd svc(1);
        EXPECT_EQ(Interrupt_svc_handler(c.event), c.service_handles) << c.name;
        EXPECT_EQ(svc.finish(), c.service_handles ? banner(14, c.name) : "");
        EXPECT_EQ(Interrupt_occurred(), c.service_handles) << c.name;
    }
    Interrupt_set_flag();
    EXPECT_TRUE(Interrupt_occurred());
    Interrupt_clear_flag();
    EXPECT_FALSE(Interrupt_occurred());
}

std::atomic<int> g_passed_event{-1};
std::atomic<bool> g_flag_when_passed{true};

bool pass_on(int event) {
    g_flag_when_passed = Interrupt_occurred();
    g_passed_event = event;
    return false;
}

TEST(Interrupt, SignalsReachTheHandlersNewestFirst) {
    Interrupt_clear_flag();
    ASSERT_TRUE(Interrupt_set_handler(Interrupt_dflt_handler));
    ASSERT_TRUE(Interrupt_set_handler(pass_on));
    testkit::CaptureFd out(1);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_TRUE(wait_until([] { return Interrupt_occurred(); }));
    EXPECT_EQ(out.finish(), banner(15, "CTRL_C_EVENT"));
    EXPECT_EQ(g_passed_event, CTRL_C_EVENT);
    EXPECT_FALSE(g_flag_when_passed);  // it ran before the default handler

    EXPECT_TRUE(Interrupt_remove_handler(pass_on));
    EXPECT_TRUE(Interrupt_remove_handler(Interrupt_dflt_handler));
    EXPECT_FALSE(Interrupt_remove_handler(Interrupt_dflt_handler));
    EXPECT_FALSE(Interrupt_set_handler(nullptr));
    EXPECT_EQ(errno, EINVAL);
    Interrupt_clear_flag();
}

TEST(InterruptDeathTest, AnEventNoHandlerTakesEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Interrupt_set_handler(Interrupt_svc_handler);  // passes a closed terminal on
            raise(SIGHUP);
            wait_until([] { return false; });
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGHUP), "");
}

TEST(InterruptDeathTest, IgnoredSignalsStayIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            signal(SIGHUP, SIG_IGN);  // as under nohup
            Interrupt_ignore_ctrl_c();
            testkit::CaptureFd out(1);
            bool ok = Interrupt_set_handler(Interrupt_dflt_handler);
            raise(SIGHUP);
            raise(SIGINT);
            raise(SIGTERM);
            ok = ok && wait_until([] { return Interrupt_occurred(); });
            ok = ok && out.finish() == banner(15, "CTRL_SHUTDOWN_EVENT");
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Interrupt, AfterWinsockStartAClosedPipeIsAnError) {
    etc_start_winsock();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

}  // namespace
