// The engine end to end: a database made by kivdb in a home whose router
// and default server run, an engine started the way the startup service
// starts it, a second interpreter that attaches as its client and calls it,
// strangers that it refuses, and the engine ending with its client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "systest.h"
#include "testkit.h"

namespace {

const std::filesystem::path kHere = std::filesystem::path(__FILE__).parent_path();

using testkit::has;

// A program of the home started with the home's environment, its output
// and errors in one file; stopped by SIGTERM unless it has ended.
class Started {
public:
    Started(const systest::Home& home, const std::vector<std::string>& argv, std::string out,
            const std::vector<std::string>& extra_env = {}, const std::string& input = "/dev/null")
        : out_(std::move(out)) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env;
        env_ = home.env();
        env_.insert(env_.end(), extra_env.begin(), extra_env.end());
        for (const auto& e : env_) env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Started() { stop(); }

    bool running() const { return pid_ > 0; }
    std::string output() const { return testkit::read_file(out_); }
    // Waits (two minutes at most) until the output holds the text.
    bool wait_for(const std::string& text) const {
        for (int i = 0; i < 1200 && pid_ > 0; ++i) {
            if (has(output(), text)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return has(output(), text);
    }
    // Ends it with SIGTERM; its exit code, -1 after a signal.
    int stop() {
        if (pid_ <= 0) return code_;
        kill(pid_, SIGTERM);
        return reap(0);
    }
    // Waits (two minutes at most) for it to end by itself: its exit code,
    // or -2 while it still runs.
    int wait_exit() {
        for (int i = 0; i < 1200 && pid_ > 0; ++i) {
            if (reap(WNOHANG) != -2) return code_;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return pid_ > 0 ? -2 : code_;
    }

private:
    int reap(int options) {
        int status = 0;
        if (waitpid(pid_, &status, options) == 0) return -2;
        pid_ = -1;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return code_;
    }

    std::vector<std::string> env_;
    std::string out_;
    pid_t pid_ = -1;
    int code_ = -1;
};

// The two words of the engine's announcement: its address and the secret.
struct Announcement {
    std::string addr, secret;
};
Announcement announcement(const std::string& out) {
    auto at = out.find("Engine listening at ");
    if (at == std::string::npos) return {};
    at += 20;
    std::string line = out.substr(at, out.find('\n', at) - at);
    auto blank = line.find(' ');
    if (blank == std::string::npos) return {line, ""};
    return {line.substr(0, blank), line.substr(blank + 1)};
}

// A call of a stranger: the engine answers nothing, so the call fails.
void expect_refused(const systest::RunResult& r) {
    EXPECT_NE(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "Remote function call failed")) << r.out << r.err;
}

// A database of a running home, the test's Taqen objects compiled into
// scratch, and the engine's command line as the startup service builds it,
// with the test's entry points as one more library.
class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.ok());
        db = home.create_database("proj1");
        ASSERT_FALSE(db.empty());
        for (const char* name : {"engine_api", "client", "stranger"}) {
            auto c = home.run({"bin/kiv_tqc", "-I", (kHere / "../../../taqen/include").string(),
                               "-o", object(name), (kHere / (std::string(name) + ".tq")).string()});
            ASSERT_EQ(c.code, 0) << c.out << c.err;
        }
    }
    std::string object(const std::string& name) const {
        return home.scratch() + "/" + name + ".tqo";
    }
    std::vector<std::string> engine_argv() const {
        const std::string lib = home.file("lib");
        return {home.file("bin/util/kiv_eng_kst"),
                "-d",
                db + "/db",
                "-l",
                lib + "/eislib.a",
                "-l",
                lib + "/rfclib.a",
                "-l",
                lib + "/libAPItq.a",
                "-l",
                object("engine_api"),
                "engine_startup",
                "wait",
                "client",
                "localhost",
                "1"};
    }
    // A kiv_tqi run of one of the test's modules.
    std::vector<std::string> tqi(const std::string& module, const std::string& function,
                                 std::vector<std::string> words) const {
        const std::string lib = home.file("lib");
        std::vector<std::string> argv = {
            home.file("bin/kiv_tqi"), "-l",   lib + "/rfclib.a", "-l", lib + "/libAPItq.a", "-l",
            object(module),           module, function};
        argv.insert(argv.end(), words.begin(), words.end());
        return argv;
    }

