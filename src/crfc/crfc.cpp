// The C remote-call client.
#include "crfc/crfc.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

#include "crfc/rfc_state.h"
#include "crfc/rfcaddr.h"
#include "crfc/rfcframe.h"
#include "crfc/rfctrace.h"
#include "emi/emi.h"
#include "platform/assert.h"
#include "platform/host.h"
#include "tqc/value/dserial.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

namespace {

bool g_init = false;
// The memory context of the latest result decoded through a cell (every kind
// but a text): the cell and what it owns.
MTXID g_call_mtx = MTXID_BAD;
std::int64_t g_oom_since = 0;

MTXID fresh_call_context() {
    if (g_call_mtx != MTXID_BAD) mtx_close(g_call_mtx);
    g_call_mtx = MTX_OPEN();
    return g_call_mtx;
}

bool is_integral_code(int t) {
    return t == BT_INTEGER || t == BT_BOOLEAN || t == BT_TIME;
}

// Appends an argument's raw form. Integers and texts, what nearly every
// call passes, are written as they stand; the rest through a cell in a
// context of their own.
bool append_arg(std::string& out, const CrfcArg& arg) {
    if (is_integral_code(arg.type)) {
        char text[16] = {dutl_bt2letter(arg.type, true)};
        char* end = std::to_chars(text + 1, text + sizeof text, arg.i).ptr;
        out.append(text, static_cast<std::size_t>(end - text));
        return true;
    }
    if (arg.type == BT_STRING) {
        dutl_string2raw(out, arg.text);
        return true;
    }
    if (arg.type == BT_ARRAY) return dutl_strv2raw(out, arg.list);
    KIV_ASSERT(arg.type == BT_FLOAT);  // no other kind of argument exists
    MtxScope mtx(MTX_OPEN());
    if (mtx.id() == MTXID_BAD) return false;
    DVAL cell = dval_float(dval_narrow_float(arg.f));
    DSTR* raw = dutl_dval2raw(mtx.id(), nullptr, &cell);
    if (raw == nullptr) return false;
    out += dstr_view(raw);
    return true;
}

bool decode_result(std::string_view payload, const CrfcResult& r) {
    // A text, the usual result, is read without a cell; the caller's string
    // changes only when it was read whole. An empty one is read into at
    // once (a failed read leaves it empty), another through room kept from
    // call to call. A malformed text leaves one message, which goes with
    // the failure.
    if (r.type == BT_STRING && payload.starts_with('l')) {
        if (r.s->empty()) {
            if (dutl_raw2string(payload, r.s)) return true;
            r.s->clear();
            emi_pop(0);
            return false;
        }
        static RfcSpare spare;
        RfcKeptText text(spare);
        if (!dutl_raw2string(payload, &text.text())) {
            emi_pop(0);
            return false;
        }
        r.s->assign(text.text());
        return true;
    }
    EmiTag tag;
    // A list of texts, what a relayed command answers, is read without a
    // cell when it has the plain form; any other form goes to the general
    // reader, which says what is wrong with it.
    if (r.type == BT_ARRAY && r.elem == BT_STRING) {
        std::vector<std::string> texts;
        if (dutl_raw2strv(payload, &texts)) {
            *r.sv = std::move(texts);
            return true;
        }
        emi_clear(tag);
    }
    MTXID mtx = fresh_call_context();
    if (mtx == MTXID_BAD) return false;
    DVAL cell{};
    if (!dutl_raw2dval(mtx, payload, &cell)) {
        emi_clear(tag);
        return false;
    }
    if (dval_get_basetype(&cell) != r.type) return false;
    if (r.type >= BT_INTEGER && r.type <= BT_TIME) {
        *r.i = dval_get_ival(&cell);
    } else if (r.type == BT_FLOAT) {
        *r.f = dval_get_float(&cell);
    } else if (r.type == BT_STRING) {
        if (!is_init(&cell)) return false;
        r.s->assign(dstr_view(dstr_block(&cell)));
    } else if (r.type == BT_ARRAY) {
        KIV_ASSERT(r.elem >= BT_INTEGER && r.elem <= BT_STRING);
        if (!is_init(&cell)) return false;
        if (r.elem == BT_STRING) {
            *r.sv = dutl_dval2strv(&cell);
        } else if (r.elem == BT_FLOAT) {
            std::vector<float> f = dutl_dval2fltv(&cell);
            r.fv->assign(f.begin(), f.end());
        } else {
            *r.iv = dutl_dval2intv(&cell);
        }
    } else {
        KIV_ASSERT(false);
    }
    return true;
}

}  // namespace

