// The identity of a peer process on this host, taken from the kernel's
// socket tables: /proc/net/tcp lists every IPv4 TCP socket with its local
// and remote address, its state and the uid that owns it. For a loopback
// connection the row whose local end is our peer's end and whose remote end
// is ours is the peer's socket; the listening row of a port names who owns
// that port's address. The kernel writes these rows; the peer cannot choose
// what they say, unlike anything it sends. A datagram has no such proof:
// it belongs to no connection and its source is easily forged, so its
// sender is nobody's.
//
// A TCP peer is first looked up by its exact four-tuple through the socket
// diagnostics netlink interface, which answers in one step; reading the
// whole table costs milliseconds on a busy host and stays as the fallback.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "crfc/rfc_state.h"
#include "crfc/rfcaddr.h"

namespace {

// The table's "ADDR:PORT" form: the address word in host byte order of the
// kernel (little-endian here), both in hexadecimal.
void proc_form(const sockaddr_in& sa, char* out, std::size_t n) {
    std::snprintf(out, n, "%08X:%04X", sa.sin_addr.s_addr, ntohs(sa.sin_port));
}

std::optional<uid_t> find_owner(const char* table, const sockaddr_in& local,
                                const sockaddr_in* remote) {
    FILE* f = std::fopen(table, "re");
    if (!f) return std::nullopt;
    char want_local[32], want_remote[32] = "";
    proc_form(local, want_local, sizeof want_local);
    if (remote) proc_form(*remote, want_remote, sizeof want_remote);
    char line[512];
    std::optional<uid_t> found;
    std::fgets(line, sizeof line, f);  // column titles
    while (!found && std::fgets(line, sizeof line, f)) {
        char loc[64], rem[64];
        unsigned state = 0, uid = 0;
        // sl local remote st tx:rx tr:when retrnsmt uid
        if (std::sscanf(line, " %*d: %63s %63s %x %*s %*s %*s %u", loc, rem, &state, &uid) != 4)
            continue;
        if (std::strcmp(loc, want_local) != 0) continue;
        if (remote && std::strcmp(rem, want_remote) != 0) continue;
        found = static_cast<uid_t>(uid);
    }
    std::fclose(f);
    return found;
}

// The socket of the kernel's socket diagnostics, opened at the first
// question and kept: opening one costs more than a question, and a server
// asks one for every connection it accepts. It belongs to the process that
// opened it: a forked child, which would share it and could read its
// parent's answers, opens its own. The lock keeps one question and its
// answer together when threads ask.
struct DiagSocket {
    std::mutex lock;
    int fd = -1;
    pid_t owner = 0;
    std::uint32_t seq = 0;
};

DiagSocket& diag() {
    static DiagSocket d;
    return d;
}

// The process's diagnostics socket (under the lock); -1 when there is none.
int diag_fd(DiagSocket& d) {
    pid_t pid = ::getpid();
    if (d.fd >= 0 && d.owner == pid) return d.fd;
    if (d.fd >= 0) ::close(d.fd);  // the copy a fork left to this child
    d.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    d.owner = pid;
    return d.fd;
}

// The owner of the TCP socket whose local end is `local` and whose remote
// end is `remote`, asked of the kernel by exact match; nullopt when the
// interface is missing or knows no such socket.
std::optional<uid_t> diag_tcp_owner(const sockaddr_in& local, const sockaddr_in& remote) {
    DiagSocket& d = diag();
    std::lock_guard<std::mutex> hold(d.lock);
    int nl = diag_fd(d);
    if (nl < 0) return std::nullopt;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.head.nlmsg_seq = ++d.seq;
    ask.req.sdiag_family = AF_INET;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0U;
    ask.req.id.idiag_sport = local.sin_port;
    ask.req.id.idiag_dport = remote.sin_port;
    ask.req.id.idiag_src[0] = local.sin_addr.s_addr;
    ask.req.id.idiag_dst[0] = remote.sin_addr.s_addr;
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask)) {
        // A socket that cannot ask is given up; the next question opens another.
        ::close(d.fd);
        d.fd = -1;
        return std::nullopt;
    }
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        ssize_t n = ::recv(nl, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        auto* msg = reinterpret_cast<nlmsghdr*>(buf);
        if (n <= 0 || !NLMSG_OK(msg, static_cast<unsigned>(n))) {
            ::close(d.fd);
            d.fd = -1;
            return std::nullopt;
        }
        // An answer left over from an earlier question is no answer to this
        // one.
        if (msg->nlmsg_seq != ask.head.nlmsg_seq) continue;
        std::optional<uid_t> found;
        if (msg->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            msg->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            auto* info = static_cast<inet_diag_msg*>(NLMSG_DATA(msg));
            // The kernel matched the four-tuple; check it all the same.
            if (info->id.idiag_sport == local.sin_port && info->id.idiag_dport == remote.sin_port &&
                info->id.idiag_src[0] == local.sin_addr.s_addr &&
                info->id.idiag_dst[0] == remote.sin_addr.s_addr)
                found = static_cast<uid_t>(info->idiag_uid);
        }
        return found;
    }
}

}  // namespace

bool rfc_is_local_peer(const sockaddr_in& peer) {
    if ((ntohl(peer.sin_addr.s_addr) >> 24) == 127) return true;
    std::string ip = rfc_ip_text(peer);
    for (const auto& own : rfc_own_ips())
        if (own == ip) return true;
    return false;
}

std::optional<uid_t> rfc_tcp_peer_uid(int fd, sockaddr_in* peer_out) {
    sockaddr_in peer{};
    socklen_t pl = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) peer = sockaddr_in{};
    if (peer_out) *peer_out = peer;
    return rfc_tcp_peer_uid_at(fd, peer);
}

std::optional<uid_t> rfc_tcp_peer_uid_at(int fd, const sockaddr_in& peer, sockaddr_in* self_out) {
    sockaddr_in self{};
    socklen_t sl = sizeof self;
    if (peer.sin_family != AF_INET || !rfc_is_local_peer(peer) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0 || self.sin_family != AF_INET)
        return std::nullopt;
    if (self_out) *self_out = self;
    if (auto uid = diag_tcp_owner(peer, self)) return uid;
    return find_owner("/proc/net/tcp", peer, &self);
}

std::optional<uid_t> rfc_listener_uid(int port) {
    if (port <= 0 || port > 65535) return std::nullopt;
    FILE* f = std::fopen("/proc/net/tcp", "re");
    if (!f) return std::nullopt;
    char line[512];
    std::optional<uid_t> found;
    std::fgets(line, sizeof line, f);  // column titles
    while (!found && std::fgets(line, sizeof line, f)) {
        char loc[64];
        unsigned state = 0, uid = 0;
        if (std::sscanf(line, " %*d: %63s %*s %x %*s %*s %*s %u", loc, &state, &uid) != 3) continue;
        constexpr unsigned kListen = 0x0A;
        const char* colon = std::strrchr(loc, ':');
        if (state != kListen || colon == nullptr) continue;
        if (std::strtoul(colon + 1, nullptr, 16) == static_cast<unsigned long>(port))
            found = static_cast<uid_t>(uid);
    }
    std::fclose(f);
    return found;
}