    systest::Home home;
    std::string db;
};

// The engine announces a fresh secret with its address; strangers are
// refused before and after the client attached, a wrong secret spends
// nothing, the attached client works as the verified user, and the
// engine ends with exit code 0 once that client has gone.
TEST_F(EngineFixture, ServesOnlyTheClientThatPresentsTheSecretAndEndsWithIt) {
    Started engine(home, engine_argv(), home.scratch() + "/engine.out",
                   {"KIV_ESS_USER=kiv_visitor"});
    ASSERT_TRUE(engine.running());
    ASSERT_TRUE(engine.wait_for("Engine listening at ")) << engine.output();
    const Announcement a = announcement(engine.output());
    ASSERT_EQ(a.secret.size(), 32u) << engine.output();
    EXPECT_EQ(a.secret.find_first_not_of("0123456789abcdef"), std::string::npos) << a.secret;

    // Before the client: a call without the secret gets no answer, and a
    // wrong secret is refused without spending the right one.
    expect_refused(home.run(tqi("stranger", "ask", {a.addr})));
    std::string wrong = a.secret;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    auto guess = home.run(tqi("stranger", "attach_with", {a.addr, wrong}));
    EXPECT_TRUE(has(guess.out, "attach FALSE\n")) << guess.out << guess.err;

    Started client(home, tqi("client", "main", {a.addr, a.secret}), home.scratch() + "/client.out");
    ASSERT_TRUE(client.wait_for("ready\n")) << client.output() << engine.output();
    const std::string out = client.output();
    EXPECT_TRUE(has(out, "session kiv_visitor as developer\n")) << out;
    EXPECT_FALSE(has(out, "created 0\n")) << out;
    EXPECT_TRUE(has(out, " with 1\n")) << out;
    EXPECT_TRUE(has(out, " integrate\n")) << out;

    // Attached: the secret is spent, and nobody else is served.
    expect_refused(home.run(tqi("stranger", "attach_with", {a.addr, a.secret})));
    expect_refused(home.run(tqi("stranger", "ask", {a.addr})));

    EXPECT_EQ(client.stop(), 0) << client.output();
    EXPECT_EQ(engine.wait_exit(), 0) << engine.output();
    const std::string log = engine.output();
    EXPECT_TRUE(has(log, "refused api:whoami")) << log;
    EXPECT_TRUE(has(log, "refused engine_startup:Eng_attach")) << log;
    // The secret stands in the announcement only.
    EXPECT_EQ(log.find(a.secret), log.rfind(a.secret)) << log;
}

// One kiv command through the engine and what it must answer: the exit
// code, then either exactly the given lines, or (Contains) lines among
// which each given one stands, where a line ending in "*" stands for any
// line that starts with the rest.
struct KivCase {
    std::vector<std::string> words;
    std::string code;
    std::vector<std::string> lines;
    bool contains = false;
};

bool line_matches(const std::string& want, const std::string& got) {
    if (!want.empty() && want.back() == '*')
        return got.starts_with(want.substr(0, want.size() - 1));
    return want == got;
}

// The answers kivrun printed: one list of lines per command, its exit line
// first.
std::vector<std::vector<std::string>> answers(const std::string& out) {
    std::vector<std::vector<std::string>> all;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line.starts_with("$ "))
            all.emplace_back();
        else if (!all.empty())
            all.back().push_back(line);
    }
    return all;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

