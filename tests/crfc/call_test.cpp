// Calls between the test process and a peer process over loopback TCP and
// UDP: results, nesting, time-outs, lost peers, aliases and identities.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "crfc/rfc_state.h"
#include "crfc_testkit.h"
#include "testkit.h"

using namespace crfctest;

namespace {

int g_served = 0;
std::string g_caller_seen;

// The test process serves "t.echo" so that peers can call back.
bool echo_handler(const RfcRequest& req, std::string& reply) {
    ++g_served;
    g_caller_seen = Rfc_caller_addr();
    if (req.header.function != "echo") return false;
    reply = std::string(req.header.args);
    return true;
}

struct Call {
    MtxScope mtx{MTX_OPEN()};
    RfcReply reply;
    bool ok = false;
    std::string text() const { return reply.data ? std::string(reply.data, reply.length) : ""; }
};

std::unique_ptr<Call> call(const char* addr, std::string_view payload, int timeout) {
    auto c = std::make_unique<Call>();
    c->ok = Rfc_call(c->mtx.id(), addr, timeout, payload, &c->reply);
    return c;
}

class RfcCalls : public ::testing::Test {
protected:
    void SetUp() override { ensure_endpoint(echo_handler); }
    Peer peer;
};

}  // namespace

TEST_F(RfcCalls, EndpointSharesOnePortForTcpAndUdp) {
    const std::string& self = Rfc_self_addr();
    EXPECT_EQ(self.rfind("localhost:", 0), 0u) << self;
    EXPECT_NE(self.find(":127.0.0.1"), std::string::npos) << self;
    int port = self_port();
    EXPECT_EQ(local_port(rfc_state().list_sock), port);
    EXPECT_EQ(local_port(rfc_state().msgsock), port);
    ASSERT_FALSE(peer.addr().empty());
}

TEST_F(RfcCalls, UdpThenTcp) {
    std::string payload = request("add", raw_int(2) + raw_int(3));
    auto udp = call(peer.c_addr(), payload, 5);
    ASSERT_TRUE(udp->ok);
    EXPECT_EQ(udp->reply.kind, RfcReplyKind::Value);
    EXPECT_EQ(udp->text(), raw_int(5));

    ASSERT_TRUE(Rfc_connect(peer.c_addr(), nullptr, nullptr));
    // Another spelling of the same endpoint finds the connection.
    std::string other = "127.0.0.1:" + std::to_string(peer.port());
    EXPECT_TRUE(Rfc_connected(other.c_str()));
    auto tcp = call(peer.c_addr(), payload, 0);
    ASSERT_TRUE(tcp->ok);
    EXPECT_EQ(tcp->text(), raw_int(5));

    // A payload with NUL bytes arrives whole.
    std::string bytes = raw_string(std::string("a\0b", 3));
    auto echo = call(peer.c_addr(), request("echo", bytes), 0);
    ASSERT_TRUE(echo->ok);
    EXPECT_EQ(echo->text(), bytes);
    EXPECT_TRUE(free_conn(peer.c_addr()));
    EXPECT_FALSE(Rfc_connected(peer.c_addr()));
}

TEST_F(RfcCalls, NestedCallBackIntoTheWaitingCaller) {
    ASSERT_TRUE(Rfc_connect(peer.c_addr(), nullptr, nullptr));
    g_served = 0;
    std::string arg = raw_string("hello");
    auto c = call(peer.c_addr(), request("nested", arg), 0);
    ASSERT_TRUE(c->ok);
    EXPECT_EQ(c->text(), arg);
    EXPECT_EQ(g_served, 1);
    EXPECT_TRUE(Rfc_addrs_equal(g_caller_seen.c_str(), peer.c_addr())) << g_caller_seen;
    EXPECT_TRUE(Rfc_caller_addr().empty());
    free_conn(peer.c_addr());
}

