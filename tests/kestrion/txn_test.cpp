// Two connections in two processes: locks, waits, exclusive opens and the
// server's mode.
#include "kst_fixture.h"

using namespace kst_test;

TEST_F(ServerTest, ReadersAreNotBlockedByAWriter) {
    ASSERT_TRUE(sqlrt_exec_immediate("insert into relate (name) values ('old')"));
    ASSERT_TRUE(sqlrt_begin_work());
    ASSERT_TRUE(sqlrt_exec_immediate("insert into relate (name) values ('new')"));
    Peer peer;
    EXPECT_EQ(peer.run("open proj1"), "0 0");
    // The peer does not wait and sees what was committed.
    EXPECT_EQ(peer.run("value select count(*) from relate"), "0 0 1");
    ASSERT_TRUE(sqlrt_commit_work());
    EXPECT_EQ(peer.run("value select count(*) from relate"), "0 0 2");
}

TEST_F(ServerTest, ATableLockLetsOthersReadButNotWrite) {
    ASSERT_TRUE(sqlrt_begin_work());
    ASSERT_TRUE(sqlrt_exec_immediate(" lock table relate in share mode"));
    Peer peer;
    EXPECT_EQ(peer.run("open proj1"), "0 0");
    EXPECT_EQ(peer.run("value select count(*) from relate"), "0 0 0");
    EXPECT_EQ(peer.run("begin"), "0 0");
    // Without waiting the write fails at once with the lock's ISAM code.
    EXPECT_EQ(peer.run("exec insert into relate (name) values ('p')"),
              std::to_string(SQLE_INSERT) + " " + std::to_string(ISAM_LOCKED));
    EXPECT_EQ(peer.run("exec set lock mode to wait"), "0 0");
    // Waiting, it goes on when the lock is released.
    peer.send("exec insert into relate (name) values ('p')");
    ASSERT_TRUE(sqlrt_rollback_work());
    EXPECT_EQ(peer.answer(), "0 0");
    EXPECT_EQ(peer.run("commit"), "0 0");
    EXPECT_EQ(count("select count(*) from relate"), 1);
}

TEST_F(ServerTest, BeginWorkAloneTakesNoLock) {
    ASSERT_TRUE(sqlrt_begin_work());
    std::int64_t n = count("select count(*) from relate");
    EXPECT_EQ(n, 0);
    Peer peer;
    EXPECT_EQ(peer.run("open proj1"), "0 0");
    EXPECT_EQ(peer.run("exec insert into relate (name) values ('p')"), "0 0");
    ASSERT_TRUE(sqlrt_commit_work());
}

TEST_F(ServerTest, ExclusiveOpensAgainstOtherConnections) {
    Peer peer;
    // The peer cannot have it exclusively while this process has it open.
    EXPECT_EQ(peer.run("openx proj1"),
              std::to_string(SQLE_DB_IN_USE) + " " + std::to_string(ISAM_LOCKED));
    // Opening another database closes proj1 and lets go of it.
    ASSERT_TRUE(sqlrt_open_database("kstmaster"));
    EXPECT_EQ(kst::server_sessions("tsrv").size(), 1u);
    EXPECT_EQ(peer.run("openx PROJ1"), "0 0");
    // Nor can anyone open it while the peer holds it exclusively.
    EXPECT_FALSE(sqlrt_open_database("proj1"));
    EXPECT_EQ(sqlrt_status().sqlcode, SQLE_DB_IN_USE);
    EXPECT_FALSE(sqlrt_open_database("proj1", true));
    EXPECT_EQ(sqlrt_status().sqlcode, SQLE_DB_IN_USE);
    EXPECT_EQ(peer.run("exec close database"), "0 0");
    EXPECT_TRUE(sqlrt_open_database("proj1", true)) << status_text();
}

TEST_F(ServerTest, OfflineRefusesOpenSessionsAndNewOnes) {
    Peer peer;
    EXPECT_EQ(peer.run("open proj1"), "0 0");
    EXPECT_EQ(peer.run("begin"), "0 0");
    EXPECT_EQ(peer.run("exec insert into relate (name) values ('lost')"), "0 0");
    ASSERT_EQ(kst::server_sessions("tsrv").size(), 2u);
    ASSERT_TRUE(kst::server_set_mode("tsrv", kst::ServerMode::Offline));
    std::string offline = std::to_string(SQLE_OFFLINE) + " 0";
    EXPECT_EQ(peer.run("value select count(*) from relate"), offline);
    EXPECT_FALSE(sqlrt_exec_immediate("select 1"));
    EXPECT_EQ(sqlrt_status().sqlcode, SQLE_OFFLINE);

    // The peer's work was undone when the server refused it: its lock is
    // gone with its row, and it must roll back before it goes on.
    ASSERT_TRUE(kst::server_set_mode("tsrv", kst::ServerMode::Online));
    ASSERT_TRUE(sqlrt_exec_immediate("set lock mode to not wait"));
    EXPECT_TRUE(sqlrt_exec_immediate("insert into relate (name) values ('kept')")) << status_text();
    EXPECT_EQ(peer.run("commit"), std::to_string(SQLE_TXN_ABORTED) + " 0");
    EXPECT_EQ(peer.run("rollback"), "0 0");
    EXPECT_EQ(count("select count(*) from relate"), 1);

    ASSERT_TRUE(kst::server_set_mode("tsrv", kst::ServerMode::Offline));
    EXPECT_EQ(peer.run("open kstmaster"), offline);
    // Quiescent lets the sessions that are open work, but takes no new ones.
    ASSERT_TRUE(kst::server_set_mode("tsrv", kst::ServerMode::Quiescent));
    EXPECT_TRUE(sqlrt_exec_immediate("select 1")) << status_text();
    EXPECT_EQ(peer.run("open proj1"), offline);
    ASSERT_TRUE(kst::server_set_mode("tsrv", kst::ServerMode::Online));
    EXPECT_EQ(peer.run("open proj1"), "0 0");
}

