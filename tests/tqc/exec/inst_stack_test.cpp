// Push instructions, composites, strings and comparisons.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tqc/value/cpst.h"
#include "tqc/value/dary.h"
#include "xtest.h"

using namespace xtest;

namespace {

class InstStackTest : public ContextTest {
protected:
    DVAL int_array(std::initializer_list<std::int32_t> values) {
        DVAL tmpl{};
        dval_set(&tmpl, BT_INTEGER, 0, MTXID_BAD, 0);
        DVAL a{};
        EXPECT_TRUE(dary_make(mtx_, &a, &tmpl));
        for (std::int32_t v : values) {
            DVAL e = integer(v);
            EXPECT_TRUE(dary_push(&a, &e));
        }
        return a;
    }
};

TEST_F(InstStackTest, CompositesInPlaceAndOnTheHeap) {
    ModBuilder b("mkcomp");
    for (int heap = 0; heap < 2; ++heap) {
        b.func(heap ? "heap" : "inplace");
        b.emit(OP_SPUSH, 0, 0, 0, 2, 1);  // the two reserved cells
        b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 7);
        b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 8);
        b.emit(OP_MKCOMP, heap ? 0 : 1, 0, 0, 3);
        b.emit(OP_PUSH, 0, FRM | AM_OFF, 2, 0);  // member 2 of the composite at frame 0
        b.emit(OP_PUSH, 0, FRM | AM_OFF, 1, 0);
        b.emit(OP_SUB, 0, STK, 0, 0);  // member 2 minus member 1
        b.emit(OP_FRET, 0, STK, 0, 0);
    }
    b.func("stack_member");  // an in-place composite's member through a stack operand
    b.emit(OP_SPUSH, 0, 0, 0, 2, 4);
    b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 7);
    b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 8);
    b.emit(OP_MKCOMP, 1, 0, 0, 3);
    b.emit(OP_PUSH, 0, STK | AM_OFF, 2, 3);
    b.emit(OP_FRET, 0, STK, 0, 0);
    b.func("inplace_whole");  // an in-place composite returned whole
    b.emit(OP_SPUSH, 0, 0, 0, 2, 5);
    b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 7);
    b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 8);
    b.emit(OP_MKCOMP, 1, 0, 0, 3);
    b.emit(OP_FRET, 0, FRM, 0, 0);
    b.func("whole");
    b.emit(OP_SPUSH, 0, 0, 0, 2, 2);
    b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 7);
    b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 8);
    b.emit(OP_MKCOMP, 0, 0, 0, 3);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int m = load(b);
    DVAL r{};
    for (const char* fn : {"inplace", "heap"}) {
        SCOPED_TRACE(fn);
        ASSERT_TRUE(call(m, fn, {}, &r));
        EXPECT_EQ(dval_get_ival(&r), 1);
    }
    ASSERT_TRUE(call(m, "stack_member", {}, &r));
    EXPECT_EQ(dval_get_ival(&r), 8);
    // The heap form leaves one composite cell: it is what FRET STK 0 finds.
    for (const char* fn : {"whole", "inplace_whole"}) {
        SCOPED_TRACE(fn);
        ASSERT_TRUE(call(m, fn, {}, &r, mtx_));
        ASSERT_EQ(dval_get_gnrcbt(&r), BT_COMP);
        EXPECT_EQ(cpst_size(&r), 3);
        EXPECT_EQ(dval_get_ival(cpst_first(&r)), 7);
        EXPECT_EQ(dval_get_ival(cpst_next(cpst_first(&r))), 8);
    }
}

TEST_F(InstStackTest, ConstantsAreCopiedIntoTheActivation) {
    // Appending to a pushed string constant twice gives the same text: the
    // constant itself never changes.
    ModBuilder b("fpush");
    OSEGINX abc = b.str_const("abc");
    OSEGINX x = b.str_const("-x");
    b.func("f");
    b.emit(OP_FPUSH, 0, SEG, 0, abc, 1);
    b.emit(OP_CONCAT, 0, SEG, 0, x);
    b.emit(OP_FRET, 0, STK, 0, 0);
    b.func("pre");  // count 1: right operand first
    b.emit(OP_FPUSH, 0, SEG, 0, abc, 2);
    b.emit(OP_CONCAT, 1, SEG, 0, x);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int m = load(b);
    DVAL r{};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(call(m, "f", {}, &r, mtx_));
        EXPECT_STREQ(dstr_getstr(&r), "abc-x");
    }
    ASSERT_TRUE(call(m, "pre", {}, &r, mtx_));
    EXPECT_STREQ(dstr_getstr(&r), "-xabc");
    auto* c = static_cast<DVAL*>(omgr_get_elmt(objset(), m, abc));
    EXPECT_STREQ(dstr_getstr(c), "abc");
}