TEST_F(RfcCalls, EmptyReplyTimeOutAndOneWayAreToldApart) {
    ASSERT_TRUE(Rfc_connect(peer.c_addr(), nullptr, nullptr));
    auto v = call(peer.c_addr(), request("void", {}, BT_VOID), 0);
    ASSERT_TRUE(v->ok);
    EXPECT_EQ(v->reply.kind, RfcReplyKind::Empty);
    EXPECT_EQ(v->reply.data, nullptr);

    auto failed = call(peer.c_addr(), request("fail"), 0);
    ASSERT_TRUE(failed->ok);
    EXPECT_EQ(failed->reply.kind, RfcReplyKind::Empty);

    auto late = call(peer.c_addr(), request("hold", raw_int(2)), 1);
    ASSERT_TRUE(late->ok);
    EXPECT_EQ(late->reply.kind, RfcReplyKind::TimedOut);
    // No record is left open for the late reply.
    EXPECT_TRUE(std::none_of(rfc_state().replies.begin(), rfc_state().replies.end(),
                             [](const RfcReplyRec& rec) { return rec.seq != 0; }));

    auto oneway = call(peer.c_addr(), request("oneway"), -1);
    ASSERT_TRUE(oneway->ok);
    EXPECT_EQ(oneway->reply.kind, RfcReplyKind::NotAwaited);
    auto count = call(peer.c_addr(), request("count"), 0);
    ASSERT_TRUE(count->ok);
    EXPECT_EQ(count->text(), raw_int(1));
    free_conn(peer.c_addr());
}

TEST_F(RfcCalls, PeerLostWhileWaitingForEver) {
    static std::vector<std::string> events;
    events.clear();
    ASSERT_TRUE(Rfc_connect(
        peer.c_addr(),
        [](void* arg, const char* addr, const char* ev) {
            events.push_back(std::string(ev) + " " + addr + " " + static_cast<const char*>(arg));
            return true;
        },
        const_cast<char*>("tag")));
    EmiTag tag;
    auto c = call(peer.c_addr(), request("exit"), 0);
    EXPECT_FALSE(c->ok);
    EXPECT_EQ(emi_top(tag), MSG_RFC_LOST_PEER);
    emi_clear(tag);
    EXPECT_FALSE(Rfc_connected(peer.c_addr()));
    EXPECT_EQ(events, (std::vector<std::string>{"lost " + peer.addr() + " tag"}));
}

TEST_F(RfcCalls, SelfCallRunsTheHandlerWithCallerSet) {
    Rfc_set_caller("somebody:1");
    g_served = 0;
    std::string arg = raw_int(9);
    auto c = call("self", request("echo", arg), 0);
    ASSERT_TRUE(c->ok);
    EXPECT_EQ(c->text(), arg);
    EXPECT_EQ(g_served, 1);
    EXPECT_EQ(g_caller_seen, Rfc_self_addr());
    EXPECT_EQ(Rfc_caller_addr(), "somebody:1");
    Rfc_set_caller("");
}

TEST_F(RfcCalls, UserPrivilegeAndPeerIdentityTravel) {
    ASSERT_TRUE(Rfc_set_perm_user("alice"));
    EXPECT_FALSE(Rfc_set_perm_user("a,b"));
    EXPECT_FALSE(Rfc_set_perm_user(std::string(100, 'x')));
    Rfc_set_active_privilege(5);
    ASSERT_TRUE(Rfc_connect(peer.c_addr(), nullptr, nullptr));
    auto c = call(peer.c_addr(), request("who"), 0);
    ASSERT_TRUE(c->ok);
    // The peer saw our user and privilege, its caller alias was our
    // address, and the kernel told it our uid.
    std::string expect = "alice|5|" + Rfc_self_addr() + "|" + std::to_string(getuid());
    EXPECT_EQ(c->text(), raw_string(expect));
    EXPECT_EQ(Rfc_peer_uid(peer.c_addr()), getuid());
    Rfc_set_perm_user("");
    Rfc_set_active_privilege(0);
    free_conn(peer.c_addr());
}

