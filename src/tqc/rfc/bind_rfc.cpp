// The rfc C-call module: Taqen code drives the remote-call layer. Most keys
// forward to one operation of the layer; the module's own part is the
// handler texts ("module:function") that the layer calls back on
// connection events and idle timeouts.
#include <array>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "crfc/rfc.h"
#include "crfc/rfcaddr.h"
#include "tqc/exec/ccall.h"
#include "tqc/exec/embed.h"
#include "tqc/rfc/bind_crypter.h"
#include "tqc/rfc/bind_esd.h"
#include "tqc/rfc/bind_rfc.h"
#include "tqc/rfc/bind_router.h"
#include "tqc/rfc/bind_svc.h"
#include "tqc/rfc/rfcserve.h"

namespace {

using std::string_view;

constexpr std::size_t HANDLER_NAME_MAX = 131;

// A handler text split into its names; both empty for the empty text.
struct Handler {
    std::string module;
    std::string function;
    bool set() const { return !module.empty() && !function.empty(); }
};

// nullopt when the text is malformed: no colon, an empty part, or a part
// longer than a name may be.
std::optional<Handler> split_handler(string_view text) {
    if (text.empty()) return Handler{};
    std::size_t colon = text.find(':');
    if (colon == string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
    Handler h{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
    if (h.module.size() > HANDLER_NAME_MAX || h.function.size() > HANDLER_NAME_MAX)
        return std::nullopt;
    return h;
}

// Runs the handler with two texts; true also when no handler is set.
bool call_handler(const Handler& h, const char* a, const char* b) {
    if (!h.set()) return true;
    return interp_callf(h.module, h.function, {a, b});
}

Handler listen_handler;
Handler timestamp_handler;

bool listen_callback(void*, const char* addr, const char* event) {
    return call_handler(listen_handler, addr, event);
}

bool timestamp_callback(void*, const char* timeout_min, const char* idle_min) {
    return call_handler(timestamp_handler, timeout_min, idle_min);
}

// The handlers of outgoing connections, each while its connection lasts:
// it goes with the connection's "lost" or "dropped" event, or when every
// connection is shut.
std::list<Handler> connection_handlers;

void forget_handler(const Handler* pair) {
    connection_handlers.remove_if([pair](const Handler& h) { return &h == pair; });
}

bool connection_callback(void* arg, const char* addr, const char* event) {
    auto* pair = static_cast<Handler*>(arg);
    if (pair == nullptr) return true;
    bool ok = call_handler(*pair, addr, event);
    if (string_view(event) == RFC_EV_LOST || string_view(event) == RFC_EV_DROPPED)
        forget_handler(pair);
    return ok;
}

std::int32_t Trfc_event_loop(std::int32_t timeout) {
    return Rfc_event_loop(nullptr, 0, timeout);
}

std::int32_t Trfc_call_by_name(const char* target, const char* module, const char* function,
                               DVAL* first, DVAL* second) {
    return interp_send_event(target, module, function, first, second);
}

std::optional<std::string> Trfc_call_by_name2(const char* target, const char* module,
                                              const char* function, DVAL* args, std::int32_t mode) {
    if (dval_get_basetype(args) != BT_GENERIC || dval_get_gnrcbt(args) != BT_ARRAY)
        return std::nullopt;
    return interp_remote_call(target, module, function, args, mode);
}

std::optional<std::string> Trfc_call_by_name2_with_priv(const char* target, const char* module,
                                                        const char* function, DVAL* args,
                                                        std::int32_t mode, std::int32_t privilege) {
    std::int32_t was = Rfc_get_active_privilege();
    Rfc_set_active_privilege(privilege);
    std::optional<std::string> result = Trfc_call_by_name2(target, module, function, args, mode);
    Rfc_set_active_privilege(was);
    return result;
}

std::string Trfc_caller_addr() {
    return Rfc_caller_addr();
}
void Trfc_set_caller(string_view addr) {
    Rfc_set_caller(addr);
}
std::string Trfc_master_addr() {
    return Rfc_master_addr();
}
void Trfc_set_master(string_view addr) {
    Rfc_set_master(addr);
}
std::string Trfc_self_addr() {
    return Rfc_self_addr();
}
void Trfc_set_perm_role(string_view role) {
    Rfc_set_perm_role(role);
}
void Trfc_set_perm_user(string_view user) {
    Rfc_set_perm_user(user);
}
std::string Trfc_host_unalias(const char* host) {
    return Rfc_host_unalias(host).value_or("");
}

std::int32_t Trfc_listen(std::int32_t port, string_view handler) {
    std::optional<Handler> h = split_handler(handler);
    if (!h) return 0;
    listen_handler = std::move(*h);
    return Rfc_listen(port, &listen_callback, nullptr);
}

std::int32_t Trfc_rfc_connect(const char* addr, string_view handler) {
    std::optional<Handler> h = split_handler(handler);
    if (!h) return 0;
    Handler* pair = nullptr;
    if (h->set()) pair = &connection_handlers.emplace_back(std::move(*h));
    if (!Rfc_connect(addr, &connection_callback, pair)) {
        forget_handler(pair);
        return 0;
    }
    return 1;
}

std::int32_t Trfc_rfc_init(std::int32_t port, std::int32_t flags, std::int32_t limit) {
    return Rfc_init(port, flags, limit);
}
std::int32_t Trfc_rfc_init1(const char* addr, std::int32_t flags, std::int32_t limit) {
    return Rfc_init1(addr, flags, limit);
}
std::int32_t Trfc_rfc_connected(const char* addr) {
    return Rfc_connected(addr);
}
std::int32_t Trfc_rfc_free_conn(const char* addr) {
    return free_conn(addr);
}
void Trfc_rfc_free_all_conns() {
    rfc_shutdown_all();
    connection_handlers.clear();
}

void Trfc_set_timestamp(string_view module, string_view function, std::int32_t seconds) {
    timestamp_handler = {std::string(module.substr(0, HANDLER_NAME_MAX)),
                         std::string(function.substr(0, HANDLER_NAME_MAX))};
    Rfc_set_timestamp(&timestamp_callback, nullptr, seconds);
}
void Trfc_unset_timestamp() {
    Rfc_clear_timeout();
}
std::int32_t Trfc_set_timeout(std::int32_t seconds) {
    Rfc_set_timeout(seconds);
    return 1;
}
std::int32_t Trfc_get_timeout() {
    return Rfc_get_timeout();
}
std::string Trfc_hostaddr_from_name(const char* host) {
    return Rfc_hostaddr_from_name(host);
}
std::int32_t Trfc_get_addr_port(string_view addr) {
    return Rfc_get_addr_port(addr);
}
std::int32_t Trfc_addrs_equal(const char* a, const char* b) {
    return Rfc_addrs_equal(a, b);
}
std::int32_t Trfc_get_active_privilege() {
    return Rfc_get_active_privilege();
}
// The messaging layer keeps the trace as a switch; the level a script set
// is remembered here, so that the next call can hand it back.
std::int32_t Trfc_set_Rfc_dump(std::int32_t level) {
    static std::int32_t set_level = 1;  // what a switch turned on elsewhere counts as
    std::int32_t before = Rfc_get_dump() ? set_level : 0;
    Rfc_set_dump(level != 0);
    if (level != 0) set_level = level;
    return before;
}

constexpr CcallEntry kRfcTable[] = {
    {"rfc:Trfc_event_loop", ccall_bind<&Trfc_event_loop>()},
    {"rfc:Trfc_call_by_name", ccall_bind<&Trfc_call_by_name>()},
    {"rfc:Trfc_call_by_name2", ccall_bind<&Trfc_call_by_name2>()},
    {"rfc:Trfc_call_by_name2_with_priv", ccall_bind<&Trfc_call_by_name2_with_priv>()},
    {"rfc:Trfc_caller_addr", ccall_bind<&Trfc_caller_addr>()},
    {"rfc:Trfc_set_caller", ccall_bind<&Trfc_set_caller>()},
    {"rfc:Trfc_master_addr", ccall_bind<&Trfc_master_addr>()},
    {"rfc:Trfc_set_master", ccall_bind<&Trfc_set_master>()},
    {"rfc:Trfc_self_addr", ccall_bind<&Trfc_self_addr>()},
    {"rfc:Trfc_set_perm_role", ccall_bind<&Trfc_set_perm_role>()},
    {"rfc:Trfc_set_perm_user", ccall_bind<&Trfc_set_perm_user>()},
    {"rfc:Trfc_host_name", ccall_bind<&Rfc_host_name>()},
    {"rfc:Trfc_host_addr", ccall_bind<&Rfc_host_addr>()},
    {"rfc:Trfc_host_unalias", ccall_bind<&Trfc_host_unalias>()},
    {"rfc:Trfc_listen", ccall_bind<&Trfc_listen>()},
    {"rfc:Trfc_rfc_connect", ccall_bind<&Trfc_rfc_connect>()},
    {"rfc:Trfc_rfc_init", ccall_bind<&Trfc_rfc_init>()},
    {"rfc:Trfc_rfc_init1", ccall_bind<&Trfc_rfc_init1>()},
    {"rfc:Trfc_rfc_connected", ccall_bind<&Trfc_rfc_connected>()},
    {"rfc:Trfc_rfc_free_conn", ccall_bind<&Trfc_rfc_free_conn>()},
    {"rfc:Trfc_rfc_free_all_conns", ccall_bind<&Trfc_rfc_free_all_conns>()},
    {"rfc:Trfc_set_timestamp", ccall_bind<&Trfc_set_timestamp>()},
    {"rfc:Trfc_unset_timestamp", ccall_bind<&Trfc_unset_timestamp>()},
    {"rfc:Trfc_set_timeout", ccall_bind<&Trfc_set_timeout>()},
    {"rfc:Trfc_get_timeout", ccall_bind<&Trfc_get_timeout>()},
    {"rfc:Trfc_hostaddr_from_name", ccall_bind<&Trfc_hostaddr_from_name>()},
    {"rfc:Trfc_get_addr_port", ccall_bind<&Trfc_get_addr_port>()},
    {"rfc:Trfc_addrs_equal", ccall_bind<&Trfc_addrs_equal>()},
    {"rfc:Trfc_get_active_privilege", ccall_bind<&Trfc_get_active_privilege>()},
    {"rfc:Trfc_set_Rfc_dump", ccall_bind<&Trfc_set_Rfc_dump>()},
};

}  // namespace

void bindings_register_rfc() {
    ccall_add_table(kRfcTable);
    bindings_register_rtr();
    bindings_register_svc();
    bindings_register_crypter();
    bindings_register_esd();
}
