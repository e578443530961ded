// The "dbi" C-call module: argument checks, the permanent caches' hand-over
// and failing lists.
#include <gtest/gtest.h>

#include "bind_call.h"
#include "dbi/dbs.h"
#include "emi/emi.h"
#include "mgrs/cvm/dbimod.h"
#include "mgrs_fixture.h"
#include "tqc/exec/ccall.h"

namespace mgrs_test {
namespace {

class DbiModTest : public MgrsTest {
protected:
    void SetUp() override {
        MgrsTest::SetUp();
        // The flag is static because the registration belongs to the process, while SetUp runs
        // again for each test.
        static bool registered = false;
        if (!registered) Dbi_register_ccalls();
        registered = true;
    }
    // Calls an entry with the arguments; false when it refused.
    static bool call(const char* key, std::vector<CcallArg> args, CCALLREC* rec) {
        CcallFn fn = ccall_find(key);
        EXPECT_NE(fn, nullptr) << key;
        // The key must contain a colon: "dbi:Dbi_init" gives the name "Dbi_init", which the
        // refusal messages end with.
        rec->name = std::strchr(key, ':') + 1;
        return fn != nullptr && fn(*rec, args);
    }
    static CcallArg text(const char* t) { return bindtest::S(t); }
    static CcallArg num(std::int32_t v) { return bindtest::I(v); }
};

TEST_F(DbiModTest, WrongCountOrKindIsRefusedWithTheEntrysName) {
    CCALLREC rec;
    EXPECT_FALSE(call("dbi:Dbi_init", {text("a"), text("b")}, &rec));
    EXPECT_EQ(emi_gettop(0), "argument count mismatch in CCALL: Dbi_init");
    EXPECT_FALSE(call("dbi:Dbi_init", {num(1)}, &rec));
    EXPECT_EQ(emi_gettop(0), "argument type mismatch in CCALL: Dbi_init");
    ASSERT_TRUE(call("dbi:Dbi_platform", {}, &rec));
    EXPECT_EQ(rec.value.bytes, "kestrion");
}

TEST_F(DbiModTest, TransactionsGoThroughTheManagers) {
    CCALLREC rec;
    ASSERT_TRUE(call("dbi:Dbi_start_tx", {}, &rec));
    EXPECT_EQ(rec.value.i, 1);
    ASSERT_TRUE(call("dbi:Dbi_cancel_tx", {num(1)}, &rec));
    EXPECT_FALSE(mgrs_in_tx());
}

TEST_F(DbiModTest, PermanentCachesRoundTripAndNeedTheMarker) {
    CVID a = make("a");
    dbs_set_perm_cache_mode(true);
    // This lookup runs with the permanent mode on, so that the exported lines have this version to
    // carry.
    ASSERT_NE(dbcv_cache_find(a, true), nullptr);
    std::vector<std::string> lines = Dbi_get_perm_cache();
    auto marker = std::find(lines.begin(), lines.end(), std::string(DBI_PERM_CACHE_MARKER));
    ASSERT_NE(marker, lines.end());
    ASSERT_NE(marker + 1, lines.end());  // the version lines follow it
    // The caches are emptied between export and import, so that finding the version afterwards
    // proves that it came from the lines.
    dbs_set_perm_cache_mode(false);
    dbs_uncache();
    dbs_set_perm_cache_mode(true);
    ASSERT_TRUE(Dbi_set_perm_cache(lines));
    EXPECT_TRUE(dbcv_is_perm_cached(a));
    // The range ends before the marker, so the copy lacks the marker and the version lines after
    // it.
    std::vector<std::string> no_marker(lines.begin(), marker);
    EXPECT_FALSE(Dbi_set_perm_cache(no_marker));
}

TEST_F(DbiModTest, AFailedQueryFailsTheCallAndAnEmptyOneGivesAnEmptyList) {
    CCALLREC rec;
    ASSERT_TRUE(call("dbi:Dbi_query_subprojs", {num(424242)}, &rec)) << emi_gettop(0);
    // An unknown project is a query without rows, not a failure; the delete statement below is
    // refused as a browse query.
    EXPECT_TRUE(rec.value.ints.empty());
    EXPECT_FALSE(call("dbi:Dbi_pts_browse_query",
                      {text("delete from compver"), text("x"), text("y")}, &rec));
}

// A new release name is stored, which needs a transaction: outside one
// the call fails with a message and the engine goes on; a known name is
// found anywhere.
TEST_F(DbiModTest, ANewReleaseOutsideATransactionFailsTheCall) {
    CCALLREC rec;
    EXPECT_FALSE(call("dbi:Dbi_get_release_id", {text("r1")}, &rec));
    EXPECT_EQ(emi_top(0), MSG_DBCV_RELEASE_OUTSIDE_TX);
    emi_clear(0);
    ASSERT_TRUE(call("dbi:Dbi_start_tx", {}, &rec));
    ASSERT_TRUE(call("dbi:Dbi_get_release_id", {text("r1")}, &rec)) << emi_gettop(0);
    // The id is copied out because later calls write their results into the same record.
    const std::int32_t id = rec.value.i;
    EXPECT_GT(id, 0);
    ASSERT_TRUE(call("dbi:Dbi_commit_tx", {num(1)}, &rec));
    ASSERT_TRUE(call("dbi:Dbi_get_release_id", {text("r1")}, &rec)) << emi_gettop(0);
    EXPECT_EQ(rec.value.i, id);
}

TEST_F(DbiModTest, CacheFilesBeforeAnyListingAreAnEmptyList) {
    CCALLREC rec;
    ASSERT_TRUE(call("dbi:Dbi_get_project_cachefile_info", {num(0)}, &rec)) << emi_gettop(0);
    EXPECT_TRUE(rec.value.texts.empty());
}

}  // namespace
}  // namespace mgrs_test