TEST_F(RfcCalls, ConnectingTwiceOrToSelfFails) {
    ASSERT_TRUE(Rfc_connect(peer.c_addr(), nullptr, nullptr));
    EmiTag tag;
    EXPECT_FALSE(Rfc_connect(peer.c_addr(), nullptr, nullptr));
    EXPECT_EQ(emi_pop(tag), MSG_RFC_ALREADY_CONNECTED);
    EXPECT_FALSE(Rfc_connect(Rfc_self_addr().c_str(), nullptr, nullptr));
    EXPECT_TRUE(emi_empty(tag));
    free_conn(peer.c_addr());
}

TEST_F(RfcCalls, PeerConnectingBackIsRegisteredUnderItsAnnouncedAddress) {
    static std::string connected;
    ASSERT_TRUE(Rfc_listen(
        0,
        [](void*, const char* addr, const char* ev) {
            if (std::string(ev) == RFC_EV_CONNECTED) connected = addr;
            return true;
        },
        nullptr));
    auto c = call(peer.c_addr(), request("connect", {}, BT_BOOLEAN), 5);
    ASSERT_TRUE(c->ok);
    EXPECT_TRUE(loop_until([&] { return !connected.empty(); }));
    EXPECT_EQ(connected, peer.addr());
    EXPECT_TRUE(Rfc_connected(peer.c_addr()));
    free_conn(peer.c_addr());
    Rfc_listen(0, nullptr, nullptr);
}

TEST(RfcEventLoop, NoWaitAndIdleCallback) {
    ensure_endpoint(echo_handler);
    // Nothing ready: a no-wait pass reports that nothing happened.
    while (Rfc_event_loop(RFC_ANY, 0, RFC_NOWAIT)) {
    }
    EXPECT_FALSE(Rfc_event_loop(RFC_ANY, 0, RFC_NOWAIT));
    int fd = udp_socket();
    send_to(fd, self_port(), *rfc_format_msg(0, "ping", "x:1", ""));
    EXPECT_TRUE(Rfc_event_loop(RFC_ANY, 0, RFC_NOWAIT));
    close(fd);

    // The serving loop runs until the idle-time callback fails it.
    static std::string limit, idle;
    ASSERT_TRUE(Rfc_set_timestamp(
        [](void*, const char* l, const char* i) {
            limit = l;
            idle = i;
            return false;
        },
        nullptr, 1));
    EmiTag tag;
    EXPECT_FALSE(Rfc_event_loop(nullptr, 0, 0));
    EXPECT_EQ(emi_top(tag), MSG_RFC_CALLBACK_FAILED);
    emi_clear(tag);
    EXPECT_EQ(limit, "0");
    EXPECT_EQ(idle, "0");
    Rfc_clear_timeout();
    EXPECT_FALSE(Rfc_timeout_is_set());

    // An event function that fails ends the loop.
    Rfc_set_eventfunc([] { return false; });
    EXPECT_FALSE(Rfc_event_loop(RFC_ANY, 0, RFC_NOWAIT));
    EXPECT_EQ(emi_top(tag), MSG_RFC_EVENTFUNC);
    emi_clear(tag);
    Rfc_set_eventfunc(nullptr);
}

TEST(RfcEventLoop, TaqenWaitAndRolePrivileges) {
    ensure_endpoint(echo_handler);
    static unsigned calls = 0;
    RfcHostHooks hooks{};
    hooks.call_count = [] { return calls; };
    hooks.privileges_by_role = [](const char* role) -> std::optional<std::int32_t> {
        if (std::string(role) == "admin") return 7;
        return std::nullopt;
    };
    Rfc_set_host_hooks(hooks);
    // A Taqen call made during the wait (here by the poll callback) ends it.
    Rfc_set_poll_callback([] { ++calls; });
    EXPECT_FALSE(Rfc_event_loop(RFC_ANY, 0, RFC_WAIT_ANY_TAQEN));
    Rfc_set_poll_callback(nullptr);

    ASSERT_TRUE(Rfc_set_perm_role("admin"));
    EXPECT_EQ(Rfc_get_active_privilege(), 7);
    EXPECT_EQ(Rfc_get_perm_role(), "admin");
    ASSERT_TRUE(Rfc_set_perm_role("nobody"));
    EXPECT_EQ(Rfc_get_active_privilege(), 0);
    Rfc_set_host_hooks(RfcHostHooks{});
}

