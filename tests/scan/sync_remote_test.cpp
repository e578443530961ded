// kiv_sync_files with its daemon: the daemon registers with a scripted
// router, lists the source tree, and the client copies from its own view of
// the source directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <poll.h>
#include <sys/wait.h>

#include <thread>

#include "sync_testkit.h"

using synctest::Child;
using synctest::put;
using synctest::tree;

namespace {

constexpr uid_t kStranger = 65534;

// The scripted router in the test's home, ended when the object goes; run
// as the stranger's uid when one is given.
class Router {
public:
    explicit Router(const testkit::TempDir& home, uid_t as = 0) : Router(home.path(), as) {}
    explicit Router(const std::string& home, uid_t as)
        : process_(testkit::on_loopback(KIV_SYNC_ROUTER), {"", true, as}) {
        mkdir((home + "/etc").c_str(), 0755);
        testkit::write_file(home + "/etc/_router.adr", process_.first_line() + "\n");
    }

private:
    testkit::PeerProcess process_;
};

class RemoteSync : public ::testing::Test {
protected:
    testkit::TempDir dir;
    testkit::ScopedEnv home{"KIV_HOME", dir.path().c_str()};
    testkit::ScopedEnv peer_dir{"SYNC_TEST_DIR", dir.path().c_str()};
    Router router{dir};
    std::string s = dir.sub("s"), d = dir.sub("d");

    std::string secret;
    std::unique_ptr<testkit::ScopedEnv> secret_env;

    // Starts a daemon serving s and gives its port (0 when it printed none);
    // its secret goes to secret and to the clients' KIV_SYNC_SECRET.
    int start_daemon(std::unique_ptr<Child>& daemon, std::vector<std::string> dirs = {}) {
        if (dirs.empty()) dirs = {s};
        mkdir(s.c_str(), 0755);
        std::vector<std::string> args{"-daemon", "-v"};
        args.insert(args.end(), dirs.begin(), dirs.end());
        daemon = std::make_unique<Child>(dir, args, "daemon");
        std::string out = daemon->wait_for_output("\nSecret ");
        for (int i = 0; i < 100 && out.find('\n', out.find("\nSecret ") + 1) == std::string::npos;
             ++i)
            out = daemon->wait_for_output("\nSecret ");
        int port = 0;
        char text[65] = "";
        std::sscanf(out.c_str(), "Listening on port %d ...\nSecret %64s", &port, text);
        secret = text;
        secret_env = std::make_unique<testkit::ScopedEnv>("KIV_SYNC_SECRET", secret.c_str());
        return port;
    }
};

// A connection to the daemon's port on loopback (or on ip).
int dial(int port, const char* ip = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip, &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A counted string of the stream protocol (texts below 128 bytes).
std::string counted(const std::string& text) {
    return std::string(1, static_cast<char>(text.size())) + text;
}

// What the far end did after the words were sent.
enum Answer { CLOSED_SILENTLY = 0, SENT_DATA = 1, STILL_OPEN = 2, NO_CONNECTION = 3 };

// Speaks to the daemon as another uid, in a child: sends words (nothing
// more) and waits up to wait_ms for the answer.
Answer as_stranger(int port, const std::string& words, int wait_ms) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setresgid(kStranger, kStranger, kStranger) != 0 ||
            setresuid(kStranger, kStranger, kStranger) != 0)
            _exit(126);
        int fd = dial(port);
        if (fd < 0) _exit(NO_CONNECTION);
        if (!words.empty() && write(fd, words.data(), words.size()) != ssize_t(words.size()))
            _exit(NO_CONNECTION);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1) _exit(STILL_OPEN);
        char c;
        _exit(read(fd, &c, 1) == 1 ? SENT_DATA : CLOSED_SILENTLY);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? static_cast<Answer>(WEXITSTATUS(st)) : NO_CONNECTION;
}

#define REQUIRE_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root"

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
    testkit::write_file(dir.sub("secret"), secret);
    secret_env.reset();  // the client has it from the server only
    synctest::Run r = synctest::run(dir, {s, d});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
    EXPECT_EQ(tree(d), tree(s));
    EXPECT_EQ(daemon->finish().status, 0);
    // The daemon is asked for the source directory and the server's host.
    EXPECT_EQ(testkit::read_file(dir.sub("started")), s + "\n127.0.0.1\n");
}

