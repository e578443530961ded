// Value cells in file form: three big-endian words (type word, utlval,
// ptrval) for the 16-byte cell of memory, converted field by field.
//
// A file holds no addresses: a cell that refers to something keeps an index
// there (SINX), which the module loader turns into an address. Until then a
// SINX ptrval is that index.
#pragma once

#include <cstdint>

#include "tqc/value/dval.h"

// Reads one cell. A negative utlval, which no context id can be, reads as
// MTXID_BAD.
void oimg_cell_decode(const std::uint8_t* file, DVAL* cell);
// Writes one cell. A cell that holds an address (ABSP with a non-null ptrval)
// has no file form: writing one is a caller bug and fails an assertion.
void oimg_cell_encode(const DVAL* cell, std::uint8_t* file);
