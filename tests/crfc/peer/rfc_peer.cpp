// A remote-call peer for the messaging tests: initialises an endpoint,
// prints its address on standard output and serves until its standard input
// closes. Module "t" holds test functions; module "router" answers like a
// small router (registrations and posts kept in memory).
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "crfc/rfc.h"
#include "rfc_serve.h"
#include "tqc/value/dutl.h"

namespace {

int g_oneway = 0;
std::map<std::string, std::string> g_posts;
std::vector<std::string> g_registered;  // key, value ... of the last registration
std::string g_registered_addr;

using testkit::rfc::raw_scalar;
using testkit::rfc::raw_string;
using testkit::rfc::raw_strings;
using testkit::rfc::text_of;

std::string raw_int(int bt, int v) {
    return raw_scalar(bt, v);
}

bool serve_t(const RfcRequest& req, std::string& reply) {
    std::string_view f = req.header.function;
    if (f == "echo") {
        reply = std::string(req.header.args);
    } else if (f == "big") {  // a text of n characters
        reply = raw_string(std::string(static_cast<std::size_t>(dval_get_ival(&req.args[0])), 'x'));
    } else if (f == "add") {
        reply = raw_int(BT_INTEGER, dval_get_ival(&req.args[0]) + dval_get_ival(&req.args[1]));
    } else if (f == "fail") {
        return false;
    } else if (f == "void") {
        reply.clear();
    } else if (f == "who") {
        std::string uid = req.peer_uid ? std::to_string(*req.peer_uid) : "none";
        reply = raw_string(std::string(req.header.user) + "|" +
                           std::to_string(Rfc_get_active_privilege()) + "|" + Rfc_caller_addr() +
                           "|" + uid);
    } else if (f == "nested") {
        // Calls back whoever called, while that caller waits for this call.
        auto header = Rfc_make_call_header(false, BT_GENERIC, "t", "echo");
        std::string payload = *header + std::string(req.header.args);
        RfcReply back;
        if (!Rfc_call(req.mtx, "caller", 0, payload, &back) || back.kind != RfcReplyKind::Value)
            return false;
        reply.assign(back.data, static_cast<std::size_t>(back.length));
    } else if (f == "oneway") {
        ++g_oneway;
    } else if (f == "count") {
        reply = raw_int(BT_INTEGER, g_oneway);
    } else if (f == "hold") {
        Rfc_event_loop(nullptr, 0, dval_get_ival(&req.args[0]));
        reply = raw_int(BT_INTEGER, 1);
    } else if (f == "exit") {
        _exit(0);
    } else if (f == "connect") {
        reply = raw_int(BT_BOOLEAN, Rfc_connect(Rfc_caller_addr().c_str(), nullptr, nullptr));
    } else {
        return false;
    }
    return true;
}

bool serve_router(const RfcRequest& req, std::string& reply) {
    std::string_view f = req.header.function;
    if (f == "register_new" || f == "add_new_attrs_new") {
        g_registered = dutl_dval2strv(&req.args[0]);
        g_registered_addr = text_of(req.args[1]);
        reply = raw_int(BT_BOOLEAN, 1);
    } else if (f == "locate_new") {
        reply = raw_strings({g_registered_addr});
    } else if (f == "attributes_new") {
        reply = raw_strings(g_registered);
    } else if (f == "query_all_new") {
        reply = raw_strings({"key1", "value1", "== next ==", "key2", "value2"});
    } else if (f == "post_message") {
        g_posts[text_of(req.args[0])] = text_of(req.args[1]);
        reply = raw_int(BT_BOOLEAN, 1);
    } else if (f == "get_message") {
        reply = raw_string(g_posts[text_of(req.args[0])]);
    } else if (f == "del_message") {
        reply = raw_int(BT_BOOLEAN, g_posts.erase(text_of(req.args[0])) ? 1 : 0);
    } else if (f == "verify_trusted_client_token") {
        reply = raw_int(BT_BOOLEAN, 1);
    } else {
        return false;
    }
    return true;
}

bool serve(const RfcRequest& req, std::string& reply) {
    if (req.header.module == "router") return serve_router(req, reply);
    return serve_t(req, reply);
}

}  // namespace

int main() {
    return testkit::rfc::serve_until_stdin_closes(serve, 4);
}
