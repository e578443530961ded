// The startup service's parts in-process: the login bytes, the commands'
// framing, the engine's argument vector and environment, the started child
// with its release gate and identity, and the daemon log format.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "kiv_ess/ess.h"
#include "kiv_ess/ess_server.h"
#include "platform/process.h"
#include "svc/essclient.h"
#include "testkit.h"

namespace {

using namespace std::string_literals;

const std::string kHeader("KIV_ESS HEADER\0\1\0", 17);

TEST(EssLogin, HeaderUserAndPasswordInAnySegmentsGiveTheCredentials) {
    std::string all = res_LoginRecord("alice", "pw") + "SetEnv:A=1"s + '\0';
    // One segment, the header cut in two, and one byte at a time.
    for (std::size_t step : {all.size(), std::size_t(9), std::size_t(1)}) {
        EssLogin login;
        LoginStep last = LoginStep::More;
        std::size_t at = 0;
        for (; at < all.size() && last == LoginStep::More; at += step)
            last = ess_LoginFeed(login, std::string_view(all).substr(at, step));
        ASSERT_EQ(last, LoginStep::Credentials) << "step " << step;
        EXPECT_EQ(login.user, "alice");
        EXPECT_EQ(login.password, "pw");
        // Bytes behind the password stay for the commands; the login's are gone.
        login.buf.append(all.substr(std::min(at, all.size())));
        if (step == all.size()) {
            EXPECT_EQ(login.buf, "SetEnv:A=1"s + '\0');
        }
    }
}

TEST(EssLogin, ForeignHeadersAndVersionsAreRefusedWithoutAnswer) {
    struct Case {
        std::string bytes;
        LoginStep want;
    } cases[] = {
        {"GET / HTTP/1.0\r\n", LoginStep::BadHeader},
        {std::string("KIV_ESS HEADEX\0\1\0", 17), LoginStep::BadHeader},
        {std::string("KIV_ESS HEADER\0\3\0", 17), LoginStep::BadVersion},
        {std::string("KIV_ESS HEADER\0\1X", 17), LoginStep::BadVersion},
        {std::string("KIV_ESS HEADER\0\2\0", 17), LoginStep::More},
        {std::string("KIV_ESS", 7), LoginStep::More},
    };
    for (const auto& c : cases) {
        EssLogin login;
        EXPECT_EQ(ess_LoginFeed(login, c.bytes), c.want) << testing::PrintToString(c.bytes);
    }
}

TEST(EssCommands, CompleteCommandsAreTakenAndAPartialOneWaits) {
    std::string buf = "ValidateDBDir:/x"s + '\0' + "Bogus:" + '\0' + "SetEnv:A=";
    auto cmds = ess_TakeCommands(buf);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], "ValidateDBDir:/x");
    EXPECT_EQ(cmds[1], "Bogus:");
    EXPECT_EQ(buf, "SetEnv:A=");
}

TEST(EssEngine, ClientWordsCannotBecomeSwitches) {
    auto argv = ess_EngineArgv("/h", "/db/x/db", "-l", "-ls", "/tmp/evil.a");
    auto dash = std::find(argv.begin(), argv.end(), "-");
    ASSERT_NE(dash, argv.end());
    // Everything the client or DBINFO gave stands after the lone "-".
    EXPECT_EQ(std::vector<std::string>(dash + 1, argv.end()),
              (std::vector<std::string>{"engine_startup", "wait", "-l", "-ls", "/tmp/evil.a"}));
    EXPECT_EQ(argv[0], "/h/bin/util/kiv_eng_kst");
    EXPECT_EQ(argv[1], "-d");
    EXPECT_EQ(argv[2], "/db/x/db");
}

TEST(EssEngine, OnlyDiagnosticSettingsReachAnEngine) {
    for (const char* name : {"KIV_TRACE", "RFC_DUMP", "LC_ALL", "TZ", "KIVDB_VERBOSE"})
        EXPECT_TRUE(ess_EngineMayInherit(name)) << name;
    for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "PATH", "KIV_HOME", "HOME",
                             "KIV_ESS_USER", "KIV_INI_FILE", "IFS", "kiv_trace"})
        EXPECT_FALSE(ess_EngineMayInherit(name)) << name;
}