// The poll callback reads a host descriptor only after a wait found it
// ready; the kept watch list follows the host when it names another one.
TEST(RfcEventLoop, HostDescriptorsAreMarkedReadyOnceAndFollowed) {
    ensure_endpoint(echo_handler);
    static int named = -1;
    Rfc_set_wait_callback([](RfcHostWait& wait) { wait.fds.push_back(named); });
    int first[2], second[2];
    ASSERT_EQ(pipe(first), 0);
    ASSERT_EQ(pipe(second), 0);
    auto pass = [] { Rfc_event_loop(RFC_ANY, 0, RFC_NOWAIT); };

    named = first[0];
    pass();
    EXPECT_FALSE(Rfc_take_host_ready(first[0])) << "nothing was written";
    ASSERT_EQ(write(first[1], "x", 1), 1);
    pass();
    EXPECT_TRUE(Rfc_take_host_ready(first[0]));
    EXPECT_FALSE(Rfc_take_host_ready(first[0])) << "asking takes the mark";
    // Unread input is found again by the next wait.
    pass();
    EXPECT_TRUE(Rfc_take_host_ready(first[0]));

    // Another descriptor: the wait watches it, and the old one's mark goes.
    pass();
    named = second[0];
    ASSERT_EQ(write(second[1], "y", 1), 1);
    pass();
    EXPECT_TRUE(Rfc_take_host_ready(second[0]));
    EXPECT_FALSE(Rfc_take_host_ready(first[0]));

    // The far end closed counts as ready: the reader finds the end.
    close(second[1]);
    char c;
    ASSERT_EQ(read(second[0], &c, 1), 1);
    pass();
    EXPECT_TRUE(Rfc_take_host_ready(second[0]));

    Rfc_set_wait_callback(nullptr);
    pass();
    for (int fd : {first[0], first[1], second[0]}) close(fd);
}

// A wait with a limit lasts that time, whatever limits the waits before it
// had; one that finds its socket ready ends then.
TEST(RfcWait, EachWaitEndsWithinItsOwnLimit) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::vector<pollfd> pfds{{pair[0], POLLIN, 0}};
    const std::vector<RfcConnId> who{RFC_WHO_HOST};
    std::vector<std::size_t> ready;
    auto ms_since = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t)
            .count();
    };
    auto wait = [&](int slice_ms) {
        int n;
        while ((n = rfc_watch_wait(pfds, who, slice_ms, ready)) < 0 && errno == EINTR) {
        }
        return n;
    };
    char c;

    // Ready at once under a long limit.
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(60000), 1);
    EXPECT_LT(ms_since(t), 30000);
    ASSERT_EQ(read(pair[0], &c, 1), 1);
    // A shorter limit after it: not held to the longer one, and whole.
    for (int round = 0; round < 2; ++round) {
        t = std::chrono::steady_clock::now();
        EXPECT_EQ(wait(50), 0) << "round " << round;
        EXPECT_GE(ms_since(t), 50) << "round " << round;
        EXPECT_LT(ms_since(t), 30000) << "round " << round;
    }
    // The limit that ran out does not end the next wait early.
    ASSERT_EQ(write(pair[1], "y", 1), 1);
    EXPECT_EQ(wait(60000), 1);
    EXPECT_EQ(ready, std::vector<std::size_t>{0});
    ASSERT_EQ(read(pair[0], &c, 1), 1);
    t = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(0), 0);
    EXPECT_LT(ms_since(t), 30000);
    t = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(30), 0);
    EXPECT_GE(ms_since(t), 30);
    // After a wait that was to end sooner, and ended sooner still.
    ASSERT_EQ(write(pair[1], "z", 1), 1);
    EXPECT_EQ(wait(50), 1);
    ASSERT_EQ(read(pair[0], &c, 1), 1);
    t = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(200), 0);
    EXPECT_GE(ms_since(t), 200);
    close(pair[0]);
    close(pair[1]);
}

