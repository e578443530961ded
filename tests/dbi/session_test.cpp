// Sessions: the mode file, opening and closing, and the permanent-cache
// state row.
#include <cstdlib>

#include "base/env.h"
#include "base/strutil.h"
#include "dbi_fixture.h"

using namespace dbi_test;

namespace {

std::optional<std::string> mode_value(const std::string& text, const char* key) {
    // The stream is handed over at its end, without a rewind, so the expected values depend on
    // dbs_dbmode_value going back to the start itself.
    std::FILE* f = std::tmpfile();
    std::fputs(text.c_str(), f);
    auto v = dbs_dbmode_value(f, key);
    std::fclose(f);
    return v;
}

}  // namespace

TEST(DbsModeValue, FirstMatchingLineGivesTheTextAfterItsEquals) {
    // Blanks round the whole line are cut, but a blank straight after the equals sign belongs to
    // the value. So "  CASE=LOWER  " gives "LOWER", while "CASE= lower" gives " lower".
    EXPECT_EQ(mode_value("  CASE=LOWER  \nFILELIMIT=12\n", "CASE"), "LOWER");
    EXPECT_EQ(mode_value("CASE= lower\n", "CASE"), " lower");
    EXPECT_EQ(mode_value("CASEX=1\nCASE=2\n", "CASE"), "1");  // a prefix matches
    // A matching line without an equals sign ends the search: the bare "CASE" is taken as the
    // match, so the 2 on the next line is never returned.
    EXPECT_EQ(mode_value("CASE\nCASE=2\n", "CASE"), std::nullopt);
    EXPECT_EQ(mode_value("OTHER=1\n", "CASE"), std::nullopt);
    // The first equals sign splits the line, and later ones stay in the value.
    EXPECT_EQ(mode_value("DBPATH=/srv/db=1\n", "DBPATH"), "/srv/db=1");
}

class ModeFileTest : public DbiTest {
protected:
    std::string mode_text;
    // Writes the mode file only for a text that isn't empty, so open_with("") gives a session
    // without one.
    void before_open() override {
        if (!mode_text.empty()) write_file(dbpath + "/db/dbmode.inf", mode_text);
    }
    // Holds back the fixture's own setup until the test has chosen its mode text. A test of this
    // class has no database before it calls open_with.
    void SetUp() override {}
    void open_with(const std::string& text) {
        // The text must be stored first, because before_open reads it while the base setup runs.
        mode_text = text;
        DbiTest::SetUp();
    }
};

TEST_F(ModeFileTest, LowerCaseModeAndFileLimit) {
    open_with("CASE=lower\nFILELIMIT=123456789012\n");
    EXPECT_EQ(dbs_case_mode(), CaseFold::Lower);
    EXPECT_EQ(Str_GetCaseMode(), CaseFold::Lower);
    // The limit is cut to its first eight characters, so 123456789012 becomes 12345678.
    EXPECT_EQ(Env_Get("FILELIMIT"), "12345678");
    CVID id = make_cv("Main.C", "V1");
    // The name is stored folded, and a lookup folds the name and version it is given. That is why
    // "MAIN.C" with "v1" finds what was made as "Main.C" with "V1".
    EXPECT_EQ(dbcv_name(id), "main.c");
    EXPECT_EQ(dbcv_identify("sub", "file", "MAIN.C", "v1"), id);
    EXPECT_EQ(dbcv_identify("SUB", "file", "main.c", "v1"), 0);  // subsystem is not folded
}

TEST_F(ModeFileTest, BlankBeforeTheValueKeepsTheCase) {
    open_with("CASE= LOWER\n");
    // The value read is " LOWER" with its blank, which isn't taken as the lower-case mode.
    EXPECT_EQ(dbs_case_mode(), CaseFold::Keep);
}

TEST_F(ModeFileTest, NoCaseModeVariableKeepsTheCase) {
    // Must stand before open_with, since the case mode is settled during the open.
    testkit::ScopedEnv no("KIVDB_NO_CASEMODE", "1");
    open_with("CASE=LOWER\n");
    EXPECT_EQ(dbs_case_mode(), CaseFold::Keep);
}

TEST_F(ModeFileTest, WithoutAModeFileTheLimitIsEmpty) {
    // Plants an old value that the open has to replace with an empty one. The "unset" default
    // below tells an empty variable from a removed one.
    Env_Set("FILELIMIT", "x");
    open_with("");
    EXPECT_EQ(dbs_case_mode(), CaseFold::Keep);
    EXPECT_EQ(Env_Get("FILELIMIT").value_or("unset"), "");
    CVID id = make_cv("Main.C");
    EXPECT_EQ(dbcv_identify("sub", "file", "main.c", "1"), 0);
    EXPECT_EQ(dbcv_identify("sub", "file", "Main.C", "1"), id);
}

