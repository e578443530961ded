// The remote-call endpoint of a process: one TCP listening socket and one UDP
// socket on the same port, the published own address, the open connections,
// the event loop that serves them, and the synchronous call.
//
// One endpoint per process, driven by the thread that runs the event loop.
// A served request may itself call out and wait; the nested event loop then
// serves further requests (the only re-entry). Failures push numbered
// messages (65xx) and return false.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crfc/rfcframe.h"
#include "tqc/value/dval.h"
#include "util/mtx.h"

// ---- what the program registers ---------------------------------------------------

// One incoming request, checked before the handler sees it: the header parsed
// and at most RFC_MAX_ARGS arguments decoded into cells owned by mtx (a work
// context closed after the handler returns).
struct RfcRequest {
    MTXID mtx = MTXID_BAD;
    std::string_view payload;  // the whole request payload
    RfcCallHeader header;
    std::span<const DVAL> args;
    std::string_view caller;  // the sender's address ("self" calls: the own address)
    bool local = false;       // made by this process to itself
    // The uid of the peer process when the request came over a connection
    // from this host (loopback TCP or UDP), from the kernel's socket tables.
    std::optional<uid_t> peer_uid;
    // The IP of the peer's socket when the request came over a TCP
    // connection; empty for datagrams and own calls. Like peer_uid it is
    // the kernel's word, not the frame's. The text stands while the handler
    // runs (the request's own copy, whatever happens to the connection).
    std::string_view peer_ip;
    // The connection the request arrived on, unique for the life of the
    // process (0 for datagrams and own calls): two connections that announce
    // the same address are still told apart by it.
    std::uint64_t conn = 0;
    // A caller the home trusts (Rfc_peer_trusted): this process itself,
    // root, the administrator, this process's own user, or a connection from
    // a host of etc/trusted_hosts. A datagram's sender is a stranger.
    bool trusted = false;
};

// Serves one request: true and the raw-form result in reply (left empty for
// no result), or false when the run failed (the caller gets an empty reply).
using RfcRequestHandler = bool (*)(const RfcRequest& request, std::string& reply);
// Called on every pass of the event loop.
using RfcPollCallback = void (*)();
// Called on every pass before the wait (which then lasts at most 10 ms);
// false fails the loop.
using RfcEventFunc = bool (*)();
// What the host's poll callback waits for besides the endpoint's sockets,
// asked before every wait: descriptors whose input the callback takes (the
// wait ends when one is readable) and the milliseconds until the callback
// must run again (-1: nothing is due). Without it the loop waits on the
// sockets and its own timers alone. The loop's watch list is kept while the
// host names the same descriptors; a descriptor the host closes leaves the
// list (the next ask) before its number can be used again.
struct RfcHostWait {
    std::vector<int> fds;
    int due_ms = -1;
};
using RfcWaitCallback = void (*)(RfcHostWait& wait);
// Connection events: arg as given, the connection's address, the event word.
using RfcConnCallback = bool (*)(void* arg, const char* addr, const char* event);
// Idle-time callback: arg, the idle timeout and the idle time in minutes.
using RfcIdleCallback = bool (*)(void* arg, const char* timeout_min, const char* idle_min);

inline constexpr const char* RFC_EV_CONNECTED = "connected";
inline constexpr const char* RFC_EV_LOST = "lost";
inline constexpr const char* RFC_EV_DROPPED = "dropped";

// What the layer asks of the interpreter above it; each member may be null.
struct RfcHostHooks {
    // The privilege bits of a role (security_manager.get_privileges_by_role);
    // nullopt when the call failed.
    std::optional<std::int32_t> (*privileges_by_role)(const char* role);
    // The number of Taqen function calls made through the embedding interface.
    unsigned (*call_count)();
};

bool Rfc_set_request_handler(RfcRequestHandler handler);
bool Rfc_set_poll_callback(RfcPollCallback callback);
bool Rfc_set_eventfunc(RfcEventFunc func);
void Rfc_set_wait_callback(RfcWaitCallback callback);
// Whether a wait found fd, one of the host's descriptors, readable (or its
// far end closed) since the host last asked: the poll callback reads a
// descriptor only when it has something. Asking takes the mark; a mark
// goes too when the host stops naming its descriptor.
bool Rfc_take_host_ready(int fd);
// Ends the event loop's current wait at once, so that the poll callback
// runs; safe from any thread (a signal's watcher calls it).
void Rfc_wake();
void Rfc_set_host_hooks(const RfcHostHooks& hooks);

// ---- the endpoint --------------------------------------------------------------------

