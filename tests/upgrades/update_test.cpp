// kivdb_update on one hand-made old database: a repository of the current
// tables stamped with an old release and schema version, holding what the
// old schemas allowed (duplicate relations, string values cut at 64
// characters, release and is_product kept as attributes).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "../dbutil/dbu_fixture.h"
#include "base/product.h"
#include "dbutil/dbtbl.h"
#include "tool_run.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"
#include "tqc/value/dval.h"
#include "upgrades/update.h"
#include "util/mtx.h"

namespace {

using dbtools_test::run_tool;

void write_file(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// The stored text form of a string value.
std::string string_textval(const std::string& s) {
    MTXID mtx = MTX_OPEN();
    DVAL cell{};
    dval_set(&cell, BT_STRING, F_INIT | F_ABSP, mtx, dstr_create(mtx, s));
    std::string text = dutl_dval2text(&cell);
    mtx_close(mtx);
    return text;
}

// Each test starts from a closed database with one compver row, a cut attribute and two groups of
// duplicate relations. It is closed because the tool is a process of its own; a test that opens it
// closes it again before the tool runs.
class UpdateTest : public dbu_test::DbuTest {
protected:
    std::string out = home.path() + "/update.out";
    // 66 + 4 = 70 characters. The first 64 are all 'x', so a value that stayed cut lacks two of
    // them and the tail.
    std::string full = std::string(66, 'x') + "tail";  // cut at 64, whole in 72
    std::int64_t cv = 0;

    void SetUp() override {
        DbuTest::SetUp();
        // A fatal failure in the base SetUp returns from that function only, so it has to be asked
        // for here before the home is used.
        if (HasFatalFailure()) return;
        // The directory comes first, as O_CREAT makes none. The two files hold the release and
        // schema version that the tests expect as stamps in an upgraded database.
        mkdir((home.path() + "/etc").c_str(), 0700);
        write_file(home.path() + "/etc/release", "1.0\n");
        write_file(home.path() + "/etc/dbschema.ver", "0114\n");
        open();
        ASSERT_TRUE(sqlrt_exec_immediate(
            "insert into compver (status, create_time, modify_time, owner, is_asm, is_model, "
            "subsystem, cvtype, name, version, has_cvtype) values ('1', 1, 1, 'u', 0, 0, 's', 't', "
            "'n', 'v', 0)"));
        cv = sqlrt_status().serial();
        // A string value cut by the old column width, whole in its text form.
        ASSERT_TRUE(sqlrt_exec_static(
            "insert into attrib (name, modify_time, is_attr_of, strval, textval) values "
            "('descr', 1, ?, ?, ?)",
            {cv, full.substr(0, 64), string_textval(full)}));
        // Duplicate relations, which the old schema had no unique index against.
        ASSERT_TRUE(drop_index("relate_from_to_name"));
        // The latest time stands in the middle, so keeping the first row or the last one inserted
        // would give 5 or 7 instead of 9.
        for (int t : {5, 9, 7})
            ASSERT_TRUE(sqlrt_exec_static(
                "insert into relate (name, from_cv, to_cv, create_time) values ('succ', 1, 2, ?)",
                {t}));
        // A second group with a smaller maximum exposes a time taken over the whole table: this
        // pair must end with 4, not 9.
        for (int t : {3, 4})
            ASSERT_TRUE(sqlrt_exec_static(
                "insert into relate (name, from_cv, to_cv, create_time) values ('succ', 2, 3, ?)",
                {t}));
        ASSERT_TRUE(dbu_set_dbversion("6.2"));
        ASSERT_TRUE(dbu_close());
    }

    // Opens and closes by itself, so call it with the database closed. It sets the release again
    // as well, since a finished update has replaced 6.2 by the product's.
    void stamp_schema(const char* version) {
        open();
        ASSERT_TRUE(dbu_set_schema_version(version));
        ASSERT_TRUE(dbu_set_dbversion("6.2"));
        ASSERT_TRUE(dbu_close());
    }
    // The tool's standard output goes to the file, while standard error is inherited, which lets a
    // test capture it on descriptor 2.
    int update() { return run_tool("kivdb_update", "proj1@tsrv", "", out); }
    static std::string text(const std::string& sql) {
        std::string v;
        EXPECT_TRUE(sqlrt_select_into(sql, {}, {SqlOut(v)})) << sql;
        return v;
    }
};

TEST_F(UpdateTest, OldDatabaseIsBroughtToTheProductSchema) {
    stamp_schema("0109");
    ASSERT_EQ(update(), 0) << testkit::read_file(out);
    open();
    EXPECT_EQ(dbu_get_schema_version(), "0114");
    EXPECT_EQ(dbu_get_dbversion_d(), "1.0");
    // One relation per group, with its own latest time, under the unique index.
    EXPECT_EQ(count("select count(*) from relate"), 2);
    EXPECT_EQ(count("select create_time from relate where from_cv = 1"), 9);
    EXPECT_EQ(count("select create_time from relate where from_cv = 2"), 4);
    int corrupted = 0, missing = 0;
    EXPECT_TRUE(check_index_existence_all(&corrupted, &missing));
    // Includes the unique relation index that SetUp dropped: it can be built only once the
    // duplicates are merged.
    EXPECT_EQ(corrupted + missing, 0);
    EXPECT_EQ(text("select strval from attrib where name = 'descr'"), full);
    dbu_close();
    // Run again at the product's version: only the checks and the stamps.
    testkit::CaptureFd err(2);
    ASSERT_EQ(update(), 0);
    std::string warnings = err.finish();
    EXPECT_NE(warnings.find("already updated"), std::string::npos) << warnings;
}

// The first run moves both attributes into the compver row and deletes them. The second finds
// nothing left to move, so it must keep the columns rather than fill them from the absent
// attributes.
TEST_F(UpdateTest, RerunAfterAFailedUpgradeKeepsReleaseAndIsProduct) {
    open();
    ASSERT_TRUE(sqlrt_exec_static(
        "insert into attrib (name, modify_time, is_attr_of, strval) values ('release', 1, ?, "
        "'r1')",
        {cv}));
    ASSERT_TRUE(sqlrt_exec_static(
        "insert into attrib (name, modify_time, is_attr_of, intval) values ('is_product', 1, ?, "
        "1)",
        {cv}));
    ASSERT_TRUE(dbu_close());
    stamp_schema("0101");
    ASSERT_EQ(update(), 0) << testkit::read_file(out);
    auto check = [&] {
        open();
        EXPECT_EQ(count("select is_product from compver where id = " + std::to_string(cv)), 1);
        EXPECT_EQ(
            text("select r.name from compver c, release r where r.id = c.release and c.id = " +
                 std::to_string(cv)),
            "r1");
        EXPECT_EQ(count("select count(*) from attrib where name in ('release', 'is_product')"), 0);
        dbu_close();
    };
    check();
    // As if the stamps had not been written: every step runs again.
    stamp_schema("0101");
    ASSERT_EQ(update(), 0) << testkit::read_file(out);
    check();
}

// Tables that come without indexes: the partial upgrade makes the ones its
// work needs and takes them away again, and never the unique relation index
// while duplicates may be there.
TEST_F(UpdateTest, PartialModeMakesItsIndexesForTheWorkOnly) {
    stamp_schema("0109");
    open();
    ASSERT_TRUE(dbu_set_lock_mode(0));
    for (const char* table : {"attrib", "compver", "relate"})
        for (const auto& name : get_index_by_table(table)) {
            if (name == "relate_from_to_name") continue;  // dropped already
            ASSERT_TRUE(drop_index(name.c_str())) << name;
        }
    testkit::CaptureFd captured(1);
    bool ok = kivdb_update_partial("proj1");
    std::string said = captured.finish();
    ASSERT_TRUE(ok) << said;
    // Each search starts where the previous line was found, which checks the order too. After a
    // miss the position is npos and the later searches fail with it.
    std::size_t at = 0;
    for (const char* line :
         {"This operation might take awhile, please be patient!\nCreating indices for update "
          "...\n",
          "create indexes for relate.\n", "Drop indexes for relate.\n",
          "Dropping the indicies ...\n",
          "Note: You must run 'kivdb upgrade' on this database before using it.\n"}) {
        at = said.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << said;
    }
    EXPECT_EQ(count("select count(*) from relate"), 2);
    for (const char* table : {"attrib", "compver", "relate"}) {
        int corrupted = 0, missing = 0;
        check_index_existence_by_table(table, &corrupted, &missing);
        // The list of a table's indexes doesn't depend on which ones exist in the database, as the
        // skip above shows, so its size is the number missing when none is left.
        EXPECT_EQ(missing, static_cast<int>(get_index_by_table(table).size())) << table;
    }
    EXPECT_EQ(dbu_get_schema_version(), "0114");
}

TEST_F(UpdateTest, AttributeRefreshSetsOwnerAndModifyTime) {
    open();
    ASSERT_TRUE(sqlrt_exec_static(
        "insert into attrib (name, modify_time, is_attr_of, strval) values ('resolver', 50, ?, "
        "'bob')",
        {cv}));
    ASSERT_TRUE(dbu_close());
    ASSERT_EQ(run_tool("kivdb_update", std::vector<std::string>{"proj1@tsrv", "-x"}, "", out), 0)
        << testkit::read_file(out);
    EXPECT_NE(testkit::read_file(out).find("Updated a total of 1 objects"), std::string::npos)
        << testkit::read_file(out);
    open();
    std::string where = " from compver where id = " + std::to_string(cv);
    // SetUp gave the row owner 'u' and modify_time 1, so 'bob' and 50 can come only from the
    // attribute just added.
    EXPECT_EQ(text("select owner" + where), "bob");
    EXPECT_EQ(count("select modify_time" + where), 50);
    dbu_close();
}

TEST_F(UpdateTest, RefusesWhatItCannotUpgrade) {
    struct Case {
        const char* release;
        const char* schema;
        const char* message;
    } cases[] = {
        {"9.9", "0120", "is not supported"},
        {"7.0", "0113", "Please pack and unpack"},
    };
    // The first schema is above the product's 0114. The second is below it, yet is refused with
    // release 7.0, while 6.2 with older schemas is upgraded in the tests above. The stamps read
    // back show that a refusal changes neither.
    for (const Case& c : cases) {
        open();
        ASSERT_TRUE(dbu_set_dbversion(c.release));
        ASSERT_TRUE(dbu_set_schema_version(c.schema));
        ASSERT_TRUE(dbu_close());
        EXPECT_EQ(run_tool("kivdb_update", "proj1@tsrv", "", ""), 1);
        open();
        EXPECT_EQ(dbu_get_schema_version(), c.schema);
        EXPECT_EQ(dbu_get_dbversion_d(), c.release);
        dbu_close();
    }
    // Exit code 1 means that the tool ran and declined; run_tool reports a signal as -1 and a
    // failed start as -2.
    EXPECT_EQ(run_tool("kivdb_update", std::vector<std::string>{"proj1@tsrv", "x"}, "", ""), 1);
    EXPECT_EQ(run_tool("kivdb_update", home.path() + "/nowhere/db", "", ""), 1);
}

}  // namespace
