// Remote commands against a scripted host on loopback: it speaks both
// hand-shakes, answers the system questions and runs a real shell for shell
// sessions, so that quoting is judged by a shell. Its "/tmp" is a private
// directory of the test.
#include "svc/rexec.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/product.h"
#include "base/security.h"
#include "java_fixture.h"
#include "svc/adminrec.h"
#include "svc/essclient.h"
#include "svc_testkit.h"
#include "testkit.h"

extern char** environ;

namespace {

struct Login {
    std::string first;   // user (exec) or local user (shell)
    std::string second;  // password (exec) or remote user (shell)
    std::string command;
};

class FakeHost {
public:
    FakeHost() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        listen(listen_, 8);
        EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeHost() {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
        close(listen_);
        close(stop_[0]);
        close(stop_[1]);
    }
    int port() const { return port_; }
    const std::string& tmp() const { return tmp_.path(); }
    std::vector<Login> logins() {
        std::lock_guard<std::mutex> lock(mu_);
        return logins_;
    }

    std::string password = "secret";
    std::string system = "Linux";
    std::string release = "6.1";
    std::string output = "";  // of any other command

private:
    static bool read_field(int fd, std::string& out) {
        char c;
        while (read(fd, &c, 1) == 1) {
            if (c == 0) return true;
            out += c;
        }
        return false;
    }
    static void put(int fd, std::string_view s) {
        (void)!send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    }

    void serve() {
        for (;;) {
            pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            handle(fd);
            close(fd);
        }
    }

    void handle(int fd) {
        std::string port, a, b, cmd;
        if (!read_field(fd, port) || !read_field(fd, a) || !read_field(fd, b) ||
            !read_field(fd, cmd))
            return;
        {
            std::lock_guard<std::mutex> lock(mu_);
            logins_.push_back({a, b, cmd});
        }
        bool shell_service = b == a;  // the shell service names the user twice
        if (!shell_service && b != password) {
            put(fd, "\1Login incorrect.\n");
            return;
        }
        put(fd, std::string_view("\0", 1));
        if (cmd == "/bin/uname -s") return put(fd, system + "\n");
        if (cmd == "/bin/uname -r") return put(fd, release + "\n");
        if (cmd == "/bin/sh") return run_shell(fd);
        put(fd, output);
    }

    // Runs /bin/sh on the connection, with "/tmp/" of the scripts moved to
    // the private directory.
    void run_shell(int fd) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        char* argv[] = {const_cast<char*>("/bin/sh"), nullptr};
        pid_t pid = -1;
        posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        std::string pending;
        bool open_in = true;
        for (;;) {
            pollfd p[2] = {{out[0], POLLIN, 0}, {open_in ? fd : -1, POLLIN, 0}};
            poll(p, 2, -1);
            char buf[4096];
            if (p[0].revents) {
                ssize_t n = read(out[0], buf, sizeof buf);
                if (n <= 0) break;
                put(fd, std::string_view(buf, static_cast<std::size_t>(n)));
            }
            if (open_in && p[1].revents) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) {
                    open_in = false;
                    close(in[1]);
                    continue;
                }
                pending.append(buf, static_cast<std::size_t>(n));
                std::size_t cut = pending.find_last_of(std::string("\n\0", 2));
                if (cut == std::string::npos) continue;
                std::string line = pending.substr(0, cut + 1);
                pending.erase(0, cut + 1);
                for (std::size_t at; (at = line.find("/tmp/.Net.")) != std::string::npos;)
                    line.replace(at, 5, tmp() + "/");
                (void)!write(in[1], line.data(), line.size());
            }
        }
        if (open_in) close(in[1]);
        close(out[0]);
        int status;
        waitpid(pid, &status, 0);
    }

    testkit::TempDir tmp_;
    int listen_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mu_;
    std::vector<Login> logins_;
};

class RexecTest : public ::testing::Test {
protected:
    void SetUp() override {
        Net_ClearPasswords();
        Net_ClearShells();
    }
    void TearDown() override { Net_ClearPasswords(); }
    FakeHost host;
};

