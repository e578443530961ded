// The event loop, the synchronous call, the reply store and the service of
// incoming requests; the process-wide call settings.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "crfc/rfc_state.h"
#include "crfc/rfcaddr.h"
#include "crfc/rfctrace.h"
#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/value/dutl.h"

namespace {

RfcState& S() {
    return rfc_state();
}
const char* self() {
    return S().self.c_str();
}

constexpr std::size_t kMaxUser = 100;  // user and role: fewer characters than this

// Restores the "caller" alias and the active privilege when a served
// request ends, however it ends.
class CallerScope {
public:
    explicit CallerScope(std::string_view caller) : caller_(S().caller), privilege_(S().privilege) {
        S().caller.assign(caller);
    }
    ~CallerScope() {
        S().caller = std::move(caller_);
        S().privilege = privilege_;
    }

private:
    std::string caller_;
    std::int32_t privilege_;
};

// The context of a served request's cells, kept from request to request
// and emptied as each one ends, which costs less than opening one and
// closing it; a request served by a nested loop meanwhile opens one of its
// own.
class RequestContext {
public:
    RequestContext() {
        if (!kept_taken_) {
            if (kept_ == MTXID_BAD) kept_ = MTX_OPEN();
            if (kept_ != MTXID_BAD) {
                kept_taken_ = true;
                id_ = kept_;
                return;
            }
        }
        id_ = MTX_OPEN();
    }
    ~RequestContext() {
        if (id_ == MTXID_BAD) return;
        if (id_ != kept_) {
            mtx_close(id_);
            return;
        }
        mtx_clear(id_);
        kept_taken_ = false;
    }
    RequestContext(const RequestContext&) = delete;
    RequestContext& operator=(const RequestContext&) = delete;
    MTXID id() const { return id_; }

private:
    MTXID id_ = MTXID_BAD;
    static inline MTXID kept_ = MTXID_BAD;
    static inline bool kept_taken_ = false;
};

bool is_self(const char* addr) {
    return std::strcmp(addr, "self") == 0 || (!S().self.empty() && S().self == addr);
}

// The address an alias stands for, copied into keep (the aliases change
// while a call waits: a served request sets "caller"); addr itself when it
// is no alias.
const char* resolve_alias(const char* addr, std::string& keep) {
    RfcState& s = S();
    const std::string* named = nullptr;
    // An address starts with a host name or an IP, which may begin with
    // any of these letters: the first letter only says which word to try.
    switch (addr[0]) {
        case 'm':
            if (std::strcmp(addr, "master") == 0) named = &s.master;
            break;
        case 'c':
            if (std::strcmp(addr, "caller") == 0) named = &s.caller;
            break;
        case 's':
            if (std::strcmp(addr, "self") == 0) named = &s.self;
            break;
        default:
            break;
    }
    if (named == nullptr) return *addr ? addr : s.self.c_str();
    keep = named->empty() ? s.self : *named;
    return keep.c_str();
}

bool have_reply(std::int32_t seq) {
    const RfcReplyRec* rec = rfc_reply_record(seq);
    return rec != nullptr && rec->held != 0;
}

// Whether a call's reply is masked in the trace. A process makes the same
// few calls over and over, so the answer for the latest one is kept with
// the start of its payload up to the function's name, which decides it.
bool secret_call(std::string_view payload) {
    static std::string known;  // flag, type, module and function, each name ended by ","
    static bool secret = false;
    if (!known.empty() && payload.starts_with(known)) return secret;
    auto call = rfc_parse_call_header(payload);
    if (!call) return false;
    secret = rfc_is_secret_call(call->module, call->function);
    known.assign(payload.substr(0, 2 + call->module.size() + 1 + call->function.size() + 1));
    return secret;
}

// A free record of the reply store for seq.
RfcReplyRec& open_reply_record(std::int32_t seq) {
    std::vector<RfcReplyRec>& store = S().replies;
    for (RfcReplyRec& rec : store)
        if (rec.seq == 0) {
            rec.seq = seq;
            return rec;
        }
    RfcReplyRec& rec = store.emplace_back();
    rec.seq = seq;
    return rec;
}

bool same_ip_port(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Who sent a request, as the sockets say. ip is a copy of the
// connection's text, which stands while the handler runs, also when the
// connection goes meanwhile.
struct RfcPeer {
    std::optional<uid_t> uid;
    std::string_view ip;
    char ip_room[INET_ADDRSTRLEN];  // an IPv4 text, as the connection holds it
    std::uint64_t conn = 0;
    bool trusted = false;
};

// The call header read last, as its bytes: flag, type, module, function,
// privilege and user, each name ended by ",". A served process is asked the
// same few calls over and over, and a header is read up to its fourth
// comma alone: a payload that starts with these bytes has the same fields,
// in the same places.
struct KnownHeader {
    std::string bytes;
    RfcCallHeader fields;  // module, function and user point into bytes
};

// Reads a call header, the one read last without a scan.
bool read_header_fields(std::string_view payload, RfcCallHeader& h) {
    static KnownHeader known;
    if (!known.bytes.empty() && payload.starts_with(known.bytes)) {
        const RfcCallHeader& k = known.fields;
        // Within the bytes just compared: no bound to check.
        auto same_place = [&](std::string_view f) {
            return std::string_view(payload.data() + (f.data() - known.bytes.data()), f.size());
        };
        h.no_result = k.no_result;
        h.result_type = k.result_type;
        h.module = same_place(k.module);
        h.function = same_place(k.function);
        h.privilege_given = k.privilege_given;
        h.privilege = k.privilege;
        h.user = same_place(k.user);
        h.args = std::string_view(payload.data() + known.bytes.size(),
                                  payload.size() - known.bytes.size());
        return true;
    }
    if (!rfc_read_call_header(payload, h)) return false;
    const std::size_t size = static_cast<std::size_t>(h.args.data() - payload.data());
    // A header of long names is read afresh each time: the room it would
    // keep is a stranger's to fill.
    if (size > 4 * kMaxUser) return true;
    known.bytes.assign(payload.substr(0, size));
    RfcCallHeader& k = known.fields;
    k = h;
    auto moved = [&](std::string_view f) {
        return std::string_view(known.bytes)
            .substr(static_cast<std::size_t>(f.data() - payload.data()), f.size());
    };
    k.module = moved(h.module);
    k.function = moved(h.function);
    k.user = moved(h.user);
    k.args = {};
    return true;
}

// Reads a served request's call header; a given privilege becomes the
// active privilege.
bool read_call_header(std::string_view payload, RfcCallHeader& h) {
    if (!read_header_fields(payload, h)) return false;
    if (h.privilege_given)
        S().privilege = h.privilege;
    else
        rfc_print("Warning -- obsolete RFC protocol detected (%s:%s)!!",
                  rfc_printable(h.module, 64).c_str(), rfc_printable(h.function, 64).c_str());
    return true;
}

// Checks and decodes a request, runs the handler and leaves the reply in
// reply. Returns false when the request is malformed or the handler failed;
// the messages of either are printed here, on the serving process's side.
// The request's cells live in work_mtx, which the caller closes: a peer's
// reply goes out before they are freed. tag: the caller's, made as the
// request began; the messages of a failed request above it are printed.
bool dispatch(int tag, MTXID work_mtx, std::string_view payload, std::string_view caller,
              bool local, const RfcPeer& peer, std::string& reply) {
    RfcState& s = S();
    RfcRequest req;
    const RfcCallHeader* header = &req.header;
    if (!read_call_header(payload, req.header)) {
        rfc_print("[%s] malformed call header from %s ignored", self(),
                  rfc_printable(caller, 64).c_str());
        return false;
    }
    if (work_mtx == MTXID_BAD) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_MTX_ALLOC);
        emi_flush(tag);
        return false;
    }
    DVAL args[RFC_MAX_ARGS];
    int argc = 0;
    std::string_view rest = header->args;
    while (!rest.empty()) {
        if (argc == RFC_MAX_ARGS) {
            rfc_print("[%s] call %s:%s from %s has too many arguments, ignored", self(),
                      rfc_printable(header->module, 64).c_str(),
                      rfc_printable(header->function, 64).c_str(),
                      rfc_printable(caller, 64).c_str());
            return false;
        }
        const char* end = dutl_raw2dval(work_mtx, rest, &args[argc]);
        if (!end || end <= rest.data() || end > rest.data() + rest.size()) {
            emi_flush(tag);
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        ++argc;
    }
    if (!s.handler) return false;
    req.mtx = work_mtx;
    req.payload = payload;
    req.args = std::span<const DVAL>(args, static_cast<std::size_t>(argc));
    req.caller = caller;
    req.local = local;
    req.peer_uid = local ? std::optional<uid_t>(geteuid()) : peer.uid;
    if (!local) req.peer_ip = peer.ip;
    req.conn = local ? 0 : peer.conn;
    req.trusted = local || peer.trusted;
    bool ok = s.handler(req, reply);
    if (!ok) {
        reply.clear();
        emi_flush(tag);
    }
    return ok;
}

bool local_call(std::string_view payload, RfcFrameReply* out) {
    bool ok;
    out->frame.clear();
    {
        CallerScope scope(S().self);
        EmiTag tag;
        MtxScope work(MTX_OPEN());
        ok = dispatch(tag, work.id(), payload, S().self, true, RfcPeer{}, out->frame);
    }
    if (!ok) out->frame.clear();
    out->payload = out->frame;
    out->kind = out->frame.empty() ? RfcReplyKind::Empty : RfcReplyKind::Value;
    return true;
}

bool keepalive() {
    RfcState& s = S();
    std::int64_t now = rfc_now_s();
    for (std::size_t i = 0; i < s.conn_end; ++i) {
        RfcConn& c = s.conns[i];
        if (c.addr.empty() || now - c.last_activity <= s.limits.ping_idle) continue;
        if (c.partial_start && rfc_now_ms() - c.partial_start > s.limits.ping_idle * 1000LL)
            rfc_print(
                " Warning!! -- Socket %d [%s] has pending read for %d seconds. Please check the "
                "client!",
                c.fd, c.addr.c_str(), static_cast<int>((rfc_now_ms() - c.partial_start) / 1000));
        c.last_activity = now;
        std::string addr = c.addr;
        // A ping that cannot be sent loses that connection, nothing else.
        EmiTag tag;
        if (!rfc_send_msg(addr.c_str(), "ping", {}, 0, true)) emi_flush(tag);
    }
    return true;
}

bool idle_check() {
    RfcState& s = S();
    std::int64_t idle = rfc_now_s() - s.last_activity;
    if (idle <= s.idle_timeout || !s.idle_cb) return true;
    rfc_trace("[%s] Calling callback function ...", self());
    std::string limit = std::to_string(s.idle_timeout / 60), minutes = std::to_string(idle / 60);
    if (s.idle_cb(s.idle_arg, limit.c_str(), minutes.c_str())) return true;
    EMI_PUSH(EMI_WARNING, MSG_RFC_CALLBACK_FAILED);
    return false;
}

RfcPass& pass_scratch() {
    RfcState& s = S();
    while (static_cast<int>(s.passes.size()) <= s.depth)
        s.passes.push_back(std::make_unique<RfcPass>());
    return *s.passes[static_cast<std::size_t>(s.depth)];
}

// The descriptor that ends a wait from elsewhere (Rfc_wake): made once,
// never closed, -1 when the kernel gave none.
std::atomic<int> wake_fd{-1};

int wake_descriptor() {
    static std::once_flag once;
    std::call_once(once, [] { wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
    return wake_fd;
}

void drain_wake() {
    std::uint64_t count;
    while (read(wake_fd, &count, sizeof count) > 0) {
    }
}

// Asks the host what it waits for; its descriptors and the wake are added
// to every wait. Marks of descriptors it no longer names are dropped: their
// numbers may come back for something else.
const RfcHostWait& host_wait() {
    RfcState& s = S();
    s.host_wait.fds.clear();
    s.host_wait.due_ms = -1;
    if (s.wait_cb) s.wait_cb(s.host_wait);
    if (!s.host_ready.empty())
        std::erase_if(s.host_ready, [&](int fd) {
            return std::find(s.host_wait.fds.begin(), s.host_wait.fds.end(), fd) ==
                   s.host_wait.fds.end();
        });
    return s.host_wait;
}

// Notes that a wait found one of the host's descriptors ready.
void mark_host_ready(int fd) {
    std::vector<int>& marks = S().host_ready;
    if (std::find(marks.begin(), marks.end(), fd) == marks.end()) marks.push_back(fd);
}

// The milliseconds until the first of the loop's timers is due: the end of
// a wait for any Taqen call, the next keep-alive pass, the idle check, and
// what the host names.
int due_slice(std::int64_t start, std::int64_t now, bool idle_mode, const RfcHostWait& host) {
    RfcState& s = S();
    // The loop ends once more than 10 s have passed.
    std::int64_t due = start + 10001 - now;
    // Each check is due in the first millisecond of the second after its
    // limit.
    due = std::min(due, (s.keepalive_clock + s.limits.keepalive_pass + 1) * 1000 - now);
    if (idle_mode && s.idle_cb)
        due = std::min(due, (s.last_activity + s.idle_timeout + 1) * 1000 - now);
    if (host.due_ms >= 0) due = std::min<std::int64_t>(due, host.due_ms);
    return static_cast<int>(std::max<std::int64_t>(due, 0));
}

int wait_and_handle(RfcPass& pass, int slice_ms);

// One wait on every socket of the endpoint and the handling of what became
// ready: -1 on failure, else the number of ready sockets.
int poll_and_handle(RfcPass& pass, int slice_ms, const RfcHostWait& host) {
    RfcState& s = S();
    // Looked at here first: most passes have no address message to write.
    if (s.unsent_held && !s.self.empty()) rfc_flush_unsent();
    pass.ready.clear();
    // The list of the last pass at this level serves again while the
    // sockets and the host's descriptors it was built from stand, which is
    // the rule between two calls.
    const bool same = pass.list != 0 && pass.host_fds == host.fds && !s.self.empty() &&
                      pass.sockets == s.sockets && pass.msgsock == s.msgsock &&
                      pass.list_sock == s.list_sock && pass.listen_active == s.listen_active;
    if (same) {
        if (!s.backlog.empty()) slice_ms = 0;
        return wait_and_handle(pass, slice_ms);
    }
    pass.list = 0;
    pass.pfds.clear();
    pass.who.clear();
    auto add = [&](int fd, RfcConnId who) {
        pass.pfds.push_back(pollfd{fd, POLLIN, 0});
        pass.who.push_back(who);
    };
    if (wake_descriptor() >= 0) add(wake_fd, RFC_WHO_HOST);
    for (int fd : host.fds)
        if (fd >= 0) add(fd, RFC_WHO_HOST);
    if (s.self.empty()) {
        rfc_trace("rfc not initialized skip the socket check.");
        if (slice_ms) {
            int n = poll(pass.pfds.data(), pass.pfds.size(), std::min(slice_ms, 1000));
            for (std::size_t i = 0; n > 0 && i < pass.pfds.size(); ++i) {
                if (!pass.pfds[i].revents) continue;
                if (pass.pfds[i].fd == wake_fd)
                    drain_wake();
                else
                    mark_host_ready(pass.pfds[i].fd);
            }
        }
        return 0;
    }
    if (s.msgsock >= 0) add(s.msgsock, RFC_WHO_UDP);
    if (s.listen_active && s.list_sock >= 0) add(s.list_sock, RFC_WHO_LISTEN);
    for (std::size_t i = 0; i < s.pending.size(); ++i) add(s.pending[i].fd, RFC_WHO_PENDING);
    for (std::size_t i = 0; i < s.conn_end; ++i)
        if (!s.conns[i].addr.empty()) add(s.conns[i].fd, rfc_conn_id(static_cast<int>(i)));
    pass.list = ++s.lists;
    pass.host_fds = host.fds;
    pass.sockets = s.sockets;
    pass.msgsock = s.msgsock;
    pass.list_sock = s.list_sock;
    pass.listen_active = s.listen_active;
    // Frames read ahead are waiting already: the sockets are only looked at.
    if (!s.backlog.empty()) slice_ms = 0;
    return wait_and_handle(pass, slice_ms);
}

int wait_and_handle(RfcPass& pass, int slice_ms) {
    RfcState& s = S();
    std::int64_t interrupted = -1;  // when the first interrupt came
    int n;
    for (;;) {
        n = rfc_watch_wait(pass.pfds, pass.who, slice_ms, pass.ready_at, pass.list);
        if (n >= 0) break;
        if (errno != EINTR) {
            EMI_PUSH(EMI_WARNING, MSG_RFC_SELECT, std::strerror(errno));
            return -1;
        }
        if (interrupted < 0) interrupted = rfc_now_ms();
        if (rfc_now_ms() - interrupted > slice_ms) return 0;
    }
    // Snapshot what is ready: handling it may run nested loops that rebuild
    // their own scratch and change the connection table.
    bool udp = false, listen_ready = false;
    std::vector<int> pending_fds;
    for (std::size_t i : pass.ready_at) {
        RfcConnId who = pass.who[i];
        if (who == RFC_WHO_HOST) {
            // What the host waits for only ends the wait: its poll callback
            // takes it on the next pass.
            if (pass.pfds[i].fd == wake_fd)
                drain_wake();
            else
                mark_host_ready(pass.pfds[i].fd);
            --n;
        } else if (who == RFC_WHO_UDP)
            udp = true;
        else if (who == RFC_WHO_LISTEN)
            listen_ready = true;
        else if (who == RFC_WHO_PENDING)
            pending_fds.push_back(pass.pfds[i].fd);
        else
            pass.ready.push_back(who);
    }
    if (n == 0 && s.backlog.empty()) return 0;
    if (listen_ready && !rfc_accept()) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_ACCEPT_FAILED);
        return -1;
    }
    for (int fd : pending_fds)
        for (std::size_t i = 0; i < s.pending.size(); ++i)
            if (s.pending[i].fd == fd) {
                rfc_read_pending(i);
                break;
            }
    // Frames read ahead, those that came with a peer's address just now
    // among them, are taken up in this pass.
    for (RfcConnId id : s.backlog)
        if (std::find(pass.ready.begin(), pass.ready.end(), id) == pass.ready.end()) {
            pass.ready.push_back(id);
            ++n;
        }
    s.backlog.clear();
    // pass belongs to this depth: nested loops use their own.
    const std::vector<RfcConnId>& ready = pass.ready;
    if (udp && !rfc_read_udp()) return -1;
    if (!ready.empty()) rfc_trace("[%s] reading a batch of tcp messages", self());
    for (std::size_t i = 0; i < ready.size(); ++i)
        if (!read_cmsg(ready[i])) return -1;
    if (!ready.empty()) rfc_trace("[%s] finished reading batch of tcp messages", self());
    return n;
}

}  // namespace

