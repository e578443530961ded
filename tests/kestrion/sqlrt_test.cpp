/*
 * Sends SQL through the runtime to a test server and checks two things: the values that come back
 * and the status left by the last call. Statements and cursors go by name, so a query runs as
 * prepare, declare, open, fetch, close, with "q" and "c" reused from step to step. The status
 * belongs to the latest call, so it is read before the next one replaces it. Many expected numbers
 * build on earlier steps of the same test, above all serials, which start at 10001: an insert
 * added in the middle shifts those after it. A second connection and injected statuses bring in
 * outside commits, deadlocks and full disks.
 */
#include "kestrion/sqlrt.h"

#include <algorithm>

#include "base/path.h"
#include "kst_fixture.h"

using namespace kst_test;

namespace {

// Statements of the database layer, run against the repository's tables
// with every value NULL: each must translate, prepare and run.
const char* const kLayerStatements[] = {
    "select info from control where id = ?",
    "insert into control ( id , nextid , info ) values ( ? , 0 , ? )",
    "update control set info = ? where id = ?",
    "select count ( * ) from systables where tabname in ( \"attrib\" , \"bind\" , \"bsite\" , "
    "\"compver\" , \"relate\" )",
    "select count(*) from sysindices where idxname='cv_name'",
    "insert into attrib (name, modify_time, textval, strval, \t\t\tintval, floatval, is_attr_of, "
    "has_attype)             values (?, ?, ?, ?, ?, ?, ?, ?)",
    "update attrib set (textval, modify_time, strval) = \t\t\t(?, ?, ?) where id = ?",
    "update attrib set binval = ? where id = ?",
    "select length(binval) from attrib where id = ?",
    "select unique(strval) from attrib where name = ? for read only",
    "select is_attr_of from attrib where name = ? and (strval = '' or strval is null) for read "
    "only",
    "select textval from attrib where name = ? and strval = ?  and is_attr_of = ? for read only",
    "select id, tag, info, ui_info, is_bsite_of, has_bstype, has_next_bs from bsite where info "
    "matches ?",
    "select unique bsite.id from bsite where bsite.is_bsite_of = ? and bsite.id not in ( select "
    "has_bound_bs from bind where has_asm = ? and has_parent = ? )",
    "select unique compver.id from compver,bind where bind.has_child = compver.id and "
    "compver.is_asm = 1 and bind.has_asm = ?",
    "select unique count ( * ) from bind where has_parent = ? and has_asm = ?",
    "insert into \t\t\tbind (has_asm, has_bound_bs, has_parent, has_child, create_time, "
    "sync_time, wa_time) \t\t\tvalues (?, ?, ?, ?, ?, ?, ?)",
    "update bind set (has_parent, has_bound_bs, create_time) \t\t\t= (?, ?, ?) where has_asm = ? "
    "and has_bound_bs = ?",
    "delete from bind where has_asm = ? and has_bound_bs = ?",
    "delete from release where id not in ( select unique ( release ) from compver where release "
    "is not null )",
    "insert into release ( name ) values ( '' )",
    "select id from release where name = ''",
    "update compver set acc_key_7 = ? where acc_key_7 is not null and id >= ? and id < ?",
    "select max ( id ) from compver",
    "select acc_key from acckeys where attr_name = ? and attr_value is null",
    "select unique name from compver where cvtype = 'project'",
    "select count ( * ) from relate where from_cv = ? and name = 'successor'",
    "select max(rowid) from attrib",
    "insert into newbind select * from bind where rowid between 1 and 1000",
    "UPDATE STATISTICS;",
    "UPDATE STATISTICS MEDIUM for table attrib distributions only;",
    "UPDATE STATISTICS HIGH for table attrib( id ) ;",
    "UPDATE STATISTICS LOW for table compver( is_asm, subsystem, cvtype ) ;",
    "ALTER TABLE compver MODIFY (id serial (10001))",
    "set isolation to committed read",
    "set explain on",
    "grant dba to kiv_root",
};

// Counts the question marks in the raw text, quoted or not. That equals the number of host
// variables as long as no statement of the list has a '?' inside a literal.
int params(const char* text) {
    return static_cast<int>(std::count(text, text + strlen(text), '?'));
}

}  // namespace

