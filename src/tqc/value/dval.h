// Value cells: every Taqen value, wherever it lives, is one DVAL.
//
// In memory a cell is 16 bytes: the type word, the owning context and a
// pointer-wide value word. In files and segments it is 12 bytes (three
// big-endian 32-bit words) and is decoded field by field, never cast.
//
// Type word: bits 24-31 the base type, bit 23 the generic marker, bits 16-22
// the flags, bits 0-15 filler that every rewrite preserves.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/assert.h"
#include "util/mtx.h"

enum BaseType : int {
    BT_BAD = 0,
    BT_INTEGER = 1,
    BT_BOOLEAN = 2,
    BT_ENUM = 3,
    BT_BSITE = 4,
    BT_COLL = 5,
    BT_CONN = 6,
    BT_CV = 7,
    BT_PROC = 8,
    BT_PROD = 9,
    BT_TIME = 10,
    BT_FLOAT = 11,
    BT_STRING = 12,
    BT_ARRAY = 13,
    BT_TABLE = 14,
    BT_GENERIC = 15,
    BT_COMP = 16,
    BT_VOID = 17,
    BT_POINTER = 18,
    BT_BINARY = 19,
    BT_LAST = 19,
};

// Flag bits as they stand in the type word.
inline constexpr std::uint32_t DVAL_INIT = 0x10000;  // assigned
inline constexpr std::uint32_t DVAL_ABSP = 0x20000;  // ptrval is an address
inline constexpr std::uint32_t DVAL_RELP = 0x40000;  // ptrval is a distance in cells
inline constexpr std::uint32_t DVAL_SINX = 0x80000;  // ptrval is a segment or stack index
inline constexpr std::uint32_t DVAL_GENERIC_MARK = 0x800000;
// The same flags as the 7-bit field that constructors take.
enum DvalFlag : int { F_INIT = 1, F_ABSP = 2, F_RELP = 4, F_SINX = 8 };

// The value word: an integer, float bits, an index, a distance or an address.
// Integers and float bits occupy the low 32 bits; the helpers below always
// write the whole word so that the high half never holds stale bits.
union DvalWord {
    std::int32_t ival;
    std::uint32_t uval;
    std::intptr_t word;
    void* ptr;
};
static_assert(std::endian::native == std::endian::little,
              "ival and uval must alias the low half of the word");

inline DvalWord dw_int(std::int32_t v) {
    DvalWord w;
    w.word = v;
    return w;
}
inline DvalWord dw_ptr(const void* p) {
    DvalWord w;
    w.ptr = const_cast<void*>(p);
    return w;
}
// A double as single precision, rounded to nearest: from half an ulp above
// the largest float on, infinity (never an out-of-range conversion).
float dval_narrow_float(double d);
inline DvalWord dw_float(float f) {
    return dw_int(std::bit_cast<std::int32_t>(f));
}

struct DVAL {
    std::uint32_t type;  // base type, generic marker, flags, filler
    MTXID utlval;        // context owning the heap block; MTXID_BAD for none
    DvalWord ptrval;
};
static_assert(sizeof(DVAL) == 16, "a value cell is 16 bytes in memory");

inline constexpr std::size_t DVAL_FILE_SIZE = 12;  // bytes of a cell in files
inline constexpr std::size_t dval_size() {
    return DVAL_FILE_SIZE;
}
inline constexpr int MAX_TMP_DVALS = 10;

// Construction. bt 15 stores the generic pattern (void + marker); flags is
// the 7-bit field (F_INIT | F_ABSP ...).
// A new cell in mtx; nullptr when memory is exhausted.
DVAL* dval_create(MTXID mtx, int bt, int flags, MTXID utlval, DvalWord ptrval);
// Fills and returns one process-wide cell, overwritten by the next call.
DVAL* dval_make(int bt, int flags, MTXID utlval, DvalWord ptrval);
// Initialises a cell in place, keeping its filler bits. In line: the
// executor builds a cell this way for nearly every instruction.
inline void dval_set(DVAL* dval, int bt, int flags, MTXID utlval, DvalWord ptrval) {
    KIV_NOT_NIL(dval);
    KIV_ASSERT(bt >= 0 && bt <= BT_LAST);
    KIV_ASSERT(utlval >= 0);
    // bt 15: the generic pattern, void with the marker.
    const std::uint32_t top = bt == BT_GENERIC ? (std::uint32_t{BT_VOID} << 24) | DVAL_GENERIC_MARK
                                               : static_cast<std::uint32_t>(bt) << 24;
    dval->type =
        (dval->type & 0xFFFFu) | top | ((static_cast<std::uint32_t>(flags) << 16) & 0x7F0000u);
    dval->utlval = utlval;
    dval->ptrval = ptrval;
}
inline void dval_set(DVAL* dval, int bt, int flags, MTXID utlval, std::int32_t ival) {
    dval_set(dval, bt, flags, utlval, dw_int(ival));
}
inline void dval_set(DVAL* dval, int bt, int flags, MTXID utlval, const void* ptr) {
    dval_set(dval, bt, flags, utlval, dw_ptr(ptr));
}
// An initialised scalar cell (integral types, boolean, float bits as int).
inline DVAL dval_scalar(int bt, std::int32_t ival) {
    DVAL d{};
    dval_set(&d, bt, F_INIT, MTXID_BAD, ival);
    return d;
}
inline DVAL dval_float(float f) {
    DVAL d{};
    dval_set(&d, BT_FLOAT, F_INIT, MTXID_BAD, dw_float(f));
    return d;
}
// Copies a cell into the next scratch temporary; the eleventh between two
// resets is a fatal assertion.
DVAL* dval_tmp(const DVAL* dval);
// The temporaries taken since the last reset.
extern int dval_tmps_used;
inline void dval_reset_tmps() {
    dval_tmps_used = 0;
}
void dval_copy_cell(const DVAL* src, DVAL* dst);
void dval_copy_cells(const DVAL* src, DVAL* dst, std::size_t n);
inline DVAL* dval_index(DVAL* base, std::ptrdiff_t n) {
    return base + n;
}

