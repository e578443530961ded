// Generic values: cells with the generic marker, which may hold a value of
// any type. The top byte is the held type (void while nothing is held); the
// rest of the cell is the held value as a plain cell of that type holds it.
#pragma once

#include "tqc/value/dval.h"

// Deep copy of the held value into mtx; both keep the marker.
bool gnrc_copy(MTXID mtx, const DVAL* src, DVAL* dst);
// The destination takes the source's type (the held type of a generic
// source) and its value, copied or moved; it keeps its marker.
bool gnrc_assign(DVAL* dst, DVAL* src, bool copy);
// Frees the held value and makes the held type void; flags stay.
void gnrc_clear(DVAL* cell);
// The cast of a generic to the type of target: 5000 for an unassigned
// generic, 5001 when the held type is not the target's. Without copy the
// cell itself loses its marker; with copy a deep copy in mtx in a scratch
// temporary is returned.
DVAL* gnrc_cast(MTXID mtx, DVAL* cell, const DVAL* target, bool copy);
// True when nothing is held.
inline bool gnrc_is_unassigned(const DVAL* cell) {
    return dval_get_gnrcbt(cell) == BT_VOID;
}
