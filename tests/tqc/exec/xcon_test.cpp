// Operand decoding, pointers and the pointer registry.
#include "tqc/exec/xcon.h"

#include <gtest/gtest.h>

#include "testkit.h"
#include "tqc/value/dary.h"
#include "xtest.h"

using namespace xtest;

namespace {

// The memory context opens together with the fixture object, ahead of SetUp, because the stack and
// the execution context are both created in it. TearDown frees the stack first and closes mtx_
// last.
class XconTest : public ::testing::Test {
protected:
    void SetUp() override {
        emi_clear(0);
        objset();
        xstk_ = xstk_create(mtx_);
        xcon_ = exec_create(mtx_, -1, xstk_);
        ASSERT_NE(xcon_, nullptr);
    }
    void TearDown() override {
        xstk_free(xstk_);
        mtx_close(mtx_);
    }
    void push(const DVAL& d) { ASSERT_TRUE(xstk_push(xstk_, &d, 1)); }
    bool decode(OPDESC* op, int admode, int type, std::int32_t operand, bool pop, bool write) {
        INST inst{OP_PUSH, 0, static_cast<std::uint8_t>(admode), static_cast<std::uint8_t>(type),
                  operand};
        dval_reset_tmps();
        return exec_get_operand(op, xcon_, &inst, pop, write);
    }

