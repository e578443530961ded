// The C remote-call client and the router client against a peer process
// that answers like a router.
#include <unistd.h>

#include <cmath>

#include "crfc/crfc.h"
#include "crfc/router.h"
#include "emi/emi.h"
#include "crfc_testkit.h"
#include "testkit.h"

using namespace crfctest;

namespace {

// Googletest builds a new fixture for each test, so every test talks to a peer process of its own.
// The peer member is constructed before SetUp() runs. ensure_endpoint() without an argument also
// sets the request handler to null, so a handler left by an earlier test is gone here.
class CrfcClient : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_endpoint();
        crfc_init();
    }
    Peer peer;
};

}  // namespace

TEST_F(CrfcClient, RequestBytesOfARouterCall) {
    std::string_view list[] = {"a", "b"};
    auto payload =
        crfc_encode_args(BT_BOOLEAN, "router", "post_message",
                         {CrfcArg::string("name"), CrfcArg::string("text"), CrfcArg::integer(3),
                          CrfcArg::strings(list), CrfcArg::real(0.5), CrfcArg::time(7)});
    ASSERT_TRUE(payload);
    // Reads as 0 for a result wanted, c for BT_BOOLEAN, then module, function, privilege 0 and an
    // empty user. The arguments follow with no separator between them: l4,name is a string with
    // its length, a3 the integer, m3,1L opens the list of l1,a and l1,b, k0.5 is the real and j7
    // the time. The 0 and the empty user are process-wide settings, so a test that changes them
    // has to put them back.
    EXPECT_EQ(*payload, "0crouter,post_message,0,,l4,namel4,texta3m3,1Ll1,al1,bk0.5j7");
    auto none = crfc_encode_args(BT_VOID, "t", "f", {});
    EXPECT_EQ(none->substr(0, 2), "1r");
}

// Calls made one after the other: each header says what that call was
// made with, whatever the call before it said.
TEST_F(CrfcClient, EachRequestHeaderIsItsOwnCall) {
    const std::int32_t privilege = Rfc_get_active_privilege();
    const std::string user = Rfc_get_perm_user();
    // Neighbouring rows are equal or differ in one argument, and the last row returns to the
    // first. An encoder that reused the previous header after comparing too little would fail
    // here: get_message against get_messages differs only in the last letter, ann against an only
    // in length.
    struct Call {
        int type;
        const char* module;
        const char* function;
        std::int32_t privilege;
        const char* user;
    } calls[] = {{BT_STRING, "router", "get_message", 0, ""},
                 {BT_STRING, "router", "get_message", 0, ""},
                 {BT_STRING, "router", "get_message", 5, ""},
                 {BT_STRING, "router", "get_message", 5, "ann"},
                 {BT_STRING, "router", "get_messages", 5, "ann"},
                 {BT_STRING, "routers", "get_messages", 5, "ann"},
                 {BT_INTEGER, "routers", "get_messages", 5, "ann"},
                 {BT_VOID, "routers", "get_messages", 5, "ann"},
                 {BT_VOID, "routers", "get_messages", 5, "an"},
                 {BT_STRING, "router", "get_message", 0, ""}};
    for (const Call& c : calls) {
        // crfc_encode_args() is not given privilege or user. It takes them from the process-wide
        // settings, so these must be set before the call.
        Rfc_set_active_privilege(c.privilege);
        ASSERT_TRUE(Rfc_set_perm_user(c.user));
        auto payload = crfc_encode_args(c.type, c.module, c.function, {CrfcArg::integer(1)});
        // The expected header is built from explicit arguments, independent of the process
        // settings and of the calls before.
        auto header = rfc_format_call_header(c.type == BT_VOID, c.type, c.module, c.function,
                                             c.privilege, c.user);
        ASSERT_TRUE(payload && header);
        EXPECT_EQ(*payload, *header + "a1") << c.module << " " << c.function << " " << c.user;
    }
    // The settings outlive the test, and RequestBytesOfARouterCall expects privilege 0 and no
    // user.
    Rfc_set_active_privilege(privilege);
    Rfc_set_perm_user(user);
}

