// The endpoint's process-wide state, shared by the files of the messaging
// layer and by nobody else.
//
// Connections are held by id (index and generation), never by address or
// reference: a served request may run a nested event loop that frees,
// reuses or moves any entry of the table.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crfc/rfc.h"
#include "util/htbl.h"

inline constexpr int RFC_MAX_TABLE = 2040;          // connection table limit
inline constexpr int RFC_ACCEPT_BURST = 64;         // accepts in one pass of the loop
inline constexpr std::size_t RFC_IO_CHUNK = 15360;  // bytes per send or receive
// Bytes a receive may take beyond the frame being read (the start of the
// next one), and the size of a connection's buffer that is kept between
// frames.
inline constexpr std::size_t RFC_READ_AHEAD = 4096;
inline constexpr std::size_t RFC_KEEP_BUFFER = 16384;

// Empties kept room for its next use; room that grew beyond RFC_KEEP_BUFFER
// is given back.
inline void rfc_clear_kept(std::string& text) {
    text.clear();
    if (text.capacity() > RFC_KEEP_BUFFER) text = std::string();
}

// Room for a text that one path writes over and over (a frame, a payload, a
// reply), kept from one use to the next in a spare, that path's own: the
// use takes the room, empty, and gives it back as it ends, unless it grew
// beyond RFC_KEEP_BUFFER. A use that starts while another holds the room
// (from a callback or a nested loop) gets new room of its own.
struct RfcSpare {
    std::string text;
    bool taken = false;
};
// A use that writes the text over whole, as a frame being sent is, takes
// it with the bytes of the last use (Overwritten): sizing it then writes no
// byte that is written again at once.
enum class RfcKeptUse { Empty, Overwritten };
class RfcKeptText {
public:
    explicit RfcKeptText(RfcSpare& spare, RfcKeptUse use = RfcKeptUse::Empty)
        : spare_(spare.taken ? nullptr : &spare), use_(use) {
        if (spare_ == nullptr) return;
        spare_->taken = true;
        if (use_ == RfcKeptUse::Empty) spare_->text.clear();
    }
    ~RfcKeptText() {
        if (spare_ == nullptr) return;
        if (use_ == RfcKeptUse::Empty || spare_->text.capacity() > RFC_KEEP_BUFFER)
            rfc_clear_kept(spare_->text);
        spare_->taken = false;
    }
    RfcKeptText(const RfcKeptText&) = delete;
    RfcKeptText& operator=(const RfcKeptText&) = delete;
    std::string& text() { return spare_ ? spare_->text : own_; }

private:
    RfcSpare* spare_;  // nullptr: another use holds it, own_ serves
    std::string own_;
    RfcKeptUse use_;
};
// Writes bytes (of another text) over text, a kept room taken Overwritten:
// where it is as long already, the bytes are copied in place, without the
// checks and the fill of an assignment.
inline void rfc_write_kept(std::string& text, std::string_view bytes) {
    if (text.size() < bytes.size()) {
        text.assign(bytes);
        return;
    }
    text.resize(bytes.size());
    if (!bytes.empty()) std::memcpy(text.data(), bytes.data(), bytes.size());
}
// The largest frame an untrusted peer may send; a longer one is refused
// from its head, before its body is buffered.
inline constexpr std::size_t RFC_UNTRUSTED_FRAME_MAX = 1 << 20;
// Connections (announced or not) that one system user other than root, the
// administrator and this process's own user may hold at once.
inline constexpr int RFC_CONNS_PER_USER = 256;