// Takes each statement through the whole life of a name: prepare, run with NULLs, free. Selects go
// through a cursor and the rest through a plain execute. The catalogue counts at the end check
// that queries about tables and indexes give real answers, not just that they run.
TEST_F(ServerTest, StatementsOfTheLayerRunAgainstTheSchema) {
    // The list copies bind into newbind with "select *", which names no columns, so this table
    // must exist before the loop and have as many columns as bind.
    ASSERT_TRUE(
        sqlrt_exec_immediate("create table newbind (has_asm integer, has_bound_bs integer, "
                             "has_child integer, has_parent integer, create_time integer, "
                             "sync_time integer, wa_time integer)"));
    // The statements share one database and run in list order, so a later one sees what earlier
    // ones inserted, deleted or altered.
    for (const char* text : kLayerStatements) {
        ASSERT_TRUE(sqlrt_prepare("q", text)) << text << ": " << status_text();
        // One NULL per placeholder: the insert into attrib with eight question marks gets eight. A
        // wrong number of inputs would fail with SQLE_HOSTVARS and hide what is being tested.
        SqlInputs in(static_cast<size_t>(params(text)), SqlIn(SQL_NULL));
        // The test is case-sensitive and looks at the start alone. "insert into newbind select
        // ..." therefore counts as an insert, and a select added to the list in capitals would go
        // down the execute branch.
        if (std::string_view(text).starts_with("select")) {
            ASSERT_TRUE(sqlrt_declare("c", "q")) << text;
            ASSERT_TRUE(sqlrt_open("c", in)) << text << ": " << status_text();
            // Fetches without outputs until the cursor gives no more. Few rows come, since a
            // comparison with NULL is not true, but a count still returns one.
            while (sqlrt_fetch("c")) {
            }
            // A fetch returns false both at the end of the rows and on an error; the code tells
            // the two apart.
            EXPECT_EQ(sqlrt_status().sqlcode, SQL_NOTFOUND) << text;
            ASSERT_TRUE(sqlrt_close("c"));
        } else {
            EXPECT_TRUE(sqlrt_execute("q", in)) << text << ": " << status_text();
        }
        // Gives the name back so that the next round prepares "q" afresh.
        ASSERT_TRUE(sqlrt_free("q"));
    }
    EXPECT_EQ(count("select count ( * ) from systables where tabname in ( \"attrib\" , \"bind\" , "
                    "\"bsite\" , \"compver\" , \"relate\" )"),
              5);
    // The pair of counts, 1 for a real index and 0 for an invented one, shows that the name is
    // really compared.
    EXPECT_EQ(count("select count(*) from sysindices where idxname='cv_name'"), 1);
    EXPECT_EQ(count("select count(*) from sysindices where idxname='nosuch'"), 0);
    // The runtime's own tables stay out of the catalogue.
    EXPECT_EQ(count("select count(*) from systables where tabname like 'kst%'"), 0);
}

TEST_F(ServerTest, DialectQueriesGiveTheServersAnswers) {
    // Four rows with three different values: "TQ/cvtype/asm" is there twice, so that unique has
    // something to drop.
    for (const char* info : {"TQ/cvtype/asm", "TQ/cvtype/mcomp", "TQ/attype/x", "TQ/cvtype/asm"})
        ASSERT_TRUE(
            sqlrt_exec_static("insert into bsite (info, is_bsite_of) values (?, 103)", {info}));
    EXPECT_EQ(count("select count(*) from bsite where info matches 'TQ/cvtype/*'"), 3);
    // "[a-c]" takes one letter, "*" any run and "?" exactly one character. "TQ/attype/x" fits;
    // "TQ/cvtype/asm" does not, as three characters follow its last slash.
    EXPECT_EQ(count("select count(*) from bsite where info matches \"TQ/[a-c]*/?\""), 1);
    EXPECT_EQ(count("select count(*) from bsite where info not matches 'TQ/cvtype/*'"), 1);
    // The four rows shrink to three values inside the subquery, which also checks that a derived
    // table without an alias is accepted.
    EXPECT_EQ(count("select count ( * ) from ( select unique info from bsite )"), 3);
    // Double quotes must delimit a string here, not a column name.
    EXPECT_EQ(count("select count(*) from bsite where info = \"TQ/attype/x\""), 1);
}

TEST_F(ServerTest, ValuesRoundTripWithNullsAndLocators) {
    // The length is given because the data starts with a zero byte; built from the literal alone,
    // the string would be empty.
    DbLocator bin{DbLocator::Byte, std::string("\0\1\2", 3), false};
    ASSERT_TRUE(sqlrt_exec_static(
        "insert into attrib (name, textval, binval, strval, intval, floatval, is_attr_of) values "
        "(?, ?, ?, ?, ?, ?, ?)",
        {"a1", "text value", bin, SQL_NULL, 42, 2.5, 10001}))
        << status_text();
    // The serial comes from the status of the insert, so it is saved before the select below
    // replaces that status.
    std::int32_t id = sqlrt_status().serial();
    EXPECT_EQ(id, 10001);

    std::string name, strval;
    // The indicator is how a NULL reaches a plain string variable: it is set to -1, while the
    // optional used for intval carries its NULL in itself.
    short strval_ind = 0;
    DbLocator text, bytes;
    std::optional<std::int32_t> intval;
    double floatval = 0;
    ASSERT_TRUE(sqlrt_select_into(
        "select name, textval, binval, strval, intval, floatval from attrib where id = ?", {id},
        {SqlOut(name), SqlOut(text), SqlOut(bytes), SqlOut(strval, &strval_ind), SqlOut(intval),
         SqlOut(floatval)}))
        << status_text();
    EXPECT_EQ(name, "a1");
    EXPECT_EQ(text.data, "text value");
    EXPECT_FALSE(text.null);
    EXPECT_EQ(bytes.data, std::string("\0\1\2", 3));
    EXPECT_EQ(strval_ind, -1);
    EXPECT_EQ(intval, 42);
    EXPECT_DOUBLE_EQ(floatval, 2.5);
}

