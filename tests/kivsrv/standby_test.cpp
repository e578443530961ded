// A standby server in a second home: exported from its primary, created
// and restored from the export, it follows the primary and refuses writes.
#include <sys/file.h>

#include <filesystem>
#include <regex>

#include "kestrion/server.h"
#include "kestrion/sqlrt.h"
#include "srv_fixture.h"

using namespace srv_test;

namespace {

// Counts the rows of t as a fresh session on the server of h sees them. -1 stays when proj1 cannot
// be opened, so a server that does not serve is told apart from an empty table.
std::int64_t rows(const SrvHome& h) {
    SrvHome::Scope scope(h);
    // Reset before and after, because one process turns from the primary to the standby and back:
    // a connection kept from one home must not answer for the other.
    sqlrt_reset();
    std::int64_t n = -1;
    if (sqlrt_open_database("proj1")) sqlrt_select_into("select count(*) from t", {}, {SqlOut(n)});
    sqlrt_reset();
    return n;
}

bool exec(const SrvHome& h, const std::string& sql) {
    SrvHome::Scope scope(h);
    sqlrt_reset();
    bool ok = sqlrt_open_database("proj1") && sqlrt_exec_immediate(sql);
    sqlrt_reset();
    return ok;
}

// True once no follower holds the standby's lock.
bool follower_gone(const SrvHome& h) {
    SrvHome::Scope scope(h);
    std::string lock = kst::server_dir(h.server()) + "/follower.lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    // A lock file that cannot be opened counts as no follower.
    if (fd < 0) return true;
    // Without blocking, the lock is granted only when nobody else holds it. Closing fd gives it up
    // again, so asking does not keep a later follower out.
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

}  // namespace

TEST(Standby, FollowsItsPrimaryAndRefusesWrites) {
    SrvHome primary;
    SrvHome standby("kvstandby");
    ASSERT_TRUE(primary.create());
    {
        SrvHome::Scope scope(primary);
        sqlrt_reset();
        ASSERT_TRUE(sqlrt_exec_immediate("create database proj1 in kiv"));
        ASSERT_TRUE(sqlrt_exec_immediate("create table t (a integer)"));
        ASSERT_TRUE(sqlrt_exec_immediate("insert into t values (1)"));
        sqlrt_reset();
    }
    std::string exp = primary.sub("export");
    std::filesystem::create_directory(exp);
    Result r = primary.run({"kivsrv", "rss_export", "/t", exp, "/r", "kvstandby", "/y"});
    ASSERT_EQ(r.code, 0) << r.out;
    std::string cfg = exp + "/" + primary.server() + ".cfg";
    ASSERT_TRUE(std::filesystem::exists(exp + "/" + primary.server() + ".arc"));

    // On one machine the exported paths are the primary's own chunks.
    r = standby.run({"kivsrv", "rss_create", "/f", exp, "/p", primary.server(), "/y"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r, "give the standby server paths of its own")) << r.out;
    std::string text = testkit::read_file(cfg);
    // Only the chunk paths change; the rest stays as exported, and the same rss_create then
    // succeeds.
    testkit::write_file(
        cfg, std::regex_replace(text, std::regex(primary.sub("chunks")), standby.sub("chunks")));
    r = standby.run({"kivsrv", "rss_create", "/f", exp, "/p", primary.server(), "/y"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(has(standby.run({"kdstat", "-"}), "Read-Only (RSS)"));
    EXPECT_EQ(rows(standby), 1);

    ASSERT_TRUE(exec(primary, "insert into t values (2)"));
    // The row reaches the standby some time after the primary has it, so the count is polled.
    EXPECT_TRUE(SrvUtil_WaitFor(30, [&] { return rows(standby) == 2; }));
    EXPECT_FALSE(exec(standby, "insert into t values (3)"));
    // Still two rows: the insert refused by the standby did not reach the primary either.
    EXPECT_EQ(rows(primary), 2);

    // Started again, it catches up.
    ASSERT_EQ(standby.run({"kivsrv", "offline", "/y"}).code, 0);
    // The follower must be gone before the primary inserts its third row. Otherwise it could still
    // bring that row over, and catching up after the restart would not be tested.
    EXPECT_TRUE(SrvUtil_WaitFor(30, [&] { return follower_gone(standby); }));
    ASSERT_TRUE(exec(primary, "insert into t values (3)"));
    ASSERT_EQ(standby.run({"kivsrv", "online", "/y"}).code, 0);
    EXPECT_TRUE(SrvUtil_WaitFor(30, [&] { return rows(standby) == 3; }));

    Result st = primary.run({"kdstat", "-g", "rss"});
    EXPECT_TRUE(has(st, "servers: 1")) << st.out;
    EXPECT_TRUE(has(st, "kvstandby")) << st.out;
    // Dropped by its primary, the standby stops following and serving.
    ASSERT_EQ(primary.run({"kivsrv", "rss_drop", "/y"}).code, 0);
    EXPECT_TRUE(SrvUtil_WaitFor(30, [&] { return follower_gone(standby); }));
    EXPECT_TRUE(has(standby.run({"kdstat", "-"}), "not initialized"));
    // -1 rather than 3: proj1 can no longer be opened at all.
    EXPECT_EQ(rows(standby), -1);
    // Such a standby can still be deleted, and the primary keeps its own.
    Result del = standby.run({"kivsrv", "delete", "/y"});
    EXPECT_EQ(del.code, 0) << del.out;
    EXPECT_FALSE(std::filesystem::exists(standby.sub("chunks/kiv.000")));
    EXPECT_FALSE(std::filesystem::exists(standby.kdconfig()));
    EXPECT_TRUE(std::filesystem::exists(primary.sub("chunks/kiv.000")));
    EXPECT_EQ(rows(primary), 3);
}
