/*
 * Checks what passes over the stream sockets between a daemon, its engine and the processes around
 * them: frames, forwarded environment, engine output, success and failure reports, the end request
 * and the address handshake. Apart from the log-name and terminate tests, each works on a Pair,
 * putting raw bytes in at the peer end or draining them there, so the expected strings are the
 * wire format itself: an eight-character tag, eight decimal digits of length, then the body.
 * Limits, preferences, the daemon flag and the connection table belong to the process and outlive
 * a test. Tests that send or register the process's own address therefore make the endpoint first
 * and undo what they registered.
 */
#include "crfc/esd.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/pref.h"
#include "crfc/rfc_state.h"
#include "crfc_testkit.h"
#include "platform/process.h"
#include "testkit.h"

namespace {

// Two connected stream sockets: [0] ours, [1] the peer's.
struct Pair {
    // Each Fd owns its descriptor. Tests pass ours.release() to functions that take the socket
    // over, so that Pair does not close it a second time.
    Fd ours, peer;
    Pair() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ours.reset(sv[0]);
        peer.reset(sv[1]);
    }
};

// Everything the peer end holds now, after the other end has shut.
std::string drain(int fd) {
    std::string all;
    char buf[4096];
    for (;;) {
        // recv() gives 0 after a shutdown and -1 when nothing is queued. Both end the loop, so it
        // does not block while the other end is still open.
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return all;
        all.append(buf, static_cast<std::size_t>(n));
    }
}

void put(int fd, std::string_view bytes) {
    // The bytes wait in the socket buffer until the code under test reads them, so no second
    // thread is needed as long as they fit. MSG_NOSIGNAL turns a closed peer into a failed
    // assertion instead of a SIGPIPE that kills the test.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

}  // namespace

TEST(EsdFrames, HeaderIsTagAndEightDigitLength) {
    Pair p;
    ASSERT_TRUE(esd_send_msg(p.ours.get(), ESD_TAG_STDOUT, ""));
    ASSERT_TRUE(esd_send_str(p.ours.get(), ESD_TAG_ENGINE, "user1"));
    EXPECT_EQ(drain(p.peer.get()), "!STDOUT!00000000!ENGINE!00000005user1");
}

TEST(EsdFrames, ReadTakesExactlyOneFrame) {
    Pair p;
    // Both frames are queued at once. The first read must take 16 + 13 = 29 bytes and no more, or
    // the second frame would lose its start.
    put(p.peer.get(), "!FAILED!00000013database busy!STDOUT!00000000");
    auto first = esd_read_msg(p.ours.get(), 1024, "test");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tag, "!FAILED!");
    EXPECT_EQ(first->body, "database busy");
    auto second = esd_read_msg(p.ours.get(), 1024, "test");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->tag, "!STDOUT!");
    EXPECT_EQ(second->body, "");
}

TEST(EsdFrames, MalformedFramesFailWithTheirLine) {
    struct Case {
        std::string bytes;
        std::size_t size;
        std::string line;
    };
    // The size is a buffer size: with 1024 a body of 1024 is refused already, so 1023 is the
    // longest accepted. The last row announces ten bytes and sends five, and its error line
    // carries the name the caller passed in.
    const Case cases[] = {
        {"!ENGINE!00002000" + std::string(2000, 'x'), 1024, "message length 2000 too long"},
        {"!ENGINE!00001024" + std::string(1024, 'x'), 1024, "message length 1024 too long"},
        {"!ENGINE!0000", 1024, "get message length bytes failed"},
        {"!ENGINE!00x00005hello", 1024, "not a number"},
        {"!ENGINE!00000010short", 1024, "kiv_esd what ("},
    };
    esd_limits().frame_wait = 5;
    for (const Case& c : cases) {
        Pair p;
        put(p.peer.get(), c.bytes);
        ::shutdown(p.peer.get(), SHUT_WR);
        testkit::CaptureFd err(2);
        EXPECT_FALSE(esd_read_msg(p.ours.get(), c.size, "what")) << c.line;
        EXPECT_NE(err.finish().find(c.line), std::string::npos) << c.line;
    }
}