// Strangers reach the daemon's port: without the secret, with a wrong one,
// or saying nothing. Each is closed without a byte of listing, and the
// client that holds the secret is still served afterwards.
TEST_F(RemoteSync, AStrangerWithoutTheSecretIsRefused) {
    REQUIRE_ROOT();
    testkit::ScopedEnv silence{"KIV_SYNC_DAEMON_SILENCE", "3"};
    put(s + "/a", "alpha");
    std::unique_ptr<Child> daemon;
    int port = start_daemon(daemon);
    ASSERT_GT(port, 0);
    // It listens on 127.0.0.1 alone, not on every address of the host.
    EXPECT_LT(dial(port, "127.0.0.2"), 0);
    std::string wrong = secret;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    EXPECT_EQ(as_stranger(port, counted(s), 2000), CLOSED_SILENTLY);
    EXPECT_EQ(as_stranger(port, counted(wrong) + counted(s), 2000), CLOSED_SILENTLY);
    EXPECT_EQ(as_stranger(port, counted(wrong.substr(1)) + counted(s), 2000), CLOSED_SILENTLY);
    EXPECT_EQ(as_stranger(port, std::string("\xff\xff\xff\x0f", 4), 2000), CLOSED_SILENTLY);
    // Silent: dropped once the silence limit (3 seconds here) is over, not
    // before.
    EXPECT_EQ(as_stranger(port, "", 1000), STILL_OPEN);
    EXPECT_EQ(as_stranger(port, std::string(1, 32), 8000), CLOSED_SILENTLY);

    synctest::Run r =
        synctest::run(dir, {"-connect", "127.0.0.1", "-port", std::to_string(port), s, d});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(d), tree(s));
    synctest::Run served = daemon->finish();
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_NE(served.err.find("Refused a connection: wrong secret."), std::string::npos);
    EXPECT_EQ(served.err.find(secret), std::string::npos) << "the secret is never logged";
}

// The one client that holds the secret still gets only what lies inside
// the daemon's directories, however it spells the path.
TEST_F(RemoteSync, APathOutsideTheServedDirectoriesIsRefused) {
    REQUIRE_ROOT();
    put(s + "/in/a", "alpha");
    put(dir.sub("other/secret.txt"), "x");
    symlink(dir.sub("other").c_str(), (s + "/link").c_str());
    for (const std::string& path : {dir.sub("other"), s + "/../other", s + "/link", s + "/./link/",
                                    std::string("/etc"), s + "x", s + "\nforged line"}) {
        std::unique_ptr<Child> daemon;
        int port = start_daemon(daemon);
        ASSERT_GT(port, 0);
        EXPECT_EQ(as_stranger(port, counted(secret) + counted(path), 5000), CLOSED_SILENTLY)
            << path;
        synctest::Run served = daemon->finish();
        EXPECT_EQ(served.status, 1) << path;
        EXPECT_NE(served.err.find("Refused the path"), std::string::npos) << served.err;
        EXPECT_EQ(served.err.find("\nforged"), std::string::npos) << "a line end reached the log";
    }
    // Inside it, any spelling is served.
    std::unique_ptr<Child> daemon;
    int port = start_daemon(daemon);
    ASSERT_GT(port, 0);
    EXPECT_EQ(as_stranger(port, counted(secret) + counted(s + "//in/../in/"), 5000), SENT_DATA);
    daemon->finish();
}

// A client that presents the secret and then says nothing is dropped at the
// limit: the daemon's reads wait no longer than its accept.
TEST_F(RemoteSync, ASilentClientIsDroppedAtTheLimit) {
    REQUIRE_ROOT();
    testkit::ScopedEnv silence{"KIV_SYNC_DAEMON_SILENCE", "2"};
    std::unique_ptr<Child> daemon;
    int port = start_daemon(daemon);
    ASSERT_GT(port, 0);
    EXPECT_EQ(as_stranger(port, counted(secret), 10000), CLOSED_SILENTLY);
    synctest::Run served = daemon->finish();
    EXPECT_EQ(served.status, 1);
    EXPECT_NE(served.err.find("Connection timed out"), std::string::npos) << served.err;
}

