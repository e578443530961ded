// kiv_setup's operations in a private home, without daemons: what init
// writes is what the readers read, recorded processes are told from recycled
// ids, and the commands fail with a message that says what to do.
#include "setup/setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "base/env.h"
#include "base/path.h"
#include "base/product.h"
#include "base/security.h"
#include "emi/console.h"
#include "kestrion/server.h"
#include "messages.h"
#include "platform/fs.h"
#include "platform/users.h"
#include "testkit.h"

extern char** environ;

namespace {

using testkit::Messages;
using testkit::read_file;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;

// A private home named by KIV_HOME, with its var/ and nothing kept from before.
class SetupTest : public ::testing::Test {
protected:
    SetupTest() : home_({"var"}, "home") {}
    void SetUp() override { prod_ResetCache(); }
    void TearDown() override { prod_ResetCache(); }
    std::string home() const { return home_.path(); }

    testkit::Home home_;
    const TempDir& dir_ = home_.dir();  // what stands beside the home
};

std::string reg(const std::string& key, const char* name) {
    return Registry_Read("", HKEY_LOCAL_MACHINE, key, name, 4096).value_or("<missing>");
}

TEST_F(SetupTest, RegistryHoldsWhatTheReadersRead) {
    ASSERT_TRUE(setup_WriteRegistry());
    const std::string server = setup_ServerName();
    // The database server's environment, as the programs load it.
    ASSERT_TRUE(Prod_Set_Kestrion_Env());
    EXPECT_EQ(Env_Get("KESTRIONDIR").value_or(""), home() + "/kestrion");
    EXPECT_EQ(Env_Get("KESTRIONSERVER").value_or(""), server);
    EXPECT_EQ(Env_Get("REGMACHINE").value_or(""), setup_ComputerName());
    EXPECT_EQ(prod_GetKstdir(), home() + "/kestrion");
    EXPECT_EQ(prod_GetRegMachineName(512).value_or(""), setup_ComputerName());
    EXPECT_EQ(reg(prod_GetRegistryKey(), "KIV_HOME"), home());
    const std::string kestline = "SOFTWARE\\KESTRION\\Kestline\\" + server;
    EXPECT_EQ(reg(kestline + "\\Security\\KRDBSA Group", "Name"), "KRDBSA");
    EXPECT_EQ(reg(kestline + "\\Security\\KRDBSA Group", "Domain"), setup_ComputerName());
    // How clients reach the server is written by its creation, which takes
    // an entry already there for a server that exists.
    const std::string kdhosts = "SOFTWARE\\KESTRION\\KDHOSTS\\" + server;
    EXPECT_EQ(reg(kdhosts, "PROTOCOL"), "<missing>");
    // Settings changed since (by the server tools) survive a second init.
    const std::string env = kestline + "\\Environment";
    ASSERT_TRUE(Registry_Write("", HKEY_LOCAL_MACHINE, env, "KDCONFIG", REG_SZ, "kdconfig.x"));
    ASSERT_TRUE(setup_WriteRegistry());
    EXPECT_EQ(reg(env, "KDCONFIG"), "kdconfig.x");
}

TEST_F(SetupTest, RegistryFollowsAMovedHome) {
    ASSERT_TRUE(setup_WriteRegistry());
    // A copy of the home keeps the old home in its registry until init runs there.
    std::string moved = dir_.sub("moved");
    std::filesystem::copy(home(), moved, std::filesystem::copy_options::recursive);
    ScopedEnv at("KIV_HOME", moved.c_str());
    prod_ResetCache();
    EXPECT_EQ(reg(prod_GetRegistryKey(), "KIV_HOME"), home());
    ASSERT_TRUE(setup_WriteRegistry());
    EXPECT_EQ(reg(prod_GetRegistryKey(), "KIV_HOME"), moved);
    EXPECT_EQ(prod_GetKstdir(), moved + "/kestrion");
}

TEST(SetupPassword, RandomLettersAndDigits) {
    auto a = setup_RandomPassword(), b = setup_RandomPassword();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 24u);
    for (char c : *a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *a;
    EXPECT_NE(*a, *b);
}

// A new server comes from the server tool's creation flow (the system tests
// run it); an existing one is kept as it stands and only gains the dbspace.
TEST_F(SetupTest, ExistingDefaultServerIsKeptAndGainsItsDbspace) {
    const std::string server = setup_ServerName();
    ASSERT_TRUE(kst::server_initialise(server, "", 0));
    ASSERT_TRUE(kst::server_set_mode(server, kst::ServerMode::Offline));
    ASSERT_FALSE(kst::server_dbspace(server, "kiv"));
    ASSERT_TRUE(setup_MakeDefaultServer());
    EXPECT_EQ(kst::server_mode(server), kst::ServerMode::Offline);
    auto space = kst::server_dbspace(server, "kiv");
    ASSERT_TRUE(space);
    // A second init keeps the server as it stands: its databases and its mode.
    write_file(space->dir + "/" + kst::db_encode_name("proj") + std::string(kst::kDbSuffix), "");
    ASSERT_TRUE(setup_SetServerMode(true));
    ASSERT_TRUE(setup_MakeDefaultServer());
    EXPECT_EQ(kst::server_mode(server), kst::ServerMode::Online);
    EXPECT_TRUE(kst::db_find_file(server, "proj"));
    ASSERT_TRUE(setup_SetServerMode(false));
    EXPECT_EQ(kst::server_mode(server), kst::ServerMode::Offline);
}

// A process in a session of its own, as kiv_setup starts its daemons.
pid_t spawn_sleeper() {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const char* argv[] = {"sleep", "600", nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "sleep", nullptr, &attr, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

void record(Daemon d, pid_t pid, unsigned long long start) {
    write_file(setup_PidFile(d), std::to_string(pid) + " " + std::to_string(start) + "\n");
}

TEST_F(SetupTest, RecordsTellALiveDaemonFromARecycledId) {
    pid_t pid = spawn_sleeper();
    ASSERT_GT(pid, 0);
    auto start = setup_ProcessStartTime(pid);
    ASSERT_TRUE(start);
    EXPECT_TRUE(setup_RecordAlive({pid, *start}));
    EXPECT_FALSE(setup_RecordAlive({pid, *start + 1}));  // the id now belongs to another
    ::kill(pid, SIGKILL);
    // Unreaped, it is a zombie; reaped, it is gone: both count as not running.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(setup_RecordAlive({pid, *start}));
    ::waitpid(pid, nullptr, 0);
    EXPECT_FALSE(setup_RecordAlive({pid, *start}));
}

TEST_F(SetupTest, StopSignalsTheRecordedGroupButNeverARecycledId) {
    SetupLimits limits{5, 5};
    pid_t ours = spawn_sleeper(), stranger = spawn_sleeper();
    ASSERT_GT(ours, 0);
    ASSERT_GT(stranger, 0);
    record(Daemon::Router, ours, setup_ProcessStartTime(ours).value_or(0));
    record(Daemon::ObjReg, stranger, setup_ProcessStartTime(stranger).value_or(0) + 1);
    {
        Messages quiet;
        EXPECT_TRUE(setup_StopDaemons(limits)) << Messages::text();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(ours, &status, 0), ours);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(setup_ProcessStartTime(stranger)) << "a process that is not ours was signalled";
    EXPECT_FALSE(Path_IsThere(setup_PidFile(Daemon::Router)));
    EXPECT_FALSE(Path_IsThere(setup_PidFile(Daemon::ObjReg)));
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
}

TEST_F(SetupTest, StopWithNothingRunningClearsStaleFiles) {
    std::filesystem::create_directories(home() + "/etc");
    write_file(home() + "/etc/_router.adr", "localhost:1:127.0.0.1\n");
    record(Daemon::Router, 999999, 1);
    Messages quiet;
    EXPECT_TRUE(setup_StopDaemons({5, 5})) << Messages::text();
    EXPECT_FALSE(Path_IsThere(home() + "/etc/_router.adr"));
    EXPECT_FALSE(Path_IsThere(setup_PidFile(Daemon::Router)));
}

TEST_F(SetupTest, StatusSaysWhatIsNotRunning) {
    Messages out;
    EXPECT_FALSE(setup_Status());
    EXPECT_NE(Messages::text().find("router: not running"), std::string::npos) << out.text();
    EXPECT_NE(Messages::text().find("objreg: not running"), std::string::npos);
    EXPECT_NE(Messages::text().find("Run kiv_setup start"), std::string::npos);
}

TEST_F(SetupTest, StartWithoutTheLibrariesNamesWhatIsMissing) {
    Messages out;
    EXPECT_FALSE(setup_StartDaemon(Daemon::Router, {2, 2}));
    EXPECT_NE(Messages::text().find("lib/rfclib.a is missing"), std::string::npos)
        << Messages::text();
    EXPECT_FALSE(Path_IsThere(setup_PidFile(Daemon::Router)));
}

TEST_F(SetupTest, StartOfAnUnsetHomeAsksForInit) {
    Messages out;
    EXPECT_FALSE(setup_Start({2, 2}));
    EXPECT_NE(Messages::text().find("run kiv_setup init first"), std::string::npos)
        << Messages::text();
}

// Runs adduser with text as its standard input.
bool add_user(const std::string& name, const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    bool written = fs_write_all(fds[1], text);
    ::close(fds[1]);
    bool ok = written && setup_AddUser(name, fds[0]);
    ::close(fds[0]);
    return ok;
}

TEST_F(SetupTest, AddUserTakesThePasswordFromTheFirstLine) {
    ASSERT_TRUE(add_user("dev1", "s3cret pass\r\nignored\n"));
    EXPECT_TRUE(users_check_password(setup_StateDir(), "dev1", "s3cret pass"));
    struct {
        const char* name;
        const char* input;
        const char* message;
    } refused[] = {
        {"dev1", "other\n", "exists already"},
        {"dev2", "", "No password"},
        {"dev2", "\n", "No password"},
        {"bad name", "pw\n", "not a usable account name"},
    };
    for (const auto& r : refused) {
        Messages out;
        EXPECT_FALSE(add_user(r.name, r.input)) << r.name;
        EXPECT_NE(Messages::text().find(r.message), std::string::npos)
            << r.name << ": " << Messages::text();
    }
    EXPECT_FALSE(users_find(setup_StateDir(), "dev2"));
}

}  // namespace
