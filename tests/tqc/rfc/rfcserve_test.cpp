// Remote calls served by kiv_tqi processes running compiled Taqen modules:
// calls from this process and from Taqen code, refused and malformed
// requests, and a signal delivered to a Taqen callback.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crfc/crfc.h"
#include "crfc/rfc.h"
#include "testkit.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"
#include "util/mtx.h"

extern char** environ;

namespace {

#if defined(KIV_TQI) && defined(KIV_TQC)

constexpr const char* kServer = R"TQ(// Serves remote calls until it is stopped.
module srv;

cfunc integer rfc_init(integer port, integer flags, integer limit) = "rfc:Trfc_rfc_init";
cfunc integer listen(integer port, string handler) = "rfc:Trfc_listen";
cfunc string self_addr() = "rfc:Trfc_self_addr";
cfunc integer event_loop(integer timeout) = "rfc:Trfc_event_loop";
cfunc integer write_file(string path, string text) = "tqcio:Tqcio_write_file";
cfunc void signal_notify(integer sig, string mod, string fn) = "tqclib:Tqclib_signal_notify";
cfunc integer exec_system2(string command) = "tqclib:Tqclib_exec_system2";

private string dir = "";

public function integer serve(string d) {
    dir = d;
    if (rfc_init(0, 0, 10) != 1 || listen(0, "") != 1) {
        return 2;
    }
    signal_notify(31, "srv", "on_signal");
    write_file(d + "/addr", self_addr());
    while (1 == 1) {
        event_loop(0);
    }
    return 0;
}

public function integer add(integer a, integer b) {
    return a + b;
}

// A text made in the call, kept in locals and in module data that outlives it.
private string last = "";

public function string greet(string who) {
    string head = "hello ";
    string text = head + who;
    last = text;
    return text;
}

public function generic note(string who) {
    if (last != "hello " + who) {
        return false;
    }
    return last;
}

// Runs a command and waits for it: the wait status.
public function integer wait_child(string command) {
    return exec_system2(command);
}

// Public, yet initialisation is never a service a peer may ask for.
public function integer __INIT__() {
    return 0;
}

private function integer secret() {
    return 7;
}

public function integer on_event(integer a, integer b) {
    write_file(dir + "/event", (a * 10 + b) as string);
    return 0;
}

public function integer on_signal(integer a, integer b) {
    write_file(dir + "/signal", "got");
    return 0;
}
)TQ";

constexpr const char* kClient = R"TQ(// Calls the server's add through a remote call.
module cli;

cfunc integer rfc_init(integer port, integer flags, integer limit) = "rfc:Trfc_rfc_init";
cfunc integer rfc_connect(string addr, string handler) = "rfc:Trfc_rfc_connect";
cfunc integer send_event(string target, string mod, string fn, generic a, generic b) = "rfc:Trfc_call_by_name";
remote function integer add(integer a, integer b) = "srv:add";

// Over a connection: a datagram's sender is a stranger to the server.
public function integer main(string peer) {
    if (rfc_init(0, 0, 10) != 1 || rfc_connect(peer, "") != 1) {
        return 2;
    }
    integer n = add@{peer, 20}(2, 3);
    if (n != 5) {
        return 3;
    }
    generic first = 4;
    generic second = 2;
    if (send_event(peer, "srv", "on_event", first, second) != 1) {
        return 4;
    }
    return 0;
}
)TQ";