TEST_F(InstStackTest, ConcatenationOfTheTwoTopCells) {
    // The right text on top is appended to the left one below it, which the
    // activation owns, and popped; the arguments stay as they were.
    ModBuilder b("concat2");
    OSEGINX abc = b.str_const("abc");
    b.func("pieces");
    b.emit(OP_PUSH, 0, FRM, 0, -2);
    b.emit(OP_PUSH, 0, FRM, 0, -1);
    b.emit(OP_CONCAT, 0, STK, 0, 0);
    b.emit(OP_PUSH, 0, SEG, 0, abc);
    b.emit(OP_CONCAT, 0, STK, 0, 0);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int m = load(b);
    DVAL left = str(mtx_, "ab");
    DVAL right = str(mtx_, "");
    DVAL r{};
    ASSERT_TRUE(call(m, "pieces", {left, right}, &r, mtx_));
    EXPECT_STREQ(dstr_getstr(&r), "ababc");
    EXPECT_STREQ(dstr_getstr(&left), "ab");
}

TEST_F(InstStackTest, AppendGrowsTheStringItIsGiven) {
    // Through a pointer to a local, and on a temporary on top; from a
    // constant, an integer immediate, a frame integer, the string below the
    // top (itself) and a popped top.
    ModBuilder b("append");
    OSEGINX abc = b.str_const("abc");
    b.func("local");
    b.emit(OP_FPUSH, 0, SEG, 0, abc, 1);  // local s, frame 0
    b.emit(OP_APUSH, 0, FRM, 0, 0);
    b.emit(OP_APPEND, 0, IMM, BT_INTEGER, -12);
    b.emit(OP_APPEND, 0, FRM, 0, -1);  // the integer argument
    b.emit(OP_APPEND, 0, FRM, 0, 0);   // s itself: its text as it stands
    b.emit(OP_POP, 0, 0, 0, 0);
    b.emit(OP_PUSH, 0, FRM, 0, 0);
    b.emit(OP_FRET, 0, STK, 0, 0);
    b.func("temporary");
    b.emit(OP_PUSH, 0, SEG, 0, abc);
    b.emit(OP_PUSH, 0, FRM, 0, -1);
    b.emit(OP_APPEND, 0, STK, 0, 0);  // the integer popped, appended below
    b.emit(OP_APPEND, 0, SEG, 0, abc);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int m = load(b);
    DVAL r{};
    ASSERT_TRUE(call(m, "local", {integer(7)}, &r, mtx_));
    EXPECT_STREQ(dstr_getstr(&r), "abc-127abc-127");
    ASSERT_TRUE(call(m, "temporary", {integer(-2147483647 - 1)}, &r, mtx_));
    EXPECT_STREQ(dstr_getstr(&r), "abc-2147483648abc");
    auto* c = static_cast<DVAL*>(omgr_get_elmt(objset(), m, abc));
    EXPECT_STREQ(dstr_getstr(c), "abc");
}

TEST_F(InstStackTest, AppendRefusesWhatIsNoText) {
    // A boolean source, an integer destination, an uninitialised one, and
    // a destination missing: the call fails with the reason, the argument
    // it was given unchanged.
    const struct {
        const char* what;
        int message;
        std::function<void(ModBuilder&)> body;
    } cases[] = {
        {"a boolean appended", 4313,
         [](ModBuilder& b) {
             b.emit(OP_PUSH, 0, SEG, 0, b.str_const("x"));
             b.emit(OP_APPEND, 0, IMM, BT_BOOLEAN, 1);
         }},
        {"onto an integer", 4313,
         [](ModBuilder& b) {
             b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 1);
             b.emit(OP_APPEND, 0, IMM, BT_INTEGER, 1);
         }},
        {"onto an uninitialised string", 4300,
         [](ModBuilder& b) {
             DVAL empty{};
             dval_set(&empty, BT_STRING, 0, MTXID_BAD, 0);
             b.emit(OP_FPUSH, 0, SEG, 0, b.dval(empty), 1);
             b.emit(OP_APUSH, 0, FRM, 0, 0);
             b.emit(OP_APPEND, 0, IMM, BT_INTEGER, 1);
         }},
        {"with nothing to append to", 4313,
         [](ModBuilder& b) { b.emit(OP_APPEND, 0, IMM, BT_INTEGER, 1); }},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        emi_clear(0);
        ModBuilder b("append_bad" + std::to_string(++serial));
        b.func("f");
        c.body(b);
        b.emit(OP_FRET, 0, 0, 0, 0);
        int m = load(b);
        ASSERT_GE(m, 0);
        DVAL arg = str(mtx_, "kept");
        EXPECT_FALSE(call(m, "f", {arg}));
        const std::vector<int> got = messages();
        EXPECT_NE(std::find(got.begin(), got.end(), c.message), got.end());
        EXPECT_STREQ(dstr_getstr(&arg), "kept");
    }
}

