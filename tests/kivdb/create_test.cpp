/*
 * Checks database creation from start to finish: the files written, the model rows loaded, the
 * refusals, and the cleanup after a failure or an interrupt. Runs go through the command with the
 * fixture's kivdb and create helpers; where a test needs the existing or files_only settings, or
 * wants the driver alone, it calls kivdbcr_create itself with both output streams captured. The
 * results are then read on two sides, the directory through Path_ calls and file reads, and the
 * server through its database list and SQL counts.
 */
#include "kivdb/create.h"

#include "kivdb_fixture.h"

namespace kivdb_test {
namespace {

using Create = KivdbTest;

TEST_F(Create, NewDatabaseHoldsItsFilesModelAndIndexes) {
    std::string p = db("proj1");
    create(p, {"/f", "NONE"});
    std::string dbinfo = testkit::read_file(file(p, "DBINFO"));
    // The text is compared whole, so an extra, missing or reordered line fails too.
    EXPECT_EQ(dbinfo,
              "VERSION=1.0\nPLATFORM=WINDOWS_NT\nDATABASE=kestrion\nHOSTNAME=localhost\n"
              "ORHOST=localhost\nDBPATH=" +
                  p + "\n");
    // Creation writes the NONE limit out as a line; setting it to none later with the info command
    // removes the line instead.
    EXPECT_EQ(testkit::read_file(file(p, "dbmode.inf")), "FILELIMIT=NONE\nCASE=LOWER\n");
    EXPECT_EQ(testkit::read_file(file(p, "kestriondb")), "proj1@tsrv\nturbo\nkdsoctcp\n");
    EXPECT_TRUE(Path_IsFile(p + "/_timetag"));
    EXPECT_FALSE(Path_IsThere(file(p, "DBLOCK")));  // usable at once
    ASSERT_TRUE(server_has("proj1"));
    // An empty directory name would be a prefix of any path and let the next check pass for
    // nothing. There, rfind from position 0 can match only at the very start, so 0 means that the
    // database's file lies below the dbspace's directory.
    EXPECT_TRUE(kst::server_dbspace("tsrv", "kiv")->dir.size() > 0);
    EXPECT_EQ(kst::db_find_file("tsrv", "proj1")->rfind(kst::server_dbspace("tsrv", "kiv")->dir, 0),
              0u);
    // Some rows work in pairs. Eight versions have the super type 112, and still eight when the
    // ids are held to 115 to 122, so no such version lies outside that range. Of the 23 bind rows,
    // 22 pair a child with a bound id 99 higher, for example 102 with 201.
    struct {
        const char* sql;
        std::int64_t want;
    } checks[] = {
        {"select count(*) from compver", 25},
        {"select count(*) from bsite", 23},
        {"select count(*) from bind", 23},
        {"select count(*) from compver where has_super_type = 112", 8},
        {"select count(*) from compver where has_super_type = 112 and id between 115 and 122", 8},
        {"select count(*) from compver where owner = 'kiv_root' and has_model = 101", 25},
        {"select count(*) from bind where has_child = has_bound_bs - 99 and has_asm = 101", 22},
        {"select count(*) from control where id = 2", 1},
        {"select count(*) from control where id >= 10 and id < 50", 9},
    };
    for (const auto& c : checks) EXPECT_EQ(count("proj1", c.sql), c.want) << c.sql;
    // Pins the size of the built-in model, so an entry added or lost shows even when the row
    // counts above stay the same.
    EXPECT_EQ(Kstdbcr_default_model().size(), 98u);
}

TEST_F(Create, EmptyDatabaseStaysProtectedWithoutModel) {
    std::string p = db("proj2");
    create(p, {"/e"});
    EXPECT_TRUE(Path_IsFile(file(p, "DBLOCK")));
    // The count of 0 also shows that the table exists: a select that fails leaves -1.
    EXPECT_EQ(count("proj2", "select count(*) from compver"), 0);
    EXPECT_EQ(count("proj2", "select count(*) from control where id = 3"), 1);
}

TEST_F(Create, RefusalsLeaveNothingBehind) {
    // A bare directory with no database of that name on the server, so the TAKEN case can be
    // refused only for its path.
    ASSERT_EQ(mkdir(db("taken").c_str(), 0700), 0);
    struct Case {
        std::vector<const char*> words;
        const char* message;
    } cases[] = {
        {{"create", "relative/proj"}, "is not a UNC path"},
        {{"create", "/no/such/parent/proj"}, "Parent directory does not exist"},
        {{"create", "TAKEN"}, nullptr},  // filled in below
        {{"create", "9lives"}, "is not a valid database name"},
        {{"create", "a-b"}, "is not a valid database name"},
        {{"create", "my proj"}, "is not a valid database name"},
        {{"create", "abcdefghijklmnopqrs"}, "can have a maximum of 18 characters"},
        {{"create", "abcdefghi", "/f", "8.3"}, "does not conform to file limit (8.3)"},
        {{"create", "proj", "/f", "8"}, "File limit specified is invalid (8)"},
        {{"create", "proj", "/p", "nospace"}, "The dbspace 'nospace' does not exist"},
        {{"create", "proj", "/p", "kiv;drop"}, "The dbspace 'kiv;drop' does not exist"},
        {{"create", "proj", "/s", "other"}, "Cannot get hostname"},
    };
    // Owns the strings that words[1] points to. The pointer is taken after each push and used
    // before the next one, because a growing vector may move its strings.
    std::vector<std::string> keep;
    for (auto& c : cases) {
        std::string arg = c.words[1];
        if (arg == "TAKEN") {
            keep.push_back(db("taken"));
            c.message = "Database path already exists";
        } else if (arg[0] != '/' && arg.find('/') == std::string::npos) {
            // A bare name becomes a path in the fixture's directory, so only the name or the
            // options can be at fault.
            keep.push_back(db(arg));
        } else {
            // Paths with a slash go in as they stand, since the path itself is what is refused.
            keep.push_back(arg);
        }
        c.words[1] = keep.back().c_str();
        Outcome r = kivdb(c.words);
        EXPECT_EQ(r.code, 1) << keep.back();
        EXPECT_TRUE(has(r.err, c.message)) << keep.back() << ": " << r.err;
        // The taken directory was made by the test and rightly stays.
        if (arg != "TAKEN") {
            EXPECT_FALSE(Path_IsThere(keep.back())) << keep.back();
        }
        kstdbut_reset();
    }
    EXPECT_EQ(kst::db_list("tsrv").size(), 4u);  // the system databases alone
}

TEST_F(Create, ExistingServerDatabaseIsRefusedBeforeAnyFile) {
    // Made by SQL alone: the server knows the name while no directory exists, so the refusal has
    // to come from the server's list.
    ASSERT_TRUE(sqlrt_exec_immediate("create database proj3@tsrv with log"));
    sqlrt_close_database();
    std::string p = db("proj3");
    Outcome r = kivdb({"create", p.c_str()});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "Database proj3@tsrv already exists.")) << r.err;
    EXPECT_FALSE(Path_IsThere(p));