// Runs one failing call per condition and compares both codes. The cases run in the order of the
// table and share one connection, so what one leaves behind is there for the next. "commit outside
// a transaction" has to come before "begin twice", whose first begin opens a transaction, and "no
// database open" counts on no database being selected by then, though no case closes it outright.
TEST_F(ServerTest, StatusCodesOfEachCondition) {
    // Gives the "duplicate key" case a row to collide with, and is the first of the two rows that
    // "singleton" needs.
    ASSERT_TRUE(
        sqlrt_exec_static("insert into attrib (name, is_attr_of) values (?, ?)", {"dup", 7}));
    struct Expect {
        const char* what;
        bool (*run)();
        int code;
        int isam;
    } cases[] = {
        {"no row",
         [] {
             std::int32_t x;
             return sqlrt_select_into("select id from attrib where id = ?", {-5}, {SqlOut(x)});
         },
         SQL_NOTFOUND, 0},
        {"duplicate key",
         [] {
             // The same name and is_attr_of as the row inserted at the start, so the second insert
             // violates the unique key.
             return sqlrt_exec_static("insert into attrib (name, is_attr_of) values (?, ?)",
                                      {"dup", 7});
         },
         SQLE_DUPLICATE, ISAM_DUPLICATE},
        {"no table", [] { return sqlrt_prepare("q", "select x from nosuch"); }, SQLE_NO_TABLE,
         ISAM_NOT_FOUND},
        {"no column", [] { return sqlrt_prepare("q", "select nosuch from attrib"); },
         SQLE_NO_COLUMN, 0},
        {"syntax", [] { return sqlrt_prepare("q", "select from where"); }, SQLE_SYNTAX, 0},
        {"host variables",
         [] { return sqlrt_exec_static("select id from attrib where id = ?", {}); }, SQLE_HOSTVARS,
         0},
        {"singleton",
         [] {
             // Adds a second row beside "dup", so the select without a condition finds two rows
             // where one is allowed.
             sqlrt_exec_static("insert into attrib (name, is_attr_of) values ('x', 8)");
             std::int32_t x;
             return sqlrt_select_into("select id from attrib", {}, {SqlOut(x)});
         },
         SQLE_SINGLETON, 0},
        {"table exists",
         [] { return sqlrt_exec_immediate("create table relate (name varchar(32,32))"); },
         SQLE_TABLE_EXISTS, 0},
        {"index exists",
         [] { return sqlrt_exec_immediate("create index cv_name on compver (name)"); },
         SQLE_INDEX_EXISTS, 0},
        {"no index", [] { return sqlrt_exec_immediate("drop index nosuch"); }, SQLE_NO_INDEX, 0},
        {"commit outside a transaction", [] { return sqlrt_commit_work(); }, SQLE_NOT_IN_TXN, 0},
        {"begin twice", [] { return sqlrt_begin_work() && sqlrt_begin_work(); }, SQLE_IN_TXN, 0},
        {"lock table of no table",
         [] { return sqlrt_exec_immediate("lock table nosuch in share mode"); }, SQLE_NO_TABLE,
         ISAM_NOT_FOUND},
        {"missing database", [] { return sqlrt_open_database("nosuch"); }, SQLE_NO_DATABASE,
         ISAM_NOT_FOUND},
        {"missing dbspace", [] { return sqlrt_exec_immediate("create database p2 in nosuch"); },
         SQLE_CREATE_DATABASE, ISAM_NO_DBSPACE},
        {"no database open", [] { return sqlrt_prepare("q", "select 1"); }, SQLE_NOT_SELECTED, 0},
        {"no server", [] { return sqlrt_open_database("proj1@elsewhere"); }, SQLE_NO_SERVER, 0},
    };
    for (const auto& c : cases) {
        // The calls must fail, and the checks after them read the status at once, before the next
        // case runs. EXPECT lets the remaining cases run after a mismatch.
        EXPECT_FALSE(c.run()) << c.what;
        EXPECT_EQ(sqlrt_status().sqlcode, c.code) << c.what << ": " << status_text();
        EXPECT_EQ(sqlrt_status().isam(), c.isam) << c.what;
    }
}

// Commits and changes the table between fetches of a held cursor. The rows it returns must be
// those present at its open, even when the loop has deleted them.
TEST_F(ServerTest, CursorsSurviveCommitsRollbacksAndWritesToTheirTable) {
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(sqlrt_exec_static("insert into control (id, info) values (?, ?)", {i, "r"}));
    ASSERT_TRUE(sqlrt_prepare("q", "select id from control order by id"));
    // SQLRT_HOLD lets the cursor outlive the commit made in each pass of the loop.
    ASSERT_TRUE(sqlrt_declare("c", "q", SQLRT_HOLD));
    ASSERT_TRUE(sqlrt_open("c"));
    std::vector<int> seen;
    std::int32_t id;
    ASSERT_TRUE(sqlrt_begin_work());
    while (sqlrt_fetch("c", {SqlOut(id)})) {
        seen.push_back(id);
        ASSERT_TRUE(sqlrt_exec_static("update control set info = ? where id = ?", {"done", id}));
        // Deletes the row the cursor is about to reach. At id 1 row 2 goes, yet the next fetch
        // still gives 2. The update of row 2 then finds nothing to change, and that too must count
        // as success.
        ASSERT_TRUE(sqlrt_exec_static("delete from control where id = ?", {id + 1}));
        ASSERT_TRUE(sqlrt_commit_work()) << status_text();
        // Opens the transaction that the next pass commits. After the last pass one is left open,
        // which the rollback after the loop ends.
        ASSERT_TRUE(sqlrt_begin_work());
    }
    // Checked before the rollback, which would replace the status of the last fetch.
    EXPECT_EQ(sqlrt_status().sqlcode, SQL_NOTFOUND);
    ASSERT_TRUE(sqlrt_rollback_work());
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    ASSERT_TRUE(sqlrt_close("c"));
    // Fetching from a closed cursor is an error of its own, not another end of rows.
    EXPECT_FALSE(sqlrt_fetch("c"));
    EXPECT_EQ(sqlrt_status().sqlcode, SQLE_UNKNOWN_CURSOR);
}