// A connection the wait reported stays ready until its reader finds no
// more to read, and then only new bytes make it ready again; as with
// every other socket, bytes left unread are never waited past.
TEST(RfcWait, AConnectionStaysReadyUntilItsReaderFoundItDrained) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::vector<pollfd> pfds{{pair[0], POLLIN, 0}};
    const std::vector<RfcConnId> who{RfcConnId{0}};
    ASSERT_TRUE(rfc_is_conn_id(who[0]));
    std::vector<std::size_t> ready;
    auto wait = [&](int slice_ms) {
        int n;
        while ((n = rfc_watch_wait(pfds, who, slice_ms, ready)) < 0 && errno == EINTR) {
        }
        return n;
    };
    char buf[8];

    ASSERT_EQ(write(pair[1], "ab", 2), 2);
    EXPECT_EQ(wait(10000), 1);
    // Not read, or read in part: ready again at once, however long the wait.
    EXPECT_EQ(wait(10000), 1);
    ASSERT_EQ(read(pair[0], buf, 1), 1);
    EXPECT_EQ(wait(10000), 1);
    EXPECT_EQ(ready, std::vector<std::size_t>{0});
    // Read whole and found drained: only new bytes end a wait.
    ASSERT_EQ(read(pair[0], buf, 1), 1);
    rfc_watch_drained(pair[0]);
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(50), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(50));
    ASSERT_EQ(write(pair[1], "c", 1), 1);
    EXPECT_EQ(wait(10000), 1);
    ASSERT_EQ(read(pair[0], buf, 1), 1);
    rfc_watch_drained(pair[0]);
    // Closed by the far end: reported, and reported until it is read.
    close(pair[1]);
    EXPECT_EQ(wait(10000), 1);
    EXPECT_EQ(wait(10000), 1);
    EXPECT_EQ(read(pair[0], buf, 1), 0);
    rfc_unwatch(pair[0]);
    close(pair[0]);
}

TEST(RfcInit, WithAnAddressOfThisHostOnly) {
    if (!Rfc_self_addr().empty()) GTEST_SKIP() << "the endpoint of this process is up already";
    setenv("KIV_IP_ALT", "127.0.0.1", 1);
    testkit::ScopedEnv many("RFC_MAX_CONNS", "100");
    testkit::ScopedEnv single("RFC_NO_MULTI_RECV_THR", "1");
    EmiTag tag;
    testkit::CaptureFd out(1);
    EXPECT_EQ(Rfc_init1("otherhost:0:192.0.2.1", 0, 4), -1);
    EXPECT_NE(out.finish().find("RFC is set to handle large number of connections."),
              std::string::npos);
    EXPECT_EQ(emi_top(tag), MSG_RFC_ADDRESS_NOT_LOCAL);
    emi_clear(tag);
    // More local IPs than the list holds: the message shows the address's
    // first 50 characters, whatever its length.
    std::string crowded = "otherhost:0";
    for (int i = 1; i <= 41; ++i) crowded += ":127.0.0." + std::to_string(i);
    EXPECT_EQ(Rfc_init1(crowded.c_str(), 0, 4), 0);
    EXPECT_EQ(emi_top(tag), MSG_RFC_ADDRESS_TOO_LONG);
    std::string text = emi_gettop(tag);
    EXPECT_NE(text.find("512 bytes."), std::string::npos) << text;
    EXPECT_NE(text.find("(" + crowded.substr(0, 50) + ")."), std::string::npos) << text;
    emi_clear(tag);
    // The address's local IPs are published; its host part is not used.
    ASSERT_EQ(Rfc_init1("otherhost:0:127.0.0.1:192.0.2.1", 0, 4), 1);
    emi_clear(tag);
    EXPECT_EQ(Rfc_self_addr(), "localhost:" + std::to_string(self_port()) + ":127.0.0.1");
}