// ---- registration -----------------------------------------------------------------------

bool Rfc_set_request_handler(RfcRequestHandler handler) {
    S().handler = handler;
    return true;
}
bool Rfc_set_poll_callback(RfcPollCallback callback) {
    S().poll_cb = callback;
    return true;
}
bool Rfc_set_eventfunc(RfcEventFunc func) {
    S().eventfunc = func;
    return true;
}
void Rfc_set_wait_callback(RfcWaitCallback callback) {
    S().wait_cb = callback;
}
void Rfc_wake() {
    std::uint64_t one = 1;
    int fd = wake_descriptor();
    if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
        // Already past its limit: the wait ends anyway.
    }
}
bool Rfc_take_host_ready(int fd) {
    std::vector<int>& marks = S().host_ready;
    auto it = std::find(marks.begin(), marks.end(), fd);
    if (it == marks.end()) return false;
    marks.erase(it);
    return true;
}
void Rfc_set_host_hooks(const RfcHostHooks& hooks) {
    S().hooks = hooks;
}

// ---- the reply store -----------------------------------------------------------------------

void rfc_save_reply(std::string& frame, const RfcFrame& parsed, RfcConnId from,
                    const sockaddr_in* udp_from) {
    RfcReplyRec* found = rfc_reply_record(parsed.seq);
    if (found == nullptr) return;  // nobody waits: dropped silently
    RfcReplyRec& rec = *found;
    // A reply counts only when it comes from the peer the request went to:
    // over a connection registered for that peer, or in a datagram sent from
    // one of that peer's IPs and its port.
    bool genuine = false;
    if (RfcConn* c = rfc_conn(from)) {
        // The connection the request went over was found for that peer, and
        // its id names no other connection while this one stands.
        genuine = from == rec.conn || c->addr == rec.peer ||
                  Rfc_addrs_equal(c->addr.c_str(), rec.peer.c_str());
    } else if (udp_from) {
        // Usually from where the request went (cached when it was sent);
        // else from any IP the peer's address names.
        auto sent = S().addrtbl.find(rec.peer);
        genuine = sent != S().addrtbl.end() && same_ip_port(sent->second, *udp_from);
        if (!genuine)
            for (const auto& sa : rfc_addr_candidates(rec.peer))
                genuine = genuine || same_ip_port(sa, *udp_from);
    }
    if (!genuine) {
        rfc_trace("[%s] reply %d from another peer than %s dropped", self(), parsed.seq,
                  rec.peer.c_str());
        return;
    }
    // The frame changes places with the waiting caller's room: no copy, and
    // both keep room for the next one.
    rec.payload_at = static_cast<std::size_t>(parsed.payload.data() - frame.data());
    rec.room->swap(frame);
    ++rec.held;
}

