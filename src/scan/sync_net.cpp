/*
 * Sets up both ends of a remote synchronisation, up to a connected socket that the caller can use.
 * On the daemon's side one call opens a socket and registers its port with the router, the next
 * runs a poll loop until a connection has presented the secret, and a last one closes the socket.
 * These share g_listen and g_daemon_attrs, so listening has to come before accepting. On the
 * client's side the database's server is located through the router, checked, asked for a daemon
 * and given the source directory and host. The reply's port and secret then lead to a connection,
 * which is checked in its turn before it is returned.
 */
#include "scan/sync_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <vector>

#include "base/env.h"
#include "crfc/crfc.h"
#include "crfc/rfc.h"
#include "crfc/rfcaddr.h"
#include "crfc/router.h"
#include "scan/sync_fileops.h"
#include "scan/sync_secret.h"
#include "svc/secret.h"
#include "scan/sync_trust.h"
#include "svc/dbpath.h"

namespace {

// Minus one while nothing listens. It is set only after the router has accepted the registration,
// so a failed sync_daemon_listen leaves it as it was.
int g_listen = -1;
// Kept after registration because sync_daemon_accept needs the same record to connect to the
// router again.
ROUTER_ATTRS g_daemon_attrs;

void say(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

ROUTER_ATTRS record(std::string process, RouterPairs extra) {
    ROUTER_ATTRS a;
    a.extra = std::move(extra);
    a.process = std::move(process);
    a.user = Env_GetLogin();
    a.pid = std::to_string(getpid());
    return a;
}

// Seconds between looks at the router while the daemon waits for its client.
constexpr int ACCEPT_STEP = 10;

}  // namespace

// On success the descriptor belongs to the caller; the failure paths after socket() close it
// themselves. sync_connect uses this too, with port 0 and no address, which leaves the local end
// to the system.
int sync_create_socket(int port, const std::string& ip) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        say("Can not create socket.\n");
        return -1;
    }
    int one = 1;
    // Only a fixed port can still be held by old connections in TIME_WAIT; with port 0 the system
    // picks a free one and the option is not needed.
    if (port != 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        say("Set sock option SO_REUSEADDR failed.\n");
        ::close(fd);
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton returns 0 for a malformed address and not an error code, hence the comparison with
    // 1. On success it overwrites INADDR_ANY.
    if (!ip.empty() && ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
        std::fprintf(stderr, "Bad ip address: %s\n", ip.c_str());
        std::fflush(stderr);
        ::close(fd);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        say("bind() failed.\n");
        ::close(fd);
        return -1;
    }
    return fd;
}

int sync_daemon_listen(const std::string& host) {
    // Nobody beyond this host reaches a daemon unless its starter names the
    // host the client will come from.
    std::string ip = "127.0.0.1";
    if (!host.empty()) {
        ip = rfc_host_ip(host.c_str());
        if (ip.empty()) {
            std::fprintf(stderr, "Unknow host name: %s\n", host.c_str());
            std::fflush(stderr);
            return -1;
        }
    }
    int fd = sync_create_socket(0, ip);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // The port picked by the system is known only after bind. Listening starts before the
    // registration below, so a client that learns the port from the router can already connect.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || ::listen(fd, 5) != 0) {
        say("listen() failed.\n");
        ::close(fd);
        return -1;
    }
    int port = ntohs(sa.sin_port);
    g_daemon_attrs = record("kiv_sync_files_d", {{"host", Rfc_host_name()},
                                                 {"SyncFilePort", std::to_string(port)},
                                                 {"policy", "one_per_machine"}});
    if (!tqcrfc_init(&g_daemon_attrs)) {
        say("Cannot register the sync daemon with the router.\n");
        ::close(fd);
        return -1;
    }
    // From here sync_daemon_close owns the descriptor's closing.
    g_listen = fd;
    return port;
}

