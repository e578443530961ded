// The C-call keys of an engine start through the startup daemon. The
// start's handler text ("module:function") is called back on the events of
// the connection to the started engine while that connection lasts.
#include "tqc/rfc/bind_esd.h"

#include <cstdint>
#include <list>
#include <string>
#include <string_view>

#include "crfc/esd.h"
#include "svc/esdstart.h"
#include "tqc/exec/ccall.h"
#include "tqc/exec/embed.h"

namespace {

using std::string_view;

constexpr std::size_t kHandlerNameMax = 131;

struct Handler {
    std::string module;
    std::string function;
};

// The handlers of started engines' connections; one goes with its
// connection's "lost" or "dropped" event.
std::list<Handler> handlers;

// False for a malformed text: no colon, an empty or too long part.
bool split_handler(string_view text, Handler& out) {
    std::size_t colon = text.find(':');
    if (colon == string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
    out = {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
    return out.module.size() <= kHandlerNameMax && out.function.size() <= kHandlerNameMax;
}

void forget(const Handler* h) {
    handlers.remove_if([h](const Handler& x) { return &x == h; });
}

bool engine_callback(void* arg, const char* addr, const char* event) {
    auto* h = static_cast<Handler*>(arg);
    if (h == nullptr) return true;
    bool ok = interp_callf(h->module, h->function, {addr, event});
    if (string_view(event) == RFC_EV_LOST || string_view(event) == RFC_EV_DROPPED) forget(h);
    return ok;
}

// A malformed handler starts nothing and gives 1, the result of a failed
// handshake.
std::int32_t Trfc_rfc_connect_esd_engine(const char* start, const char* daemon, const char* user,
                                         const char* password, const char* database,
                                         const char* log, string_view handler) {
    Handler* h = nullptr;
    if (!handler.empty()) {
        Handler parsed;
        if (!split_handler(handler, parsed)) return ESD_START_FAILED;
        h = &handlers.emplace_back(std::move(parsed));
    }
    int rc =
        Rfc_connect_esd_engine(start, daemon, user, password, database, log, &engine_callback, h);
    if (rc != ESD_START_CONNECTED) forget(h);
    return rc;
}

std::int32_t Trfc_rfc_terminate_esd(const char* addr) {
    return Rfc_terminate_esd(addr);
}

std::int32_t Trfc_rfc_send_ESD_engine_failed_msg(std::int32_t sock, string_view text) {
    return Rfc_send_ESD_engine_failed_msg(sock, text);
}

constexpr CcallEntry kEsdTable[] = {
    {"rfc:Trfc_rfc_connect_esd_engine", ccall_bind<&Trfc_rfc_connect_esd_engine>()},
    {"rfc:Trfc_rfc_terminate_esd", ccall_bind<&Trfc_rfc_terminate_esd>()},
    {"rfc:Trfc_rfc_send_ESD_engine_failed_msg", ccall_bind<&Trfc_rfc_send_ESD_engine_failed_msg>()},
};

}  // namespace

void bindings_register_esd() {
    static bool done = false;
    if (done) return;
    done = true;
    ccall_add_table(kEsdTable);
}