// Every kiv command through a running engine, in one session: what each
// prints, and the refusals (a static version changed, a bad status, a
// missing object, a bad name, wrong words) with the engine's messages.
TEST_F(EngineFixture, RunsEveryKivCommandAsOneTransactionWithTheManagersRules) {
    auto c = home.run({"bin/kiv_tqc", "-I", (kHere / "../../../taqen/include").string(), "-o",
                       object("kivrun"), (kHere / "kivrun.tq").string()});
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    const std::vector<KivCase> cases = {
        {{"create", "hello"}, "0", {"o:hello:1:ascii:kiv"}},
        {{"create", "proj1::project"}, "0", {"o:proj1:1:project:kiv"}},
        {{"create", "src::dir"}, "0", {"o:src:1:dir:kiv"}},
        {{"create", "hello:1:ascii:kiv"}, "1", {"e:Object version already exists: *"}},
        {{"derive", "hello", "2"}, "0", {"o:hello:2:ascii:kiv"}},
        {{"derive", "hello:2", "3"}, "0", {"o:hello:3:ascii:kiv"}},
        {{"history", "hello:3"}, "0", {"o:hello:1:ascii:kiv", "o:hello:2:ascii:kiv"}},
        {{"history", "hello"}, "0", {}},
        {{"list", "hel*"},
         "0",
         {"o:hello:1:ascii:kiv", "o:hello:2:ascii:kiv", "o:hello:3:ascii:kiv"}},
        {{"list", "*::project"}, "0", {"o:proj1:1:project:kiv"}},
        {{"set", "hello:2", "comment", "line one\nline two"}, "0", {}},
        {{"get", "hello:2", "comment"}, "0", {"o:line one", "o:line two"}},
        {{"set", "hello:2", "comment", "one line"}, "0", {}},
        {{"get", "hello:2"}, "0", {"o:comment=one line", "o:status=*", "o:name=hello"}, true},
        {{"set", "hello:2", "status", "bogus"}, "1", {"e:Unrecognized status name:  'bogus'"}},
        {{"get", "hello:2", "status"}, "0", {"o:working"}},
        {{"set", "hello:2", "status", "released"},
         "1",
         {"e:Invalid state transition:  'working' -> 'released'."}},
        {{"set", "hello:2", "status", "integrate"}, "0", {}},
        {{"set", "hello:2", "status", "released"}, "0", {}},
        {{"get", "hello:2", "status"}, "0", {"o:released"}},
        {{"set", "hello:2", "comment", "changed"},
         "1",
         {"e:Don't have 'write' access to object version: kiv/ascii/hello/2."}},
        {{"get", "hello:2", "comment"}, "0", {"o:one line"}},
        {{"set", "hello:2", "status", "integrate"},
         "1",
         {"e:Invalid state transition:  'released' -> 'integrate'."}},
        {{"relate", "hello:3", "uses", "hello"}, "0", {}},
        {{"unrelate", "hello:3", "uses", "hello"}, "0", {}},
        {{"bind", "proj1::project", "src::dir"}, "0", {}},
        {{"bind", "proj1::project", "hello:3", "src::dir"}, "0", {}},
        {{"members", "proj1::project"}, "0", {"o:hello:3:ascii:kiv", "o:src:1:dir:kiv"}},
        {{"bind", "proj1::project", "hello:1", "hello:2"},
         "1",
         {"e:kiv: hello:2:ascii:kiv is not a member of proj1:1:project:kiv"}},
        {{"members", "hello"}, "1", {"e:kiv: hello:1:ascii:kiv is not a project"}},
        {{"unbind", "proj1::project", "hello:3"}, "0", {}},
        {{"members", "proj1::project"}, "0", {"o:src:1:dir:kiv"}},
        {{"unbind", "proj1::project", "hello:3"},
         "1",
         {"e:kiv: hello:3:ascii:kiv is not bound in proj1:1:project:kiv"}},
        // The object's place under src is kept: another version takes it.
        {{"bind", "proj1::project", "hello", "src::dir"}, "0", {}},
        {{"members", "proj1::project"}, "0", {"o:hello:1:ascii:kiv", "o:src:1:dir:kiv"}},
        {{"delete", "hello:3"}, "0", {}},
        {{"get", "hello:3"}, "1", {"e:kiv: no object hello:3:ascii:kiv"}},
        {{"get", "a:b:c:d:e"},
         "1",
         {"e:kiv: bad object name 'a:b:c:d:e' (name:version:type:subsystem)"}},
        {{"get", ":1"}, "1", {"e:kiv: bad object name ':1' (name:version:type:subsystem)"}},
        {{"get", ""}, "1", {"e:kiv: bad object name '' (name:version:type:subsystem)"}},
        {{"frobnicate"}, "1", {"e:kiv: unknown command 'frobnicate'"}},
        {{"create"}, "1", {"e:usage: kiv create OBJ"}},
        {{"set", "hello", "x"}, "1", {"e:usage: kiv set OBJ ATTR VALUE"}},
    };
    std::string script;
    for (const auto& k : cases) {
        if (!script.empty()) script += '\x1e';
        for (std::size_t i = 0; i < k.words.size(); ++i) script += (i ? "\x1f" : "") + k.words[i];
    }

    // A developer's session: the administrator may change what is static.
    Started engine(home, engine_argv(), home.scratch() + "/engine.out", {"KIV_ESS_USER=kiv_dev"});
    ASSERT_TRUE(engine.wait_for("Engine listening at ")) << engine.output();
    const Announcement a = announcement(engine.output());
    auto r = home.run(tqi("kivrun", "main", {a.addr, a.secret, script}));
    ASSERT_EQ(r.code, 0) << r.out << r.err << engine.output();
    auto got = answers(r.out);
    ASSERT_EQ(got.size(), cases.size()) << r.out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const KivCase& k = cases[i];
        std::string shown = "kiv";
        for (const auto& w : k.words) shown += " " + w;
        ASSERT_FALSE(got[i].empty()) << shown;
        EXPECT_EQ(got[i][0], "exit " + k.code) << shown << "\n" << joined(got[i]);
        std::vector<std::string> lines(got[i].begin() + 1, got[i].end());
        if (!k.contains) {
            bool same = lines.size() == k.lines.size();
            for (std::size_t j = 0; same && j < lines.size(); ++j)
                same = line_matches(k.lines[j], lines[j]);
            EXPECT_TRUE(same) << shown << "\n" << joined(got[i]);
            continue;
        }
        for (const auto& want : k.lines) {
            bool found = false;
            for (const auto& l : lines) found = found || line_matches(want, l);
            EXPECT_TRUE(found) << shown << ": no " << want << "\n" << joined(got[i]);
        }
    }
    // The engine's own model is not what a user lists.
    EXPECT_EQ(r.out.find("o:kiv:1:model:kiv"), std::string::npos) << r.out;
    EXPECT_EQ(engine.wait_exit(), 0) << engine.output();
}

