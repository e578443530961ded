// The endpoint against scripted peers on raw loopback sockets: forged and
// malformed traffic, silent peers, datagram limits and keep-alive pings.
#include <sys/resource.h>
#include "crfc/rfc_state.h"
#include "crfc/rfctrace.h"

#include "crfc_testkit.h"
#include "testkit.h"

using namespace crfctest;
using namespace std::string_literals;

namespace {

bool echo_handler(const RfcRequest& req, std::string& reply) {
    if (req.header.function != "echo") return false;
    reply = std::string(req.header.args);
    return true;
}

std::string frame(std::int32_t seq, std::string_view kind, std::string_view sender,
                  std::string_view payload) {
    return *rfc_format_msg(seq, kind, sender, payload);
}

// Receives datagrams on fd while running the event loop, until one arrives.
std::string await_dgram(int fd) {
    std::string got;
    loop_until([&] {
        if (got.empty()) got = recv_dgram(fd, 0);
        return !got.empty();
    });
    return got;
}

// Reads from a raw TCP socket while running the event loop until n bytes or
// the end of the stream arrived; "EOF" marks the end.
std::string await_tcp(int fd, std::size_t n) {
    std::string got;
    bool eof = false;
    loop_until([&] {
        char buf[4096];
        ssize_t r;
        while ((r = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got.append(buf, static_cast<std::size_t>(r));
        if (r == 0) eof = true;
        return eof || got.size() >= n;
    });
    return eof ? got + "EOF" : got;
}

// Sends bytes in full on a raw socket, serving the endpoint while the
// socket is full.
void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
        if (n > 0)
            bytes.remove_prefix(static_cast<std::size_t>(n));
        else
            Rfc_event_loop(RFC_ANY, 0, RFC_NOWAIT);
    }
}

struct Fd {
    int fd;
    ~Fd() { close(fd); }
    operator int() const { return fd; }
};

class RfcWire : public ::testing::Test {
protected:
    void SetUp() override { ensure_endpoint(echo_handler); }
};

// The scripted peer of ForgedRepliesAreIgnored, run from the poll callback
// on every pass while the call waits.
struct Script {
    int peer = -1, forger = -1, tcp_forger = -1;
    int step = 0;
    std::int32_t seq = 0;
} g_script;

void answer_with_forgery() {
    Script& s = g_script;
    std::string sender = "127.0.0.1:" + std::to_string(local_port(s.peer));
    if (s.step == 0) {
        std::string req = recv_dgram(s.peer, 1000);
        auto parsed = rfc_parse_msg(req);
        if (!parsed) return;
        s.seq = parsed->seq;
        // Replies with the right number from a stranger's socket and over a
        // connection of another peer, and a foreign request that fails.
        send_to(s.forger, self_port(), frame(s.seq, "reply", sender, raw_int(666)));
        std::string tcp = frame(s.seq, "reply", "127.0.0.1:40600", raw_int(667));
        send(s.tcp_forger, tcp.data(), tcp.size(), 0);
        send_to(s.forger, self_port(), frame(77, "request", "127.0.0.1:9", "0ot,fail,0,u,"));
    } else if (s.step == 3) {
        send_to(s.peer, self_port(), frame(s.seq, "reply", sender, raw_int(5)));
    }
    ++s.step;
}

}  // namespace

TEST_F(RfcWire, ForgedRepliesAreIgnored) {
    Fd peer{udp_socket()}, forger{udp_socket()}, tcp_forger{tcp_connect(self_port())};
    std::string hello = rfc_format_address("127.0.0.1:40600");
    send(tcp_forger, hello.data(), hello.size(), 0);
    ASSERT_TRUE(loop_until([] { return Rfc_connected("127.0.0.1:40600"); }));
    g_script = Script{peer, forger, tcp_forger};
    Rfc_set_poll_callback(answer_with_forgery);
    std::string addr = "127.0.0.1:" + std::to_string(local_port(peer));
    MtxScope mtx(MTX_OPEN());
    RfcReply reply;
    ASSERT_TRUE(Rfc_call(mtx.id(), addr.c_str(), 5, request("add"), &reply));
    Rfc_set_poll_callback(nullptr);
    ASSERT_EQ(reply.kind, RfcReplyKind::Value);
    EXPECT_EQ(std::string(reply.data, reply.length), raw_int(5));
    EXPECT_GE(g_script.step, 4);
    free_conn("127.0.0.1:40600");
}

