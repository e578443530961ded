// Engine transactions: nesting, cancelling, failed commits and the caches
// after a rollback.
#include "dbi_fixture.h"

using namespace dbi_test;

namespace {

// Counts with plain SQL, so the engine's caches can't hide the true state. If the query fails the
// result stays -1, which can't be mistaken for an empty table.
std::int64_t relate_rows() {
    std::int64_t n = -1;
    sqlrt_select_into("select count ( * ) from relate", {}, {SqlOut(n)});
    return n;
}

// A failed ASSERT leaves only this helper. The calling test goes on and shows the lack of the row
// in its own count.
void insert_relate() {
    ASSERT_TRUE(sqlrt_exec_immediate("insert into relate ( name ) values ( 'r' )"));
}

}  // namespace

TEST_F(DbiTest, InnerLevelsReachTheDatabaseOnlyWithTheOutermost) {
    ASSERT_EQ(dbt_start(), 1);
    ASSERT_EQ(dbt_start(), 2);
    insert_relate();
    // Committing level 2 only steps back to level 1. Nothing is final yet, so the transaction is
    // still open on the next line.
    EXPECT_TRUE(dbt_commit(2));
    EXPECT_TRUE(dbt_intransac());
    // Cancelling the outer level undoes what the inner one committed.
    EXPECT_TRUE(dbt_cancel(1));
    EXPECT_EQ(relate_rows(), 0);

    ASSERT_EQ(dbt_start(), 1);
    ASSERT_EQ(dbt_start(), 2);
    insert_relate();
    EXPECT_TRUE(dbt_commit(2));
    EXPECT_TRUE(dbt_commit(1));
    EXPECT_FALSE(dbt_intransac());
    EXPECT_EQ(relate_rows(), 1);
}

TEST_F(DbiTest, ACancelledInnerLevelRefusesEverythingButTheOutermostCancel) {
    ASSERT_EQ(dbt_start(), 1);
    ASSERT_EQ(dbt_start(), 2);
    insert_relate();
    // The inner cancel can't undo its part alone, so it marks the whole transaction as cancelled.
    // Until level 1 is cancelled, dbt_start returns 0 and a commit fails.
    EXPECT_TRUE(dbt_cancel(2));
    EXPECT_TRUE(dbt_cancelled());
    EXPECT_EQ(dbt_start(), 0);
    EXPECT_FALSE(dbt_commit(1));
    // The refused commit leaves the depth at 1, so the caller still owes the cancel of level 1.
    // That cancel does the rollback and clears the mark.
    EXPECT_EQ(dbt_depth(), 1);
    EXPECT_TRUE(dbt_cancel(1));
    EXPECT_FALSE(dbt_cancelled());
    EXPECT_EQ(relate_rows(), 0);
    EXPECT_EQ(dbt_start(), 1);
    EXPECT_TRUE(dbt_commit(1));
}

TEST_F(DbiTest, CancelOfLevelOneDropsEveryLevel) {
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(dbt_start(), i);
    insert_relate();
    // Levels 2 and 3 need no cancel of their own: the depth falls from 3 to 0 in one call.
    EXPECT_TRUE(dbt_cancel(1));
    EXPECT_EQ(dbt_depth(), 0);
    EXPECT_EQ(relate_rows(), 0);
}

TEST_F(DbiTest, LevelZeroChangesNothing) {
    // Level 0 is what dbt_start returns when it fails. A caller may pass it on: the commit reports
    // failure, and the cancel succeeds without doing anything.
    EXPECT_FALSE(dbt_commit(0));
    EXPECT_TRUE(dbt_cancel(0));
    EXPECT_EQ(dbt_depth(), 0);
    EXPECT_FALSE(dbt_cancelled());
}

TEST_F(DbiTest, AFailedBeginLeavesTheDepth) {
    sqlrt_inject({-908, 0, "begin work"});
    // The depth is raised only once the begin has worked, so a failure needs no cancel.
    EXPECT_EQ(dbt_start(), 0);
    EXPECT_EQ(dbt_depth(), 0);
    EXPECT_EQ(emi_top(0), MSG_DBS_SERVER_ERROR);
}

TEST_F(DbiTest, AFailedCommitRollsBackAndAcceptsTheCallersCancel) {
    CVID id = make_cv("a.c");
    ASSERT_EQ(dbt_start(), 1);
    // This puts "99" in the cached object as well as in the table. The status must read "10" again
    // below, so the failed commit has to drop the cached value too.
    ASSERT_TRUE(dbcv_set_status(id, "99"));
    insert_relate();
    sqlrt_inject({-131, ISAM_DBSPACE_FULL, "commit work"});
    EXPECT_FALSE(dbt_commit(1));
    EXPECT_EQ(emi_top(0), MSG_DBS_DBSPACE_FULL);
    // The caller cancels its level as usual; that is no longer fatal.
    EXPECT_TRUE(dbt_cancel(1));
    EXPECT_EQ(dbt_depth(), 0);
    EXPECT_EQ(relate_rows(), 0);
    EXPECT_EQ(dbcv_status(id), "10");
    EXPECT_EQ(dbt_start(), 1);
    EXPECT_TRUE(dbt_commit(1));
}

