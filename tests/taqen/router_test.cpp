// The router daemon as its callers see it: started in a private home,
// called through the C router client, stopped by a call or a signal, and
// killed and restarted with its posts kept.
#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "crfc/crfc.h"
#include "crfc/router.h"
#include "daemon_fixture.h"
#include "emi/emi.h"

namespace {

using daemon_fixture::Child;
using daemon_fixture::eventually;
using daemon_fixture::exists;
using daemon_fixture::Home;

ROUTER_ATTRS attrs(const char* process, RouterPairs extra = {}) {
    ROUTER_ATTRS a;
    a.process = process;
    a.user = "tester";
    a.pid = "42";
    a.extra = std::move(extra);
    return a;
}

// Over a connection: a call that waits without limit needs one to see the
// router go.
bool stop_router() {
    const char* addr = Router_GetAddress().c_str();
    if (!crfc_connected(addr) && !crfc_connect(addr, nullptr, nullptr)) return false;
    return crfc_call_by_name(Router_GetAddress().c_str(), CrfcResult::none(), "router",
                             "router_stop", {}, 0);
}

TEST(Router, PublishesItsAddressRegistersItselfAndStopsOnRequest) {
    Home home;
    auto router = home.start_router();
    std::string published = testkit::read_file(home.address_file());
    ASSERT_TRUE(tqcrfc_init(nullptr));
    EXPECT_EQ(published, Router_GetAddress() + "\n");

    ROUTER_ATTRS mine;
    mine.process = "router";
    auto records = Router_QueryAll(mine);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    // The router names the maker of every record itself, from the socket.
    RouterPairs want = {{"process", "router"},
                        {"user", (*records)[0][1].second},
                        {"pid", std::to_string(router->pid())},
                        {"registered_by", (*records)[0][1].second}};
    EXPECT_EQ((*records)[0], want);

    EXPECT_TRUE(stop_router());
    EXPECT_EQ(router->wait_exit(), 0);
    EXPECT_FALSE(exists(home.address_file()));
}

TEST(Router, TerminationSignalStopsItAndWithdrawsTheAddress) {
    Home home;
    auto router = home.start_router();
    router->signal(SIGTERM);
    EXPECT_EQ(router->wait_exit(), 0);
    EXPECT_FALSE(exists(home.address_file()));
}

TEST(Router, RegistrationsAreReplacedChangedAndQueried) {
    Home home;
    auto router = home.start_router();
    ROUTER_ATTRS first = attrs("tool", {{"colour", "red"}, {"size", "2"}});
    ASSERT_TRUE(Router_Connect(&first));
    const std::string self = crfc_self_addr();

    auto pairs = Router_Attributes(self.c_str());
    ASSERT_TRUE(pairs);
    // The claimed user is the caller's word; "registered_by" is the router's.
    const std::string me = getpwuid(geteuid())->pw_name;
    RouterPairs want = {{"colour", "red"},  {"size", "2"}, {"process", "tool"},
                        {"user", "tester"}, {"pid", "42"}, {"registered_by", me}};
    EXPECT_EQ(*pairs, want);
    ROUTER_ATTRS red;
    red.extra = {{"colour", "red"}};
    EXPECT_EQ(Router_Locate(red), std::vector<std::string>{self});

    // Registering again replaces the record as a whole.
    ASSERT_TRUE(Router_Register(attrs("tool", {{"colour", "blue"}})));
    EXPECT_EQ(Router_Locate(red), std::vector<std::string>{});

    ROUTER_ATTRS change;
    change.extra = {{"colour", "green"}, {"shape", "round"}};
    ASSERT_TRUE(Router_AddAttrs(change));
    ASSERT_TRUE(Router_DeleteAttrs({"user", "pid", "registered_by"}));
    // Nobody changes or removes the maker's name.
    change.extra = {{"registered_by", "somebody"}};
    ASSERT_TRUE(Router_AddAttrs(change));
    want = {{"colour", "green"}, {"process", "tool"}, {"registered_by", me}, {"shape", "round"}};
    EXPECT_EQ(Router_Attributes(self.c_str()), want);

    // Every record, the router's own included, with the separator between.
    auto all = Router_QueryAll(ROUTER_ATTRS{});
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_TRUE(std::count(all->begin(), all->end(), want) == 1);

    // A lost connection takes the registration with it.
    Router_Disconnect();
    ROUTER_ATTRS tool;
    tool.process = "tool";
    EXPECT_TRUE(eventually([&] {
        auto found = Router_Locate(tool);
        return found && found->empty();
    }));
}

TEST(Router, PostsSurviveARestartAndAKill) {
    Home home;
    auto router = home.start_router();
    ASSERT_TRUE(posts_post_message("setting", "one two", 3));
    ASSERT_TRUE(posts_post_message("empty", "", 3));
    // The mode is the caller's business, not a namespace.
    EXPECT_EQ(posts_get_message("setting", 1), "one two");
    EXPECT_EQ(posts_get_message("empty", 1), "");
    EXPECT_EQ(posts_get_message("missing", 1), std::nullopt);
    ASSERT_TRUE(posts_post_message("gone", "x", 3));
    EXPECT_TRUE(posts_del_message("gone", 1));
    EXPECT_FALSE(posts_del_message("gone", 1));

    struct stat st {};
    ASSERT_EQ(stat(home.posts_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string old = Router_GetAddress();
    router->signal(SIGKILL);
    router->wait_exit();
    crfc_free_conn(old.c_str());
    router = home.start_router("router2.log");
    ASSERT_TRUE(Router_Connect(nullptr));
    EXPECT_EQ(posts_get_message("setting", 1), "one two");
    EXPECT_EQ(posts_get_message("empty", 1), "");
    EXPECT_EQ(posts_get_message("gone", 1), std::nullopt);
    EXPECT_TRUE(stop_router());
    EXPECT_EQ(router->wait_exit(), 0);
}

// The router holds at most 10,000 posts: a full store takes no new one but
// still takes changes, and takes a new one again once one is gone.
TEST(Router, AFullPostStoreTakesChangesButNoNewPost) {
    Home home;
    std::string store = "KIVPOSTS 2\n";
    for (int i = 0; i < 10000; ++i) {
        std::string name = "p" + std::to_string(i);
        store += std::to_string(name.size()) + " 1 0\n" + name + "x\n";
    }
    testkit::write_file(home.posts_file(), store);
    auto router = home.start_router();
    EXPECT_FALSE(posts_post_message("one_more", "y", 3));
    EXPECT_TRUE(posts_post_message("p0", "changed", 3));
    EXPECT_EQ(posts_get_message("p9999", 1), "x");
    EXPECT_TRUE(posts_del_message("p1", 1));
    EXPECT_TRUE(posts_post_message("one_more", "y", 3));
    EXPECT_TRUE(stop_router());
    EXPECT_EQ(router->wait_exit(), 0);
}

TEST(Router, DamagedPostStoreKeepsWhatPrecedesTheDamage) {
    Home home;
    testkit::write_file(home.posts_file(), "KIVPOSTS 1\n1 2\nabc\n7 99\nshort");
    auto router = home.start_router();
    EXPECT_EQ(posts_get_message("a", 1), "bc");
    EXPECT_TRUE(exists(home.posts_file() + ".damaged"));
    EXPECT_TRUE(stop_router());
    EXPECT_EQ(router->wait_exit(), 0);
}

// Failed requests are answered empty and the router goes on serving.
TEST(Router, FailedRequestsNeverEndItsLoop) {
    Home home;
    auto router = home.start_router();
    ASSERT_TRUE(tqcrfc_init(nullptr));
    ASSERT_TRUE(Router_Connect(nullptr));
    const char* addr = Router_GetAddress().c_str();
    std::int32_t answer = 0;
    std::vector<std::string> list;
    // Wrong argument kinds, an unknown function, a result of another type.
    EXPECT_FALSE(crfc_call_by_name(addr, CrfcResult::integral(BT_BOOLEAN, &answer), "router",
                                   "register_new", {CrfcArg::integer(1), CrfcArg::integer(2)}, 0));
    EXPECT_FALSE(crfc_call_by_name(addr, CrfcResult::integral(BT_BOOLEAN, &answer), "router",
                                   "no_such_function", {}, 0));
    EXPECT_FALSE(crfc_call_by_name(addr, CrfcResult::strings(&list), "router",
                                   "get_default_server_port", {}, 0));
    emi_clear(0);
    EXPECT_TRUE(crfc_call_by_name(addr, CrfcResult::integral(BT_INTEGER, &answer), "router",
                                  "get_default_server_port", {}, 0));
    EXPECT_EQ(answer, -1);  // the home configures no web server
    EXPECT_TRUE(router->running() && !router->ended());
    EXPECT_TRUE(stop_router());
    EXPECT_EQ(router->wait_exit(), 0);
}

TEST(Router, TrustedClientTokensAreBoundToTheirUser) {
    Home home;
    auto router = home.start_router();
    ASSERT_TRUE(Router_Connect(nullptr));
    std::string me = getpwuid(geteuid())->pw_name;
    std::string token;
    ASSERT_TRUE(crfc_call_by_name(Router_GetAddress().c_str(), CrfcResult::string(&token), "router",
                                  "create_trusted_client_token",
                                  {CrfcArg::string("host"), CrfcArg::string(me)}, 0));
    ASSERT_TRUE(token.starts_with("TrustedClient:")) << token;
    EXPECT_TRUE(Router_VerifyTrustedClientToken("host", me.c_str(), token.c_str()));
    EXPECT_FALSE(Router_VerifyTrustedClientToken("host", "someone_else", token.c_str()));
    EXPECT_FALSE(Router_VerifyTrustedClientToken("host", me.c_str(), "TrustedClient:made-up"));
}

}  // namespace