TEST_F(RfcWire, MalformedRequestsAreAnsweredEmpty) {
    Fd sock{udp_socket()};
    std::string me = "127.0.0.1:" + std::to_string(local_port(sock));
    std::string args21;
    for (int i = 0; i < 21; ++i) args21 += raw_int(i);
    struct Case {
        const char* what;
        std::string payload;
    } cases[] = {
        {"missing comma", "0qt,echo,0"},
        {"bad type letter", "0~t,echo,0,u,"},
        {"21 arguments", "0ot,echo,0,u," + args21},
        {"bad argument", "0ot,echo,0,u,x5"},
        {"truncated string", "0ot,echo,0,u,l9,ab"},
        {"unknown function", "0ot,nosuch,0,u,"},
    };
    for (const auto& c : cases) {
        send_to(sock, self_port(), frame(9, "request", me, c.payload));
        std::string got = await_dgram(sock);
        auto reply = rfc_parse_msg(got);
        ASSERT_TRUE(reply) << c.what << ": " << rfc_printable(got);
        EXPECT_EQ(reply->kind, RfcKind::Reply) << c.what;
        EXPECT_EQ(reply->seq, 9) << c.what;
        EXPECT_EQ(reply->payload, "") << c.what;
    }
    // Twenty arguments are fine, and the endpoint still serves.
    std::string args20 = args21.substr(0, args21.size() - raw_int(20).size());
    send_to(sock, self_port(), frame(10, "request", me, "0ot,echo,0,u," + args20));
    std::string got = await_dgram(sock);
    auto reply = rfc_parse_msg(got);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, args20);
}

TEST_F(RfcWire, DatagramLimits) {
    Fd sock{udp_socket()};
    std::string me = "127.0.0.1:" + std::to_string(local_port(sock));
    std::string head = "0ot,echo,0,u,";
    std::size_t overhead = frame(11, "request", me, head + raw_string("")).size();
    std::string fill(1400 - overhead - 3, 'x');  // the count grows from 1 to 4 digits
    std::string full = frame(11, "request", me, head + raw_string(fill));
    ASSERT_EQ(full.size(), 1400u);
    // One byte more is not ours; the exact limit is served.
    send_to(sock, self_port(), frame(12, "request", me, head + raw_string(fill + "x")));
    send_to(sock, self_port(), full);
    std::string got = await_dgram(sock);
    auto reply = rfc_parse_msg(got);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->seq, 11);

    // Sending: 1400 bytes go as one datagram, 1401 fail with 6550.
    std::string sender = Rfc_self_addr();
    std::size_t base = frame(0, "request", sender, "").size();
    MtxScope mtx(MTX_OPEN());
    RfcReply r;
    EXPECT_TRUE(Rfc_call(mtx.id(), me.c_str(), -1, std::string(1400 - base, 'p'), &r));
    EXPECT_EQ(recv_dgram(sock).size(), 1400u);
    EmiTag tag;
    EXPECT_FALSE(Rfc_call(mtx.id(), me.c_str(), -1, std::string(1401 - base, 'p'), &r));
    EXPECT_EQ(emi_pop(tag), MSG_RFC_SEND_MSG);
    EXPECT_EQ(emi_pop(tag), MSG_RFC_UDP_MSG_TOO_LONG);
}

TEST_F(RfcWire, BadTcpFramesCostOnlyThatConnection) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"wrong prefix", "!RFX!,00000010;xxxxxxxxxx"},
        {"zero length", "!RFC!,00000000;"},
        {"body without separators", "!RFC!,00000004;abc\0"s},
    };
    int n = 0;
    for (const auto& c : cases) {
        Fd fd{tcp_connect(self_port())};
        std::string addr = "127.0.0.1:" + std::to_string(40000 + n++);
        std::string hello = rfc_format_address(addr);
        send(fd, hello.data(), hello.size(), 0);
        ASSERT_TRUE(loop_until([&] { return Rfc_connected(addr.c_str()); })) << c.what;
        send(fd, c.bytes.data(), c.bytes.size(), 0);
        EXPECT_EQ(await_tcp(fd, 1 << 20), "EOF") << c.what;
        EXPECT_FALSE(Rfc_connected(addr.c_str())) << c.what;
    }
}

