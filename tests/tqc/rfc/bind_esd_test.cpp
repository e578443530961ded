// The C-call keys of an engine start through the startup daemon.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crfc/rfc.h"
#include "emi/emi.h"
#include "platform/process.h"
#include "testkit.h"
#include "tqc/exec/ccall.h"
#include "tqc/rfc/bind_esd.h"

namespace {

CcallArg text_arg(const std::string& s) {
    CcallArg a;
    a.kind = CK_TEXT;
    a.text = s.c_str();
    a.count = static_cast<std::int32_t>(s.size());
    return a;
}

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
    Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::string addr;
    Listener() {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ::listen(fd.get(), 1);
        socklen_t len = sizeof sa;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
        addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    }
    bool contacted() const {
        pollfd p{fd.get(), POLLIN, 0};
        return ::poll(&p, 1, 200) == 1;
    }
};

void ensure_endpoint() {
    static bool done = false;
    if (done) return;
    setenv("KIV_IP_ALT", "127.0.0.1", 1);
    ASSERT_TRUE(Rfc_init(0, 1, 4));
    ASSERT_TRUE(Rfc_listen(0, nullptr, nullptr));
    done = true;
}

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
