/*
 * Checks how statements in the database layer's dialect are turned into plans for the engine.
 * kst_translate gives either a plan, with a kind, the engine's text and fields such as table or
 * number, or nothing and a reason in the TranslateError. The table of cases compares text and
 * kind, while later tests look at the fields of plans the runtime carries out. The rest covers the
 * helpers around translation: mapping an offset back to the caller's text, recognising a single
 * select, splitting a script and matching wildcard patterns.
 */
#include "kestrion/translate.h"

#include <gtest/gtest.h>

using namespace kst;

namespace {

// A statement, the exact text expected for the engine and the kind of its plan. An empty engine
// text is still a successful translation: "set isolation to committed read" is accepted as a NoOp
// with nothing to run.
struct Case {
    const char* dialect;
    const char* engine;
    PlanKind kind;
};

// Statements as the database layer writes them, and what the engine gets.
const Case kCases[] = {
    {"select unique has_child from bind where has_asm = ?",
     "select distinct has_child from bind where has_asm = ?", PlanKind::Select},
    {"select unique(strval) from attrib where name = ? for read only",
     "select distinct (strval) from attrib where name = ?", PlanKind::Select},
    {"select unique count ( * ) from bsite where is_bsite_of = ?",
     "select distinct count (*) from bsite where is_bsite_of = ?", PlanKind::Select},
    {"select id, tag, info, ui_info, is_bsite_of, has_bstype, has_next_bs from bsite where info "
     "matches ?",
     "select id, tag, info, ui_info, is_bsite_of, has_bstype, has_next_bs from bsite where info "
     "match ?",
     PlanKind::Select},
    {"select count ( * ) from systables where tabname in ( \"attrib\" , \"bind\" , \"it's\" )",
     "select count (*) from systables where tabname in ('attrib', 'bind', 'it''s')",
     PlanKind::Select},
    {"select is_attr_of from attrib where name = ? and (strval = '' or strval is null) for read "
     "only",
     "select is_attr_of from attrib where name = ? and (strval = '' or strval is null)",
     PlanKind::Select},
    {"select id from compver where id = ? for update of name",
     "select id from compver where id = ?", PlanKind::Select},
    {"delete from release where id not in ( select unique ( release ) from compver where release "
     "is not null )",
     "delete from release where id not in (select distinct (release) from compver where release "
     "is not null)",
     PlanKind::Delete},
    {"update attrib set (textval, modify_time) = \t\t\t(?, ?) where id = ?",
     "update attrib set (textval, modify_time) = (?, ?) where id = ?", PlanKind::Update},
    {"insert into \t\t\tbind (has_asm, has_bound_bs) \t\t\tvalues (?, ?)",
     "insert into bind (has_asm, has_bound_bs) values (?, ?)", PlanKind::Insert},
    {"select compver.id from compver { a comment } -- and another\n where compver.id = 1",
     "select compver.id from compver where compver.id = 1", PlanKind::Select},
    {"create unique index cv_name on compver (name, cvtype, subsystem, version)",
     "create unique index cv_name on compver (name, cvtype, subsystem, version)", PlanKind::Ddl},
    {"create distinct cluster index x on t (a) in dbs1", "create unique index x on t (a)",
     PlanKind::Ddl},
    {"drop index attrib_id", "DROP INDEX attrib_id", PlanKind::Ddl},
    {"drop table newcompver", "DROP TABLE newcompver", PlanKind::DropTable},
    {"UPDATE STATISTICS;", "ANALYZE", PlanKind::Analyze},
    {"UPDATE STATISTICS MEDIUM for table attrib distributions only;", "ANALYZE attrib",
     PlanKind::Analyze},
    {"UPDATE STATISTICS HIGH for table attrib( id ) ;", "", PlanKind::Analyze},
    {"set isolation to committed read", "", PlanKind::NoOp},
    {"grant dba to kiv_root", "", PlanKind::NoOp},
};

}  // namespace

TEST(Translate, StatementsOfTheDatabaseLayer) {
    for (const auto& c : kCases) {
        TranslateError err;
        auto plan = kst_translate(c.dialect, &err);
        ASSERT_TRUE(plan) << c.dialect << ": " << err.reason;
        // The whole text is compared, so blanks and letter case count: a create index keeps its
        // lower case, while a drop index comes out as DROP INDEX.
        EXPECT_EQ(plan->sql, c.engine) << c.dialect;
        EXPECT_EQ(plan->kind, c.kind) << c.dialect;
    }
}

// Widths and the serial's start have no place in the engine's column types, so the plan's columns
// must carry them. The extent and lock clauses leave no trace in the text.
TEST(Translate, CreateTableKeepsSerialAndWidthsAndDropsStorage) {
    auto plan = kst_translate(
        "create table attrib (id serial(10001), name varchar(32,18), modify_time integer, "
        "textval text, binval byte, floatval float, attr_value lvarchar(700), c char(4) not null) "
        "extent size 4096 next size 16384 lock mode row;");
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->kind, PlanKind::CreateTable);
    EXPECT_EQ(plan->table, "attrib");
    EXPECT_EQ(plan->sql,
              "CREATE TABLE attrib (id INTEGER, name TEXT, modify_time INTEGER, textval TEXT, "
              "binval BLOB, floatval REAL, attr_value TEXT, c TEXT not null)");
    // The checks below index up to 7, so a wrong count has to end the test here.
    ASSERT_EQ(plan->columns.size(), 8u);
    // The engine's text says only INTEGER for id; the start value 10001 survives here alone.
    EXPECT_EQ(plan->columns[0].serial, 10001);
    // Of varchar(32,18) the first number is the width.
    EXPECT_EQ(plan->columns[1].width, 32);
    EXPECT_EQ(plan->columns[6].width, 700);
    EXPECT_EQ(plan->columns[7].width, 4);
    // A type written without a length, here integer, has width 0.
    EXPECT_EQ(plan->columns[2].width, 0);
}

