// kivdb_dump_kst and kivdb_load_kst on a server in a private home: a dump
// loaded into a second database gives back every row, value and counter,
// keeps the target's database path, and a cut dump loads nothing.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../dbutil/dbu_fixture.h"
#include "dbutil/dbtbl.h"

#include "tool_run.h"

namespace {

using dbtools_test::run_tool;

// Moves a small database through the dump and load programs and compares what arrives with what
// was there. The fixture fills proj1 with one row of awkward values, one sparse row, a path, a
// schema version and a raised serial counter, then closes it. A test runs a tool as a separate
// program, opens the result and reads the rows back as text. Loading from a dump needs a target
// that exists already, which make_target provides. Broken input must give exit status 1 and leave
// the target as it was.
class DumpLoadTest : public dbu_test::DbuTest {
protected:
    // The file the dump program writes and the load program reads, inside the private home of the
    // base fixture.
    std::string dump = home.path() + "/proj1.dmp";

    void SetUp() override {
        DbuTest::SetUp();
        // A fatal failure in the base SetUp returns only from that call, so it has to be looked
        // for before the database is used.
        if (HasFatalFailure()) return;
        open();
        // The line end, the backslash and the control character need care in a line-based dump.
        // strval below holds a line end too, which the plain s: form would drop.
        const std::string text = "line one\nline two\\ \x01 end";
        // The explicit length of 3 keeps the leading zero byte in the binary value.
        ASSERT_TRUE(sqlrt_exec_static(
            "insert into attrib (name, modify_time, textval, binval, strval, intval, floatval, "
            "is_attr_of, has_attype) values (?, 5, ?, ?, ?, -3, 2.5, 10001, 0)",
            {"descr", text, SqlIn::bytes(std::string("\0\xff\x3c", 3)), "two\nlines"}))
            << dbu_test::status_text();
        // Leaves the value columns out, so that unset values make the journey as well.
        ASSERT_TRUE(sqlrt_exec_static(
            "insert into attrib (name, modify_time, is_attr_of) values ('empty', 6, 10001)"));
        ASSERT_TRUE(dbu_set_dbpath("/dbs/proj1"));
        ASSERT_TRUE(dbu_set_schema_version("0114"));
        // A serial counter beyond the highest id: rows were deleted.
        ASSERT_TRUE(dbtbl_set_serial_start(static_cast<int>(DbTableId::Attrib), 20000));
        ASSERT_TRUE(dbu_close());
    }

    // A second repository whose database path is its own.
    void make_target() {
        // The path differs from that of proj1, so a load that overwrote it would be noticed.
        dbi_test::create_repository("proj2");
        ASSERT_TRUE(dbu_set_dbpath("/dbs/proj2"));
        ASSERT_TRUE(sqlrt_close_database());
    }

    // Needs an open database. Each row becomes one string with its fields joined by bars, so two
    // databases compare as plain vectors; ordering by id makes the sequence the same in both.
    static std::vector<std::string> attrib_rows() {
        std::vector<std::string> rows;
        EXPECT_TRUE(sqlrt_declare_static(
            "rows_c",
            "select id, name, modify_time, textval, binval, strval, intval, floatval from attrib "
            "order by id"));
        EXPECT_TRUE(sqlrt_open("rows_c"));
        std::int32_t id = 0, mt = 0, iv = 0;
        double fv = 0;
        std::string name, sv;
        DbLocator tv, bv;
        // The locator has to be marked as binary before the fetch fills it.
        bv.kind = DbLocator::Byte;
        short ind = 0;
        // A null strval shows as a negative indicator, while the two locators carry their own null
        // flag.
        while (sqlrt_fetch("rows_c", {SqlOut(id), SqlOut(name), SqlOut(mt), SqlOut(tv), SqlOut(bv),
                                      SqlOut(sv, &ind), SqlOut(iv), SqlOut(fv)}))
            rows.push_back(std::to_string(id) + "|" + name + "|" + std::to_string(mt) + "|" +
                           (tv.null ? "NULL" : tv.data) + "|" + (bv.null ? "NULL" : bv.data) + "|" +
                           (ind < 0 ? "NULL" : sv) + "|" + std::to_string(iv) + "|" +
                           std::to_string(fv));
        sqlrt_close("rows_c");
        return rows;
    }
};

TEST_F(DumpLoadTest, LoadGivesBackRowsAndCountersAndKeepsTheTargetPath) {
    ASSERT_EQ(run_tool("kivdb_dump_kst", "proj1@tsrv", "", dump), 0);
    ASSERT_TRUE(dbu_open_db("proj1", DBU_SHARED));
    auto source_rows = attrib_rows();
    std::string release = dbu_get_dbversion_d();
    ASSERT_TRUE(dbu_close());
    // Without this check two empty lists would compare equal below.
    ASSERT_EQ(source_rows.size(), 2u);

    make_target();
    ASSERT_EQ(run_tool("kivdb_load_kst", "proj2@tsrv", dump, ""), 0);
    ASSERT_TRUE(dbu_open_db("proj2", DBU_SHARED));
    EXPECT_EQ(attrib_rows(), source_rows);
    // The path stays that of the target, while the release and the schema version "0114" come from
    // the source.
    EXPECT_EQ(dbu_get_dbpath(), "/dbs/proj2");
    EXPECT_EQ(dbu_get_dbversion_d(), release);
    EXPECT_EQ(dbu_get_schema_version(), "0114");
    // The next id comes from the carried counter, not from the highest row.
    ASSERT_TRUE(sqlrt_exec_static(
        "insert into attrib (name, modify_time, is_attr_of) values ('next', 7, 10001)"));
    // Two rows exist, so an id taken from the highest row would be far below 20000.
    EXPECT_EQ(sqlrt_status().serial(), 20000);
}

TEST_F(DumpLoadTest, StringLinesOfOlderWritersLoadIntoCharacterColumns) {
    make_target();
    std::string older = home.path() + "/older.dmp";
    // One relate record with the name as an s: line and three integers, the first of which is
    // from_cv. There is no version line, but the closing serials section must be present even when
    // empty, since a dump cut before it is refused.
    std::string text =
        "table relate\nrs\ns:successor\ni:1\ni:2\ni:3\nre\ntblend relate (1)\n"
        "Section START serials\nSection END\n";
    int fd = ::open(older.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    ASSERT_EQ(run_tool("kivdb_load_kst", "proj2@tsrv", older, ""), 0);
    ASSERT_TRUE(dbu_open_db("proj2", DBU_SHARED));
    std::string name;
    EXPECT_TRUE(sqlrt_select_into("select name from relate where from_cv = 1", {}, {SqlOut(name)}));
    EXPECT_EQ(name, "successor");
    ASSERT_TRUE(dbu_close());
}

TEST_F(DumpLoadTest, CutOrDamagedDumpLoadsNothing) {
    ASSERT_EQ(run_tool("kivdb_dump_kst", "proj1@tsrv", "", dump), 0);
    std::string whole;
    {
        int fd = ::open(dump.c_str(), O_RDONLY);
        char buf[4096];
        // Reads in blocks until the end of the file or an error, both of which end the loop.
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) whole.append(buf, n);
        ::close(fd);
    }
    make_target();
    // Cut at the end of the last table, inside the closing section, and
    // inside a record.
    std::vector<std::string> broken = {
        whole.substr(0, whole.find("Section START")),
        whole.substr(0, whole.size() - 4),
        whole.substr(0, whole.find("tx") + 6),
    };
    // All three cuts go to the same target, so a load that left rows behind would also spoil the
    // next round. The last cut keeps six characters from the first text field on: of "tx5", a line
    // end and "descr" it would leave "tx5", the line end and "de".
    for (const std::string& text : broken) {
        std::string cut = home.path() + "/cut.dmp";
        int fd = ::open(cut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        EXPECT_EQ(run_tool("kivdb_load_kst", "proj2@tsrv", cut, ""), 1) << text.size();
        ASSERT_TRUE(dbu_open_db("proj2", DBU_SHARED));
        EXPECT_TRUE(attrib_rows().empty());
        EXPECT_EQ(dbu_get_dbpath(), "/dbs/proj2");
        ASSERT_TRUE(dbu_close());
    }
}

}  // namespace

namespace {

// Inherits the filled proj1 and the row reader, but runs tools by their full path in KST_TOOL_DIR.
class UnloadTest : public DumpLoadTest {
protected:
    std::string unload = home.path() + "/proj1.odp";
    static std::string tool(const char* name) { return std::string(KST_TOOL_DIR) + "/" + name; }
};

TEST_F(UnloadTest, UnloadAndLoadCopyTheDatabaseWithItsCounters) {
    ASSERT_TRUE(dbu_open_db("proj1", DBU_SHARED));
    auto source_rows = attrib_rows();
    ASSERT_TRUE(dbu_close());
    ASSERT_EQ(run_tool(tool("kdunload"), {"-t", unload, "proj1"}, "/dev/null", ""), 0);
    // A second unload replaces the file.
    ASSERT_EQ(run_tool(tool("kdunload"), {"-t", unload, "proj1"}, "/dev/null", ""), 0);
    // No target is made first: this load creates proj3 itself, so the path of proj1 comes along,
    // unlike with kivdb_load_kst.
    ASSERT_EQ(run_tool(tool("kdload"), {"-t", unload, "proj3", "-d", "rootdbs"}, "/dev/null", ""),
              0);
    ASSERT_TRUE(dbu_open_db("proj3", DBU_SHARED));
    EXPECT_EQ(attrib_rows(), source_rows);
    EXPECT_EQ(dbu_get_dbpath(), "/dbs/proj1");
    ASSERT_TRUE(sqlrt_exec_static(
        "insert into attrib (name, modify_time, is_attr_of) values ('next', 7, 10001)"));
    EXPECT_EQ(sqlrt_status().serial(), 20000);
    ASSERT_TRUE(dbu_close());
}

TEST_F(UnloadTest, FailedLoadLeavesOtherDatabasesAlone) {
    ASSERT_EQ(run_tool(tool("kdunload"), {"-t", unload, "proj1"}, "/dev/null", ""), 0);
    // An existing database of the name is refused and kept.
    EXPECT_EQ(run_tool(tool("kdload"), {"-t", unload, "proj1"}, "/dev/null", ""), 1);
    ASSERT_TRUE(dbu_open_db("proj1", DBU_SHARED));
    EXPECT_EQ(attrib_rows().size(), 2u);
    ASSERT_TRUE(dbu_close());
    // A file that is no unload: the database made for it goes again.
    std::string junk = home.path() + "/junk.odp";
    int fd = ::open(junk.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::write(fd, "not a database\n", 15), 15);
    ::close(fd);
    EXPECT_EQ(run_tool(tool("kdload"), {"-t", junk, "proj4"}, "/dev/null", ""), 1);
    // The failed open shows that the database begun for the load was removed.
    EXPECT_FALSE(sqlrt_open_database("proj4"));
    // The unload file is a good one here, so the name alone causes the refusal.
    EXPECT_EQ(run_tool(tool("kdload"), {"-t", unload, "bad;name"}, "/dev/null", ""), 1);
}

}  // namespace
