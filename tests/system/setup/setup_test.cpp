// kiv_setup on whole homes: init, start, stop and status with the real
// daemons, repeated, after a kill, and in several homes side by side.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "systest.h"
#include "testkit.h"

namespace {

using systest::Home;
using systest::HomeOptions;
using testkit::read_file;

// The recorded process of a daemon: "pid starttime" in var/kiv_<name>.pid.
pid_t recorded_pid(const Home& home, const std::string& name) {
    std::ifstream in(home.file("var/kiv_" + name + ".pid"));
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

TEST(SetupSystem, StartedHomeRunsItsDaemonsAndServer) {
    Home home;
    ASSERT_TRUE(home.ok());
    auto status = home.setup({"status"});
    EXPECT_EQ(status.code, 0) << status.out << status.err;
    EXPECT_NE(status.out.find("router: running, pid"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("objreg: running, pid"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(": on-line"), std::string::npos) << status.out;
    // The router published its address and the daemons log into the home.
    EXPECT_FALSE(read_file(home.file("etc/_router.adr")).empty());
    EXPECT_TRUE(std::ifstream(home.file("log/kiv_router.log")).good());
    // The account file holds the administrator, readable by nobody else.
    struct stat st;
    ASSERT_EQ(::stat(home.file("var/accounts").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(SetupSystem, StartStopAndInitAreSafeToRepeat) {
    Home home;
    ASSERT_TRUE(home.ok());
    pid_t router = recorded_pid(home, "router");
    std::string address = read_file(home.file("etc/_router.adr"));
    // A second start leaves the running daemons alone; a second init keeps
    // the administrator's record and account in agreement.
    EXPECT_EQ(home.setup({"start"}).code, 0);
    EXPECT_EQ(recorded_pid(home, "router"), router);
    auto init = home.setup({"init"});
    EXPECT_EQ(init.code, 0) << init.out << init.err;
    EXPECT_EQ(read_file(home.file("etc/_router.adr")), address);

    for (int round = 0; round < 2; ++round) {
        auto stop = home.setup({"stop"});
        EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
    }
    EXPECT_TRUE(home.processes().empty());
    EXPECT_FALSE(std::ifstream(home.file("etc/_router.adr")).good());
    auto status = home.setup({"status"});
    EXPECT_EQ(status.code, 1);
    EXPECT_NE(status.out.find("router: not running"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(": off-line"), std::string::npos) << status.out;

    // The records made by the first init still serve a start after a stop.
    auto again = home.setup({"start"});
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(home.setup({"status"}).code, 0);
}

TEST(SetupSystem, StartAndStopRecoverAfterAKill) {
    Home home;
    ASSERT_TRUE(home.ok());
    pid_t router = recorded_pid(home, "router"), objreg = recorded_pid(home, "objreg");
    ASSERT_GT(router, 0);
    ASSERT_GT(objreg, 0);
    // Killed without warning: the address file and the records stay behind.
    ::kill(-objreg, SIGKILL);
    ::kill(-router, SIGKILL);
    auto start = home.setup({"start"});
    EXPECT_EQ(start.code, 0) << start.out << start.err;
    EXPECT_NE(recorded_pid(home, "router"), router);
    EXPECT_EQ(home.setup({"status"}).code, 0);

    ::kill(-recorded_pid(home, "router"), SIGKILL);
    auto stop = home.setup({"stop"});
    EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
    EXPECT_TRUE(home.processes().empty());
}

// stop ends the home's sessions: the client host and the engine of a
// running session, and says so.
TEST(SetupSystem, StopEndsTheSessionsOfItsHome) {
    Home home;
    ASSERT_TRUE(home.ok());
    std::string db = home.scratch() + "/proj1";
    ASSERT_EQ(home.run({"bin/kivdb", "create", db}).code, 0);
    ASSERT_EQ(home.setup({"adduser", "dev1"}, "pw of dev1\n").code, 0);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string computer(host);
    computer = computer.substr(0, std::min(computer.find('.'), std::size_t{15}));
    auto started = home.run({"bin/kiv", "start", "-d", db, "-h", computer, "-n", "dev1"}, {},
                            {"KIV_PASSWORD=pw of dev1"});
    ASSERT_EQ(started.code, 0) << started.out << started.err;
    auto running = [&](const std::string& name) {
        for (pid_t pid : home.processes())
            if (read_file("/proc/" + std::to_string(pid) + "/comm") == name + "\n") return true;
        return false;
    };
    ASSERT_TRUE(running("kiv_eng_kst"));
    ASSERT_TRUE(running("kiv_ci"));
    auto stopped = home.setup({"stop"});
    EXPECT_EQ(stopped.code, 0) << stopped.out << stopped.err;
    EXPECT_NE(stopped.out.find("Stopped 1 engine and 1 client host.\n"), std::string::npos)
        << stopped.out;
    EXPECT_FALSE(running("kiv_eng_kst"));
    EXPECT_FALSE(running("kiv_ci"));
    // With nothing running, stop says nothing of sessions.
    auto again = home.setup({"stop"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out.find("Stopped"), std::string::npos) << again.out;
}

TEST(SetupSystem, HomesSideBySideHaveTheirOwnRouters) {
    Home a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(read_file(a.file("etc/_router.adr")), read_file(b.file("etc/_router.adr")));
    EXPECT_EQ(a.setup({"stop"}).code, 0);
    EXPECT_EQ(b.setup({"status"}).code, 0);
}

TEST(SetupSystem, AddUserReadsThePasswordFromStandardInput) {
    Home home({.init = true, .server = false, .start = false});
    ASSERT_TRUE(home.ok());
    auto add = home.setup({"adduser", "dev1"}, "pw of dev1\n");
    EXPECT_EQ(add.code, 0) << add.out << add.err;
    EXPECT_NE(read_file(home.file("var/accounts")).find("dev1"), std::string::npos);
    EXPECT_EQ(read_file(home.file("var/accounts")).find("pw of dev1"), std::string::npos);
    auto twice = home.setup({"adduser", "dev1"}, "other\n");
    EXPECT_EQ(twice.code, 1);
    EXPECT_NE(twice.err.find("exists already"), std::string::npos) << twice.err;
    auto usage = home.setup({"adduser"});
    EXPECT_EQ(usage.code, 1);
    EXPECT_NE(usage.err.find("Usage: kiv_setup"), std::string::npos);
}

TEST(SetupSystem, InitWithoutServerAndStartBeforeInit) {
    Home fresh({.init = false, .server = true, .start = false});
    ASSERT_TRUE(fresh.ok());
    auto start = fresh.setup({"start"});
    EXPECT_EQ(start.code, 1);
    EXPECT_NE(start.err.find("run kiv_setup init first"), std::string::npos) << start.err;

    auto init = fresh.setup({"init", "-no_server"});
    EXPECT_EQ(init.code, 0) << init.out << init.err;
    // init ran the router only for as long as it needed it.
    EXPECT_TRUE(fresh.processes().empty());
    auto status = fresh.setup({"status"});
    EXPECT_NE(status.out.find(": none"), std::string::npos) << status.out;

    // The default server made later is a new one, not taken for one that
    // exists.
    auto full = fresh.setup({"init"});
    EXPECT_EQ(full.code, 0) << full.out << full.err;
    EXPECT_EQ((full.out + full.err).find("already exists"), std::string::npos) << full.out;
}

}  // namespace
