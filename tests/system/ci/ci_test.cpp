// The client host end to end: kiv_ci started the way kiv start starts it
// (the password in KIV_PASSWORD, the ready pipe in KIV_READY_FD, its
// streams in the log KIV_UILOG), in a home whose startup service starts the
// engine for a user of the home's accounts; a client of the session relays
// commands to the engine and stops the session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "systest.h"
#include "testkit.h"

namespace {

const std::filesystem::path kHere = std::filesystem::path(__FILE__).parent_path();
constexpr const char* kUser = "ci_user";
constexpr const char* kPassword = "ci secret";

using testkit::has;

std::string env_value(const systest::Home& home, const std::string& name) {
    for (const auto& e : home.env())
        if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
    return {};
}

// kiv_ci in a session of its own (no terminal), with the write end of a
// pipe as its ready descriptor.
class Client {
public:
    Client(const systest::Home& home, std::vector<std::string> args,
           std::vector<std::string> extra_env)
        : log_(home.scratch() + "/ui.log") {
        int fds[2];
        if (pipe(fds) != 0) return;
        ready_ = fds[0];
        fcntl(ready_, F_SETFD, FD_CLOEXEC);
        std::vector<std::string> argv = {home.file("bin/kiv_ci")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = home.env();
        env.push_back("KIV_READY_FD=" + std::to_string(fds[1]));
        env.push_back("KIV_UILOG=" + log_);
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : env) e.push_back(s.data());
        e.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        if (posix_spawn(&pid_, a[0], nullptr, &attr, a.data(), e.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        close(fds[1]);
    }
    ~Client() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            wait_exit();
        }
        if (ready_ >= 0) close(ready_);
    }

    // The ready line without its line end; nullopt when the pipe closed
    // without one (or two minutes passed).
    std::optional<std::string> ready_line() {
        std::string line;
        for (int waited = 0; waited < 120000;) {
            pollfd p{ready_, POLLIN, 0};
            int r = poll(&p, 1, 1000);
            if (r == 0) {
                waited += 1000;
                continue;
            }
            char c;
            if (r < 0 || read(ready_, &c, 1) != 1) return std::nullopt;
            if (c == '\n') return line;
            line += c;
        }
        return std::nullopt;
    }
    // Its exit code (-1 after a signal); waits two minutes at most.
    int wait_exit() {
        for (int i = 0; i < 1200 && pid_ > 0; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return code_;
    }
    std::string log() const { return testkit::read_file(log_); }
    pid_t pid() const { return pid_; }

private:
    std::string log_;
    int ready_ = -1;
    pid_t pid_ = -1;
    int code_ = -2;
};

class SystemCi : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.ok());
        db = home.create_database("proj1");
        ASSERT_FALSE(db.empty());
        ASSERT_TRUE(home.add_user(kUser, kPassword));
        client = home.scratch() + "/kiv_client.tqo";
        auto c = home.run({"bin/kiv_tqc", "-o", client, (kHere / "kiv_client.tq").string()});
        ASSERT_EQ(c.code, 0) << c.out << c.err;
    }

    systest::RunResult command(const std::string& addr, const std::string& first,
                               const std::string& second = "") {
        const std::string lib = home.file("lib");
        return home.run({"bin/kiv_tqi", "-l", lib + "/rfclib.a", "-l", lib + "/libAPItq.a", "-l",
                         client, "kiv_client", "main", addr, first, second});
    }

    systest::Home home;
    std::string db, client;
};

