// Frames on sockets: sending by TCP or UDP, reassembling TCP frames without
// ever blocking the event loop, reading datagrams, and dispatching what
// arrived to the reply store or the request service.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crfc/rfc_state.h"
#include "crfc/rfcaddr.h"
#include "crfc/rfcsys.h"
#include "crfc/rfctrace.h"
#include "emi/emi.h"

namespace {

RfcState& S() {
    return rfc_state();
}
const char* self() {
    return S().self.c_str();
}

// A connection that sends a frame body slower than this is warned about.
constexpr std::int64_t kStallWarnMs = 3000;

bool lost_errno(int err) {
    return err == ECONNRESET || err == ECONNABORTED || err == EPIPE || err == ENOTCONN ||
           err == EBADF || err == ETIMEDOUT;
}

const sockaddr_in* udp_dest(const char* dest) {
    RfcState& s = S();
    auto it = s.addrtbl.find(dest);
    if (it != s.addrtbl.end()) return &it->second;
    auto sa = rfc_resolve_addr(dest);
    if (!sa) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_BAD_ADDRESS, dest);
        return nullptr;
    }
    return &s.addrtbl.emplace(dest, *sa).first->second;
}

// The room of the frames being sent, kept from send to send; each frame is
// written over the last one whole. At namespace scope, so that a send asks
// no guard whether it was made.
RfcSpare send_room;
RfcSpare& send_spare() {
    return send_room;
}

// Sends a frame over the connection; see rfc_send_msg for the outcome.
// c: the live entry of id.
bool send_tcp(RfcConnId id, RfcConn* c, const std::string& frame, bool no_reply) {
    if (frame.size() < RFC_MIN_TCP_FRAME || frame.size() > RFC_MAX_TCP_FRAME) {
        EmiTag report;
        EMI_PUSH(EMI_WARNING, MSG_RFC_MSG_TOO_LONG);
        emi_flush(report);
        if (!rfc_close_connection(id)) EMI_PUSH(EMI_WARNING, MSG_RFC_CLOSE_CONNECTION);
        return false;
    }
    bool written;
    if (c->unsent.empty()) {
        written = rfc_write_all(c->fd, frame);
    } else {
        std::string both = std::move(c->unsent);
        c->unsent.clear();
        both += frame;
        written = rfc_write_all(c->fd, both);
    }
    if (written) return true;
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
        rfc_print("write would block to socket %d", c->fd);
        std::string addr = c->addr;
        if (!rfc_call_callback(addr.c_str(), c->cb, c->arg, RFC_EV_DROPPED)) return false;
        rfc_close_connection(id);
    } else if (lost_errno(err)) {
        rfc_close_connection(id);
    } else {
        EmiTag report;
        EMI_PUSH(EMI_WARNING, MSG_RFC_WRITE, std::strerror(err));
        emi_flush(report);
        rfc_close_connection(id);
        return false;
    }
    if (no_reply) return true;
    EMI_PUSH(EMI_WARNING, MSG_RFC_LOST_PEER);
    return false;
}

// Hands a complete frame on. False only when the endpoint failed.
// from: the connection the frame came on (conn its live entry), or
// RFC_NO_CONN and the datagram's source.
bool recv_msg(std::string&& frame, RfcConnId from, RfcConn* conn, const sockaddr_in* udp_from) {
    // A connection's frame was cut from its stream by its checked head.
    auto parsed = conn ? rfc_parse_sized_msg(frame) : rfc_parse_msg(frame);
    if (!parsed) {
        EmiTag report;
        EMI_PUSH(EMI_WARNING, MSG_RFC_BAD_MSG_PARSE, rfc_frame_for_trace(frame));
        EMI_PUSH(EMI_WARNING, MSG_RFC_PARSE_MSG);
        emi_flush(report);
        if (from != RFC_NO_CONN) rfc_close_connection(from);
        return true;
    }
    switch (parsed->kind) {
        case RfcKind::Reply:
            rfc_save_reply(frame, *parsed, from, udp_from);
            return true;
        case RfcKind::Request: {
            // Kept apart, in room kept from request to request: serving may
            // free the connection.
            static RfcSpare spare;
            RfcKeptText kept(spare, RfcKeptUse::Overwritten);
            std::string& sender = kept.text();
            rfc_write_kept(sender, conn ? std::string_view(conn->addr) : parsed->sender);
            if (parsed->protocol != "rfc") {
                EmiTag report;
                EMI_PUSH(EMI_WARNING, MSG_RFC_BAD_MSG_RECV, parsed->protocol);
                EMI_PUSH(EMI_WARNING, MSG_RFC_BAD_MSG_RECV, rfc_printable(sender, 64));
                emi_flush(report);  // a foreign fault: dropped, the loop goes on
                return true;
            }
            // The frame stays alive in this scope while the request is served.
            return rfc_serve_request(parsed->seq, sender, parsed->payload,
                                     RfcOrigin{from, udp_from, conn});
        }
        default:
            return true;  // pings and unknown kinds are read and dropped
    }
}

