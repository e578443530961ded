// A hostile local user against a started home: another uid, no account, and
// a client of the frame format of its own (it shares no code with the
// system's messaging layer). Each attack is refused, and afterwards the
// daemons still answer, the posts are intact and a user's session still
// works.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "systest.h"
#include "testkit.h"

namespace {

// ---- the wire, as a stranger writes it ----------------------------------------------

namespace wire {

// A string value: "l", its length, ",", its bytes with the few that the
// format escapes written as two characters.
std::string str(std::string_view s) {
    std::string body;
    for (unsigned char b : s) {
        if (b < 0x20 || b == '\'' || b == '"') {
            body += '\'';
            body += static_cast<char>(b + 32);
        } else if (b == '`') {
            body += '"';
            body += static_cast<char>(b - 32);
        } else {
            body += static_cast<char>(b);
        }
    }
    return "l" + std::to_string(s.size()) + "," + body;
}
std::string integer(int v) {
    return "a" + std::to_string(v);
}
// An array of strings: its slot count (the template first), one cell per
// slot, the template an unset string.
std::string strings(std::initializer_list<std::string_view> items) {
    std::string out = "m" + std::to_string(items.size() + 1) + ",1L";
    for (auto s : items) out += str(s);
    return out;
}

// Result type letters of a call header ('a' + the base type); a value
// itself starts with '`' + its base type ("b1" is true).
constexpr char kBoolean = 'c', kInteger = 'b', kString = 'm', kArray = 'n', kGeneric = 'p';

std::string call(std::string_view module, std::string_view function, char type,
                 const std::string& args = {}, bool one_way = false) {
    return std::string(one_way ? "1" : "0") + type + std::string(module) + "," +
           std::string(function) + ",0,," + args;
}

std::string frame(int seq, std::string_view kind, std::string_view sender,
                  std::string_view payload) {
    std::string body = std::to_string(seq) + ",,0," + std::string(kind) + ",rfc," +
                       std::string(sender) + ";" + std::string(payload);
    body += '\0';
    char head[16];
    std::snprintf(head, sizeof head, "!RFC!,%08zu;", body.size());
    return head + body;
}

std::string announcement(std::string_view addr) {
    char head[32];
    std::snprintf(head, sizeof head, "!RFC_ADDRESS!%08zu;", addr.size());
    return head + std::string(addr);
}

// The payload of a frame, "" when it is no frame.
std::optional<std::string> payload_of(const std::string& frame) {
    if (frame.size() < 16 || frame.compare(0, 5, "!RFC!") != 0) return std::nullopt;
    std::size_t semi = frame.find(';', 15);
    if (semi == std::string::npos) return std::nullopt;
    return frame.substr(semi + 1, frame.size() - semi - 2);
}

int port_of(const std::string& addr) {
    std::size_t a = addr.find(':');
    return a == std::string::npos ? 0 : std::atoi(addr.c_str() + a + 1);
}

// The strings of an array-of-strings reply.
std::vector<std::string> strings_of(const std::string& raw) {
    std::vector<std::string> out;
    std::size_t at = raw.find('L');
    if (raw.empty() || raw[0] != 'm' || at == std::string::npos) return out;
    ++at;
    while (at < raw.size() && raw[at] == 'l') {
        std::size_t comma = raw.find(',', at);
        if (comma == std::string::npos) break;
        std::size_t n = std::stoul(raw.substr(at + 1, comma - at - 1));
        std::string text;
        std::size_t p = comma + 1;
        while (text.size() < n && p < raw.size()) {
            char c = raw[p++];
            if (c == '\'' || c == '"' || c == '`') {
                char d = raw[p++];
                text += c == '\''
                            ? static_cast<char>(d - 32)
                            : (c == '"' ? static_cast<char>(d + 32) : static_cast<char>(d + 128));
            } else {
                text += c;
            }
        }
        out.push_back(text);
        at = p;
    }
    return out;
}

// One TCP connection to a process of the home.
class Peer {
public:
    explicit Peer(int port, std::string_view announce = "stranger:1:127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        if (!announce.empty()) send(announcement(announce));
    }
    ~Peer() {
        if (fd_ >= 0) close(fd_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool ok() const { return fd_ >= 0; }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // The next whole frame within ms; nullopt on a time-out or a close.
    std::optional<std::string> next_frame(int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (true) {
            if (in_.size() >= 15) {
                std::size_t want = 15 + std::stoul(in_.substr(6, 8));
                if (in_.size() >= want) {
                    std::string f = in_.substr(0, want);
                    in_.erase(0, want);
                    return f;
                }
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            until - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            char buf[65536];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            in_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Sends a request and returns the reply's payload; nullopt without one.
    std::optional<std::string> request(const std::string& payload, int ms = 10000) {
        int seq = ++seq_;
        if (!send(frame(seq, "request", "stranger:1:127.0.0.1", payload))) return std::nullopt;
        while (auto f = next_frame(ms))
            if (f->find("," + std::string("reply") + ",") != std::string::npos &&
                f->compare(15, std::to_string(seq).size() + 1, std::to_string(seq) + ",") == 0)
                return payload_of(*f);
        return std::nullopt;
    }
    // Whether the other end closed the connection within ms.
    bool closed_within(int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            until - std::chrono::steady_clock::now())
                                            .count());
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, std::clamp(left, 0, 100)) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int seq_ = 100;
    std::string in_;
};

}  // namespace wire

// ---- running as another user ----------------------------------------------------------

constexpr uid_t kStranger = 65534, kOtherStranger = 65533;

// Runs what in a child that has become uid (groups dropped, real, effective
// and saved ids all switched) and returns the text it wrote.
std::string as_user(uid_t uid, const std::function<std::string()>& what) {
    int p[2];
    if (pipe(p) != 0) return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string out;
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0 || geteuid() != uid)
            out = "could not switch user";
        else
            out = what();
        ssize_t unused = write(p[1], out.data(), out.size());
        (void)unused;
        _exit(0);
    }
    close(p[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    waitpid(pid, nullptr, 0);
    return got;
}

using testkit::has;

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// A started home with a user's session; the harness itself (root, the
// home's administrator) is the trusted peer that checks what survived.
class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        db_ = home_.create_database("proj1");
        ASSERT_FALSE(db_.empty());
        ASSERT_TRUE(home_.add_user("dev1", "pw of dev1"));
        auto started =
            home_.run({"bin/kiv", "start", "-d", db_, "-h", testkit::computer_name(), "-n", "dev1"},
                      {}, {"KIV_PASSWORD=pw of dev1"});
        ASSERT_EQ(started.code, 0) << started.out << started.err;
        session_ = first_line(started.out);
        ASSERT_TRUE(kiv({"create", "kept.c"}).ok());
        router_ = first_line(testkit::read_file(home_.file("etc/_router.adr")));
        ASSERT_FALSE(router_.empty());
        objreg_ = locate("objreg");
        ASSERT_FALSE(objreg_.empty());
        posts_before_ = testkit::read_file(home_.file("var/_router.posts"));
        ASSERT_TRUE(has(posts_before_, "admin_user_info"));
    }