// The server process that the router names, or the daemon it names, runs as
// a stranger: the client believes neither, says why, and synchronises
// locally, so the stranger's listing deletes nothing.
TEST_F(RemoteSync, AStrangersServerOrDaemonIsNotBelieved) {
    REQUIRE_ROOT();
    put(s + "/a", "alpha");
    put(d + "/a", "alpha");
    testkit::write_file(dir.sub("server_url"), "http://127.0.0.1:8443/kiv");

    // The daemon's port belongs to a stranger whose listing is empty.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t fake = fork();
    if (fake == 0) {
        if (setresgid(kStranger, kStranger, kStranger) != 0 ||
            setresuid(kStranger, kStranger, kStranger) != 0)
            _exit(126);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        bind(fd, reinterpret_cast<sockaddr*>(&sa), len);
        listen(fd, 5);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        int port = ntohs(sa.sin_port);
        (void)!write(ready[1], &port, sizeof port);
        for (;;) {
            int c = accept(fd, nullptr, nullptr);
            const char empty[] = {1, 'D', 0, 0, 0, 0, 0, 0, 0};  // [entry D] [leave] [end]
            (void)!write(c, empty, sizeof empty);
        }
    }
    int port = 0;
    ASSERT_EQ(read(ready[0], &port, sizeof port), ssize_t(sizeof port));
    testkit::write_file(dir.sub("port"), std::to_string(port));
    testkit::write_file(dir.sub("secret"), "0123");
    synctest::Run r = synctest::run(dir, {s, d});
    kill(fake, SIGKILL);
    waitpid(fake, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Not trusted: the sync daemon at 127.0.0.1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("using local mode"), std::string::npos);
    EXPECT_EQ(tree(d), tree(s));
}

// A home whose files the stranger's processes can read.
struct OpenHome {
    std::string root;
    OpenHome() {
        char pattern[] = "/tmp/kivsync-trust.XXXXXX";
        root = mkdtemp(pattern) ? pattern : "";
        chmod(root.c_str(), 0755);
    }
    ~OpenHome() {
        std::error_code ec;
        synctest::fs::remove_all(root, ec);
    }
    std::string sub(const std::string& name) const { return root + "/" + name; }
};

TEST(RemoteSyncTrust, AStrangersServerProcessIsNotAsked) {
    REQUIRE_ROOT();
    OpenHome dir;
    ASSERT_FALSE(dir.root.empty());
    std::string peer = dir.sub("peer");
    mkdir(peer.c_str(), 0777);
    chmod(peer.c_str(), 0777);
    testkit::ScopedEnv home{"KIV_HOME", dir.root.c_str()};
    testkit::ScopedEnv peer_dir{"SYNC_TEST_DIR", peer.c_str()};
    testkit::write_file(peer + "/server_url", "http://127.0.0.1:8443/kiv");
    testkit::write_file(peer + "/port", "1");
    testkit::write_file(peer + "/secret", "0123");
    Router stranger(dir.root, kStranger);
    std::string s = dir.sub("s"), d = dir.sub("d");
    put(s + "/a", "alpha");
    put(d + "/a", "alpha");
    testkit::TempDir out;
    synctest::Run r = synctest::run(out, {s, d});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Not trusted: the server http://127.0.0.1:8443/kiv"), std::string::npos)
        << r.err;
    EXPECT_FALSE(synctest::fs::exists(peer + "/started")) << "startDaemon was called";
    EXPECT_EQ(tree(d), tree(s));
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

// A daemon that closes at once, or that says nothing at all: the client
// fails within the silence limit and the destination stays as it was.
TEST_F(RemoteSync, AConnectionClosedAtOnceFailsWithoutTouchingTheDestination) {
    testkit::ScopedEnv secret_given{"KIV_SYNC_SECRET", "0123"};
    testkit::ScopedEnv silence{"KIV_SYNC_DAEMON_SILENCE", "1"};
    for (bool silent : {false, true}) {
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
        int held = -1;
        std::thread closer([fd, silent, &held] {
            int c = accept(fd, nullptr, nullptr);
            if (silent)
                held = c;
            else
                close(c);
        });
        synctest::Run r = synctest::run(
            dir, {"-connect", "127.0.0.1", "-port", std::to_string(ntohs(sa.sin_port)), s, d});
        closer.join();
        close(held);
        close(fd);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(silent ? "Error synching file directories: Connection timed out"
                                    : "Error synching file directories: "),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(tree(d).size(), 1u);
    }
}

}  // namespace
