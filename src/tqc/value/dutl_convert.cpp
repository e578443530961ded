// The language's casts: scalar and string conversions by a table of pairs,
// containers by their own modules, generic wrapping and unwrapping.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/value/bnry.h"
#include "tqc/value/cpst.h"
#include "tqc/value/dary.h"
#include "tqc/value/dutl.h"
#include "tqc/value/gnrc.h"
#include "tqc/value/tabl.h"
#include "util/date.h"

namespace {

// Scalar and string results live here until the next conversion.
DVAL result_cell;

// The word is evaluated by the caller before the cell is reset, so a conversion may read its
// source from result_cell itself. A scalar owns no heap storage, hence MTXID_BAD.
DVAL* scalar_result(int bt, DvalWord w) {
    result_cell = DVAL{};
    dval_set(&result_cell, bt, F_INIT, MTXID_BAD, w);
    return &result_cell;
}

// Resetting the cell frees no block, so text may still point into the string of the previous
// result while the new one is made.
DVAL* string_result(MTXID mtx, std::string_view text) {
    result_cell = DVAL{};
    return dstr_new_value(mtx, &result_cell, text) ? &result_cell : nullptr;
}

DVAL* binary_result(MTXID mtx, std::string_view bytes) {
    result_cell = DVAL{};
    return bnry_new_value(mtx, &result_cell, bytes) ? &result_cell : nullptr;
}

std::string_view text_of(const DVAL* d) {
    const DSTR* s = is_init(d) ? dval_get_block<DSTR>(d) : nullptr;
    return s != nullptr ? dstr_view(s) : std::string_view();
}

// strtoll and strtod read up to a terminator, which a string_view does not promise. An
// uninitialised or blockless string reads as "".
const char* cstr_of(const DVAL* d) {
    const DSTR* s = is_init(d) ? dval_get_block<DSTR>(d) : nullptr;
    return s != nullptr ? dstr_text(s) : "";
}

std::string_view bytes_of(const DVAL* d) {
    const BNRY* b = is_init(d) ? dval_get_block<BNRY>(d) : nullptr;
    return b != nullptr ? bnry_view(b) : std::string_view();
}

// The first four bytes of a binary, zero beyond its length.
std::int32_t first_word(const DVAL* d) {
    std::string_view b = bytes_of(d);
    std::int32_t v = 0;
    // The bytes are taken in the machine's own order: on a little-endian machine the two bytes 01
    // 02 give 0x0201, which is 513. Bytes past the fourth are ignored.
    std::memcpy(&v, b.data(), std::min<std::size_t>(b.size(), sizeof v));
    return v;
}

// Decimal text of v, in a buffer of its own (no allocation).
struct IntText {
    // The longest text, "-2147483648", takes 11 characters, so to_chars cannot run out of room.
    char buf[12];
    std::size_t n;
    operator std::string_view() const { return {buf, n}; }
};
IntText int_text(std::int32_t v) {
    IntText t{};
    t.n = static_cast<std::size_t>(std::to_chars(t.buf, t.buf + sizeof t.buf, v).ptr - t.buf);
    return t;
}

std::string word_bytes(std::int32_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 4);
}

