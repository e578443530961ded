// The router client and the message posts.
#include "crfc/router.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/path.h"
#include "crfc/crfc.h"
#include "crfc/rfcframe.h"

namespace {

constexpr std::size_t kMaxPairs = 513;    // pairs of one process
constexpr std::size_t kMaxRecords = 513;  // records of one query
constexpr std::size_t kMaxAllPairs = 51201;

std::string g_addr;
bool g_registered = false;

bool have_address() {
    if (g_addr.empty()) g_addr = Router_ReadAddress();
    return !g_addr.empty();
}

// The router is reached over a connection: over UDP a call to a router that
// is not there would wait for ever.
bool ensure_connected() {
    if (!have_address()) return false;
    crfc_init();
    return crfc_connected(g_addr.c_str()) || crfc_connect(g_addr.c_str(), nullptr, nullptr);
}

std::vector<std::string_view> views(const std::vector<std::string>& list) {
    return {list.begin(), list.end()};
}

bool call_bool(std::string_view function, std::initializer_list<CrfcArg> args) {
    if (!ensure_connected()) return false;
    std::int32_t answer = 0;
    return crfc_call_by_name(g_addr.c_str(), CrfcResult::integral(BT_BOOLEAN, &answer), "router",
                             function, args, 0) &&
           answer != 0;
}

bool call_list(std::string_view function, std::initializer_list<CrfcArg> args,
               std::vector<std::string>* out) {
    if (!ensure_connected()) return false;
    return crfc_call_by_name(g_addr.c_str(), CrfcResult::strings(out), "router", function, args, 0);
}

bool register_new(const ROUTER_ATTRS& attrs) {
    auto list = Router_AttrList(attrs);
    auto v = views(list);
    return call_bool("register_new", {CrfcArg::strings(v), CrfcArg::string(Rfc_self_addr())});
}

}  // namespace

std::vector<std::string> Router_AttrList(const ROUTER_ATTRS& attrs) {
    std::vector<std::string> list;
    for (const auto& [k, v] : attrs.extra) {
        list.push_back(k);
        list.push_back(v);
    }
    const std::pair<const char*, const std::optional<std::string>*> fixed[] = {
        {"process", &attrs.process}, {"user", &attrs.user}, {"pid", &attrs.pid}};
    for (const auto& [key, value] : fixed)
        if (*value) {
            list.emplace_back(key);
            list.push_back(**value);
        }
    return list;
}

std::optional<RouterPairs> Router_SplitPairs(const std::vector<std::string>& list, std::size_t from,
                                             std::size_t to) {
    to = std::min(to, list.size());
    if ((to - from) % 2 != 0 || (to - from) / 2 > kMaxAllPairs) return std::nullopt;
    RouterPairs pairs;
    pairs.reserve((to - from) / 2);
    for (std::size_t i = from; i < to; i += 2) pairs.emplace_back(list[i], list[i + 1]);
    return pairs;
}

std::optional<std::vector<RouterPairs>> Router_SplitRecords(const std::vector<std::string>& list) {
    std::vector<RouterPairs> records;
    std::size_t start = 0, total = 0;
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size() && list[i] != "== next ==") continue;
        if (i > start || i < list.size()) {
            auto pairs = Router_SplitPairs(list, start, i);
            if (!pairs) return std::nullopt;
            total += pairs->size();
            records.push_back(std::move(*pairs));
        }
        start = i + 1;
    }
    if (records.size() > kMaxRecords || total > kMaxAllPairs) return std::nullopt;
    return records;
}