namespace {

// At most this many connections may be in their hand-shake at once; a new
// one beyond them pushes out the oldest.
constexpr std::size_t MAX_PENDING = 16;

// A connection that has not yet presented the secret: a counted string,
// read a byte of its length at a time and then exactly its bytes, so that
// nothing after it is taken from the socket.
struct Pending {
    int fd = -1;
    // Set when the connection is accepted and not renewed by later bytes, so the silence limit
    // bounds the whole hand-shake.
    std::time_t since = 0;
    // Only a partial value until have_length is true.
    std::uint32_t length = 0;
    int length_bytes = 0;
    bool have_length = false;
    std::string text;
};

enum class Step { Wait, Done, Drop };

// Takes whatever has arrived without blocking and keeps the state in p, so a secret that comes in
// pieces is continued on the next call. Wait means that the socket is empty for now, Done that the
// text is complete, Drop that the peer closed, an error occurred or the length is not acceptable.
Step advance(Pending& p) {
    for (;;) {
        unsigned char buf[SYNC_SECRET_MAX];
        // The length was checked against SYNC_SECRET_MAX before have_length was set, so want fits
        // in buf. A finished text must be noticed before recv, because a read of 0 bytes returns 0
        // and would look like a closed connection.
        std::size_t want = p.have_length ? p.length - p.text.size() : 1;
        if (p.have_length && want == 0) return Step::Done;
        ssize_t n = ::recv(p.fd, buf, want, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::Wait;
        if (n <= 0) return Step::Drop;
        if (p.have_length) {
            p.text.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
            continue;
        }
        // Seven bits a byte, the highest group first, with the top bit set when another byte
        // follows: 0x81 0x05 gives (1 << 7) | 5 = 133. A third length byte is refused.
        p.length = (p.length << 7) | (buf[0] & 0x7F);
        if (++p.length_bytes > 2 || p.length > SYNC_SECRET_MAX) return Step::Drop;
        if ((buf[0] & 0x80) == 0) p.have_length = true;
    }
}

void refuse(Pending& p, const char* why) {
    std::fprintf(stderr, "Refused a connection: %s.\n", why);
    std::fflush(stderr);
    svc_Wipe(p.text);
    ::close(p.fd);
    // Marks the entry as dead without removing it, so that sync_daemon_accept can call this while
    // it walks the list by index.
    p.fd = -1;
}

}  // namespace

// One thread serves the listener and the pending hand-shakes. The result -1 covers the time limit,
// an interruption and a failed poll alike; the listening socket stays open in each case.
int sync_daemon_accept(int limit, int silence, std::string_view secret) {
    if (g_listen < 0) {
        say("No listening socket.\n");
        return -2;
    }
    std::vector<Pending> pending;
    auto drop_all = [&] {
        for (Pending& p : pending) {
            svc_Wipe(p.text);
            if (p.fd >= 0) ::close(p.fd);
        }
        pending.clear();
    };
    std::time_t start = std::time(nullptr);
    while (!sync_interrupted()) {
        std::time_t now = std::time(nullptr);
        if (limit > 0 && now - start >= limit) break;
        // The next thing due: the end of the wait, a hand-shake's end, or
        // the next look at the router.
        long step = ACCEPT_STEP;
        // The check above guarantees that at least one second is left. With limit 60, 55 seconds
        // gone and a connection that has 2 seconds of silence left, step becomes min(10, 5, 2) =
        // 2.
        if (limit > 0) step = std::min<long>(step, limit - (now - start));
        for (const Pending& p : pending) step = std::min<long>(step, p.since + silence - now);
        // Slot 0 is the listener and slot i + 1 belongs to pending[i], so pending must keep its
        // size and order until the results have been read.
        std::vector<pollfd> fds{{g_listen, POLLIN, 0}};
        for (const Pending& p : pending) fds.push_back({p.fd, POLLIN, 0});
        // The lower bound of one second keeps an overdue hand-shake from producing a negative
        // timeout, which would make poll wait for ever.
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(step, 1) * 1000));
        if (n < 0 && errno != EINTR) break;
        now = std::time(nullptr);
        for (std::size_t i = 0; n > 0 && i < pending.size(); ++i) {
            Pending& p = pending[i];
            if (fds[i + 1].revents == 0) continue;
            Step got = advance(p);
            if (got == Step::Drop) {
                refuse(p, "it did not present a secret");
            } else if (got == Step::Done && !svc_SameSecret(p.text, secret)) {
                refuse(p, "wrong secret");
            } else if (got == Step::Done) {
                int fd = p.fd;
                // Detaches the accepted socket first, because drop_all closes every descriptor
                // still in the list. The clear() in it also ends the life of p, hence the copy in
                // fd.
                p.fd = -1;
                drop_all();
                return fd;
            }
        }
        for (Pending& p : pending)
            if (p.fd >= 0 && now - p.since >= silence) refuse(p, "silent too long");
        // Removal is put off until here, when the pairing with fds is no longer needed, and it
        // lets the size check below count live connections only.
        std::erase_if(pending, [](const Pending& p) { return p.fd < 0; });
        if (n > 0 && (fds[0].revents & POLLIN)) {
            // One connection a turn is enough: poll reports the listener again while others are
            // queued.
            int fd = ::accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                say("accept() failed. Ignore the connection ...\n");
            } else {
                if (pending.size() == MAX_PENDING) {
                    // Entries are appended in order of arrival, so the front one is the oldest.
                    refuse(pending.front(), "too many connections in their hand-shake");
                    pending.erase(pending.begin());
                }
                Pending p;
                p.fd = fd;
                p.since = now;
                pending.push_back(std::move(p));
            }
        }
        // Reached only when poll timed out, so router work does not come between a client's bytes
        // and their check.
        if (n == 0) {
            if (!Router_IsConnected()) Router_Connect(&g_daemon_attrs);
            crfc_event_loop(-1);
        }
    }
    drop_all();
    return -1;
}

