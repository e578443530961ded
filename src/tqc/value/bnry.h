// Binaries: counted byte blocks (BNRY) owned by a memory context. Bytes are
// passed as std::string_view and may hold any value, NUL included.
//
// Appends grow the capacity geometrically; bnry_reserve grows it to exactly
// the size asked. Allocation failures return nullptr or false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tqc/value/dstr.h"
#include "tqc/value/dval.h"

// The block header; capacity bytes follow it.
struct BNRY {
    std::uint32_t capacity;  // at least 8
    std::uint32_t length;
};

inline unsigned char* bnry_data(BNRY* b) {
    return reinterpret_cast<unsigned char*>(b + 1);
}
inline const unsigned char* bnry_data(const BNRY* b) {
    return reinterpret_cast<const unsigned char*>(b + 1);
}
inline int bnry_length(const BNRY* b) {
    return static_cast<int>(b->length);
}
inline std::string_view bnry_view(const BNRY* b) {
    return {reinterpret_cast<const char*>(b + 1), b->length};
}

// A zero-filled block of capacity max(n, 8) holding bytes (n = bytes.size()).
BNRY* bnry_create(MTXID mtx, std::string_view bytes = {});
void bnry_free(MTXID mtx, BNRY* block);
// Zero-fills all capacity bytes; length 0.
void bnry_zero(BNRY* block);
// Grows the capacity to exactly n when smaller.
BNRY* bnry_reserve(MTXID mtx, BNRY* block, std::size_t n);
BNRY* bnry_append(MTXID mtx, BNRY* block, std::string_view bytes);
BNRY* bnry_set(MTXID mtx, BNRY* block, std::string_view bytes);
BNRY* bnry_append_bnry(MTXID mtx, BNRY* block, const BNRY* other);
BNRY* bnry_set_bnry(MTXID mtx, BNRY* block, const BNRY* other);
BNRY* bnry_dup(MTXID mtx, const BNRY* other);
// n <= 0 counts as 0. Shortens to n: true when n was below the length.
bool bnry_truncate(BNRY* block, int n);
// n <= 0 counts as 0. Sets the length when n fits the capacity.
bool bnry_set_length(BNRY* block, int n);
// slice: bytes from start (negative: 0) for length bytes (-1 or more than
// remain: to the end); a start at or past the end gives an empty block.
BNRY* bnry_slice(MTXID mtx, const BNRY* block, int start, int length);

// ---- binary values ---------------------------------------------------------
bool bnry_new_value(MTXID mtx, DVAL* cell, std::string_view bytes);
// The block of an initialised binary cell (fatal assertion for another type).
BNRY* bnry_dval_block(const DVAL* cell);
// concatenate: appends the source's bytes; an uninitialised destination first
// gets an empty block in its utlval context.
bool bnry_concatenate(DVAL* dst, const DVAL* src);
// Copy into the destination's block (or a new one in its utlval context), or
// move the source's block there, clearing the source's ptrval.
bool bnry_assign(DVAL* dst, DVAL* src, bool copy);

// bin2hex: appends two upper-case digits per byte to dstr (a new one in mtx
// when nullptr); an uninitialised binary appends nothing.
DSTR* bnry_to_hex(MTXID mtx, DSTR* dstr, const DVAL* cell);
// Decodes out.size() bytes from twice as many hexadecimal digits; false when
// a character is no digit.
bool bnry_from_hex(std::string_view hex, unsigned char* out, std::size_t n);
// hex2bin: length / 2 bytes decoded from the string (an odd last digit is
// ignored); nullptr also when a character is no hexadecimal digit.
BNRY* bnry_from_hexstr(MTXID mtx, const DSTR* dstr);

// capacity + 20 for an initialised binary, else 12.
int bnry_data_size(const DVAL* cell);
void bnry_dump(const DVAL* cell, int depth, std::string& out);