bool rfc_reply_secret(std::int32_t seq) {
    const RfcReplyRec* rec = rfc_reply_record(seq);
    return rec != nullptr && rec->secret;
}

bool rfc_serve_request(std::int32_t seq, std::string_view sender, std::string_view payload,
                       const RfcOrigin& origin) {
    // The caller is what the socket says. A datagram proves nothing of its
    // sender, who is a stranger whatever the frame names.
    RfcPeer peer;
    sockaddr_in udp_from{};
    if (origin.udp_from) udp_from = *origin.udp_from;
    if (RfcConn* c = origin.entry ? origin.entry : rfc_conn(origin.conn)) {
        peer.uid = c->peer_uid;
        KIV_ASSERT(c->peer_ip.size() < sizeof peer.ip_room);
        std::memcpy(peer.ip_room, c->peer_ip.data(), c->peer_ip.size());
        peer.ip = std::string_view(peer.ip_room, c->peer_ip.size());
        peer.conn = origin.conn + 1;
        peer.trusted = c->trusted;
    }
    // One scope of messages for the run and the reply.
    EmiTag tag;
    // The request's cells go once the reply went out.
    RequestContext work;
    // The reply's room is kept from request to request; a request served
    // by a nested loop meanwhile takes room of its own.
    static RfcSpare spare;
    RfcKeptText room(spare);
    std::string& reply = room.text();
    {
        CallerScope scope(sender);
        dispatch(tag, work.id(), payload, sender, false, peer, reply);
    }
    if (seq == 0) return true;
    // The reply goes back where the request came from: on its connection
    // (when that still stands) or to the datagram's source, never to an
    // address the frame names. A run that succeeded may have left messages
    // for the loop's caller: the reply's own are then told apart from them.
    std::optional<EmiTag> apart;
    if (!emi_empty(tag)) apart.emplace();
    const int reply_tag = apart ? apart->tag() : tag.tag();
    bool sent = origin.udp_from ? rfc_send_datagram(udp_from, "reply", reply, seq)
                                : rfc_send_on(origin.conn, "reply", reply, seq);
    if (!sent) {
        // The requester is gone or unreachable: its loss, not ours. A reply
        // too long for a datagram to a caller without a connection is
        // answered by an empty one instead: the caller then fails at once,
        // as for a call without result, where it would wait for ever.
        const bool too_long = origin.udp_from && emi_top(0) == MSG_RFC_UDP_MSG_TOO_LONG;
        emi_flush(reply_tag);
        if (too_long) {
            rfc_send_datagram(udp_from, "reply", "", seq);
            emi_clear(reply_tag);
        }
    }
    return true;
}