// A cursor reads its rows as they come, and they are the rows of its OPEN:
// another engine's commits in between do not show, and neither do this
// connection's own writes. A second cursor on the same statement and a
// closed database do not disturb or crash it.
TEST_F(ServerTest, CursorsStreamTheRowsOfTheirOpen) {
    ASSERT_TRUE(sqlrt_begin_work());
    for (int i = 1; i <= 1000; ++i)
        ASSERT_TRUE(sqlrt_exec_static("insert into control (id, info) values (?, ?)", {i, "r"}));
    // The rows must be committed before the second connection comes in, which would not see them
    // otherwise.
    ASSERT_TRUE(sqlrt_commit_work());
    ASSERT_TRUE(sqlrt_prepare("q", "select id from control where id > ? order by id"));
    ASSERT_TRUE(sqlrt_declare("c", "q", SQLRT_HOLD));
    ASSERT_TRUE(sqlrt_declare("d", "q", SQLRT_HOLD));
    ASSERT_TRUE(sqlrt_open("c", {0}));
    std::int32_t id = 0;
    // Takes one row so that the cursor stands in the middle of its result when the other
    // connection writes.
    ASSERT_TRUE(sqlrt_fetch("c", {SqlOut(id)}));
    EXPECT_EQ(id, 1);

    Peer other;
    // The peer answers with sqlcode and ISAM code, so "0 0" means success.
    EXPECT_EQ(other.run("open proj1"), "0 0");
    EXPECT_EQ(other.run("exec delete from control where id = 500"), "0 0");
    // Compares the sqlcode alone and leaves the rest of the answer open.
    EXPECT_EQ(other.run("exec insert into control (id, info) values (1001, 'new')").substr(0, 2),
              "0 ");
    ASSERT_TRUE(sqlrt_open("d", {990}));  // sees the other's commits
    std::vector<int> later;
    while (sqlrt_fetch("d", {SqlOut(id)})) later.push_back(id);
    // The bound 990 is exclusive, so eleven rows come, the last being the peer's 1001. Cursor "c",
    // opened earlier on the same statement, keeps its own input 0 and its own older view.
    EXPECT_EQ(later, (std::vector<int>{991, 992, 993, 994, 995, 996, 997, 998, 999, 1000, 1001}));

    // Both start at 1 because row 1 was fetched above.
    int n = 1, last = 1;
    bool wrote = false;
    while (sqlrt_fetch("c", {SqlOut(id)})) {
        // Ids must follow without a gap. That covers 500, deleted by the peer, and 800, deleted by
        // this connection while the cursor stands at 700.
        EXPECT_EQ(id, last + 1);
        last = id;
        ++n;
        if (id == 700 && !wrote) {  // a write of this connection, mid-stream
            ASSERT_TRUE(sqlrt_exec_static("delete from control where id = ?", {800}));
            wrote = true;
        }
    }
    EXPECT_EQ(sqlrt_status().sqlcode, SQL_NOTFOUND);
    // 1000 rows ending at 1000: the deleted rows are still there and the peer's 1001 is not.
    EXPECT_EQ(n, 1000);
    EXPECT_EQ(last, 1000);

    // Opens the cursor again so that the database is closed under a live one. The fetch must then
    // report an unknown cursor rather than touch the closed database.
    ASSERT_TRUE(sqlrt_open("c", {0}));
    ASSERT_TRUE(sqlrt_close_database());
    EXPECT_FALSE(sqlrt_fetch("c", {SqlOut(id)}));
    EXPECT_EQ(sqlrt_status().sqlcode, SQLE_UNKNOWN_CURSOR);
}

