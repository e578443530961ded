// The built-in methods of the Taqen value types. A method call compiles to
// one instruction of the receiver type's family opcode, its count byte the
// method index; the receiver is the operand and the arguments are the top
// cells of the stack, the first deepest.
//
// The string, array, table, binary, float, init, to_ascii and base_type
// families run here. The compver and bindsite families reach the engine's
// object managers through tables that the engine registers; without them
// (the interpreter hosts have no database) they fail with 4307.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tqc/value/dval.h"
#include "util/mtx.h"

struct XCON;

// Installs the family handlers in the instruction loop's table where the
// table has none: one a program installed first stays.
void exec_methods_install();

// The method of a receiver type and index: its type name for the trace
// ("compver", "bindsite", "array", "table"; nullptr for other types), its
// name and its parameter count. False when the table has no such method.
// family is the calling instruction's opcode: methods that share an index
// (init and to_ascii) differ by it; -1 takes the first of the index.
bool exec_meth_lookup(int receiver, int index, const char** type_name, const char** method_name,
                      int* nparams, int family = -1);

// Family handlers (the instruction loop's table).
int exec_op_string(XCON* xcon);   // STRING, PSTRING
int exec_op_array(XCON* xcon);    // ARRAY, PARRAY
int exec_op_table(XCON* xcon);    // TABLE, PTABLE
int exec_op_binary(XCON* xcon);   // BINARY, PBINARY
int exec_op_float(XCON* xcon);    // FLOAT
int exec_op_init(XCON* xcon);     // INIT
int exec_op_2asc(XCON* xcon);     // 2ASC
int exec_op_generic(XCON* xcon);  // GENERIC
int exec_op_cvop(XCON* xcon);     // CV
int exec_op_bsop(XCON* xcon);     // BSITE

// The method index of a table's exists().
inline constexpr int METH_TABLE_EXISTS = 25;
// Whether t is an initialised table whose keys are of key's type: the
// shape the methods' short paths take; the general path reports the rest.
bool meth_table_keyed_by(const DVAL* t, const DVAL* key);
// exists() of key in t, a cell among the module's data, as its handler
// runs it without a call record: false, changing nothing, where t is no
// initialised table or key (a value) is of another type than its keys,
// which the general path reports.
bool meth_exists_in_place(DVAL* t, const DVAL* key, bool* found);

// ---- the engine's object methods ---------------------------------------------------

// One compver or bindsite method call as the engine's operation sees it.
struct ObjMethodCall {
    int index;                          // method index
    std::int32_t object;                // the receiver's id (CVID or BSID)
    std::span<const DVAL* const> args;  // dereferenced; texts checked initialised
    MTXID mtx;                          // the activation context, for results
    // The answer, read by the method's result type:
    //   boolean, integer, time, compver, bindsite: ival (an id of -1 fails)
    //   string, generic: the operation fills result (in mtx)
    //   array of compver or bindsite: ids; array of string: texts
    std::int32_t ival = 0;
    DVAL* result = nullptr;
    std::vector<std::int32_t> ids;
    std::vector<std::string> texts;
    // For methods that change their receiver: the receiver's new id; -1
    // fails the instruction.
    std::optional<std::int32_t> new_object;
};
// The operation: false when it failed (its messages on the stack).
using ObjMethodFn = bool (*)(ObjMethodCall& call);
struct ObjMethodEntry {
    int index;
    ObjMethodFn fn;
};
// Registers the engine's operations; a method without one fails with 4307.
void exec_set_cv_methods(std::span<const ObjMethodEntry> table);
void exec_set_bs_methods(std::span<const ObjMethodEntry> table);