TEST_F(SystemCi, ASessionRelaysACommandToItsEngineAndEndsOnStop) {
    Client ci(home, {"-d", db, "-n", kUser, "-f", home.scratch() + "/kiv.ini", "-q"},
              {std::string("KIV_PASSWORD=") + kPassword});
    std::optional<std::string> addr = ci.ready_line();
    ASSERT_TRUE(addr && !addr->empty()) << ci.log();
    const std::string session_file = env_value(home, "HOME") + "/.kiv/session";
    EXPECT_EQ(testkit::read_file(session_file), *addr + "\n");

    // The engine's commands run as the session's user: what one creates,
    // the next finds.
    auto created = command(*addr, "create", "ci_note");
    EXPECT_EQ(created.code, 0) << created.err;
    EXPECT_TRUE(created.out.starts_with("0\no:ci_note:1:ascii:kiv")) << created.out << ci.log();
    auto listed = command(*addr, "list");
    EXPECT_TRUE(listed.out.starts_with("0\n")) << listed.out << ci.log();
    EXPECT_TRUE(has(listed.out, "o:ci_note:1:ascii:kiv")) << listed.out;
    auto refused = command(*addr, "get", "no_such_object");
    EXPECT_TRUE(refused.out.starts_with("1\ne:")) << refused.out;
    // A word reaches the engine as it was given: blanks, quotes, bytes
    // beyond ASCII and a length past the short form of a text.
    const std::string odd = "no such/object \xc3\xa9 \"q\" " + std::string(60, 'x');
    auto odd_get = command(*addr, "get", odd);
    EXPECT_TRUE(odd_get.out.starts_with("1\ne:")) << odd_get.out;
    EXPECT_TRUE(has(odd_get.out, odd + ":1:ascii:kiv")) << odd_get.out;

    auto stop = command(*addr, "stop");
    EXPECT_EQ(stop.out, "0\n") << stop.err << ci.log();
    EXPECT_EQ(ci.wait_exit(), 255) << ci.log();
    EXPECT_FALSE(std::filesystem::exists(session_file));
    // The password is never written to the log.
    EXPECT_FALSE(has(ci.log(), kPassword)) << ci.log();
    EXPECT_TRUE(has(ci.log(), "Session ended")) << ci.log();
}

// A session also ends when its engine goes or when it is told to stop by
// SIGTERM; either way the address file goes with it.
TEST_F(SystemCi, ASessionEndsWithItsEngineOrOnSigterm) {
    for (bool engine_goes : {true, false}) {
        SCOPED_TRACE(engine_goes ? "the engine goes" : "SIGTERM");
        Client ci(home, {"-d", db, "-n", kUser, "-f", home.scratch() + "/kiv.ini", "-q"},
                  {std::string("KIV_PASSWORD=") + kPassword});
        std::optional<std::string> addr = ci.ready_line();
        ASSERT_TRUE(addr && !addr->empty()) << ci.log();
        pid_t target = ci.pid();
        if (engine_goes) {
            target = -1;
            for (pid_t p : home.processes()) {
                if (has(testkit::read_file("/proc/" + std::to_string(p) + "/cmdline"),
                        "kiv_eng_kst"))
                    target = p;
            }
            ASSERT_GT(target, 0);
        }
        kill(target, SIGTERM);
        EXPECT_EQ(ci.wait_exit(), 255) << ci.log();
        EXPECT_FALSE(std::filesystem::exists(env_value(home, "HOME") + "/.kiv/session"));
        EXPECT_TRUE(has(ci.log(), "Session ended")) << ci.log();
        std::filesystem::remove(home.scratch() + "/ui.log");
    }
}

// Start-ups that the startup service refuses: the starter's pipe closes
// without a line and the log says why. A refused password with -q fails at
// once; without -q and without a terminal the prompt fails.
TEST_F(SystemCi, ARefusedStartEndsWithoutALine) {
    struct Case {
        std::vector<std::string> extra_args;
        std::string password;
        std::string expected;
    };
    const Case cases[] = {
        {{"-q"}, "wrong", "Unable to validate the password."},
        {{}, "wrong", "User ci_user does not exist on host"},
        {{"-d", home.scratch() + "/none"}, kPassword, "/none does not exist on host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::vector<std::string> args = {"-d", db, "-n", kUser, "-f", home.scratch() + "/kiv.ini"};
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        Client ci(home, args, {"KIV_PASSWORD=" + c.password});
        EXPECT_EQ(ci.ready_line(), std::nullopt) << ci.log();
        EXPECT_EQ(ci.wait_exit(), 1) << ci.log();
        EXPECT_TRUE(has(ci.log(), c.expected)) << ci.log();
        std::filesystem::remove(home.scratch() + "/ui.log");
    }
}

}  // namespace
