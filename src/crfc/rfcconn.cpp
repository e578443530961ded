// The endpoint: initialisation, the connection table and its lookups,
// accepting and opening connections, tearing down.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "crfc/rfc_state.h"
#include "crfc/rfcaddr.h"
#include "crfc/rfcproxy.h"
#include "crfc/rfctrace.h"
#include "emi/emi.h"
#include "platform/assert.h"
#include "platform/signals.h"

// The highest priority a program may give: before every other static
// object of the program is built, and after every other one is gone.
__attribute__((init_priority(101))) RfcState rfc_endpoint;

std::int64_t rfc_now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t rfc_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

RfcLimits& Rfc_limits() {
    return rfc_state().limits;
}
const std::string& Rfc_self_addr() {
    return rfc_state().self;
}
void Rfc_set_daemon_sock(int sock) {
    rfc_state().daemon_sock = sock;
    rfc_state().started_by_daemon = true;
}

namespace {

RfcState& S() {
    return rfc_state();
}

std::string sys_error() {
    return std::strerror(errno);
}

void close_fd(int fd) {
    if (fd < 0) return;
    rfc_unwatch(fd);
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

bool set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

void set_nodelay(int fd) {
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        EMI_PUSH(EMI_WARNING, MSG_RFC_SOCKOPT, "TCP_NODELAY", std::to_string(fd));
}

// The port key of an address: the text between the first and second colon,
// at most 7 characters.
std::optional<std::string> port_key(std::string_view addr) {
    std::size_t colon = addr.find(':');
    if (colon == std::string_view::npos || colon + 1 >= addr.size()) return std::nullopt;
    std::string_view rest = addr.substr(colon + 1);
    return std::string(rest.substr(0, std::min<std::size_t>(rest.find(':'), 7)));
}

// A socket of type bound to port of every interface; -1 after a message.
// The datagram socket is read without waiting, so it is made non-blocking.
int create_socket(int type, int port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC | (type == SOCK_DGRAM ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_SOCKET, sys_error());
        return -1;
    }
    if (type == SOCK_STREAM && port != 0) {
        int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
            EMI_PUSH(EMI_WARNING, MSG_RFC_SOCKOPT, "SO_REUSEADDR", std::to_string(fd));
            close(fd);
            return -1;
        }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_BIND, sys_error());
        close(fd);
        return -1;
    }
    rfc_trace("[%s] creating new socket (%d)", S().self.c_str(), fd);
    return fd;
}

int socket_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
    return ntohs(sa.sin_port);
}

bool grow_table() {
    RfcState& s = S();
    int cap = static_cast<int>(s.conns.size());
    if (cap >= RFC_MAX_TABLE) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_CONN_TABLE_FULL, std::to_string(RFC_MAX_TABLE));
        return false;
    }
    // By half, but by at least one: a table of one entry must grow too.
    int next = std::min(RFC_MAX_TABLE, cap + std::max(1, cap / 2));
    rfc_trace("[%s] rfc_alloc_conn: old %d, new %d", s.self.c_str(), cap, next);
    s.conns.resize(next);
    return true;
}

void read_switches() {
    RfcState& s = S();
    if (std::getenv("RFC_DUMP")) {
        rfc_set_trace(true);
        if (std::getenv("FORCE_RFC_DUMP")) rfc_set_trace_flush(true);
    }
    if (std::getenv("RFC_MAX_CONNS")) {
        if (std::getenv("RFC_NO_MULTI_RECV_THR"))
            unsetenv("RFC_MULTI_RECV_THR");
        else
            setenv("RFC_MULTI_RECV_THR", "1", 1);
        std::printf("RFC is set to handle large number of connections.\n");
        std::fflush(stdout);
    }
    if (std::getenv("RFC_MULTI_RECV_THR")) {
        rfc_print("Windows does not support multiple receiving threads.");
        rfc_print("The setting of RFC_MULTI_RECV_THR is ignored.");
    }
    (void)s;
}

