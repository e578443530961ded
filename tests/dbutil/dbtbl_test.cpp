/*
 * Checks the calls that look up, drop, create, check and repair indexes, and those that copy,
 * rename, drop and repair tables. The dbinx calls turn index names into numbers and back, while
 * the create, drop, check and repair calls take names. New tables are made from a table number
 * plus a free name. Results are confirmed from the catalog, from row counts or from the corrupted
 * and missing counters, and error texts are captured from descriptor 2. The serial counter of
 * release is followed through the repairs, because ids must not be used twice.
 */
#include "dbutil/dbtbl.h"

#include "dbu_fixture.h"

namespace dbu_test {
namespace {

class DbuTables : public DbuTest {
protected:
    void SetUp() override {
        DbuTest::SetUp();
        // A failed ASSERT in the base setup returns only from that function, so it is tested here
        // before anything is opened.
        if (HasFatalFailure()) return;
        open();
    }
    static void insert_release(int n) {
        // Adds rows named r0, r1 and so on in one transaction. The id 0 asks the server for the
        // next serial number.
        int level = dbu_start();
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(sqlrt_exec_immediate("insert into release ( id , name ) values ( 0 , 'r" +
                                             std::to_string(i) + "' )"))
                << status_text();
        ASSERT_TRUE(dbu_commit(level));
    }
    // Finds the next id by using it up: each call leaves one more row, named 'n', and moves the
    // counter on. The serial number is read straight after the insert, before the commit can
    // replace the status.
    static std::int64_t next_release_id() {
        int level = dbu_start();
        EXPECT_TRUE(sqlrt_exec_immediate("insert into release ( id , name ) values ( 0 , 'n' )"))
            << status_text();
        std::int64_t id = sqlrt_status().serial();
        EXPECT_TRUE(dbu_commit(level));
        return id;
    }
};

TEST_F(DbuTables, Lookups) {
    EXPECT_EQ(dbinx_identify_by_table("relate"), (std::vector<int>{44, 45, 46}));
    EXPECT_EQ(dbinx_identify_all().size(), 50u);
    // An empty name gives 0 and an unknown name gives -1. Neither is the number of an index, and
    // dbinx_name answers both with an empty name.
    EXPECT_EQ(dbinx_identify(""), 0);
    EXPECT_EQ(dbinx_identify("nosuch"), -1);
    EXPECT_EQ(dbinx_name(dbinx_identify("cv_id")), "cv_id");
    EXPECT_EQ(dbinx_name(0), "");
    EXPECT_EQ(dbinx_name(-1), "");
    EXPECT_EQ(dbtbl_identify_all(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(dbtbl_find("Relate"), nullptr);  // names are exact
    EXPECT_EQ(get_index("cv_id"), "cv_id");
    EXPECT_EQ(get_index("nosuch"), "");
    EXPECT_EQ(get_index_by_table("relate").size(), 3u);
    testkit::CaptureFd err(2);
    EXPECT_TRUE(get_index_by_table("nosuch").empty());
    EXPECT_NE(err.finish().find("\nERROR: 'nosuch' is not a supported table name\n\n"),
              std::string::npos);
}

TEST_F(DbuTables, IndexDropCheckCreate) {
    int corrupted = 0, missing = 0;
    EXPECT_TRUE(check_index_existence_all(&corrupted, &missing));
    EXPECT_EQ(corrupted + missing, 0);
    ASSERT_TRUE(drop_index_by_table("relate"));
    testkit::CaptureFd err(2);
    // The result says that the check could run, not that the indexes are there. It is true here
    // with all three of relate's indexes missing, so a caller has to look at the counters.
    EXPECT_TRUE(check_index_existence_by_table("relate", &corrupted, &missing));
    EXPECT_EQ(missing, 3);
    EXPECT_FALSE(drop_index("nosuch"));
    EXPECT_FALSE(create_index_by_table("nosuch"));
    std::string out = err.finish();
    EXPECT_NE(out.find("does NOT exist!"), std::string::npos);
    EXPECT_NE(out.find("\nERROR: 'nosuch' is not a supported index name\n\n"), std::string::npos);
    EXPECT_TRUE(create_index_by_table("relate"));
    // The counter still holds 3 from the check above, so it is cleared before it is used again.
    missing = 0;
    EXPECT_TRUE(check_index_existence("", &corrupted, &missing));
    EXPECT_EQ(missing, 0);
    // A second create fails, and is reported with its statement.
    testkit::CaptureFd err2(2);
    // Index 44 belongs to relate and was made again a few steps above, so this create must fail.
    EXPECT_FALSE(create_index(dbinx_name(44).c_str()));
    EXPECT_NE(err2.finish().find("Failed to create index - " + dbinx_name(44) + ": create"),
              std::string::npos);
}

TEST_F(DbuTables, RepairAllIndexesFromNone) {
    ASSERT_TRUE(drop_index_all());
    EXPECT_EQ(count("select count(*) from sysindices where idxname in ('cv_id', 'control_id')"), 0);
    testkit::CaptureFd err(2);
    EXPECT_TRUE(repair_index_all());  // nothing to drop: no failed drop is reported
    EXPECT_EQ(err.finish().find("Function: dbu_exec"), std::string::npos);
    int corrupted = 0, missing = 0;
    EXPECT_TRUE(check_index_existence_all(&corrupted, &missing));
    EXPECT_EQ(corrupted + missing, 0);
    EXPECT_TRUE(repair_index("cv_id"));
    // The two passes of the second back end together make every index once.
    ASSERT_TRUE(drop_index_all());
    // The first pass makes three of the four indexes named below and leaves the rest to the second
    // pass. The passes can't overlap, since creating an index that exists fails.
    EXPECT_TRUE(create_oracle_index_all(true));
    EXPECT_EQ(count("select count(*) from sysindices where idxname in ('attrib_id', 'bsite_id', "
                    "'cv_id', 'control_id')"),
              3);
    EXPECT_TRUE(create_oracle_index_all(false));
    EXPECT_TRUE(check_index_existence_all(&corrupted, &missing));
    EXPECT_EQ(corrupted + missing, 0);
    EXPECT_TRUE(repair_index_by_table("relate"));
}

TEST_F(DbuTables, CopyBatchesCoverBothEnds) {
    insert_release(2);
    // Row ids 1 and 1001 fall into two batches.
    ASSERT_TRUE(sqlrt_exec_immediate("update release set rowid = 1001 where name = 'r1'"))
        << status_text();
    // Row ids 1 and 1001 lie exactly 1000 apart, which is what puts the last row at the start of a
    // second batch.
    ASSERT_EQ(dbtbl_max_rowid("release") - dbtbl_min_rowid("release"), 1000);
    // Number 7 is the table release, made here under another name and without rows.
    ASSERT_TRUE(dbtbl_create(7, "rcopy"));
    testkit::CaptureFd out(1);
    EXPECT_TRUE(dbtbl_copy("release", "rcopy"));
    // One dot is printed for each batch. Two dots and two rows show that the batch holding only
    // row id 1001 wasn't left out.
    EXPECT_EQ(out.finish(), "..");
    EXPECT_EQ(dbtbl_row_count("rcopy"), 2);
    // A map copies named columns.
    ASSERT_TRUE(dbtbl_create(7, "rmap"));
    // A plain "id" copies to the column of the same name, while "name=name" gives both sides.
    EXPECT_TRUE(dbtbl_copy_rows("release", "rmap", {"id", "name=name"}));
    EXPECT_EQ(count("select count(*) from rmap where name = 'r1'"), 1);
    EXPECT_FALSE(dbu_intransac());
}

TEST_F(DbuTables, RepairKeepsRowsAndSerial) {
    insert_release(3);
    // Taken before the repair, as the last check needs an id handed out by the old table.
    std::int64_t before = count("select max(id) from release");
    ASSERT_TRUE(dbtbl_repair("release"));
    EXPECT_EQ(dbtbl_row_count("release"), 3);
    // The table newrelease must be gone from the catalog when the repair ends.
    EXPECT_EQ(count("select count(*) from systables where tabname = 'newrelease'"), 0);
    int corrupted = 0, missing = 0;
    EXPECT_TRUE(check_index_existence_by_table("release", &corrupted, &missing));
    EXPECT_EQ(missing, 0);
    EXPECT_GT(next_release_id(), before);
}

TEST_F(DbuTables, RepairEmptyTable) {
    insert_release(2);
    std::int64_t before = count("select max(id) from release");
    // With no rows left, the highest id can't be found from the table. The repair has to carry the
    // counter over in another way, or old ids would come back.
    ASSERT_TRUE(sqlrt_exec_immediate("delete from release"));
    ASSERT_TRUE(dbtbl_repair("release"));
    EXPECT_EQ(dbtbl_row_count("release"), 0);
    // The ids already handed out are not handed out again.
    EXPECT_GT(next_release_id(), before);
    testkit::CaptureFd err(2);
    EXPECT_FALSE(dbtbl_repair("nosuch"));
}

TEST_F(DbuTables, SerialStartAndTableOps) {
    EXPECT_TRUE(dbtbl_set_serial_start_all());
    EXPECT_TRUE(dbtbl_set_serial_start(2, 50000));  // bind has no serial
    // The start value is itself the next id: the insert below gets 50000, not 50001.
    ASSERT_TRUE(dbtbl_set_serial_start(7, 50000));
    EXPECT_EQ(next_release_id(), 50000);
    ASSERT_TRUE(dbtbl_create(6, "relcopy"));
    ASSERT_TRUE(dbtbl_rename("relcopy", "relcopy2"));
    EXPECT_TRUE(dbtbl_drop("relcopy2"));
    testkit::CaptureFd err(2);
    EXPECT_FALSE(dbtbl_drop("relcopy2"));
    // A table that can't be counted gives -1, so it differs from an empty table with 0.
    EXPECT_EQ(dbtbl_row_count("relcopy2"), -1);
    // Names that would change the statement are refused before any SQL.
    EXPECT_FALSE(dbtbl_drop("release; drop table control"));
    // Put into a select as it stands, this name would count 0 rows. The -1 shows that it was
    // refused as a name.
    EXPECT_EQ(dbtbl_row_count("control where 1=0"), -1);
    EXPECT_FALSE(dbtbl_copy_rows("release", "rcopy", {"id=1;x"}));
    EXPECT_NE(err.finish().find("is not a valid table or column name"), std::string::npos);
    // The control table still has its one row, so the refused drop above had no effect on it.
    EXPECT_EQ(dbtbl_row_count("control"), 1);
}

}  // namespace
}  // namespace dbu_test