// Initialises the endpoint on port (0: a free port shared by TCP and UDP)
// with room for max_conns connections; flags nonzero makes accepted sockets
// non-blocking (reads never block in any case). False after a message.
bool Rfc_init(int port, int flags, int max_conns);
// Initialises on the port and the local IPs of addr: 1 ready, 0 failure,
// -1 when none of its IPs belongs to this host (6524).
int Rfc_init1(const char* addr, int flags, int max_conns);
// Starts accepting connections; cb is told "connected" for every accepted one.
// Adopts the socket passed by a startup daemon (Rfc_set_daemon_sock).
bool Rfc_listen(int port, RfcConnCallback cb, void* arg);
// Opens a connection to addr, registers it and announces the own address;
// 6503 when addr is already connected.
bool Rfc_connect(const char* addr, RfcConnCallback cb, void* arg);
// True when a connection to addr or an equal address is registered.
bool Rfc_connected(const char* addr);
// Closes and forgets the connection; true also when there was none.
bool free_conn(const char* addr);
// Closes the UDP socket, every connection and the listening socket.
void rfc_shutdown_all();
// The own address; empty before initialisation.
const std::string& Rfc_self_addr();
// Records that a startup daemon started the process with this socket.
void Rfc_set_daemon_sock(int sock);
// The uid of the process at the other end of the connection to addr, when it
// runs on this host; nullopt otherwise.
std::optional<uid_t> Rfc_peer_uid(const char* addr);
// Whether the home trusts a peer with this socket owner (on this host) or
// socket IP (of another host): root, the administrator, this process's own
// user, or a host listed in etc/trusted_hosts (the file counts only when the
// administrator or root owns it and nobody else may write it).
bool Rfc_peer_trusted(std::optional<uid_t> uid, std::string_view ip);
// Cuts a peer's text for a log line: at most max bytes, control bytes and
// line ends as \xNN, so that one line of the log stays one line.
std::string Rfc_log_text(std::string_view text, std::size_t max = 128);

// ---- calls and the event loop -------------------------------------------------------

inline constexpr int RFC_NOWAIT = -1;
inline constexpr int RFC_WAIT_ANY_TAQEN = -2;
// The "any" address of the event loop.
inline const char* const RFC_ANY = reinterpret_cast<const char*>(-1);

// Runs the event loop: for addr (nullptr: none, RFC_ANY: any event) and the
// awaited sequence number (0: none), with timeout seconds (0: until the
// reply, for ever without one; RFC_NOWAIT: what is ready now;
// RFC_WAIT_ANY_TAQEN: until a Taqen call ran, at most 10 seconds). True when
// the reply arrived, an event was handled in "any" mode, or a positive
// timeout ran out.
bool Rfc_event_loop(const char* addr, std::int32_t seq, int timeout);

// What a call brought back.
enum class RfcReplyKind {
    Value,      // a non-empty reply payload
    Empty,      // the peer answered without a payload: no result, or a failed call
    TimedOut,   // a positive timeout ran out first
    NotAwaited  // sent with a negative timeout: nobody waits
};
struct RfcReply {
    RfcReplyKind kind = RfcReplyKind::NotAwaited;
    const char* data = nullptr;  // NUL-terminated copy in the caller's context
    int length = 0;
};

// Sends payload to addr ("self", "master", "caller" or an address) and, for
// a timeout >= 0, waits for the reply in the event loop. False on failure
// (6547 send, 6528 peer lost, 6513 endless wait without reply).
bool Rfc_call(MTXID mtx, const char* addr, int timeout, std::string_view payload, RfcReply* reply);

// The call header for a request, with the active privilege and the
// permission user; nullopt when a name holds a comma.
std::optional<std::string> Rfc_make_call_header(bool no_result, int result_type,
                                                std::string_view module, std::string_view function);
// Parses a call header; nullopt when it is malformed. A given privilege
// becomes the active privilege.
std::optional<RfcCallHeader> Rfc_parse_call_header(std::string_view payload);

// ---- process-wide settings of calls ---------------------------------------------------

// The idle-time callback: called while the serving loop has been idle longer
// than timeout seconds.
bool Rfc_set_timestamp(RfcIdleCallback cb, void* arg, int timeout);
void Rfc_set_timeout(int seconds);
int Rfc_get_timeout();
bool Rfc_timeout_is_set();
void Rfc_clear_timeout();
void Rfc_touch(std::int64_t now);

// The permission user sent in every call header: fewer than 100 characters,
// no comma; false (errno EINVAL) otherwise.
bool Rfc_set_perm_user(std::string_view user);
const std::string& Rfc_get_perm_user();
// The role; sets the active privilege from it (0 when that fails).
bool Rfc_set_perm_role(std::string_view role);
// Puts back a role and the active privilege it was saved with, without
// asking for the role's privileges again.
void Rfc_restore_perm_role(std::string_view role, std::int32_t privilege);
const std::string& Rfc_get_perm_role();
std::int32_t Rfc_get_active_privilege();
void Rfc_set_active_privilege(std::int32_t privilege);

// The "master" and "caller" aliases; the setters return the length + 1.
int Rfc_set_master(std::string_view addr);
const std::string& Rfc_master_addr();
int Rfc_set_caller(std::string_view addr);
const std::string& Rfc_caller_addr();

void Rfc_set_dump(bool on);
bool Rfc_get_dump();

// Time limits of the layer, in seconds; the long ones can be shortened
// (for instance by tests) before the event loop runs.
struct RfcLimits {
    int keepalive_pass = 300;  // between two keep-alive passes
    int ping_idle = 900;       // a connection idle this long is pinged
    int address_wait = 10;     // an accepted peer must announce itself within this
    int send_waits = 30;       // one-second waits for a blocked send before dropping
};
RfcLimits& Rfc_limits();