// Takes the frame of want bytes off the front of the connection's buffer
// and makes its head the next thing read. A frame that fills the whole
// buffer leaves with it when it is long; short ones are copied out, so that
// the buffer (and its read-ahead room) is kept for the next frame. frame:
// the room it is written into, taken Overwritten.
void take_frame(RfcConn& c, std::string& frame) {
    std::size_t rest = c.held - c.want;
    if (rest == 0 && c.want > RFC_KEEP_BUFFER) {
        frame = std::move(c.in);
        frame.resize(c.want);
        c.in = std::string();
    } else {
        rfc_write_kept(frame, std::string_view(c.in.data(), c.want));
        if (rest) std::memmove(c.in.data(), c.in.data() + c.want, rest);
        // A buffer that grew for a long frame is not kept for the short ones.
        if (c.in.size() > RFC_KEEP_BUFFER) {
            c.in.resize(std::max(rest, RFC_READ_AHEAD));
            c.in.shrink_to_fit();
        }
    }
    c.held = rest;
    c.want = RFC_FRAME_HEAD;
    c.partial_start = 0;
}

}  // namespace

std::int32_t rfc_random_seq() {
    std::uint32_t r = 0;
    ssize_t got;
    while ((got = getrandom(&r, sizeof r, 0)) < 0 && errno == EINTR) {
    }
    // Without the kernel's source, the clock and the process id still make
    // a number that differs from process to process.
    if (got != static_cast<ssize_t>(sizeof r))
        r = static_cast<std::uint32_t>(rfc_now_ms() * 2654435761u) ^
            static_cast<std::uint32_t>(getpid());
    auto seq = static_cast<std::int32_t>(r & 0x7FFFFFFF);
    return seq == 0 ? 1 : seq;
}

std::int32_t rfc_next_seq() {
    RfcState& s = S();
    // The first number is random, so that a peer cannot guess which numbers
    // this process's pending calls wait for; 0 (no reply) is skipped.
    if (!s.seq_started) {
        s.seq_counter = rfc_random_seq();
        s.seq_started = true;
    }
    s.seq_counter = s.seq_counter == INT32_MAX ? 1 : s.seq_counter + 1;
    return s.seq_counter;
}

bool rfc_send_on(RfcConnId id, std::string_view kind, std::string_view payload, std::int32_t seq) {
    RfcState& s = S();
    RfcConn* c = rfc_conn(id);
    if (!c) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_LOST_PEER);
        return false;
    }
    RfcKeptText frame(send_spare(), RfcKeptUse::Overwritten);
    if (!rfc_write_msg(frame.text(), seq, kind, s.self, payload)) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_MSG_TOO_LONG);
        return false;
    }
    rfc_trace("[%s] sending [%.*s] to %s via %s on %d", self(), static_cast<int>(kind.size()),
              kind.data(), c->addr.c_str(), "tcp", c->fd);
    return send_tcp(id, c, frame.text(), true);
}

bool rfc_send_datagram(const sockaddr_in& to, std::string_view kind, std::string_view payload,
                       std::int32_t seq) {
    RfcState& s = S();
    RfcKeptText frame(send_spare(), RfcKeptUse::Overwritten);
    if (!rfc_write_msg(frame.text(), seq, kind, s.self, payload)) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_MSG_TOO_LONG);
        return false;
    }
    if (frame.text().size() > RFC_MAX_UDP_FRAME) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_UDP_MSG_TOO_LONG);
        return false;
    }
    sendto(s.msgsock, frame.text().data(), frame.text().size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return true;
}

bool rfc_write_all(int fd, std::string_view bytes) {
    int waits = 0;
    while (!bytes.empty()) {
        ssize_t n = rfc_sys_send(fd, bytes.data(), std::min(bytes.size(), RFC_IO_CHUNK),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            waits = 0;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
            if (++waits > S().limits.send_waits) {
                errno = EAGAIN;
                return false;
            }
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 1000);
            continue;
        }
        return false;
    }
    return true;
}

