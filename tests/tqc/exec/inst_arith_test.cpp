// Arithmetic instructions and their faults.
#include <gtest/gtest.h>

#include <climits>

#include "xtest.h"

using namespace xtest;

namespace {

int g_serial = 0;

// f(a, b) = a OP b with the given count byte, as one small module.
int binary_module(int opcode, int count) {
    ModBuilder b("arith" + std::to_string(++g_serial));
    b.func("f");
    b.emit(OP_PUSH, 0, FRM, 0, -2, 1);
    b.emit(opcode, count, FRM, 0, -1);
    b.emit(OP_FRET, 0, STK, 0, 0);
    return load(b);
}

struct BinCase {
    int opcode;
    int count;
    std::int32_t a, b, expect;
};

TEST(InstArith, IntegerOperations) {
    const BinCase cases[] = {
        {OP_ADD, 0, 10, 3, 13},
        {OP_SUB, 0, 10, 3, 7},
        {OP_SUB, 1, 10, 3, -7},  // count 1 swaps the operands
        {OP_MUL, 0, -4, 6, -24},
        {OP_DIV, 0, 7, -2, -3},  // truncates toward zero
        {OP_MOD, 0, 7, -2, 1},   // sign of the dividend
        {OP_MOD, 0, -7, 2, -1},
        {OP_ADD, 0, INT_MAX, 1, INT_MIN},  // wraps
        {OP_MUL, 0, 0x10000, 0x10000, 0},
        {OP_DIV, 0, INT_MIN, -1, INT_MIN},  // wraps, does not trap
        {OP_MOD, 0, INT_MIN, -1, 0},
        {OP_AND, 0, 0xC, 0xA, 0x8},
        {OP_OR, 0, 0xC, 0xA, 0xE},
        {OP_XOR, 0, 0xC, 0xA, 0x6},
    };
    for (const BinCase& c : cases) {
        SCOPED_TRACE(std::string(inst_opc2str(c.opcode)) + " " + std::to_string(c.a) + " " +
                     std::to_string(c.b));
        int m = binary_module(c.opcode, c.count);
        ASSERT_GE(m, 0);
        DVAL r{};
        ASSERT_TRUE(call(m, "f", {integer(c.a), integer(c.b)}, &r)) << messages()[0];
        EXPECT_EQ(dval_get_basetype(&r), BT_INTEGER);
        EXPECT_EQ(dval_get_ival(&r), c.expect);
    }
}

TEST(InstArith, FloatOperations) {
    int m = binary_module(OP_DIV, 0);
    DVAL r{};
    ASSERT_TRUE(call(m, "f", {dval_float(7.5f), dval_float(2.5f)}, &r));
    EXPECT_EQ(dval_get_basetype(&r), BT_FLOAT);
    EXPECT_FLOAT_EQ(dval_get_float(&r), 3.0f);
}

TEST(InstArith, DivisionByZeroFailsTheInstruction) {
    for (int op : {OP_DIV, OP_MOD}) {
        int m = binary_module(op, 0);
        DVAL r{};
        EXPECT_FALSE(call(m, "f", {integer(5), integer(0)}, &r));
        // The abort line of the failing function, above the reason.
        EXPECT_EQ(messages(), (std::vector<int>{4301, 4311}));
    }
}

TEST(InstArith, NpaddKeepsTheLeftOperand) {
    // NPADD pushes a + b above a; ADD STK 0 then adds the two: 2a + b.
    ModBuilder b("npadd");
    b.func("f");
    b.emit(OP_PUSH, 0, FRM, 0, -2, 1);
    b.emit(OP_NPADD, 0, FRM, 0, -1);
    b.emit(OP_ADD, 0, STK, 0, 0);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int m = load(b);
    DVAL r{};
    ASSERT_TRUE(call(m, "f", {integer(10), integer(3)}, &r));
    EXPECT_EQ(dval_get_ival(&r), 23);
}

TEST(InstArith, IncrementAndDecrement) {
    // INC pushes the new value and stores it; PINC only stores it.
    ModBuilder b("incdec");
    b.func("inc");  // x + 2 pushed, then x (now 7) added: 14
    b.emit(OP_INC, 2, FRM, 0, -1, 1);
    b.emit(OP_ADD, 0, FRM, 0, -1);
    b.emit(OP_FRET, 0, STK, 0, 0);
    b.func("pinc");
    b.emit(OP_PINC, 2, FRM, 0, -1, 2);
    b.emit(OP_PUSH, 0, FRM, 0, -1);
    b.emit(OP_FRET, 0, STK, 0, 0);
    b.func("pdec");
    b.emit(OP_PDEC, 3, FRM, 0, -1, 3);
    b.emit(OP_PUSH, 0, FRM, 0, -1);
    b.emit(OP_FRET, 0, STK, 0, 0);
    b.func("negate");
    b.emit(OP_NEGATE, 0, FRM, 0, -1, 4);
    b.emit(OP_FRET, 0, STK, 0, 0);
    b.func("cmpl");
    b.emit(OP_CMPL, 0, FRM, 0, -1, 5);
    b.emit(OP_FRET, 0, STK, 0, 0);
    int m = load(b);
    const struct {
        const char* fn;
        std::int32_t arg, expect;
    } cases[] = {{"inc", 5, 14},    {"pinc", 5, 7}, {"pdec", 5, 2}, {"negate", INT_MIN, INT_MIN},
                 {"negate", 4, -4}, {"cmpl", 0, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fn);
        DVAL r{};
        ASSERT_TRUE(call(m, c.fn, {integer(c.arg)}, &r));
        EXPECT_EQ(dval_get_ival(&r), c.expect);
    }
}

}  // namespace
