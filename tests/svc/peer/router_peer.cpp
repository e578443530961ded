// A scripted router for the service tests: initialises an endpoint, prints
// its address on standard output and serves until its standard input
// closes. Module "router" keeps posts in memory and answers
// "get_default_server_port" with 8443.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "crfc/rfc.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

namespace {

std::map<std::string, std::string> g_posts;

std::string raw(const DVAL& cell) {
    MtxScope mtx(MTX_OPEN());
    DSTR* out = dutl_dval2raw(mtx.id(), nullptr, &cell);
    return out ? std::string(dstr_view(out)) : std::string();
}

std::string raw_string(std::string_view text) {
    MtxScope mtx(MTX_OPEN());
    DVAL cell{};
    dstr_new_value(mtx.id(), &cell, text);
    return raw(cell);
}

std::string text_of(const DVAL& cell) {
    return std::string(dstr_view(dstr_block(&cell)));
}

bool serve(const RfcRequest& req, std::string& reply) {
    if (req.header.module != "router") return false;
    std::string_view f = req.header.function;
    if (f == "post_message") {
        g_posts[text_of(req.args[0])] = text_of(req.args[1]);
        reply = raw(dval_scalar(BT_BOOLEAN, 1));
    } else if (f == "get_message") {
        auto it = g_posts.find(text_of(req.args[0]));
        reply = raw_string(it == g_posts.end() ? "" : it->second);
    } else if (f == "del_message") {
        reply = raw(dval_scalar(BT_BOOLEAN, g_posts.erase(text_of(req.args[0])) ? 1 : 0));
    } else if (f == "get_default_server_port") {
        reply = raw(dval_scalar(BT_INTEGER, 8443));
    } else {
        return false;
    }
    return true;
}

// Ends the process when the test closes our standard input.
void watch_stdin() {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return;
    char c;
    if (read(0, &c, 1) <= 0) _exit(0);
}

}  // namespace

int main() {
    if (!Rfc_init(0, 1, 4)) return 2;
    Rfc_set_request_handler(serve);
    Rfc_set_poll_callback(watch_stdin);
    if (!Rfc_listen(0, nullptr, nullptr)) return 3;
    std::printf("%s\n", Rfc_self_addr().c_str());
    std::fflush(stdout);
    for (;;) Rfc_event_loop(nullptr, 0, 0);
}
