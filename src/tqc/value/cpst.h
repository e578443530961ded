// Composites: fixed sequences of value cells stored as one contiguous body.
//
// Body: cell 0 is the count cell (an integer: the cells of the body, itself
// included); the members follow in order. A member that is itself a
// composite is a composite cell (INIT + RELP, distance 1) followed directly
// by its whole body, whose cells count toward the enclosing count. A
// composite value is top-level (ABSP: the body is a block of its utlval
// context) or inline (RELP 1: the body starts at the next cell).
#pragma once

#include <initializer_list>
#include <string>

#include "tqc/value/dval.h"

// The count cell of an initialised composite (fatal assertion otherwise).
DVAL* cpst_body(const DVAL* cell);
// The count: cells of the body including the count cell.
int cpst_size(const DVAL* cell);
// The member after member: the next cell, or after an inline composite the
// cell after its whole body.
DVAL* cpst_next(const DVAL* member);
inline DVAL* cpst_first(const DVAL* cell) {
    return cpst_body(cell) + 1;
}
inline DVAL* cpst_end(const DVAL* cell) {
    return cpst_body(cell) + cpst_size(cell);
}

// 0 when the counts and every cell compare equal, else 2.
int cpst_compare(const DVAL* a, const DVAL* b);
// Copies src's body into dest (count cells) or into a new block of mtx; heap
// members become deep copies in mtx, inline composite cells get utlval mtx.
// result becomes a top-level composite owned by mtx (with a new block) or,
// with dest, an inline composite cell. False when memory ran out.
bool cpst_copy_body(MTXID mtx, const DVAL* src, DVAL* result, DVAL* dest = nullptr);
// Overwrites an initialised destination's body in place with a copy of the
// source body (same shape), or gives an uninitialised one a new body in its
// utlval context.
bool cpst_assign(DVAL* dst, const DVAL* src);
// Frees the storage the members hold, after releasing the executor's
// pointers into the body; with free_body a top-level body goes too.
void cpst_free(DVAL* cell, bool free_body);
// The cast of a composite to the composite type target: same count (else
// 4900) and every cell of the target's base type (else 4901). Without copy
// the composite itself, with copy a deep copy in mtx in a scratch temporary.
DVAL* cpst_cast(MTXID mtx, DVAL* cell, const DVAL* target, bool copy);
bool cpst_same_type(const DVAL* a, const DVAL* b);
// 12 + the size of the count cell and of every member.
int cpst_data_size(const DVAL* cell);
void cpst_dump(const DVAL* cell, int depth, std::string& out);
// A new top-level composite in mtx with the given members (copied deep).
bool cpst_new_value(MTXID mtx, DVAL* cell, std::initializer_list<const DVAL*> members);