// Binds the TCP and UDP sockets to the given port, or to a free port shared
// by both; the port, or 0 after a message, with nothing left open.
int bind_sockets(int port) {
    RfcState& s = S();
    if (port != 0) {
        rfc_trace("[%s] using specified port (%i)", s.self.c_str(), port);
        s.list_sock = create_socket(SOCK_STREAM, port);
        if (s.list_sock < 0) return 0;
        KIV_ASSERT(socket_port(s.list_sock) == port);
        s.msgsock = create_socket(SOCK_DGRAM, port);
        if (s.msgsock < 0) {
            close(s.list_sock);
            s.list_sock = -1;
            return 0;
        }
        return port;
    }
    rfc_trace("[%s] looking for free port", s.self.c_str());
    std::vector<int> kept;
    int found = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        int tcp = create_socket(SOCK_STREAM, 0);
        if (tcp < 0) break;
        int got = socket_port(tcp);
        if (got <= 0) {
            close(tcp);
            break;
        }
        EmiTag tag;
        int udp = create_socket(SOCK_DGRAM, got);
        if (udp >= 0) {
            s.list_sock = tcp;
            s.msgsock = udp;
            found = got;
            break;
        }
        rfc_trace("[%s] cannot create udp socket with port=%d, discarding", s.self.c_str(), got);
        kept.push_back(tcp);  // held open so that the next try gets another port
        emi_clear(tag);
    }
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) close(*it);
    if (s.list_sock < 0 || s.msgsock < 0) {
        if (s.list_sock >= 0) close(s.list_sock);
        s.list_sock = -1;
        EMI_PUSH(EMI_SERIOUS, MSG_RFC_NO_SHARED_PORT);
        return 0;
    }
    rfc_trace("[%s] found listen sock = %d", s.self.c_str(), s.list_sock);
    rfc_trace("[%s] found udp sock = %d", s.self.c_str(), s.msgsock);
    return found;
}

int init_worker(int port, const char* addr, int flags, int max_conns) {
    RfcState& s = S();
    if (!s.self.empty()) return 1;  // once per process
    rfc_set_addr_debug(std::getenv("KIV_DEBUG") != nullptr);
    read_switches();
    s.master.clear();
    s.caller.clear();
    s.user.clear();
    s.role.clear();
    sig_ignore(SIGPIPE);
    rfc_trace("[%s] allocating memory for rfc handling", "");
    if (s.mtx == MTXID_BAD) s.mtx = MTX_OPEN();
    if (s.mtx == MTXID_BAD) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_MTX_ALLOC);
        return 0;
    }
    if (s.conntbl == HTBLID_BAD) s.conntbl = htbl_create(s.mtx, HtblGrowth::Unbounded);
    KIV_ASSERT(s.conntbl != HTBLID_BAD);
    if (!rfc_init_host()) return 0;
    rfc_init_firewall();
    if (max_conns <= 0) return 0;
    rfc_trace("[%s] allocating connection table for %i connections", "", max_conns);
    s.conns.assign(static_cast<std::size_t>(std::min(max_conns, RFC_MAX_TABLE)), RfcConn{});
    s.count = 0;
    s.conn_end = 0;
    s.idle_cb = nullptr;
    rfc_trace("[%s] Initializing RFC with port %i and max connections %i", "", port, max_conns);
    s.nonblocking = flags != 0;
    if (addr) {
        auto parts = rfc_split_addr(addr);
        if (!parts) return 0;
        port = parts->port;
        std::vector<std::string> local;
        for (const auto& ip : parts->ips)
            if (Rfc_ip_is_local(ip.c_str())) local.push_back(ip);
        if (local.empty()) {
            EMI_PUSH(EMI_WARNING, MSG_RFC_ADDRESS_NOT_LOCAL, addr);
            return -1;
        }
        if (local.size() > RFC_MAX_OWN_IPS) {
            EMI_PUSH(EMI_WARNING, MSG_RFC_ADDRESS_TOO_LONG, std::to_string(RFC_IP_STORE),
                     std::string(addr).substr(0, 50));
            return 0;
        }
        rfc_set_own_ips(std::move(local));
    }
    int bound = bind_sockets(port);
    if (bound <= 0) return 0;
    std::string self = rfc_join_list(bound);
    if (self.size() > RFC_ADDR_MAX) {
        close(s.list_sock);
        close(s.msgsock);
        s.list_sock = s.msgsock = -1;
        EMI_PUSH(EMI_WARNING, MSG_RFC_BAD_ADDRESS, self);
        return 0;
    }
    s.self = self;
    rfc_trace("[%s] found full address", s.self.c_str());
    rfc_trace("[%s] rfc enabled, listen sock = %d, udp sock = %d", s.self.c_str(), s.list_sock,
              s.msgsock);
    return 1;
}