TEST_F(CrfcClient, TypedResults) {
    std::int32_t sum = 0;
    EXPECT_TRUE(crfc_call_by_name(peer.c_addr(), CrfcResult::integral(BT_INTEGER, &sum), "t", "add",
                                  {CrfcArg::integer(40), CrfcArg::integer(2)}, 5));
    EXPECT_EQ(sum, 42);

    // The float travels in single precision.
    std::string text;
    double back = 0;
    EXPECT_TRUE(crfc_call_by_name(peer.c_addr(), CrfcResult::real(&back), "t", "echo",
                                  {CrfcArg::real(0.1)}, 5));
    // 0.1f widened to double is about 0.10000000149, so a comparison with plain 0.1 would fail.
    EXPECT_EQ(back, static_cast<double>(0.1f));

    // The comma inside "y,z" shows that strings are cut by their length prefix and not at commas.
    std::string_view list[] = {"x", "y,z"};
    std::vector<std::string> strings;
    EXPECT_TRUE(crfc_call_by_name(peer.c_addr(), CrfcResult::strings(&strings), "t", "echo",
                                  {CrfcArg::strings(list)}, 5));
    EXPECT_EQ(strings, (std::vector<std::string>{"x", "y,z"}));

    // A string where an integer was expected, an empty reply, a time-out.
    EXPECT_FALSE(crfc_call_by_name(peer.c_addr(), CrfcResult::integral(BT_INTEGER, &sum), "t",
                                   "echo", {CrfcArg::string("5")}, 5));
    EXPECT_FALSE(crfc_call_by_name(peer.c_addr(), CrfcResult::string(&text), "t", "fail", {}, 5));
    // The peer is asked to hold for 2 while the call waits for 1, so the time-out comes first.
    EXPECT_FALSE(crfc_call_by_name(peer.c_addr(), CrfcResult::integral(BT_INTEGER, &sum), "t",
                                   "hold", {CrfcArg::integer(2)}, 1));
    // A void result succeeds as soon as the reply is there.
    EXPECT_TRUE(crfc_call_by_name(peer.c_addr(), CrfcResult::none(), "t", "void", {}, 5));
}

TEST_F(CrfcClient, OneOffCallsGoOnlyToAProcessOfThisHostRunAsTheGivenUser) {
    std::int32_t sum = 0;
    // The user id is the one the process at the other end must run as. The peer is a child of this
    // test, so getuid() fits.
    EXPECT_EQ(crfc_call_once(peer.c_addr(), getuid(), CrfcResult::integral(BT_INTEGER, &sum), "t",
                             "add", {CrfcArg::integer(40), CrfcArg::integer(2)}),
              CrfcOnce::Answered);
    EXPECT_EQ(sum, 42);
    // The caller is the connection's own end, and the kernel names its user.
    std::string who;
    ASSERT_EQ(crfc_call_once(peer.c_addr(), getuid(), CrfcResult::string(&who), "t", "who", {}),
              CrfcOnce::Answered);
    // The reply carries the caller's address and its user id, each after a bar. The port is picked
    // at run time, so only the part before it is compared.
    EXPECT_TRUE(who.find("|127.0.0.1:") != std::string::npos) << who;
    EXPECT_TRUE(who.ends_with("|" + std::to_string(getuid()))) << who;
    // The connection stands until the peer ends it.
    EXPECT_FALSE(crfc_once_wait_end(0));

    // An empty reply is no answer.
    EXPECT_EQ(crfc_call_once(peer.c_addr(), getuid(), CrfcResult::string(&who), "t", "fail", {}),
              CrfcOnce::Failed);
    // To a process of another user nothing is sent.
    std::int32_t before = -1, after = -1;
    // Both counts come through the ordinary call path, and ASSERT_TRUE makes sure they were really
    // answered. Otherwise two untouched values of -1 would compare equal.
    ASSERT_TRUE(crfc_call_by_name(peer.c_addr(), CrfcResult::integral(BT_INTEGER, &before), "t",
                                  "count", {}, 5));
    EXPECT_EQ(crfc_call_once(peer.c_addr(), getuid() + 1, CrfcResult::none(), "t", "oneway", {}),
              CrfcOnce::Failed);
    ASSERT_TRUE(crfc_call_by_name(peer.c_addr(), CrfcResult::integral(BT_INTEGER, &after), "t",
                                  "count", {}, 5));
    // Equal counts show that the one-way call did not reach the peer, and also that asking for the
    // count does not raise it.
    EXPECT_EQ(after, before);
    // An address of another host is left to the endpoint.
    for (const char* other : {"203.0.113.9:5000:203.0.113.9", "no-such-host.invalid:5000", "", ":"})
        EXPECT_EQ(crfc_call_once(other, getuid(), CrfcResult::none(), "t", "void", {}),
                  CrfcOnce::NotThisHost)
            << other;
    // Neither the failed calls nor the NotThisHost results leave a message behind, so a caller can
    // go on to another path without clearing anything.
    EXPECT_TRUE(emi_empty(0));
    // Closing this side ends the wait as well: the same zero wait that gave false while the
    // connection stood now gives true.
    crfc_once_close();
    EXPECT_TRUE(crfc_once_wait_end(0));
}