// A 32-bit long's conversion: out-of-range texts saturate.
std::int32_t text_to_int(const char* text) {
    // Base 0 follows the C prefixes: "0x1F" gives 31 and "010" gives 8. Reading stops at the first
    // character that does not fit, so "12abc" gives 12 and "abc" gives 0. "3000000000" fits a long
    // long and is then clamped to 2147483647.
    long long v = std::strtoll(text, nullptr, 0);
    constexpr long long lo = std::numeric_limits<std::int32_t>::min();
    constexpr long long hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

// Truncation toward zero; NaN gives 0 and out-of-range values saturate.
std::int32_t float_to_int(float f) {
    if (std::isnan(f)) return 0;
    // The bounds are exact powers of two, which a float can represent. 2^31 is already too large,
    // hence >=, while -2^31 still fits, hence the strict < below. Casting a value outside this
    // range would be undefined.
    if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (f < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(f);
}

bool text_is_true(std::string_view t) {
    // The match is exact, with no trimming or case folding: "True", " 1" and "2" are all false.
    for (const char* yes : {"TRUE", "true", "T", "t", "YES", "yes", "Y", "y", "1"}) {
        if (t == yes) return true;
    }
    return false;
}

std::string time_text(std::int32_t t) {
    std::time_t tt = t;
    char buf[64];
    if (ctime_r(&tt, buf) == nullptr) {
        errno = EINVAL;
        return {};
    }
    std::string s(buf);
    // ctime_r ends its text with a newline, which is not part of the value.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

std::string float_text(float f) {
    char buf[40];
    // Sixteen digits of the widened double show the float's rounding: 0.1f prints as
    // 0.1000000014901161.
    std::snprintf(buf, sizeof buf, "%.16g", static_cast<double>(f));
    return buf;
}

// Source and target base types select the conversion, and a pair without a return falls out of the
// switch to the warning. Initialisation of scalars is not checked: the word is used as it stands,
// and every result is marked initialised. An uninitialised string converts as "", giving integer 0
// or boolean false.
DVAL* convert_scalar(MTXID mtx, const DVAL* src, int sbt, int tbt) {
    std::int32_t v = src->ptrval.ival;
    if (is_integral(sbt) && tbt == BT_INTEGER) return scalar_result(tbt, dw_int(v));
    switch (sbt) {
        case BT_INTEGER:
            // This comes ahead of the general integral case so that the result is normalised: 5
            // becomes 1 and does not stay 5.
            if (tbt == BT_BOOLEAN) return scalar_result(tbt, dw_int(v != 0));
            if (is_integral(tbt)) return scalar_result(tbt, dw_int(v));
            if (tbt == BT_FLOAT) return scalar_result(tbt, dw_float(static_cast<float>(v)));
            if (tbt == BT_STRING) return string_result(mtx, int_text(v));
            if (tbt == BT_BINARY) return binary_result(mtx, word_bytes(v));
            break;
        case BT_BOOLEAN:
            if (tbt == BT_STRING) return string_result(mtx, v != 0 ? "TRUE" : "FALSE");
            break;
        case BT_TIME:
            if (tbt == BT_STRING) return string_result(mtx, time_text(v));
            break;
        case BT_FLOAT: {
            float f = dval_get_float(src);
            if (tbt == BT_INTEGER) return scalar_result(tbt, dw_int(float_to_int(f)));
            if (tbt == BT_STRING) return string_result(mtx, float_text(f));
            // The float's bit pattern is stored, not its number, and the binary case below reads
            // it back the same way, so float to binary to float keeps the value.
            if (tbt == BT_BINARY) return binary_result(mtx, word_bytes(src->ptrval.ival));
            break;
        }
        case BT_STRING:
            if (tbt == BT_INTEGER) return scalar_result(tbt, dw_int(text_to_int(cstr_of(src))));
            if (tbt == BT_BOOLEAN) return scalar_result(tbt, dw_int(text_is_true(text_of(src))));
            if (tbt == BT_TIME) return scalar_result(tbt, dw_int(dtp_parse(cstr_of(src))));
            if (tbt == BT_FLOAT) {
                return scalar_result(
                    tbt, dw_float(dval_narrow_float(std::strtod(cstr_of(src), nullptr))));
            }
            if (tbt == BT_BINARY) return binary_result(mtx, text_of(src));
            break;
        case BT_BINARY:
            if (tbt == BT_INTEGER || tbt == BT_FLOAT)
                return scalar_result(tbt, dw_int(first_word(src)));
            if (tbt == BT_STRING) return string_result(mtx, bytes_of(src));
            break;
        default:
            // Between two other integral types the value stays.
            if (is_integral(sbt) && is_integral(tbt)) return scalar_result(tbt, dw_int(v));
            break;
    }
    // No compiled cast asks for this pair; a damaged image may.
    EMI_PUSH(EMI_WARNING, MSG_COMPOSITE_CAST_MISMATCH);
    return nullptr;
}

}  // namespace

DVAL* dutl_convert(MTXID mtx, DVAL* src, const DVAL* target, bool copy) {
    int sbt = dval_get_basetype(src);
    int tbt = dval_get_basetype(target);
    if (tbt == BT_GENERIC) {
        // A cell that is already generic, a void and a pointer cannot be wrapped.
        if (sbt == BT_GENERIC || sbt == BT_VOID || sbt == BT_POINTER) {
            EMI_PUSH(EMI_WARNING, MSG_COMPOSITE_CAST_MISMATCH);
            return nullptr;
        }
        DVAL* r = src;
        if (copy) {
            r = dval_tmp(src);
            if (!dutl_dup(mtx, src, r)) return nullptr;
        }
        // Without copy, r is src, so the caller's own cell becomes generic.
        dval_set_generic(r, true);
        return r;
    }
    if (sbt == BT_GENERIC) return gnrc_cast(mtx, src, target, copy);
    // Composites are settled before the equal-type test, so a cast between two composites goes to
    // cpst_cast and not to a plain copy.
    if (sbt == BT_COMP) {
        if (tbt == BT_ARRAY) return dary_from_cpst(mtx, src, target);
        if (tbt == BT_TABLE) return tabl_from_cpst(mtx, src, target);
        if (tbt != BT_COMP) {
            EMI_PUSH(EMI_WARNING, MSG_COMPOSITE_CAST_MISMATCH);
            return nullptr;
        }
        return cpst_cast(mtx, src, target, copy);
    }
    if (sbt == tbt) {
        // Equal base types are not enough for containers: array(integer) and array(string) both
        // have the array base type but differ in their templates.
        if (!dutl_same_type(src, target)) return nullptr;
        if (!copy) return src;
        DVAL* r = dval_tmp(src);
        return dutl_dup(mtx, src, r) ? r : nullptr;
    }
    // An array or table cast to a different, non-generic type also ends up here; no case handles
    // it, so it gets the warning and nullptr.
    return convert_scalar(mtx, src, sbt, tbt);
}