TEST_F(InstStackTest, Comparisons) {
    ModBuilder b("compare");
    const struct {
        const char* fn;
        int opcode;
    } ops[] = {{"equal", OP_EQUAL},
               {"neq", OP_NEQ},
               {"less", OP_LESS},
               {"geq", OP_GEQ},
               {"match", OP_MATCH}};
    // Each also with its left side by pointer ("p" before the name), as
    // the compiler passes a variable that is only read.
    for (const auto& o : ops)
        for (int push : {OP_PUSH, OP_PPUSH}) {
            b.func(((push == OP_PPUSH ? "p" : "") + std::string(o.fn)).c_str());
            b.emit(push, 0, FRM, 0, -2, 1);
            b.emit(o.opcode, 0, FRM, 0, -1);
            b.emit(OP_FRET, 0, STK, 0, 0);
        }
    int m = load(b);
    const struct {
        const char* fn;
        DVAL a, b;
        bool expect;
    } cases[] = {
        {"less", integer(1), integer(2), true},
        {"geq", integer(1), integer(2), false},
        {"geq", str(mtx_, "b"), str(mtx_, "a"), true},
        {"equal", str(mtx_, "a"), str(mtx_, "a"), true},
        {"less", str(mtx_, "ab"), str(mtx_, "abc"), true},
        {"less", str(mtx_, "b"), str(mtx_, "abc"), false},
        {"neq", str(mtx_, ""), str(mtx_, "a"), true},
        // Equality of texts: a prefix, the same length, both empty.
        {"equal", str(mtx_, "ab"), str(mtx_, "abc"), false},
        {"equal", str(mtx_, "abd"), str(mtx_, "abc"), false},
        {"neq", str(mtx_, "abc"), str(mtx_, "abc"), false},
        {"equal", str(mtx_, ""), str(mtx_, ""), true},
        // Arrays that differ are unequal without an order.
        {"equal", int_array({1, 2}), int_array({1, 3}), false},
        {"neq", int_array({1, 2}), int_array({1, 3}), true},
        {"less", int_array({1, 2}), int_array({1, 3}), false},
        {"equal", int_array({1, 2}), int_array({1, 2}), true},
        {"match", str(mtx_, "hello world"), str(mtx_, "wor"), true},
        {"match", str(mtx_, "hello"), str(mtx_, "^e"), false},
    };
    for (const auto& c : cases)
        for (std::string fn : {std::string(c.fn), "p" + std::string(c.fn)}) {
            SCOPED_TRACE(fn);
            DVAL r{};
            ASSERT_TRUE(call(m, fn.c_str(), {c.a, c.b}, &r));
            EXPECT_EQ(dval_get_basetype(&r), BT_BOOLEAN);
            EXPECT_EQ(dval_get_ival(&r) != 0, c.expect);
        }
    // A module's text on the right, against a copy and a pointer on the left.
    ModBuilder k("compare_const");
    OSEGINX abc = k.str_const("abc");
    for (int push : {OP_PUSH, OP_PPUSH}) {
        k.func(push == OP_PPUSH ? "pointer" : "copy");
        k.emit(push, 0, FRM, 0, -1, 1);
        k.emit(OP_LEQ, 0, SEG, 0, abc);
        k.emit(OP_FRET, 0, STK, 0, 0);
    }
    int km = load(k);
    for (const char* fn : {"copy", "pointer"})
        for (const auto& [text, expect] : {std::pair{"abc", true}, {"abd", false}, {"a", true}}) {
            DVAL r{};
            ASSERT_TRUE(call(km, fn, {str(mtx_, text)}, &r)) << fn << " " << text;
            EXPECT_EQ(dval_get_ival(&r) != 0, expect) << fn << " " << text;
        }
}