TEST_F(RexecTest, HandShakesCarryTheirFieldsAndReportARefusal) {
    int fd = Net_Rexec("127.0.0.1", host.port(), "ann", "secret", "/bin/true");
    ASSERT_GE(fd, 0);
    close(fd);
    std::string why;
    EXPECT_EQ(Net_Rexec("127.0.0.1", host.port(), "ann", "wrong", "x", &why), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(why, "Login incorrect.");
    fd = Net_Rcmd("127.0.0.1", host.port(), "ann", "ann", "ls");
    ASSERT_GE(fd, 0);
    close(fd);
    auto logins = host.logins();
    ASSERT_EQ(logins.size(), 3u);
    EXPECT_EQ(logins[0].second, "secret");
    EXPECT_EQ(logins[2].command, "ls");
    EXPECT_EQ(Net_Connect("127.0.0.1", "ann", "secret", 0, "x"), -1);  // port 0
}

TEST_F(RexecTest, FindPasswordTriesTheGivenThenTheStoredOnesInOrder) {
    // Host trust needs no connection.
    EXPECT_EQ(Net_FindPassword("127.0.0.1", "ann", nullptr, host.port()), NET_NO_PASSWORD);
    EXPECT_TRUE(host.logins().empty());

    ASSERT_TRUE(Net_AddPassword("first"));
    ASSERT_TRUE(Net_AddPassword("secret"));
    ASSERT_TRUE(Net_AddPassword("third"));
    EXPECT_EQ(Net_FindPassword("127.0.0.1", "ann", NetPassword::StoredOnly(), host.port()),
              "secret");
    auto logins = host.logins();
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0].second, "first");

    EXPECT_EQ(Net_FindPassword("127.0.0.1", "ann", "wrong", host.port()), "secret");
    host.password = "other";
    EXPECT_FALSE(Net_CheckPassword("127.0.0.1", "ann", NetPassword::StoredOnly(), host.port()));
}

TEST_F(RexecTest, RunCommandDropsOneTrailingNewline) {
    host.output = "two lines\n\n";
    EXPECT_EQ(Net_RunCommand("127.0.0.1", "ann", "secret", host.port(), "/bin/x"), "two lines\n");
    EXPECT_EQ(Net_RunCommand("127.0.0.1", "ann", "bad", host.port(), "/bin/x"), std::nullopt);
    EXPECT_EQ(Net_GetRemoteSystem("127.0.0.1", "ann", "secret", host.port()), "Linux");
}

TEST(RexecShells, TableAndCache) {
    struct {
        const char* system;
        const char* release;
        const char* shell;
    } cases[] = {{"HP-UX", "B.11.00", "/usr/old/bin/sh"},
                 {"HP-UX", "B.10.00", "/usr/old/bin/sh"},
                 {"HP-UX", "A.09.07", "/bin/sh"},
                 {"Linux", "B.11.00", "/bin/sh"}};
    for (auto& c : cases) EXPECT_EQ(Net_ChooseShell(c.system, c.release), c.shell) << c.release;

    Net_ClearShells();
    for (int i = 0; i < 10; ++i) Net_AddShell("h" + std::to_string(i), "/bin/sh");
    Net_AddShell("eleventh", "/usr/old/bin/sh");
    EXPECT_FALSE(Net_FindShell("h9"));
    EXPECT_EQ(Net_FindShell("eleventh")->shell, "/usr/old/bin/sh");
    EXPECT_TRUE(Net_FindShell("h8"));
    Net_ClearShells();
}

TEST_F(RexecTest, ShellOfAHostIsAskedOnceAndCached) {
    host.system = "HP-UX";
    host.release = "B.11.00";
    EXPECT_EQ(Net_GetShell("127.0.0.1", "ann", "secret", host.port())->shell, "/usr/old/bin/sh");
    EXPECT_EQ(Net_GetShell("127.0.0.1", "ann", "secret", host.port())->shell, "/usr/old/bin/sh");
    EXPECT_EQ(host.logins().size(), 2u);
}

