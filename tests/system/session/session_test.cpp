// A user's session end to end with the home's own programs: kiv start runs
// the client host, which logs on to the startup service and starts the
// user's engine; the commands of kiv travel through the host to the engine;
// kiv stop ends the host, and with it the engine.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "systest.h"
#include "testkit.h"

namespace {

using testkit::has;

// The processes of the session (the client host, the engine and its
// starter) that still run in the home.
std::vector<std::string> session_processes(const systest::Home& home) {
    std::vector<std::string> names;
    for (pid_t pid : home.processes()) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(in, name);
        if (name == "kiv_ci" || name == "kiv_eng_kst" || name == "kiv_seng") names.push_back(name);
    }
    return names;
}

// Waits (a minute at most) until the session's processes are gone.
bool session_gone(const systest::Home& home) {
    for (int i = 0; i < 600; ++i) {
        if (session_processes(home).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return session_processes(home).empty();
}

class SystemSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        db_ = home_.create_database("proj1");
        ASSERT_FALSE(db_.empty());
        ASSERT_TRUE(home_.add_user("dev1", "pw of dev1"));
    }
    // Runs kiv with the session's address.
    systest::RunResult kiv(std::vector<std::string> words, std::string_view input = {}) const {
        words.insert(words.begin(), "bin/kiv");
        return home_.run(words, input, {"KIV_ADDR=" + addr_});
    }
    // The host's log: what to show when a step goes wrong.
    std::string log() const {
        return testkit::read_file(home_.scratch() + "/../user/.kiv/kiv_ci.log");
    }

    systest::Home home_;
    std::string db_;
    std::string addr_;
};

TEST_F(SystemSession, AUserWorksThroughASessionAndStopsIt) {
    // A wrong password is refused, and nothing stays behind.
    auto refused = home_.run(
        {"bin/kiv", "start", "-d", db_, "-h", testkit::computer_name(), "-n", "dev1", "-q"}, {},
        {"KIV_PASSWORD=wrong"});
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(has(refused.err, "Unable to validate the password")) << refused.err;
    EXPECT_TRUE(session_gone(home_));

    auto started =
        home_.run({"bin/kiv", "start", "-d", db_, "-h", testkit::computer_name(), "-n", "dev1"}, {},
                  {"KIV_PASSWORD=pw of dev1"});
    ASSERT_EQ(started.code, 0) << started.out << started.err << log();
    ASSERT_FALSE(started.out.empty());
    ASSERT_EQ(started.out.find('\n'), started.out.size() - 1) << started.out;
    addr_ = started.out.substr(0, started.out.size() - 1);

    struct Step {
        std::vector<std::string> words;
        const char* input;
        int code;
        const char* out;  // a piece of standard output; "" for none wanted
        const char* err;  // a piece of standard error; "" for none wanted
    } steps[] = {
        {{"create", "web:1:project"}, "", 0, "", ""},
        {{"create", "main.c"}, "", 0, "", ""},
        {{"set", "main.c", "purpose", "-"}, "the entry point\nof the web server", 0, "", ""},
        {{"get", "main.c", "purpose"}, "", 0, "the entry point\nof the web server\n", ""},
        {{"derive", "main.c", "2"}, "", 0, "", ""},
        {{"history", "main.c:2"}, "", 0, "main.c:1", ""},
        {{"bind", "web:1:project", "main.c:2"}, "", 0, "", ""},
        {{"members", "web:1:project"}, "", 0, "main.c:2", ""},
        // A new version starts working; then only the model's transitions
        // go.
        {{"get", "main.c:1", "status"}, "", 0, "working\n", ""},
        {{"set", "main.c:1", "status", "integrate"}, "", 0, "", ""},
        {{"set", "main.c:1", "status", "released"}, "", 0, "", ""},
        {{"get", "main.c:1", "status"}, "", 0, "released\n", ""},
        {{"set", "main.c:2", "status", "working"}, "", 0, "", ""},
        {{"set", "main.c:2", "status", "released"}, "", 1, "", ""},
        {{"get", "main.c:2", "status"}, "", 0, "working\n", ""},
        // A released version is static.
        {{"set", "main.c:1", "purpose", "-"}, "another", 1, "", "write"},
        {{"get", "main.c:1", "purpose"}, "", 0, "the entry point\nof the web server\n", ""},
        {{"get", "nothing.c"}, "", 1, "", ""},
        {{"list"}, "", 0, "main.c:2", ""},
    };
    for (const auto& s : steps) {
        auto r = kiv(s.words, s.input);
        std::string shown = s.words[0] + (s.words.size() > 1 ? " " + s.words[1] : "");
        EXPECT_EQ(r.code, s.code) << shown << "\n" << r.out << r.err;
        EXPECT_TRUE(has(r.out, s.out)) << shown << "\n" << r.out;
        EXPECT_TRUE(has(r.err, s.err)) << shown << "\n" << r.err;
        if (s.code == 1) {
            EXPECT_FALSE(r.err.empty()) << shown << ": a refusal says why";
        }
    }

    // An announcement, as the administration tools make one before a lock,
    // reaches the session's next command once.
    auto told = home_.run({"bin/kiv", "message", "-d", "?proj1",
                           "The proj1 database is being locked for the backup command."});
    EXPECT_EQ(told.code, 0) << told.out << told.err;
    auto first = kiv({"list"});
    EXPECT_TRUE(
        has(first.err, "Message: The proj1 database is being locked for the backup command.\n"))
        << first.err;
    auto second = kiv({"list"});
    EXPECT_FALSE(has(second.err, "Message:")) << second.err;

    auto stopped = kiv({"stop"});
    EXPECT_EQ(stopped.code, 0) << stopped.out << stopped.err;
    EXPECT_TRUE(session_gone(home_)) << log();
    auto after = kiv({"list"});
    EXPECT_EQ(after.code, 1);
    EXPECT_EQ(after.err, "kiv: no session (run kiv start)\n");
}

}  // namespace
