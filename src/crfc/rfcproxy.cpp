// SOCKS 4 and 5 for outgoing connections.
#include "crfc/rfcproxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path.h"
#include "base/product.h"
#include "crfc/rfc.h"
#include "crfc/rfcaddr.h"
#include "crfc/rfctrace.h"

namespace {

// Sends outgoing TCP connections either straight to their target or through a SOCKS 4 or 5 proxy.
// A configuration line is parsed into one process-wide proxy setting, and do_connect reads that
// setting at each call, so loading has to come before the first connection that needs the proxy.
// On the proxied path the socket is first connected to the proxy, then a handshake names the real
// target. Each handshake step is one send followed by one receive with a time limit, and a step
// that fails ends that handshake with false.
constexpr int kProxyReplyWaitMs = 10000;

const char* self() {
    return Rfc_self_addr().c_str();
}

// Tries again after an interrupting signal, five attempts at most. Any other error ends the loop
// at once and leaves errno for the caller, which do_connect prints.
bool connect_retry(int fd, const sockaddr_in& to) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
        if (errno != EINTR) return false;
    }
    return false;
}

bool send_bytes(int fd, const unsigned char* bytes, std::size_t n) {
    // MSG_NOSIGNAL turns a connection closed by the proxy into an error return; without it SIGPIPE
    // could end the process. A partly sent message counts as failure too.
    return send(fd, bytes, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// One receive of at most 101 bytes, waiting a bounded time for the proxy.
ssize_t recv_reply(int fd, unsigned char* buf) {
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both become -1. Together with the 0 that recv gives on a
    // closed connection, they fall under the callers' `n < 2` test, which must come before
    // reply[1] is read.
    if (poll(&p, 1, kProxyReplyWaitMs) != 1) return -1;
    return recv(fd, buf, 101, 0);
}

}  // namespace

RfcProxy& rfc_proxy() {
    static RfcProxy p;
    return p;
}

RfcProxy rfc_parse_firewall_line(std::string_view line) {
    RfcProxy p;
    struct Keyword {
        std::string_view upper, lower;
        RfcProxyKind kind;
        const char* trace;
    };
    static constexpr Keyword keywords[] = {
        {"SOCKS5:", "socks5:", RfcProxyKind::Socks5, "rfc_init_firewall SOCKS5 set"},
        {"SOCKS4:", "socks4:", RfcProxyKind::Socks4, "rfc_init_firewall SOCKS4 set"},
        {"SOCKS:", "socks:", RfcProxyKind::Any, "rfc_init_firewall set, unspecified proxy type"},
    };
    std::string_view setting;
    // Table order decides, not position in the line: if two keywords occur, the earlier table
    // entry wins. The colon belongs to the keyword, so "SOCKS:" does not match inside "SOCKS5:".
    // Mixed case such as "Socks5:" is not recognised.
    for (const auto& k : keywords) {
        std::size_t at = line.find(k.upper);
        if (at == std::string_view::npos) at = line.find(k.lower);
        if (at == std::string_view::npos) continue;
        p.kind = k.kind;
        // The upper-case length serves for both spellings, so each pair in the table must stay
        // equally long.
        setting = line.substr(at + k.upper.size());
        rfc_trace("%s", k.trace);
        break;
    }
    if (p.kind == RfcProxyKind::None) {
        rfc_trace("rfc_init_firewall %s present but not socks4 or 5", "fw.cfg");
        rfc_trace("rfc_init_firewall firewall will not be used.");
        return p;
    }
    std::size_t colon = setting.find(':');
    if (colon == std::string_view::npos) {
        rfc_trace("rfc_init_firewall missed \":\" separating IP address");
        return RfcProxy{};
    }
    p.host = std::string(setting.substr(0, colon));
    rfc_trace("rfc_init_firewall proxy ip <%s>", p.host.c_str());
    std::string_view rest = setting.substr(colon + 1);
    std::size_t next = rest.find(':');
    // Without a further colon `next` is npos, and substr then takes the whole remainder as the
    // port; user and password stay empty.
    std::string_view port = rest.substr(0, next);
    if (next != std::string_view::npos) {
        std::string_view cred = rest.substr(next + 1);
        std::size_t c2 = cred.find(':');
        p.user = std::string(cred.substr(0, c2));
        if (c2 != std::string_view::npos) {
            std::string_view pw = cred.substr(c2 + 1);
            // The password ends at the next colon, so it cannot contain one; text after that is
            // ignored.
            p.password = std::string(pw.substr(0, pw.find(':')));
        }
        rfc_trace("rfc_init_firewall proxy id <%s>", p.user.c_str());
    }
    // atoi gives 0 for text that is not a number, which the range test below rejects.
    p.port = std::atoi(std::string(port).c_str());
    rfc_trace("rfc_init_firewall proxy port <%d>", p.port);
    if (p.port <= 0 || p.port > 65535 || p.host.empty()) return RfcProxy{};
    return p;
}

bool rfc_init_firewall() {
    rfc_trace("initializing Firewall");
    std::string path = Path_Join(Path_Join(prod_GetHome(), "etc"), "fw.cfg");
    rfc_trace("attempting to open %s", path.c_str());
    // Cleared before the file is opened, so a repeated call with a missing or empty file does not
    // keep the earlier proxy.
    rfc_proxy() = RfcProxy{};
    FILE* f = std::fopen(path.c_str(), "re");
    char line[1024];
    if (!f || !std::fgets(line, sizeof line, f)) {
        if (f) std::fclose(f);
        rfc_trace("apparently opening %s failed", path.c_str());
        rfc_trace("No %s, or it is empty, not using proxy", "fw.cfg");
        return true;
    }
    std::fclose(f);
    line[std::strcspn(line, "\r\n")] = '\0';
    // The trace shows the line without its password part.
    std::string shown = line;
    std::size_t colons = 0;
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (shown[i] == ':' && ++colons == 4) shown.resize(i);
    rfc_trace("opened %s and read '%s'", path.c_str(), shown.c_str());
    rfc_proxy() = rfc_parse_firewall_line(line);
    return true;
}

// A dotted address is converted directly; anything else, including a dotted form inet_pton
// refuses, goes through the host lookup. The result is in network byte order, ready for sin_addr.
std::optional<in_addr> rfc_proxy_ip(const RfcProxy& proxy) {
    in_addr a{};
    if (rfc_is_dotted_ip(proxy.host) && inet_pton(AF_INET, proxy.host.c_str(), &a) == 1) return a;
    rfc_trace("Proxy is a hostname");
    std::string ip = rfc_host_ip(proxy.host.c_str());
    if (ip.empty() || inet_pton(AF_INET, ip.c_str(), &a) != 1) {
        rfc_trace("[%s] proxy hostname lookup failed ", self());
        return std::nullopt;
    }
    return a;
}

bool rfc_socks4(int fd, const sockaddr_in& target) {
    rfc_trace("[%s] connecting to socks 4 proxy %s:%d", self(), rfc_ip_text(target).c_str(),
              ntohs(target.sin_port));
    unsigned char req[9] = {4, 1};
    std::memcpy(req + 2, &target.sin_port, 2);
    std::memcpy(req + 4, &target.sin_addr.s_addr, 4);
    req[8] = 0;
    if (!send_bytes(fd, req, sizeof req)) {
        rfc_trace("[%s] proxy send rc=%d failure", self(), -1);
        return false;
    }
    unsigned char reply[101];
    ssize_t n = recv_reply(fd, reply);
    if (n < 2) {
        rfc_trace("[%s] socks 4 receive rc=%d failure", self(), static_cast<int>(n));
        return false;
    }
    if (reply[1] != 90) {
        rfc_trace("[%s] socks 4 receive not 0x5A %.2x", self(), reply[1]);
        return false;
    }
    rfc_trace("[%s] socks 4 connected successful", self());
    return true;
}

bool rfc_socks5(int fd, const RfcProxy& proxy, const sockaddr_in& target) {
    rfc_trace("[%s] connecting to socks 5 proxy %s:%d", self(), rfc_ip_text(target).c_str(),
              ntohs(target.sin_port));
    // Version 5, two methods offered: 0 (no authentication) and 2 (user and password). The second
    // byte counts the methods and must change with the list.
    const unsigned char greeting[4] = {5, 2, 0, 2};
    if (!send_bytes(fd, greeting, sizeof greeting)) {
        rfc_trace("[%s] socks 5 send auth failure", self());
        return false;
    }
    unsigned char reply[101];
    ssize_t n = recv_reply(fd, reply);
    if (n < 2) {
        rfc_trace("[%s] socks 5 recv auth failure", self());
        return false;
    }
    rfc_trace("[%s] socks 5 recv Auth Neogiation protocol=%2X auth=%2X", self(), reply[0],
              reply[1]);
    switch (reply[1]) {
        case 0:
            break;
        case 1:
            rfc_trace("GSS-API requested but not implemented!");
            return false;
        case 2: {
            rfc_trace("[%s] socks 5 server auth is id/password check", self());
            // The one-byte length fields cannot carry longer names.
            if (proxy.user.size() > 255 || proxy.password.size() > 255) {
                rfc_trace("[%s] socks 5 Recv id/pw error", self());
                return false;
            }
            // Version 1, then each field behind its length byte: user bob with password pw is sent
            // as 01 03 "bob" 02 "pw".
            std::string req;
            req += '\x01';
            req += static_cast<char>(proxy.user.size());
            req += proxy.user;
            req += static_cast<char>(proxy.password.size());
            req += proxy.password;
            bool sent =
                send_bytes(fd, reinterpret_cast<const unsigned char*>(req.data()), req.size());
            // A failed send skips the receive, so no time is spent waiting for an answer to a
            // request that did not go out.
            n = sent ? recv_reply(fd, reply) : -1;
            if (n < 2) {
                rfc_trace("[%s] socks 5 Recv id/pw error", self());
                return false;
            }
            rfc_trace("[%s] socks 5 recv id/pws stat protocol=%2X stat=%2X", self(), reply[0],
                      reply[1]);
            if (reply[1] != 0) {
                rfc_trace("[%s] socks 5 id/pw status failure", self());
                return false;
            }
            break;
        }
        case 255:
            rfc_trace("[%s] socks 5 unsupported authentication", self());
            return false;
        default:
            rfc_trace("[%s] socks 5 protocol error", self());
            return false;
    }
    // Version 5, connect, a reserved zero, address type 1 for IPv4. Four address bytes and two
    // port bytes follow, making ten; unlike SOCKS 4, the address precedes the port.
    unsigned char req[10] = {5, 1, 0, 1};
    std::memcpy(req + 4, &target.sin_addr.s_addr, 4);
    std::memcpy(req + 8, &target.sin_port, 2);
    bool sent = send_bytes(fd, req, sizeof req);
    rfc_trace("[%s] socks 5 connect cmd rc=%d protocl=%2x cmd=%2x", self(), sent ? 10 : -1, 5, 1);
    if (!sent) {
        rfc_trace("[%s] socks 5 connect cmd failure", self());
        return false;
    }
    n = recv_reply(fd, reply);
    if (n < 2) {
        rfc_trace("[%s] socks 5 connect recv failure", self());
        return false;
    }
    if (reply[1] != 0) {
        rfc_trace("[%s] proxy reply error %d", self(), reply[1]);
        return false;
    }
    rfc_trace("[%s] socks 5 connected successful", self());
    return true;
}

// `fd` may be replaced by a new descriptor, even when the result is false, so the caller must go
// on with the updated value and not with an earlier copy. Failure leaves the current descriptor
// open for the caller to close.
bool do_connect(int& fd, const sockaddr_in& target) {
    const RfcProxy& proxy = rfc_proxy();
    // A target on this host is connected directly even when a proxy is set.
    if (proxy.kind == RfcProxyKind::None || rfc_ip_is_local_quiet(rfc_ip_text(target).c_str()))
        return connect_retry(fd, target);
    rfc_trace("[%s] do_connect is using proxy", self());
    auto ip = rfc_proxy_ip(proxy);
    if (!ip) {
        rfc_trace("[%s] do_connect bad ip address", self());
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = *ip;
    to.sin_port = htons(static_cast<uint16_t>(proxy.port));
    if (!connect_retry(fd, to)) {
        std::fprintf(stderr, "CM Braidwell: do_connect: %s\n", std::strerror(errno));
        return false;
    }
    // Kind Any tries SOCKS 4 first and falls through to SOCKS 5 on failure; kind Socks4 stops
    // there, and Socks5 skips this block.
    if (proxy.kind == RfcProxyKind::Any || proxy.kind == RfcProxyKind::Socks4) {
        if (rfc_socks4(fd, target)) return true;
        if (proxy.kind == RfcProxyKind::Socks4) return false;
        // The proxy has answered (and usually closed) this connection: the
        // SOCKS 5 attempt needs a fresh one.
        int fresh = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fresh < 0) return false;
        // The old socket is closed once its replacement exists, so a failing socket() call still
        // leaves the caller a descriptor it owns.
        close(fd);
        fd = fresh;
        if (!connect_retry(fd, to)) return false;
    }
    return rfc_socks5(fd, proxy, target);
}
