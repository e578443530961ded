// Two accounts, each in a session of its own, on one database: every
// engine sees the other's commits from its next command on, and the
// statuses of the model hold between them (a released version is static
// for everybody, a working one is its owner's).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "systest.h"
#include "testkit.h"

namespace {

using testkit::has;

class TwoUsers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.ok());
        db = home.create_database("proj1");
        ASSERT_FALSE(db.empty());
        for (const char* user : {"ann", "bob"})
            ASSERT_TRUE(home.add_user(user, std::string("pw of ") + user));
    }
    void TearDown() override {
        for (const auto& addr : addrs) home.run({"bin/kiv", "stop"}, {}, {"KIV_ADDR=" + addr});
    }

    // Starts a session of the user (with -r role when given); its address,
    // "" when the start failed (the result in *out).
    std::string start(const std::string& user, const std::string& role = "",
                      systest::RunResult* out = nullptr) {
        std::vector<std::string> argv = {
            "bin/kiv", "start", "-d", db, "-h", testkit::computer_name(), "-n", user, "-q"};
        if (!role.empty()) argv.insert(argv.end(), {"-r", role});
        auto r = home.run(argv, {}, {"KIV_PASSWORD=pw of " + user});
        if (out) *out = r;
        if (r.code != 0 || r.out.empty()) return "";
        std::string addr = r.out.substr(0, r.out.find('\n'));
        addrs.push_back(addr);
        return addr;
    }
    systest::RunResult kiv(const std::string& addr, std::vector<std::string> words) const {
        words.insert(words.begin(), "bin/kiv");
        return home.run(words, {}, {"KIV_ADDR=" + addr});
    }

    systest::Home home;
    std::string db;
    std::vector<std::string> addrs;
};

TEST_F(TwoUsers, EachSeesTheOthersCommitsAndTheStatusesHold) {
    const std::string ann = start("ann");
    const std::string bob = start("bob");
    ASSERT_FALSE(ann.empty());
    ASSERT_FALSE(bob.empty());

    struct Step {
        const std::string* who;
        std::vector<std::string> words;
        int code;
        const char* out;  // a piece of standard output ("" for any)
        const char* err;  // a piece of standard error ("" for any)
    } steps[] = {
        {&ann, {"create", "x.c"}, 0, "x.c:1:ascii:kiv\n", ""},
        // Bob's engine reads x.c now and keeps it.
        {&bob, {"get", "x.c", "status"}, 0, "working\n", ""},
        {&bob, {"set", "x.c", "note", "n"}, 1, "", "Don't have 'write' access"},
        {&ann, {"set", "x.c", "status", "integrate"}, 0, "", ""},
        {&ann, {"set", "x.c", "status", "released"}, 0, "", ""},
        {&bob, {"get", "x.c", "status"}, 0, "released\n", ""},
        {&bob, {"set", "x.c", "note", "n"}, 1, "", "Don't have 'write' access"},
        {&ann, {"set", "x.c", "note", "n"}, 1, "", "Don't have 'write' access"},
        // Nobody gives a version the status of the root model's objects,
        // or takes it back to having none.
        {&ann, {"set", "x.c", "status", "builtin"}, 1, "", "Invalid state transition"},
        {&ann, {"create", "y.c"}, 0, "y.c:1:ascii:kiv\n", ""},
        {&ann, {"set", "y.c", "status", "new"}, 1, "", "Invalid state transition"},
        {&ann, {"set", "y.c", "status", "working"}, 0, "", ""},
        // Working is ann's: bob reads it and changes nothing.
        {&bob, {"get", "y.c", "owner"}, 0, "ann\n", ""},
        {&bob, {"set", "y.c", "purpose", "mine"}, 1, "", "Don't have 'write' access"},
        {&bob, {"set", "y.c", "owner", "bob"}, 1, "", "Don't have 'write' access"},
        {&bob, {"set", "y.c", "status", "integrate"}, 1, "", "Don't have 'write' access"},
        {&bob, {"derive", "y.c", "2"}, 1, "", "Don't have 'derive' access"},
        {&bob, {"delete", "y.c"}, 1, "", "Don't have 'write' access"},
        {&bob, {"get", "y.c", "owner"}, 0, "ann\n", ""},
        {&ann, {"set", "y.c", "purpose", "mine"}, 0, "", ""},
        {&bob, {"get", "y.c", "purpose"}, 0, "mine\n", ""},
        // What a failed command would have printed is not shown.
        {&bob, {"create", "y.c"}, 1, "", "already exists"},
        // A version the other engine found before is gone for it once
        // deleted, and the one made in its place is found.
        {&ann, {"delete", "y.c"}, 0, "", ""},
        {&bob, {"get", "y.c", "owner"}, 1, "", "no object y.c"},
        {&ann, {"create", "y.c"}, 0, "y.c:1:ascii:kiv\n", ""},
        {&bob, {"get", "y.c", "purpose"}, 1, "", "has no attribute purpose"},
    };
    for (const auto& s : steps) {
        auto r = kiv(*s.who, s.words);
        std::string shown = (s.who == &ann ? "ann: kiv" : "bob: kiv");
        for (const auto& w : s.words) shown += " " + w;
        EXPECT_EQ(r.code, s.code) << shown << "\n" << r.out << r.err;
        EXPECT_TRUE(has(r.out, s.out)) << shown << "\n" << r.out;
        EXPECT_TRUE(has(r.err, s.err)) << shown << "\n" << r.err;
        if (s.code != 0) {
            EXPECT_EQ(r.out, "") << shown;
        }
    }
}

// A session takes the role it is started with; one that the user may not
// take refuses the start with the engine's reason.
TEST_F(TwoUsers, StartTakesTheRoleItIsGiven) {
    systest::RunResult refused;
    EXPECT_EQ(start("ann", "kiv_admin", &refused), "");
    EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
    EXPECT_TRUE(has(refused.err, "The session cannot take the role 'kiv_admin'")) << refused.err;
    EXPECT_TRUE(has(refused.err, "Security role 'kiv_admin' is invalid for user 'ann'"))
        << refused.err;

    const std::string ann = start("ann", "developer");
    ASSERT_FALSE(ann.empty());
    auto made = kiv(ann, {"create", "z.c"});
    EXPECT_EQ(made.code, 0) << made.out << made.err;
}

}  // namespace