// Prepares "q" once and uses it throughout. It must work again after the database is reopened, and
// after its table is dropped and another takes the name.
TEST_F(ServerTest, StatementsSurviveReopenDropAndRename) {
    ASSERT_TRUE(sqlrt_prepare("q", "select count(*) from relate"));
    std::int64_t n = -1;
    ASSERT_TRUE(sqlrt_execute("q", {}, {SqlOut(n)}));
    EXPECT_EQ(n, 0);
    ASSERT_TRUE(sqlrt_close_database());
    // The same database in capitals, as names ignore case.
    ASSERT_TRUE(sqlrt_open_database("PROJ1"));
    ASSERT_TRUE(sqlrt_execute("q", {}, {SqlOut(n)})) << status_text();

    ASSERT_TRUE(
        sqlrt_exec_immediate("create table newrelate (name varchar(32,32), from_cv "
                             "integer, to_cv integer, create_time integer)"));
    ASSERT_TRUE(sqlrt_exec_immediate("insert into newrelate values ('r', 1, 2, 3)"));
    ASSERT_TRUE(sqlrt_exec_immediate("drop table relate"));
    // With relate gone the execution fails, but the statement stays: after the rename it runs
    // again without a new prepare.
    EXPECT_FALSE(sqlrt_execute("q", {}, {SqlOut(n)}));
    EXPECT_EQ(sqlrt_status().sqlcode, SQLE_NO_TABLE);
    ASSERT_TRUE(sqlrt_exec_immediate("rename table newrelate to relate")) << status_text();
    ASSERT_TRUE(sqlrt_execute("q", {}, {SqlOut(n)})) << status_text();
    // The one row put into newrelate shows that the statement now reads the new table and not what
    // it found before.
    EXPECT_EQ(n, 1);
}

TEST_F(ServerTest, SerialsStartAboveGivenIdsAndAreNeverHandedOutTwice) {
    // Explicit low ids, as the default model writes them, leave the start alone.
    ASSERT_TRUE(sqlrt_exec_immediate("insert into compver (id, name) values (101, 'root')"));
    ASSERT_TRUE(sqlrt_exec_static("insert into compver (name) values (?)", {"a"}));
    // The row with id 101 does not draw the counter down to 102.
    EXPECT_EQ(sqlrt_status().serial(), 10001);

    ASSERT_TRUE(sqlrt_begin_work());
    ASSERT_TRUE(sqlrt_exec_static("insert into compver (name) values (?)", {"b"}));
    EXPECT_EQ(sqlrt_status().serial(), 10002);
    // The rollback removes row "b" but does not give 10002 back, so "c" gets 10003.
    ASSERT_TRUE(sqlrt_rollback_work());
    ASSERT_TRUE(sqlrt_exec_static("insert into compver (name) values (?)", {"c"}));
    EXPECT_EQ(sqlrt_status().serial(), 10003);

    // Rebuilding the table under its name goes on above every id it had.
    ASSERT_TRUE(sqlrt_exec_immediate("delete from compver where id = 10003"));
    // Takes the schema's own create statement so that the copy has the same columns in the same
    // order, which "select *" relies on. Index 3 must remain the statement for compver.
    auto stmts = schema_statements();
    std::string create = stmts[3];
    // Replaces the first "compver", seven letters long, which has to be the table name. If the
    // word is not found, replace throws.
    create.replace(create.find("compver"), 7, "newcompver");
    ASSERT_TRUE(sqlrt_exec_immediate(create)) << status_text();
    ASSERT_TRUE(sqlrt_exec_immediate("insert into newcompver select * from compver"));
    ASSERT_TRUE(sqlrt_exec_immediate("drop table compver"));
    ASSERT_TRUE(sqlrt_exec_immediate("rename table newcompver to compver")) << status_text();
    ASSERT_TRUE(sqlrt_exec_static("insert into compver (name) values (?)", {"d"}));
    // The highest id copied is 10001, since 10003 was deleted before; 10004 shows that the numbers
    // already handed out are remembered across the rebuild.
    EXPECT_EQ(sqlrt_status().serial(), 10004);

    // A start below what was handed out changes nothing; one above moves on.
    ASSERT_TRUE(sqlrt_exec_immediate("ALTER TABLE compver MODIFY (id serial (10001))"));
    ASSERT_TRUE(sqlrt_exec_static("insert into compver (name) values (?)", {"e"}));
    // The start 10001 lies below the 10004 already given, so the count just goes on.
    EXPECT_EQ(sqlrt_status().serial(), 10005);
    ASSERT_TRUE(sqlrt_exec_immediate("ALTER TABLE compver MODIFY (id serial (20000))"));
    ASSERT_TRUE(sqlrt_exec_static("insert into compver (name) values (?)", {"f"}));
    EXPECT_EQ(sqlrt_status().serial(), 20000);
    EXPECT_FALSE(sqlrt_exec_immediate("ALTER TABLE bind MODIFY (has_asm serial (5))"));
}

// The serial counters live in a file beside the database. When it is gone, the next number has to
// be worked out from the ids in the table: 10001 to 10003 are there, so 10004 follows.
TEST_F(ServerTest, ALostCounterGoesOnAboveTheTablesIds) {
    for (const char* n : {"a", "b", "c"})
        ASSERT_TRUE(sqlrt_exec_static("insert into release (name) values (?)", {n}));
    auto file = kst::db_find_file("tsrv", "proj1");
    ASSERT_TRUE(file);
    // Closed first, because on a POSIX system a deleted file lives on for whoever still has it
    // open.
    ASSERT_TRUE(sqlrt_close_database());
    // Cuts the four characters of ".kdb" and puts the counters' ending in their place.
    std::string counters = file->substr(0, file->size() - 4) + ".kser";
    // Removes the "-wal" and "-shm" companions too, so that no counters come back from a leftover
    // log. The results are ignored, as a file may not exist.
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((counters + suffix).c_str());
    ASSERT_TRUE(sqlrt_open_database("proj1"));
    ASSERT_TRUE(sqlrt_exec_static("insert into release (name) values (?)", {"d"}));
    EXPECT_EQ(sqlrt_status().serial(), 10004);
}

