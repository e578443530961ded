// Arithmetic: INC, PINC, DEC, PDEC, NEGATE, CMPL and the binary operations
// ADD, NPADD, SUB, MUL, DIV, MOD, AND, OR, XOR.
//
// Integers are 32-bit two's complement and wrap; division truncates toward
// zero, and a zero divisor fails the instruction with a message rather than
// trapping. Floats are single precision.
#include <cstdint>

#include "emi/emi.h"
#include "tqc/exec/xcore.h"

namespace {

// Signed overflow is undefined in C++, so the three wrap helpers compute on unsigned values, which
// wrap modulo 2^32, and cast back: 2147483647 + 1 gives -2147483648.
std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t wrap_sub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
std::int32_t wrap_mul(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// The types that binary accepts outside AND, OR and XOR. The unary operations test is_integral
// instead, so they take a wider set.
bool is_number(int bt) {
    return bt == BT_INTEGER || bt == BT_FLOAT;
}

// INC, PINC, DEC, PDEC: the operand changes by the count byte.
int step(XCON* x, int sign, bool push) {
    OPDESC op;
    if (!exec_operand(&op, x, x->pc, true, true)) return 0;
    DVAL* c = op.dval;
    int bt = dval_get_basetype(c);
    DVAL v{};
    if (bt == BT_FLOAT) {
        v = dval_float(dval_get_float(c) + static_cast<float>(sign * x->pc->count));
    } else if (is_integral(bt)) {
        // The count byte is the step width and sign its direction: a count of 3 under DEC adds -3.
        v = dval_scalar(bt, wrap_add(c->ptrval.ival, sign * x->pc->count));
    } else {
        return exec_bad_code(x);
    }
    // Only the value word is stored, so the cell keeps its own type word. The push that may follow
    // hands over the new value, not the old one: INC by 2 on a cell holding 5 stores 7 and pushes
    // 7.
    c->ptrval = v.ptrval;
    if (push && !exec_push(x, &v)) return 0;
    exec_next(x);
    return 1;
}

int op_inc(XCON* x) {
    return step(x, 1, true);
}
int op_pinc(XCON* x) {
    return step(x, 1, false);
}
int op_dec(XCON* x) {
    return step(x, -1, true);
}
int op_pdec(XCON* x) {
    return step(x, -1, false);
}

// Pushes the result as a new value instead of storing it into the operand. Negating -2147483648
// wraps to itself.
int op_negate(XCON* x) {
    OPDESC op;
    if (!exec_operand(&op, x, x->pc, true, false)) return 0;
    int bt = dval_get_basetype(op.dval);
    DVAL v{};
    if (bt == BT_FLOAT)
        v = dval_float(-dval_get_float(op.dval));
    else if (is_integral(bt))
        v = dval_scalar(bt, wrap_sub(0, op.dval->ptrval.ival));
    else
        return exec_bad_code(x);
    if (!exec_push(x, &v)) return 0;
    exec_next(x);
    return 1;
}

int op_cmpl(XCON* x) {
    OPDESC op;
    if (!exec_operand(&op, x, x->pc, true, false)) return 0;
    int bt = dval_get_basetype(op.dval);
    if (!is_integral(bt)) return exec_bad_code(x);
    DVAL v = dval_scalar(bt, ~op.dval->ptrval.ival);
    if (!exec_push(x, &v)) return 0;
    exec_next(x);
    return 1;
}

enum class Bin { Add, Sub, Mul, Div, Mod, And, Or, Xor };

// Returns false only for a zero divisor, after the message and with *r untouched. Otherwise *r
// holds the result; for -7 and 2, Div gives -3 and Mod gives -1.
bool int_op(Bin k, std::int32_t a, std::int32_t b, std::int32_t* r) {
    switch (k) {
        case Bin::Add:
            *r = wrap_add(a, b);
            return true;
        case Bin::Sub:
            *r = wrap_sub(a, b);
            return true;
        case Bin::Mul:
            *r = wrap_mul(a, b);
            return true;
        case Bin::Div:
        case Bin::Mod:
            // Must precede the division below, which is undefined for a zero divisor.
            if (b == 0) {
                EMI_PUSH(EMI_WARNING, MSG_EXEC_DIVIDE_BY_ZERO);
                return false;
            }
            if (b == -1) {  // INT_MIN / -1 wraps instead of trapping
                *r = k == Bin::Div ? wrap_sub(0, a) : 0;
                return true;
            }
            *r = k == Bin::Div ? a / b : a % b;
            return true;
        case Bin::And:
            *r = a & b;
            return true;
        case Bin::Or:
            *r = a | b;
            return true;
        case Bin::Xor:
            *r = a ^ b;
            return true;
    }
    return false;
}

// Left operand TOS, right the instruction's operand; count byte 1 swaps.
int binary(XCON* x, Bin k, bool push) {
    // The right operand is decoded first because it may itself be popped from the stack; only then
    // is the left one on top. That is also why the depth is tested between the two.
    OPDESC rop, lop;
    if (!exec_operand(&rop, x, x->pc, true, false)) return 0;
    if (exec_depth(x) == 0) return exec_bad_code(x);
    if (!exec_tos_operand(&lop, x, false, false)) return 0;
    const DVAL* l = lop.dval;
    const DVAL* r = rop.dval;
    // Only the pointers change places, not the cells. With 10 on top and 3 as the operand, SUB
    // gives 7, and with count 1 it gives -7.
    if (x->pc->count == 1) std::swap(l, r);
    const int lbt = dval_get_basetype(l);
    const int rbt = dval_get_basetype(r);
    DVAL v{};
    // The two integral types may differ here; the result takes the type of the left operand as it
    // stands after the swap. int_op cannot fail for these three kinds, so its return value is not
    // needed.
    if (k == Bin::And || k == Bin::Or || k == Bin::Xor) {
        if (!is_integral(lbt) || !is_integral(rbt)) return exec_bad_code(x);
        std::int32_t out;
        int_op(k, l->ptrval.ival, r->ptrval.ival, &out);
        v = dval_scalar(lbt, out);
    } else {
        // No implicit conversion: an integer paired with a float is rejected.
        if (!is_number(lbt) || lbt != rbt) return exec_bad_code(x);
        if (lbt == BT_INTEGER) {
            std::int32_t out;
            // On a zero divisor the instruction ends here, before the top cell is replaced or the
            // pc moves on.
            if (!int_op(k, l->ptrval.ival, r->ptrval.ival, &out)) return 0;
            v = dval_scalar(BT_INTEGER, out);
        } else {
            float a = dval_get_float(l), b = dval_get_float(r), out = 0;
            switch (k) {
                case Bin::Add:
                    out = a + b;
                    break;
                case Bin::Sub:
                    out = a - b;
                    break;
                case Bin::Mul:
                    out = a * b;
                    break;
                case Bin::Div:
                    out = a / b;
                    break;
                // Only Mod gets here, since the bitwise kinds took the first branch.
                default:
                    return exec_bad_code(x);
            }
            v = dval_float(out);
        }
    }
    // With push the left operand stays below the result: 10 on top and an operand of 3 leave 10,
    // 13 after NPADD, but just 13 after ADD.
    if (push) {
        if (!exec_push(x, &v)) return 0;
    } else {
        exec_replace_tos(x, &v);
    }
    exec_next(x);
    return 1;
}

int op_add(XCON* x) {
    return binary(x, Bin::Add, false);
}
int op_npadd(XCON* x) {
    return binary(x, Bin::Add, true);
}
int op_sub(XCON* x) {
    return binary(x, Bin::Sub, false);
}
int op_mul(XCON* x) {
    return binary(x, Bin::Mul, false);
}
int op_div(XCON* x) {
    return binary(x, Bin::Div, false);
}
int op_mod(XCON* x) {
    return binary(x, Bin::Mod, false);
}
int op_and(XCON* x) {
    return binary(x, Bin::And, false);
}
int op_or(XCON* x) {
    return binary(x, Bin::Or, false);
}
int op_xor(XCON* x) {
    return binary(x, Bin::Xor, false);
}

}  // namespace

// The handlers are local to this file and are reached through these table entries. Each returns 1
// once it has advanced the pc, or 0 on failure.
void exec_install_arith_ops(ExecTable& t) {
    t[OP_INC] = op_inc;
    t[OP_PINC] = op_pinc;
    t[OP_DEC] = op_dec;
    t[OP_PDEC] = op_pdec;
    t[OP_NEGATE] = op_negate;
    t[OP_CMPL] = op_cmpl;
    t[OP_ADD] = op_add;
    t[OP_NPADD] = op_npadd;
    t[OP_SUB] = op_sub;
    t[OP_MUL] = op_mul;
    t[OP_DIV] = op_div;
    t[OP_MOD] = op_mod;
    t[OP_AND] = op_and;
    t[OP_OR] = op_or;
    t[OP_XOR] = op_xor;
}
