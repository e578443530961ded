/*
 * Serialises reply values and runs a test peer's main loop. The raw_ helpers build a cell and pass
 * it to raw, whose result is a std::string copy, so it outlives the memory context closed on
 * return.
 */
#include "rfc_serve.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

namespace testkit::rfc {

std::string raw(const DVAL& cell) {
    MtxScope mtx(MTX_OPEN());
    DSTR* out = dutl_dval2raw(mtx.id(), nullptr, &cell);
    return out ? std::string(dstr_view(out)) : std::string();
}

std::string raw_scalar(int bt, int v) {
    return raw(dval_scalar(bt, v));
}

std::string raw_string(std::string_view text) {
    MtxScope mtx(MTX_OPEN());
    DVAL cell{};
    dstr_new_value(mtx.id(), &cell, text);
    return raw(cell);
}

std::string raw_strings(const std::vector<std::string>& list) {
    MtxScope mtx(MTX_OPEN());
    std::vector<std::string_view> v(list.begin(), list.end());
    DVAL cell{};
    dutl_strv2dval(mtx.id(), v, &cell);
    return raw(cell);
}

std::string text_of(const DVAL& cell) {
    return std::string(dstr_view(dstr_block(&cell)));
}

namespace {

// Ends the process when the test closes our standard input.
void watch_stdin() {
    // The zero timeout keeps this from holding up the event loop. A closed pipe makes poll return
    // 1 and read return 0, which ends the process; a byte sent is swallowed.
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return;
    char c;
    if (read(0, &c, 1) <= 0) _exit(0);
}

}  // namespace

int serve_until_stdin_closes(RfcRequestHandler handler, int connections) {
    if (!Rfc_init(0, 1, connections)) return 2;
    Rfc_set_request_handler(handler);
    Rfc_set_poll_callback(watch_stdin);
    if (!Rfc_listen(0, nullptr, nullptr)) return 3;
    std::printf("%s\n", Rfc_self_addr().c_str());
    // On a pipe stdout is fully buffered, so unflushed the address would never reach the waiting
    // starter.
    std::fflush(stdout);
    for (;;) Rfc_event_loop(nullptr, 0, 0);
}

}  // namespace testkit::rfc
