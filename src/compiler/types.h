// Taqen types as the compiler sees them: a base type, and for containers the
// element, key and value types, for composites the member list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tqc/value/dval.h"

struct TqType;
using TypeRef = std::shared_ptr<const TqType>;

struct TqMember {
    std::string name;
    TypeRef type;
};

struct TqType {
    int bt = BT_VOID;
    TypeRef elem;                   // arrays: element; tables: value
    TypeRef key;                    // tables: key
    std::vector<TqMember> members;  // composites
    std::string name;               // a named type's name, for messages
};

TypeRef type_base(int bt);
TypeRef type_array(TypeRef elem);
TypeRef type_table(TypeRef key, TypeRef value);
TypeRef type_composite(std::vector<TqMember> members);

// Structural equality (names do not matter).
bool type_equal(const TypeRef& a, const TypeRef& b);
// "integer", "array of string", "table of string to integer", ...
std::string type_text(const TypeRef& t);
// Cells a value of the type occupies inline: 1, or for a composite the
// header, the count cell and every member's cells.
int type_cells(const TypeRef& t);
// Body cell index (count cell = 0) of member i of a composite.
int type_member_offset(const TypeRef& t, std::size_t i);
inline bool type_is_numeric(const TypeRef& t) {
    return t->bt == BT_INTEGER || t->bt == BT_FLOAT;
}