TEST_F(DbiTest, RollbackDropsWhatTheTransactionTouched) {
    CVID kept = make_cv("kept.c");
    CVID changed = make_cv("changed.c");
    // Cached before the transaction, both permanent and ordinary.
    dbs_set_perm_cache_mode(true);
    // The lookup loads the object while permanent caching is on, so it lands in the permanent
    // cache. The lookup of kept.c below runs with the mode off and uses the ordinary one.
    ASSERT_TRUE(dbcv_exists(changed));
    dbs_set_perm_cache_mode(false);
    ASSERT_TRUE(dbcv_is_perm_cached(changed));
    ASSERT_TRUE(dbcv_exists(kept));

    ASSERT_EQ(dbt_start(), 1);
    ASSERT_TRUE(dbcv_set_status(changed, "50"));
    ASSERT_TRUE(dbcv_set_owner(kept, "bob"));
    DbcvNew cv;
    cv.subsystem = "sub";
    cv.cvtype = "file";
    cv.name = "new.c";
    cv.version = "1";
    CVID added = dbcv_create(cv);
    ASSERT_GT(added, 0);
    ASSERT_TRUE(dbcv_exists(added));
    // Inside the transaction the new value is visible, so the "10" read after the cancel shows
    // that the cached copy was dropped.
    EXPECT_EQ(dbcv_status(changed), "50");
    ASSERT_TRUE(dbt_cancel(1));

    EXPECT_EQ(dbcv_status(changed), "10");
    EXPECT_EQ(dbcv_owner(kept), "ann");
    EXPECT_FALSE(dbcv_exists(added));
    // An object changed in a rolled-back transaction also loses its place in the permanent cache.
    EXPECT_FALSE(dbcv_is_perm_cached(changed));
    // The rolled-back id is never handed out again.
    EXPECT_GT(make_cv("next.c"), added);
}

TEST_F(DbiTest, TheEnginesOwnRollbackIsUndoneByTheCallersCancel) {
    CVID id = make_cv("a.c");
    ASSERT_EQ(dbt_start(), 1);
    ASSERT_TRUE(dbcv_set_owner(id, "bob"));
    // A full dbspace: the engine undoes the transaction by itself.
    sqlrt_inject({-271, ISAM_DBSPACE_FULL, "update compver set status", 0, 1, true});
    // The engine's rollback also takes back the owner change above, although that update had
    // succeeded. After the cancel, both owner and status must therefore come from the database
    // again.
    EXPECT_FALSE(dbcv_set_status(id, "50"));
    EXPECT_EQ(emi_top(0), MSG_DBS_DBSPACE_FULL);
    EXPECT_TRUE(dbt_cancel(1));
    EXPECT_EQ(dbcv_owner(id), "ann");
    EXPECT_EQ(dbcv_status(id), "10");
}

TEST_F(DbiTest, NestedLevelsIssueOneBeginAndOneCommit) {
    ASSERT_TRUE(dbs_close());
    testkit::ScopedEnv debug("KIV_ENG_DEBUG", "1");
    ASSERT_TRUE(dbs_open(dbpath));
    // The capture starts after the reopening, so output from the open itself isn't in the text.
    testkit::CaptureFd out(1);
    ASSERT_EQ(dbt_start(), 1);
    ASSERT_EQ(dbt_start(), 2);
    ASSERT_TRUE(dbt_commit(2));
    ASSERT_TRUE(dbt_commit(1));
    std::string text = out.finish();
    // Counts by searching again from one character past each hit, until nothing more is found.
    auto occurrences = [&](const std::string& word) {
        int n = 0;
        for (auto p = text.find(word); p != std::string::npos; p = text.find(word, p + 1)) ++n;
        return n;
    };
    // Two starts and two commits reach the server as one BEGIN WORK and one COMMIT WORK.
    EXPECT_EQ(occurrences("dbt_start \n\n\nBEGIN WORK"), 1);
    EXPECT_EQ(occurrences("dbt_commit COMMIT WORK"), 1);
}

TEST(DbsInit, AnUnfixableOwnershipEndsTheProcess) {
    DbsHooks hooks;
    hooks.check_owner = [](const std::string&) { return false; };
    hooks.set_owner = [](const std::string&) { return false; };
    dbs_set_hooks(hooks);
    // The call runs in a child process, as it ends the process that makes it. The parent lives on
    // with the failing hooks, so it has to put them back afterwards.
    EXPECT_EXIT(dbs_init("/nonexistent/db"), ::testing::ExitedWithCode(255), "");
    dbs_set_hooks({});
}
