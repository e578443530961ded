/*
 * Checks what the commands have in common, which is how a word finds its command, the usage texts
 * and the counting of arguments, and then runs protect, unprotect, refresh, delete and drop to
 * their end. Commands run in this process through the fixture's kivdb, except delete, which runs
 * as a child so that it can read an answer from its input and meet a connection held by the test.
 * After a refusal the tests look at the lock file, the directory or the server to see that nothing
 * changed.
 */
#include "kivdb_fixture.h"

namespace kivdb_test {
namespace {

using Program = KivdbTest;

TEST_F(Program, CommandWordsAndKinds) {
    // Letter case does not matter, but a word has to be long enough: "Unpr" finds unprotect and
    // "unp" finds nothing. The kind decides too, as "upds" is known only without oracle and "auth"
    // only with it.
    struct Case {
        const char* kind;  // DEFAULT_DBMS; nullptr: unset
        const char* word;
        const char* want;  // the command's name; nullptr: unknown
    } cases[] = {
        {nullptr, "BACK", "backup"},
        {nullptr, "bak", nullptr},
        {nullptr, "upds", "update_statistics"},
        {nullptr, "auth", nullptr},
        {"oracle", "upds", nullptr},
        {"oracle", "a", "auth"},
        {nullptr, "Unpr", "unprotect"},
        {nullptr, "unp", nullptr},
        {nullptr, "i", "info"},
        {nullptr, "dele", nullptr},
    };
    for (const auto& c : cases) {
        // Lives for one round, so each case sets the variable, or unsets it, for itself.
        testkit::ScopedEnv kind("DEFAULT_DBMS", c.kind);
        const KivdbCommand* cmd = kivdb_find_command(c.word, kivdb_dbms_kind());
        // EXPECT_STREQ takes two null pointers as equal and a null and a string as different, so
        // unknown words need no branch of their own.
        EXPECT_STREQ(cmd ? cmd->name : nullptr, c.want) << c.word;
    }
    // No case sets the variable any more, so the kind comes from this file, and from its first
    // line only.
    testkit::write_file(home->sub("lib/DEFAULT_DBMS"), "oracle\nkestrion\n");
    EXPECT_EQ(kivdb_dbms_kind(), "oracle");
}

TEST_F(Program, UsageAndUnknownCommands) {
    Outcome none = kivdb({});
    EXPECT_EQ(none.code, 1);
    EXPECT_TRUE(has(none.out, "usage:  kivdb <command> <args> [options]"));
    EXPECT_TRUE(has(none.out, "[/format <platform_dependent|platform_independent>]"));
    EXPECT_TRUE(has(none.out, "update_statistics      database_path  [/l|/low]"));

    Outcome unknown = kivdb({"bak", "/x"});
    EXPECT_EQ(unknown.code, 1);
    // The complaint goes to standard error while the usage text still goes to standard output.
    EXPECT_TRUE(has(unknown.err, "kivdb:  unknown command:  bak\n\n"));
    EXPECT_TRUE(has(unknown.out, "usage:  kivdb"));
}

TEST_F(Program, HandlerConventions) {
    Outcome bare = kivdb({"protect"});
    EXPECT_EQ(bare.code, 1);
    // Compared whole: a missing argument brings the command's own usage and nothing else.
    EXPECT_EQ(bare.out, "\nusage:  kivdb protect <database_path>\n");

    Outcome two = kivdb({"refresh", "/a/b", "/c/d"});
    EXPECT_EQ(two.code, 1);
    EXPECT_TRUE(has(two.err, "kivdb refresh takes one argument. 2 arguments parsed.\n"));
    EXPECT_TRUE(has(two.out, "usage:  kivdb refresh"));

    // protect parses no options: "/x" is its path.
    Outcome word = kivdb({"protect", "/x"});
    EXPECT_TRUE(has(word.err, "Database path /x/db does not exist")) << word.err;

    // "/s" and "/server" are two spellings of one option. The second is refused rather than
    // replacing the first.
    Outcome twice = kivdb({"create", db("p").c_str(), "/s", "a", "/server", "b"});
    EXPECT_EQ(twice.code, 1);
    EXPECT_TRUE(has(twice.err, "Error:  server option is already defined"));
    EXPECT_TRUE(has(twice.out, "usage:  kivdb create"));
}

TEST_F(Program, ProtectUnprotectRefresh) {
    std::string p = db("proj1");
    create(p);
    std::string lock = file(p, "DBLOCK");
    // Each step starts from the state the last one left. Repeating protect or unprotect succeeds
    // with code 0 and only the text differs; refresh can be repeated and does not touch the lock.
    struct Step {
        const char* command;
        const char* out;
        bool locked;
    } steps[] = {
        {"protect", " successfully protected\n", true},
        {"protect", " is already protected\n", true},
        {"unprotect", " successfully unprotected\n", false},
        {"unprotect", " is already unprotected\n", false},
        {"refresh", " successfully refreshed\n", false},
        {"refresh", " successfully refreshed\n", false},
    };
    for (const auto& s : steps) {
        Outcome r = kivdb({s.command, p.c_str()});
        EXPECT_EQ(r.code, 0) << s.command << r.err;
        EXPECT_TRUE(has(r.out, p + s.out)) << r.out;
        EXPECT_EQ(Path_IsFile(lock), s.locked) << s.command;
    }
    EXPECT_EQ(testkit::read_file(file(p, "restart_sessions")), "");
    EXPECT_EQ(Path_GetTypeL(file(p, "restart_sessions")),
              Path_GetType(file(p, "restart_sessions")));

    set_admin("someone_else");
    Outcome refused = kivdb({"protect", p.c_str()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(has(refused.err, "Must be CM Administrator to protect a database."));
    // The last steps left the database unprotected, so a lock here could only come from the
    // refused call.
    EXPECT_FALSE(Path_IsFile(lock));
}

TEST_F(Program, DeleteAndDrop) {
    std::string p = db("proj1");
    create(p);
    Outcome asked = tool(KIVDB_PROGRAM, {"delete", p}, "no\n");
    EXPECT_EQ(asked.code, 1);
    EXPECT_TRUE(has(asked.out, "Command terminated by the user.  Exiting kivdb delete."));
    EXPECT_TRUE(Path_IsDir(p));

    // In use: another connection holds it.
    ASSERT_TRUE(sqlrt_open_database("proj1@tsrv"));
    Outcome busy = tool(KIVDB_PROGRAM, {"delete", p, "/y"});
    EXPECT_EQ(busy.code, 1);
    EXPECT_TRUE(has(busy.err, "Database is active.  Cannot delete.")) << busy.err;
    // Has to be closed before the deletes below, which would otherwise find the database active.
    sqlrt_close_database();

    // A server that is down: nothing is deleted.
    ASSERT_TRUE(kst::server_set_mode("tsrv", kst::ServerMode::Offline));
    Outcome down = tool(KIVDB_PROGRAM, {"delete", p, "/y"});
    EXPECT_EQ(down.code, 1);
    EXPECT_TRUE(has(down.err, "Could not connect to the database.")) << down.err;
    EXPECT_TRUE(Path_IsDir(p));
    ASSERT_TRUE(kst::server_set_mode("tsrv", kst::ServerMode::Online));

    // A capital Y agrees as well.
    Outcome yes = tool(KIVDB_PROGRAM, {"delete", p}, "Y\n");
    EXPECT_EQ(yes.code, 0) << yes.err;
    EXPECT_FALSE(Path_IsThere(p));
    EXPECT_FALSE(server_has("proj1"));

    create(db("proj2"));
    // Names that plain SQL could not take as one identifier: a blank, a statement separator and
    // quotes.
    for (const char* bad : {"a b", "x;y", "\"q\""}) {
        Outcome r = kivdb({"drop", bad, "/y"});
        EXPECT_EQ(r.code, 1) << bad;
        EXPECT_TRUE(has(r.err, "is not a valid database name")) << bad << r.err;
    }
    // A path is no name, and the server's own databases are not the
    // administrator's to drop: nothing is dropped.
    for (const char* bad : {"other/proj2", "kstuser", "KSTMASTER", "kstutils", "kstadmin"}) {
        // KSTMASTER is in capitals to show that the protected names are matched whatever their
        // case.
        Outcome r = kivdb({"drop", bad, "/y"});
        EXPECT_EQ(r.code, 1) << bad;
        // Only some message is required here, not one fixed text for paths and system names alike.
        EXPECT_FALSE(r.err.empty()) << bad;
    }
    // It survives the attempt on "other/proj2" too, which ends in its name.
    EXPECT_TRUE(server_has("proj2"));
    // A server name with a quote is refused with the same message as a bad database name.
    Outcome badserver = kivdb({"drop", "proj2", "/s", "t'srv", "/y"});
    EXPECT_TRUE(has(badserver.err, "is not a valid database name"));
    // No server is named, so this uses the default one that the fixture registered.
    Outcome dropped = kivdb({"drop", "proj2", "/y"});
    EXPECT_EQ(dropped.code, 0) << dropped.err;
    EXPECT_FALSE(server_has("proj2"));
    EXPECT_TRUE(Path_IsDir(db("proj2")));  // drop leaves the directory
}

}  // namespace
}  // namespace kivdb_test
