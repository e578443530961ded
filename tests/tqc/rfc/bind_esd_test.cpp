// The C-call keys of an engine start through the startup daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bind_call.h"
#include "crfc/rfc.h"
#include "emi/emi.h"
#include "platform/process.h"
#include "rfc_endpoint.h"
#include "testkit.h"
#include "tqc/exec/ccall.h"
#include "tqc/rfc/bind_esd.h"

namespace {

// The bindings' argument builder, under this file's name.
CcallArg (*const text_arg)(const std::string&) = bindtest::S;

std::int32_t run(const char* key, const std::vector<std::string>& texts) {
    bindings_register_esd();
    std::vector<CcallArg> args;
    for (const std::string& t : texts) args.push_back(text_arg(t));
    CCALLREC rec;
    rec.name = key;
    CcallFn fn = ccall_find(key);
    EXPECT_NE(fn, nullptr) << key;
    if (fn == nullptr) return -99;
    EXPECT_TRUE(fn(rec, args)) << key;
    return rec.value.i;
}

// A loopback listener; its address in the layer's form.
struct Listener {
    testkit::LoopbackListener listener{1};
    std::string addr = listener.addr();
    bool contacted() const { return listener.contacted(std::chrono::milliseconds(200)); }
};

using testkit::rfc::ensure_endpoint;

}  // namespace

TEST(BindEsd, MalformedHandlerStartsNothing) {
    ensure_endpoint();
    Listener daemon;
    for (const std::string& handler :
         std::vector<std::string>{"nocolon", ":fn", "mod:", std::string(132, 'm') + ":f"}) {
        EXPECT_EQ(run("rfc:Trfc_rfc_connect_esd_engine",
                      {"", daemon.addr, "u", "p", "/db", "log", handler}),
                  1)
            << handler;
    }
    EXPECT_FALSE(daemon.contacted());
}

TEST(BindEsd, UnreachableDaemonAndTermination) {
    ensure_endpoint();
    std::string gone;
    {
        Listener l;
        gone = l.addr;
    }
    EmiTag tag;
    EXPECT_EQ(run("rfc:Trfc_rfc_connect_esd_engine", {"", gone, "u", "p", "/db", "log", "m:f"}),
              -1);
    EXPECT_EQ(run("rfc:Trfc_rfc_terminate_esd", {gone}), 0);
    emi_clear(tag);

    Listener daemon;
    EXPECT_EQ(run("rfc:Trfc_rfc_terminate_esd", {daemon.addr}), 1);
    EXPECT_TRUE(daemon.contacted());
}