// Fills a free entry of the table with an open socket; the entry's id.
RfcConnId fill_entry(int index, const std::string& addr, int fd, RfcConnCallback cb, void* arg,
                     bool side, const RfcSocketFacts& facts) {
    RfcState& s = S();
    RfcConn& c = s.conns[index];
    std::uint32_t gen = c.gen;
    c = RfcConn{};
    c.gen = gen;
    c.addr = addr;
    c.fd = fd;
    c.cb = cb;
    c.arg = arg;
    c.side = side;
    c.last_activity = rfc_now_s();
    c.want = RFC_FRAME_HEAD;
    // An accepted socket's peer and its owner were named by the kernel at
    // the accept; neither can change, so neither is asked twice.
    sockaddr_in peer = facts.peer.value_or(sockaddr_in{});
    if (facts.peer_uid) {
        c.peer_uid = *facts.peer_uid;
        socklen_t peer_len = sizeof peer;
        if (!facts.peer && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
            peer = sockaddr_in{};
    } else {
        c.peer_uid = facts.peer ? rfc_tcp_peer_uid_at(fd, peer) : rfc_tcp_peer_uid(fd, &peer);
    }
    if (peer.sin_family == AF_INET) c.peer_ip = rfc_ip_text(peer);
    c.trusted = rfc_peer_trusted(c.peer_uid, c.peer_ip);
    ++s.count;
    s.conn_end = std::max(s.conn_end, static_cast<std::size_t>(index) + 1);
    rfc_sockets_changed();
    if (!facts.nonblocking) set_nonblocking(fd);
    return rfc_conn_id(index);
}

void table_remove(int index) {
    RfcState& s = S();
    RfcConn& c = s.conns[index];
    htbl_delete(s.conntbl, c.addr.c_str());
    if (auto key = port_key(c.addr)) {
        auto it = s.porttbl.find(*key);
        if (it != s.porttbl.end()) {
            auto& list = it->second;
            std::erase(list, c.addr);
            if (list.empty()) s.porttbl.erase(it);
        }
    }
}

// Whether an accepted peer owns the address it announced, so that it may
// take the place of a registered connection to that address (a restarted
// process). On this host the kernel says who listens on the address's port:
// the peer's user must be that socket's owner, and the address's IPs this
// host's. A peer of another host must at least come from an IP the address
// names. Anything else could cut a process off its peers.
bool announcer_owns(const std::string& addr, const sockaddr_in& peer, std::optional<uid_t> uid) {
    std::vector<sockaddr_in> named = rfc_addr_candidates(addr);
    if (named.empty()) return false;
    if (!rfc_is_local_peer(peer)) {
        for (const auto& sa : named)
            if (sa.sin_addr.s_addr == peer.sin_addr.s_addr) return true;
        return false;
    }
    for (const auto& sa : named)
        if (!rfc_ip_is_local_quiet(rfc_ip_text(sa).c_str())) return false;
    std::optional<uid_t> listener = rfc_listener_uid(ntohs(named.front().sin_port));
    return uid && listener && *uid == *listener;
}

// Connections and accepted sockets held by the system user uid.
int held_by(uid_t uid) {
    RfcState& s = S();
    int n = 0;
    for (const RfcConn& c : s.conns)
        if (!c.addr.empty() && c.peer_uid == uid) ++n;
    for (const RfcPending& p : s.pending)
        if (p.uid == uid) ++n;
    return n;
}

// Hands the bytes that came after the address message to the connection
// as read ahead: the pass of the loop that read them takes up the frames
// among them (a read outside the loop leaves them to its next pass, before
// it waits again), as it does for any read-ahead.
void take_read_ahead(RfcConnId id, std::string_view rest) {
    RfcConn* c = rfc_conn(id);
    if (!c || rest.empty()) return;
    c->in.assign(rest);
    c->held = rest.size();
    rfc_note_backlog(id);
}

// Registers an accepted socket under the address its peer announced; rest
// is what the peer sent after the address.
void register_accepted(int fd, const std::string& addr, const sockaddr_in& peer,
                       std::optional<uid_t> uid, std::string_view rest) {
    RfcState& s = S();
    EmiTag report;  // what goes wrong here is printed here: nobody waits for it
    bool side = rfc_find_conn(addr.c_str()) != 0 && !announcer_owns(addr, peer, uid);
    emi_clear(report);
    // Accepted sockets are non-blocking from the accept on.
    RfcSocketFacts facts{RfcKnownUid(std::in_place, uid), peer, true};
    if (s.count == static_cast<int>(s.conns.size()) && !grow_table()) {
        emi_flush(report);
        close_fd(fd);
        return;
    }
    if (side) {
        // Served beside the registered connection, which keeps its place.
        rfc_trace("[%s] connection on %d claims %s from %s without owning it: served beside",
                  s.self.c_str(), fd, rfc_printable(addr, 64).c_str(), rfc_ip_text(peer).c_str());
        RfcConnId id = rfc_new_side_conn(addr, fd, facts);
        if (id == RFC_NO_CONN) {
            emi_flush(report);
            close_fd(fd);
            return;
        }
        take_read_ahead(id, rest);
        return;
    }
    RfcConnId id = rfc_new_conn(addr, fd, s.accept_cb, s.accept_arg, facts);
    if (id == RFC_NO_CONN) {
        emi_flush(report);
        close_fd(fd);
        return;
    }
    take_read_ahead(id, rest);
    RfcConnCallback cb = s.accept_cb;
    void* arg = s.accept_arg;
    if (!rfc_call_callback(addr.c_str(), cb, arg, RFC_EV_CONNECTED)) {
        if (RfcConn* c = rfc_conn(id)) free_conn(c->addr.c_str());
        emi_flush(report);
        return;
    }
    rfc_trace("[%s] accepting connection on %d from %s", s.self.c_str(), fd, addr.c_str());
}

// Holds an accepted socket until its peer announces itself; false (the
// socket closed) when its user already holds its share of the connections.
bool add_pending(int fd, const sockaddr_in& peer) {
    RfcPending p;
    p.fd = fd;
    p.start_ms = rfc_now_ms();
    p.peer = peer;
    p.uid = rfc_tcp_peer_uid_at(fd, peer);
    if (p.uid && held_by(*p.uid) >= RFC_CONNS_PER_USER && !rfc_peer_trusted(p.uid, {})) {
        rfc_print("[%s] refused a connection of user %u: it holds %d already", S().self.c_str(),
                  static_cast<unsigned>(*p.uid), RFC_CONNS_PER_USER);
        close_fd(fd);
        return false;
    }
    S().pending.push_back(std::move(p));
    rfc_sockets_changed();
    return true;
}

}  // namespace

