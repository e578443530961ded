#include "platform/services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.h"
#include "testkit.h"

namespace {

using testkit::TempDir;

// A service whose running is a flag file: started by creating it, stopped
// by removing it, and asked about by looking for it.
SvcRecord flag_service(const std::string& name, const std::string& flag) {
    SvcRecord r;
    r.name = name;
    r.display = "A flag";
    r.start = {"/usr/bin/touch", flag};
    r.stop = {"/bin/rm", "-f", flag};
    r.query = {"/usr/bin/test", "-e", flag};
    r.account = "host\\kestrion";
    return r;
}

TEST(Services, StartStopAndQueryFollowTheCommands) {
    TempDir state;
    std::string flag = state.sub("flag");
    ASSERT_TRUE(services_create(state.path(), flag_service("svc", flag)));
    EXPECT_EQ(services_query(state.path(), "svc"), SvcState::Stopped);

    auto started = services_start(state.path(), "svc", {});
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, 0);
    EXPECT_EQ(services_query(state.path(), "svc"), SvcState::Running);
    EXPECT_EQ(services_read(state.path(), "svc")->state, SvcState::Running);

    // The query tells the truth when the service stopped by other means.
    ASSERT_EQ(::unlink(flag.c_str()), 0);
    EXPECT_EQ(services_query(state.path(), "svc"), SvcState::Stopped);
    ASSERT_TRUE(services_start(state.path(), "svc", {}));
    ASSERT_TRUE(services_stop(state.path(), "svc"));
    EXPECT_NE(::access(flag.c_str(), F_OK), 0);
    EXPECT_EQ(services_query(state.path(), "svc"), SvcState::Stopped);

    auto record = services_read(state.path(), "svc");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->start, (std::vector<std::string>{"/usr/bin/touch", flag}));
    EXPECT_EQ(record->account, "host\\kestrion");
    ASSERT_TRUE(services_set_account(state.path(), "svc", "host\\other"));
    EXPECT_EQ(services_read(state.path(), "svc")->account, "host\\other");
    ASSERT_TRUE(services_delete(state.path(), "svc"));
    errno = 0;
    EXPECT_FALSE(services_read(state.path(), "svc"));
    EXPECT_EQ(errno, ENOENT);
}

TEST(Services, AFailedStartLeavesTheServiceStopped) {
    TempDir state;
    SvcRecord r;
    r.name = "broken";
    r.start = {"/bin/false"};
    ASSERT_TRUE(services_create(state.path(), r));
    auto run = services_start(state.path(), "broken", {"-isy"});
    ASSERT_TRUE(run);
    EXPECT_NE(run->status, 0);
    EXPECT_EQ(services_query(state.path(), "broken"), SvcState::Stopped);
    r.name = "missing";
    r.start = {state.sub("no-such-program")};
    ASSERT_TRUE(services_create(state.path(), r));
    EXPECT_FALSE(services_start(state.path(), "missing", {}));
    EXPECT_EQ(services_query(state.path(), "missing"), SvcState::Stopped);
}

TEST(Services, APendingCommandCountsOnlyWhileItsProcessLives) {
    TempDir state;
    SvcRecord r;
    r.name = "svc";
    r.start = {"/bin/true"};
    ASSERT_TRUE(services_create(state.path(), r));
    std::string text = testkit::read_file(state.sub("services/svc"));
    auto with_state = [&](const std::string& word) {
        std::string t = text;
        t.replace(t.find("state\tstopped"), 13, "state\t" + word);
        testkit::write_file(state.sub("services/svc"), t);
    };
    with_state("starting " + std::to_string(::getpid()));
    EXPECT_EQ(services_query(state.path(), "svc"), SvcState::StartPending);
    // A starter that died settled nothing.
    pid_t gone = plat_spawn({"/bin/true"});
    ASSERT_GT(gone, 0);
    ASSERT_TRUE(plat_wait(gone));
    with_state("starting " + std::to_string(gone));
    EXPECT_EQ(services_query(state.path(), "svc"), SvcState::Stopped);
    with_state("stopping " + std::to_string(gone));
    EXPECT_EQ(services_query(state.path(), "svc"), SvcState::Running);
}

TEST(Services, BadRecordsAreRefused) {
    TempDir state;
    SvcRecord r = flag_service("svc", state.sub("flag"));
    ASSERT_TRUE(services_create(state.path(), r));
    errno = 0;
    EXPECT_FALSE(services_create(state.path(), r));
    EXPECT_EQ(errno, EEXIST);
    for (std::string bad : {"", ".", "..", "a/b", "a\\b", "a\nb"}) {
        r.name = bad;
        errno = 0;
        EXPECT_FALSE(services_create(state.path(), r)) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    r.name = "ok";
    r.display = "two\nlines";
    EXPECT_FALSE(services_create(state.path(), r));
    r.display = "";
    r.start.clear();
    EXPECT_FALSE(services_create(state.path(), r));
    EXPECT_FALSE(services_set_account(state.path(), "svc", "a\nb"));
    testkit::write_file(state.sub("services/damaged"), "name\tdamaged\n");
    errno = 0;
    EXPECT_FALSE(services_read(state.path(), "damaged"));
    EXPECT_EQ(errno, EIO);
}

}  // namespace
