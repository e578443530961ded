// Helpers of the messaging tests: the endpoint of the test process, a peer
// process, raw loopback sockets that play scripted peers, and serialised
// values.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "crfc/rfc.h"
#include "crfc/rfcaddr.h"
#include "emi/emi.h"
#include "rfc_endpoint.h"
#include "rfc_serve.h"
#include "testkit.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

namespace crfctest {

// The test process's endpoint, on loopback only, made once per process.
inline void ensure_endpoint(RfcRequestHandler handler = nullptr) {
    testkit::rfc::ensure_endpoint();
    Rfc_set_request_handler(handler);
}

// The port of the test process's endpoint.
inline int self_port() {
    return Rfc_get_addr_port(Rfc_self_addr());
}

// A peer process serving module "t" and a small "router"; ended when the
// object goes.
class Peer {
public:
    Peer() : process_(testkit::on_loopback(KIV_CRFC_PEER)) {}
    // The first line the peer writes is its address.
    const std::string& addr() const { return process_.first_line(); }
    const char* c_addr() const { return addr().c_str(); }
    int port() const { return Rfc_get_addr_port(addr()); }
    pid_t pid() const { return process_.pid(); }

private:
    testkit::PeerProcess process_;
};

// Serialised values.
inline std::string raw_of(const DVAL& cell) {
    return testkit::rfc::raw(cell);
}
inline std::string raw_int(int v) {
    return testkit::rfc::raw_scalar(BT_INTEGER, v);
}
using testkit::rfc::raw_string;

// A request payload for module "t".
inline std::string request(std::string_view function, std::string_view args = {},
                           int type = BT_GENERIC) {
    return *Rfc_make_call_header(false, type, "t", function) + std::string(args);
}

// A raw loopback socket.
inline int udp_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return fd;
}
inline int local_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}
inline sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}
inline void send_to(int fd, int port, std::string_view bytes) {
    sockaddr_in to = loopback(port);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}
// One datagram, waiting at most ms; empty when none came.
inline std::string recv_dgram(int fd, int ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}
inline int tcp_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(port);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
}

// Runs the event loop until cond holds, at most about ten seconds.
template <class F>
bool loop_until(F cond) {
    for (int i = 0; i < 10 && !cond(); ++i) Rfc_event_loop(RFC_ANY, 0, 1);
    return cond();
}

}  // namespace crfctest