// ---- the event loop -----------------------------------------------------------------------

namespace {

// The event loop; watch: the connection to addr when one stood as the loop
// began (its loss ends an endless wait for a reply), else RFC_NO_CONN.
// recorded: addr is the peer of seq's record in the reply store, which
// stands for the whole loop.
bool event_loop(const char* addr, RfcConnId watch, std::int32_t seq, int timeout,
                bool recorded = false) {
    KIV_ASSERT(timeout >= RFC_WAIT_ANY_TAQEN);
    RfcState& s = S();
    if (timeout == RFC_WAIT_ANY_TAQEN) KIV_ASSERT(s.hooks.call_count != nullptr);
    bool any = addr == RFC_ANY;
    ++s.depth;
    struct DepthGuard {
        int& d;
        ~DepthGuard() { --d; }
    } guard{s.depth};
    // The peer's connection, while it stands, is told by its id; once that
    // is gone, by a look-up of the address, which finds a connection that
    // took its place. The address is kept (the caller's text may change
    // while requests are served): by the call's record, else here.
    RfcPass& pass = pass_scratch();  // this level's, for the whole loop
    std::string& watched = pass.watched;
    if (watch != RFC_NO_CONN && !recorded) watched.assign(addr);
    auto watched_addr = [&] {
        // Nested calls may have moved the record, never taken it.
        return recorded ? rfc_reply_record(seq)->peer.c_str() : watched.c_str();
    };
    const std::int64_t start = rfc_now_ms();
    bool idle_mode = s.idle_timeout > 0 && !addr && seq == 0 && timeout == 0;
    if (idle_mode) s.last_activity = start / 1000;
    unsigned calls = timeout == RFC_WAIT_ANY_TAQEN ? s.hooks.call_count() : 0;
    auto taqen_ran = [&] { return timeout == RFC_WAIT_ANY_TAQEN && s.hooks.call_count() != calls; };
    // The clock is read once as a pass begins, and again before the wait
    // only where the wait's length depends on it.
    for (std::int64_t now = start;; now = rfc_now_ms()) {
        // Whether a Taqen call ran is asked after the callbacks and as a
        // pass ends, which is also before the next one begins.
        if (timeout > 0 && now - start >= timeout * 1000LL) break;
        if (now / 1000 - s.keepalive_clock > s.limits.keepalive_pass) {
            s.keepalive_clock = now / 1000;
            keepalive();
            if (seq && have_reply(seq)) return true;
        }
        if (idle_mode && !idle_check()) return false;
        if (s.poll_cb) s.poll_cb();
        if (taqen_ran()) break;
        int slice = 1000;
        bool until_due = false;
        if (s.eventfunc) {
            if (!s.eventfunc()) {
                EMI_PUSH(EMI_WARNING, MSG_RFC_EVENTFUNC);
                return false;
            }
            slice = 10;
        } else if (timeout == RFC_NOWAIT) {
            slice = 0;
        } else if (timeout == RFC_WAIT_ANY_TAQEN) {
            // Until something arrives or a timer is due: an idle server
            // sleeps instead of waking every few milliseconds.
            until_due = true;
        }
        const RfcHostWait& host = host_wait();
        // The callbacks above may have run for a while.
        if (until_due || timeout > 0) now = rfc_now_ms();
        if (until_due) slice = due_slice(start, now, idle_mode, host);
        if (timeout > 0) {
            std::int64_t left = timeout * 1000LL - (now - start);
            slice =
                static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(slice, left)));
        }
        if (!s.pending.empty()) {
            rfc_expire_pending();
            slice = std::min(slice, 100);
        }
        int ready = poll_and_handle(pass, slice, host);
        if (ready < 0) {
            EMI_PUSH(EMI_WARNING, MSG_RFC_POLL_FOR_EVENTS);
            return false;
        }
        if (seq && have_reply(seq)) return true;
        if (timeout == RFC_NOWAIT && ready == 0) break;
        if (watch != RFC_NO_CONN && timeout == 0 && !rfc_conn(watch)) {
            watch = rfc_conn_to(watched_addr());
            if (watch == RFC_NO_CONN) {
                EMI_PUSH(EMI_WARNING, MSG_RFC_LOST_PEER);
                return false;
            }
        }
        if (any && ready > 0) return true;
        if (timeout == RFC_WAIT_ANY_TAQEN && (taqen_ran() || rfc_now_ms() - start > 10000)) break;
    }
    return (seq && have_reply(seq)) || timeout > 0;
}

}  // namespace