TEST(EsdFrames, SilentPeerTimesOut) {
    Pair p;
    // Nothing is sent and the peer stays open, so only this limit ends the read. The message is
    // the same as for a header that is cut off.
    esd_limits().frame_wait = 1;
    testkit::CaptureFd err(2);
    EXPECT_FALSE(esd_read_msg(p.ours.get(), 1024, "what"));
    EXPECT_NE(err.finish().find("get message length bytes failed"), std::string::npos);
}

TEST(EsdEngineEnv, ForwardsTheSectionWithoutTheHomeAndEndsEmpty) {
    // Variables inherited from the shell would add frames and break the exact comparison below.
    for (const char* name : {"KIV_DEBUG", "KIV_TRACE", "KIV_ENG_TRACE", "RFC_DUMP", "ESD_DUMP"})
        unsetenv(name);
    // This check has to come before pref_Set(), since the section must still be empty.
    Pair none;
    ASSERT_TRUE(esd_send_engine_env(none.ours.get()));
    EXPECT_EQ(drain(none.peer.get()), "!ENGINE!00000000") << "no section: the end frame alone";

    testkit::ScopedEnv trace("KIV_ENG_TRACE", "3");
    pref_Set(ESD_ENV_SECTION, "KIV_HOME", "x", PREF_NOSAVE);
    pref_Set(ESD_ENV_SECTION, "RFC_DUMP", "1", PREF_NOSAVE);
    Pair p;
    ASSERT_TRUE(esd_send_engine_env(p.ours.get()));
    // Section entries come first, then the environment, and KIV_HOME is left out. RFC_DUMP=1 has
    // 10 characters and KIV_ENG_TRACE=3 has 15. The empty frame marks the end of the list.
    EXPECT_EQ(drain(p.peer.get()),
              "!ENGINE!00000010RFC_DUMP=1!ENGINE!00000015KIV_ENG_TRACE=3!ENGINE!00000000");
}

TEST(EsdLogCopier, AppendsTheEngineOutputWithCrLfUntilThePeerCloses) {
    testkit::TempDir dir;
    std::string log = dir.sub("eng.log");
    testkit::write_file(log, "before\n");
    Pair p;
    ASSERT_TRUE(esd_start_log_copier(p.ours.release(), log));
    // The line bc is split over two sends, so the copier may add a carriage return only where a
    // newline stands and not at the end of each read.
    put(p.peer.get(), "a\nb");
    put(p.peer.get(), "c\n");
    p.peer.reset();
    // The copier runs beside the test, so its end is polled for: 500 rounds of 10 ms, about five
    // seconds at most.
    for (int i = 0; i < 500 && esd_log_copier_running(); ++i) ::usleep(10000);
    EXPECT_FALSE(esd_log_copier_running());
    // The text already in the file keeps its bare newline; only copied output is converted.
    EXPECT_EQ(testkit::read_file(log), "before\na\r\nbc\r\n");
    esd_stop_log_copier();
}

TEST(EsdLogCopier, UnopenableLogFailsWith6553) {
    testkit::TempDir dir;
    Pair p;
    EmiTag tag;
    // The directory is never created, so opening the log fails.
    EXPECT_FALSE(esd_start_log_copier(p.ours.release(), dir.sub("missing/eng.log")));
    EXPECT_EQ(emi_top(tag), MSG_RFC_OPEN);
    emi_clear(tag);
}

TEST(EsdLogCopier, LogNameFromTheEnvironmentElseTheHome) {
    testkit::ScopedEnv home("HOME", "/home/someone");
    {
        testkit::ScopedEnv set("KIV_ENGLOG", "/tmp/x.log");
        EXPECT_EQ(esd_engine_log_path(), "/tmp/x.log");
    }
    // A variable that is set but empty counts as not set, and the path falls back to HOME.
    testkit::ScopedEnv empty("KIV_ENGLOG", "");
    EXPECT_EQ(esd_engine_log_path(), "/home/someone/kiv_eng.log");
}