TEST_F(CrfcClient, CallsToTheTestProcessItselfAreAnsweredEmpty) {
    // A C client serves no requests, but a request to it never ends it.
    Rfc_set_request_handler(crfc_request_handler);
    std::int32_t out = 0;
    // The request travels to the process's own endpoint and is handled while this call waits. The
    // empty reply holds no integer, so the call reports false, but it returns.
    EXPECT_FALSE(crfc_call_by_name("self", CrfcResult::integral(BT_INTEGER, &out), "t", "add",
                                   {CrfcArg::integer(1), CrfcArg::integer(2)}, 5));
    // The handler is process-wide and would otherwise serve later requests too.
    Rfc_set_request_handler(nullptr);
}

TEST_F(CrfcClient, RouterRegistrationLookUpAndPosts) {
    // Declared before the environment override, so it is destroyed after it, and KIV_HOME does not
    // name a removed directory in between.
    testkit::TempDir home;
    mkdir(home.sub("etc").c_str(), 0700);
    testkit::write_file(home.sub("etc/_router.adr"), peer.addr() + "\n");
    testkit::ScopedEnv env("KIV_HOME", home.path().c_str());

    // The file ends in a newline, which must not become part of the address.
    EXPECT_EQ(Router_ReadAddress(), peer.addr());
    ROUTER_ATTRS attrs;
    attrs.process = "kiv_seng";
    attrs.user = "alice";
    attrs.extra = {{"essport", "7000"}};
    ASSERT_TRUE(tqcrfc_init(&attrs));
    // A second call accepts null attributes because the first one has already registered the
    // process.
    EXPECT_TRUE(tqcrfc_init(nullptr));  // registered already
    EXPECT_EQ(Router_GetAddress(), peer.addr());
    EXPECT_TRUE(Router_IsConnected());

    auto found = Router_Locate(attrs);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (std::vector<std::string>{Rfc_self_addr()}));
    auto mine = Router_Attributes(Rfc_self_addr().c_str());
    ASSERT_TRUE(mine);
    // Only attributes that were filled in come back; the fields of attrs left empty are not
    // registered as empty values.
    EXPECT_EQ(*mine,
              (RouterPairs{{"essport", "7000"}, {"process", "kiv_seng"}, {"user", "alice"}}));
    auto all = Router_QueryAll(attrs);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);

    EXPECT_FALSE(Router_VerifyTrustedClientToken("x", "alice", "Bogus:1"));
    EXPECT_TRUE(Router_VerifyTrustedClientToken("x", "alice", "TrustedClient:abc"));

    EXPECT_TRUE(posts_post_message("admin", "twelve chars", 1));
    EXPECT_EQ(posts_get_message("admin", 1), "twelve chars");
    EXPECT_TRUE(posts_del_message("admin", 1));
    // The first delete removed the message stored under this name and number, so the second finds
    // nothing and says so.
    EXPECT_FALSE(posts_del_message("admin", 1));

    // Posts work without a standing connection: they connect and leave.
    Router_Disconnect();
    EXPECT_FALSE(Router_IsConnected());
    EXPECT_TRUE(posts_post_message("other", "text", 3));
    // Still not connected after a successful post: the short connection made for it must not stay
    // behind as the standing one.
    EXPECT_FALSE(Router_IsConnected());
    EXPECT_EQ(posts_get_message("other", 3), "text");
}

TEST_F(CrfcClient, RouterAddressFileAndMissingRouter) {
    testkit::TempDir home;
    mkdir(home.sub("etc").c_str(), 0700);
    testkit::ScopedEnv env("KIV_HOME", home.path().c_str());
    // The complaint goes to standard output, so the capture has to start before the address is
    // read.
    testkit::CaptureFd out(1);
    EXPECT_EQ(Router_ReadAddress(), "");
    EXPECT_NE(out.finish().find("Cannot open router address file: "), std::string::npos);

    // A router that is not there fails the call instead of waiting for ever.
    testkit::write_file(home.sub("etc/_router.adr"), "127.0.0.1:9 trailing words");
    // The address ends at the first blank; the rest of the line is ignored.
    EXPECT_EQ(Router_ReadAddress(), "127.0.0.1:9");
    // Marks the messages of the failed connect, so that they can be cleared and do not show up in
    // a later check for an empty stack.
    EmiTag tag;
    EXPECT_FALSE(Router_Connect(nullptr));
    emi_clear(tag);
}
