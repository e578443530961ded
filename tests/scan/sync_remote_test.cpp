// kiv_sync_files with its daemon: the daemon registers with a scripted
// router, lists the source tree, and the client copies from its own view of
// the source directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "sync_testkit.h"

using synctest::Child;
using synctest::put;
using synctest::tree;

namespace {

// The scripted router in the test's home, ended when the object goes.
class Router {
public:
    explicit Router(const testkit::TempDir& home) {
        setenv("KIV_IP_ALT", "127.0.0.1", 1);
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        char* argv[] = {const_cast<char*>(KIV_SYNC_ROUTER), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, KIV_SYNC_ROUTER, &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        pollfd p{out[0], POLLIN, 0};
        char c;
        std::string addr;
        while (poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') addr += c;
        close(out[0]);
        mkdir(home.sub("etc").c_str(), 0700);
        testkit::write_file(home.sub("etc/_router.adr"), addr + "\n");
    }
    ~Router() {
        close(stdin_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

class RemoteSync : public ::testing::Test {
protected:
    testkit::TempDir dir;
    testkit::ScopedEnv home{"KIV_HOME", dir.path().c_str()};
    testkit::ScopedEnv peer_dir{"SYNC_TEST_DIR", dir.path().c_str()};
    Router router{dir};
    std::string s = dir.sub("s"), d = dir.sub("d");

    // Starts a daemon and gives its port (0 when it printed none).
    int start_daemon(std::unique_ptr<Child>& daemon) {
        daemon = std::make_unique<Child>(dir, std::vector<std::string>{"-daemon", "-v"}, "daemon");
        std::string out = daemon->wait_for_output(" ...\n");
        int port = 0;
        std::sscanf(out.c_str(), "Listening on port %d ...", &port);
        return port;
    }
};

TEST_F(RemoteSync, ClientCopiesTheDaemonsListing) {
    put(s + "/a", "alpha");
    put(s + "/sub/b", "beta");
    put(d + "/extra", "e");
    std::unique_ptr<Child> daemon;
    int port = start_daemon(daemon);
    ASSERT_GT(port, 0);

    synctest::Run r =
        synctest::run(dir, {"-connect", "127.0.0.1", "/port", std::to_string(port), "-v", s, d});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(d), tree(s));
    EXPECT_NE(r.out.find("Scanned 4 files\n"), std::string::npos) << r.out;

    synctest::Run served = daemon->finish();
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_NE(served.out.find("  reading from path " + s + ".\n"), std::string::npos);
    EXPECT_NE(served.out.find("Closing connection to the client.\n"), std::string::npos);
    std::string reg = testkit::read_file(dir.sub("registry"));
    EXPECT_NE(reg.find("SyncFilePort=" + std::to_string(port) + "\n"), std::string::npos) << reg;
    EXPECT_NE(reg.find("policy=one_per_machine\nprocess=kiv_sync_files_d\n"), std::string::npos);
}

TEST_F(RemoteSync, ReadOnlyListsButNeitherCopiesNorDeletes) {
    put(s + "/a", "alpha");
    put(d + "/extra", "e");
    std::unique_ptr<Child> daemon;
    int port = start_daemon(daemon);
    ASSERT_GT(port, 0);
    synctest::Run r = synctest::run(
        dir, {"-connect", "127.0.0.1", "-port", std::to_string(port), "-r", "-v", s, d});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Scanned 2 files\n"), std::string::npos);
    EXPECT_EQ(tree(d).size(), 1u);
    EXPECT_EQ(daemon->finish().status, 0);
}

TEST_F(RemoteSync, TheDatabaseServerStartsTheDaemon) {
    put(s + "/a", "alpha");
    testkit::write_file(dir.sub("server_url"), "http://127.0.0.1:8443/kiv");
    std::unique_ptr<Child> daemon;
    int port = start_daemon(daemon);
    ASSERT_GT(port, 0);
    testkit::write_file(dir.sub("port"), std::to_string(port));
    synctest::Run r = synctest::run(dir, {s, d});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
    EXPECT_EQ(tree(d), tree(s));
    EXPECT_EQ(daemon->finish().status, 0);
}

TEST_F(RemoteSync, NoServerFallsBackToLocalMode) {
    put(s + "/a", "alpha");  // the router knows no server for this path
    synctest::Run r = synctest::run(dir, {s, d});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("dbutils_getServer(" + s + ") failed!\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("WARNING - can not connect to the sync daemon; using local mode.\n"),
              std::string::npos);
    EXPECT_EQ(tree(d), tree(s));
}

TEST_F(RemoteSync, ADaemonWithoutAClientGivesUp) {
    testkit::ScopedEnv wait{"KIV_SYNC_DAEMON_WAIT", "1"};
    std::unique_ptr<Child> daemon;
    ASSERT_GT(start_daemon(daemon), 0);
    EXPECT_EQ(daemon->finish().status, 1);
}

TEST_F(RemoteSync, AConnectionClosedAtOnceFailsWithoutTouchingTheDestination) {
    put(d + "/keep", "k");
    mkdir(s.c_str(), 0755);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    std::thread closer([fd] { close(accept(fd, nullptr, nullptr)); });
    synctest::Run r = synctest::run(
        dir, {"-connect", "127.0.0.1", "-port", std::to_string(ntohs(sa.sin_port)), s, d});
    closer.join();
    close(fd);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Error synching file directories: "), std::string::npos) << r.err;
    EXPECT_EQ(tree(d).size(), 1u);
}

}  // namespace