bool crfc_init() {
    if (g_init) return true;
    g_init = true;
    mtx_set_oom_callback(crfc_oom_callback);
    if (Rfc_self_addr().empty()) {
        // Checked at the first call, which fails without an endpoint.
        Rfc_init(0, 0, 20);
        // A process that serves calls (the engine asks the router for
        // posts while it opens its database, before it listens) installed
        // its handler and event delivery already: they stay.
        RfcState& s = rfc_state();
        if (!s.handler) Rfc_set_request_handler(crfc_request_handler);
        if (!s.poll_cb) Rfc_set_poll_callback(crfc_poll_callback);
    }
    return true;
}

namespace {

// The call header written last and what it was written from: a client
// makes the same few calls over and over, and the header changes only with
// the call's name, its result type, the active privilege and the user.
struct KnownHeader {
    std::string bytes;  // empty: none written yet
    int result_type = 0;
    std::int32_t privilege = 0;
    std::string module, function, user;
};

// The call header, written over out (whatever out held before).
bool write_call_header(std::string& out, int result_type, std::string_view module,
                       std::string_view function) {
    static KnownHeader known;
    const std::int32_t privilege = Rfc_get_active_privilege();
    const std::string& user = Rfc_get_perm_user();
    if (!known.bytes.empty() && known.result_type == result_type && known.privilege == privilege &&
        known.function == function && known.module == module && known.user == user) {
        rfc_write_kept(out, known.bytes);
        return true;
    }
    out.clear();
    if (!rfc_append_call_header(out, result_type == BT_VOID, result_type, module, function,
                                privilege, user))
        return false;
    known.bytes.assign(out);
    known.result_type = result_type;
    known.privilege = privilege;
    known.module.assign(module);
    known.function.assign(function);
    known.user.assign(user);
    return true;
}

// The request payload, written over out.
bool encode_args(std::string& out, int result_type, std::string_view module,
                 std::string_view function, std::initializer_list<CrfcArg> args) {
    if (!write_call_header(out, result_type, module, function)) return false;
    for (const auto& arg : args)
        if (!append_arg(out, arg)) return false;
    return true;
}

}  // namespace

std::optional<std::string> crfc_encode_args(int result_type, std::string_view module,
                                            std::string_view function,
                                            std::initializer_list<CrfcArg> args) {
    std::string payload;
    if (!encode_args(payload, result_type, module, function, args)) return std::nullopt;
    return payload;
}

bool crfc_call_by_name(const char* addr, const CrfcResult& result, std::string_view module,
                       std::string_view function, std::initializer_list<CrfcArg> args,
                       int timeout) {
    KIV_ASSERT((result.type >= BT_INTEGER && result.type <= BT_ARRAY) || result.type == BT_VOID);
    // A call is made over and over: the payload and the reply frame keep
    // their room from one call to the next, with their bytes (each is
    // written over whole: the payload here, the reply by a call that waits).
    static RfcSpare spare, reply_spare;
    RfcKeptText payload(spare, RfcKeptUse::Overwritten);
    if (!encode_args(payload.text(), result.type, module, function, args)) return false;
    RfcKeptText reply_room(reply_spare, RfcKeptUse::Overwritten);
    RfcFrameReply reply(reply_room.text());
    if (!rfc_call_frame(addr, timeout, payload.text(), &reply)) return false;
    if (timeout < 0) return true;
    if (reply.kind == RfcReplyKind::TimedOut) return false;
    if (result.type == BT_VOID) return true;
    if (reply.kind != RfcReplyKind::Value) return false;
    return decode_result(reply.payload, result);
}

// ---- one call over a connection of its own --------------------------------------------

namespace {

// The connection of the last one-off call.
int g_once_fd = -1;

// Whether addr names a process of this host: one of its IPs is this host's,
// or, when it lists none, its host name is this host's name.
bool names_this_host(const RfcAddrParts& parts) {
    for (const auto& ip : parts.ips)
        if (ip.starts_with("127.") || rfc_ip_is_local_quiet(ip.c_str())) return true;
    if (!parts.ips.empty() || parts.host.empty()) return false;
    auto own = host_name();
    return own && *own == parts.host;
}

// A connection to port on the loopback address whose far end the kernel
// names as a socket of owner's, and its own end in *self; -1 otherwise.
int connect_owned(int port, uid_t owner, sockaddr_in* self) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        rfc_tcp_peer_uid_at(fd, to, self) != owner) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The connection's own end as an address: IP and port.
std::string own_end(const sockaddr_in& self) {
    char port[8];
    char* end = std::to_chars(port, port + sizeof port, ntohs(self.sin_port)).ptr;
    std::string text = rfc_ip_text(self);
    text += ':';
    text.append(port, static_cast<std::size_t>(end - port));
    return text;
}