TEST(EsdEngineSide, FailureAndSuccessReports) {
    crfctest::ensure_endpoint();
    Pair failed;
    ASSERT_TRUE(Rfc_send_ESD_engine_failed_msg(failed.ours.get(), "no database"));
    EXPECT_EQ(drain(failed.peer.get()), "!FAILED!00000011no database");

    // Not started by a daemon: nothing to confirm.
    EXPECT_TRUE(Rfc_send_webui_success());

    Pair daemon;
    Rfc_set_daemon_sock(daemon.ours.release());
    ASSERT_TRUE(Rfc_send_webui_success());
    // The address follows SUCCESS without a separator. Its length is known only at run time, so
    // the length field is computed: an address of 20 characters gives 00000027.
    std::string body = "SUCCESS" + Rfc_self_addr();
    char len[16];
    std::snprintf(len, sizeof len, "%08zu", body.size());
    EXPECT_EQ(drain(daemon.peer.get()), "!WEBUIE!" + std::string(len) + body);
    // The socket was used up: a second confirmation has nowhere to go.
    testkit::CaptureFd err(2);
    EXPECT_FALSE(Rfc_send_webui_success());
    // The flag outlives the test. Left set, it would make later confirmations fail for want of a
    // socket.
    rfc_state().started_by_daemon = false;
}

TEST(EsdTerminate, SendsEndNowOnAConnectionOfItsOwn) {
    crfctest::ensure_endpoint();
    Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in sa = crfctest::loopback(0);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::listen(listener.get(), 1);
    std::string addr = "127.0.0.1:" + std::to_string(crfctest::local_port(listener.get()));
    // The connection is not accepted yet. The listen queue completes it and keeps the bytes, so
    // the call can finish before accept4() runs.
    ASSERT_TRUE(Rfc_terminate_esd(addr.c_str()));
    Fd got{::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)};
    std::string bytes;
    char buf[64];
    // Ends only when the sender closes its side, which is therefore part of what is tested.
    for (ssize_t n; (n = ::recv(got.get(), buf, sizeof buf, 0)) > 0;)
        bytes.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(bytes, "!ENDNOW!00000008!ENDNOW!");
    EXPECT_FALSE(Rfc_connected(addr.c_str()));

    // With the listener closed the same port refuses the connection, and the call must report
    // that.
    listener.reset();
    EmiTag tag;
    EXPECT_FALSE(Rfc_terminate_esd(addr.c_str()));
    emi_clear(tag);
}

TEST(EsdAdopt, EngineAddressMakesTheConnection) {
    crfctest::ensure_endpoint();
    Pair good;
    const std::string engine = "127.0.0.1:40777";
    // The engine's announcement is queued first, because the adopting side reads it before the
    // call returns.
    put(good.peer.get(), rfc_format_address(engine));
    ASSERT_TRUE(esd_adopt_engine_conn(good.ours.release(), nullptr, nullptr));
    EXPECT_TRUE(Rfc_connected(engine.c_str()));
    // The handshake goes both ways: the adopting side answers with its own address.
    EXPECT_EQ(drain(good.peer.get()), rfc_format_address(Rfc_self_addr()));
    // Removes the entry again, so that the count of 0 below speaks for the bad announcements
    // alone.
    free_conn(engine.c_str());

    // A malformed or missing announcement registers nothing.
    for (std::string bytes : {std::string("!RFC_ADDRESS!00000005;ab\x01"
                                          "cd"),
                              std::string("!RFC_ADRESS!00000009;host:1234"), std::string()}) {
        // The three cases are an address with a control character and no colon, a misspelt prefix,
        // and a peer that closes without a word.
        Pair bad;
        put(bad.peer.get(), bytes);
        ::shutdown(bad.peer.get(), SHUT_WR);
        EmiTag tag;
        EXPECT_FALSE(esd_adopt_engine_conn(bad.ours.release(), nullptr, nullptr));
        EXPECT_EQ(emi_top(tag), MSG_RFC_BAD_MSG_ADDR);
        emi_clear(tag);
        EXPECT_EQ(rfc_state().count, 0);
    }
}
