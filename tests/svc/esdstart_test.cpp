#include "svc/esdstart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crfc/esd.h"
#include "crfc/rfcframe.h"
#include "emi/emi.h"
#include "java_fixture.h"
#include "platform/process.h"
#include "rfc_endpoint.h"
#include "svc/crypter.h"
#include "testkit.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"
#include "util/mtx.h"

extern char** environ;

namespace {

using testkit::rfc::ensure_endpoint;

// A loopback listener standing for the startup daemon.
class Daemon {
public:
    const char* addr() const { return listener_.addr().c_str(); }
    Fd accept() { return Fd{listener_.accept(std::chrono::seconds(10))}; }
    // The frame that must come next, or an empty tag.
    static EsdFrame expect(int fd) { return esd_read_msg(fd, 4096, "daemon").value_or(EsdFrame{}); }

private:
    testkit::LoopbackListener listener_;
};

int start(const Daemon& d, const char* password = "pw") {
    return Rfc_connect_esd_engine("engine start", d.addr(), "user1", password, "/srv/db1",
                                  "eng.log", nullptr, nullptr);
}

}  // namespace

TEST(EsdStart, UnreachableDaemonGivesMinusOne) {
    ensure_endpoint();
    std::string addr;
    {
        Daemon gone;
        addr = gone.addr();
    }
    EmiTag tag;
    EXPECT_EQ(Rfc_connect_esd_engine("", addr.c_str(), "u", "p", "d", "l", nullptr, nullptr),
              ESD_START_UNREACHABLE);
    emi_clear(tag);
}

TEST(EsdStart, DaemonRefusalCarriesItsReason) {
    ensure_endpoint();
    Daemon d;
    std::thread side([&] {
        Fd a = d.accept();
        EsdFrame hello = Daemon::expect(a.get());
        EXPECT_EQ(hello.tag, "!STDOUT!");
        EXPECT_EQ(hello.body, "");
        esd_send_str(a.get(), ESD_TAG_FAILED, "database busy");
    });
    EmiTag tag;
    EXPECT_EQ(start(d), ESD_START_FAILED);
    side.join();
    EXPECT_EQ(emi_top(tag), MSG_RFC_ESD_START);
    EXPECT_NE(emi_gettop(tag).find("database busy"), std::string::npos);
    emi_clear(tag);
}

TEST(EsdStart, LogConnectionClosedBeforeItsSyncLineFails) {
    ensure_endpoint();
    Daemon d;
    std::thread side([&] {
        Fd a = d.accept();
        Daemon::expect(a.get());
        esd_send_str(a.get(), ESD_TAG_STDOUT, "7");
        Fd b = d.accept();
        EXPECT_EQ(Daemon::expect(b.get()).body, "7");
        esd_send_all(b.get(), "no newline");
    });
    testkit::CaptureFd err(2);
    EXPECT_EQ(start(d), ESD_START_FAILED);
    side.join();
    EXPECT_NE(err.finish().find("Failed to read ESD sync message"), std::string::npos);
}

// ---- the whole start, password exchange included ---------------------------------

class EsdStartJava : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_JDK();
        ensure_endpoint();
        home_ = std::make_unique<javatest::Home>();
        ASSERT_TRUE(crypter_make_keys());
    }
    void TearDown() override {
        esd_stop_log_copier();
        crypter_clear_keys();
    }
    std::unique_ptr<javatest::Home> home_;
};

// Plays the daemon and the engine it starts: records what the client sends,
// writes output on the log connection, then answers with the given frame.
struct Script {
    std::vector<std::string> items;
    std::optional<std::string> password;
    std::vector<std::string> env;
    std::string client_addr;

    void run(Daemon& d, std::string_view answer_tag, std::string_view answer_body,
             const std::string& engine_addr) {
        Fd a = d.accept();
        Daemon::expect(a.get());
        esd_send_str(a.get(), ESD_TAG_STDOUT, "42");
        Fd b = d.accept();
        EXPECT_EQ(Daemon::expect(b.get()).body, "42");
        esd_send_all(b.get(), "sync\nengine says hi\n");
        for (int i = 0; i < 4; ++i) items.push_back(Daemon::expect(a.get()).body);
        password = crypter_decrypt_password(a.get(), 513);
        for (;;) {
            EsdFrame f = Daemon::expect(a.get());
            if (f.tag != "!ENGINE!" || f.body.empty()) break;
            env.push_back(f.body);
        }
        esd_send_str(a.get(), answer_tag, answer_body);
        if (answer_tag != ESD_TAG_WEBUIE) return;
        esd_send_all(a.get(), rfc_format_address(engine_addr));
        char buf[600];
        pollfd p{a.get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) == 1) {
            ssize_t n = ::recv(a.get(), buf, sizeof buf, 0);
            if (n > 0) client_addr.assign(buf, static_cast<std::size_t>(n));
        }
        // The connection now belongs to the client's endpoint until it frees it.
        held = std::move(a);
    }
    Fd held;
};

