// The built-in method table: every method of the Taqen value types, with its
// receiver, index, family opcode, parameters and result. The compiler checks
// method calls against it and turns each call into one instruction of the
// family opcode with the method index as its count byte; the executor uses
// the same table to name methods in its trace.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// How a parameter or result type is given: the base type itself, or a type
// derived from the receiver's (modifiers 1 and 3 to 7 leave the base type at
// void).
enum MethModifier : int {
    MM_BASE = 0,        // the base type field
    MM_SELF = 1,        // the receiver's own type
    MM_ARRAY = 2,       // an array of the base type
    MM_ELEM = 3,        // the receiver's element type (arrays)
    MM_KEY = 4,         // the receiver's key type (tables)
    MM_VALUE = 5,       // the receiver's value type (tables)
    MM_KEY_ARRAY = 6,   // an array of the receiver's key type
    MM_VALUE_ARRAY = 7  // an array of the receiver's value type
};

struct MethParam {
    const char* name;  // "a", "b", ...; nullptr for an unused slot
    int modifier;      // MethModifier
    int basetype;      // base type code of the value cells
};

inline constexpr int METH_MAXPARAMS = 9;

// One method descriptor (TINST_METH).
struct TINST_METH {
    const char* name;
    int receiver;  // base type of the receiver
    int index;     // count byte of the call and case of the handler
    int family;    // opcode of the family handler
    int lvalue;    // 1 when the method changes its receiver
    MethParam params[METH_MAXPARAMS];
    int result_modifier;
    int result_basetype;  // BT_VOID for no result
};

// All 271 descriptors, grouped by family, in table order.
std::span<const TINST_METH> meth_table();
// The method of that name for a receiver base type; nullptr when it has none.
const TINST_METH* meth_lookup(int receiver, std::string_view name);
// The method of that index for a receiver base type and family opcode (its
// procedure form too); nullptr when none. Indexes repeat across families
// (init and to_ascii share 33 on every receiver), so a caller that knows the
// instruction passes its opcode; -1 takes the first match in table order.
const TINST_METH* meth_find_index(int receiver, int index, int family = -1);
// Whether a method of the family opcode (or of the family whose procedure
// form it is) has that index, the table's unnamed methods (146 and 17) among
// them: what the load check asks of a method call before the receiver's
// type is known.
bool meth_family_has(int opcode, int index);
// The number of parameters of a method.
int meth_param_count(const TINST_METH& meth);
// The procedure form of a family opcode (the result is not pushed) for the
// families that have one; the family itself otherwise.
int meth_proc_family(int family);
// Trace names of receiver types: "compver", "bindsite", "array", "table";
// nullptr for other types.
const char* meth_type_name(int receiver);