TEST_F(ServerTest, TextColumnsAreCutToTheirWidth) {
    std::string longer(40, 'n');
    ASSERT_TRUE(sqlrt_exec_static("insert into attrib (name, strval, is_attr_of) values (?, ?, ?)",
                                  {longer, std::string(100, 's'), 1}));
    std::int32_t id = sqlrt_status().serial();
    std::string name, strval;
    ASSERT_TRUE(sqlrt_select_into("select name, strval from attrib where id = ?", {id},
                                  {SqlOut(name), SqlOut(strval)}));
    // 40 characters are cut to 32 without an error, and strval goes from 100 to 72.
    EXPECT_EQ(name, std::string(32, 'n'));
    EXPECT_EQ(strval.size(), 72u);
    // The cut has to hold for an update as well as for an insert.
    ASSERT_TRUE(sqlrt_exec_static("update attrib set name = ? where id = ?", {longer + "x", id}));
    ASSERT_TRUE(sqlrt_select_into("select name from attrib where id = ?", {id}, {SqlOut(name)}));
    EXPECT_EQ(name.size(), 32u);
    // "text" columns have no width.
    ASSERT_TRUE(sqlrt_exec_static("update attrib set textval = ? where id = ?",
                                  {std::string(5000, 't'), id}));
    EXPECT_EQ(count("select length(textval) from attrib where id = " + std::to_string(id)), 5000);
}

// Every form of insert gives serials and cuts widths: one row, several rows,
// a query, no column list, and serials given as NULL, 0 or a number.
TEST_F(ServerTest, EveryInsertFormKeepsSerialsAndWidths) {
    std::string wide(40, 'w');
    const struct {
        const char* text;
        SqlInputs in;
        std::vector<std::string> names;  // in id order from 10001 + skip
        int skip = 0;
    } cases[] = {
        {"insert into release (name) values (?);", {wide}, {std::string(16, 'w')}},
        {"insert into release (id, name) values (0, 'a'), (null, 'b')", {}, {"a", "b"}},
        {"insert into release values (?, ?)", {0, "c"}, {"c"}},
        {"insert into release (name) select name || '0123456789abcdefghij' from release where "
         "name in ('a', 'b') order by name",
         {},
         {"a0123456789abcde", "b0123456789abcde"}},
        {"insert into release (name) with n(v) as (select 'q') select v from n", {}, {"q"}},
        // A given serial is kept; the next one goes on above it.
        {"insert into release (id, name) values (10050, 'g')", {}, {"g"}, 42},
        {"insert into release (name) values (1234567890123456789)", {}, {}},
    };
    // Reads one row's name by id. It uses EXPECT because the fatal assertions of gtest need a
    // function that returns void; a missing row gives an empty name, which the comparison in the
    // loop then reports too.
    auto name_of = [&](int id) {
        std::string name;
        EXPECT_TRUE(
            sqlrt_select_into("select name from release where id = ?", {id}, {SqlOut(name)}))
            << id << ": " << status_text();
        return name;
    };
    // release.name is 250 wide; a narrower one shows the cut.
    ASSERT_TRUE(sqlrt_exec_immediate("drop table release"));
    ASSERT_TRUE(sqlrt_exec_immediate("create table release (id serial(10001), name varchar(16))"));
    // The id expected next, carried through the cases: they take 10001, then 10002 and 10003,
    // 10004, 10005 and 10006, 10007. The skip of 42 turns 10008 into 10050, and 10051 is left for
    // the number inserted last.
    int id = 10001;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(sqlrt_exec_static(c.text, c.in)) << status_text();
        id += c.skip;
        for (const auto& want : c.names) EXPECT_EQ(name_of(id++), want);
    }
    // The number was stored as the text the column keeps, cut to its width.
    EXPECT_EQ(name_of(id), "1234567890123456");
    // One, two, one, two, one, one and one row from the seven cases.
    EXPECT_EQ(count("select count(*) from release"), 9);
    // A form that cannot take the rules is refused, not run without them,
    // and a malformed one stays malformed.
    for (const char* text :
         {"insert into release default values", "insert into release (name) values ('z'",
          "insert into release (name) select 'z') , x as (select 1"}) {
        EXPECT_FALSE(sqlrt_exec_immediate(text)) << text;
        EXPECT_EQ(sqlrt_status().sqlcode, SQLE_SYNTAX) << text;
    }
    // Still nine, so none of the refused forms left a row behind.
    EXPECT_EQ(count("select count(*) from release"), 9);
}

