// Fuzzes the readers of the wire: frame splitting, the frame head, the
// address message head, the call header and the traced form of a frame.
// Whatever a reader accepts must stay inside the input and survive being
// written out and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crfc/rfcframe.h"
#include "crfc/rfctrace.h"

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
    auto g = rfc_parse_call_header(*text + std::string(h->args));
    check(g && g->module == h->module && g->function == h->function && g->user == h->user &&
          g->args == h->args && g->result_type == h->result_type && g->privilege == h->privilege);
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
    return 0;
}
