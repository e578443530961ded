// The execution stack.
#include "tqc/exec/xstk.h"

#include <gtest/gtest.h>

#include "emi/emi.h"
#include "tqc/exec/xcon.h"

namespace {

class XstkTest : public ::testing::Test {
protected:
    void SetUp() override {
        emi_clear(0);
        xstk_ = xstk_create(mtx_);
        ASSERT_NE(xstk_, nullptr);
    }
    void TearDown() override {
        xstk_free(xstk_);
        mtx_close(mtx_);
    }
    MTXID mtx_ = MTX_OPEN();
    XSTK* xstk_ = nullptr;
};

TEST_F(XstkTest, IndexesAndAddresses) {
    EXPECT_EQ(xstk_ptr(xstk_), 0x80000);
    const DVAL cells[3] = {dval_scalar(BT_INTEGER, 1), dval_scalar(BT_INTEGER, 2),
                           dval_scalar(BT_INTEGER, 3)};
    ASSERT_TRUE(xstk_push(xstk_, cells, 3));
    // xstk_ptr names the next free index, one above the top: three cells from 0x80000 give
    // 0x80003.
    EXPECT_EQ(xstk_ptr(xstk_), 0x80003);
    EXPECT_EQ(xstk_top_index(xstk_), 0x80002);
    // A base of -1 stands for the top cell, here 0x80002, so an offset of -2 leads to 0x80000. The
    // xstk_addr call with -1, -1 below finds the cell holding 2 by the same rule.
    EXPECT_EQ(xstk_index(xstk_, -1, -2), 0x80000);
    EXPECT_EQ(dval_get_ival(xstk_top(xstk_)), 3);
    EXPECT_EQ(dval_get_ival(xstk_at_offset(xstk_, 2)), 1);  // size - 1: the bottom
    EXPECT_EQ(dval_get_ival(xstk_addr(xstk_, 0x80000, 1)), 2);
    EXPECT_EQ(dval_get_ival(xstk_addr(xstk_, -1, -1)), 2);
    EXPECT_EQ(xstk_distance(0x80002, 0x80000), -2);

    DVAL nine = dval_scalar(BT_INTEGER, 9);
    xstk_set(xstk_, 0x80001, &nine);
    EXPECT_EQ(dval_get_ival(xstk_at_offset(xstk_, 1)), 9);
    xstk_pop(xstk_, 2);
    EXPECT_EQ(xstk_size(xstk_), 1);

    std::string dump;
    xstk_dump(xstk_, 0, dump);
    EXPECT_EQ(dump.rfind("Top 1 stack entries are:\n", 0), 0u);
}

TEST_F(XstkTest, LimitIsRefusedWithAMessage) {
    // One grow call fills the stack to a single cell below its limit, so the very next push is the
    // one refused; the size check then shows that the refused push added nothing.
    DVAL* first = xstk_grow(xstk_, XSTK_LIMIT - 1);
    ASSERT_NE(first, nullptr);
    DVAL one = dval_scalar(BT_INTEGER, 1);
    EXPECT_FALSE(xstk_push(xstk_, &one, 1));  // the 65535th cell
    EXPECT_EQ(emi_pop(0), MSG_OSEG_TOO_BIG);
    EXPECT_EQ(xstk_size(xstk_), XSTK_LIMIT - 1);
}

TEST_F(XstkTest, MovePointersOnlyMovesAddressPointers) {
    DVAL block[4]{};
    DVAL moved[4]{};
    DVAL p{};
    dval_set(&p, BT_POINTER, F_INIT | F_ABSP, MTXID_BAD, &block[2]);
    DVAL outside{};
    dval_set(&outside, BT_POINTER, F_INIT | F_ABSP, MTXID_BAD, &moved[0]);
    DVAL number = dval_scalar(BT_INTEGER, 7);
    number.ptrval = dw_ptr(&block[1]);  // an integer whose bits lie in the range
    ASSERT_TRUE(xstk_push(xstk_, &p, 1));
    ASSERT_TRUE(xstk_push(xstk_, &outside, 1));
    ASSERT_TRUE(xstk_push(xstk_, &number, 1));
    // block[2] lies in the range and is carried over with its offset, to moved[2]. The pointer
    // already aimed at moved[0] is outside the range and the integer is no pointer, so both keep
    // their bits.
    xstk_move_pointers(xstk_, &block[0], &block[3], &moved[0]);
    EXPECT_EQ(xstk_at_offset(xstk_, 2)->ptrval.ptr, &moved[2]);
    EXPECT_EQ(xstk_at_offset(xstk_, 1)->ptrval.ptr, &moved[0]);
    EXPECT_EQ(xstk_top(xstk_)->ptrval.ptr, &block[1]);
}

using XstkDeathTest = XstkTest;

TEST_F(XstkDeathTest, PastTheBottom) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DVAL one = dval_scalar(BT_INTEGER, 1);
    ASSERT_TRUE(xstk_push(xstk_, &one, 1));
    // Each death statement runs in a child process, so the parent's stack still holds its one cell
    // for the second. Offset 0 is the only valid one here, and popping two asks for one more than
    // there is.
    EXPECT_DEATH(xstk_at_offset(xstk_, 1), "Assertion failed");
    EXPECT_DEATH(xstk_pop(xstk_, 2), "Assertion failed");
}

}  // namespace