struct RfcConn {
    std::string addr;  // empty: the entry is free
    int fd = -1;
    std::uint32_t gen = 0;
    RfcConnCallback cb = nullptr;
    void* arg = nullptr;
    std::int64_t last_activity = 0;  // seconds
    std::int64_t partial_start = 0;  // ms: when the pending read began or last advanced
    std::string in;                  // received bytes: the frame being assembled, then read-ahead
    std::size_t held = 0;            // bytes of in received
    std::size_t want = 0;            // bytes the frame needs (15 until its head is in)
    std::optional<uid_t> peer_uid;   // peer process on this host
    std::string peer_ip;             // the IP of the peer's socket
    bool trusted = false;            // rfc_peer_trusted, judged once at registration
    bool outgoing = false;
    // The address message of an outgoing connection until it is written:
    // in one write with the first frame, or before the next wait when no
    // frame comes first, so that the peer wakes once for both.
    std::string unsent;
    // A connection that announced the address of a registered one without
    // owning that address's listening socket: it is served beside the
    // registered one, under no entry of the address table, and replies to
    // its requests go back on it alone.
    bool side = false;
};

using RfcConnId = std::uint64_t;
inline constexpr RfcConnId RFC_NO_CONN = ~RfcConnId{0};

// An accepted socket whose peer has not yet announced its address.
struct RfcPending {
    int fd = -1;
    std::string in;
    std::int64_t start_ms = 0;
    sockaddr_in peer{};
    std::optional<uid_t> uid;  // the kernel's owner of the peer's socket
};

// A call waiting for its reply: matched by sequence number and peer.
struct RfcReplyRec {
    std::int32_t seq = 0;  // 0: the record is free
    std::string peer;      // the address the request went to
    // The connection the request went over, found for peer; RFC_NO_CONN
    // when it went as a datagram.
    RfcConnId conn = RFC_NO_CONN;
    // The waiting caller's room, which a reply is swapped into as it
    // arrives (a later one takes an earlier one's place: the newest counts),
    // and the count of replies held. The room stands for the whole wait,
    // wherever nested calls move the record.
    std::string* room = nullptr;
    std::size_t held = 0;
    // Where the payload of the newest reply begins: the frame was split as
    // it arrived, and is not searched again.
    std::size_t payload_at = 0;
    bool secret = false;  // mask the reply in the trace
};

// Scratch of one event-loop level, kept so that passes allocate nothing.
struct RfcPass {
    std::vector<pollfd> pfds;
    std::vector<RfcConnId> who;  // per pfd: a connection id, or a marker below
    std::vector<RfcConnId> ready;
    std::vector<std::size_t> ready_at;  // positions in pfds that became ready
    std::string watched;                // the peer whose loss ends the wait
    // What pfds and who were built from: they are built again only when
    // one of these changed (list 0: never built).
    std::uint64_t list = 0;  // the list's number, as rfc_watch_wait knows it
    std::vector<int> host_fds;  // the host's descriptors, as it named them
    std::uint64_t sockets = 0;
    int msgsock = -1, list_sock = -1;
    bool listen_active = false;
};
inline constexpr RfcConnId RFC_WHO_UDP = RFC_NO_CONN - 1;
inline constexpr RfcConnId RFC_WHO_LISTEN = RFC_NO_CONN - 2;
inline constexpr RfcConnId RFC_WHO_PENDING = RFC_NO_CONN - 3;  // + index into pending
inline constexpr RfcConnId RFC_WHO_HOST = RFC_NO_CONN - 4;     // the host's, or the wake

struct RfcState {
    // endpoint
    std::string self;
    int list_sock = -1;
    int msgsock = -1;
    int daemon_sock = -1;
    bool started_by_daemon = false;
    bool accepting = false;
    // TCP_NODELAY is set on the listening socket, whose accepted sockets
    // inherit it: they need no call of their own.
    bool listener_nodelay = false;
    bool listen_active = false;
    bool nonblocking = false;
    MTXID mtx = MTXID_BAD;
    HTBLID conntbl = HTBLID_BAD;  // address -> index + 1
    std::unordered_map<std::string, std::vector<std::string>> porttbl;
    std::unordered_map<std::string, sockaddr_in> addrtbl;
    std::vector<RfcConn> conns;  // size() is the capacity
    int count = 0;
    // One past the last entry in use: entries are taken lowest first, so
    // the loop's passes look at the live part of the table, not all of it.
    std::size_t conn_end = 0;
    std::vector<RfcPending> pending;
    RfcConnCallback accept_cb = nullptr;
    void* accept_arg = nullptr;