std::string Router_ReadAddress() {
    const char* home = std::getenv("KIV_HOME");
    if (!home) {
        std::printf("Unknown KIV_HOME environment variable.\n");
        std::fflush(stdout);
        return {};
    }
    std::string path = Path_Join(Path_Join(home, "etc"), "_router.adr");
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) {
        std::printf("Cannot open router address file: %s\n", path.c_str());
        std::fflush(stdout);
        return {};
    }
    char buf[257];
    std::size_t n = std::fread(buf, 1, 256, f);
    std::fclose(f);
    std::string text(buf, n);
    std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return {};
    std::size_t end = text.find_first_of(" \t\r\n", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

const std::string& Router_GetAddress() {
    have_address();
    return g_addr;
}

bool Router_IsConnected() {
    return !g_addr.empty() && crfc_connected(g_addr.c_str());
}

bool tqcrfc_init(const ROUTER_ATTRS* attrs) {
    if (g_registered) return true;
    if (!crfc_init() || Rfc_self_addr().empty()) {
        std::printf("Cannot initialize crfc lib !!\n");
        std::fflush(stdout);
        return false;
    }
    g_addr = Router_ReadAddress();
    if (!attrs || !attrs->process) return true;
    if (g_addr.empty() || !crfc_connect(g_addr.c_str(), nullptr, nullptr)) return false;
    g_registered = register_new(*attrs);
    return g_registered;
}

bool Router_Connect(const ROUTER_ATTRS* attrs) {
    crfc_init();
    g_addr = Router_ReadAddress();
    if (g_addr.empty() || !crfc_connect(g_addr.c_str(), nullptr, nullptr)) return false;
    return !attrs || register_new(*attrs);
}

void Router_Disconnect() {
    if (!g_addr.empty()) crfc_free_conn(g_addr.c_str());
}

bool Router_Register(const ROUTER_ATTRS& attrs) {
    return register_new(attrs);
}

std::optional<std::vector<std::string>> Router_Locate(const ROUTER_ATTRS& attrs) {
    auto list = Router_AttrList(attrs);
    auto v = views(list);
    std::vector<std::string> out;
    if (!call_list("locate_new", {CrfcArg::strings(v)}, &out)) return std::nullopt;
    return out;
}

std::optional<RouterPairs> Router_Attributes(const char* addr) {
    std::vector<std::string> out;
    if (!call_list("attributes_new", {CrfcArg::string(addr)}, &out)) return std::nullopt;
    auto pairs = Router_SplitPairs(out);
    if (!pairs || pairs->size() > kMaxPairs) return std::nullopt;
    return pairs;
}

std::optional<std::vector<RouterPairs>> Router_QueryAll(const ROUTER_ATTRS& attrs) {
    auto list = Router_AttrList(attrs);
    auto v = views(list);
    std::vector<std::string> out;
    if (!call_list("query_all_new", {CrfcArg::strings(v)}, &out)) return std::nullopt;
    return Router_SplitRecords(out);
}

bool Router_AddAttrs(const ROUTER_ATTRS& attrs) {
    auto list = Router_AttrList(attrs);
    auto v = views(list);
    return call_bool("add_new_attrs_new", {CrfcArg::strings(v), CrfcArg::string(Rfc_self_addr())});
}

bool Router_DeleteAttrs(const std::vector<std::string>& keys) {
    auto v = views(keys);
    return call_bool("delete_attrs", {CrfcArg::strings(v), CrfcArg::string(Rfc_self_addr())});
}

bool Router_VerifyTrustedClientToken(const char* text, const char* user, const char* token) {
    if (!token || std::strncmp(token, "TrustedClient:", 14) != 0) return false;
    return call_bool("verify_trusted_client_token",
                     {CrfcArg::string(text), CrfcArg::string(user), CrfcArg::string(token)});
}

bool tqcrfc_check_router(int timeout) {
    std::int64_t start = std::time(nullptr);
    while (Router_IsConnected()) {
        crfc_event_loop(timeout < 0 ? RFC_NOWAIT : timeout);
        if (timeout < 0) break;
        if (timeout > 0 && std::time(nullptr) - start >= timeout) break;
    }
    return Router_IsConnected();
}

namespace {

// The posts connect for the call when the process is not connected, and
// disconnect again afterwards.
template <class F>
bool with_router(F call) {
    if (!tqcrfc_init(nullptr) || !have_address()) return false;
    bool was_connected = Router_IsConnected();
    if (!was_connected && !crfc_connect(g_addr.c_str(), nullptr, nullptr)) return false;
    bool ok = call();
    if (!was_connected) Router_Disconnect();
    return ok;
}

}  // namespace

bool posts_post_message(const char* name, const char* text, int mode) {
    return with_router([&] {
        return call_bool("post_message",
                         {CrfcArg::string(name), CrfcArg::string(text), CrfcArg::integer(mode)});
    });
}

std::optional<std::string> posts_get_message(const char* name, int mode) {
    std::string out;
    bool ok = with_router([&] {
        return crfc_call_by_name(g_addr.c_str(), CrfcResult::string(&out), "router", "get_message",
                                 {CrfcArg::string(name), CrfcArg::integer(mode)}, 0);
    });
    if (!ok) return std::nullopt;
    return out;
}

bool posts_del_message(const char* name, int mode) {
    return with_router([&] {
        return call_bool("del_message", {CrfcArg::string(name), CrfcArg::integer(mode)});
    });
}