bool Rfc_init(int port, int flags, int max_conns) {
    return init_worker(port, nullptr, flags, max_conns) == 1;
}

int Rfc_init1(const char* addr, int flags, int max_conns) {
    return init_worker(0, addr, flags, max_conns);
}

int rfc_find_conn(const char* addr) {
    int found = rfc_find_conn_quiet(addr);
    if (!found && addr && S().conntbl != HTBLID_BAD && !port_key(addr))
        EMI_PUSH(EMI_WARNING, MSG_RFC_BAD_ADDRESS, addr);
    return found;
}

int rfc_find_conn_quiet(const char* addr) {
    return addr ? rfc_find_conn_sized(addr) : 0;
}

int rfc_find_conn_sized(std::string_view addr_text) {
    RfcState& s = S();
    const char* const addr = addr_text.data();
    if (s.conntbl == HTBLID_BAD) return 0;
    // A caller asks for the same peer over and over. The entry found last
    // is asked first: registered under exactly this address, it is the one
    // the table names for it, as addresses are registered once.
    static std::size_t last = 0;
    if (last < s.conn_end && !s.conns[last].side && s.conns[last].addr == addr_text)
        return static_cast<int>(last) + 1;
    HtblWord v = 0;
    if (htbl_find(s.conntbl, addr, &v)) {
        last = static_cast<std::size_t>(v) - 1;
        return static_cast<int>(v);
    }
    auto key = port_key(addr);
    if (!key) return 0;
    auto it = s.porttbl.find(*key);
    if (it == s.porttbl.end()) return 0;
    for (const auto& known : it->second)
        if (Rfc_addrs_equal(known.c_str(), addr))
            return static_cast<int>(htbl_get(s.conntbl, known.c_str()));
    return 0;
}

bool Rfc_connected(const char* addr) {
    return rfc_find_conn_quiet(addr) != 0;
}

