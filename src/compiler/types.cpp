/*
 * Builds the compiler's type trees and answers questions about them. Base types come from a shared
 * cache, while each array, table or composite is a new node that refers to its parts, so two
 * containers of the same shape can be different objects. Comparison, text and size therefore walk
 * the tree recursively.
 */
#include "compiler/types.h"

TypeRef type_base(int bt) {
    static TypeRef cache[BT_LAST + 1];
    // bt is the index, so it must lie in 0 to BT_LAST; a node is made on its first request.
    if (!cache[bt]) {
        auto t = std::make_shared<TqType>();
        t->bt = bt;
        cache[bt] = t;
    }
    return cache[bt];
}

TypeRef type_array(TypeRef elem) {
    auto t = std::make_shared<TqType>();
    t->bt = BT_ARRAY;
    t->elem = std::move(elem);
    return t;
}

TypeRef type_table(TypeRef key, TypeRef value) {
    auto t = std::make_shared<TqType>();
    t->bt = BT_TABLE;
    t->key = std::move(key);
    t->elem = std::move(value);
    return t;
}

TypeRef type_composite(std::vector<TqMember> members) {
    auto t = std::make_shared<TqType>();
    t->bt = BT_COMP;
    t->members = std::move(members);
    return t;
}

bool type_equal(const TypeRef& a, const TypeRef& b) {
    if (a == b) return true;
    // Two nulls were equal above; a single null equals nothing.
    if (!a || !b || a->bt != b->bt) return false;
    switch (a->bt) {
        case BT_ARRAY:
            return type_equal(a->elem, b->elem);
        case BT_TABLE:
            return type_equal(a->key, b->key) && type_equal(a->elem, b->elem);
        case BT_COMP:
            if (a->members.size() != b->members.size()) return false;
            for (std::size_t i = 0; i < a->members.size(); ++i)
                if (!type_equal(a->members[i].type, b->members[i].type)) return false;
            return true;
        default:
            return true;
    }
}

std::string type_text(const TypeRef& t) {
    if (!t->name.empty()) return t->name;
    switch (t->bt) {
        case BT_ARRAY:
            return "array of " + type_text(t->elem);
        case BT_TABLE:
            return "table of " + type_text(t->key) + " to " + type_text(t->elem);
        case BT_COMP: {
            std::string s = "composite {";
            for (const TqMember& m : t->members) {
                s.append(" ").append(type_text(m.type));
                if (!m.name.empty()) s.append(" ").append(m.name);
                s.append(";");
            }
            return s.append(" }");
        }
        default:
            return decl_basetype_name(t->bt);
    }
}

int type_cells(const TypeRef& t) {
    if (t->bt != BT_COMP) return 1;
    // The header and the count cell. An integer followed by a composite of two strings takes 2 + 1
    // + (2 + 1 + 1) = 7 cells.
    int n = 2;
    for (const TqMember& m : t->members) n += type_cells(m.type);
    return n;
}

int type_member_offset(const TypeRef& t, std::size_t i) {
    // Starts past the count cell, leaving out the header: those two members lie at 1 and 2, and a
    // third would be at 6.
    int k = 1;
    for (std::size_t j = 0; j < i; ++j) k += type_cells(t->members[j].type);
    return k;
}