TEST_F(InstStackTest, ReferencePushesAndPop) {
    // IPUSH of a string local pushes a pointer: CONCAT through it builds a
    // new string and leaves the local unchanged; POP frees the result.
    ModBuilder b("ipush");
    OSEGINX abc = b.str_const("abc");
    b.func("f");
    b.emit(OP_FPUSH, 0, SEG, 0, abc, 1);  // local s, frame 0
    b.emit(OP_IPUSH, 0, FRM, 0, 0);
    b.emit(OP_CONCAT, 0, FRM, 0, 0);  // s + s, a new value on top
    b.emit(OP_POP, 0, 0, 0, 0);
    b.emit(OP_IPUSH, 0, FRM, 0, 0);
    b.emit(OP_FRET, 0, STK, 0, 0);  // the pointer's target: a copy of s
    // A string local without a value: IPUSH takes it, PPUSH refuses it; a
    // module's text goes by pointer too.
    DVAL no_text{};
    dval_set(&no_text, BT_STRING, 0, MTXID_BAD, 0);
    OSEGINX blank = b.dval(no_text);
    b.func("uninit_ipush");
    b.emit(OP_FPUSH, 0, SEG, 0, blank, 1);
    b.emit(OP_IPUSH, 0, FRM, 0, 0);
    b.emit(OP_POP, 0, 0, 0, 0);
    b.emit(OP_FRET, 0, IMM, BT_INTEGER, 1);
    b.func("uninit_ppush");
    b.emit(OP_FPUSH, 0, SEG, 0, blank, 1);
    b.emit(OP_PPUSH, 0, FRM, 0, 0);
    b.emit(OP_FRET, 0, STK, 0, 0);
    b.func("module_text");
    b.emit(OP_PPUSH, 0, SEG, 0, abc);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int m = load(b);
    DVAL r{};
    ASSERT_TRUE(call(m, "f", {}, &r, mtx_));
    EXPECT_STREQ(dstr_getstr(&r), "abc");
    EXPECT_TRUE(call(m, "uninit_ipush", {}, &r, mtx_));
    EXPECT_FALSE(call(m, "uninit_ppush", {}, &r, mtx_));
    std::vector<int> got = messages();
    EXPECT_NE(std::find(got.begin(), got.end(), MSG_EXEC_UNINIT), got.end());
    ASSERT_TRUE(call(m, "module_text", {}, &r, mtx_));
    EXPECT_STREQ(dstr_getstr(&r), "abc");
}

}  // namespace

namespace {

TEST_F(InstStackTest, CompositeConstantsPushedFlatOrByCount) {
    // A module composite {7, 8}: header, count cell, members.
    ModBuilder b("cpush");
    DVAL header{};
    dval_set(&header, BT_COMP, F_INIT | F_RELP, MTXID_BAD, 1);
    OSEGINX comp = b.dval(header);
    b.dval(integer(3));
    b.dval(integer(7));
    b.dval(integer(8));
    b.func("cpush");  // a flat copy: member 2 of the copy at frame 0
    b.emit(OP_CPUSH, 0, SEG, 0, comp, 1);
    b.emit(OP_PUSH, 0, FRM | AM_OFF, 2, 0);
    b.emit(OP_FRET, 0, STK, 0, 0);
    b.func("lpush");  // the four cells by a count on the stack: the last is 8
    b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 4, 2);
    b.emit(OP_LPUSH, 0, SEG, 0, comp);
    b.emit(OP_PUSH, 0, FRM, 0, 3);
    b.emit(OP_FRET, 0, STK, 0, 0);
    b.func("whole");  // the constant itself, as a value of the caller's
    b.emit(OP_FPUSH, 3, SEG, 0, comp, 3);
    b.emit(OP_FRET, 0, FRM, 0, 0);
    int m = load(b);
    DVAL r{};
    ASSERT_TRUE(call(m, "cpush", {}, &r));
    EXPECT_EQ(dval_get_ival(&r), 8);
    ASSERT_TRUE(call(m, "lpush", {}, &r));
    EXPECT_EQ(dval_get_ival(&r), 8);
    ASSERT_TRUE(call(m, "whole", {}, &r, mtx_));
    ASSERT_EQ(dval_get_gnrcbt(&r), BT_COMP);
    EXPECT_EQ(cpst_size(&r), 3);
    EXPECT_EQ(dval_get_ival(cpst_next(cpst_first(&r))), 8);
}

}  // namespace