TEST(RexecEnv, OnlyIdentifiersAreSentAndLongValuesAreNot) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::vector<std::string> exclude = {"HOME"};
    EXPECT_EQ(Net_SendEnv(sv[0], "A=1"), NetSend::Sent);
    EXPECT_EQ(Net_SendEnv(sv[0], "HOME=/x", &exclude), NetSend::Skipped);
    EXPECT_EQ(Net_SendEnv(sv[0], "X;touch y=1"), NetSend::Skipped);
    EXPECT_EQ(Net_SendEnv(sv[0], "BIG=" + std::string(1020, 'v')), NetSend::Skipped);
    EXPECT_EQ(Net_SendEnv(sv[0], "noequals"), NetSend::Sent);
    close(sv[0]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, n);
    close(sv[1]);
    EXPECT_EQ(got, std::string("A=\"1\";export A\n\0\n\0", 18));
}

TEST_F(RexecTest, SessionPassesValuesLiterallyAndReturnsTheStatus) {
    const std::string value = "a \"q\" \\b $HOME `id` 'c'";
    auto session = Net_Start("127.0.0.1", "ann", "secret", host.port(),
                             "printf '%s|%s' \"$V\" \"$W\"; (exit 3)",
                             NetEnvironment{false, {"V=" + value, "W=two words", "1BAD=x"}});
    ASSERT_TRUE(session);
    std::string out;
    char buf[64];
    for (long n; (n = Net_Read(*session, buf, sizeof buf)) > 0;) out.append(buf, n);
    EXPECT_EQ(out, value + "|two words");
    EXPECT_EQ(Net_Finish(std::move(session)), 3);
    // The status file is gone afterwards.
    EXPECT_TRUE(std::filesystem::is_empty(host.tmp()));
}

TEST_F(RexecTest, AMissingStatusFileIsAFailureNotSuccess) {
    // exec replaces the shell, so the status is never written.
    auto session = Net_Start("127.0.0.1", "ann", "secret", host.port(), "exec /bin/true");
    ASSERT_TRUE(session);
    EXPECT_EQ(Net_Finish(std::move(session)), -1);
}

TEST_F(RexecTest, RemoteDirectoryNamesAreTakenLiterally) {
    testkit::TempDir dir;
    std::string odd = dir.sub("it's a $dir;x");
    ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
    EXPECT_TRUE(Net_IsRemoteDir("127.0.0.1", "ann", "secret", host.port(), odd));
    EXPECT_FALSE(Net_IsRemoteDir("127.0.0.1", "ann", "secret", host.port(), odd + "/none"));
    EXPECT_FALSE(Net_IsRemoteDir("127.0.0.1", "ann", "bad", host.port(), odd));
    // Without a password the host-trust service runs the same test.
    EXPECT_TRUE(Net_IsRemoteDir("127.0.0.1", "ann", nullptr, host.port(), odd));
    EXPECT_EQ(host.logins().back().second, "ann");
}

TEST_F(RexecTest, TheWholeEnvironmentCanTravel) {
    testkit::ScopedEnv env("KIV_REXEC_PROBE", "x y");
    auto session = Net_Start("127.0.0.1", "ann", "secret", host.port(),
                             "printf %s \"$KIV_REXEC_PROBE\"", NetEnvironment::Whole());
    ASSERT_TRUE(session);
    std::string out;
    char buf[64];
    for (long n; (n = Net_Read(*session, buf, sizeof buf)) > 0;) out.append(buf, n);
    EXPECT_EQ(out, "x y");
    EXPECT_EQ(Net_Finish(std::move(session)), 0);
}

// ---- the startup-service client's path for hosts without a service ----------------