pid_t spawn(std::vector<std::string> args, const testkit::TempDir& dir, const std::string& tag) {
    std::string out = dir.sub(tag + ".out"), err = dir.sub(tag + ".err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls until cond holds or the child ends; false on the latter or after a
// generous bound, so that a broken server fails the test rather than hangs.
template <class Cond>
bool wait_for(pid_t child, Cond cond) {
    for (int i = 0; i < 3000; ++i) {
        if (cond()) return true;
        int status = 0;
        if (child > 0 && waitpid(child, &status, WNOHANG) == child) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string read(const std::string& path) {
    return testkit::read_file(path);
}

// One serving kiv_tqi for the whole suite; stopped at the end.
class RfcServe : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testkit::TempDir;
        std::string srv = dir_->sub("srv.tqo"), cli = dir_->sub("cli.tqo");
        std::ofstream(dir_->sub("srv.tq")) << kServer;
        std::ofstream(dir_->sub("cli.tq")) << kClient;
        for (auto [src, obj] : {std::pair{dir_->sub("srv.tq"), srv}, {dir_->sub("cli.tq"), cli}}) {
            pid_t c = spawn({KIV_TQC, "-o", obj, src}, *dir_, "tqc");
            ASSERT_EQ(wait_exit(c), 0) << read(dir_->sub("tqc.err"));
        }
        server_ = spawn({KIV_TQI, "-l", srv, "srv", "serve", dir_->path()}, *dir_, "srv");
        ASSERT_GT(server_, 0);
        ASSERT_TRUE(wait_for(server_, [] { return !read(dir_->sub("addr")).empty(); }))
            << read(dir_->sub("srv.err"));
        addr_ = read(dir_->sub("addr"));
        ASSERT_TRUE(Rfc_init(0, 0, 10));
        // The server serves its own user over connections only.
        ASSERT_TRUE(Rfc_connect(addr_.c_str(), nullptr, nullptr));
    }
    static void TearDownTestSuite() {
        if (server_ > 0) {
            // Faults found by the sanitizers while serving land here.
            EXPECT_EQ(read(dir_->sub("srv.err")).find("Sanitizer"), std::string::npos)
                << read(dir_->sub("srv.err"));
            kill(server_, SIGKILL);
            waitpid(server_, nullptr, 0);
        }
        delete dir_;
    }

    // Calls srv:function with integer arguments; the reply as it came.
    static RfcReply call(std::string_view function, std::vector<int> args, int result_type,
                         MTXID mtx, bool no_result = false) {
        std::vector<DVAL> cells;
        for (int a : args) cells.push_back(dval_scalar(BT_INTEGER, a));
        return call_with(function, cells, result_type, mtx, no_result);
    }
    // As call, with the cells as the arguments.
    static RfcReply call_with(std::string_view function, const std::vector<DVAL>& args,
                              int result_type, MTXID mtx, bool no_result = false) {
        std::string payload = Rfc_make_call_header(no_result, result_type, "srv", function).value();
        for (const DVAL& a : args) payload += dstr_view(dutl_dval2raw(mtx, nullptr, &a));
        RfcReply r;
        EXPECT_TRUE(Rfc_call(mtx, addr_.c_str(), 20, payload, &r));
        return r;
    }
    // The text a reply holds; "" when it holds none.
    static std::string text_of(const RfcReply& r, MTXID mtx) {
        DVAL out{};
        if (r.kind != RfcReplyKind::Value ||
            dutl_raw2dval(mtx, {r.data, static_cast<size_t>(r.length)}, &out) == nullptr ||
            dval_get_gnrcbt(&out) != BT_STRING)
            return "";
        return dstr_getstr(&out);
    }

    static inline testkit::TempDir* dir_ = nullptr;
    static inline pid_t server_ = -1;
    static inline std::string addr_;
};

TEST_F(RfcServe, PublicFunctionReturnsItsResult) {
    MtxScope mtx(MTX_OPEN());
    RfcReply r = call("add", {2, 40}, BT_INTEGER, mtx.id());
    ASSERT_EQ(r.kind, RfcReplyKind::Value);
    DVAL out{};
    ASSERT_NE(dutl_raw2dval(mtx.id(), {r.data, static_cast<size_t>(r.length)}, &out), nullptr);
    EXPECT_EQ(dval_get_gnrcbt(&out), BT_INTEGER);
    EXPECT_EQ(out.ptrval.ival, 42);

    // A generic result comes back with its marker set.
    r = call("add", {1, 1}, BT_GENERIC, mtx.id());
    ASSERT_EQ(r.kind, RfcReplyKind::Value);
    ASSERT_NE(dutl_raw2dval(mtx.id(), {r.data, static_cast<size_t>(r.length)}, &out), nullptr);
    EXPECT_TRUE(dval_is_generic(&out));
    EXPECT_EQ(out.ptrval.ival, 2);
}

// A served call's texts live in its request's memory until the reply is
// out: what it returns comes back whole, and what it kept in module data
// holds after the request is gone, call after call.
TEST_F(RfcServe, TextsMadeInACallOutliveItWhereTheyAreKept) {
    MtxScope mtx(MTX_OPEN());
    auto text = [&](const char* t) {
        DVAL cell{};
        EXPECT_TRUE(dstr_new_value(mtx.id(), &cell, t));
        return cell;
    };
    for (const char* who : {"ann", "bob"}) {
        EXPECT_EQ(text_of(call_with("greet", {text(who)}, BT_STRING, mtx.id()), mtx.id()),
                  std::string("hello ") + who);
        for (int again = 0; again < 2; ++again)
            EXPECT_EQ(text_of(call_with("note", {text(who)}, BT_STRING, mtx.id()), mtx.id()),
                      std::string("hello ") + who);
    }
    // Not the latest: a generic false asked for as a text is no result.
    EXPECT_EQ(call_with("note", {text("ann")}, BT_STRING, mtx.id()).kind, RfcReplyKind::Empty);
}

// Requests that cannot be served are answered without a payload, and the
// server goes on serving.
TEST_F(RfcServe, RefusedAndMalformedRequestsGetEmptyReplies) {
    MtxScope mtx(MTX_OPEN());
    const struct {
        const char* function;
        std::vector<int> args;
        int result_type;
    } cases[] = {
        {"__INIT__", {}, BT_INTEGER},  // initialisation is not a service
        {"secret", {}, BT_INTEGER},    // private
        {"nothing", {}, BT_INTEGER},   // absent
        {"add", {1}, BT_INTEGER},      // too few arguments
        {"add", {1, 2, 3}, BT_INTEGER},
        {"add", {1, 2}, BT_STRING},  // another result type than the function's
    };
    for (const auto& c : cases) {
        RfcReply r = call(c.function, c.args, c.result_type, mtx.id());
        EXPECT_EQ(r.kind, RfcReplyKind::Empty) << c.function << " " << c.args.size();
        RfcReply ok = call("add", {3, 4}, BT_INTEGER, mtx.id());
        EXPECT_EQ(ok.kind, RfcReplyKind::Value) << "after " << c.function;
    }
    std::string out = read(dir_->sub("srv.out"));
    EXPECT_NE(out.find("Function not found: srv:__INIT__."), std::string::npos) << out;
    EXPECT_NE(out.find("Function not found: srv:secret."), std::string::npos) << out;

    // A module the server does not have, and the attribute modules.
    for (const char* module : {"nomod", "attr:1"}) {
        std::string payload = Rfc_make_call_header(false, BT_INTEGER, module, "f").value();
        RfcReply r;
        ASSERT_TRUE(Rfc_call(mtx.id(), addr_.c_str(), 20, payload, &r));
        EXPECT_EQ(r.kind, RfcReplyKind::Empty) << module;
    }
    // A header without its last comma: the layer refuses it, the server lives.
    RfcReply r;
    Rfc_call(mtx.id(), addr_.c_str(), RFC_NOWAIT, "00a1srv,add", &r);
    EXPECT_EQ(call("add", {1, 2}, BT_INTEGER, mtx.id()).kind, RfcReplyKind::Value);
}

TEST_F(RfcServe, TaqenRemoteCallAndEventReachTheServer) {
    pid_t c = spawn({KIV_TQI, "-l", dir_->sub("cli.tqo"), "cli", "main", addr_}, *dir_, "cli");
    EXPECT_EQ(wait_exit(c), 0) << read(dir_->sub("cli.err")) << read(dir_->sub("cli.out"));
    // The one-way event runs when the server next serves.
    EXPECT_TRUE(wait_for(server_, [] { return read(dir_->sub("event")) == "42"; }))
        << read(dir_->sub("srv.out"));
}

// A process that waits for its child serves calls meanwhile: here the
// child's own call back into it.
TEST_F(RfcServe, WaitingForAChildServesItsCalls) {
    std::string command =
        std::string(KIV_TQI) + " -l " + dir_->sub("cli.tqo") + " cli main " + addr_;
    std::int32_t status = -1;
    ASSERT_TRUE(crfc_call_by_name(addr_.c_str(), CrfcResult::integral(BT_INTEGER, &status), "srv",
                                  "wait_child", {CrfcArg::string(command)}, 60));
    EXPECT_EQ(status, 0) << read(dir_->sub("srv.out"));
}

TEST_F(RfcServe, SignalRunsTheTaqenCallback) {
    ASSERT_EQ(kill(server_, SIGUSR2), 0);
    EXPECT_TRUE(wait_for(server_, [] { return read(dir_->sub("signal")) == "got"; }))
        << read(dir_->sub("srv.err"));
}

#endif

}  // namespace