    // calls
    RfcRequestHandler handler = nullptr;
    RfcPollCallback poll_cb = nullptr;
    RfcEventFunc eventfunc = nullptr;
    RfcWaitCallback wait_cb = nullptr;
    RfcHostWait host_wait;  // scratch of the last ask
    std::vector<int> host_ready;  // the host's descriptors a wait found ready, not yet taken
    RfcHostHooks hooks{};
    RfcIdleCallback idle_cb = nullptr;
    void* idle_arg = nullptr;
    int idle_timeout = 0;
    std::int64_t last_activity = 0;
    std::string user, role, master, caller;
    std::int32_t privilege = 0;
    std::int64_t keepalive_clock = 0;
    std::int32_t seq_counter = 0;
    bool seq_started = false;
    // One record per call that waits, so as many as calls are nested;
    // records are used again, with the room their texts took.
    std::vector<RfcReplyRec> replies;
    std::vector<std::unique_ptr<RfcPass>> passes;
    // Connections whose buffer holds bytes read ahead of the frame just
    // taken: the next pass reads them first, as if their sockets were ready.
    std::vector<RfcConnId> backlog;
    int depth = 0;
    // Counts the changes of the connection table and of the sockets that
    // await an address (see rfc_sockets_changed); the lists the loop waits
    // on are numbered from lists.
    std::uint64_t sockets = 1;
    std::uint64_t lists = 0;
    // The connections that may hold an address message still to be written
    // (see rfc_flush_unsent), as listed when sockets was announcers_of.
    std::vector<RfcConnId> announcers;
    std::uint64_t announcers_of = 0;
    // Set as an address message is held: until then, and once a pass wrote
    // what was held, the passes look at no connection for it.
    bool unsent_held = false;
    RfcLimits limits;
};

// The one endpoint of the process (rfcconn.cpp). An object of its own,
// built before the program's ordinary static objects and gone after them,
// so that it stands whenever one of them reaches for it, and so that the
// many places of a call's path that do reach for it ask no guard whether
// it was built.
extern RfcState rfc_endpoint;
inline RfcState& rfc_state() {
    return rfc_endpoint;
}

// the wait (rfcwatch.cpp)
// Waits up to slice_ms for the sockets of pfds (who: what each one is) and
// lists the positions of the ready ones in ready, in order; the count, 0 on
// a time-out, -1 with errno on a failure or an interrupt. list: a number
// that names this very list, unchanged since it was built, or 0; a list
// waited on again under its number is not compared with the last one.
int rfc_watch_wait(std::vector<pollfd>& pfds, const std::vector<RfcConnId>& who, int slice_ms,
                   std::vector<std::size_t>& ready, std::uint64_t list = 0);
// Notes that a connection was registered or an accepted socket began to
// wait for its address: the loop's lists are built again. (A socket that
// goes is noted by rfc_unwatch.)
inline void rfc_sockets_changed() {
    ++rfc_state().sockets;
}
// Forgets a socket that is about to be closed.
void rfc_unwatch(int fd);
// Notes that a receive on connection socket fd found nothing more to read
// (it would block, or gave less than it was asked for): the wait reports
// the socket again only once new bytes arrive. A connection the wait
// reported stays ready for it until then, as the kernel's own level-
// triggered report would keep it.
void rfc_watch_drained(int fd);
// Writes the address messages still held; a connection whose write fails
// is closed.
void rfc_flush_unsent();

// clocks
std::int64_t rfc_now_s();
std::int64_t rfc_now_ms();

