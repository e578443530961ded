/*
 * Checks the utility library's session with a database: opening and closing, control rows,
 * settings, nested transactions, locks, statistics and error output. The open database, the
 * transaction level, the settings and the version once read are state of the process that all the
 * calls share. A test starts with proj1 closed and calls open itself, unless it is about opening,
 * locking or probing. dbu_start returns a level that goes back to dbu_commit or dbu_cancel, and
 * only level 1 ends the transaction in the database. Errors are printed on descriptor 2, so a
 * capture is set up before the call that should fail.
 */
#include "dbutil/dbu.h"

#include <unistd.h>

#include "dbu_fixture.h"

namespace dbu_test {
namespace {

using DbuUtility = DbuTest;

TEST_F(DbuUtility, ControlRowsReadWriteAndCut) {
    open();
    // A missing row counts as an empty text and not as a failure. The "?" would appear only if no
    // value came back.
    EXPECT_EQ(dbu_get_control(7).value_or("?"), "");  // missing row
    // The text is cut to 255 characters without an error, so a caller who needs more isn't told by
    // the result. The new row gets 0 as its nextid.
    ASSERT_TRUE(dbu_set_control(7, std::string(300, 'x')));
    EXPECT_EQ(count("select nextid from control where id = 7"), 0);
    EXPECT_EQ(dbu_get_control(7).value_or(""), std::string(255, 'x'));
    ASSERT_TRUE(dbu_set_control(7, "abc"));  // update in place
    EXPECT_EQ(count("select count(*) from control where id = 7"), 1);
    // The buffer needs room for the terminator.
    testkit::CaptureFd err(2);
    // "abc" takes three characters and the terminator one, so a size of 3 fails and 4 is just
    // enough.
    EXPECT_FALSE(dbu_get_control(7, 3));
    EXPECT_EQ(dbu_get_control(7, 4).value_or(""), "abc");
    EXPECT_NE(err.finish().find("Insufficient buffer size for dbu_get_control function."),
              std::string::npos);
    EXPECT_TRUE(dbu_delete_control(7));
    EXPECT_TRUE(dbu_delete_control(7));  // already gone
    EXPECT_EQ(count("select count(*) from control where id = 7"), 0);
}

TEST_F(DbuUtility, VersionKeptAndFresh) {
    open();
    EXPECT_EQ(dbu_get_dbversion(), "1.0");
    ASSERT_TRUE(sqlrt_exec_immediate("update control set info = '2.0' where id = 1"));
    EXPECT_EQ(dbu_get_dbversion(), "1.0");  // read once
    // This variant asks the database again, so it sees the "2.0" that the remembered value above
    // misses.
    EXPECT_EQ(dbu_get_dbversion_d(), "2.0");
    ASSERT_TRUE(dbu_set_schema_version("0114"));
    ASSERT_TRUE(dbu_set_dbpath("/x/proj1"));
    EXPECT_EQ(dbu_get_schema_version(), "0114");
    EXPECT_EQ(dbu_get_dbpath(), "/x/proj1");
    ASSERT_TRUE(dbu_delete_control(1));
    testkit::CaptureFd err(2);
    // Without row 1 the result is an empty text, and the failure is told only by the message.
    EXPECT_EQ(dbu_get_dbversion_d(), "");
    EXPECT_NE(err.finish().find("Version not found in database."), std::string::npos);
}

TEST_F(DbuUtility, OpenErrorsAndProbe) {
    testkit::CaptureFd err(2);
    EXPECT_FALSE(dbu_open(nullptr, 0, false));
    EXPECT_FALSE(dbu_open_db("proj1", 2));
    EXPECT_FALSE(dbu_open_db("nosuch", DBU_SHARED));
    // With no database open the probe answers false, and the close fails with a message of its
    // own.
    EXPECT_FALSE(dbu_is_cm());
    EXPECT_FALSE(dbu_close());
    std::string out = err.finish();
    EXPECT_NE(out.find("unknown mode 2 in function dbu_open"), std::string::npos);
    EXPECT_NE(out.find("Function: dbu_open\nKESTRION: -329"), std::string::npos) << out;
    EXPECT_NE(out.find("Database is not opened yet."), std::string::npos);
    EXPECT_FALSE(dbu_is_open());
    open();
    EXPECT_TRUE(dbu_is_open());
    EXPECT_TRUE(dbu_is_cm());
    // The probe looks at the tables each time: after relate is dropped the answer turns false,
    // although the database is still open.
    ASSERT_TRUE(sqlrt_exec_immediate("drop table relate"));
    EXPECT_FALSE(dbu_is_cm());
    EXPECT_TRUE(dbu_close());
}

TEST_F(DbuUtility, SettingsRefuseUnknownValues) {
    open();
    testkit::CaptureFd err(2);
    EXPECT_FALSE(dbu_set_lock_mode(3));
    EXPECT_FALSE(dbu_set_iso_level(4));
    std::string out = err.finish();
    EXPECT_NE(out.find("unknown lock mode: 3 in function dbu_set_lock_mode"), std::string::npos);
    EXPECT_NE(out.find("unknown isolation level: 4 in function dbu_set_iso_level"),
              std::string::npos);
    // The refused level 4 left the old level 1 in place.
    EXPECT_EQ(dbu_get_iso_level(), 1);
    EXPECT_TRUE(dbu_set_lock_mode(2));
    EXPECT_TRUE(dbu_set_iso_level(3));
    EXPECT_EQ(dbu_get_lock_mode(), 2);
    EXPECT_EQ(dbu_get_iso_level(), 3);
}

TEST_F(DbuUtility, CancelledInnerLevelBlocksCommit) {
    open();
    int outer = dbu_start();
    ASSERT_EQ(outer, 1);
    ASSERT_TRUE(dbu_set_control(7, "a"));
    int inner = dbu_start();
    ASSERT_EQ(inner, 2);
    // The inner cancel lowers the level to 1 but leaves the transaction open and marked as
    // cancelled. The outer commit is then refused, and the row goes away only with the cancel of
    // level 1.
    EXPECT_TRUE(dbu_cancel(inner));
    EXPECT_EQ(dbu_tx_level(), 1);
    EXPECT_EQ(dbu_start(), 0);  // refused while cancelled
    EXPECT_FALSE(dbu_commit(outer));
    EXPECT_TRUE(dbu_cancel(outer));
    EXPECT_FALSE(dbu_intransac());
    EXPECT_EQ(count("select count(*) from control where id = 7"), 0);
    // A clean nest commits at the outermost only.
    outer = dbu_start();
    inner = dbu_start();
    ASSERT_TRUE(dbu_set_control(7, "b"));
    // After this commit the level is 1 and the row can still be undone. The next call makes it
    // final.
    EXPECT_TRUE(dbu_commit(inner));
    EXPECT_TRUE(dbu_commit(outer));
    EXPECT_EQ(count("select count(*) from control where id = 7"), 1);
}

// A failed COMMIT undoes the work; the caller's cancel of its level (what
// the tools do after any failed step) then succeeds, and the next
// transaction starts as usual.
TEST_F(DbuUtility, CancelAfterAFailedCommitAndStartAgain) {
    open();
    int level = dbu_start();
    ASSERT_EQ(level, 1);
    ASSERT_TRUE(dbu_set_control(7, "a"));
    // The injection serves one commit: the commit of "b" further down goes through.
    sqlrt_inject({-131, ISAM_DBSPACE_FULL, "commit work"});
    {
        // The capture has its own block, so descriptor 2 is back in place before the checks that
        // follow.
        testkit::CaptureFd err(2);
        EXPECT_FALSE(dbu_commit(level));
    }
    // The failed commit has already ended the transaction, so the cancel below finds nothing open.
    // It must still succeed, since a caller cancels its level after a failure.
    EXPECT_FALSE(dbu_intransac());
    EXPECT_TRUE(dbu_cancel(level));
    EXPECT_EQ(count("select count(*) from control where id = 7"), 0);
    level = dbu_start();
    ASSERT_EQ(level, 1);
    ASSERT_TRUE(dbu_set_control(7, "b"));
    EXPECT_TRUE(dbu_commit(level));
    EXPECT_EQ(count("select count(*) from control where id = 7"), 1);
}

TEST_F(DbuUtility, CloseRollsBackOpenTransaction) {
    open();
    ASSERT_GT(dbu_start(), 0);
    ASSERT_TRUE(dbu_set_control(7, "a"));
    testkit::CaptureFd err(2);
    // Closing succeeds and gives a warning on descriptor 2. The open transaction is rolled back,
    // which the count after the reopening confirms.
    EXPECT_TRUE(dbu_close());
    EXPECT_NE(err.finish().find("Closing database while in a transaction."), std::string::npos);
    EXPECT_EQ(dbu_tx_level(), 0);
    open();
    EXPECT_EQ(count("select count(*) from control where id = 7"), 0);
}

TEST_F(DbuUtility, LockTakesEveryTable) {
    // Opens the database itself, so there is no call of open before it. The level it returns
    // belongs to dbu_unlock, which ends the transaction and with it the locks.
    int level = dbu_lock("proj1");
    ASSERT_EQ(level, 1);
    // Another connection cannot write while the lock is held.
    kst_test::Peer peer;
    EXPECT_EQ(peer.run("open proj1"), "0 0");
    // Without this the peer could wait for a lock that this test holds, and the test would hang.
    peer.run("exec set lock mode to not wait");
    peer.run("begin");
    // A reply that starts with "0 " means success, so any other start shows that the insert was
    // refused.
    EXPECT_NE(peer.run("exec insert into control ( id , nextid , info ) values ( 9 , 0 , 'x' )")
                  .substr(0, 2),
              "0 ");
    peer.run("rollback");
    EXPECT_TRUE(dbu_unlock(level));
    EXPECT_FALSE(dbu_intransac());
}

TEST_F(DbuUtility, LockFailureLeavesNoTransaction) {
    // The match picks the lock of relate, so the failure comes in the middle of the work. Locks
    // already taken are given up only if the transaction ends, which is checked below.
    sqlrt_inject({.sqlcode = -242, .isam = -107, .match = "lock table relate"});
    testkit::CaptureFd err(2);
    // Failure is -1 here, while dbu_start reports it as 0.
    EXPECT_EQ(dbu_lock("proj1"), -1);
    EXPECT_NE(err.finish().find("Function: lock relate\nKESTRION: -242, ISAM: -107"),
              std::string::npos);
    EXPECT_FALSE(dbu_intransac());
    dbu_close();
    testkit::CaptureFd err2(2);
    // A database that can't be opened gives the same -1, so only the message tells the two
    // failures apart.
    EXPECT_EQ(dbu_lock("nosuch"), -1);
    EXPECT_NE(err2.finish().find("Failed to select database nosuch, aborting"), std::string::npos);
}

TEST_F(DbuUtility, ActiveSeesOtherHolders) {
    EXPECT_EQ(dbu_active("proj1"), DBU_FREE);
    EXPECT_EQ(dbu_active("nosuch"), DBU_UNKNOWN);
    {
        // The peer lives only inside this block, so its hold on proj1 is over before the test
        // opens the database itself.
        kst_test::Peer peer;
        ASSERT_EQ(peer.run("openx proj1"), "0 0");
        EXPECT_EQ(dbu_active("proj1"), DBU_IN_USE);
    }
    open();
    // The process's own session counts as a user too, so a tool that wants the free state must ask
    // before it opens the database.
    EXPECT_EQ(dbu_active("proj1"), DBU_IN_USE);
}

TEST_F(DbuUtility, SqlErrFirstLines) {
    // Every case has the same status -271, so the ISAM code alone chooses the first line. A code
    // without a text of its own, here -999, falls back to the server's message.
    struct Case {
        int isam;
        const char* first;
    } cases[] = {
        {-143, "Database is busy. Please retry your operation.\n"},
        {-131, "Dbspace is full. Please expand"},
        {-129, "Number of users exceed the maximum users"},
        {-100, "Cannot insert new record - Duplicate value for key."},
        {-999, "ERROR:  injected status\nFunction: op\n"},  // the server's own text
    };
    open();
    for (const auto& c : cases) {
        sqlrt_inject({.sqlcode = -271, .isam = c.isam, .match = ""});
        EXPECT_FALSE(sqlrt_exec_immediate("delete from control where id = 99"));
        testkit::CaptureFd err(2);
        dbu_sqlerr("op");
        std::string out = err.finish();
        EXPECT_NE(out.find(c.first), std::string::npos) << out;
        EXPECT_NE(out.find("KESTRION: -271, ISAM: " + std::to_string(c.isam) + "\n\n"),
                  std::string::npos)
            << out;
    }
}

TEST_F(DbuUtility, ExecAndSingleValues) {
    open();
    int status = 0, isam = 0;
    // This variant hands both codes to the caller, who can then accept a missing table as
    // harmless.
    EXPECT_FALSE(dbu_exec_rc("drop table nosuch", &status, &isam));
    EXPECT_EQ(status, SQLE_NO_TABLE);
    EXPECT_EQ(isam, ISAM_NOT_FOUND);
    EXPECT_EQ(dbu_fetch_long_val("select count(*) from control"), 1);
    // A null, a missing row and a failed query all give -1. A caller can't tell them apart by the
    // value, nor from a stored -1.
    EXPECT_EQ(dbu_fetch_long_val("select max(id) from attrib"), -1);  // NULL
    EXPECT_EQ(dbu_fetch_long_val("select id from control where id = 42"), -1);
    testkit::CaptureFd err(2);
    EXPECT_EQ(dbu_fetch_long_val("select nothing from nowhere"), -1);
    EXPECT_FALSE(dbu_exec("drop table nosuch"));
    std::string out = err.finish();
    EXPECT_NE(out.find("Function: dbu_fetch_long_val"), std::string::npos);
    EXPECT_NE(out.find("Function: dbu_exec"), std::string::npos);
    // The statement names are free again for the next query.
    EXPECT_EQ(dbu_fetch_long_val("select count(*) from control"), 1);
}

TEST_F(DbuUtility, StatisticsScripts) {
    auto full = dbu_statistics_script(true);
    // The full script is one statement for the whole database followed by 36 for single tables.
    // The short script has just one statement.
    ASSERT_EQ(full.size(), 37u);
    EXPECT_EQ(full[0], "UPDATE STATISTICS;");
    EXPECT_EQ(full[1], "UPDATE STATISTICS MEDIUM for table attrib distributions only;");
    EXPECT_EQ(full[2], "UPDATE STATISTICS HIGH for table attrib( id ) ;");
    EXPECT_EQ(full[7], "UPDATE STATISTICS LOW for table attrib( is_attr_of, name, strval ) ;");
    EXPECT_EQ(full.back(), "UPDATE STATISTICS HIGH for table release( name ) ;");
    EXPECT_EQ(dbu_statistics_script(false).size(), 1u);
    open();
    EXPECT_TRUE(dbu_update_statistics(1));
    EXPECT_TRUE(dbu_update_statistics(0));
    // The injected failure hits the next update of the statistics, and the message has to name the
    // level and the database.
    sqlrt_inject({.sqlcode = -201, .isam = 0, .match = "STATISTICS"});
    testkit::CaptureFd err(2);
    EXPECT_FALSE(dbu_update_statistics(0));
    EXPECT_NE(err.finish().find("Failed to update statistics low on KESTRION database proj1"),
              std::string::npos);
}

TEST_F(DbuUtility, MessageTypes) {
    testkit::CaptureFd err(2);
    dbu_message("a\n", 1);
    dbu_message("b\n", 3);
    dbu_message("c\n", 9);
    dbu_message("d\n", 12);
    // Type 1 prints the text as it is, and types 3 and 9 put "ERROR:  " before it. The unknown
    // type 12 is reported first and its text is still printed, so no message is lost.
    EXPECT_EQ(err.finish(), "a\nERROR:  b\nERROR:  c\nUnknown message type = 12.\nd\n");
}

}  // namespace
}  // namespace dbu_test
