// Helpers of the messaging tests: the endpoint of the test process, a peer
// process, raw loopback sockets that play scripted peers, and serialised
// values.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <string>

#include "crfc/rfc.h"
#include "crfc/rfcaddr.h"
#include "emi/emi.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

extern char** environ;

namespace crfctest {

// The test process's endpoint, on loopback only, made once per process.
inline void ensure_endpoint(RfcRequestHandler handler = nullptr) {
    static bool done = false;
    if (!done) {
        setenv("KIV_IP_ALT", "127.0.0.1", 1);
        ASSERT_TRUE(Rfc_init(0, 1, 4));
        ASSERT_TRUE(Rfc_listen(0, nullptr, nullptr));
        done = true;
    }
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
    Peer() {
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        setenv("KIV_IP_ALT", "127.0.0.1", 1);
        char* argv[] = {const_cast<char*>(KIV_CRFC_PEER), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, KIV_CRFC_PEER, &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        // The first line is the peer's address.
        pollfd p{out[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') addr_ += c;
        close(out[0]);
    }
    ~Peer() {
        close(stdin_);  // the peer's own way out, should the signal not come
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    const std::string& addr() const { return addr_; }
    const char* c_addr() const { return addr_.c_str(); }
    int port() const { return Rfc_get_addr_port(addr_); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::string addr_;
};

// Serialised values.
inline std::string raw_of(const DVAL& cell) {
    MtxScope mtx(MTX_OPEN());
    DSTR* out = dutl_dval2raw(mtx.id(), nullptr, &cell);
    return out ? std::string(dstr_view(out)) : std::string();
}
inline std::string raw_int(int v) {
    return raw_of(dval_scalar(BT_INTEGER, v));
}
inline std::string raw_string(std::string_view text) {
    MtxScope mtx(MTX_OPEN());
    DVAL cell{};
    dstr_new_value(mtx.id(), &cell, text);
    return raw_of(cell);
}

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