bool Rfc_event_loop(const char* addr, std::int32_t seq, int timeout) {
    RfcConnId watch = RFC_NO_CONN;
    if (addr && addr != RFC_ANY && !is_self(addr)) watch = rfc_conn_to(addr);
    return event_loop(addr, watch, seq, timeout);
}

// ---- calls ------------------------------------------------------------------------------

bool rfc_call_frame(const char* addr, int timeout, std::string_view payload, RfcFrameReply* out) {
    RfcState& s = S();
    out->kind = RfcReplyKind::NotAwaited;
    out->payload = {};
    std::string alias;
    const char* dest = resolve_alias(addr, alias);
    const std::string_view to(dest);
    // "self" resolved to the own address, as did an empty one.
    if (s.self == to) return local_call(payload, out);
    // Without an endpoint nothing can be sent, and no reply could come: the
    // call fails now instead of waiting for ever.
    if (s.self.empty()) {
        rfc_trace("rfc not initialized, call to %s fails", dest);
        EMI_PUSH(EMI_WARNING, MSG_RFC_SEND_MSG);
        return false;
    }
    rfc_trace("[%s] making direct call to %s", self(), dest);
    // The connection is looked up once, for the send and the wait.
    const RfcConnId via = rfc_conn_to(to);
    std::int32_t seq = 0;
    if (!rfc_send_msg(dest, "request", payload, 0, timeout < 0, &seq, via)) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_SEND_MSG);
        return false;
    }
    if (timeout < 0) return true;
    {
        RfcReplyRec& rec = open_reply_record(seq);
        // Records are used again, most often for the same peer as before.
        if (rec.peer != to) rec.peer.assign(to);
        rec.conn = via;
        rec.secret = secret_call(payload);
        rec.room = &out->frame;
    }
    // The connection stands unless the send lost it (one-way calls only:
    // a call that waits failed there).
    bool ok = event_loop(dest, rfc_conn(via) ? via : RFC_NO_CONN, seq, timeout, true);
    // The record goes whatever happened: a late reply finds no record and is
    // dropped instead of piling up. Nested calls may have moved it.
    RfcReplyRec* rec = rfc_reply_record(seq);
    KIV_ASSERT(rec != nullptr);
    // The newest reply is in the caller's room already.
    const bool answered = rec->held != 0;
    const std::size_t payload_at = rec->payload_at;
    if (!answered) out->frame.clear();
    rec->room = nullptr;
    rec->held = 0;
    rec->seq = 0;
    if (!ok) return false;
    if (!answered) {
        if (timeout == 0) {
            EMI_PUSH(EMI_WARNING, MSG_RFC_COUNT_REPLIES);
            return false;
        }
        out->kind = RfcReplyKind::TimedOut;
        return true;
    }
    // The frame was checked whole when it arrived: its payload runs from
    // where the split found it to the final NUL.
    const std::string& frame = out->frame;
    out->payload = std::string_view(frame.data() + payload_at, frame.size() - payload_at - 1);
    out->kind = out->payload.empty() ? RfcReplyKind::Empty : RfcReplyKind::Value;
    return true;
}