TEST(EssProcRecord, LastSettingWinsAndTheRecordIsBounded) {
    EssProcRecord rec;
    EXPECT_TRUE(rec.set("A", "1"));
    EXPECT_TRUE(rec.set("A", ""));
    ASSERT_EQ(rec.settings().size(), 1u);
    EssEnv env{"A=old", "B=2"};
    for (const auto& [n, v] : rec.settings()) ess_EnvSet(env, n, v);
    EXPECT_EQ(env, (EssEnv{"B=2"}));
    for (std::size_t i = 1; i < EssProcRecord::kMaxEntries; ++i)
        ASSERT_TRUE(rec.set("V" + std::to_string(i), "x"));
    EXPECT_FALSE(rec.set("ONE_TOO_MANY", "x"));
    EXPECT_TRUE(rec.set("A", "again"));  // an existing name still changes
}

// Runs argv through ess_Start with its output on a pipe; what it wrote.
struct Ran {
    bool started = false;
    int err = 0;
    std::string out;
};

Ran run_gated(const std::vector<std::string>& argv, const EssIdentity& who, bool release) {
    Ran r;
    Fd rd, wr;
    EXPECT_TRUE(plat_pipe(rd, wr));
    EssEnv env = ess_OwnEnv();
    auto child = ess_Start(argv, env, who, -1, wr.get(), wr.get(), 0, &r.err);
    wr.reset();
    r.started = child.has_value();
    if (!child) return r;
    pid_t pid = child->pid();
    if (release) {
        EXPECT_TRUE(child->release());
    } else {
        child->abandon();
    }
    char buf[256];
    ssize_t n;
    while ((n = ::read(rd.get(), buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<std::size_t>(n));
    if (release) {
        int status;
        ::waitpid(pid, &status, 0);
    }
    return r;
}

TEST(EssStart, TheProgramRunsOnlyOnceReleased) {
    EssIdentity self;
    Ran ran = run_gated({"/bin/echo", "hello"}, self, true);
    EXPECT_TRUE(ran.started);
    EXPECT_EQ(ran.out, "hello\n");
    Ran held = run_gated({"/bin/echo", "hello"}, self, false);
    EXPECT_TRUE(held.started);
    EXPECT_EQ(held.out, "");
}

TEST(EssStart, AProgramThatCannotRunIsReportedBeforeAnyReply) {
    EssIdentity self;
    Ran ran = run_gated({"/nonexistent/program"}, self, true);
    EXPECT_FALSE(ran.started);
    EXPECT_EQ(ran.err, ENOENT);
    testkit::TempDir dir;
    std::string plain = dir.sub("plain");
    std::ofstream(plain) << "not a program\n";
    ran = run_gated({plain}, self, true);
    EXPECT_FALSE(ran.started);
    EXPECT_EQ(ran.err, EACCES);
}

TEST(EssIdentity, AnotherUserIsBecomeFullyOrRefused) {
    auto nobody = ess_IdentityOf("nobody");
    if (::geteuid() != 0) {
        // Only the superuser can become someone else.
        ASSERT_FALSE(nobody);
        EXPECT_EQ(errno, EPERM);
        auto self = ess_IdentityOf(::getpwuid(::geteuid())->pw_name);
        ASSERT_TRUE(self);
        EXPECT_FALSE(self->change);
        return;
    }
    ASSERT_TRUE(nobody) << std::strerror(errno);
    Ran ran =
        run_gated({"/bin/sh", "-c", "echo $(id -u) $(id -ru) $(id -g) $(id -G)"}, *nobody, true);
    ASSERT_TRUE(ran.started) << std::strerror(ran.err);
    std::string uid = std::to_string(nobody->uid), gid = std::to_string(nobody->gid);
    // Real and effective ids, and no group of ours left behind.
    EXPECT_TRUE(ran.out.starts_with(uid + " " + uid + " " + gid + " ")) << ran.out;
    EXPECT_EQ(ran.out.find(" 0\n"), std::string::npos) << ran.out;
    EXPECT_FALSE(ess_IdentityOf("no-such-user-of-this-machine"));
    EXPECT_EQ(errno, ENOENT);
}

TEST(EssDaemonLog, LinesAreStampedAtTheirStartAndEndInCrLf) {
    testkit::TempDir dir;
    std::string path = dir.sub("daemon.log");
    bool at_start = true;
    ASSERT_TRUE(ess_WriteLogOutput("a\nb", path, at_start));
    ASSERT_TRUE(ess_WriteLogOutput("c\n", path, at_start));
    ASSERT_TRUE(ess_WriteLogOutput("%s %n\n", path, at_start));
    std::string text = testkit::read_file(path);
    std::regex stamped("^\\S+ \\S+  (.*)$");
    std::vector<std::string> lines;
    std::size_t at = 0, crlf;
    while ((crlf = text.find("\r\n", at)) != std::string::npos) {
        lines.push_back(text.substr(at, crlf - at));
        at = crlf + 2;
    }
    EXPECT_EQ(at, text.size()) << "every line ends in CR LF";
    ASSERT_EQ(lines.size(), 4u) << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, stamped));
    EXPECT_EQ(m[1], "a");
    ASSERT_TRUE(std::regex_match(lines[1], m, stamped));
    EXPECT_EQ(m[1], "b");
    EXPECT_EQ(lines[2], "c");  // the rest of b's line: no stamp of its own
    ASSERT_TRUE(std::regex_match(lines[3], m, stamped));
    EXPECT_EQ(m[1], "%s %n");
}

TEST(EssEvents, TextsTakeTheirStringsAndStayOnOneLine) {
    EXPECT_EQ(ess_EventText(EV_STARTED, {"Ess"}), "Ess service has started");
    EXPECT_EQ(ess_EventText(EV_VERSION, {"0.9", "1.0"}),
              "Database have version 0.9, which is not compatible with program version (1.0). "
              "Please check the installation of your program.");
    auto died = ess_EventText(EV_DAEMON_DIED, {"router"});
    ASSERT_TRUE(died);
    EXPECT_EQ(died->find_first_of("\r\n"), std::string::npos);
    EXPECT_FALSE(ess_EventText(0x12345678, {}));
}

TEST(EssClient, DatabaseDirectoriesGainOneDbComponent) {
    EXPECT_EQ(res_DbDirOf("/data/mydb"), "/data/mydb/db");
    EXPECT_EQ(res_DbDirOf("/data/mydb/db"), "/data/mydb/db");
    EXPECT_EQ(res_DbDirOf("/data/mydb/db/"), "/data/mydb/db");
    EXPECT_EQ(res_DbDirOf("D:\\data\\mydb"), "D:\\data\\mydb/db");
    EXPECT_EQ(res_DbDirOf("/data/xdb"), "/data/xdb/db");
}

TEST(EssClient, AnUnknownModeTouchesNoNetwork) {
    std::string pw = "pw";
    EXPECT_EQ(res_ValidateDBDir(5, "host", "u", &pw, "/d", ""), RES_STATUS_NO_HOST);
    EXPECT_EQ(res_StartEngine(-1, "host", "u", &pw, "x", {}), RES_STATUS_NO_HOST);
}

TEST(EssFairness, APeerHoldsItsShareAndFailuresSlowTheNextDecision) {
    EssFairLimits limits;
    limits.per_user = 2;
    limits.per_host = 3;
    EssFairness fair(limits);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(0x0a000001);
    EXPECT_EQ(EssFairness::PeerKey(peer, true, 1000u), "uid:1000");
    EXPECT_EQ(EssFairness::PeerKey(peer, true, std::nullopt), "local");
    EXPECT_EQ(EssFairness::PeerKey(peer, false, 1000u), "host:10.0.0.1");
    EXPECT_EQ(fair.SlotsFor("uid:1000"), 2u);
    EXPECT_EQ(fair.SlotsFor("host:10.0.0.1"), 3u);

    using ms = std::chrono::milliseconds;
    auto t = EssFairness::Clock::now();
    EXPECT_EQ(fair.DelayFor("uid:7", "alice", t), ms(0));
    // The peer's failures, on any name, double the wait up to its cap.
    std::vector<ms> waits;
    for (int i = 0; i < 7; ++i) {
        fair.Failed("uid:7", "guess" + std::to_string(i), t);
        waits.push_back(fair.DelayFor("uid:7", "other", t));
    }
    EXPECT_EQ(waits, (std::vector<ms>{ms(250), ms(500), ms(1000), ms(2000), ms(4000), ms(8000),
                                      ms(8000)}));
    // A name's failures slow it from every peer, in any letter case.
    fair.Failed("uid:8", "Bob", t);
    fair.Failed("uid:9", "bob", t);
    EXPECT_EQ(fair.DelayFor("host:10.0.0.2", "BOB", t), ms(500));
    EXPECT_EQ(fair.DelayFor("host:10.0.0.2", "carol", t), ms(0));
    // Success forgets; so does time.
    fair.Succeeded("host:10.0.0.2", "bob");
    EXPECT_EQ(fair.DelayFor("host:10.0.0.2", "bob", t), ms(0));
    EXPECT_EQ(fair.DelayFor("uid:7", "x", t + limits.forget + std::chrono::seconds(1)), ms(0));
}

TEST(EssFairness, InventedNamesCannotGrowTheTableWithoutBound) {
    EssFairLimits limits;
    limits.max_tracked = 16;
    EssFairness fair(limits);
    auto t = EssFairness::Clock::now();
    for (int i = 0; i < 1000; ++i)
        fair.Failed("uid:7", "n" + std::to_string(i), t + std::chrono::milliseconds(i));
    // The newest names are still known, the oldest are forgotten.
    auto later = t + std::chrono::milliseconds(1000);
    EXPECT_GT(fair.DelayFor("host:1.2.3.4", "n999", later).count(), 0);
    EXPECT_EQ(fair.DelayFor("host:1.2.3.4", "n0", later).count(), 0);
}

TEST(EssLog, ClientTextStaysOneBoundedLine) {
    struct Case {
        std::string in;
        std::size_t cap;
        std::string want;
    } cases[] = {
        {"plain user", 64, "plain user"},
        {"eve\n2026-01-01 00:00:00 Information 0x00000002 kiv_Ess: Ess service has started", 20,
         "eve\\n2026-01-01 00:0..."},
        {"a\rb\tc\\d\x1b", 64, "a\\rb\\tc\\d\\x1b"},
        {std::string(65000, 'x'), 512, std::string(512, 'x') + "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(ess_LogText(c.in, c.cap), c.want);
}

// Every service of a home appends to one log: it stays bounded however
// much is reported, the previous part kept beside it.
TEST(EssLog, TheEventLogIsRotatedAtItsCap) {
    testkit::TempDir home;
    ASSERT_EQ(::mkdir(home.sub("log").c_str(), 0755), 0);
    ASSERT_TRUE(ess_LogOpen("kiv_Ess", home.path()));
    std::string log = ess_EventLogPath(home.path());
    {
        testkit::CaptureFd quiet(1);  // reports are echoed on standard output
        for (int i = 0; i < 3000; ++i) ess_Report(EV_LOGON_REFUSED, {std::string(600, 'u')});
        ess_Report(EV_STARTED, {"last"});
    }
    ess_LogClose();
    auto size = std::filesystem::file_size(log);
    auto older = std::filesystem::file_size(log + ".1");
    EXPECT_LE(size, 1024u * 1024u);
    EXPECT_LE(older, 1024u * 1024u);
    EXPECT_GT(older, 1000u * 1000u);
    EXPECT_NE(testkit::read_file(log).find("last service has started"), std::string::npos);
}

TEST(EssLog, PasswordsOfCommandLinesAreMasked) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"kiv_ci -n dev1 -pw s3cret -level 1", "kiv_ci -n dev1 -pw **** -level 1"},
        {"kiv_ci /PW s3cret", "kiv_ci /PW ****"},
        {"tool -password=s3cret x", "tool -password=**** x"},
        {"sh -c 'echo Correct-Horse-7'", "sh -c 'echo ****"},
        {"kiv_ci  -n dev1", "kiv_ci  -n dev1"},
    };
    for (const auto& c : cases) EXPECT_EQ(ess_MaskSecrets(c.in, "Correct-Horse-7"), c.want);
}

}  // namespace
