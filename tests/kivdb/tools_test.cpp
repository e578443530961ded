/*
 * Checks the two separate tools, one that lists a server's databases and one that repairs, shows
 * and creates tables. Both run as child processes, while the tests set up data and read results
 * through SQL in this process; a test that opens a database here closes it again before it starts
 * a tool.
 */
#include "kivdb_fixture.h"

namespace kivdb_test {
namespace {

using Tools = KivdbTest;

TEST_F(Tools, NamesListsTheServersDatabases) {
    create(db("proj1"));
    // Begins like the name of a system database. It is left out of the list below and out of the
    // total of 2.
    ASSERT_TRUE(sqlrt_exec_immediate("create database kstmasterx@tsrv with log"));
    ASSERT_TRUE(sqlrt_exec_immediate("create database other@tsrv with log"));
    sqlrt_close_database();
    Outcome plain = tool(KIVDB_NAMES_TOOL, {});
    EXPECT_EQ(plain.code, 0) << plain.err;
    // "other" was created last but is listed first, so the order is by name.
    EXPECT_EQ(plain.out, "other\nproj1\n");

    Outcome wide = tool(KIVDB_NAMES_TOOL, {"-l"});
    EXPECT_EQ(wide.code, 0);
    EXPECT_TRUE(has(wide.out, "Kestrion Dbname      Version    Database Path\n"));
    char line[256];
    // Built with fixed column widths: "proj1" is filled up to 20 characters and "1.0" to 10.
    std::snprintf(line, sizeof line, "%-20s %-10s %s\n", "proj1", "1.0", db("proj1").c_str());
    EXPECT_TRUE(has(wide.out, line)) << wide.out;
    // Plain SQL made this database, without the control rows that hold a version and a path. It is
    // still listed, with placeholders.
    std::snprintf(line, sizeof line, "%-20s %-10s %s\n", "other", "Unknown",
                  "dbpath not available");
    EXPECT_TRUE(has(wide.out, line)) << wide.out;
    EXPECT_TRUE(has(wide.out, "There is a total of 2 databases."));

    // With all the system databases there, the check gives 0; the next test removes one and gets
    // 1.
    EXPECT_EQ(tool(KIVDB_NAMES_TOOL, {"-c"}).code, 0);
    Outcome bad = tool(KIVDB_NAMES_TOOL, {"-x"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_TRUE(has(bad.err, "Usage: "));
}

TEST_F(Tools, NamesReportsAMissingSystemDatabase) {
    ASSERT_TRUE(sqlrt_exec_immediate("drop database kstuser@tsrv"));
    Outcome plain = tool(KIVDB_NAMES_TOOL, {});
    // A missing system database is reported on standard error, but the listing itself still
    // succeeds.
    EXPECT_EQ(plain.code, 0);
    EXPECT_TRUE(has(plain.err, "ERROR: 'kstuser' database does not exist.")) << plain.err;
    EXPECT_EQ(tool(KIVDB_NAMES_TOOL, {"-c"}).code, 1);
}

TEST_F(Tools, RepairSkipsGapsInSparseIds) {
    std::string p = db("proj1");
    create(p);
    // One version far above the rest: a copy in ranges of 1000 row ids that
    // did not skip the gap would run two million statements.
    ASSERT_TRUE(sqlrt_open_database("proj1@tsrv"));
    // Moves the next serial to 2000000000. The insert below names no id and so gets exactly that
    // one.
    ASSERT_TRUE(sqlrt_exec_immediate("ALTER TABLE compver MODIFY (id serial (2000000000))"));
    ASSERT_TRUE(sqlrt_exec_immediate(
        "insert into compver (status, subsystem, cvtype, name, version) values "
        "('1', 'TQ', 'mcomp', 'far', '1')"));
    sqlrt_close_database();
    Outcome r = tool(KIVDB_TABLE_TOOL, {"proj1@tsrv", "-r", "-t", "compver"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The model's 25 versions and the far one: none lost, none copied twice.
    EXPECT_EQ(count("proj1", "select count(*) from compver"), 26);
    EXPECT_EQ(count("proj1", "select max(id) from compver"), 2000000000);
}

TEST_F(Tools, TableToolActions) {
    std::string p = db("proj1");
    create(p);
    const std::string T = KIVDB_TABLE_TOOL;
    // relate and release are empty in a new database: repairing them works.
    for (const char* table : {"relate", "release", "compver", "acckeys"}) {
        Outcome r = tool(T, {"proj1@tsrv", "-r", "-t", table});
        EXPECT_EQ(r.code, 0) << table << ": " << r.err;
    }
    // Still the number that creation gave, so the repair neither dropped nor doubled a row.
    EXPECT_EQ(count("proj1", "select count(*) from compver"), 25);
    EXPECT_EQ(count("proj1", "select count(*) from relate"), 0);

    Outcome show = tool(T, {"proj1@tsrv", "-s"});
    // The order is the tool's own, not alphabetical: acckeys comes last.
    EXPECT_EQ(show.out, "attrib\nbind\nbsite\ncompver\ncontrol\nrelate\nrelease\nacckeys\n");
    // Options may stand before the database. Table names are matched with their case, and an
    // unknown one brings a message and an empty line but not a failure.
    Outcome unknown = tool(T, {"-s", "proj1@tsrv", "-t", "Compver"});
    EXPECT_EQ(unknown.code, 0);
    EXPECT_EQ(unknown.out, "\n");
    EXPECT_TRUE(has(unknown.err, "'Compver' is not a supported table name"));

    // -create on a database that has its tables fails and stamps nothing.
    ASSERT_TRUE(sqlrt_open_database("proj1@tsrv"));
    // A version that creation would not write, so a new stamp would show.
    ASSERT_TRUE(sqlrt_exec_immediate("update control set info = '9.9' where id = 1"));
    sqlrt_close_database();
    // The child inherits this path. If the failed run stamped the control rows, it would turn up
    // below in place of p.
    testkit::ScopedEnv path("DBPATH", "/somewhere/else");
    Outcome again = tool(T, {"proj1@tsrv", "-c"});
    EXPECT_EQ(again.code, 1);
    ASSERT_TRUE(dbu_open_db("proj1@tsrv", DBU_SHARED));
    EXPECT_EQ(dbu_get_dbversion_d(), "9.9");
    EXPECT_EQ(dbu_get_dbpath(), p);
    dbu_close();

    // Among these are a table option without its table, two databases at once, and no action at
    // all.
    for (std::vector<std::string> args : {std::vector<std::string>{"proj1@tsrv", "-r", "-t"},
                                          {"proj1@tsrv", "-r", "-d"},
                                          {"a", "b", "-s"},
                                          {"proj1@tsrv"}}) {
        Outcome r = tool(T, args);
        EXPECT_EQ(r.code, 1) << args.back();
        EXPECT_TRUE(has(r.err, "usage: ")) << r.err;
    }
    // With an action but no database, the message says what is missing.
    Outcome noname = tool(T, {"-s", "-v"});
    EXPECT_TRUE(has(noname.err, "ERROR: database must be specified"));
}

}  // namespace
}  // namespace kivdb_test