bool Rfc_call(MTXID mtx, const char* addr, int timeout, std::string_view payload, RfcReply* out) {
    *out = RfcReply{};
    static RfcSpare spare;
    RfcKeptText room(spare);
    RfcFrameReply got(room.text());
    if (!rfc_call_frame(addr, timeout, payload, &got)) return false;
    out->kind = got.kind;
    if (got.kind != RfcReplyKind::Value) return true;
    char* copy = static_cast<char*>(mtx_alloc(mtx, got.payload.size() + 1));
    if (!copy) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_MTX_ALLOC);
        return false;
    }
    std::memcpy(copy, got.payload.data(), got.payload.size());
    copy[got.payload.size()] = '\0';
    out->data = copy;
    out->length = static_cast<int>(got.payload.size());
    return true;
}

std::optional<std::string> Rfc_make_call_header(bool no_result, int result_type,
                                                std::string_view module,
                                                std::string_view function) {
    return rfc_format_call_header(no_result, result_type, module, function, S().privilege,
                                  S().user);
}

std::optional<RfcCallHeader> Rfc_parse_call_header(std::string_view payload) {
    RfcCallHeader h;
    if (!read_call_header(payload, h)) return std::nullopt;
    return h;
}

// ---- settings ---------------------------------------------------------------------------

