// The identity of a peer process on this host, taken from the kernel's
// socket tables: /proc/net/tcp and /proc/net/udp list every IPv4 socket with
// its local and remote address and the uid that owns it. For a loopback
// connection the row whose local end is our peer's end and whose remote end
// is ours is the peer's socket. The kernel writes these rows; the peer
// cannot choose what they say, unlike anything it sends.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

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

}  // namespace

bool rfc_is_local_peer(const sockaddr_in& peer) {
    if ((ntohl(peer.sin_addr.s_addr) >> 24) == 127) return true;
    std::string ip = rfc_ip_text(peer);
    for (const auto& own : rfc_own_ips())
        if (own == ip) return true;
    return false;
}

std::optional<uid_t> rfc_tcp_peer_uid(int fd) {
    sockaddr_in peer{}, self{};
    socklen_t pl = sizeof peer, sl = sizeof self;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0 ||
        peer.sin_family != AF_INET || !rfc_is_local_peer(peer))
        return std::nullopt;
    return find_owner("/proc/net/tcp", peer, &self);
}

std::optional<uid_t> rfc_udp_peer_uid(const sockaddr_in& from) {
    if (!rfc_is_local_peer(from)) return std::nullopt;
    // A UDP endpoint is bound to the wildcard address or to the sender IP.
    if (auto uid = find_owner("/proc/net/udp", from, nullptr)) return uid;
    sockaddr_in any = from;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    return find_owner("/proc/net/udp", any, nullptr);
}
