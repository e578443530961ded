// The engine as a process: kiv_eng_kst start-up, and engines that write one
// database at the same time, are killed in the middle of a transaction, or
// run out of disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../dbi/dbi_fixture.h"
#include "dbi/dbs.h"
#include "emi/emi.h"
#include "kestrion/server.h"
#include "kestrion/sqlrt.h"
#include "kivdb/create.h"
#include "platform/process.h"
#include "testkit.h"

#if defined(KIV_ENG_KST) && defined(KIV_EISLIB) && defined(KIV_ENGINE_OPS) && defined(KIV_TQC)

namespace {

struct Outcome {
    int code = -1;
    bool signaled = false;
    std::string out;
};

// A database proj1 with the default model in a private home, its db
// directory holding DBINFO, and the test module compiled.
class EngineTest : public ::testing::Test {
protected:
    testkit::TempDir home;
    testkit::ScopedEnv env_home{"KIV_HOME", home.path().c_str()};
    testkit::ScopedEnv env_server{"KESTRIONSERVER", "tsrv"};
    std::string dbdir;
    std::string ops;

    void SetUp() override {
        sqlrt_reset();
        emi_clear(0);
        std::string err;
        ASSERT_TRUE(kst::server_initialise("tsrv", "", 0, &err)) << err;
        dbi_test::create_repository("proj1");
        ASSERT_TRUE(Kstdbcr_load_default_model()) << emi_gettop(0);
        ASSERT_TRUE(sqlrt_exec_immediate("alter table compver modify (id serial (1000))"));
        ASSERT_TRUE(sqlrt_exec_immediate("alter table bsite modify (id serial (1000))"));
        ASSERT_TRUE(
            sqlrt_exec_static("insert into control (id, nextid, info) values (3, 0, '0114')", {}));
        sqlrt_reset();
        std::string dbpath = home.sub("proj1");
        dbdir = dbpath + "/db";
        ASSERT_EQ(mkdir(dbpath.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(dbdir.c_str(), 0700), 0);
        testkit::write_file(dbdir + "/kestriondb", "proj1@tsrv\n");
        testkit::write_file(dbdir + "/DBINFO", "VERSION=1.0\nDBPATH=" + dbpath + "\n");
        ops = home.sub("ops.tqo");
        Outcome c = run({KIV_TQC, "-o", ops, KIV_ENGINE_OPS});
        ASSERT_EQ(c.code, 0) << c.out;
    }
    void TearDown() override { sqlrt_reset(); }

    std::vector<std::string> engine(const std::vector<std::string>& words) {
        std::vector<std::string> argv{KIV_ENG_KST, "-d", dbdir, "-l", KIV_EISLIB, "-l", ops};
        argv.insert(argv.end(), words.begin(), words.end());
        return argv;
    }

    // Runs a program to its end, output and errors together.
    Outcome run(const std::vector<std::string>& argv) {
        int status = 0;
        auto out = plat_run_capture(argv, &status);
        Outcome r;
        if (!out) return r;
        r.out = *out;
        r.signaled = plat_status_signaled(status);
        r.code = plat_status_code(status);
        return r;
    }

    // Starts an engine whose output goes to a file; its pid.
    pid_t start(const std::vector<std::string>& words, const std::string& out) {
        return plat_spawn_to_files(engine(words), out.c_str(), out.c_str(), false);
    }

    // Waits (a minute at most) until the file holds the text.
    static bool wait_for(const std::string& file, const std::string& text) {
        for (int i = 0; i < 600; ++i) {
            if (testkit::read_file(file).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    int count(const std::string& group) {
        Outcome r = run(engine({"ops", "count", group}));
        EXPECT_EQ(r.code, 0) << r.out;
        auto at = r.out.find("count ");
        return at == std::string::npos ? -1 : std::stoi(r.out.substr(at + 6));
    }
};

TEST_F(EngineTest, StartUpFailuresExitWithOne) {
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    const Case cases[] = {
        {{}, "Illegal command line argument(s)"},
        {{"ops"}, "Illegal command line argument(s)"},
        {{"ops", "nosuch"}, "Taqen execution failed"},
    };
    for (const Case& c : cases) {
        Outcome r = run(engine(c.words));
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
    testkit::write_file(dbdir + "/DBINFO", "VERSION=1.0\n");
    Outcome r = run(engine({"ops", "count", "x"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Cannot get DBPATH from DBINFO file (" + dbdir + "/DBINFO)"),
              std::string::npos)
        << r.out;
}

TEST_F(EngineTest, StartUpPreparesTheDatabaseEnvironment) {
    Outcome r = run(engine({"ops", "startup"}));
    EXPECT_EQ(r.code, 7) << r.out;  // the function's integer result
    std::string dbpath = home.sub("proj1");
    EXPECT_NE(r.out.find("dbpath=" + dbpath + "/db\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("temp=" + dbpath + "/temp\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("files=40\n"), std::string::npos) << r.out;
    EXPECT_TRUE(std::filesystem::is_directory(dbpath + "/temp"));
    // A DBPATH that ends in /db stays; MSFILESOPEN already set is kept; the
    // later of two "-d" is taken; a result that is no integer exits with 0.
    testkit::write_file(dbdir + "/DBINFO", "DBPATH=" + dbpath + "/db\n");
    testkit::ScopedEnv files("MSFILESOPEN", "12");
    std::vector<std::string> argv = engine({"ops", "startup"});
    argv.insert(argv.begin() + 1, {"-d", "/nonexistent/db"});
    r = run(argv);
    EXPECT_EQ(r.code, 7) << r.out;
    EXPECT_NE(r.out.find("dbpath=" + dbpath + "/db\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("files=12\n"), std::string::npos) << r.out;
    EXPECT_EQ(run(engine({"ops", "text"})).code, 0);
}

TEST_F(EngineTest, FirstOpenInstallsTheModelOnce) {
    EXPECT_EQ(count("a"), 0);
    EXPECT_EQ(count("a"), 0);  // a second engine finds the model there
    sqlrt_reset();
    ASSERT_TRUE(sqlrt_open_database("proj1", false));
    std::int64_t n = -1;
    ASSERT_TRUE(sqlrt_select_into(
        "select count(*) from compver where subsystem = 'kiv' and cvtype = 'model'", {},
        {SqlOut(n)}));
    EXPECT_EQ(n, 1);
}

TEST_F(EngineTest, CompverMethodsReachTheManagersFromTaqen) {
    Outcome r = run(engine({"ops", "methods"}));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("methods ok"), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find(
            "values=string:ol3,own;string:ol3,own;string:ol13,from the type;void:oq;void:oq;"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Can't delete an object version that is part of the root model!"),
              std::string::npos)
        << r.out;
}

TEST_F(EngineTest, TheSecurityManagerAnswersFromTheModelsRoles) {
    std::vector<std::string> argv = engine({"ops", "roles"});
#ifdef KIV_LIBAPITQ
    // The library that every program loads comes first here: it must not
    // bring a security manager of its own.
    argv.insert(argv.begin() + 3, {"-l", KIV_LIBAPITQ});
#endif
    Outcome r = run(argv);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("admin=" + std::to_string(0x7FFF3FFF) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("developer=" + std::to_string(0x1 | 0x2 | 0x80000 | 0x800000) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("nobody=0\n"), std::string::npos) << r.out;
}

TEST_F(EngineTest, MethodAttributesAreCompiledAndOnlyTheAdministratorAddsThem) {
    // The engine compiles with the compiler of its home.
    ASSERT_EQ(mkdir(home.sub("bin").c_str(), 0700), 0);
    ASSERT_EQ(symlink(KIV_TQC, home.sub("bin/kiv_tqc").c_str()), 0);
    Outcome dev = run(engine({"ops", "method_attr", "dev"}));
    EXPECT_EQ(dev.code, 3) << dev.out;
    EXPECT_NE(dev.out.find("failed: method"), std::string::npos) << dev.out;
    Outcome admin = run(engine({"ops", "method_attr", "admin"}));
    EXPECT_EQ(admin.code, 0) << admin.out;
    EXPECT_NE(admin.out.find("display=shown by method\n"), std::string::npos) << admin.out;
}

TEST_F(EngineTest, EnginesOpeningANewDatabaseAtOnceShareOneModel) {
    std::vector<pid_t> pids;
    for (int i = 0; i < 4; ++i) {
        pids.push_back(start({"ops", "count", "r"}, home.sub("r" + std::to_string(i) + ".out")));
        ASSERT_GT(pids.back(), 0);
    }
    for (int i = 0; i < 4; ++i) {
        auto status = plat_wait(pids[i]);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0) << testkit::read_file(home.sub("r" + std::to_string(i) + ".out"));
    }
    sqlrt_reset();
    ASSERT_TRUE(sqlrt_open_database("proj1", false));
    std::int64_t n = -1;
    ASSERT_TRUE(
        sqlrt_select_into("select count(*) from compver where subsystem = 'kiv'", {}, {SqlOut(n)}));
    EXPECT_EQ(n, 10);  // model, root, three directories, four types, admin
}

TEST_F(EngineTest, EightEnginesLoseNothingAndSeeEachOthersCommits) {
    constexpr int kEngines = 8;
    constexpr int kEach = 15;
    count("w");  // the model is installed before the race starts
    std::vector<pid_t> pids;
    std::vector<std::string> outs;
    for (int i = 0; i < kEngines; ++i) {
        outs.push_back(home.sub("w" + std::to_string(i) + ".out"));
        pids.push_back(start({"ops", "writer", "w", "e" + std::to_string(i), std::to_string(kEach),
                              std::to_string(kEngines * kEach)},
                             outs.back()));
        ASSERT_GT(pids.back(), 0);
    }
    for (int i = 0; i < kEngines; ++i) {
        auto status = plat_wait(pids[i]);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0) << testkit::read_file(outs[i]);
        EXPECT_NE(testkit::read_file(outs[i]).find("saw " + std::to_string(kEngines * kEach)),
                  std::string::npos)
            << testkit::read_file(outs[i]);
    }
    EXPECT_EQ(count("w"), kEngines * kEach);
}

// One engine holds a version and its type's method in its caches while
// another releases the version and compiles a new method source: from its
// next call on the first engine sees the release (the version is static
// now) and runs the new method.
TEST_F(EngineTest, AnEngineSeesAnotherEnginesCommitsFromItsNextCall) {
    ASSERT_EQ(mkdir(home.sub("bin").c_str(), 0700), 0);
    ASSERT_EQ(symlink(KIV_TQC, home.sub("bin/kiv_tqc").c_str()), 0);
    Outcome p = run(engine({"ops", "shared_prepare", "sv"}));
    ASSERT_EQ(p.code, 0) << p.out;
    EXPECT_NE(p.out.find("prepared working first\n"), std::string::npos) << p.out;
    const std::string flag = home.sub("flag");
    const std::string out = home.sub("watch.out");
    pid_t watcher = start({"ops", "shared_watch", "sv", flag}, out);
    ASSERT_GT(watcher, 0);
    ASSERT_TRUE(wait_for(out, "ready")) << testkit::read_file(out);
    Outcome c = run(engine({"ops", "shared_change", "sv"}));
    EXPECT_EQ(c.code, 0) << c.out;
    EXPECT_NE(c.out.find("changed released second\n"), std::string::npos) << c.out;
    testkit::write_file(flag, "go\n");
    auto status = plat_wait(watcher);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    const std::string seen = testkit::read_file(out);
    EXPECT_NE(seen.find("before working first\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("after released second\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("note refused\n"), std::string::npos) << seen;
}

// A database whose model is older than the engines gets the current one
// once, however many engines open it at the same time.
TEST_F(EngineTest, EnginesUpgradingAnOlderModelAtOnceDoItOnce) {
    Outcome made = run(engine({"ops", "writer", "u", "e", "1", "1"}));
    ASSERT_EQ(made.code, 0) << made.out;
    ASSERT_TRUE(sqlrt_open_database("proj1", false));
    ASSERT_TRUE(sqlrt_exec_immediate(
        "delete from attrib where name = 'dflt_status' or name = 'model_level'"));
    ASSERT_TRUE(sqlrt_exec_immediate("update compver set status = '367' where name = 'ue_0'"));
    sqlrt_reset();
    std::vector<pid_t> pids;
    for (int i = 0; i < 4; ++i) {
        pids.push_back(start({"ops", "count", "u"}, home.sub("u" + std::to_string(i) + ".out")));
        ASSERT_GT(pids.back(), 0);
    }
    for (int i = 0; i < 4; ++i) {
        auto status = plat_wait(pids[i]);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0) << testkit::read_file(home.sub("u" + std::to_string(i) + ".out"));
    }
    ASSERT_TRUE(sqlrt_open_database("proj1", false));
    std::int64_t n = -1;
    ASSERT_TRUE(sqlrt_select_into("select count(*) from attrib where name = 'model_level'", {},
                                  {SqlOut(n)}));
    EXPECT_EQ(n, 1);
    ASSERT_TRUE(sqlrt_select_into("select count(*) from attrib where name = 'dflt_status'", {},
                                  {SqlOut(n)}));
    EXPECT_EQ(n, 12);
    std::optional<std::string> code;
    ASSERT_TRUE(
        sqlrt_select_into("select status from compver where name = 'ue_0'", {}, {SqlOut(code)}));
    EXPECT_EQ(code.value_or(""), std::to_string(0x161));
}

TEST_F(EngineTest, AKilledEngineLeavesAllOrNothingOfItsTransaction) {
    count("k");
    for (std::string how : {"open", "commit"}) {
        std::string out = home.sub(how + ".out");
        pid_t pid = start({"ops", "hold", "k" + how, "5", how}, out);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_for(out, "ready")) << testkit::read_file(out);
        kill(pid, SIGKILL);
        plat_wait(pid);
    }
    // The other engines go on: nothing of the open one, all of the other.
    EXPECT_EQ(count("kopen"), 0);
    EXPECT_EQ(count("kcommit"), 5);
}

TEST_F(EngineTest, AFullDiskFailsTheCallAndTheEngineGoesOn) {
    count("f");
    // A file-size limit that the database reaches soon stands for a full
    // disk; the engine gets errors from its writes instead of a signal.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 8 << 20;
    setrlimit(RLIMIT_FSIZE, &small);
    std::string out = home.sub("fill.out");
    pid_t pid = start({"ops", "fill", "f"}, out);
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    ASSERT_GT(pid, 0);
    auto status = plat_wait(pid);
    ASSERT_TRUE(status);
    std::string text = testkit::read_file(out);
    EXPECT_EQ(*status, 0) << text;
    auto at = text.find("full after ");
    ASSERT_NE(at, std::string::npos) << text;
    int made = std::stoi(text.substr(at + 11));
    EXPECT_NE(text.find("count " + std::to_string(made)), std::string::npos) << text;
    // What the engine committed before the disk filled is there.
    EXPECT_EQ(count("f"), made);
}

#ifdef KIV_LIBAPITQ
// Rebinding with pre_rebind and post_rebind methods that start real jobs
// of the scheduler (each runs a child and ends when it exits): the rebind
// waits until both jobs and their monitors have run. A failed post_rebind
// job is not looked at; a failed pre_rebind job, or a number that is no
// job, rebinds nothing and ends the wait.
TEST_F(EngineTest, RebindStepsWaitForTheJobsOfTheirMethods) {
    ASSERT_EQ(mkdir(home.sub("bin").c_str(), 0700), 0);
    ASSERT_EQ(symlink(KIV_TQC, home.sub("bin/kiv_tqc").c_str()), 0);
    std::vector<std::string> argv = engine({"ops", "rebind_jobs"});
    argv.insert(argv.begin() + 5, {"-l", KIV_LIBAPITQ});
    Outcome r = run(argv);
    ASSERT_EQ(r.code, 0) << r.out;
    // Each line in this order, with anything between.
    const char* steps[] = {"runs /bin/true\n", "ended 0\n",      "runs /bin/false\n",
                           " ended ",          "rebind TRUE\n",  "runs /bin/false\n",
                           " ended ",          "rebind FALSE\n", "rebind FALSE\n"};
    std::size_t at = 0;
    for (const char* step : steps) {
        at = r.out.find(step, at);
        ASSERT_NE(at, std::string::npos) << step << " in\n" << r.out;
        at += std::strlen(step);
    }
}
#endif

#if defined(KIV_TQI) && defined(KIV_EVENT_CLIENT)
// A subscribed client gets each committed event as a call of its handler,
// before the answer to the call that committed it; a cancelled or failed
// operation sends nothing, nor does a peer that calls the managers' entry
// points, and an unsubscribed client gets no more.
TEST_F(EngineTest, ASubscribedClientReceivesTheCommittedEvents) {
    std::string out = home.sub("serve.out");
    pid_t pid = start({"ops", "serve"}, out);
    ASSERT_GT(pid, 0);
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGTERM);
            plat_wait(pid);
        }
    } stop{pid};
    ASSERT_TRUE(wait_for(out, "Engine listening at ")) << testkit::read_file(out);
    std::string text = testkit::read_file(out);
    auto at = text.find("Engine listening at ") + 20;
    for (int i = 0; i < 100 && text.find('\n', at) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = testkit::read_file(out);
    }
    const std::string line = text.substr(at, text.find('\n', at) - at);
    const std::string addr = line.substr(0, line.find(' '));
    const std::string secret = line.substr(line.find(' ') + 1);
    const std::string client = home.sub("client.tqo");
    Outcome c = run({KIV_TQC, "-o", client, KIV_EVENT_CLIENT});
    ASSERT_EQ(c.code, 0) << c.out;

    Outcome r = run({KIV_TQI, "-l", client, "evclient", "main", addr, secret});
    ASSERT_EQ(r.code, 0) << r.out << testkit::read_file(out);
    at = r.out.find("made ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string made = r.out.substr(at + 5, r.out.find('\n', at) - at - 5);
    EXPECT_NE(made, "0") << r.out;
    at = r.out.find("unsubscribed ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.substr(at + 13, 2), "0\n") << r.out;
    // An event whose value is a name hands the handler a string.
    at = r.out.find("noted ");
    ASSERT_NE(at, std::string::npos) << r.out << testkit::read_file(out);
    const std::string noted = r.out.substr(at + 6, r.out.find('\n', at) - at - 6);
    EXPECT_NE(noted, "0") << r.out;
    // A new version's events: its first status, then its creation.
    auto made_events = [](const std::string& id) {
        return "event 9 " + id + " void\nevent 3 " + id + " string\nevent 5 " + id + " void\n";
    };
    EXPECT_EQ(r.out.substr(0, r.out.find("noted ")),
              "subscribed\n" + made_events(made) + "made " + made + "\ncancelled 1\nfailed 0\n" +
                  made_events(noted) + "event 0 " + noted + " string\n")
        << testkit::read_file(out);
}
#endif

}  // namespace

#endif
