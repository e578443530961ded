/*
 * Checks reading and changing a database's settings with the info command. The Info fixture
 * creates one database with the file limit 99.99 for each test and wraps the command's two forms:
 * get reads a keyword and expects success, while set tries a change and leaves the outcome to the
 * test. Changes are then looked for in the files below db, in a later get, and in the server's own
 * rows. The last test drives the line reader alone on a file written by hand.
 */
#include "kivdb/info.h"

#include "kivdb_fixture.h"

namespace kivdb_test {
namespace {

class Info : public KivdbTest {
protected:
    std::string p;
    void SetUp() override {
        // Must come first: it makes the server and the directory that db and create rely on.
        KivdbTest::SetUp();
        p = db("proj1");
        create(p, {"/f", "99.99"});
    }
    // Returns the output with its line end, so callers compare with "\n" added. A failed run is
    // recorded but does not stop the test.
    std::string get(const char* keyword) {
        Outcome r = kivdb({"info", p.c_str(), "/k", keyword});
        EXPECT_EQ(r.code, 0) << keyword << ": " << r.err;
        kstdbut_reset();
        return r.out;
    }
    // Does not check the code, since many callers expect a refusal.
    Outcome set(const char* keyword, const char* value) {
        Outcome r = kivdb({"info", p.c_str(), "/k", keyword, "/v", value});
        kstdbut_reset();
        return r;
    }
};

TEST_F(Info, ListsEveryKeyword) {
    Outcome r = kivdb({"info", p.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* line :
         {"VERSION = 1.0\n", "PLATFORM = WINDOWS_NT\n", "HOSTNAME = localhost\n",
          "DATABASE = kestrion\n", "PROTECT = unprotected\n",
          "ACTIVE = NO (database is inactive)\n", "FILELIMIT = 99.99\n", "CASE = LOWER\n",
          "SCHEMA = 0114\n", "ORHOST = localhost\n", "ACCELERATED = BUILT-IN: "})
        EXPECT_TRUE(has(r.out, line)) << line << r.out;
    // Checked apart from the fixed lines because the path changes with the temporary home.
    EXPECT_TRUE(has(r.out, "DBPATH = " + p + "\n"));
    // The size itself is not fixed, so only its unit is looked for.
    EXPECT_TRUE(has(r.out, " KBYTES\n")) << r.out;
    // Asked for by keyword, the value comes without its "PROTECT = " label, and the keyword may be
    // in small letters.
    EXPECT_EQ(get("protect"), "unprotected\n");
    Outcome bad = kivdb({"info", p.c_str(), "/k", "colour"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_TRUE(has(bad.err, "The keyword colour is not valid for kivdb info"));
}

TEST_F(Info, ValuesAreWholeLines) {
    // A path with blanks is one value: read and written line by line.
    std::string moved = "/data/my projects/proj1";
    Outcome r = set("dbpath", moved.c_str());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(get("dbpath"), moved + "\n");
    // The line end in front makes sure that DBPATH starts a line of its own.
    EXPECT_TRUE(has(testkit::read_file(file(p, "DBINFO")), "\nDBPATH=" + moved + "\n"));
    ASSERT_TRUE(dbu_open_db("proj1@tsrv", DBU_SHARED));
    EXPECT_EQ(dbu_get_dbpath(), moved);  // the control row follows the file
    dbu_close();

    // Setting the value it already has counts as success, with a message of its own.
    Outcome same = set("dbpath", moved.c_str());
    EXPECT_EQ(same.code, 0);
    EXPECT_TRUE(has(same.out, "DBPATH already has the value " + moved)) << same.out;

    // Written as it is, this value would put a second DBPATH line into DBINFO. The get below shows
    // that the path did not change.
    Outcome broken = set("hostname", "a\nDBPATH=/elsewhere");
    EXPECT_EQ(broken.code, 1);
    EXPECT_TRUE(has(broken.err, "may not hold a line end")) << broken.err;
    EXPECT_EQ(get("dbpath"), moved + "\n");
}

TEST_F(Info, ModeFileSettings) {
    // The cases run in order on one file, each starting from what the last one left. Setting the
    // limit to none removes its line, and 12.4 then adds a new one at the end, which is why CASE
    // comes first from there on. The value of CASE is kept as typed.
    struct Case {
        const char* keyword;
        const char* value;
        int code;
        const char* dbmode;  // the file afterwards; nullptr: unchanged
        const char* message;
    } cases[] = {
        {"case", "upper", 1, nullptr, "The value for CASE must be LOWER or PRESERVE"},
        {"case", "Preserve", 0, "FILELIMIT=99.99\nCASE=Preserve\n", "Changed value of CASE"},
        {"filelimit", "x.y", 1, nullptr, "File limit specified is invalid (x.y)"},
        {"filelimit", "none", 0, "CASE=Preserve\n", "Changed value of FILELIMIT to NONE"},
        {"filelimit", "12.4", 0, "CASE=Preserve\nFILELIMIT=12.4\n", "Changed value"},
        {"platform", "UNIX", 1, nullptr, "is not valid for kivdb info when the keyword value"},
    };
    for (const auto& c : cases) {
        // Read again for each case, so that nullptr means unchanged by this case, not unchanged
        // since creation.
        std::string before = testkit::read_file(file(p, "dbmode.inf"));
        Outcome r = set(c.keyword, c.value);
        EXPECT_EQ(r.code, c.code) << c.keyword << " " << c.value << r.err;
        // The streams are joined so that one column serves both refusals and successes.
        EXPECT_TRUE(has(r.out + r.err, c.message)) << c.value << ": " << r.out << r.err;
        EXPECT_EQ(testkit::read_file(file(p, "dbmode.inf")), c.dbmode ? c.dbmode : before)
            << c.value;
    }
    EXPECT_EQ(get("filelimit"), "12.4\n");
}

TEST_F(Info, NextCvidMustPassTheLastId) {
    // The last id is 502 itself, so this is the highest value that is still refused.
    Outcome low = set("next_cvid", "502");
    EXPECT_EQ(low.code, 1);
    EXPECT_TRUE(has(low.err, "next cvid should be greater than 502 (the last cvid).")) << low.err;
    Outcome bad = set("next_cvid", "0");
    EXPECT_TRUE(has(bad.err, "Value '0' should be a number and greater than 0"));
    ASSERT_EQ(set("next_cvid", "20000").code, 0);
    ASSERT_TRUE(sqlrt_open_database("proj1@tsrv"));
    // The insert names no id, so the server hands out the next serial, which has to be exactly the
    // 20000 set above.
    ASSERT_TRUE(sqlrt_exec_immediate(
        "insert into compver (status, subsystem, cvtype, name, version) values "
        "('1', 'TQ', 'mcomp', 'x', '1')"));
    EXPECT_EQ(sqlrt_status().serial(), 20000);
}

TEST_F(Info, NonAdministratorGetsNoServerFacts) {
    // Puts another user in the administrator record. Reading still exits with 0, as get checks,
    // but gives a notice in place of the value; changing fails.
    set_admin("someone_else");
    EXPECT_EQ(get("active"), std::string(INFO_NEED_ADMIN) + "\n");
    EXPECT_EQ(get("schema"), std::string(INFO_NEED_ADMIN) + "\n");
    Outcome r = set("case", "preserve");
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "User is not admin user (someone_else).")) << r.err;
    EXPECT_TRUE(has(r.err, "Must be CM Administrator to set info for a database."));
}

TEST_F(Info, UnreachableServerStopsTheListing) {
    ASSERT_TRUE(kst::server_set_mode("tsrv", kst::ServerMode::Offline));
    Outcome r = kivdb({"info", p.c_str()});
    EXPECT_EQ(r.code, 1);
    // What was printed before the server was needed stays in the output; the listing ends at the
    // first keyword that has to ask it.
    EXPECT_TRUE(has(r.out, "PROTECT = unprotected\n")) << r.out;
    EXPECT_FALSE(has(r.out, "ACTIVE ="));
    EXPECT_TRUE(has(r.err, "Unable to connect to the database " + p)) << r.err;
}

TEST(InfoFile, ReadsTheRestOfTheLine) {
    testkit::TempDir dir;
    std::string f = dir.sub("DBINFO");
    // Each line tests something: VERSIONX begins with a keyword that is asked for, DBPATH holds a
    // blank and ends in a carriage return, and VERSION is indented.
    testkit::write_file(f, "VERSIONX=2\r\nDBPATH=/a b/c\r\n  VERSION=1.0\n");
    std::FILE* in = std::fopen(f.c_str(), "r");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(kivdb_info_read_value(in, "DBPATH").value_or("-"), "/a b/c");
    EXPECT_EQ(kivdb_info_read_value(in, "VERSION").value_or("-"), "1.0");    // not VERSIONX
    EXPECT_EQ(kivdb_info_read_value(in, "DBPATH").value_or("-"), "/a b/c");  // from the start
    EXPECT_FALSE(kivdb_info_read_value(in, "HOST"));
    std::fclose(in);
}

}  // namespace
}  // namespace kivdb_test