    void TearDown() override {
        if (!session_.empty()) kiv({"stop"});
    }

    systest::RunResult kiv(std::vector<std::string> words) const {
        words.insert(words.begin(), "bin/kiv");
        return home_.run(words, {}, {"KIV_ADDR=" + session_});
    }
    // The address of the first process registered under that name.
    std::string locate(std::string_view process) const {
        wire::Peer admin(wire::port_of(router_), "admin:1:127.0.0.1");
        auto reply = admin.request(
            wire::call("router", "locate_new", wire::kArray, wire::strings({"process", process})));
        if (!reply) return {};
        auto found = wire::strings_of(*reply);
        return found.empty() ? std::string() : found.front();
    }
    // What every attack must leave: the daemons answering, the posts and
    // the session as they were.
    void expect_home_intact() const {
        wire::Peer admin(wire::port_of(router_), "admin:1:127.0.0.1");
        EXPECT_TRUE(admin.request(wire::call("router", "get_default_server_port", wire::kInteger))
                        .has_value())
            << "the router answers";
        EXPECT_EQ(testkit::read_file(home_.file("etc/_router.adr")), router_ + "\n");
        EXPECT_EQ(locate("objreg"), objreg_) << "the registrar keeps its registration";
        std::string posts = testkit::read_file(home_.file("var/_router.posts"));
        for (const char* name : {"admin_user_info", "user_domains_info"})
            EXPECT_EQ(has(posts, name), has(posts_before_, name)) << name;
        auto listed = kiv({"list"});
        EXPECT_TRUE(listed.ok() && has(listed.out, "kept.c")) << listed.out << listed.err;
    }

