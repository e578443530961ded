// The machinery shared by the per-type writers and readers of the serialised
// form: one writer appending to a DSTR, one reader over a bounded text.
//
// Every value starts with its type letter: 64 + base type when uninitialised,
// 96 + base type when initialised. Readers never look past the end of their
// input, bound the nesting depth, check every count against what remains and
// every element against its container's template; a failure pushes the
// message of the value being read and returns false.
#pragma once

#include <cstdint>
#include <string_view>

#include "emi/msgno.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dval.h"

// Containers nest at most this deep in a serialised value.
inline constexpr int DVAL_SERIAL_MAX_DEPTH = 100;
// A composite body holds at most this many cells, its count cell included.
inline constexpr int CPST_MAX_CELLS = 9999;

inline char dutl_bt2letter(int bt, bool init) {
    return static_cast<char>((init ? 96 : 64) + bt);
}
// The base type of a type letter; -1 for a character that is no letter.
inline int dutl_lblc2bt(char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 64 && u < 128 ? u % 32 : -1;
}
inline bool dutl_letter_init(char c) {
    return static_cast<unsigned char>(c) >= 96;
}

struct DvalWriter {
    MTXID mtx;
    DSTR* out;  // the text so far; nullptr once memory ran out
    bool raw;   // binaries as their bytes rather than hexadecimal digits
    // Length of the text when it last ended with a float number that has no
    // exponent: an initialised collector ("e" and digits) written right
    // after it would read as that number's exponent.
    std::size_t bare_float_end = static_cast<std::size_t>(-1);

    DvalWriter(MTXID m, DSTR* d, bool raw_form) : mtx(m), out(d), raw(raw_form) {}
    bool ok() const { return out != nullptr; }
    void put(char c) {
        if (out) out = dstr_appendc(mtx, out, c);
    }
    void put(std::string_view s) {
        if (out) out = dstr_append(mtx, out, s);
    }
    void put_int(long long v);
};

struct DvalReader {
    const char* p;
    const char* end;
    bool raw;
    int depth = 0;

    DvalReader(std::string_view text, bool raw_form)
        : p(text.data()), end(text.data() + text.size()), raw(raw_form) {}
    std::size_t left() const { return static_cast<std::size_t>(end - p); }
    // The next character, or -1 at the end.
    int peek() const { return p < end ? static_cast<unsigned char>(*p) : -1; }
    bool take(char c) {
        if (p < end && *p == c) {
            ++p;
            return true;
        }
        return false;
    }
    // An unsigned decimal number of at least one digit, at most max.
    bool read_count(std::int64_t max, std::int64_t* n);
    // A decimal 32-bit integer with an optional leading minus sign.
    bool read_int(std::int32_t* v);
};

// Enters one level of container nesting; false (with msgno pushed) when the
// value nests too deep. Leave with serial_leave.
bool serial_enter(DvalReader& rd, int msgno);
inline void serial_leave(DvalReader& rd) {
    --rd.depth;
}
// Pushes msgno at severity 2 and returns false.
bool serial_fail(int msgno);

// The dispatchers: write one value / read one value at rd.p into cell,
// allocating heap blocks in mtx.
bool dutl_write(DvalWriter& wr, const DVAL* cell);
bool dutl_read(DvalReader& rd, MTXID mtx, DVAL* cell);

// Per-type pieces (both forms; the form travels in the writer or reader).
bool dstr_dval2asc(DvalWriter& wr, const DVAL* cell);
bool dstr_asc2dval(DvalReader& rd, MTXID mtx, DVAL* cell);
bool bnry_dval2asc(DvalWriter& wr, const DVAL* cell);
bool bnry_asc2dval(DvalReader& rd, MTXID mtx, DVAL* cell);
bool dary_dval2asc(DvalWriter& wr, const DVAL* cell);
bool dary_asc2dval(DvalReader& rd, MTXID mtx, DVAL* cell);
bool tabl_dval2asc(DvalWriter& wr, const DVAL* cell);
bool tabl_asc2dval(DvalReader& rd, MTXID mtx, DVAL* cell);
bool cpst_dval2asc(DvalWriter& wr, const DVAL* cell);
bool cpst_asc2dval(DvalReader& rd, MTXID mtx, DVAL* cell);
bool gnrc_dval2asc(DvalWriter& wr, const DVAL* cell);
bool gnrc_asc2dval(DvalReader& rd, MTXID mtx, DVAL* cell);
// Reads a composite ("p" and its members) inline: cells[0] becomes the
// composite cell (RELP, distance 1) and its body follows it, in at most room
// cells; *used receives the cells taken.
bool cpst_read_inline(DvalReader& rd, MTXID mtx, DVAL* cells, std::int64_t room,
                      std::int64_t* used);