TEST_F(RfcWire, FrameArrivingByteByByteIsReassembled) {
    Fd fd{tcp_connect(self_port())};
    std::string addr = "127.0.0.1:40100";
    std::string hello = rfc_format_address(addr);
    send(fd, hello.data(), hello.size(), 0);
    ASSERT_TRUE(loop_until([&] { return Rfc_connected(addr.c_str()); }));
    std::string req = frame(21, "request", addr, "0ot,echo,0,u," + raw_int(7));
    for (char c : req) {
        send(fd, &c, 1, 0);
        Rfc_event_loop(RFC_ANY, 0, RFC_NOWAIT);
    }
    std::string expect = frame(21, "reply", Rfc_self_addr(), raw_int(7));
    EXPECT_EQ(await_tcp(fd, expect.size()), expect);
    free_conn(addr.c_str());
}

// Frames that arrive together are read ahead in one go: each is served in
// turn, also those that wait in the buffer while the socket has nothing
// new, and a long one among them and one cut after its head come whole.
TEST_F(RfcWire, FramesSentTogetherAreEachServed) {
    Fd fd{tcp_connect(self_port())};
    std::string addr = "127.0.0.1:40101";
    std::string hello = rfc_format_address(addr);
    send(fd, hello.data(), hello.size(), 0);
    ASSERT_TRUE(loop_until([&] { return Rfc_connected(addr.c_str()); }));
    const std::string values[] = {raw_int(1), raw_int(2), raw_string(std::string(20000, 'l')),
                                  raw_int(4)};
    std::vector<std::string> requests, replies;
    for (std::size_t i = 0; i < std::size(values); ++i) {
        auto seq = static_cast<std::int32_t>(31 + i);
        requests.push_back(frame(seq, "request", addr, "0ot,echo,0,u," + values[i]));
        replies.push_back(frame(seq, "reply", Rfc_self_addr(), values[i]));
    }
    // Two frames and nothing after them; then the long one and the last cut
    // short of its end; then that end.
    std::string steps[] = {requests[0] + requests[1], requests[2] + requests[3].substr(0, 20),
                           requests[3].substr(20)};
    std::string answers[] = {replies[0] + replies[1], replies[2], replies[3]};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        send_all(fd, steps[i]);
        EXPECT_EQ(await_tcp(fd, answers[i].size()), answers[i]) << "step " << i;
    }
    free_conn(addr.c_str());
}

// A peer sends its address and its first frames in one write, before the
// endpoint has accepted it: those frames are the connection's, served in
// turn and held to the checks of any frame it reads, and a frame cut short
// after them is completed from the socket.
TEST_F(RfcWire, FramesThatComeWithTheAddressAreTheConnections) {
    auto call = [](std::int32_t seq, int value) {
        return frame(seq, "request", "127.0.0.1:40150", "0ot,echo,0,u," + raw_int(value));
    };
    auto reply = [](std::int32_t seq, int value) {
        return frame(seq, "reply", Rfc_self_addr(), raw_int(value));
    };
    struct Case {
        const char* what;
        std::string with_address;  // sent in the same write as the address
        std::string answer;
        std::string later;  // sent once the answer came
        std::string later_answer;
    } cases[] = {
        {"two calls", call(41, 1) + call(42, 2), reply(41, 1) + reply(42, 2), "", ""},
        {"a call cut short", call(43, 3) + call(44, 4).substr(0, 20), reply(43, 3),
         call(44, 4).substr(20), reply(44, 4)},
        {"a bad frame", "!RFX!,00000010;xxxxxxxxxx", "EOF", "", ""},
    };
    const std::string addr = "127.0.0.1:40150";
    for (const auto& c : cases) {
        Fd fd{tcp_connect(self_port())};
        std::string bytes = rfc_format_address(addr) + c.with_address;
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(await_tcp(fd, c.answer.size()), c.answer) << c.what;
        if (!c.later.empty()) {
            send_all(fd, c.later);
            EXPECT_EQ(await_tcp(fd, c.later_answer.size()), c.later_answer) << c.what;
        }
        if (c.answer == "EOF") {
            EXPECT_FALSE(Rfc_connected(addr.c_str())) << c.what;
        }
        free_conn(addr.c_str());
    }
}