// A reply too long for a datagram, to a caller that has no connection to
// the callee: the caller hears at once that no result comes, instead of
// waiting for a reply that was dropped.
TEST_F(RfcCalls, ReplyTooLongForADatagramGivesAnEmptyReplyAtOnce) {
    ASSERT_FALSE(Rfc_connected(peer.c_addr()));
    auto c = call(peer.c_addr(), request("big", raw_int(2000)), 30);
    ASSERT_TRUE(c->ok);
    EXPECT_EQ(c->reply.kind, RfcReplyKind::Empty);
    // The same call over a connection brings the whole result.
    ASSERT_TRUE(Rfc_connect(peer.c_addr(), nullptr, nullptr));
    auto tcp = call(peer.c_addr(), request("big", raw_int(2000)), 0);
    ASSERT_TRUE(tcp->ok);
    EXPECT_EQ(tcp->text(), raw_string(std::string(2000, 'x')));
    free_conn(peer.c_addr());
}

// A process whose endpoint was never started cannot send a call, so the
// call fails at once (the child would otherwise wait for ever, and the
// alarm would end it).
TEST(RfcCallWithoutEndpoint, FailsAtOnce) {
    if (!Rfc_self_addr().empty()) GTEST_SKIP() << "the endpoint of this process is up already";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);
        MtxScope mtx(MTX_OPEN());
        RfcReply reply;
        bool ok = Rfc_call(mtx.id(), "127.0.0.1:9", 0, request("echo"), &reply);
        _exit(!ok && emi_top(0) == MSG_RFC_SEND_MSG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A datagram call: its sequence number is not the first of a counter from
// 1, and a reply with that number from another socket than the one the call
// went to completes nothing; the genuine one that follows does.
TEST_F(RfcCalls, OnlyTheCalledPeersReplyCompletesADatagramCall) {
    int genuine = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int forger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in lo{};
    lo.sin_family = AF_INET;
    lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(genuine, reinterpret_cast<sockaddr*>(&lo), sizeof lo), 0);
    ASSERT_EQ(bind(forger, reinterpret_cast<sockaddr*>(&lo), sizeof lo), 0);
    std::string target = "fakepeer:" + std::to_string(local_port(genuine)) + ":127.0.0.1";
    int seen[2];
    ASSERT_EQ(pipe(seen), 0);
    pid_t child = fork();
    if (child == 0) {
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(genuine, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        auto parsed = rfc_parse_msg(std::string_view(buf, n > 0 ? n : 0));
        std::int32_t seq = parsed ? parsed->seq : -1;
        if (write(seen[1], &seq, sizeof seq) != sizeof seq) _exit(1);
        auto forged = rfc_format_msg(seq, "reply", target, raw_int(666));
        auto real = rfc_format_msg(seq, "reply", target, raw_int(7));
        sendto(forger, forged->data(), forged->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        usleep(300 * 1000);
        sendto(genuine, real->data(), real->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        _exit(0);
    }
    auto c = call(target.c_str(), request("add", raw_int(3) + raw_int(4)), 5);
    std::int32_t seq = 0;
    ASSERT_EQ(read(seen[0], &seq, sizeof seq), static_cast<ssize_t>(sizeof seq));
    waitpid(child, nullptr, 0);
    close(seen[0]);
    close(seen[1]);
    close(genuine);
    close(forger);
    ASSERT_TRUE(c->ok);
    EXPECT_EQ(c->text(), raw_int(7));
    EXPECT_GT(seq, 0);
    // Counted from 1, a fresh test process would be at a small number here.
    EXPECT_GT(seq, 1000) << "sequence numbers count from 1";
}