bool rfc_send_address(int fd) {
    std::string msg = rfc_format_address(S().self);
    rfc_trace("[%s] writing [%s] via tcp on %d", self(), msg.c_str(), fd);
    if (rfc_write_all(fd, msg)) return true;
    EMI_PUSH(EMI_WARNING, MSG_RFC_WRITE, std::strerror(errno));
    return false;
}

void rfc_flush_unsent() {
    RfcState& s = S();
    if (!s.unsent_held) return;
    // Cleared first: a message held while these are written (a lost
    // connection's callback may connect anew) is written by the next pass.
    s.unsent_held = false;
    // Only the connections this process opened announce its address. They
    // are listed again when the table changed; between two changes the
    // list alone is looked at, so that a server's many accepted clients
    // cost no pass anything.
    if (s.announcers_of != s.sockets) {
        s.announcers.clear();
        for (std::size_t i = 0; i < s.conn_end; ++i) {
            const RfcConn& c = s.conns[i];
            if (!c.addr.empty() && (c.outgoing || !c.unsent.empty()))
                s.announcers.push_back(rfc_conn_id(static_cast<int>(i)));
        }
        s.announcers_of = s.sockets;
    }
    // By position: a connection's loss runs its callback, which may list
    // the announcers anew.
    for (std::size_t k = 0; k < s.announcers.size(); ++k) {
        const RfcConnId id = s.announcers[k];
        RfcConn* c = rfc_conn(id);
        if (!c || c->unsent.empty()) continue;
        std::string msg = std::move(c->unsent);
        c->unsent.clear();
        if (rfc_write_all(c->fd, msg)) continue;
        EmiTag report;
        EMI_PUSH(EMI_WARNING, MSG_RFC_WRITE, std::strerror(errno));
        emi_flush(report);
        rfc_close_connection(id);
    }
}

bool rfc_send_msg(const char* dest, std::string_view kind, std::string_view payload,
                  std::int32_t seq, bool no_reply, std::int32_t* seq_out, RfcConnId via) {
    RfcState& s = S();
    if (seq == 0 && !no_reply) seq = rfc_next_seq();
    if (seq_out) *seq_out = seq;
    if (dest[0] == 'b' && std::strcmp(dest, "broadcast") == 0) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_NO_BROADCAST);
        return false;
    }
    RfcKeptText buffer(send_spare(), RfcKeptUse::Overwritten);
    std::string& frame = buffer.text();
    if (!rfc_write_msg(frame, seq, kind, s.self, payload)) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_MSG_TOO_LONG);
        return false;
    }
    RfcConnId id = via;
    RfcConn* c = rfc_conn(via);
    if (c == nullptr) {
        id = rfc_conn_to(dest);
        c = rfc_conn(id);
    }
    if (c) {
        rfc_trace("[%s] sending [%.*s] to %s via %s on %d", self(), static_cast<int>(kind.size()),
                  kind.data(), dest, "tcp", c->fd);
        return send_tcp(id, c, frame, no_reply);
    }
    const sockaddr_in* to = udp_dest(dest);
    if (!to) return false;
    rfc_trace("[%s] sending [%.*s] to %s via %s on %d", self(), static_cast<int>(kind.size()),
              kind.data(), dest, "udp", s.msgsock);
    if (frame.size() > RFC_MAX_UDP_FRAME) {
        EMI_PUSH(EMI_WARNING, MSG_RFC_UDP_MSG_TOO_LONG);
        return false;
    }
    // Datagrams are fire-and-forget: a lost one shows as a missing reply.
    sendto(s.msgsock, frame.data(), frame.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(to), sizeof *to);
    return true;
}

