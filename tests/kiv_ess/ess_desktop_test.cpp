// The session desktop pool: which starts take a desktop, when a new one is
// made, and the log lines that show it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kiv_ess/ess_desktop.h"
#include "testkit.h"

namespace {

struct DebugLog {
    DebugLog() { ess_SetLogLevel(1); }
    ~DebugLog() { ess_SetLogLevel(0); }
};

EssIdentity user_named(const char* name) {
    EssIdentity who;
    who.name = name;
    return who;
}

TEST(EssDesktop, StartsUnderAUserWithHandlesShareDesktopsUpToTheLimit) {
    struct Launch {
        bool as_user;
        bool handles;
        std::optional<std::string> desktop;
    };
    const Launch launches[] = {
        {true, true, "EssStation1\\EssDesktop1"},
        {false, true, std::nullopt},  // the service's own account: no desktop, no count
        {true, false, std::nullopt},  // no standard handle: no desktop
        {true, true, "EssStation1\\EssDesktop1"},
        {true, true, "EssStation2\\EssDesktop2"},
        {false, false, std::nullopt},
        {true, true, "EssStation2\\EssDesktop2"},
        {true, true, "EssStation3\\EssDesktop3"},
    };
    int asked = 0;
    EssDesktopPool pool([&] {
        ++asked;
        return std::optional<std::int32_t>(2);
    });
    DebugLog debug;
    testkit::CaptureFd out(1);
    std::vector<std::optional<std::string>> got;
    for (const auto& l : launches)
        got.push_back(
            ess_StartDesktop(pool, l.as_user ? user_named("alice") : EssIdentity{}, l.handles));
    std::string log = out.finish();
    for (std::size_t i = 0; i < std::size(launches); ++i)
        EXPECT_EQ(got[i], launches[i].desktop) << "launch " << i;
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(log,
              "Created desktop EssStation1\\EssDesktop1\n"
              "Setting maximun sessions per desktop to: 2\n"
              "Using desktop EssStation1\\EssDesktop1, count = 1\n"
              "Using desktop EssStation1\\EssDesktop1, count = 2\n"
              "Closing previous desktop EssStation1\\EssDesktop1\n"
              "Created desktop EssStation2\\EssDesktop2\n"
              "Using desktop EssStation2\\EssDesktop2, count = 1\n"
              "Using desktop EssStation2\\EssDesktop2, count = 2\n"
              "Closing previous desktop EssStation2\\EssDesktop2\n"
              "Created desktop EssStation3\\EssDesktop3\n"
              "Using desktop EssStation3\\EssDesktop3, count = 1\n");
}

TEST(EssDesktop, WithoutASettingADesktopServesTwentyFiveStarts) {
    EssDesktopPool pool([] { return std::nullopt; });
    DebugLog debug;
    testkit::CaptureFd out(1);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(pool.take(), "EssStation1\\EssDesktop1");
    EXPECT_EQ(pool.take(), "EssStation2\\EssDesktop2");
    std::string log = out.finish();
    EXPECT_EQ(log.find("Setting maximun"), std::string::npos);
    EXPECT_NE(log.find("Using desktop EssStation1\\EssDesktop1, count = 25\n"), std::string::npos);
    EXPECT_NE(log.find("Using desktop EssStation2\\EssDesktop2, count = 1\n"), std::string::npos);
}

}  // namespace
