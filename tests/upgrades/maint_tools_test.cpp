// The reference check, the binary-value clearing and the index repair, run
// as programs on a server in a private home.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "../dbutil/dbu_fixture.h"
#include "dbutil/dbtbl.h"
#include "testkit.h"
#include "tool_run.h"

namespace {

using dbtools_test::run_tool;

// Runs the maintenance programs on a small database and checks both their exit status and the rows
// or indexes they leave behind. The fixture stores one version row and one attribute that refers
// to it, so the database starts consistent. Each test then damages or inspects it, closes it, runs
// a tool and counts again. Tool output goes to a file, which is read back for the report and for
// failure messages.
std::string slurp(const std::string& path) {
    return testkit::read_file(path);
}

class MaintToolsTest : public dbu_test::DbuTest {
protected:
    std::string out = home.path() + "/out.txt";

    void SetUp() override {
        DbuTest::SetUp();
        // Fatal failures in the base SetUp do not stop this method by themselves.
        if (HasFatalFailure()) return;
        open();
        ASSERT_TRUE(sqlrt_exec_immediate(
            "insert into compver (status, create_time, modify_time, owner, is_asm, is_model, "
            "subsystem, cvtype, name, version, has_cvtype) values ('1', 1, 1, 'u', 0, 0, 's', 't', "
            "'n', 'v', 0)"));
        // Must be read before the next insert, which replaces the status. The attribute then
        // refers to an id that really exists.
        std::int64_t cv = sqlrt_status().serial();
        ASSERT_TRUE(sqlrt_exec_static(
            "insert into attrib (name, modify_time, is_attr_of, binval) values ('ok', 1, ?, ?)",
            {cv, SqlIn::bytes("\x01\x02")}));
        ASSERT_TRUE(dbu_close());
    }
    // Opens and closes the database around a single count, so callers must have closed it first.
    static std::int64_t n(const std::string& sql) {
        EXPECT_TRUE(dbu_open_db("proj1", DBU_SHARED));
        std::int64_t v = count(sql);
        EXPECT_TRUE(dbu_close());
        return v;
    }
};

TEST_F(MaintToolsTest, ReferenceCheckFindsAndFixesDanglingIds) {
    // The stored row has has_cvtype 0, and this run still passes: 0 counts as no reference.
    EXPECT_EQ(run_tool("kivdb_refchk_kst", "proj1", "", out), 0) << slurp(out);
    open();
    // The three dangling ids differ, so the report can be matched to its row.
    ASSERT_TRUE(sqlrt_exec_immediate(
        "insert into attrib (name, modify_time, is_attr_of) values ('orphan', 1, 99999)"));
    ASSERT_TRUE(
        sqlrt_exec_immediate("insert into relate (name, from_cv, to_cv, create_time) values "
                             "('successor', 99998, 0, 1)"));
    ASSERT_TRUE(sqlrt_exec_immediate("update compver set has_model = 99997"));
    ASSERT_TRUE(dbu_close());

    EXPECT_EQ(run_tool("kivdb_refchk_kst", "proj1", "", out), 1);
    std::string report = slurp(out);
    for (const char* want : {"attrib refer through is_attr_of", "(99999)", "relate refer",
                             "compver refer through has_model"})
        EXPECT_NE(report.find(want), std::string::npos) << want << "\n" << report;
    // Both ok and orphan are still there: without KIV_AUTO_FIX the check only reports.
    EXPECT_EQ(n("select count(*) from attrib"), 2);  // nothing changed

    {
        // The setting ends with this block and reaches the tool through its environment.
        testkit::ScopedEnv fix("KIV_AUTO_FIX", "TRUE");
        // The version's model is reported, not guessed at: still one error.
        EXPECT_EQ(run_tool("kivdb_refchk_kst", "proj1", "", out), 1) << slurp(out);
    }
    EXPECT_EQ(n("select count(*) from attrib where name = 'orphan'"), 0);
    EXPECT_EQ(n("select count(*) from attrib where name = 'ok'"), 1);
    // The relation goes because from_cv points nowhere; its to_cv of 0 would have been accepted.
    EXPECT_EQ(n("select count(*) from relate"), 0);
}

TEST_F(MaintToolsTest, ClearBinvalsEmptiesEveryCompiledForm) {
    EXPECT_EQ(n("select count(*) from attrib where binval is not null"), 1);
    EXPECT_EQ(run_tool("kivdb_clear_binvals", "proj1@tsrv", "", ""), 0);
    EXPECT_EQ(n("select count(*) from attrib where binval is not null"), 0);
    // Only the column is emptied; the attribute row itself stays.
    EXPECT_EQ(n("select count(*) from attrib"), 1);
}

TEST_F(MaintToolsTest, IndexRepairRecreatesAMissingIndex) {
    open();
    ASSERT_TRUE(drop_index("attrib_strval"));
    ASSERT_TRUE(dbu_close());
    EXPECT_EQ(run_tool("kivdb_index_kst",
                       {"proj1@tsrv", "-repair", "-v", "-index", "attrib_strval"}, "", out),
              0)
        << slurp(out);
    open();
    int corrupted = 0, missing = 0;
    // Looks at all indexes, so a repair that harmed another one would also show.
    EXPECT_TRUE(check_index_existence_all(&corrupted, &missing));
    EXPECT_EQ(corrupted + missing, 0);
    ASSERT_TRUE(dbu_close());
    // An unknown index name is an error, not an empty repair.
    EXPECT_EQ(run_tool("kivdb_index_kst", {"proj1@tsrv", "-repair", "-index", "no_such"}, "", ""),
              1);
}

}  // namespace