    MTXID mtx_ = MTX_OPEN();
    XSTK* xstk_ = nullptr;
    XCON* xcon_ = nullptr;
};

TEST_F(XconTest, ImmediateOperands) {
    OPDESC op;
    ASSERT_TRUE(decode(&op, IMM, BT_GENERIC, 77, true, false));
    EXPECT_EQ(op.loc, OL_IMMEDIATE);
    EXPECT_TRUE(dval_is_generic(op.dval));
    EXPECT_EQ(dval_get_gnrcbt(op.dval), BT_VOID);
    EXPECT_EQ(dval_get_ival(op.dval), 77);
    ASSERT_TRUE(decode(&op, IMM, BT_INTEGER, -5, true, false));
    EXPECT_EQ(dval_get_basetype(op.dval), BT_INTEGER);
    EXPECT_EQ(dval_get_ival(op.dval), -5);
}

TEST_F(XconTest, StackAndFrameOperands) {
    push(integer(1));
    push(integer(2));
    OPDESC op;
    ASSERT_TRUE(decode(&op, STK, 0, 1, true, false));  // depth 1: read, not popped
    EXPECT_EQ(dval_get_ival(op.dval), 1);
    EXPECT_EQ(xstk_size(xstk_), 2);
    ASSERT_TRUE(decode(&op, STK, 0, 0, true, false));  // depth 0 with pop: popped
    EXPECT_EQ(dval_get_ival(op.dval), 2);
    // The two cells sat at 0x80000 and 0x80001; the descriptor still names the popped cell's old
    // place.
    EXPECT_EQ(op.stackindex, 0x80001);
    EXPECT_EQ(xstk_size(xstk_), 1);

    // The base context has no frame: the top cell stands for it.
    DVAL local{};
    // Flags of 0 leave out F_INIT. Such a cell may be written but not read: the same operand fails
    // below with write false and passes with write true.
    dval_set(&local, BT_INTEGER, 0, MTXID_BAD, 0);
    push(local);
    EXPECT_FALSE(decode(&op, FRM, 0, 0, true, false));
    EXPECT_EQ(emi_pop(0), MSG_EXEC_UNINIT);
    ASSERT_TRUE(decode(&op, FRM, 0, 0, true, true));
    EXPECT_EQ(op.dval, xstk_top(xstk_));
    // The frame offset counts from the top cell here, so with integer 1 just below the
    // uninitialized cell, -1 reaches the 1.
    ASSERT_TRUE(decode(&op, FRM, 0, -1, true, false));
    EXPECT_EQ(dval_get_ival(op.dval), 1);

    // Outside the stack: refused, never read.
    EXPECT_FALSE(decode(&op, STK, 0, 5, true, false));
    EXPECT_FALSE(decode(&op, FRM, 0, 3, true, true));
    EXPECT_EQ(messages(), (std::vector<int>{4313, 4313}));
}

TEST_F(XconTest, PointerToAStackCellFollowsFromItsOwnPosition) {
    push(integer(11));
    OPDESC target;
    ASSERT_TRUE(decode(&target, FRM, 0, 0, false, false));
    ASSERT_TRUE(exec_push_pointer(xcon_, &target, false));
    // The target is at 0x80000 and the pointer cell itself at 0x80001, so the stored distance is
    // 0x80000 - 0x80001 = -1.
    EXPECT_EQ(dval_get_ival(xstk_top(xstk_)), -1);
    push(integer(12));
    push(integer(13));
    OPDESC op;
    // The stack now reads 11, pointer, 12, 13 from the bottom, so depth 2 is the pointer. Its
    // distance counts from its own cell, so the two later pushes do not disturb it, and the
    // descriptor names the target rather than the pointer.
    ASSERT_TRUE(decode(&op, STK, 0, 2, false, false));
    EXPECT_EQ(op.loc, OL_STACK);
    EXPECT_EQ(op.stackindex, 0x80000);
    EXPECT_EQ(dval_get_ival(op.dval), 11);
    EXPECT_EQ(dval_get_ival(exec_deref(xcon_, xstk_at_offset(xstk_, 2))), 11);
}

TEST_F(XconTest, ArrayElementsByIndex) {
    DVAL tmpl{};
    dval_set(&tmpl, BT_INTEGER, 0, MTXID_BAD, 0);
    DVAL arr{};
    ASSERT_TRUE(dary_make(mtx_, &arr, &tmpl));
    OPDESC target;
    push(arr);
    ASSERT_TRUE(decode(&target, FRM, 0, 0, false, true));
    ASSERT_TRUE(exec_push_pointer(xcon_, &target, false));
    push(integer(3));
    OPDESC op;
    // The array through the pointer below the index; +NP keeps the index.
    ASSERT_TRUE(decode(&op, STK | AM_INX | AM_NP, 0, 1, false, true));
    EXPECT_EQ(op.loc, OL_ABSOLUTE);
    EXPECT_EQ(xstk_size(xstk_), 3);
    *op.dval = integer(30);
    // Both decodes pass pop as false, so AM_NP alone decides here whether the index cell stays;
    // without it the stack shrinks from 3 cells to 2.
    ASSERT_TRUE(decode(&op, STK | AM_INX, 0, 1, false, false));
    EXPECT_EQ(dval_get_ival(op.dval), 30);
    EXPECT_EQ(xstk_size(xstk_), 2);  // the index was popped
    // Writing element 3 extended the array up to that index: elements 0 to 3, size 4.
    EXPECT_EQ(dary_size(xstk_cell(xstk_, 0x80000)), 4);
}

TEST_F(XconTest, RegisteredPointersFollowMovesAndSeeFrees) {
    DVAL tmpl{};
    dval_set(&tmpl, BT_INTEGER, 0, MTXID_BAD, 0);
    DVAL arr{};
    ASSERT_TRUE(dary_make(mtx_, &arr, &tmpl));
    DVAL* first = dary_get_elem(&arr, 0, true);
    ASSERT_NE(first, nullptr);
    *first = integer(5);
    OPDESC op{OL_ABSOLUTE, first, -1, OSEGINX_BAD, XSTKPTR_BAD, false};
    ASSERT_TRUE(exec_push_pointer(xcon_, &op, true));
    EXPECT_EQ(exec_ptr_count(), 1);

    ASSERT_NE(dary_get_elem(&arr, 5000, true), nullptr);  // the block moves
    DVAL* now = dary_get_elem(&arr, 0, false);
    // Without a real move the checks below would pass with a stale address too, so the test
    // insists on one.
    EXPECT_NE(now, first);
    EXPECT_EQ(exec_deref(xcon_, xstk_top(xstk_)), now);
    EXPECT_EQ(dval_get_ival(exec_deref(xcon_, xstk_top(xstk_))), 5);

    testkit::CaptureFd out(1);
    dary_destroy(&arr);
    EXPECT_EQ(out.finish(), "exec: invalidating pointer due to global data modification\n");
    EXPECT_EQ(exec_deref(xcon_, xstk_top(xstk_)), nullptr);
    EXPECT_EQ(messages(), std::vector<int>{4308});

    exec_pop(xstk_, 1);
    EXPECT_EQ(exec_ptr_count(), 0);
}

TEST_F(XconTest, FailedCallsLeaveNoRegistrations) {
    // 150 element pointers in one call, then 150 calls that each leave one
    // behind by failing: the registry neither overflows nor keeps them.
    ModBuilder b("registry");
    DVAL tmpl{};
    dval_set(&tmpl, BT_INTEGER, 0, MTXID_BAD, 0);
    OSEGINX tcell = b.dval(tmpl);
    DVAL arr{};
    // With F_SINX the array cell holds the element number of its template in the DVAL segment, not
    // an address; the template cell is therefore added first.
    dval_set(&arr, BT_ARRAY, F_SINX, MTXID_BAD, oseg_inx2elmt(tcell));
    OSEGINX array = b.global("arr", arr);
    b.func("many");
    for (int i = 0; i < 150; ++i) {
        // Each pass pushes i and lets RPUSH consume it as the index, leaving a pointer to element
        // i, so 150 pointers are on the stack when FRET runs.
        b.emit(OP_PUSH, 0, IMM, BT_INTEGER, i, i == 0 ? 1 : 0);
        b.emit(OP_RPUSH, 0, SEG | AM_INX, 0, array);
    }
    b.emit(OP_FRET, 0, 0, 0, 0);
    b.func("fails");
    b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 0, 2);
    b.emit(OP_RPUSH, 0, SEG | AM_INX, 0, array);
    b.emit(OP_PUSH, 0, IMM, BT_INTEGER, 1);
    // Dividing 1 by 0 makes the call fail after RPUSH has already left a pointer on the stack, so
    // FRET is not reached.
    b.emit(OP_DIV, 0, IMM, BT_INTEGER, 0);
    b.emit(OP_FRET, 0, 0, 0, 0);
    int m = load(b);
    ASSERT_TRUE(call(m, "many", {}));
    EXPECT_EQ(exec_ptr_count(), 0);
    for (int i = 0; i < 150; ++i) {
        ASSERT_FALSE(call(m, "fails", {}));
        ASSERT_EQ(exec_ptr_count(), 0);
    }
    emi_clear(0);
}

}  // namespace
