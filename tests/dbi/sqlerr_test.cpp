// The SQL error reporter and the query runners.
#include "dbi/dbad.h"
#include "dbi_fixture.h"

using namespace dbi_test;

TEST_F(DbiTest, ReporterChoosesTheMessageByStatusThenIsam) {
    struct Case {
        int sqlcode, isam;
        int msgno, sev;
        bool dup;
    };
    // The pairs show which code wins. Status -239 means a duplicate with ISAM 0, but with
    // ISAM_TOO_MANY_USERS it is reported as too many users and isn't a duplicate. Status -271 is a
    // duplicate or a full dbspace depending on the ISAM code alone. The same fallback message is
    // serious for -908 and a warning for -243.
    const Case cases[] = {
        {-239, ISAM_TOO_MANY_USERS, MSG_DBS_TOO_MANY_USERS, EMI_WARNING, false},
        {-239, 0, MSG_DBS_DUPLICATE_KEY, EMI_WARNING, true},
        {-271, ISAM_DUPLICATE, MSG_DBS_DUPLICATE_KEY, EMI_WARNING, true},
        {-908, 0, MSG_DBS_SERVER_ERROR, EMI_SERIOUS, false},
        {-529, 0, MSG_DBS_NOT_ONLINE, EMI_WARNING, false},
        {-244, ISAM_DEADLOCK, MSG_DBS_BUSY, EMI_WARNING, false},
        {-271, ISAM_DBSPACE_FULL, MSG_DBS_DBSPACE_FULL, EMI_WARNING, false},
        {-244, ISAM_LOCKED, MSG_DBS_RECORD_LOCKED, EMI_WARNING, false},
        {-243, ISAM_NOT_FOUND, MSG_DBS_SERVER_ERROR, EMI_WARNING, false},
        {-408, 0, MSG_DBS_LOST_SERVER, EMI_WARNING, false},
    };
    for (const auto& c : cases) {
        emi_clear(0);
        // Makes the statement below fail with the codes of this case. Both dbad calls take their
        // codes from the status it leaves, so no other statement may run between them.
        sqlrt_inject({c.sqlcode, c.isam, "select 1"});
        ASSERT_FALSE(sqlrt_exec_immediate("select 1"));
        EXPECT_EQ(dbad_dup_error(), c.dup) << c.sqlcode;
        dbad_fatalerr("op");
        EXPECT_EQ(emi_top(0), c.msgno) << c.sqlcode << "/" << c.isam;
        EXPECT_EQ(emi_topsev(0), c.sev) << c.sqlcode;
    }
    // The message carries the server's text beside its codes.
    emi_clear(0);
    sqlrt_inject({-243, ISAM_NOT_FOUND, "select 1"});
    sqlrt_exec_immediate("select 1");
    dbad_fatalerr("dbcv_identify");
    EXPECT_EQ(emi_gettop(0),
              "Kestrion:  injected status\n           (Function dbcv_identify, Kestrion -243, "
              "ISAM -111).");
    emi_clear(0);
    // This failure comes from the server and not from an injection, so the text in the message is
    // the server's own.
    ASSERT_FALSE(sqlrt_exec_immediate("update nosuch set a = 1"));
    dbad_fatalerr("op");
    EXPECT_EQ(
        emi_gettop(0),
        "Kestrion:  no such table: nosuch\n           (Function op, Kestrion -206, ISAM -111).");
}

TEST_F(DbiTest, ALostConnectionCallsTheFatalHandler) {
    static int calls = 0;
    DbsHooks hooks;
    // The counter is static because the lambda captures nothing.
    hooks.fatal_handler = [] { ++calls; };
    dbs_set_hooks(hooks);
    sqlrt_inject({-457, 0, "select 1"});
    sqlrt_exec_immediate("select 1");
    dbad_fatalerr("op");
    // The hooks are process-wide, so they are put back before the checks and no later test calls
    // this counter.
    dbs_set_hooks({});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(emi_top(0), MSG_DBS_LOST_SERVER);
}

TEST_F(DbiTest, RunnersGiveCompleteListsWithNullsAsMinusOne) {
    ASSERT_TRUE(sqlrt_begin_work());
    // Even rows get a null name and odd rows get "n". The column to_cv is never set, so it is null
    // in all 1000 rows.
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(sqlrt_exec_static("insert into relate ( name , from_cv ) values ( ? , ? )",
                                      {i % 2 ? SqlIn("n") : SqlIn(SQL_NULL), i}));
    ASSERT_TRUE(sqlrt_commit_work());
    // The rows hold 0 to n - 1, so the size together with the last value n - 1 shows a list that
    // was cut short, on either side of 256 and for the full 1000.
    for (int n : {256, 257, 1000}) {
        auto ids =
            dbad_fetch_entids("select from_cv from relate where from_cv < ? order by from_cv", {n});
        ASSERT_TRUE(ids) << emi_gettop(0);
        ASSERT_EQ(ids->size(), static_cast<std::size_t>(n));
        EXPECT_EQ(ids->back(), n - 1);
    }
    auto nulls = dbad_fetch_entids("select to_cv from relate where from_cv < 3");
    EXPECT_EQ(nulls, (IdList{-1, -1, -1}));
    auto names = dbad_fetch_strarr("select name from relate where from_cv < 2 order by from_cv");
    // A null text becomes an empty string, where a null id becomes -1.
    EXPECT_EQ(names, (std::vector<std::string>{"", "n"}));
    IdList a, b;
    EXPECT_TRUE(
        dbad_fetch_entid_prs("select from_cv , to_cv from relate where from_cv = ?", {7}, a, b));
    EXPECT_EQ(a, IdList{7});
    EXPECT_EQ(b, IdList{-1});
    emi_clear(0);
    // A failed query gives no list at all, which differs from an empty list, and leaves a message.
    EXPECT_EQ(dbad_fetch_entids("select nothing from nowhere"), std::nullopt);
    EXPECT_NE(emi_top(0), 0);
}

TEST(DbadBlob, SizesAndTexts) {
    // The size goes up in steps with at least two bytes to spare: 126 still fits in 128, but 127
    // needs 256. Even a length of 0 gets 128.
    EXPECT_EQ(dbad_blob_size(0), 128u);
    EXPECT_EQ(dbad_blob_size(126), 128u);
    EXPECT_EQ(dbad_blob_size(127), 256u);
    DbLocator l;
    EXPECT_EQ(dbad_blob_string(l), "");
    l.null = false;
    // The explicit length 9 keeps the zero byte and "rest" in the data. The text still ends at the
    // zero byte.
    l.data = std::string("text\0rest", 9);
    EXPECT_EQ(dbad_blob_string(l), "text");
}
