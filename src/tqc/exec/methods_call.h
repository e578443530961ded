// The call protocol that every method family follows: decode the receiver,
// take the arguments, trace, run the method, pop the arguments, push the
// result, advance the pc. A family is a table of rows, one per method.
#pragma once

#include <span>

#include "tqc/exec/trace.h"
#include "tqc/exec/xcon.h"
#include "tqc/image/methods.h"
#include "tqc/value/dval.h"

struct MethodRow;

struct MethodCall {
    XCON* xcon;
    const MethodRow* row;
    const INST* inst;
    OPDESC recv;  // the receiver operand
    DVAL* self;   // recv.dval
    int index;    // method index
    bool proc;    // the procedure form: the result is not pushed
    int nargs;
    DVAL* args[METH_MAXPARAMS];  // dereferenced
    MTXID mtx;                   // the activation context
    DVAL result;                 // built by the method
    bool has_result;             // set by the method
};

// One method of a family.
struct MethodRow {
    int index;
    int nargs;
    bool write;                  // the receiver may be uninitialised
    bool (*run)(MethodCall&);    // false after a message
    int keep = 0;                // arguments left on the stack (table 146)
    const void* data = nullptr;  // what the family's run function needs
};

// The receiver type of families that take any type (init, to_ascii).
inline constexpr int METH_ANY_TYPE = -1;

// Runs the method of the instruction at the pc from the family's rows; the
// receiver must have base type bt (15: a generic value; METH_ANY_TYPE: any). procop is the family's
// procedure opcode (-1 for none).
int meth_dispatch(XCON* xcon, int bt, int procop, std::span<const MethodRow> rows);

// Text of a string argument that must be initialised; nullptr after 4300.
const char* meth_text_arg(const DVAL* cell);
// Results.
inline void meth_int(MethodCall& c, int bt, std::int32_t v) {
    dval_set(&c.result, bt, F_INIT, MTXID_BAD, v);
    c.has_result = true;
}
// A new string result in the activation context.
bool meth_string(MethodCall& c, std::string_view text);
