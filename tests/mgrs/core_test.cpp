// Transactions, events and the method pattern.
#include <gtest/gtest.h>

#include "emi/emi.h"
#include "mgrs/core/method.h"
#include "mgrs/core/mgrs.h"
#include "mgrs_fixture.h"

namespace mgrs_test {
namespace {

using CoreTest = MgrsTest;

// A name matches only as a whole word: "own" is refused although "owner" contains it. An empty
// list and an empty name both answer false.
TEST(MgrsListed, NamesStandBetweenWhiteSpaceOrTheEnds) {
    const char* text = "comment owner\tfix\n";
    EXPECT_TRUE(mgrs_listed(text, "comment"));
    EXPECT_TRUE(mgrs_listed(text, "owner"));
    EXPECT_TRUE(mgrs_listed(text, "fix"));
    EXPECT_FALSE(mgrs_listed(text, "own"));
    EXPECT_FALSE(mgrs_listed(text, "comment_text"));
    EXPECT_FALSE(mgrs_listed("", "x"));
    EXPECT_FALSE(mgrs_listed("x", ""));
}

// Parts that are absent come back empty, and the fourth part takes all the text that is left,
// slashes included: "a/b/c/d/e" ends in "d/e".
TEST(MgrsFourParts, CutsAtTheFirstThreeSlashes) {
    using Parts = std::array<std::string, 4>;
    const struct {
        const char* text;
        Parts parts;
    } cases[] = {
        {"sub/type/name/1.0", {"sub", "type", "name", "1.0"}},
        {"sub/type", {"sub", "type", "", ""}},
        {"", {"", "", "", ""}},
        {"a/b/c/d/e", {"a", "b", "c", "d/e"}},
        {"a//c/", {"a", "", "c", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(mgrs_four_parts(c.text), c.parts) << c.text;
}

TEST_F(CoreTest, EventsWaitForTheOutermostCommit) {
    load_repevent();
    CVID a = make("a");
    // Reading the events also empties the list, so this call throws away what make() raised and
    // later checks see only new events.
    events();
    {
        MgrsTx outer;
        ASSERT_TRUE(outer.ok());
        MgrsTx inner;
        mgrs_event(EV_STATUS, a);
        // The inner commit succeeds but releases nothing, because the outer level could still be
        // cancelled.
        ASSERT_TRUE(inner.commit());
        EXPECT_TRUE(events().empty());
        ASSERT_TRUE(outer.commit());
    }
    EXPECT_EQ(events(), (std::vector<std::string>{"a9:og" + std::to_string(a) + ":oq"}));
    mgrs_event(EV_ATTR_SET, a, "comment");  // no transaction: at once
    EXPECT_EQ(events().size(), 1u);
}

// One cancelled inner level dooms the whole transaction. The outer commit then fails, yet it still
// closes the transaction, so the caller need not cancel as well.
TEST_F(CoreTest, ACancelledInnerLevelRefusesTheOuterCommitAndDropsEvents) {
    load_repevent();
    CVID a = make("a");
    events();
    MgrsTx outer;
    {
        MgrsTx inner;
        mgrs_event(EV_STATUS, a);
        inner.cancel();
    }
    // Raised after the inner cancel but still inside the outer level, this event is dropped along
    // with the earlier one.
    mgrs_event(EV_CV_UI_INFO, a);
    EXPECT_FALSE(outer.commit());
    EXPECT_EQ(emi_top(0), MSG_TX_COMMIT_REFUSED);
    EXPECT_FALSE(mgrs_in_tx());
    EXPECT_TRUE(events().empty());
    // The engine goes on: the next transaction works.
    MgrsTx next;
    EXPECT_TRUE(next.ok());
    EXPECT_TRUE(next.commit());
}

// Inside a transaction whose inner level was cancelled, further work is
// refused with a message until the outermost level is cancelled.
TEST_F(CoreTest, WorkAfterAnInnerCancelIsRefusedWithAMessage) {
    MgrsTx outer;
    {
        MgrsTx inner;
        inner.cancel();
    }
    // Any id that is not positive counts as a refusal here, so the check does not depend on which
    // one is returned.
    EXPECT_LE(cvm_dflt_create("sub", "mcomp", "late", "1", kModel), 0);
    EXPECT_EQ(emi_top(0), MSG_TX_START_REFUSED);
    emi_clear(0);
    outer.cancel();
    EXPECT_GT(make("later"), 0);
}

TEST_F(CoreTest, AttributeEventsFilteredOnceThePermanentCacheIsLoaded) {
    load_repevent();
    CVID a = make("a");
    record().type_attrs["no_or_event_attrs"] = "comment owner";
    events();
    mgrs_reset_event_filter();
    // "owner" is on the list, but the list has no effect until the permanent cache is loaded.
    mgrs_event(EV_ATTR_SET, a, "owner");  // cache not loaded: passes
    EXPECT_EQ(events().size(), 1u);
    dbs_set_perm_cache_mode(true);
    ASSERT_NE(dbcv_cache_find(a, true), nullptr);
    ASSERT_TRUE(dbcv_perm_cache_loaded());
    // Four events are raised and three arrive. Only "owner" is held back: "own" and "comment_text"
    // are not whole words of the list, and a creation is not an attribute event.
    mgrs_event(EV_ATTR_SET, a, "owner");
    mgrs_event(EV_ATTR_SET, a, "own");
    mgrs_event(EV_ATTR_DELETED, a, "comment_text");
    mgrs_event(EV_CV_CREATED, a);
    auto seen = events();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].substr(0, 3), "a3:");
    EXPECT_EQ(seen[1].substr(0, 3), "a1:");
    EXPECT_EQ(seen[2].substr(0, 3), "a5:");
}

// The pattern on delete: hooks decide, wrong types refuse.
TEST_F(CoreTest, MethodAttributeReplacesTheDefaultAndIsJudgedByType) {
    hooks(R"(module hooks;
public function boolean keep(compver o) { return false; }
public function string yes(compver o) { return "yes"; }
public function boolean drop(compver o) { return o.dflt_delete(); }
)");
    CVID a = make("a");
    // The hook answers a string where delete needs a boolean, so the call is refused rather than
    // the text being taken as true.
    record().methods["delete"] = "yes";
    EXPECT_FALSE(cvm_delete(a));
    EXPECT_EQ(emi_top(0), MSG_ATTR_METHOD_TYPE);
    EXPECT_TRUE(cvm_exists(a));
    // A false answer is final: the default deletion does not run after it, so the version stays
    // and no audit entry is written.
    record().methods["delete"] = "keep";
    EXPECT_FALSE(cvm_delete(a));
    EXPECT_TRUE(cvm_exists(a));
    EXPECT_FALSE(record().has("audit cv_delete " + std::to_string(a)));
    // This hook calls the default itself, which is why the access check and the audit entry appear
    // only now.
    record().methods["delete"] = "drop";
    EXPECT_TRUE(cvm_delete(a)) << emi_gettop(0);
    EXPECT_FALSE(cvm_exists(a));
    EXPECT_TRUE(record().has("access " + std::to_string(a) + " 2"));
    EXPECT_TRUE(record().has("audit cv_delete " + std::to_string(a)));
}

TEST_F(CoreTest, MissingManagersRefuseInsteadOfPassing) {
    CVID a = make("a");
    // With no access check installed, delete must refuse and keep the version instead of treating
    // the check as passed.
    mgrs_peers().chk_access = nullptr;
    EXPECT_FALSE(cvm_delete(a));
    EXPECT_EQ(emi_top(0), MSG_EXEC_NO_DATABASE);
    EXPECT_TRUE(cvm_exists(a));
}

}  // namespace
}  // namespace mgrs_test