void sync_daemon_close() {
    if (g_listen >= 0) ::close(g_listen);
    g_listen = -1;
}

bool sync_rfc_init(std::string_view database) {
    // Static, so that the record whose address goes to tqcrfc_init outlives this call.
    static ROUTER_ATTRS attrs;
    attrs =
        record("kiv_sync_files", {{"host", Rfc_host_name()}, {"database", std::string(database)}});
    return tqcrfc_init(&attrs);
}

int sync_connect(const std::string& host, int port) {
    // A failed registration is reported but does not prevent the connection.
    if (!sync_rfc_init("")) say("rfc init failed!\n");
    int fd = sync_create_socket(0);
    if (fd < 0) return -1;
    std::string ip = rfc_host_ip(host.c_str());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (ip.empty()) {
        std::fprintf(stderr, "Unknow host name: %s\n", host.c_str());
    } else if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
        std::fprintf(stderr, "Bad ip address: %s\n", ip.c_str());
    } else {
        int rc;
        int tries = 0;
        do {
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        } while (rc != 0 && errno == EINTR && ++tries <= 5);
        if (rc == 0) return fd;
        std::fprintf(stderr, "Can not connect to: %s, port %d\n", host.c_str(), port);
    }
    std::fflush(stderr);
    ::close(fd);
    return -1;
}

// Blocks through several remote steps, and the order matters: the server is checked before it is
// asked for anything, and the daemon before its socket is returned. On success the caller owns the
// socket and the secret.
int sync_start_remote_daemon(const std::string& source_dir, std::string& secret) {
    if (!sync_rfc_init(source_dir)) {
        say("rfc init failed!\n");
        return -1;
    }
    auto server = dbutils_GetServer(source_dir);
    if (!server) {
        std::fprintf(stderr, "dbutils_getServer(%s) failed!\n", source_dir.c_str());
        std::fflush(stderr);
        return -1;
    }
    std::size_t slashes = server->find("//");
    std::size_t colon = slashes == std::string::npos ? slashes : server->find(':', slashes + 2);
    if (colon == std::string::npos || colon == slashes + 2) {
        std::fprintf(stderr, "Illegal server url address: %s!\n", server->c_str());
        std::fflush(stderr);
        return -1;
    }
    std::string host = server->substr(slashes + 2, colon - slashes - 2);
    ROUTER_ATTRS query;
    query.extra = {{"url", *server}};
    auto found = Router_Locate(query);
    if (!found || found->empty()) {
        std::fprintf(stderr, "Can not locate the server: %s!\n", server->c_str());
        std::fflush(stderr);
        return -1;
    }
    const std::string& addr = found->front();
    // A connection that already exists to this address is used again.
    if (!crfc_connected(addr.c_str()) && !crfc_connect(addr.c_str(), nullptr, nullptr)) {
        std::fprintf(stderr, "Can not connect to the server %s (rfc_addr %s)!\n", server->c_str(),
                     addr.c_str());
        std::fflush(stderr);
        return -1;
    }
    if (!sync_record_by_admin(addr)) {
        std::fprintf(stderr,
                     "Not trusted: the server %s (rfc_addr %s) is no process of the "
                     "administrator!\n",
                     server->c_str(), addr.c_str());
        std::fflush(stderr);
        return -1;
    }
    // The daemon listens where this client will look for it, and lists the
    // source directory only; its answer is "port secret".
    std::string answer;
    if (!crfc_call_by_name(addr.c_str(), CrfcResult::string(&answer), "SyncFileHelper",
                           "startDaemon", {CrfcArg::string(source_dir), CrfcArg::string(host)},
                           0)) {
        say("Remote call failed!\n");
        return -1;
    }
    char* end = nullptr;
    long port = std::strtol(answer.c_str(), &end, 10);
    // The text "4711 abc" gives port 4711 and secret "abc". An empty reply parses as port 0 and
    // fails at the first test; end[1] is read only once *end is known to be a space, so not beyond
    // the terminator.
    if (port <= 0 || port > 65535 || *end != ' ' || end[1] == '\0') {
        svc_Wipe(answer);
        say("Remote call failed!\n");
        return -1;
    }
    secret.assign(end + 1);
    // The reply holds a second copy of the secret.
    svc_Wipe(answer);
    int fd = sync_connect(host, static_cast<int>(port));
    if (fd < 0) return -1;
    // Only what the administrator's processes named may lead beyond this
    // host; here the kernel tells who listens.
    std::string post = dbutils_ServerPostName(source_dir);
    // Nothing has been sent on fd by this function, so the caller presents the secret only to a
    // daemon that passed this check.
    if (!sync_daemon_by_admin(fd, post)) {
        std::fprintf(
            stderr,
            "Not trusted: the sync daemon at %s, port %ld is no process of the administrator!\n",
            host.c_str(), port);
        std::fflush(stderr);
        ::close(fd);
        svc_Wipe(secret);
        return -1;
    }
    return fd;
}