// Follows one awkward name through create, lookup, listing and drop, spelled in a different case
// each time.
TEST_F(ServerTest, DatabaseNamesIgnoreCaseAndAreEncoded) {
    ASSERT_TRUE(sqlrt_exec_immediate("create database \"Odd/Name..x\""));
    EXPECT_EQ(sqlrt_current_database(), "odd/name..x");
    auto file = kst::db_find_file("tsrv", "ODD/NAME..X");
    ASSERT_TRUE(file);
    // The slash and the dots are written as "%2F" and "%2E", so the name cannot become a path of
    // its own or be confused with the ending.
    EXPECT_EQ(Path_GetNameLast(*file), "odd%2Fname%2E%2Ex.kdb");
    EXPECT_FALSE(sqlrt_exec_immediate("create database 'ODD/name..X'"));
    EXPECT_EQ(sqlrt_status().sqlcode, SQLE_CREATE_DATABASE);
    // SQLE_CREATE_DATABASE also stands for a missing dbspace; the ISAM code tells that the name
    // was taken.
    EXPECT_EQ(sqlrt_status().isam(), ISAM_DUPLICATE);
    auto names = sqlrt_db_names();
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"kstadmin", "kstmaster", "kstuser", "kstutils",
                                                "odd/name..x", "proj1"}));
    // Creating a database makes it the current one, so another is opened before it is dropped.
    ASSERT_TRUE(sqlrt_open_database("proj1"));
    ASSERT_TRUE(sqlrt_exec_immediate("drop database 'ODD/Name..X'")) << status_text();
    EXPECT_FALSE(kst::db_find_file("tsrv", "odd/name..x"));
}

TEST_F(ServerTest, SysextentsOfTheMasterDatabase) {
    // The table of extents is read from kstmaster, though the space it is asked about belongs to
    // proj1.
    ASSERT_TRUE(sqlrt_open_database("kstmaster"));
    EXPECT_GT(count("select sum(size) from sysextents where dbsname = 'proj1'"), 0);
}

TEST_F(ServerTest, ReadOnlyEntryTakesOneSelectOnly) {
    EXPECT_TRUE(sqlrt_prepare_readonly("q", "select id from compver where name = ?"));
    EXPECT_FALSE(sqlrt_prepare_readonly("q", "delete from compver"));
    EXPECT_EQ(sqlrt_status().sqlcode, SQLE_NOT_READ_ONLY);
    // A text that begins with a select is refused all the same when a second statement follows it.
    EXPECT_FALSE(sqlrt_prepare_readonly("q", "select 1; drop table compver"));
    // compver must still be there: neither the delete nor the drop may have been carried out on
    // the way to the refusal.
    EXPECT_EQ(count("select count(*) from systables where tabname = 'compver'"), 1);
}

// A query may not reach the runtime's own functions, which move the serial
// counters: whatever the spelling, the next serial stays where it was.
TEST_F(ServerTest, ScriptQueriesCannotMoveTheSerialCounters) {
    ASSERT_TRUE(sqlrt_exec_static("insert into release (name) values (?)", {"a"}));
    // Fixes where the counter stands, so that the last check can tell whether a query moved it.
    ASSERT_EQ(sqlrt_status().serial(), 10001);
    for (const char* q : {
             "select kst_serial_take('release', 10001, 'id', 2000000000) from control",
             "select KST_SERIAL_NEXT('release', 10001, 'id')",
             "select id from compver where id = kst_serial_take('release', 1, 'id', 1e9)",
             "select kst_serial_seen ( 'release', 2000000000 )",
             "select count(*) from kst_columns",
         }) {
        // Both entries must refuse the text. The status checked below is that of the second,
        // sqlrt_prepare.
        EXPECT_FALSE(sqlrt_prepare_readonly("q", q)) << q;
        EXPECT_FALSE(sqlrt_prepare("q", q)) << q;
        EXPECT_EQ(sqlrt_status().sqlcode, SQLE_SYNTAX) << q;
    }
    ASSERT_TRUE(sqlrt_exec_static("insert into release (name) values (?)", {"b"}));
    // 10002 directly follows 10001; had one of the calls taken effect, the number would be near
    // 2000000000.
    EXPECT_EQ(sqlrt_status().serial(), 10002);
}

// Serials are 32-bit: once the range is used up an insert fails, and
// nothing is stored under a negative or wrapped id.
TEST_F(ServerTest, ASerialBeyondTheIntegerRangeIsRefused) {
    // One below the largest 32-bit integer, so exactly two serials are left: 2147483646 for "a"
    // and 2147483647 for "b".
    ASSERT_TRUE(sqlrt_exec_immediate("ALTER TABLE compver MODIFY (id serial (2147483646))"));
    ASSERT_TRUE(sqlrt_exec_static("insert into compver (name) values (?)", {"a"}));
    ASSERT_TRUE(sqlrt_exec_static("insert into compver (name) values (?)", {"b"}));
    EXPECT_EQ(sqlrt_status().serial(), 2147483647);
    // Reaches past the range by each route: a new serial, a 0 that asks for one, a number given
    // outright, a query that yields one row, and a new start.
    const struct {
        const char* text;
        SqlInputs in;
    } refused[] = {
        {"insert into compver (name) values (?)", {"c"}},
        {"insert into compver (id, name) values (0, ?)", {"d"}},
        {"insert into compver (id, name) values (2147483648, ?)", {"e"}},
        {"insert into compver (name) select name from compver where id = 2147483647", {}},
        {"ALTER TABLE compver MODIFY (id serial (2147483648))", {}},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(sqlrt_exec_static(c.text, c.in)) << c.text;
        EXPECT_EQ(sqlrt_status().sqlcode, SQLE_INT_RANGE) << c.text;
        EXPECT_NE(sqlrt_status().message.find("used up"), std::string::npos) << c.text;
    }
    EXPECT_EQ(count("select count(*) from compver"), 2);
    // Looks for ids that wrapped round or went beyond 32 bits, which the count of rows alone would
    // not show.
    EXPECT_EQ(count("select count(*) from compver where id < 0 or id > 2147483647"), 0);
    // Other tables keep their own range.
    ASSERT_TRUE(sqlrt_exec_static("insert into release (name) values (?)", {"r"}));
    EXPECT_EQ(sqlrt_status().serial(), 10001);
}