bool read_cmsg(RfcConnId id) {
    RfcConn* c = rfc_conn(id);
    if (!c) return true;
    rfc_trace("[%s] reading message on %d", self(), c->fd);
    for (;;) {
        if (c->held < c->want) {
            // One receive takes the frame's head and what follows it, up to
            // a short read-ahead: a small frame costs one system call, and a
            // frame's body is buffered only once its head has been checked.
            // A long frame grows its buffer with what arrives, not with what
            // the peer announces.
            std::size_t goal =
                c->want <= c->held + RFC_READ_AHEAD
                    ? c->held + RFC_READ_AHEAD
                    : std::min(c->want, c->held + std::max(RFC_IO_CHUNK * 4, c->held));
            if (c->in.size() < goal) c->in.resize(goal);
            std::size_t room = std::min(c->in.size() - c->held, RFC_IO_CHUNK);
            ssize_t n = rfc_sys_recv(c->fd, c->in.data() + c->held, room, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            // Less than was asked for: the socket held no more just now.
            if (n >= 0 && static_cast<std::size_t>(n) < room) rfc_watch_drained(c->fd);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                rfc_watch_drained(c->fd);
                if (c->held && c->partial_start == 0) c->partial_start = rfc_now_ms();
                return true;
            }
            if (n == 0 || (n < 0 && lost_errno(errno))) {
                rfc_close_connection(id);
                return true;
            }
            if (n < 0) {
                EmiTag report;
                EMI_PUSH(EMI_WARNING, MSG_RFC_RECV_FROM_PEER, std::strerror(errno), c->addr);
                emi_flush(report);
                rfc_close_connection(id);
                return true;
            }
            // A read that brings bytes restarts the clock of a pending
            // partial read; one that starts a frame sets it only when the
            // frame stays incomplete (at the would-block above).
            if (c->partial_start) {
                std::int64_t now = rfc_now_ms();
                if (c->held && now - c->partial_start > kStallWarnMs)
                    rfc_print(" Warning!! -- Socket %d [%s]'s input stopped for %d seconds.", c->fd,
                              c->addr.c_str(), static_cast<int>((now - c->partial_start) / 1000));
                c->partial_start = now;
            }
            c->held += static_cast<std::size_t>(n);
            continue;
        }
        if (c->want == RFC_FRAME_HEAD) {
            std::string_view head(c->in.data(), RFC_FRAME_HEAD);
            if (rfc_trace_on())
                rfc_trace("[%s] read tcp message header on %d: [%s]", self(), c->fd,
                          rfc_printable(head).c_str());
            auto body = rfc_frame_body_length(head);
            if (!body) {
                EmiTag report;
                EMI_PUSH(EMI_WARNING, MSG_RFC_BAD_MSG_CMSG, rfc_printable(head));
                emi_flush(report);
                rfc_close_connection(id);
                return true;
            }
            if (!c->trusted && RFC_FRAME_HEAD + *body > RFC_UNTRUSTED_FRAME_MAX) {
                // Refused from its head: its body is never buffered.
                rfc_print("[%s] refused a frame of %ld bytes from %s on %d", self(),
                          static_cast<long>(RFC_FRAME_HEAD + *body),
                          rfc_printable(c->addr, 64).c_str(), c->fd);
                rfc_close_connection(id);
                return true;
            }
            c->want = RFC_FRAME_HEAD + static_cast<std::size_t>(*body);
            continue;
        }
        // A whole frame leaves the buffer before it is served, so that a
        // nested loop may read the next one on this connection meanwhile.
        // It is copied into room kept from frame to frame, unless a nested
        // loop holds that room now; a reply frame leaves with the reply.
        static RfcSpare spare;
        RfcKeptText room(spare, RfcKeptUse::Overwritten);
        std::string& frame = room.text();
        take_frame(*c, frame);
        // Bytes read ahead may hold the next frame: the loop takes it up
        // before it waits on the sockets again.
        if (c->held) rfc_note_backlog(id);
        if (rfc_trace_on())
            rfc_trace("[%s] read tcp message on %d: [%s]", self(), c->fd,
                      rfc_frame_for_trace(frame).c_str());
        return recv_msg(std::move(frame), id, c, nullptr);
    }
}

void rfc_note_backlog(RfcConnId id) {
    std::vector<RfcConnId>& backlog = S().backlog;
    if (std::find(backlog.begin(), backlog.end(), id) == backlog.end()) backlog.push_back(id);
}

bool rfc_read_udp() {
    RfcState& s = S();
    char buf[RFC_MAX_UDP_FRAME + 1];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(s.msgsock, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
        EMI_PUSH(EMI_WARNING, MSG_RFC_RECVFROM, std::strerror(errno));
        return false;
    }
    // Oversized datagrams (cut by the kernel) and senders that are no IPv4
    // socket are not ours.
    if (static_cast<std::size_t>(n) > RFC_MAX_UDP_FRAME || len != sizeof from ||
        from.sin_family != AF_INET)
        return true;
    std::string_view dgram(buf, static_cast<std::size_t>(n));
    if (dgram.substr(0, RFC_PREFIXLEN) != RFC_MSG_PREFIX) return true;
    if (rfc_trace_on())
        rfc_trace("[%s] read udp message on %d: [%s]", self(), s.msgsock,
                  rfc_frame_for_trace(dgram).c_str());
    return recv_msg(std::string(dgram), RFC_NO_CONN, nullptr, &from);
}