// The next whole frame of the connection, cut from what was read ahead
// (in) and what arrives; false when the connection ends or sends what is
// no frame.
bool next_frame(int fd, std::string& in, std::string& frame) {
    for (;;) {
        if (in.size() >= RFC_FRAME_HEAD) {
            auto body = rfc_frame_body_length(std::string_view(in).substr(0, RFC_FRAME_HEAD));
            if (!body) return false;
            std::size_t whole = RFC_FRAME_HEAD + static_cast<std::size_t>(*body);
            if (in.size() >= whole) {
                frame.assign(in, 0, whole);
                in.erase(0, whole);
                return true;
            }
        }
        char buf[RFC_READ_AHEAD];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

CrfcOnce crfc_call_once(const char* addr, uid_t owner, const CrfcResult& result,
                        std::string_view module, std::string_view function,
                        std::initializer_list<CrfcArg> args) {
    KIV_ASSERT((result.type >= BT_INTEGER && result.type <= BT_ARRAY) || result.type == BT_VOID);
    auto parts = addr ? rfc_split_addr_quiet(addr) : std::nullopt;
    if (!parts || !names_this_host(*parts)) return CrfcOnce::NotThisHost;
    crfc_once_close();
    // The memory policy is the client's, endpoint or not.
    mtx_set_oom_callback(crfc_oom_callback);
    EmiTag tag;
    sockaddr_in self_end{};
    int fd = connect_owned(parts->port, owner, &self_end);
    if (fd < 0) return CrfcOnce::Failed;
    g_once_fd = fd;
    // The address and the call go out in one write: the peer reads both in
    // one pass.
    const std::int32_t seq = rfc_random_seq();
    const std::string self = own_end(self_end);
    std::string payload, frame;
    if (!encode_args(payload, result.type, module, function, args) ||
        !rfc_write_msg(frame, seq, "request", self, payload) ||
        !rfc_write_all(fd, rfc_format_address(self) + frame)) {
        crfc_once_close();
        emi_clear(tag);
        return CrfcOnce::Failed;
    }
    // Anything before the reply (a ping, a frame of another number) is
    // passed over; a stream that is no frames ends the call.
    std::string in;
    while (next_frame(fd, in, frame)) {
        auto parsed = rfc_parse_sized_msg(frame);
        if (!parsed) break;
        if (parsed->kind != RfcKind::Reply || parsed->seq != seq) continue;
        // An empty reply is the peer's refusal, as for crfc_call_by_name.
        bool ok = result.type == BT_VOID ||
                  (!parsed->payload.empty() && decode_result(parsed->payload, result));
        emi_clear(tag);
        return ok ? CrfcOnce::Answered : CrfcOnce::Failed;
    }
    crfc_once_close();
    emi_clear(tag);
    return CrfcOnce::Failed;
}

bool crfc_once_wait_end(int seconds) {
    if (g_once_fd < 0) return true;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buf[RFC_READ_AHEAD];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{g_once_fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        ssize_t got = ::recv(g_once_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            crfc_once_close();
            return true;
        }
    }
}

void crfc_once_close() {
    if (g_once_fd >= 0) ::close(g_once_fd);
    g_once_fd = -1;
}

bool crfc_event_loop(int timeout) {
    return Rfc_event_loop(RFC_ANY, 0, timeout);
}
const std::string& crfc_self_addr() {
    return Rfc_self_addr();
}

std::string crfc_host_ip() {
    auto name = host_name();
    if (!name) return {};
    EmiTag tag;
    auto canon = Rfc_host_unalias(name->c_str());
    std::string ip = canon ? rfc_host_ip(canon->c_str()) : std::string();
    emi_clear(tag);
    return ip;
}

bool crfc_connect(const char* addr, RfcConnCallback cb, void* arg) {
    return Rfc_connect(addr, cb, arg);
}
bool crfc_connected(const char* addr) {
    return Rfc_connected(addr);
}
bool crfc_free_conn(const char* addr) {
    return free_conn(addr);
}
bool crfc_free_all_conns() {
    rfc_shutdown_all();
    return true;
}
bool crfc_get_dump() {
    return Rfc_get_dump();
}
void crfc_set_dump(bool on) {
    Rfc_set_dump(on);
}

bool crfc_request_handler(const RfcRequest& request, std::string&) {
    rfc_trace("[%s] request for %s:%s refused: this process serves no calls",
              Rfc_self_addr().c_str(), rfc_printable(request.header.module, 64).c_str(),
              rfc_printable(request.header.function, 64).c_str());
    return false;
}

void crfc_poll_callback() {}

int crfc_oom_callback() {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
    if (mtx_oom_first_call()) {
        g_oom_since = now;
        std::fprintf(stderr, "Out of Memory, retrying...\n");
    } else if (now - g_oom_since > 300) {
        std::fprintf(stderr, "Aborting...\n");
        return 0;
    } else {
        std::fprintf(stderr, "Retrying...\n");
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return 1;
}