// The whole road: the engine starter logs on to the home's startup
// service, which starts the real engine as the administrator; the client
// attaches with the secret from the starter's output and works as the
// user who logged on; when it goes, the engine and its starter end.
TEST_F(EngineFixture, AnEngineStartedThroughTheStartupServiceWorksAsTheLoggedOnUser) {
    auto added = home.setup({"adduser", "kiv_dev"}, "pw of kiv_dev\n");
    ASSERT_EQ(added.code, 0) << added.out << added.err;
    const std::string input = home.scratch() + "/password";
    testkit::write_file(input, "pw of kiv_dev\n");
    auto c = home.run({"bin/kiv_tqc", "-I", (kHere / "../../../taqen/include").string(), "-o",
                       object("kivrun"), (kHere / "kivrun.tq").string()});
    ASSERT_EQ(c.code, 0) << c.out << c.err;

    Started starter(
        home,
        {home.file("bin/util/kiv_seng"), testkit::computer_name(), "kiv_dev", db + "/db", "client"},
        home.scratch() + "/starter.out", {}, input);
    ASSERT_TRUE(starter.wait_for("Engine listening at ")) << starter.output();
    const Announcement a = announcement(starter.output());
    ASSERT_EQ(a.secret.size(), 32u) << starter.output();
    auto r =
        home.run(tqi("kivrun", "main",
                     {a.addr, a.secret, std::string("create\x1fmine\x1eget\x1fmine\x1fowner")}));
    EXPECT_EQ(r.code, 0) << r.out << r.err << starter.output();
    EXPECT_TRUE(has(r.out, "$ 1\nexit 0\no:kiv_dev\n")) << r.out << starter.output();
    EXPECT_EQ(starter.wait_exit(), 0) << starter.output();
    // The secret went to the starter only: no log of the home holds it.
    for (const auto& f : std::filesystem::recursive_directory_iterator(home.file("log"))) {
        if (!f.is_regular_file()) continue;
        EXPECT_FALSE(has(testkit::read_file(f.path().string()), a.secret)) << f.path();
    }
}

