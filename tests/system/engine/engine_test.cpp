// The engine end to end: a database made by kivdb in a home whose router
// and default server run, an engine started the way the startup service
// starts it, a second interpreter that calls it as its client, and the
// engine stopped by SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "systest.h"
#include "testkit.h"

namespace {

const std::filesystem::path kHere = std::filesystem::path(__FILE__).parent_path();

bool has(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

// A program of the home started with the home's environment, its output
// and errors in one file; stopped by SIGTERM unless it has ended.
class Started {
public:
    Started(const systest::Home& home, const std::vector<std::string>& argv, std::string out)
        : out_(std::move(out)) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env;
        for (const auto& e : home.env()) env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Started() { stop(); }

    bool running() const { return pid_ > 0; }
    std::string output() const { return testkit::read_file(out_); }
    // Waits (two minutes at most) until the output holds the text.
    bool wait_for(const std::string& text) const {
        for (int i = 0; i < 1200 && pid_ > 0; ++i) {
            if (has(output(), text)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return has(output(), text);
    }
    // Ends it with SIGTERM; its exit code, -1 after a signal.
    int stop() {
        if (pid_ <= 0) return code_;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return code_;
    }

private:
    std::string out_;
    pid_t pid_ = -1;
    int code_ = -1;
};

// A started engine serves a client's calls as the client's session, even
// though opening the database already reached the router, and ends on
// SIGTERM.
TEST(SystemEngine, AClientCreatesDerivesAndSetsAStatusThroughARunningEngine) {
    systest::Home home;
    ASSERT_TRUE(home.ok());
    const std::string db = home.scratch() + "/proj1";
    auto created = home.run({"bin/kivdb", "create", db});
    ASSERT_EQ(created.code, 0) << created.out << created.err;

    const std::string api = home.scratch() + "/api.tqo";
    const std::string client = home.scratch() + "/client.tqo";
    for (auto [object, source] : {std::pair{api, "engine_api.tq"}, {client, "client.tq"}}) {
        auto c = home.run({"bin/kiv_tqc", "-o", object, (kHere / source).string()});
        ASSERT_EQ(c.code, 0) << c.out << c.err;
    }

    // The startup service's command line, with the test's entry points as
    // one more library.
    const std::string lib = home.file("lib");
    Started engine(home,
                   {home.file("bin/util/kiv_eng_kst"), "-d", db + "/db", "-l", lib + "/eislib.a",
                    "-l", lib + "/rfclib.a", "-l", lib + "/libAPItq.a", "-l", api, "engine_startup",
                    "wait", "client", "localhost", "1"},
                   home.scratch() + "/engine.out");
    ASSERT_TRUE(engine.running());
    ASSERT_TRUE(engine.wait_for("Engine listening at ")) << engine.output();
    std::string out = engine.output();
    auto at = out.find("Engine listening at ") + 20;
    const std::string addr = out.substr(at, out.find('\n', at) - at);

    auto r = home.run({"bin/kiv_tqi", "-l", lib + "/rfclib.a", "-l", lib + "/libAPItq.a", "-l",
                       client, "client", "main", addr});
    EXPECT_EQ(r.code, 0) << r.out << r.err << engine.output();
    // The client's account is a developer of the model's.
    EXPECT_TRUE(has(r.out, " as developer\n") || has(r.out, " as kiv_admin\n")) << r.out;
    EXPECT_FALSE(has(r.out, "created 0\n")) << r.out;
    EXPECT_TRUE(has(r.out, " with 1\n")) << r.out;
    EXPECT_TRUE(has(r.out, " integrate\n")) << r.out;

    EXPECT_EQ(engine.stop(), 0) << engine.output();
}

// The sync helper starts the home's sync daemon and answers the port that
// the daemon says it listens on; a client that connects there is served.
TEST(SystemEngine, TheSyncHelperStartsADaemonAndAnswersItsPort) {
    systest::Home home;
    ASSERT_TRUE(home.ok());
    const std::string caller = home.scratch() + "/sync_port.tqo";
    auto c = home.run({"bin/kiv_tqc", "-o", caller, (kHere / "sync_port.tq").string()});
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    const std::string lib = home.file("lib");
    // The daemon keeps the caller's error output: read the caller's output
    // from a file rather than wait for both streams to end.
    Started asker(home,
                  {home.file("bin/kiv_tqi"), "-l", lib + "/eislib.a", "-l", lib + "/rfclib.a", "-l",
                   lib + "/libAPItq.a", "-l", caller, "sync_port", "main"},
                  home.scratch() + "/sync_port.out");
    ASSERT_TRUE(asker.wait_for("\n")) << asker.output();
    const std::string out = asker.output();
    auto at = out.find("port ");
    ASSERT_NE(at, std::string::npos) << out;
    const int port = std::stoi(out.substr(at + 5));
    ASSERT_GT(port, 0) << out;
    // The daemon waits for one client: connecting and leaving ends it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    close(fd);
    for (int i = 0; i < 600 && !home.processes().empty(); ++i) {
        bool daemon = false;
        for (pid_t p : home.processes()) {
            if (testkit::read_file("/proc/" + std::to_string(p) + "/cmdline").find("-daemon") !=
                std::string::npos)
                daemon = true;
        }
        if (!daemon) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace
