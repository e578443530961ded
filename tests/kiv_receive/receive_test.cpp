// kiv_receive run as a program: a scripted client in the product home named
// by /ch records every command it is given, and the scripted router holds
// the administrator's record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crfc/router.h"
#include "kiv_receive/receive.h"
#include "platform/process.h"
#include "platform/users.h"
#include "svc/adminrec.h"
#include "svc_testkit.h"
#include "testkit.h"

namespace {

using testkit::read_file;

using testkit::has;

struct Ran {
    int code = -1;
    std::string out, err;
};

constexpr const char* kPassword = "adm \"pass\" word";

// A home with the router, the administrator's record and a client in bin.
class ReceiveHome {
public:
    explicit ReceiveHome(const char* client = KIV_FAKE_CLIENT,
                         const std::string& admin = users_current().value_or("nobody")) {
        std::filesystem::create_directories(home() + "/bin");
        std::filesystem::copy_file(client, home() + "/bin/kiv",
                                   std::filesystem::copy_options::overwrite_existing);
        EXPECT_TRUE(prodadm_SaveAdminUserInfo("", admin.c_str(), kPassword));
    }
    std::string home() const { return svctest::router().home().path(); }
    std::string log() const { return read_file(work_.sub("client.log")); }
    std::string sub(const std::string& name) const { return work_.sub(name); }

    // Runs kiv_receive with the words, the client's records going to the log.
    Ran run(std::vector<std::string> words) const {
        testkit::ScopedEnv log("FAKE_KIV_LOG", work_.sub("client.log").c_str());
        std::vector<std::string> argv{KIV_RECEIVE};
        argv.insert(argv.end(), words.begin(), words.end());
        std::string out = work_.sub("out"), err = work_.sub("err");
        Ran r;
        pid_t pid = plat_spawn_to_files(argv, out.c_str(), err.c_str(), false);
        auto status = pid > 0 ? plat_wait(pid) : std::nullopt;
        if (status && !plat_status_signaled(*status)) r.code = plat_status_code(*status);
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
    }

private:
    testkit::TempDir work_;
};

// The preference file the client was told of at its start.
std::string pref_file_of(const std::string& log) {
    auto at = log.find("pref=[");
    if (at == std::string::npos) return {};
    at += 6;
    return log.substr(at, log.find(']', at) - at);
}

}  // namespace

TEST(ReceiveExit, NoFailureEndsWithZero) {
    struct Case {
        int result, code;
    } cases[] = {
        {0, 0},
        {256, 1},  // the client's exit code 1, which must not become 0
        {3 << 8, 3},
        {PLAT_SIGNALED | 9 << 8, 9},
        {RECEIVE_USAGE, 1},
        {RECEIVE_FAILED, 255},
    };
    for (const Case& c : cases) EXPECT_EQ(receive_exit_code(c.result), c.code) << c.result;
}

TEST(ReceiveOptions, BadWordsShowTheUsageAndFail) {
    struct Case {
        std::vector<std::string> words;
        int code;
    } cases[] = {
        {{}, 1},
        {{"/bogus"}, 1},
        {{"/d"}, 1},                                                  // a value is missing
        {{"/h", "host1", "/d", "/srv/db1", "/ch", "/opt/kiv"}, 255},  // no database id
        {{"/h", "host1", "/d", "/srv/db1", "/dbid", "7"}, 255},       // no home
        {{"/start_session", "/ch", "/opt/kiv"}, 255},                 // no database
        {{"/h", "host1", "/d", "/srv/db1", "/dbid", "7", "/ch", "/opt/kiv", "stray"}, 1},
    };
    testkit::TempDir dir;
    testkit::ScopedEnv home("KIV_HOME", dir.path().c_str());
    for (const Case& c : cases) {
        std::vector<std::string> argv{KIV_RECEIVE};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        int status = -1;
        auto out = plat_run_capture(argv, &status);
        ASSERT_TRUE(out);
        EXPECT_EQ(plat_status_code(status), c.code) << *out;
        EXPECT_TRUE(has(*out, "usage:\nkiv_receive /h|/host <engine_hostname>\n")) << *out;
    }
}

TEST(Receive, FailedReceiveStopsTheSessionAndRemovesThePreferences) {
    ReceiveHome h;
    Ran r = h.run({"/h", "host1", "/d", "/srv/db1", "/dbid", "17", "/ch", h.home()});
    // The client's "no format" failure is passed on as the exit code.
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_TRUE(has(r.err, "ERROR:  Failed to execute command ")) << r.err;
    EXPECT_TRUE(has(r.err, "no change package format is known")) << r.err;
    EXPECT_FALSE(has(r.out, "Receive of DCM data done.")) << r.out;

    std::string log = h.log();
    std::string kiv = h.home() + "/bin/kiv";
    EXPECT_TRUE(has(log, "cmd: [start] [/d] [/srv/db1] [/q] [/m] [/nogui]\n")) << log;
    EXPECT_TRUE(has(log, "cmd: [dcm] [/receive] [/dbid] [17] [/dir] [/srv/db1/dcm/receive]\n"))
        << log;
    EXPECT_TRUE(has(log, "cmd: [stop]\n")) << log;
    // The password reaches the start alone, in its environment; the others
    // find the session by its address.
    EXPECT_TRUE(has(log, std::string("env: pw=[") + kPassword + "] addr=[]")) << log;
    EXPECT_TRUE(has(log, "env: pw=[<unset>] addr=[host1:4242:127.0.0.1]")) << log;
    EXPECT_FALSE(has(r.out + r.err, "pass\" word"));

    std::string pref = pref_file_of(log);
    ASSERT_FALSE(pref.empty()) << log;
    EXPECT_TRUE(has(log, "database = /srv/db1")) << log;
    EXPECT_TRUE(has(log, "engine_host = host1")) << log;
    EXPECT_NE(access(pref.c_str(), F_OK), 0) << "the preference file is removed";
    // It lived in a folder of this user alone.
    struct stat st {};
    ASSERT_EQ(stat(std::filesystem::path(pref).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(Receive, ReceiveWithEveryOptionEndsTheSession) {
    ReceiveHome h;
    testkit::ScopedEnv ok("FAKE_DCM_OK", "1");
    testkit::ScopedEnv ini("KIV_INI_FILE", "/etc/preset.ini");
    std::string db = "/data/my db \"x\"";
    Ran r = h.run({"/d", db, "-h", "host1", "/dbid", "9", "/ch", h.home(), "/ts", "set one", "/dir",
                   "/in box", "/nowait", "/b"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Receive of DCM data done.\n")) << r.out;
    std::string log = h.log();
    EXPECT_TRUE(has(log, "cmd: [start] [/d] [" + db + "] [/q]")) << log;
    EXPECT_TRUE(has(log,
                    "cmd: [dcm] [/receive] [/transfer_set] [set one] [/dbid] [9] [/dir] "
                    "[/in box] [/nowait]\n"))
        << log;
    EXPECT_TRUE(has(log, "cmd: [stop]\n")) << log;
    // A preset KIV_INI_FILE stays; KIV_PREF_FILE names the new file.
    EXPECT_TRUE(has(log, "ini=[/etc/preset.ini]")) << log;
    EXPECT_NE(pref_file_of(log), "/etc/preset.ini");
    EXPECT_NE(access(pref_file_of(log).c_str(), F_OK), 0);
}

TEST(Receive, FailedStartRunsNothingElse) {
    ReceiveHome h;
    testkit::ScopedEnv fail("FAKE_START_FAIL", "1");
    Ran r = h.run({"/h", "host1", "/d", "/srv/db1", "/dbid", "1", "/ch", h.home()});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "start refused\n")) << r.err;
    EXPECT_TRUE(has(r.err, "Failed to execute command ")) << r.err;
    std::string log = h.log();
    EXPECT_FALSE(has(log, "cmd: [dcm]")) << log;
    EXPECT_FALSE(has(log, "cmd: [stop]")) << log;
    EXPECT_NE(access(pref_file_of(log).c_str(), F_OK), 0);
}

TEST(Receive, StartSessionPrintsTheSessionAndLeavesItRunning) {
    ReceiveHome h;
    Ran r = h.run({"/start_session", "/d", "/srv/db1", "/ch", h.home()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "host1:4242:127.0.0.1\nsession ready\n");
    std::string log = h.log();
    EXPECT_FALSE(has(log, "cmd: [dcm]")) << log;
    EXPECT_FALSE(has(log, "cmd: [stop]")) << log;
    // The session keeps its preferences, for the computer it runs on.
    std::string pref = pref_file_of(log);
    EXPECT_EQ(access(pref.c_str(), F_OK), 0) << log;
    EXPECT_FALSE(has(read_file(pref), "engine_host = \n"));
    std::filesystem::remove(pref);
}

TEST(Receive, OnlyTheAdministratorReceives) {
    ReceiveHome h(KIV_FAKE_CLIENT, "somebody_else");
    Ran r = h.run({"/h", "host1", "/d", "/srv/db1", "/dbid", "1", "/ch", h.home()});
    EXPECT_EQ(r.code, 255);
    EXPECT_TRUE(has(r.err, "Must be user somebody_else to receive DCM data.\n")) << r.err;
    EXPECT_EQ(h.log(), "") << "the client never ran";
}

#ifdef KIV_PROGRAM
TEST(Receive, StartSessionWithTheRealClient) {
    ReceiveHome h(KIV_PROGRAM);
    std::filesystem::copy_file(KIV_FAKE_CI, h.home() + "/bin/kiv_ci",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::create_directories(h.sub("user"));
    testkit::ScopedEnv user("HOME", h.sub("user").c_str());
    testkit::ScopedEnv record("KIV_FAKE_CI_RECORD", h.sub("record").c_str());
    testkit::ScopedEnv mode("KIV_FAKE_CI_MODE", "ready");
    Ran r = h.run({"/start_session", "/d", "/srv/p1", "/ch", h.home()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "vm:4711:127.0.0.1\n");
    std::string rec = read_file(h.sub("record"));
    EXPECT_TRUE(has(rec, std::string("KIV_PASSWORD ") + kPassword + "\n")) << rec;
    EXPECT_TRUE(has(rec, "arg -d\narg /srv/p1\n")) << rec;
}
#endif

TEST(ReceiveLogon, AdministratorTokenNeedsTheRecordAndItsPassword) {
    const std::string home = svctest::router().home().path();
    const std::string user = users_current().value_or("nobody");
    // The router is the process's: an earlier test's record goes first.
    posts_del_message("admin_user_info", 1);
    {
        testkit::CaptureFd err(2);
        EXPECT_FALSE(get_admin_token());
        EXPECT_TRUE(has(err.finish(), "Cannot get admin user name.\n"));
    }
    ::mkdir((home + "/var").c_str(), 0700);
    ASSERT_TRUE(users_add(home + "/var", user, "the right one"));
    ASSERT_TRUE(prodadm_SaveAdminUserInfo("", user.c_str(), "a wrong one"));
    {
        testkit::CaptureFd err(2);
        EXPECT_FALSE(get_admin_token());
        std::string printed = err.finish();
        EXPECT_TRUE(has(printed, "LogonUser failed. Domain: USER:" + user + ".\n")) << printed;
        EXPECT_TRUE(has(printed, "Cannot check password for admin user (" + user + ").\n"))
            << printed;
        EXPECT_FALSE(has(printed, "wrong one")) << printed;
    }
    ASSERT_TRUE(prodadm_SaveAdminUserInfo("", user.c_str(), "the right one"));
    auto token = get_admin_token();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->uid, geteuid());
    EXPECT_EQ(token->name, user);
}