// connections (rfcconn.cpp)
inline RfcConnId rfc_conn_id(int index) {
    return (static_cast<RfcConnId>(rfc_state().conns[static_cast<std::size_t>(index)].gen) << 32) |
           static_cast<std::uint32_t>(index);
}
// The entry of a live id; nullptr when it was freed or reused since.
// Asked several times on every call's path, and always in line.
// Whether id names a connection, as opposed to one of the RFC_WHO_ marks
// or none.
inline bool rfc_is_conn_id(RfcConnId id) {
    return id < RFC_WHO_PENDING - 0x10000;
}
inline __attribute__((always_inline)) RfcConn* rfc_conn(RfcConnId id) {
    if (!rfc_is_conn_id(id)) return nullptr;
    const auto index = static_cast<std::uint32_t>(id & 0xFFFFFFFF);
    const auto gen = static_cast<std::uint32_t>(id >> 32);
    RfcState& s = rfc_state();
    if (index >= s.conns.size()) return nullptr;
    RfcConn& c = s.conns[index];
    if (c.addr.empty() || c.gen != gen) return nullptr;
    return &c;
}
// 1-based index of the connection to addr or an equal address; 0 when none.
int rfc_find_conn(const char* addr);
// The same without a message for an address that names no port: for the
// paths that only ask whether a connection stands.
int rfc_find_conn_quiet(const char* addr);
// The same for an address whose length is known (its text ends with a NUL
// all the same), which the look-up of the last connection found then need
// not measure.
int rfc_find_conn_sized(std::string_view addr);
// The id of that connection (found quietly); RFC_NO_CONN when none stands.
inline RfcConnId rfc_conn_to(const char* addr) {
    const int index = rfc_find_conn_quiet(addr);
    return index ? rfc_conn_id(index - 1) : RFC_NO_CONN;
}
inline RfcConnId rfc_conn_to(std::string_view addr) {
    const int index = rfc_find_conn_sized(addr);
    return index ? rfc_conn_id(index - 1) : RFC_NO_CONN;
}
// The system user of a socket's peer as the kernel named it when the socket
// was accepted (nullopt inside: none could be named); an outer nullopt asks
// the kernel anew.
using RfcKnownUid = std::optional<std::optional<uid_t>>;
// What the caller learnt of a socket while it opened or accepted it, so
// that registration does not ask the kernel again; whatever is unset is
// asked.
struct RfcSocketFacts {
    RfcKnownUid peer_uid;
    std::optional<sockaddr_in> peer;  // the far end, as accept or the kernel named it
    bool nonblocking = false;         // opened non-blocking, or made so already
};
// Registers an open socket; the entry's id, or RFC_NO_CONN after a message.
RfcConnId rfc_new_conn(const std::string& addr, int fd, RfcConnCallback cb, void* arg,
                       const RfcSocketFacts& facts = {});
// Registers an accepted socket beside the connection registered for addr
// (see RfcConn::side); the entry's id, or RFC_NO_CONN when the table is full.
RfcConnId rfc_new_side_conn(const std::string& addr, int fd, const RfcSocketFacts& facts = {});
// Closes a lost connection and tells its callback "lost"; false when the
// callback failed.
bool rfc_close_connection(RfcConnId id);
// Frees a connection without telling anybody.
void rfc_free_entry(int index);
bool rfc_call_callback(const char* addr, RfcConnCallback cb, void* arg, const char* event);
// Accepts the waiting connections, at most RFC_ACCEPT_BURST of them; false
// on a failure of the endpoint.
bool rfc_accept();
// Accepts one; *more tells whether one was taken and another may wait.
bool rfc_accept_one(bool* more);
// Advances the address read of one accepted socket.
void rfc_read_pending(std::size_t index);
// Drops accepted sockets whose peer stayed silent too long.
void rfc_expire_pending();
// A connected TCP socket to addr, or -1 after a message.
int rfc_open_conn(const char* addr);

// frames on sockets (rfcio.cpp)
// Sends one frame to dest (by its connection, else by UDP). seq 0 with
// no_reply clear draws the next sequence number (stored in *seq_out).
// via: the connection to dest when the caller has just looked it up.
bool rfc_send_msg(const char* dest, std::string_view kind, std::string_view payload,
                  std::int32_t seq, bool no_reply, std::int32_t* seq_out = nullptr,
                  RfcConnId via = RFC_NO_CONN);
bool rfc_send_address(int fd);
// The next sequence number of a call: counts on from a random start.
std::int32_t rfc_next_seq();
// A sequence number from the kernel's random source, 1 to INT32_MAX.
std::int32_t rfc_random_seq();
// Sends one frame as a datagram to to; false when it is too long.
bool rfc_send_datagram(const sockaddr_in& to, std::string_view kind, std::string_view payload,
                       std::int32_t seq);
// Sends bytes in full on a socket, waiting while it would block (at most
// limits.send_waits seconds in a row); false with errno.
bool rfc_write_all(int fd, std::string_view bytes);
// Reads what a ready connection has; dispatches each frame it completes.
bool read_cmsg(RfcConnId id);
// Marks a connection whose buffer holds bytes of its next frame.
void rfc_note_backlog(RfcConnId id);
// Reads one datagram and dispatches it.
bool rfc_read_udp();

// calls (rfcloop.cpp)
// The record of the call that waits for seq; nullptr when none does.
// Asked on every pass of a call's wait, and always in line.
inline RfcReplyRec* rfc_reply_record(std::int32_t seq) {
    if (seq == 0) return nullptr;
    for (RfcReplyRec& rec : rfc_state().replies)
        if (rec.seq == seq) return &rec;
    return nullptr;
}
// What a call brought back, as the frame that carried it.
struct RfcFrameReply {
    // room: where the reply is written, the caller's (kept from call to
    // call, it spares the reply store an allocation per call); a call that
    // waits writes it over whole, one that does not leaves it as it was.
    explicit RfcFrameReply(std::string& room) : frame(room) {}
    RfcReplyKind kind = RfcReplyKind::NotAwaited;
    std::string& frame;        // the reply frame, or a local call's reply
    std::string_view payload;  // the reply's payload, inside frame
};
// Rfc_call without the copy into a context: the reply stays in out.
bool rfc_call_frame(const char* addr, int timeout, std::string_view payload, RfcFrameReply* out);
// Stores a reply frame that came from a connection (id) or a UDP sender.
// A reply that is kept takes frame's room and leaves other room in its
// place (parsed, which points into it, stays valid).
void rfc_save_reply(std::string& frame, const RfcFrame& parsed, RfcConnId from,
                    const sockaddr_in* udp_from);
// Where a request came from, as the sockets say: the connection it arrived
// on, or the source of its datagram. The reply goes back there, never to
// the address the frame names.
struct RfcOrigin {
    RfcConnId conn = RFC_NO_CONN;
    const sockaddr_in* udp_from = nullptr;
    RfcConn* entry = nullptr;  // conn's entry as the request arrived, when known
};
// Serves a checked request from sender; true unless the endpoint itself
// failed.
bool rfc_serve_request(std::int32_t seq, std::string_view sender, std::string_view payload,
                       const RfcOrigin& origin);
bool rfc_reply_secret(std::int32_t seq);

// peer identity (rfcpeer.cpp)
// The uid owning the socket at the far end of a loopback TCP connection.
// *peer_out, when given, receives the far end's address (zeroed when the
// kernel names none), which the look-up needs anyway.
std::optional<uid_t> rfc_tcp_peer_uid(int fd, sockaddr_in* peer_out = nullptr);
// The same for a socket whose far end the caller has from the kernel
// already (accept names it): peer is that far end. *self_out, when given,
// receives the socket's own end, which the look-up asks the kernel for; it
// is set whenever the answer has a uid.
std::optional<uid_t> rfc_tcp_peer_uid_at(int fd, const sockaddr_in& peer,
                                         sockaddr_in* self_out = nullptr);
bool rfc_is_local_peer(const sockaddr_in& peer);
// The uid owning the TCP socket that listens on port of this host; nullopt
// when nobody listens there.
std::optional<uid_t> rfc_listener_uid(int port);
// Whether a peer is one the home trusts: root, the administrator or this
// process's own user on this host, or a connection from a host listed in
// etc/trusted_hosts (ip: the IP of its socket; "" for a datagram).
bool rfc_peer_trusted(std::optional<uid_t> uid, std::string_view ip);
// Frames on a connection: sends through one (see rfc_send_msg).
bool rfc_send_on(RfcConnId id, std::string_view kind, std::string_view payload, std::int32_t seq);