    systest::Home home_;
    std::string db_, session_, router_, objreg_, posts_before_;
};

// Callbacks and the functions of libraries a daemon loads for itself are
// not served: not the router's post_message at the registrar's port, not a
// daemon's signal callbacks, main loop or connection events, and a stop
// from a stranger is refused. Every request is still answered.
TEST_F(Hostile, DaemonsServeOnlyTheirTablesAndStayUp) {
    const int router_port = wire::port_of(router_), objreg_port = wire::port_of(objreg_);
    std::string report = as_user(kStranger, [&] {
        std::string out;
        struct Attack {
            int port;
            std::string payload;
        } attacks[] = {
            {objreg_port,
             wire::call("router", "post_message", wire::kBoolean,
                        wire::str("admin_user_info") + wire::str("gone") + wire::integer(0))},
            {objreg_port,
             wire::call("objreg", "on_signal", 'r', wire::integer(15) + wire::integer(15))},
            {objreg_port, wire::call("objreg", "Wait_for_events", wire::kInteger)},
            {objreg_port,
             wire::call("objreg", "router_event", 'r', wire::str(router_) + wire::str("lost"))},
            {objreg_port, wire::call("objreg", "objreg_stop", 'r')},
            {router_port,
             wire::call("router", "on_signal", 'r', wire::integer(15) + wire::integer(15))},
            {router_port, wire::call("router", "main", wire::kInteger)},
            {router_port,
             wire::call("router", "connection_event", 'r', wire::str(objreg_) + wire::str("lost"))},
            {router_port, wire::call("router", "router_stop", 'r')},
            {router_port, wire::call("rtr", "Rtr_posts_save", wire::kInteger)},
        };
        for (const auto& a : attacks) {
            wire::Peer peer(a.port);
            auto reply = peer.request(a.payload);
            if (!reply)
                out += "no answer to " + a.payload + "\n";
            else if (!reply->empty())
                out += "served " + a.payload + "\n";
        }
        return out;
    });
    EXPECT_EQ(report, "");
    expect_home_intact();
    // The router's log line may reach the file after its empty answer.
    std::string log;
    for (int i = 0; i < 200 && !has(log, "refused a stop request"); ++i) {
        if (i > 0) ::usleep(50 * 1000);
        log = testkit::read_file(home_.file("log/kiv_router.log"));
    }
    EXPECT_TRUE(has(log, "refused a stop request")) << log;
}

// Posts the tools read as configuration are the administrator's; any other
// post is its writer's; a post has a bound.
TEST_F(Hostile, PostsHaveOwnersAndBounds) {
    const int port = wire::port_of(router_);
    auto post = [&](wire::Peer& p, const std::string& name, const std::string& text) {
        auto r = p.request(wire::call("router", "post_message", wire::kBoolean,
                                      wire::str(name) + wire::str(text) + wire::integer(0)));
        return r ? *r : std::string("none");
    };
    auto del = [&](wire::Peer& p, const std::string& name) {
        auto r = p.request(wire::call("router", "del_message", wire::kBoolean,
                                      wire::str(name) + wire::integer(0)));
        return r ? *r : std::string("none");
    };
    std::string first = as_user(kStranger, [&] {
        wire::Peer p(port);
        return post(p, "Braidwell Server for " + db_, "1234@elsewhere") + " " +
               del(p, "user_domains_info") + " " + del(p, "admin_user_info") + " " +
               post(p, "note", "the stranger's") + " " +
               post(p, "big", std::string(64 * 1024 + 1, 'x'));
    });
    EXPECT_EQ(first, "b0 b0 b0 b1 b0");
    std::string second = as_user(kOtherStranger, [&] {
        wire::Peer p(port);
        return post(p, "note", "another's") + " " + del(p, "note");
    });
    EXPECT_EQ(second, "b0 b0");
    wire::Peer admin(port, "admin:1:127.0.0.1");
    EXPECT_EQ(admin.request(wire::call("router", "get_message", wire::kString,
                                       wire::str("note") + wire::integer(0))),
              wire::str("the stranger's"));
    auto info = home_.run({"bin/kivdb", "info", db_});
    EXPECT_FALSE(has(info.out + info.err, "elsewhere")) << info.out << info.err;
    expect_home_intact();
}

// An announcement of another process's address, without owning its
// listening socket, ends nobody's connection: not the registrar's to the
// router, not the session's to its engine; nothing is sent to the claimant.
TEST_F(Hostile, AClaimedAddressDisplacesNobody) {
    std::string engine = locate("kiv_eng_kst");
    ASSERT_FALSE(engine.empty());
    std::string report = as_user(kStranger, [&] {
        std::string out;
        wire::Peer at_objreg(wire::port_of(objreg_), router_);
        wire::Peer at_session(wire::port_of(session_), engine);
        // The registrar registers again within a second of losing the
        // router; the session ends when it loses its engine.
        if (auto f = at_objreg.next_frame(3000)) out += "the registrar sent " + *f + "\n";
        if (auto f = at_session.next_frame(500)) out += "the session sent " + *f + "\n";
        return out;
    });
    EXPECT_EQ(report, "");
    expect_home_intact();
}

// A datagram's answer goes to where it came from, whatever sender it
// names; a frame too long for a stranger is refused from its head; one user
// cannot fill a daemon's table; a peer's names reach the log cut and
// escaped.
TEST_F(Hostile, DatagramsFramesConnectionsAndLogLinesAreBounded) {
    const int port = wire::port_of(router_);
    std::string report = as_user(kStranger, [&] {
        std::string out;
        // UDP: the request names the address of another socket as sender.
        int a = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int b = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(a, reinterpret_cast<sockaddr*>(&any), sizeof any);
        bind(b, reinterpret_cast<sockaddr*>(&any), sizeof any);
        socklen_t len = sizeof any;
        getsockname(b, reinterpret_cast<sockaddr*>(&any), &len);
        std::string victim = "victim:" + std::to_string(ntohs(any.sin_port)) + ":127.0.0.1";
        std::string dgram =
            wire::frame(7, "request", victim, wire::call("router", "get_default_server_port", 'b'));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(a, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        poll(p, 2, 3000);
        if (!(p[0].revents & POLLIN)) out += "no datagram reply at its source\n";
        if (p[1].revents & POLLIN) out += "a datagram reply at the named sender\n";
        close(a);
        close(b);

        // A 90 MB frame: the router closes the connection from its head.
        {
            wire::Peer big(port);
            big.send("!RFC!,90000000;");
            std::string chunk(1 << 20, 'x');
            for (int i = 0; i < 4 && big.send(chunk); ++i) {
            }
            if (!big.closed_within(5000)) out += "a 90 MB frame was buffered\n";
        }

        // Announced, silent connections of one user.
        std::vector<std::unique_ptr<wire::Peer>> many;
        for (int i = 0; i < 300; ++i)
            many.push_back(std::make_unique<wire::Peer>(
                port,
                "silent" + std::to_string(i) + ":" + std::to_string(40000 + i) + ":127.0.0.1"));
        int open = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        for (auto& m : many)
            if (m->ok() && !m->closed_within(0)) ++open;
        if (open > 256 || open < 200) out += "open connections: " + std::to_string(open) + "\n";

        // A module name with a line end in it.
        wire::Peer liar(port);
        liar.request(wire::call("router\nrouter: stopped", "f", 'b'), 3000);
        return out;
    });
    EXPECT_EQ(report, "");
    // The bound is per user: another one still gets in.
    std::string other = as_user(kOtherStranger, [&] {
        wire::Peer p(port);
        auto r = p.request(wire::call("router", "get_default_server_port", 'b'));
        return r && !r->empty() ? std::string("answered") : std::string("refused");
    });
    EXPECT_EQ(other, "answered");
    std::string log = testkit::read_file(home_.file("log/kiv_router.log"));
    EXPECT_FALSE(has(log, "\nrouter: stopped")) << log;
    expect_home_intact();
}

// The client attached to an engine calls the session's interface and
// nothing else the engine loaded: not the helper that starts a daemon as
// the engine's user, not the engine's main loop or its event module's
// settings. The session goes on serving its commands.
TEST_F(Hostile, AnEnginesClientReachesOnlyTheClientInterface) {
    const std::string lib = home_.file("lib");
    std::vector<std::string> args = {home_.file("bin/util/kiv_eng_kst"),
                                     "-d",
                                     db_ + "/db",
                                     "-l",
                                     lib + "/eislib.a",
                                     "-l",
                                     lib + "/rfclib.a",
                                     "-l",
                                     lib + "/libAPItq.a",
                                     "engine_startup",
                                     "wait",
                                     "client",
                                     "localhost",
                                     "1"};
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = home_.env();
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t engine = -1;
    ASSERT_EQ(posix_spawn(&engine, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    // Whatever happens, the engine does not outlive the test.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{engine};
    const std::string prefix = "Engine listening at ";
    std::string said, line;
    char c;
    while (!said.starts_with(prefix) && read(out[0], &c, 1) == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        said = line;
        line.clear();
    }
    ASSERT_TRUE(said.starts_with(prefix)) << said;
    std::string addr = said.substr(prefix.size(), said.find(' ', prefix.size()) - prefix.size());
    std::string secret = said.substr(said.rfind(' ') + 1);

    std::string report = as_user(kStranger, [&] {
        std::string out;
        wire::Peer client(wire::port_of(addr), "client:1:127.0.0.1");
        auto attached = client.request(
            wire::call("engine_startup", "Eng_attach", wire::kBoolean, wire::str(secret)));
        if (attached != "b1") return std::string("not attached");
        const std::string refused[] = {
            wire::call("SyncFileHelper", "startDaemon", wire::kInteger),
            wire::call("engine_startup", "wait", wire::kInteger,
                       wire::str("a") + wire::str("b") + wire::str("c")),
            wire::call("engine_startup", "on_signal", 'r', wire::integer(15) + wire::integer(15)),
            wire::call("repevent", "set_database", 'r', wire::str("/tmp")),
        };
        for (const auto& payload : refused) {
            auto reply = client.request(payload);
            if (!reply)
                out += "no answer to " + payload + "\n";
            else if (!reply->empty())
                out += "served " + payload + "\n";
        }
        auto listed =
            client.request(wire::call("kivcmd", "run", wire::kArray, wire::strings({"list"})));
        if (!listed || listed->empty()) out += "the session's command was not served\n";
        return out;
    });
    EXPECT_EQ(report, "");
    // The client is gone: the session, and with it the engine, ends.
    std::string rest;
    ssize_t n;
    char buf[4096];
    while ((n = read(out[0], buf, sizeof buf)) > 0) rest.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    EXPECT_EQ(waitpid(engine, &status, 0), engine);
    reaper.pid = -1;
    EXPECT_TRUE(has(rest, "Refused a call of SyncFileHelper:startDaemon")) << rest;
    expect_home_intact();
}

}  // namespace