// These plans are checked by their fields, not by engine text. Which fields count depends on the
// kind, and p is reused, so each result is asserted before it is read.
TEST(Translate, OperationsOfTheRuntime) {
    auto p = kst_translate("ALTER TABLE compver MODIFY (id serial (20000))");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, PlanKind::SetSerial);
    EXPECT_EQ(p->table, "compver");
    EXPECT_EQ(p->column, "id");
    EXPECT_EQ(p->number, 20000);

    p = kst_translate("rename table newcompver to compver");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, PlanKind::RenameTable);
    EXPECT_EQ(p->to, "compver");

    p = kst_translate(" lock table bind in share mode");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, PlanKind::LockTable);
    EXPECT_EQ(p->table, "bind");

    p = kst_translate("database Proj1@Srv exclusive");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, PlanKind::OpenDatabase);
    // The name stays as written, with its capitals and the server after the @; nothing is folded
    // or split at this stage.
    EXPECT_EQ(p->name, "Proj1@Srv");
    // The flag's meaning goes with the kind: here it stands for "exclusive", and for
    // CreateDatabase below it is set by "with buffered log".
    EXPECT_TRUE(p->flag);

    p = kst_translate("create database proj1 in kiv with buffered log");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, PlanKind::CreateDatabase);
    EXPECT_EQ(p->dbspace, "kiv");
    EXPECT_TRUE(p->flag);

    p = kst_translate("set lock mode to wait");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, PlanKind::SetLockMode);
    // Waiting without a limit is -1 and not waiting is 0, so a test for nonzero would not tell a
    // time from "forever".
    EXPECT_EQ(p->number, -1);
    p = kst_translate("set lock mode to not wait");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->number, 0);

    // The error argument can be left out when the caller does not need the reason.
    for (const char* t :
         {"begin work", "commit work", "rollback", "close database", "drop database proj1"})
        EXPECT_TRUE(kst_translate(t)) << t;
}

// Covers text with no statement in it, two statements at once, strings, comments and brackets left
// open, and unknown words or types. A lone semicolon counts as no statement.
TEST(Translate, RefusesWhatItCannotTake) {
    for (const char* t : {"", ";", "select 1; select 2", "select 'open", "select {x",
                          "alter table t add (c integer)", "lock table t", "frobnicate t",
                          "create table t (c widget)", "create table t (c varchar(3 -))",
                          "create table t (c integer"}) {
        // A fresh error for each text, so that a reason left by an earlier one cannot satisfy the
        // check.
        TranslateError err;
        EXPECT_FALSE(kst_translate(t, &err)) << t;
        EXPECT_FALSE(err.reason.empty()) << t;
    }
}

// Runs of blanks shrink to one in the engine's text, so its offsets fall behind the caller's. Here
// one blank is dropped before id and two before compver, which makes 15 + 3 = 18.
TEST(Translate, ErrorOffsetsPointIntoTheCallersText) {
    auto plan = kst_translate("select  id\tfrom   compver");
    ASSERT_TRUE(plan);
    // "compver" starts at 15 in the engine's text and at 18 in the caller's.
    EXPECT_EQ(plan->sql.find("compver"), 15u);
    EXPECT_EQ(kst_source_offset(*plan, 15), 18);
}

// A semicolon inside a string or at the very end does not make a second statement. A select that
// writes a temp table or asks for update is refused, although kst_translate itself accepts a "for
// update" clause.
TEST(Translate, OnlyOneSelectIsReadOnly) {
    EXPECT_TRUE(kst_is_single_select("select id from compver where name = 'x;y'"));
    EXPECT_TRUE(kst_is_single_select("SELECT count(*) FROM attrib;"));
    for (const char* t : {"delete from compver", "select 1; drop table compver",
                          "select id from compver into temp t", "select id from t for update",
                          "update compver set name = 'x'", "lock table compver in share mode",
                          "database other", ""})
        EXPECT_FALSE(kst_is_single_select(t)) << t;
}

// The quoted semicolon does not split, and the last one adds no empty third part. Blanks around a
// part are kept, so callers get the text between the semicolons unchanged.
TEST(Translate, SplitsAtSemicolonsOutsideStrings) {
    auto parts = kst_split_statements("UPDATE STATISTICS; select ';' from t ;");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1], " select ';' from t ");
}

// A star may stand for nothing, a question mark needs exactly one character, and a backslash makes
// the next character plain. For "*b*c" against "abxbc" the second star takes "xb" before the final
// c. A bracket that is never closed matches itself.
TEST(Matches, Wildcards) {
    struct M {
        const char* pattern;
        const char* text;
        bool hit;
    } cases[] = {
        {"TQ/cvtype/*", "TQ/cvtype/asm", true},
        {"TQ/cvtype/*", "TQ/attype/asm", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*", "", true},
        {"[a-c]x", "bx", true},
        {"[^a-c]x", "bx", false},
        {"[^a-c]x", "dx", true},
        {"a\\*b", "a*b", true},
        {"a\\*b", "axb", false},
        {"*b*c", "abxbc", true},
        {"*b*c", "abxb", false},
        {"a[", "a[", true},
    };
    // Pattern first, text second: swapped, "a?c" and "abc" would no longer match.
    for (const auto& c : cases)
        EXPECT_EQ(kst_matches(c.pattern, c.text), c.hit) << c.pattern << " ~ " << c.text;
}