TEST_F(DbiTest, OpenAcceptsThePathWithDbAndNeedsARelease) {
    ASSERT_TRUE(dbs_close());
    EXPECT_FALSE(dbs_is_open());
    ASSERT_TRUE(dbs_open(dbpath + "/db"));
    // The trailing /db is dropped, so both spellings of the path lead to the same dbs_dbpath.
    EXPECT_EQ(dbs_dbpath(), dbpath);
    EXPECT_EQ(dbs_dbname(), "proj1@tsrv");
    EXPECT_EQ(dbs_iso_level(), 1);
    ASSERT_TRUE(dbs_close());

    // An empty release version refuses the open.
    ASSERT_TRUE(sqlrt_open_database("proj1@tsrv"));
    // The session is closed here, so the row is changed through a direct connection that doesn't
    // go through the checks of dbs_open.
    ASSERT_TRUE(sqlrt_exec_immediate("update control set info = '' where id = 1"));
    ASSERT_TRUE(sqlrt_close_database());
    EXPECT_FALSE(dbs_open(dbpath));
    EXPECT_FALSE(dbs_is_open());
}

TEST_F(DbiTest, NameFileErrors) {
    struct Case {
        const char* content;  // nullptr: no file
        int msgno;
    };
    // A missing file, an empty file and a file with a blank first line each have their own message
    // number.
    const Case cases[] = {{nullptr, 14503}, {"", 14504}, {"   \n", 14502}};
    std::string other = home.path() + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((other + "/db").c_str(), 0700), 0);
    for (const auto& c : cases) {
        // Each case must start without the file of the case before it. On the first pass there is
        // none, so the result is ignored.
        std::remove((other + "/db/kestriondb").c_str());
        if (c.content) write_file(other + "/db/kestriondb", c.content);
        emi_clear(0);
        EXPECT_EQ(dbs_read_dbname(other), std::nullopt);
        EXPECT_EQ(emi_top(0), c.msgno);
    }
    // Only the first line counts, and the blanks and tab at its end are cut.
    write_file(other + "/db/kestriondb", "proj2@tsrv  \t\nmore\n");
    EXPECT_EQ(dbs_read_dbname(other), "proj2@tsrv");
}

TEST_F(DbiTest, ACustomConnectorSeesThePathAndName) {
    ASSERT_TRUE(dbs_close());
    // Static, so that the lambda can write it without a capture.
    static std::string seen;
    DbsHooks hooks;
    hooks.connect = [](const std::string& path, const std::string& name) {
        seen = path + " " + name;
        return name != "refuse";
    };
    dbs_set_hooks(hooks);
    ASSERT_TRUE(dbs_open(dbpath));
    EXPECT_EQ(seen, dbpath + " proj1@tsrv");
    ASSERT_TRUE(dbs_close());
    write_file(dbpath + "/db/kestriondb", "refuse\n");
    EXPECT_FALSE(dbs_open(dbpath));
    EXPECT_EQ(emi_top(0), MSG_DBS_AUTH_PARAMS);
    // The default connector and the old name both have to be back before the last open, as the
    // hook would still refuse the name now in the file.
    dbs_set_hooks({});
    write_file(dbpath + "/db/kestriondb", "proj1@tsrv\n");
    ASSERT_TRUE(dbs_open(dbpath));
}

TEST_F(DbiTest, CloseInsideATransactionRollsBack) {
    ASSERT_EQ(dbt_start(), 1);
    ASSERT_TRUE(sqlrt_exec_immediate("insert into relate ( name ) values ( 'x' )"));
    // The close succeeds although a transaction is open. It leaves a message, ends the transaction
    // and takes the depth to 0.
    EXPECT_TRUE(dbs_close());
    EXPECT_EQ(emi_top(0), MSG_DBS_CLOSE_ACTIVE);
    EXPECT_EQ(dbt_depth(), 0);
    ASSERT_TRUE(dbs_open(dbpath));
    EXPECT_EQ(count("select count ( * ) from relate"), 0);
}

TEST_F(DbiTest, PermCacheStateRowIsCreatedAndWritten) {
    EXPECT_EQ(count("select count ( * ) from control where id = 5"), 0);
    // Reading the state is what creates the row: the count goes from 0 to 1, and the first state
    // is 2.
    EXPECT_EQ(dbs_perm_cache_state(), 2);
    EXPECT_EQ(count("select count ( * ) from control where id = 5"), 1);
    DbTransaction txn;
    ASSERT_TRUE(dbs_set_perm_cache_state(3));
    ASSERT_TRUE(txn.commit());
    EXPECT_EQ(dbs_perm_cache_state(), 3);
}

TEST_F(DbiTest, IsolationLevels) {
    // The list ends with 1, which is the level that must still be reported after the failed change
    // below.
    for (int level : {0, 2, 3, 1}) {
        EXPECT_TRUE(dbs_set_iso_level(level));
        EXPECT_EQ(dbs_iso_level(), level);
    }
    sqlrt_inject({-908, 0, "isolation"});
    // The remembered level changes only if the statement succeeds, so a refused 3 leaves it at 1.
    EXPECT_FALSE(dbs_set_iso_level(3));
    EXPECT_EQ(dbs_iso_level(), 1);
}