// The client's two requests through the scripted host, on the port of the
// home's "RexecPort"; a checker that passes every text stands in for the
// single-sign-on step.
class EssRexecTest : public RexecTest {
protected:
    void SetUp() override {
        RexecTest::SetUp();
        // The tests' router first: it sets KIV_HOME to its own home once.
        std::string router = svctest::router().addr();
        home_.emplace("#!/bin/sh\ncat >/dev/null\nexit 0\n");
        testkit::write_file(home_->sub("etc/_router.adr"), router + "\n");
        ASSERT_EQ(res_RexecPort(), 512);
        // The product key, one level at a time.
        std::string key = prod_GetRegistryKey();
        for (std::size_t at = 0; at != std::string::npos;) {
            at = key.find('\\', at + 1);
            ASSERT_TRUE(
                Registry_Create("", HKEY_LOCAL_MACHINE, key.substr(0, at), KEY_ALL_ACCESS, nullptr))
                << std::strerror(errno) << " " << key.substr(0, at);
        }
        ASSERT_TRUE(Registry_Write("", HKEY_LOCAL_MACHINE, prod_GetRegistryKey(), "RexecPort",
                                   REG_SZ, std::to_string(host.port())));
        ASSERT_EQ(res_RexecPort(), host.port());
    }
    std::optional<javatest::Home> home_;
};

TEST_F(EssRexecTest, DirectoriesAreCheckedOnTheHostWithTheirStatuses) {
    std::filesystem::create_directories(host.tmp() + "/proj/db");
    std::filesystem::create_directories(host.tmp() + "/ui");
    struct Case {
        std::string host, password, dbpath, ui;
        int want;
    } cases[] = {
        {"127.0.0.1", "secret", host.tmp() + "/proj", host.tmp() + "/ui", RES_STATUS_OK},
        {"127.0.0.1", "secret", host.tmp() + "/proj/db", "", RES_STATUS_OK},
        {"127.0.0.1", "secret", host.tmp() + "/none", "", RES_STATUS_BAD_DBDIR},
        {"127.0.0.1", "secret", host.tmp() + "/proj", host.tmp() + "/no ui", RES_STATUS_NO_UI_DIR},
        {"127.0.0.1", "wrong", host.tmp() + "/proj", "", RES_STATUS_LOGON},
        {"no-such-host.invalid", "secret", "/x", "", RES_STATUS_NO_HOST},
    };
    for (const auto& c : cases) {
        std::string pw = c.password;
        EXPECT_EQ(res_ValidateDBDir(RES_MODE_REXEC, c.host, "ann", &pw, c.dbpath, c.ui), c.want)
            << c.host << " " << c.dbpath << " " << c.ui;
    }
}

TEST_F(EssRexecTest, AnEngineRunsInTheUsersShellOrWithTheServiceUsersCredentials) {
    std::string pw = "secret";
    {
        testkit::CaptureFd out(1);
        EXPECT_EQ(res_StartEngine(RES_MODE_REXEC, "127.0.0.1", "ann", &pw, "echo engine $GREETING",
                                  {"GREETING=up"}),
                  RES_STATUS_OK);
        EXPECT_EQ(out.finish(), "engine up\n");
    }
    // A wrong password: the service user's record is the last resort.
    ASSERT_TRUE(prod_SaveTolvaneUserInfo("svc", "secret"));
    pw = "wrong";
    {
        testkit::CaptureFd out(1);
        EXPECT_EQ(res_StartEngine(RES_MODE_REXEC, "127.0.0.1", "ann", &pw, "echo as service", {}),
                  RES_STATUS_OK);
        EXPECT_EQ(out.finish(), "as service\n");
    }
    bool by_service = false;
    for (const auto& l : host.logins()) by_service |= l.first == "svc" && l.second == "secret";
    EXPECT_TRUE(by_service);
    // Without the record the start fails, and says why.
    ASSERT_TRUE(prod_ClearTolvaneUserInfo());
    testkit::CaptureFd err(2);
    EXPECT_EQ(res_StartEngine(RES_MODE_REXEC, "127.0.0.1", "ann", &pw, "echo x", {}),
              RES_STATUS_CONNECTION);
    std::string said = err.finish();
    EXPECT_NE(said.find("Vardle Pelmora Tolvane startup information not found (2)"),
              std::string::npos)
        << said;
}

}  // namespace
