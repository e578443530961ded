// kiv_sync_files in a whole home: the daemon registers with the home's real
// router and serves a client of the same home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "systest.h"
#include "testkit.h"

namespace {

// The daemon of the home, started in the background with the home's
// environment; its output goes to a file.
class Daemon {
public:
    Daemon(const systest::Home& home, std::string served) : out_(home.scratch() + "/daemon.out") {
        std::string exe = home.file("bin/kiv_sync_files");
        char* argv[] = {exe.data(), const_cast<char*>("-daemon"), const_cast<char*>("-v"),
                        served.data(), nullptr};
        std::vector<std::string> env = home.env();
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, (out_ + ".err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Daemon() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The port it listens on, 0 when it printed none within 30 seconds; its
    // secret in secret.
    int port(std::string& secret) {
        for (int i = 0; i < 3000; ++i) {
            int port = 0;
            char text[65] = "";
            std::string out = testkit::read_file(out_);
            if (out.find('\n', out.find("\nSecret ") + 1) != std::string::npos &&
                std::sscanf(out.c_str(), "Listening on port %d ...\nSecret %64s", &port, text) ==
                    2) {
                secret = text;
                return port;
            }
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return 0;
            }
            poll(nullptr, 0, 10);
        }
        return 0;
    }
    int wait() {
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 1000;
    }
    std::string output() const {
        return testkit::read_file(out_) + testkit::read_file(out_ + ".err");
    }

private:
    std::string out_;
    pid_t pid_ = -1;
};

TEST(SyncSystem, DaemonRegistersWithTheRouterAndServesOneClient) {
    systest::Home home;
    ASSERT_TRUE(home.ok());
    std::string s = home.scratch() + "/s", d = home.scratch() + "/d";
    ASSERT_EQ(mkdir(s.c_str(), 0755), 0);
    testkit::write_file(s + "/a", "alpha");

    Daemon daemon(home, s);
    std::string secret;
    int port = daemon.port(secret);
    ASSERT_GT(port, 0) << daemon.output();
    auto r = home.run(
        {"bin/kiv_sync_files", "-connect", "localhost", "-port", std::to_string(port), "-v", s, d},
        {}, {"KIV_SYNC_SECRET=" + secret});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("rfc init failed!"), std::string::npos) << r.err;
    EXPECT_EQ(testkit::read_file(d + "/a"), "alpha");
    EXPECT_EQ(daemon.wait(), 0) << daemon.output();
}

}  // namespace