bool Rfc_set_timestamp(RfcIdleCallback cb, void* arg, int timeout) {
    S().idle_cb = cb;
    S().idle_arg = arg;
    S().idle_timeout = timeout;
    S().last_activity = rfc_now_s();
    return true;
}
void Rfc_set_timeout(int seconds) {
    S().idle_timeout = seconds;
}
int Rfc_get_timeout() {
    return S().idle_timeout;
}
bool Rfc_timeout_is_set() {
    return S().idle_timeout > 0;
}
void Rfc_clear_timeout() {
    S().idle_timeout = 0;
}
void Rfc_touch(std::int64_t now) {
    S().last_activity = now;
}

bool Rfc_set_perm_user(std::string_view user) {
    // A comma would end the header's user field early and shift the
    // arguments.
    if (user.size() >= kMaxUser || user.find(',') != std::string_view::npos) {
        errno = EINVAL;
        return false;
    }
    S().user.assign(user);
    return true;
}
const std::string& Rfc_get_perm_user() {
    return S().user;
}

bool Rfc_set_perm_role(std::string_view role) {
    KIV_ASSERT(role.size() < kMaxUser);
    RfcState& s = S();
    s.role.assign(role);
    std::optional<std::int32_t> priv;
    if (s.hooks.privileges_by_role) priv = s.hooks.privileges_by_role(s.role.c_str());
    s.privilege = priv.value_or(0);
    return true;
}
void Rfc_restore_perm_role(std::string_view role, std::int32_t privilege) {
    KIV_ASSERT(role.size() < kMaxUser);
    S().role.assign(role);
    S().privilege = privilege;
}
const std::string& Rfc_get_perm_role() {
    return S().role;
}
std::int32_t Rfc_get_active_privilege() {
    return S().privilege;
}
void Rfc_set_active_privilege(std::int32_t privilege) {
    S().privilege = privilege;
}

int Rfc_set_master(std::string_view addr) {
    S().master.assign(addr.substr(0, RFC_PEER_ADDR_MAX));
    return static_cast<int>(S().master.size()) + 1;
}
const std::string& Rfc_master_addr() {
    return S().master;
}
int Rfc_set_caller(std::string_view addr) {
    S().caller.assign(addr.substr(0, RFC_PEER_ADDR_MAX));
    return static_cast<int>(S().caller.size()) + 1;
}
const std::string& Rfc_caller_addr() {
    return S().caller;
}

void Rfc_set_dump(bool on) {
    rfc_set_trace(on);
}
bool Rfc_get_dump() {
    return rfc_trace_on();
}
