// The commands that run the interpreter or change who may work on a
// database: shutdown, upgrade, prepare_admin_user_change and auth. The
// interpreter is a stand-in that records its words and ends with the code
// the test gives it.
#include <sys/stat.h>

#include "kivdb/pauc.h"
#include "kivdb/runas.h"
#include "kivdb_fixture.h"
#include "platform/users.h"
#include "svc/runas.h"

namespace kivdb_test {
namespace {

class Admin : public KivdbTest {
protected:
    void SetUp() override {
        KivdbTest::SetUp();
        // What the server's installation record holds besides the server.
        std::string key = "SOFTWARE\\KESTRION\\Kestline\\" +
                          kstdbut_server_of_computer(*host_computer_name()) + "\\Environment";
        registry(key, "KESTRIONDIR", home->sub("kestrion").c_str());
        for (const char* name : {"KDCONFIG", "KESTRIONKDHOSTS", "REGMACHINE"})
            registry(key, name, "here");
        fake("bin/kiv_tqi");
    }

    // A program that writes its words, one a line, to <name>.args and ends
    // with the code found in <name>.code (0 without one).
    void fake(const std::string& relative) {
        std::string path = home->sub(relative);
        testkit::write_file(
            path,
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
            "[ -f \"$0.code\" ] && exit $(cat \"$0.code\")\nexit 0\n");
        ASSERT_EQ(chmod(path.c_str(), 0700), 0);
    }
    std::string tqi_args() const {
        std::string f = home->sub("bin/kiv_tqi.args");
        return Path_IsFile(f) ? testkit::read_file(f) : "";
    }
    void tqi_exits(int code) const {
        testkit::write_file(home->sub("bin/kiv_tqi.code"), std::to_string(code) + "\n");
    }
    bool is_protected(const std::string& p) const { return Path_IsFile(file(p, "DBLOCK")); }
};

TEST_F(Admin, ShutdownProtectsAndStopsTheRecordedPath) {
    std::string p = db("proj1"), moved = db("moved");
    create(p);
    create(moved);
    // The info file names another directory: that one is shut down.
    std::string info = testkit::read_file(file(p, "DBINFO"));
    info.replace(info.find("DBPATH=" + p), 7 + p.size(), "DBPATH=" + moved);
    testkit::write_file(file(p, "DBINFO"), info);

    Outcome r = kivdb({"shutdown", p.c_str()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Vardle Pelmora Braidwell database " + moved + " is now inactive.\n"));
    EXPECT_TRUE(has(r.out, "Use 'kivdb unprotect' to make it usable again.\n"));
    EXPECT_TRUE(is_protected(moved));
    EXPECT_FALSE(is_protected(p));
    std::string lib = home->sub("lib");
    EXPECT_EQ(tqi_args(), "-l\n" + lib + "/rfclib.a\n-l\n" + lib + "/adminlib.a\n-l\n" + lib +
                              "/libAPItq.a\nrfc_shutdown\nShutdown_db\n" + moved + "\n");

    // Engines that did not end: failure, and the database stays protected.
    tqi_exits(1);
    Outcome failed = kivdb({"shutdown", moved.c_str()});
    EXPECT_EQ(failed.code, 1);
    EXPECT_TRUE(
        has(failed.err, "Database shutdown failed.\nUsers may still be in the database.\n"));
    EXPECT_TRUE(is_protected(moved));

    Outcome missing = kivdb({"shutdown", db("none").c_str()});
    EXPECT_EQ(missing.code, 1);
    EXPECT_TRUE(has(missing.err, "Database " + db("none") + " does not exist.\n"));
}

TEST_F(Admin, UpgradeGivesTheInterpretersCodeAndRefusesCutWords) {
    Outcome ran = kivdb({"upgrade", "/m", "a,b", "/d/one", "/d/two"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(has(tqi_args(), "upgrade\nstart_upgrade\n/m a,b /d/one /d/two\n")) << tqi_args();
    // A word with a blank stays one word for the function that splits them.
    ASSERT_EQ(kivdb({"upgrade", "/d/with blank", "/d/q\"uote"}).code, 0);
    EXPECT_TRUE(has(tqi_args(), "start_upgrade\n\"/d/with blank\" \"/d/q\\\"uote\"\n"))
        << tqi_args();
    tqi_exits(3);
    EXPECT_EQ(kivdb({"upgrade", "/d/one"}).code, 3);

    // Words past the limit: nothing runs, and the run fails.
    ASSERT_EQ(unlink(home->sub("bin/kiv_tqi.args").c_str()), 0);
    std::string huge(4091, 'x');
    Outcome cut = kivdb({"upgrade", "/d/one", huge.c_str()});
    EXPECT_EQ(cut.code, 1);
    EXPECT_TRUE(has(cut.err, "is too long.")) << cut.err;
    EXPECT_EQ(tqi_args(), "");
    EXPECT_FALSE(kivdb({"sa_mdlinst", "/d/one", huge.c_str()}).code == 0);
    EXPECT_EQ(tqi_args(), "");

    // A refusal is a failure, not the interpreter's success.
    set_admin("someone_else");
    Outcome refused = kivdb({"upgrade", "/d/one"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(has(refused.err, "Must be user someone_else to upgrade a database. \n"));
    EXPECT_EQ(kivdb({"upgrade"}).code, 1);
}

TEST_F(Admin, PrepareAdminUserChange) {
    std::string p1 = db("proj1"), p2 = db("proj2");
    create(p1);
    create(p2);
    std::string user = Env_GetLogin();

    struct Case {
        std::vector<const char*> words;
        const char* message;
    } refusals[] = {
        {{"pauc", "-u", "x", p1.c_str()}, "must have a domain specified.\n"},
        {{"pauc", "-d", "dom", p1.c_str()}, "must have a user name specified.\n"},
        {{"pauc", "-u", "x", "-d", "dom"}, "must have at least one database specified.\n"},
    };
    for (const auto& c : refusals) {
        Outcome r = kivdb(c.words);
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
    }
    EXPECT_EQ(tqi_args(), "");  // no database was touched
    EXPECT_FALSE(is_protected(p1));

    Outcome ok = kivdb({"prepare", "-u", user.c_str(), "-d", "dom", p1.c_str()});
    EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
    EXPECT_TRUE(has(ok.out, "\nDatabase " + p1 + " prepared for admin user change to dom\\" + user))
        << ok.out;
    EXPECT_TRUE(is_protected(p1));  // shut down first
    EXPECT_EQ(dbi_grant_dba_statement("a\"b"), "grant dba to \"a\"\"b\"");

    // A grant that the server refuses fails the command and stops at the
    // first database.
    sqlrt_inject({-387, 0, "grant", 0, 5});
    Outcome refused = kivdb({"pauc", "-u", user.c_str(), "-d", "", p1.c_str(), p2.c_str()});
    sqlrt_clear_injections();
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(has(refused.err, "Could not prepare database " + p1)) << refused.err;
    EXPECT_FALSE(is_protected(p2));
    EXPECT_FALSE(has(refused.out, "prepared for admin user change")) << refused.out;

    // A name the privilege can't be given to: the files are still opened to
    // it, but the preparation is no success.
    std::string long_user(33, 'u');
    Outcome too_long = kivdb({"pauc", "-u", long_user.c_str(), "-d", "dom", p2.c_str()});
    EXPECT_EQ(too_long.code, 1);
    EXPECT_TRUE(has(too_long.err, "User name too long (" + long_user + ")\n")) << too_long.err;
}

// The logon of the administrator that a backup under the system account
// runs as: the record's password must be the account's, and no message
// shows it.
TEST_F(Admin, AdministratorTokenNeedsTheRecordedPassword) {
    std::string user = Env_GetLogin(), var = home->sub("var");
    mkdir(var.c_str(), 0700);
    auto token_and_text = [] {
        testkit::CaptureFd err(2);
        auto token = svc_get_admin_token();
        return std::pair{token, err.finish()};
    };
    auto [none, said] = token_and_text();
    EXPECT_FALSE(none);
    EXPECT_TRUE(has(said, "LogonUser failed. Domain: USER:" + user + ".\n")) << said;
    EXPECT_TRUE(has(said, "Cannot check password for admin user (" + user + ").\n")) << said;
    EXPECT_FALSE(has(said, "secret")) << said;

    ASSERT_TRUE(users_add(var, user, "secret"));
    auto [token, quiet] = token_and_text();
    ASSERT_TRUE(token) << quiet;
    EXPECT_EQ(token->uid, *users_administrator_uid(home->path()));
}

TEST_F(Admin, AuthRunsTheListToolWithOneChoice) {
    testkit::ScopedEnv kind("DEFAULT_DBMS", "oracle");
    ASSERT_EQ(mkdir(home->sub("bin/dbutil").c_str(), 0700), 0);
    fake("bin/dbutil/kivdb_names_kst");
    Outcome both = kivdb({"auth", "-d", "-e"});
    EXPECT_EQ(both.code, 1);
    EXPECT_TRUE(has(both.out, "usage: kivdb auth [-d|-e]")) << both.out;
    Outcome arg = kivdb({"auth", "x"});
    EXPECT_EQ(arg.code, 1);
    EXPECT_TRUE(has(arg.err, "kivdb auth takes no argument. 1 arguments parsed.\n"));

    std::string args = home->sub("bin/dbutil/kivdb_names_kst.args");
    for (auto [word, want] : {std::pair{"-e", "-e\n"}, {"/database", "-d\n"}, {"", "-s\n"}}) {
        std::vector<const char*> words{"auth"};
        if (*word) words.push_back(word);
        EXPECT_EQ(kivdb(words).code, 0) << word;
        EXPECT_EQ(testkit::read_file(args), want) << word;
    }
    set_admin("someone_else");
    Outcome refused = kivdb({"auth"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(has(refused.err, "Must be user someone_else to run this command. \n"));
}

}  // namespace
}  // namespace kivdb_test