TEST_F(ServerTest, InjectedStatusesForRetryDeadlockAndFullDisk) {
    // A retried read: two failures, then the statement runs.
    sqlrt_inject({-604, -164, "from attrib", 0, 2, false});
    std::int64_t n = -1;
    int tries = 0;
    // Two failures raise tries to 2 and the third call succeeds, ending the loop. The limit of 5
    // stops it if the injected failure never runs out.
    while (!sqlrt_select_into("select count(*) from attrib", {}, {SqlOut(n)}) && ++tries < 5)
        EXPECT_EQ(sqlrt_status().isam(), -164);
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(n, 0);

    // A full disk inside a transaction undoes it; nothing runs until ROLLBACK.
    ASSERT_TRUE(sqlrt_begin_work());
    // The row that the injected failure must take with it.
    ASSERT_TRUE(sqlrt_exec_static("insert into relate (name) values ('kept?')"));
    sqlrt_inject({SQLE_INSERT, ISAM_DBSPACE_FULL, "insert", 0, 1, true});
    EXPECT_FALSE(sqlrt_exec_static("insert into relate (name) values ('x')"));
    EXPECT_EQ(sqlrt_status().isam(), ISAM_DBSPACE_FULL);
    // Even a plain select is refused in the aborted transaction, and so is the commit; both report
    // SQLE_TXN_ABORTED until the rollback clears the state.
    EXPECT_FALSE(sqlrt_exec_static("select count(*) from relate"));
    EXPECT_EQ(sqlrt_status().sqlcode, SQLE_TXN_ABORTED);
    EXPECT_FALSE(sqlrt_commit_work());
    EXPECT_EQ(sqlrt_status().sqlcode, SQLE_TXN_ABORTED);
    ASSERT_TRUE(sqlrt_rollback_work());
    EXPECT_EQ(count("select count(*) from relate"), 0);

    // skip lets calls pass before the injected one.
    sqlrt_inject({-243, -143, "", 1, 1, false});
    // The first call passes because of the skip, the second takes the failure, and the third runs
    // since the single failure is used up.
    EXPECT_TRUE(sqlrt_exec_immediate("select 1"));
    EXPECT_FALSE(sqlrt_exec_immediate("select 1"));
    EXPECT_EQ(sqlrt_status().isam(), ISAM_DEADLOCK);
    EXPECT_TRUE(sqlrt_exec_immediate("select 1"));
}

TEST_F(ServerTest, AFullDbspaceRollsTheTransactionBack) {
    // A dbspace small enough that the 16 KiB values inserted below fill it well before the
    // thousandth.
    kst::Dbspace small{"small", "", 256, false};
    std::string err;
    ASSERT_TRUE(kst::server_add_dbspace("tsrv", small, &err)) << err;
    // The new database becomes the current one, so table t is created inside the small dbspace.
    ASSERT_TRUE(sqlrt_exec_immediate("create database tiny in small"));
    ASSERT_TRUE(sqlrt_exec_immediate("create table t (v byte)"));
    ASSERT_TRUE(sqlrt_begin_work());
    std::string blob(16 * 1024, 'b');
    int i = 0;
    // Counts the inserts that succeed and ends at the first failure. A run that never fills the
    // space ends at 1000, which the assertion below turns into a failure.
    while (sqlrt_exec_static("insert into t values (?)", {SqlIn::bytes(blob)}) && ++i < 1000) {
    }
    ASSERT_LT(i, 1000);
    // Nothing has run since the failed insert, so this is still its status.
    EXPECT_EQ(sqlrt_status().sqlcode, SQLE_INSERT);
    EXPECT_EQ(sqlrt_status().isam(), ISAM_DBSPACE_FULL) << status_text();
    // Either the engine kept the transaction, or it undid it and then only
    // ROLLBACK WORK runs.
    if (!sqlrt_exec_static("select count(*) from t")) {
        EXPECT_EQ(sqlrt_status().sqlcode, SQLE_TXN_ABORTED);
    }
    // Has to succeed in both situations, with the transaction kept or already undone.
    ASSERT_TRUE(sqlrt_rollback_work());
    // The inserts that had succeeded must be gone as well, and the connection must be able to run
    // queries again.
    EXPECT_EQ(count("select count(*) from t"), 0);
}