bool rfc_call_callback(const char* addr, RfcConnCallback cb, void* arg, const char* event) {
    if (!cb) return true;
    if (cb(arg, addr, event)) return true;
    EMI_PUSH(EMI_WARNING, MSG_RFC_CALLBACK_FAILED);
    return false;
}

RfcConnId rfc_new_conn(const std::string& addr, int fd, RfcConnCallback cb, void* arg,
                       const RfcSocketFacts& facts) {
    RfcState& s = S();
    if (int old = rfc_find_conn(addr.c_str())) {
        RfcConnId old_id = rfc_conn_id(old - 1);
        RfcConn& o = s.conns[old - 1];
        std::string old_addr = o.addr;
        if (!rfc_call_callback(old_addr.c_str(), o.cb, o.arg, RFC_EV_DROPPED) ||
            !rfc_close_connection(old_id)) {
            EMI_PUSH(EMI_WARNING, MSG_RFC_CLOSE_CONNECTION);
            return RFC_NO_CONN;
        }
    }
    auto key = port_key(addr);
    if (!key) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_BAD_ADDRESS, addr);
        return RFC_NO_CONN;
    }
    if (htbl_find(s.conntbl, addr.c_str(), nullptr)) return RFC_NO_CONN;
    if (s.count == static_cast<int>(s.conns.size()) && !grow_table()) return RFC_NO_CONN;
    int index = 0;
    while (!s.conns[index].addr.empty()) ++index;
    if (!htbl_put(s.conntbl, addr.c_str(), index + 1)) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_HASHTABLE);
        return RFC_NO_CONN;
    }
    s.porttbl[*key].push_back(addr);
    RfcConnId id = fill_entry(index, addr, fd, cb, arg, false, facts);
    rfc_trace("[%s] new connection (#%d) on %d: %s", s.self.c_str(), index, fd, addr.c_str());
    return id;
}

RfcConnId rfc_new_side_conn(const std::string& addr, int fd, const RfcSocketFacts& facts) {
    RfcState& s = S();
    if (s.count == static_cast<int>(s.conns.size()) && !grow_table()) return RFC_NO_CONN;
    int index = 0;
    while (!s.conns[index].addr.empty()) ++index;
    // No callback: its events are nobody's, and its loss must not read as
    // the loss of the registered connection.
    return fill_entry(index, addr, fd, nullptr, nullptr, true, facts);
}

void rfc_free_entry(int index) {
    RfcState& s = S();
    RfcConn& c = s.conns[index];
    rfc_trace("[%s] connection freed: %s on %d", s.self.c_str(), c.addr.c_str(), c.fd);
    if (!c.side) table_remove(index);
    close_fd(c.fd);
    std::uint32_t gen = c.gen + 1;
    c = RfcConn{};
    c.gen = gen;
    --s.count;
    while (s.conn_end > 0 && s.conns[s.conn_end - 1].addr.empty()) --s.conn_end;
    if (s.accepting && !s.listen_active) {
        s.listen_active = true;
        EmiTag report;
        EMI_PUSH(EMI_NOTICE, MSG_RFC_SOCKET_FREED);
        emi_flush(report);
    }
}

bool free_conn(const char* addr) {
    int index = rfc_find_conn_quiet(addr);
    if (index) rfc_free_entry(index - 1);
    rfc_trace("[%s] Returning from free_conn.", S().self.c_str());
    return true;
}

bool rfc_close_connection(RfcConnId id) {
    RfcConn* c = rfc_conn(id);
    if (!c) return true;
    rfc_trace("[%s] connection lost: %s", S().self.c_str(), c->addr.c_str());
    // Snapshot before freeing: the callback may open, close or reuse entries.
    std::string addr = c->addr;
    RfcConnCallback cb = c->cb;
    void* arg = c->arg;
    rfc_free_entry(static_cast<int>(id & 0xFFFFFFFF));
    return rfc_call_callback(addr.c_str(), cb, arg, RFC_EV_LOST);
}

void rfc_shutdown_all() {
    RfcState& s = S();
    close_fd(s.msgsock);
    s.msgsock = -1;
    s.accepting = false;
    s.listen_active = false;
    for (std::size_t i = 0; i < s.conn_end; ++i)
        if (!s.conns[i].addr.empty()) rfc_free_entry(static_cast<int>(i));
    for (auto& p : s.pending) close_fd(p.fd);
    s.pending.clear();
    close_fd(s.list_sock);
    s.list_sock = -1;
}

