// Segments: growable arrays of fixed-size elements, one kind per segment id,
// and the oseg index that names one element of a module.
//
// In memory every kind has its own element struct (an INST, a DVAL, an FSYM,
// ...); in a file every element is a row of big-endian 32-bit words (the
// names segment: plain bytes), converted field by field on the way in and
// out. The two sizes differ where memory holds pointers: a DVAL cell is 16
// bytes in memory and 12 in a file, and a LINK record keeps the addresses of
// its resolved target, which a file never holds.
//
// Segment file form: a 28-byte header of seven big-endian words (context,
// segid, elmtsize, capacity, numused, data, signature "OSEG"), then numused
// elements. Readers take only segid, elmtsize, numused and the signature; the
// writer stores 0 in the other three.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/assert.h"
#include "util/mtx.h"

struct MFIL;

enum Osid : int {
    OSID_MSYM = 1,   // module symbols
    OSID_DSYM = 2,   // data symbols
    OSID_FSYM = 3,   // function symbols
    OSID_TSYM = 4,   // type symbols
    OSID_TSPC = 5,   // type specifications
    OSID_NAMES = 6,  // NUL-terminated names, one byte per element
    OSID_ILST = 7,   // index lists
    OSID_DVAL = 8,   // constants, templates and module data
    OSID_INST = 9,   // instructions
    OSID_LINK = 10,  // links to other modules and to C functions
    OSID_SREF = 11,  // source references
};
inline constexpr int OSID_MIN = 1;
inline constexpr int OSID_MAX = 11;

// Segment id in bits 16-31, element number in bits 0-15; -1 is no element.
using OSEGINX = std::int32_t;
inline constexpr OSEGINX OSEGINX_BAD = -1;
inline constexpr int OSEGINX_MIN = 0;
inline constexpr int OSEGINX_MAX = 0xFFFE;
// A segment always holds fewer elements than this.
inline constexpr int OSEG_LIMIT = 0xFFFF;

inline constexpr std::uint32_t OSEG_SIGNATURE = 0x4F534547;  // "OSEG"
inline constexpr std::size_t OSEG_HEADER_SIZE = 28;

struct OSEG {
    MTXID context;  // owns the header and the element block
    int segid;
    int elmtsize;  // bytes per element in memory
    int capacity;  // elements allocated
    int numused;   // elements in use, below OSEG_LIMIT
    void* data;    // nullptr while nothing was ever allocated
    std::uint32_t signature;
};

// One row of the kind table: the element's name, its sizes and its codec.
struct OsegKind {
    const char* name;  // "MSYM", "DSYM", ..., "NAMES", ...
    int file_size;     // bytes per element in a file
    int mem_size;      // bytes per element in memory
    void (*decode)(const std::uint8_t* file, void* mem);
    void (*encode)(const void* mem, std::uint8_t* file);
};
// The kind of a segment id (OSID_MIN to OSID_MAX; others fail an assertion).
const OsegKind& oseg_kind(int segid);
// True for a segment id that has a kind.
inline bool oseg_valid_id(int segid) {
    return segid >= OSID_MIN && segid <= OSID_MAX;
}

// Index building and splitting; out-of-range ids or elements and the bad
// index fail assertions.
inline OSEGINX oseg_mkinx(int segid, int element) {
    KIV_ASSERT(oseg_valid_id(segid));
    KIV_ASSERT(element >= OSEGINX_MIN && element <= OSEGINX_MAX);
    return static_cast<OSEGINX>((static_cast<std::uint32_t>(segid) << 16) |
                                static_cast<std::uint32_t>(element));
}

inline int oseg_inx2id(OSEGINX index) {
    KIV_ASSERT(index != OSEGINX_BAD);
    int segid = static_cast<int>(static_cast<std::uint32_t>(index) >> 16);
    KIV_ASSERT(oseg_valid_id(segid));
    return segid;
}

inline int oseg_inx2elmt(OSEGINX index) {
    KIV_ASSERT(index != OSEGINX_BAD);
    int element = index & 0xFFFF;
    KIV_ASSERT(element >= OSEGINX_MIN && element <= OSEGINX_MAX);
    return element;
}

// True when index is an index of segment segid, whatever its element: the
// test for an index read from a file or a cell, which never asserts.
inline bool oseg_inx_in(OSEGINX index, int segid) {
    return index >= 0 && static_cast<int>(static_cast<std::uint32_t>(index) >> 16) == segid;
}

// A new empty segment of the id's kind in mtx, room for 8 elements; nullptr
// when memory runs out.
OSEG* oseg_create(MTXID mtx, int segid);
// Appends count (> 0) elements in memory form; the index of the first. -1
// when memory runs out, or with message 1200 when the segment would reach
// OSEG_LIMIT elements (then nothing is appended).
OSEGINX oseg_append(OSEG* oseg, const void* elements, int count);
// Appends every element of src (same kind); the index of the first, -1 when
// src is empty or the append fails.
OSEGINX oseg_concat(OSEG* dst, const OSEG* src);
// The address of an element. Index 0 gives the start of the data; any other
// index must be of this segment and below numused (assertions).
void* oseg_inx2ptr(OSEG* oseg, OSEGINX index);
// Truncates to n elements (0 to numused).
void oseg_set_numused(OSEG* oseg, int n);
int oseg_get_numused(const OSEG* oseg);
int oseg_get_segid(const OSEG* oseg);
// Clears the signature and frees the data and the header.
void oseg_free(OSEG* oseg);

// The elements as an array of their memory struct; no checks.
template <class T>
inline T* oseg_data(const OSEG* oseg) {
    return static_cast<T*>(oseg->data);
}

// Writes the header and the elements in file form; the segment itself is
// not changed. A short write pushes 1201.
bool oseg_write(const OSEG* oseg, MFIL* stream);
// Reads one segment at the stream's position into a new segment in mtx with
// capacity = numused. A short read pushes 1202; a header that is not a
// segment of a known kind with its file element size, or a count that the
// file cannot hold, pushes 1405. The elements themselves are not checked
// here (see verify.h). nullptr on failure, with nothing left allocated.
OSEG* oseg_read(MTXID mtx, MFIL* stream);

// "(bad)" for -1, else the element number as "%-3d".
std::string oseg_inx_text(OSEGINX index);
