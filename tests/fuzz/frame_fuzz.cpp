// Fuzzes the readers of the wire: frame splitting, the frame head, the
// address message head, the call header and the traced form of a frame.
// Whatever a reader accepts must stay inside the input and survive being
// written out and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "crfc/rfc_state.h"
#include "crfc/rfcaddr.h"
#include "crfc/rfcframe.h"
#include "crfc/rfctrace.h"
#include "emi/emi.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

void frame(std::string_view in) {
    auto f = rfc_parse_msg(in);
    if (!f) return;
    check(inside(f->payload, in) && inside(f->sender, in) && inside(f->kind_text, in));
    auto again = rfc_format_msg(f->seq, f->kind_text, f->sender, f->payload);
    check(again.has_value());
    auto g = rfc_parse_msg(*again);
    check(g && g->seq == f->seq && g->kind_text == f->kind_text && g->sender == f->sender &&
          g->payload == f->payload);
    rfc_frame_for_trace(in, true);
}

void call_header(std::string_view in) {
    auto h = rfc_parse_call_header(in);
    if (!h) return;
    check(inside(h->module, in) && inside(h->function, in) && inside(h->user, in) &&
          inside(h->args, in));
    auto text = rfc_format_call_header(h->no_result, h->result_type, h->module, h->function,
                                       h->privilege, h->user);
    check(text.has_value());
    std::string joined = *text + std::string(h->args);
    auto g = rfc_parse_call_header(joined);
    check(g && g->module == h->module && g->function == h->function && g->user == h->user &&
          g->args == h->args && g->result_type == h->result_type && g->privilege == h->privilege);
}

bool echo(const RfcRequest& req, std::string& reply) {
    reply = std::string(req.header.args);
    return true;
}

// The endpoint's own reader: the bytes arrive on a connection, in one piece
// and then byte by byte. (Datagrams are answered to the address they name,
// which would make the harness resolve host names.)
void endpoint(std::string_view in) {
    static bool ready = [] {
        setenv("KIV_IP_ALT", "127.0.0.1", 1);
        bool ok = Rfc_init(0, 1, 4);
        Rfc_set_request_handler(echo);
        return ok;
    }();
    check(ready);
    for (bool bytewise : {false, true}) {
        int sv[2];
        check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
        RfcConnId id = rfc_new_conn("fuzz:1:127.0.0.1", sv[0], nullptr, nullptr);
        check(id != RFC_NO_CONN);
        for (std::size_t at = 0; at < in.size();) {
            std::size_t n = bytewise ? 1 : in.size();
            if (send(sv[1], in.data() + at, n, MSG_NOSIGNAL) <= 0) break;
            at += n;
            while (rfc_conn(id) && read_cmsg(id)) {
                pollfd p{sv[0], POLLIN, 0};
                if (!rfc_conn(id) || poll(&p, 1, 0) != 1) break;
            }
            if (!rfc_conn(id)) break;
        }
        close(sv[1]);
        while (rfc_conn(id)) read_cmsg(id);  // the end of the stream frees it
        emi_clear(0);
    }
    emi_clear(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    frame(in);
    call_header(in);
    rfc_frame_body_length(in);
    rfc_address_length(in);
    if (auto body = rfc_frame_body_length(in)) check(*body >= 1 && *body <= RFC_MAX_BODY);
    // A frame whose payload is the input, as a request carries it.
    if (auto wrapped = rfc_format_msg(1, "request", "h:1:127.0.0.1", in)) {
        auto f = rfc_parse_msg(*wrapped);
        check(f && f->payload == in);
        call_header(f->payload);
        rfc_frame_for_trace(*wrapped);
    }
    endpoint(in);
    return 0;
}