TEST_F(ServerTest, SessionsEndWithTheirProcess) {
    {
        Peer peer;
        EXPECT_EQ(peer.run("open proj1"), "0 0");
        auto sessions = kst::server_sessions("tsrv");
        ASSERT_EQ(sessions.size(), 2u);
        EXPECT_EQ(sessions[0].database, "proj1");
    }
    EXPECT_EQ(kst::server_sessions("tsrv").size(), 1u);
    ASSERT_TRUE(sqlrt_close_database());
    EXPECT_TRUE(kst::server_sessions("tsrv").empty());
}

TEST_F(ServerTest, SerialsTakenInATransactionAreRecordedAtItsEnd) {
    Peer peer;
    EXPECT_EQ(peer.run("open proj1"), "0 0");
    ASSERT_TRUE(sqlrt_begin_work());
    for (int want : {10001, 10002, 10003}) {
        ASSERT_TRUE(sqlrt_exec_static("insert into release (name) values (?)", {"t"}));
        EXPECT_EQ(sqlrt_status().serial(), want);
    }
    ASSERT_TRUE(sqlrt_exec_immediate("insert into release (id, name) values (10010, 'given')"));
    ASSERT_TRUE(sqlrt_exec_static("insert into release (name) values (?)", {"t"}));
    EXPECT_EQ(sqlrt_status().serial(), 10011);
    ASSERT_TRUE(sqlrt_commit_work());
    EXPECT_EQ(peer.run("exec insert into release (name) values ('p1')"), "0 10012");

    // A rolled-back transaction's serials stay used.
    ASSERT_TRUE(sqlrt_begin_work());
    ASSERT_TRUE(sqlrt_exec_static("insert into release (name) values (?)", {"r"}));
    EXPECT_EQ(sqlrt_status().serial(), 10013);
    ASSERT_TRUE(sqlrt_rollback_work());
    EXPECT_EQ(peer.run("exec insert into release (name) values ('p2')"), "0 10014");
}

TEST_F(ServerTest, SerialsOfTwoConnectionsNeverMeet) {
    Peer peer;
    EXPECT_EQ(peer.run("open proj1"), "0 0");
    // The peer's answers carry the new serial in place of the ISAM code.
    EXPECT_EQ(peer.run("exec insert into release (name) values ('p1')"), "0 10001");
    ASSERT_TRUE(sqlrt_exec_static("insert into release (name) values (?)", {"m1"}));
    EXPECT_EQ(sqlrt_status().serial(), 10002);
    EXPECT_EQ(peer.run("begin"), "0 0");
    EXPECT_EQ(peer.run("exec insert into release (name) values ('p2')"), "0 10003");
    EXPECT_EQ(peer.run("rollback"), "0 0");
    ASSERT_TRUE(sqlrt_exec_static("insert into release (name) values (?)", {"m2"}));
    EXPECT_EQ(sqlrt_status().serial(), 10004);
}

// The data version, asked at every request of an engine, moves with the
// commits of other connections and with a reopening, not with this
// connection's own commits, and stays put while nothing happens.
TEST_F(ServerTest, DataVersionMovesWithOtherConnectionsCommits) {
    auto first = sqlrt_data_version();
    ASSERT_TRUE(first);
    EXPECT_EQ(sqlrt_data_version(), first);
    ASSERT_TRUE(sqlrt_exec_immediate("insert into relate (name) values ('own')"));
    EXPECT_EQ(sqlrt_data_version(), first);
    Peer peer;
    EXPECT_EQ(peer.run("open proj1"), "0 0");
    EXPECT_EQ(peer.run("exec insert into relate (name) values ('peer')"), "0 0");
    auto second = sqlrt_data_version();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(sqlrt_data_version(), second);
    EXPECT_EQ(peer.run("exec insert into relate (name) values ('again')"), "0 0");
    EXPECT_NE(sqlrt_data_version(), second);
    ASSERT_TRUE(sqlrt_close_database());
    EXPECT_FALSE(sqlrt_data_version());
    ASSERT_TRUE(sqlrt_open_database("proj1"));
    auto reopened = sqlrt_data_version();
    ASSERT_TRUE(reopened);
    EXPECT_NE(reopened, second);
}