// Accessors.
inline int dval_get_gnrcbt(const DVAL* d) {
    return static_cast<int>(d->type >> 24);
}
inline bool dval_is_generic(const DVAL* d) {
    return (d->type & DVAL_GENERIC_MARK) != 0;
}
inline int dval_get_basetype(const DVAL* d) {
    return dval_is_generic(d) ? BT_GENERIC : dval_get_gnrcbt(d);
}
inline int dval_get_flags(const DVAL* d) {
    return static_cast<int>((d->type >> 16) & 0x7F);
}
inline MTXID dval_get_utlval(const DVAL* d) {
    return d->utlval;
}
inline DvalWord dval_get_ptrval(const DVAL* d) {
    return d->ptrval;
}
inline std::int32_t dval_get_ival(const DVAL* d) {
    return d->ptrval.ival;
}
inline float dval_get_float(const DVAL* d) {
    return std::bit_cast<float>(d->ptrval.uval);
}
template <class T>
T* dval_get_block(const DVAL* d) {
    return static_cast<T*>(d->ptrval.ptr);
}
inline bool is_init(const DVAL* d) {
    return (d->type & DVAL_INIT) != 0;
}
inline bool is_absp(const DVAL* d) {
    return (d->type & DVAL_ABSP) != 0;
}
inline bool is_relp(const DVAL* d) {
    return (d->type & DVAL_RELP) != 0;
}
inline bool is_sinx(const DVAL* d) {
    return (d->type & DVAL_SINX) != 0;
}
inline bool is_integral(int bt) {
    return bt >= BT_INTEGER && bt <= BT_TIME;
}
inline bool is_scalar(int bt) {
    return bt >= BT_BAD && bt <= BT_FLOAT;
}

// Setters; each keeps the filler bits.
void dval_set_basetype(DVAL* d, int bt);
void dval_set_gnrcbt(DVAL* d, int bt);
inline void dval_set_generic(DVAL* d, bool on) {
    if (on) {
        d->type |= DVAL_GENERIC_MARK;
    } else {
        d->type &= ~DVAL_GENERIC_MARK;
    }
}
void dval_set_flags(DVAL* d, int flags);
void dval_set_utlval(DVAL* d, MTXID utlval);  // negative is a fatal assertion
inline void dval_set_ptrval(DVAL* d, DvalWord w) {
    d->ptrval = w;
}
inline void dval_set_ptrval(DVAL* d, std::int32_t v) {
    d->ptrval = dw_int(v);
}
inline void dval_set_ptrval(DVAL* d, const void* p) {
    d->ptrval = dw_ptr(p);
}
// Adds or removes flag bits (the 7-bit field values) keeping the rest.
inline void dval_add_flags(DVAL* d, int flags) {
    dval_set_flags(d, dval_get_flags(d) | flags);
}
inline void dval_clear_flags(DVAL* d, int flags) {
    dval_set_flags(d, dval_get_flags(d) & ~flags);
}

// Base-type names: "*bad*", "integer", ... ; code 0 when no name matches.
const char* decl_basetype_name(int bt);
int decl_basetype_code(const char* name);
bool decl_is_basetype_name(const char* name);

// Heap-typed values own a block in their utlval context: strings, arrays,
// tables, binaries and every generic cell; composites with a body of their
// own (ABSP) too.
inline bool dval_is_heap_type(const DVAL* d) {
    if (dval_is_generic(d)) return true;
    switch (dval_get_gnrcbt(d)) {
        case BT_STRING:
        case BT_ARRAY:
        case BT_TABLE:
        case BT_BINARY:
            return true;
        default:
            return false;
    }
}

// File form: three big-endian 32-bit words. The value word of a stored cell
// is an integer, float bits, a distance or an index, never an address.
void dval_decode(const unsigned char* bytes, DVAL* dval);
void dval_encode(const DVAL* dval, unsigned char* bytes);

// The scratch temporaries: the next free one, and how many are in use.
int dval_tmps_in_use();

// Dumps. Each appends its lines to out.
// "INIT ABSP ..." for the flags present, or "(none)".
std::string dval_flags2str(const DVAL* dval);
// One line: indentation, address, type, contexts, flags and value word.
void dval_dump(const DVAL* dval, int depth, std::string& out);
// The line of one element of a stored DVAL segment.
void dval_dump_elmt(const DVAL* dval, std::string& out);