TEST_F(RfcWire, SilentPeerDoesNotHoldTheLoop) {
    Rfc_limits().address_wait = 1;
    Fd silent{tcp_connect(self_port())};
    Fd sock{udp_socket()};
    std::string me = "127.0.0.1:" + std::to_string(local_port(sock));
    send_to(sock, self_port(), frame(31, "request", me, "0ot,echo,0,u," + raw_int(1)));
    std::string got = await_dgram(sock);
    auto reply = rfc_parse_msg(got);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->seq, 31);
    // The peer that never announced itself is let go.
    EXPECT_EQ(await_tcp(silent, 1), "EOF");
    Rfc_limits().address_wait = 10;
}

TEST_F(RfcWire, IdleConnectionIsPinged) {
    Fd fd{tcp_connect(self_port())};
    std::string addr = "127.0.0.1:40200";
    std::string hello = rfc_format_address(addr);
    send(fd, hello.data(), hello.size(), 0);
    ASSERT_TRUE(loop_until([&] { return Rfc_connected(addr.c_str()); }));
    RfcLimits saved = Rfc_limits();
    Rfc_limits().keepalive_pass = -1;
    Rfc_limits().ping_idle = -1;
    std::string ping = frame(0, "ping", Rfc_self_addr(), "");
    std::string got = await_tcp(fd, ping.size());
    Rfc_limits() = saved;
    EXPECT_EQ(got, ping);
    free_conn(addr.c_str());
}

TEST_F(RfcWire, TableGrowsPastItsFirstSize) {
    std::vector<std::unique_ptr<Fd>> peers;
    std::size_t first = rfc_state().conns.size();
    for (std::size_t i = 0; i <= first; ++i) {
        peers.push_back(std::unique_ptr<Fd>(new Fd{tcp_connect(self_port())}));
        std::string addr = "127.0.0.1:" + std::to_string(40300 + i);
        std::string hello = rfc_format_address(addr);
        send(*peers.back(), hello.data(), hello.size(), 0);
        ASSERT_TRUE(loop_until([&] { return Rfc_connected(addr.c_str()); }));
    }
    EXPECT_GT(rfc_state().conns.size(), first);
    for (std::size_t i = 0; i <= first; ++i)
        free_conn(("127.0.0.1:" + std::to_string(40300 + i)).c_str());
    EXPECT_EQ(rfc_state().count, 0);
}

TEST_F(RfcWire, DaemonSocketIsTakenOver) {
    // The client's end of a connection that a startup daemon handed over.
    Fd listener{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in sa = loopback(0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    listen(listener, 1);
    Fd client{tcp_connect(local_port(listener))};
    int handed = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    Rfc_set_daemon_sock(handed);
    ASSERT_TRUE(Rfc_listen(0, nullptr, nullptr));
    std::string expect = "!WEBUIE!00000008!FINISH!" + rfc_format_address(Rfc_self_addr());
    EXPECT_EQ(await_tcp(client, expect.size()), expect);
    std::string addr = "127.0.0.1:40400";
    std::string hello = rfc_format_address(addr);
    send(client, hello.data(), hello.size(), 0);
    EXPECT_TRUE(loop_until([&] { return Rfc_connected(addr.c_str()); }));
    free_conn(addr.c_str());
}

TEST_F(RfcWire, OutOfDescriptorsParksTheListenerUntilAConnectionIsFreed) {
    Fd fd{tcp_connect(self_port())};
    std::string addr = "127.0.0.1:40500";
    std::string hello = rfc_format_address(addr);
    send(fd, hello.data(), hello.size(), 0);
    ASSERT_TRUE(loop_until([&] { return Rfc_connected(addr.c_str()); }));

    // The next descriptor is the last one the process may have: the client
    // socket takes it, so accepting its connection fails.
    int probe = dup(0);
    close(probe);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    testkit::CaptureFd err(2);
    Fd second{tcp_connect(self_port())};
    loop_until([] { return !rfc_state().listen_active; });
    EXPECT_FALSE(rfc_state().listen_active);
    setrlimit(RLIMIT_NOFILE, &saved);
    free_conn(addr.c_str());
    EXPECT_TRUE(rfc_state().listen_active);
    std::string printed = err.finish();
    EXPECT_NE(printed.find("Out of sockets (limit="), std::string::npos) << printed;
    EXPECT_NE(printed.find("Socket freed, accepting connections"), std::string::npos) << printed;
}
