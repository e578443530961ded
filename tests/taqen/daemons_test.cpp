// The daemons among themselves: a Taqen peer calls the router, and the
// object registrar keeps its registration across a router restart and
// stops on request.
#include <gtest/gtest.h>

#include "crfc/crfc.h"
#include "crfc/router.h"
#include "daemon_fixture.h"

namespace {

using daemon_fixture::Child;
using daemon_fixture::eventually;
using daemon_fixture::Home;

// Runs the router, the registrar and a compiled Taqen program as child processes of a private
// home, and looks at the result through the C router client in this process. Both tests start the
// router first, which waits for its address file, and then have the client read the address anew
// before they use it. The Taqen program reports by exit code: 2 to 6 tell which step failed, 0
// that all passed. The second test instead polls the router's records to see the registrar come
// and come back.
constexpr const char* kPeer =
    R"TQ(// Registers with the router, finds itself and posts, by remote calls.
module peer;

cfunc integer rfc_init(integer port, integer flags, integer limit) = "rfc:Trfc_rfc_init";
cfunc integer rfc_connect(string addr, string handler) = "rfc:Trfc_rfc_connect";
cfunc string self_addr() = "rfc:Trfc_self_addr";
remote function boolean register_new(array of string attrs, string addr) = "router:register_new";
remote function array of string locate_new(array of string attrs) = "router:locate_new";
remote function boolean post_message(string name, string text, integer mode) =
    "router:post_message";
remote function string get_message(string name, integer mode) = "router:get_message";

public function integer main(string router) {
    if (rfc_init(0, 0, 10) != 1 || rfc_connect(router, "") != 1) {
        return 2;
    }
    array of string me = {"process", "taqen_peer"} as array of string;
    if (!register_new@{router, 20}(me, self_addr())) {
        return 3;
    }
    array of string found = locate_new@{router, 20}(me);
    if (found.size() != 1 || found[0] != self_addr()) {
        return 4;
    }
    if (!post_message@{router, 20}("from_taqen", "hi", 3)) {
        return 5;
    }
    if (get_message@{router, 20}("from_taqen", 1) != "hi") {
        return 6;
    }
    return 0;
}
)TQ";

TEST(Daemons, ATaqenPeerRegistersFindsItselfAndPosts) {
    Home home;
    auto router = home.start_router();
    testkit::write_file(home.file("peer.tq"), kPeer);
    Child compile({KIV_TQC, "-o", home.file("peer.tqo"), home.file("peer.tq")},
                  home.file("log/tqc.log"));
    ASSERT_EQ(compile.wait_exit(), 0) << testkit::read_file(home.file("log/tqc.log"));
    Router_ReadAddress();
    Child peer({KIV_TQI, "-l", home.file("peer.tqo"), "peer", "main", Router_GetAddress()},
               home.file("log/peer.log"));
    EXPECT_EQ(peer.wait_exit(), 0) << testkit::read_file(home.file("log/peer.log"));
    // The peer has ended by now, so its post is held by the router and does not go away with the
    // process that wrote it.
    EXPECT_EQ(posts_get_message("from_taqen", 1), "hi");
}

TEST(Daemons, TheObjectRegistrarRegistersAgainAfterARouterRestartAndStops) {
    Home home;
    auto router = home.start_router();
    auto objreg = home.start_objreg();
    // This home's router, not one that an earlier test of this process read.
    Router_ReadAddress();
    ASSERT_TRUE(Router_Connect(nullptr));
    ROUTER_ATTRS objregs;
    objregs.process = "objreg";
    std::vector<std::string> found;
    // start_objreg returns without waiting, so registration has to be polled for. A failed query
    // counts as nothing found, and exactly one record is required. The last successful poll leaves
    // the registrar's address in found for the calls below.
    auto registered = [&] {
        auto located = Router_Locate(objregs);
        found = located.value_or(std::vector<std::string>{});
        return found.size() == 1;
    };
    ASSERT_TRUE(eventually(registered)) << testkit::read_file(home.file("log/objreg.log"));

    // A copy, because the client reads a new address after the restart while the connection to the
    // ended router must be freed under the old one.
    std::string old = Router_GetAddress();
    router->signal(SIGTERM);
    ASSERT_EQ(router->wait_exit(), 0);
    crfc_free_conn(old.c_str());
    // A second log name keeps the first router's output, since Child truncates the file it opens.
    router = home.start_router("router2.log");
    Router_ReadAddress();
    ASSERT_TRUE(Router_Connect(nullptr));
    ASSERT_TRUE(eventually(registered)) << testkit::read_file(home.file("log/objreg.log"));

    ASSERT_TRUE(crfc_connect(found[0].c_str(), nullptr, nullptr));
    EXPECT_TRUE(
        crfc_call_by_name(found[0].c_str(), CrfcResult::none(), "objreg", "objreg_stop", {}, 0));
    // wait_exit gives -1 for a death by signal, so 0 means that the registrar ended by itself.
    EXPECT_EQ(objreg->wait_exit(), 0) << testkit::read_file(home.file("log/objreg.log"));
}

}  // namespace