// The administrator's shutdown of a database: both engines of it end
// (exit 0) before the interpreter returns 0, and the engine of another
// database goes on serving.
TEST_F(EngineFixture, ShutdownEndsEveryEngineOfTheDatabaseAndNoOther) {
    const std::string other = home.scratch() + "/proj2";
    auto created = home.run({"bin/kivdb", "create", other});
    ASSERT_EQ(created.code, 0) << created.out << created.err;
    std::vector<std::string> argv_other = engine_argv();
    argv_other[2] = other + "/db";
    Started first(home, engine_argv(), home.scratch() + "/first.out");
    Started second(home, engine_argv(), home.scratch() + "/second.out");
    Started third(home, argv_other, home.scratch() + "/third.out");
    for (Started* e : {&first, &second, &third})
        ASSERT_TRUE(e->wait_for("Engine listening at ")) << e->output();

    const std::string lib = home.file("lib");
    auto r = home.run({"bin/kiv_tqi", "-l", lib + "/rfclib.a", "-l", lib + "/adminlib.a", "-l",
                       lib + "/libAPItq.a", "rfc_shutdown", "Shutdown_db", db});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // Both end as a session ends: with exit code 0.
    EXPECT_EQ(first.wait_exit(), 0) << first.output();
    EXPECT_EQ(second.wait_exit(), 0) << second.output();

    // The third engine still serves: its client attaches and works.
    const Announcement a = announcement(third.output());
    Started client(home, tqi("client", "main", {a.addr, a.secret}), home.scratch() + "/client.out");
    EXPECT_TRUE(client.wait_for("ready\n")) << client.output() << third.output();
    EXPECT_EQ(client.stop(), 0) << client.output();
    EXPECT_EQ(third.wait_exit(), 0) << third.output();

    // With no engine left, a shutdown has nothing to wait for.
    auto again = home.run({"bin/kiv_tqi", "-l", lib + "/rfclib.a", "-l", lib + "/adminlib.a", "-l",
                           lib + "/libAPItq.a", "rfc_shutdown", "Shutdown_db", other});
    EXPECT_EQ(again.code, 0) << again.out << again.err;
}

// The sync helper starts the home's sync daemon and answers the port that
// the daemon says it listens on and its secret; a client that connects
// there and presents the secret is served.
TEST(SystemEngine, TheSyncHelperStartsADaemonAndAnswersItsPort) {
    systest::Home home;
    ASSERT_TRUE(home.ok());
    const std::string caller = home.scratch() + "/sync_port.tqo";
    auto c = home.run({"bin/kiv_tqc", "-o", caller, (kHere / "sync_port.tq").string()});
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    const std::string lib = home.file("lib");
    // The daemon keeps the caller's error output: read the caller's output
    // from a file rather than wait for both streams to end.
    Started asker(home,
                  {home.file("bin/kiv_tqi"), "-l", lib + "/eislib.a", "-l", lib + "/rfclib.a", "-l",
                   lib + "/libAPItq.a", "-l", caller, "sync_port", "main"},
                  home.scratch() + "/sync_port.out");
    ASSERT_TRUE(asker.wait_for("\n")) << asker.output();
    const std::string out = asker.output();
    auto at = out.find("port ");
    ASSERT_NE(at, std::string::npos) << out;
    std::size_t used = 0;
    const int port = std::stoi(out.substr(at + 5), &used);
    ASSERT_GT(port, 0) << out;
    const std::string secret = out.substr(at + 5 + used + 1, 32);
    // The daemon waits for one client: presenting the secret and leaving
    // ends it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::string hello = std::string(1, static_cast<char>(secret.size())) + secret;
    EXPECT_EQ(write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
    close(fd);
    for (int i = 0; i < 600 && !home.processes().empty(); ++i) {
        bool daemon = false;
        for (pid_t p : home.processes()) {
            if (testkit::read_file("/proc/" + std::to_string(p) + "/cmdline").find("-daemon") !=
                std::string::npos)
                daemon = true;
        }
        if (!daemon) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace
