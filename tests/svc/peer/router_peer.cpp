// A scripted router for the service tests: initialises an endpoint, prints
// its address on standard output and serves until its standard input
// closes. Module "router" keeps posts in memory and answers
// "get_default_server_port" with 8443.
#include <map>
#include <string>

#include "crfc/rfc.h"
#include "rfc_serve.h"

namespace {

std::map<std::string, std::string> g_posts;

using testkit::rfc::raw;
using testkit::rfc::raw_string;
using testkit::rfc::text_of;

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

}  // namespace

int main() {
    return testkit::rfc::serve_until_stdin_closes(serve, 4);
}