TEST_F(EsdStartJava, StartedEngineBecomesTheConnection) {
    std::string log = home_->sub("var/eng.log");
    testkit::ScopedEnv englog("KIV_ENGLOG", log.c_str());
    testkit::ScopedEnv dump("ESD_DUMP", "1");
    Daemon d;
    Script script;
    const std::string engine = "127.0.0.1:40999";
    std::thread side([&] { script.run(d, ESD_TAG_WEBUIE, "!FINISH!", engine); });
    EXPECT_EQ(start(d, "s3cret word"), ESD_START_CONNECTED);
    side.join();

    EXPECT_EQ(script.items,
              (std::vector<std::string>{"engine start", "eng.log", "/srv/db1", "user1"}));
    EXPECT_EQ(script.password, "s3cret word");
    EXPECT_EQ(script.env, std::vector<std::string>{"ESD_DUMP=1"});
    EXPECT_EQ(script.client_addr, rfc_format_address(Rfc_self_addr()));
    EXPECT_TRUE(Rfc_connected(engine.c_str()));
    free_conn(engine.c_str());

    // The sync line stays out of the log; what follows goes in.
    for (int i = 0; i < 500 && testkit::read_file(log).empty(); ++i) ::usleep(10000);
    EXPECT_EQ(testkit::read_file(log), "engine says hi\r\n");
}

TEST_F(EsdStartJava, EngineFailureCarriesItsReason) {
    testkit::ScopedEnv englog("KIV_ENGLOG", home_->sub("var/eng.log").c_str());
    Daemon d;
    Script script;
    std::thread side([&] { script.run(d, ESD_TAG_FAILED, "no such database", ""); });
    EmiTag tag;
    EXPECT_EQ(start(d), ESD_START_FAILED);
    side.join();
    EXPECT_EQ(emi_top(tag), MSG_RFC_ESD_START);
    EXPECT_NE(emi_gettop(tag).find("no such database"), std::string::npos);
    emi_clear(tag);
}

// ---- with a real engine ----------------------------------------------------------

namespace {

// An engine for the start: serves remote calls on the socket the daemon
// hands it, and writes its address where the test finds it.
constexpr const char* kEngine = R"TQ(module eng;

cfunc integer rfc_init(integer port, integer flags, integer limit) = "rfc:Trfc_rfc_init";
cfunc integer listen(integer port, string handler) = "rfc:Trfc_listen";
cfunc string self_addr() = "rfc:Trfc_self_addr";
cfunc integer event_loop(integer timeout) = "rfc:Trfc_event_loop";
cfunc integer write_file(string path, string text) = "tqcio:Tqcio_write_file";

public function integer serve(string d) {
    if (rfc_init(0, 0, 10) != 1 || listen(0, "") != 1) {
        return 2;
    }
    write_file(d + "/addr", self_addr());
    while (1 == 1) {
        event_loop(0);
    }
    return 0;
}

public function integer add(integer a, integer b) {
    return a + b;
}
)TQ";

std::string raw_int(int v) {
    MtxScope mtx(MTX_OPEN());
    DVAL cell = dval_scalar(BT_INTEGER, v);
    DSTR* out = dutl_dval2raw(mtx.id(), nullptr, &cell);
    return out ? std::string(dstr_view(out)) : std::string();
}

// Starts argv with the connection as descriptor 3 and both output streams
// on the log connection, as the daemon starts an engine.
pid_t spawn_engine(const std::vector<std::string>& argv, int conn, int log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, conn, 3);
    posix_spawn_file_actions_adddup2(&fa, log, 1);
    posix_spawn_file_actions_adddup2(&fa, log, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

}  // namespace

TEST_F(EsdStartJava, RealEngineServesCallsOnTheHandedConnection) {
    std::string bin = javatest::build_home() + "/bin/";
    if (::access((bin + "kiv_tqi").c_str(), X_OK) != 0 ||
        ::access((bin + "kiv_tqc").c_str(), X_OK) != 0)
        GTEST_SKIP() << "kiv_tqi and kiv_tqc are not built";
    std::string dir = home_->sub("var");
    std::ofstream(dir + "/eng.tq") << kEngine;
    int status = -1;
    auto compiled =
        plat_run_capture({bin + "kiv_tqc", "-o", dir + "/eng.tqo", dir + "/eng.tq"}, &status);
    ASSERT_TRUE(compiled && status == 0) << compiled.value_or("");
    testkit::ScopedEnv englog("KIV_ENGLOG", (dir + "/eng.log").c_str());

    Daemon d;
    pid_t engine = -1;
    std::thread side([&] {
        Fd a = d.accept();
        Daemon::expect(a.get());
        esd_send_str(a.get(), ESD_TAG_STDOUT, "1");
        Fd b = d.accept();
        Daemon::expect(b.get());
        esd_send_all(b.get(), "\n");
        for (int i = 0; i < 4; ++i) Daemon::expect(a.get());
        EXPECT_EQ(crypter_decrypt_password(a.get(), 513), "pw");
        while (!Daemon::expect(a.get()).body.empty()) {
        }
        engine = spawn_engine(
            {bin + "kiv_tqi", "-esd", "3", "-l", dir + "/eng.tqo", "eng", "serve", dir}, a.get(),
            b.get());
    });
    int rc = start(d);
    side.join();
    ASSERT_GT(engine, 0);
    EXPECT_EQ(rc, ESD_START_CONNECTED);

    std::string addr;
    for (int i = 0; i < 1000 && addr.empty(); ++i) {
        addr = testkit::read_file(dir + "/addr");
        if (addr.empty()) ::usleep(10000);
    }
    EXPECT_TRUE(Rfc_connected(addr.c_str())) << addr;
    MtxScope mtx(MTX_OPEN());
    RfcReply reply;
    std::string payload =
        *Rfc_make_call_header(false, BT_INTEGER, "eng", "add") + raw_int(2) + raw_int(3);
    ASSERT_TRUE(Rfc_call(mtx.id(), addr.c_str(), 10, payload, &reply));
    EXPECT_EQ(std::string(reply.data, static_cast<std::size_t>(reply.length)), raw_int(5));

    free_conn(addr.c_str());
    ::kill(engine, SIGTERM);
    int ignored = 0;
    ::waitpid(engine, &ignored, 0);
}