    // The same for a restore target: its files stay as they were.
    kstdbut_reset();
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((p + "/db").c_str(), 0700), 0);
    testkit::write_file(file(p, "DBINFO"), "DBPATH=/old path\n");
    testkit::write_file(file(p, "kestriondb"), "proj3@tsrv\n");
    testkit::CaptureFd err(2), out(1);
    KivdbCreate how;
    how.existing = true;
    how.files_only = true;
    EXPECT_FALSE(kivdbcr_create(p, how));
    EXPECT_TRUE(has(err.finish(), "already exists"));
    EXPECT_EQ(testkit::read_file(file(p, "DBINFO")), "DBPATH=/old path\n");
    EXPECT_FALSE(Path_IsThere(file(p, "DBINFO.sav")));
    // The refusal must not clean up by dropping the database that was there before.
    EXPECT_TRUE(server_has("proj3"));
}

TEST_F(Create, FailedCreationInExistingDirectoryRemovesOnlyItsOwnFiles) {
    std::string p = db("proj4");
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((p + "/db").c_str(), 0700), 0);
    testkit::write_file(file(p, "DBINFO"), "DBPATH=/old\n");
    // A foreign file beside db, which a cleanup that removed the whole directory would take along.
    testkit::write_file(p + "/keep.txt", "mine\n");
    // The model's first statement fails after the tables and control rows.
    sqlrt_inject({-239, -100, "insert into compver", 0, 1, false});
    KivdbCreate how;
    how.existing = true;
    {
        testkit::CaptureFd err(2), out(1);
        EXPECT_FALSE(kivdbcr_create(p, how));
    }
    sqlrt_clear_injections();
    EXPECT_FALSE(server_has("proj4"));
    // The earlier DBINFO is in place with its own text, and the loop below checks that no .sav
    // copy of it stays behind.
    EXPECT_EQ(testkit::read_file(file(p, "DBINFO")), "DBPATH=/old\n");
    EXPECT_EQ(testkit::read_file(p + "/keep.txt"), "mine\n");
    for (const char* f : {"DBINFO.sav", "dbmode.inf", "kestriondb", "DBLOCK"})
        EXPECT_FALSE(Path_IsThere(file(p, f))) << f;
    EXPECT_FALSE(Path_IsThere(p + "/_timetag"));
}

TEST_F(Create, InterruptedCreationMakesNothing) {
    std::string p = db("proj5");
    // Stands in for a real Ctrl-C and stays set for both calls below. SetUp clears it again before
    // the next test.
    Interrupt_set_flag();
    // The handler does not start its driver after Ctrl-C; the driver itself
    // stops at its checks.
    EXPECT_EQ(kivdb({"create", p.c_str()}).code, 1);
    // Opened only now, because the kivdb helper above captures the same two streams itself.
    testkit::CaptureFd err(2), out(1);
    EXPECT_FALSE(kivdbcr_create(p, {}));
    EXPECT_TRUE(has(err.finish(), "Database create canceled."));
    EXPECT_FALSE(Path_IsThere(p));
    EXPECT_FALSE(server_has("proj5"));
}

}  // namespace
}  // namespace kivdb_test