bool Rfc_listen(int, RfcConnCallback cb, void* arg) {
    RfcState& s = S();
    if (listen(s.list_sock, 5) != 0) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_LISTEN, sys_error());
        close(s.list_sock);
        s.list_sock = -1;
        return false;
    }
    set_nonblocking(s.list_sock);
    int one = 1;
    s.listener_nodelay = setsockopt(s.list_sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
    s.listen_active = true;
    s.accept_cb = cb;
    s.accept_arg = arg;
    s.accepting = true;
    rfc_trace("[%s] listening for connections", s.self.c_str());
    if (!s.started_by_daemon || s.daemon_sock < 0) return true;
    int fd = s.daemon_sock;
    s.daemon_sock = -1;
    rfc_trace("[%s] adding connection to socket (%d) passed by daemon", s.self.c_str(), fd);
    set_nonblocking(fd);
    if (!rfc_write_all(fd, "!WEBUIE!00000008!FINISH!") || !rfc_send_address(fd)) {
        close_fd(fd);
        return false;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    return add_pending(fd, peer);
}

bool rfc_accept() {
    // The backlog is short: a burst of clients is taken in one pass, so that
    // none waits for its connection attempt to be repeated.
    for (int i = 0; i < RFC_ACCEPT_BURST; ++i) {
        bool more = false;
        if (!rfc_accept_one(&more)) return false;
        if (!more) break;
    }
    return true;
}

bool rfc_accept_one(bool* more) {
    *more = false;
    RfcState& s = S();
    if (s.count == static_cast<int>(s.conns.size()) && s.conns.size() >= RFC_MAX_TABLE) {
        EmiTag report;
        EMI_PUSH(EMI_WARNING, MSG_RFC_CONNECTION_LIMIT, std::to_string(s.conns.size()));
        s.listen_active = false;
        EMI_PUSH(EMI_NOTICE, MSG_RFC_OUT_OF_SOCKETS, std::to_string(s.conns.size()));
        emi_flush(report);
        return true;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(s.list_sock, reinterpret_cast<sockaddr*>(&peer), &len,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
            return true;
        EMI_PUSH(EMI_WARNING, MSG_RFC_ACCEPT, sys_error());
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            s.listen_active = false;
            EmiTag report;
            EMI_PUSH(EMI_NOTICE, MSG_RFC_OUT_OF_SOCKETS, std::to_string(s.conns.size()));
            emi_flush(report);
            return true;
        }
        return false;
    }
    if (len != sizeof peer || peer.sin_family != AF_INET) peer = sockaddr_in{};
    if (!s.listener_nodelay) set_nodelay(fd);
    rfc_trace("[%s] real accept %d", s.self.c_str(), fd);
    // A peer sends its address, and its first call with it, right after it
    // connected: what has arrived by now is read at once, which spares a
    // wait and a pass of the loop. A refused one is closed; the next may
    // wait.
    if (add_pending(fd, peer)) rfc_read_pending(s.pending.size() - 1);
    *more = true;
    return true;
}

void rfc_read_pending(std::size_t index) {
    RfcState& s = S();
    RfcPending& p = s.pending[index];
    // The head, the address and the peer's first frame arrive together: one
    // receive takes what is missing of the address and a read-ahead beyond
    // it, and the bytes past the address go to the connection, whose checks
    // they pass like any it reads itself.
    std::size_t need = RFC_ADDR_HEAD;
    for (;;) {
        need = RFC_ADDR_HEAD;
        if (p.in.size() >= RFC_ADDR_HEAD) {
            auto n = rfc_address_length(p.in);
            need += n ? static_cast<std::size_t>(*n) : 0;
        }
        if (p.in.size() >= need) break;
        char buf[RFC_ADDR_HEAD + RFC_PEER_ADDR_MAX + RFC_READ_AHEAD];
        std::size_t room = need - p.in.size() + RFC_READ_AHEAD;
        ssize_t got = recv(p.fd, buf, std::min(room, sizeof buf), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        bool bad = got <= 0;
        if (!bad) {
            p.in.append(buf, static_cast<std::size_t>(got));
            if (p.in.size() >= RFC_ADDR_HEAD && !rfc_address_length(p.in)) {
                EmiTag report;
                EMI_PUSH(EMI_WARNING, MSG_RFC_BAD_MSG_ADDR, rfc_printable(p.in, 64));
                emi_flush(report);
                bad = true;
            }
        }
        if (bad) {
            close_fd(p.fd);
            s.pending.erase(s.pending.begin() + static_cast<std::ptrdiff_t>(index));
            return;
        }
    }
    std::string addr = p.in.substr(RFC_ADDR_HEAD, need - RFC_ADDR_HEAD);
    std::string rest = p.in.substr(need);
    int fd = p.fd;
    sockaddr_in peer = p.peer;
    std::optional<uid_t> uid = p.uid;
    s.pending.erase(s.pending.begin() + static_cast<std::ptrdiff_t>(index));
    rfc_trace("[%s] read tcp address message on %d: [%s]", s.self.c_str(), fd,
              rfc_printable(addr).c_str());
    if (!rfc_address_acceptable(addr)) {
        EmiTag report;
        EMI_PUSH(EMI_WARNING, MSG_RFC_BAD_MSG_ADDR, rfc_printable(addr, 64));
        emi_flush(report);
        close_fd(fd);
        return;
    }
    register_accepted(fd, addr, peer, uid, rest);
}

void rfc_expire_pending() {
    RfcState& s = S();
    std::int64_t limit = static_cast<std::int64_t>(s.limits.address_wait) * 1000;
    std::int64_t now = rfc_now_ms();
    for (std::size_t i = s.pending.size(); i-- > 0;) {
        if (now - s.pending[i].start_ms <= limit) continue;
        EmiTag report;
        EMI_PUSH(EMI_WARNING, MSG_RFC_PEER_ADDRESS);
        emi_flush(report);
        close_fd(s.pending[i].fd);
        s.pending.erase(s.pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

int rfc_open_conn(const char* addr) {
    RfcState& s = S();
    KIV_ASSERT(s.conntbl != HTBLID_BAD);
    if (!addr || !*addr || s.self == addr) return -1;
    if (rfc_find_conn(addr)) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_ALREADY_CONNECTED, addr);
        return -1;
    }
    if (!rfc_split_addr(addr)) return -1;
    std::vector<sockaddr_in> candidates = rfc_addr_candidates(addr);
    if (candidates.empty()) return -1;
    int err = 0;
    for (const auto& target : candidates) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            EMI_PUSH(EMI_WARNING, MSG_RFC_SOCKET, sys_error());
            return -1;
        }
        rfc_trace("[%s] trying to connect to %s on %d", s.self.c_str(), addr, fd);
        if (do_connect(fd, target)) {
            set_nodelay(fd);
            return fd;
        }
        err = errno;
        close(fd);
    }
    EMI_PUSH(EMI_NOTICE, MSG_RFC_CONNECT, std::strerror(err ? err : ECONNREFUSED));
    return -1;
}

bool Rfc_connect(const char* addr, RfcConnCallback cb, void* arg) {
    RfcState& s = S();
    rfc_trace("[%s] Rfc_connect received maddr %s", s.self.c_str(), addr ? addr : "");
    if (s.self.empty()) return false;
    int fd = rfc_open_conn(addr);
    if (fd < 0) return false;
    // The socket was opened with no status flag set: one call sets the one
    // it needs.
    RfcSocketFacts facts;
    facts.nonblocking = fcntl(fd, F_SETFL, O_NONBLOCK) == 0;
    RfcConnId id = rfc_new_conn(addr, fd, cb, arg, facts);
    if (id == RFC_NO_CONN) {
        close_fd(fd);
        return false;
    }
    RfcConn* c = rfc_conn(id);
    c->outgoing = true;
    // Written with the first frame (or before the next wait): the peer then
    // reads the address and the first call in one pass.
    c->unsent = rfc_format_address(s.self);
    s.unsent_held = true;
    rfc_trace("[%s] holding [%s] for tcp on %d", s.self.c_str(), c->unsent.c_str(), fd);
    return true;
}

std::optional<uid_t> Rfc_peer_uid(const char* addr) {
    EmiTag tag;
    int index = rfc_find_conn(addr);
    emi_clear(tag);
    if (!index) return std::nullopt;
    return S().conns[index - 1].peer_uid;
}
