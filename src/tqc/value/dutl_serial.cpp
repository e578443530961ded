// The serialised form's dispatchers: one letter per type and initialisation,
// scalars written here, containers handed to their modules.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/value/dserial.h"
#include "tqc/value/dutl.h"

bool serial_fail(int msgno) {
    EMI_PUSH(EMI_WARNING, msgno);
    return false;
}

bool serial_enter(DvalReader& rd, int msgno) {
    if (rd.depth >= DVAL_SERIAL_MAX_DEPTH) return serial_fail(msgno);
    ++rd.depth;
    return true;
}

bool DvalReader::read_count(std::int64_t max, std::int64_t* n) {
    // Every count of every value comes through here, mostly one or two
    // digits: read by hand, and refused as soon as it passes max, so that
    // the sum never wraps (max is at most half the unsigned range).
    const char* q = p;
    if (max < 0 || q == end || *q < '0' || *q > '9') return false;
    const auto limit = static_cast<std::uint64_t>(max);
    std::uint64_t v = 0;
    for (; q != end && *q >= '0' && *q <= '9'; ++q) {
        if (v > limit / 10) return false;
        v = v * 10 + static_cast<unsigned>(*q - '0');
        if (v > limit) return false;
    }
    *n = static_cast<std::int64_t>(v);
    p = q;
    return true;
}

bool DvalReader::read_int(std::int32_t* v) {
    // A single digit, the usual number, is read by hand.
    if (p != end) {
        const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
        if (d <= 9 && (p + 1 == end || static_cast<unsigned char>(p[1]) - unsigned{'0'} > 9)) {
            *v = static_cast<std::int32_t>(d);
            ++p;
            return true;
        }
    }
    auto [next, ec] = std::from_chars(p, end, *v);
    if (ec != std::errc()) return false;
    p = next;
    return true;
}

namespace {

void write_float(DvalWriter& wr, float f) {
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%.16g", static_cast<double>(f));
    std::string_view t(buf, static_cast<std::size_t>(n));
    wr.put(t);
    if (wr.ok() && std::isfinite(f) && t.find('e') == std::string_view::npos) {
        wr.bare_float_end = static_cast<std::size_t>(dstr_length(wr.out));
    }
}

// Closes a float number that the text ends with by an explicit exponent, so
// that a collector written next stays a value of its own ("k5e+00e5").
void seal_float(DvalWriter& wr) {
    if (wr.ok() && static_cast<std::size_t>(dstr_length(wr.out)) == wr.bare_float_end)
        wr.put("e+00");
}

bool read_float(DvalReader& rd, float* f) {
    double d = 0;
    auto [next, ec] = std::from_chars(rd.p, rd.end, d);
    if (ec == std::errc::invalid_argument || next == rd.p) return false;
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves d alone here; strtod saturates or underflows.
        char buf[512];
        std::size_t n =
            std::min<std::size_t>(static_cast<std::size_t>(next - rd.p), sizeof buf - 1);
        std::memcpy(buf, rd.p, n);
        buf[n] = '\0';
        d = std::strtod(buf, nullptr);
    }
    rd.p = next;
    *f = dval_narrow_float(d);
    return true;
}

}  // namespace

bool dutl_write(DvalWriter& wr, const DVAL* cell) {
    if (dval_is_generic(cell)) return gnrc_dval2asc(wr, cell);
    int bt = dval_get_gnrcbt(cell);
    bool init = is_init(cell);
    switch (bt) {
        case BT_STRING:
            return dstr_dval2asc(wr, cell);
        case BT_ARRAY:
            return dary_dval2asc(wr, cell);
        case BT_TABLE:
            return tabl_dval2asc(wr, cell);
        case BT_COMP:
            // A composite without a value has no body to write (only damaged
            // code makes one: the compiler initialises every composite).
            if (!init) {
                EMI_PUSH(EMI_WARNING, MSG_COMPOSITE_FORMAT);
                return false;
            }
            return cpst_dval2asc(wr, cell);
        case BT_BINARY:
            return bnry_dval2asc(wr, cell);
        case BT_VOID:
            wr.put(init ? 'q' : 'Q');
            return wr.ok();
        case BT_FLOAT:
            wr.put(dutl_bt2letter(bt, init));
            if (init) write_float(wr, dval_get_float(cell));
            return wr.ok();
        case BT_BOOLEAN:
            wr.put(dutl_bt2letter(bt, init));
            if (init) wr.put(cell->ptrval.ival != 0 ? '1' : '0');
            return wr.ok();
        default:
            // A cell of no value type (a pointer, a damaged type) has no text.
            if (!is_integral(bt)) {
                EMI_PUSH(EMI_WARNING, MSG_COMPOSITE_FORMAT);
                return false;
            }
            if (bt == BT_COLL && init) seal_float(wr);
            wr.put(dutl_bt2letter(bt, init));
            if (init) wr.put_int(cell->ptrval.ival);
            return wr.ok();
    }
}

bool dutl_read(DvalReader& rd, MTXID mtx, DVAL* cell) {
    if (rd.p == rd.end) return serial_fail(MSG_SERIAL_FORMAT);
    char letter = *rd.p;
    int bt = dutl_lblc2bt(letter);
    bool init = dutl_letter_init(letter);
    switch (bt) {
        case BT_STRING:
            return dstr_asc2dval(rd, mtx, cell);
        case BT_ARRAY:
            return dary_asc2dval(rd, mtx, cell);
        case BT_TABLE:
            return tabl_asc2dval(rd, mtx, cell);
        case BT_GENERIC:
            return gnrc_asc2dval(rd, mtx, cell);
        case BT_COMP:
            // An uninitialised composite has no serialised form.
            if (!init) return serial_fail(MSG_SERIAL_FORMAT);
            return cpst_asc2dval(rd, mtx, cell);
        case BT_BINARY:
            return bnry_asc2dval(rd, mtx, cell);
        case BT_VOID:
            ++rd.p;
            dval_set(cell, BT_VOID, init ? F_INIT : 0, MTXID_BAD, 0);
            return true;
        case BT_FLOAT: {
            ++rd.p;
            float f = 0;
            if (init && !read_float(rd, &f)) return serial_fail(MSG_SERIAL_FORMAT);
            dval_set(cell, BT_FLOAT, init ? F_INIT : 0, MTXID_BAD, init ? dw_float(f) : dw_int(0));
            return true;
        }
        default:
            break;
    }
    if (!is_integral(bt)) return serial_fail(MSG_SERIAL_FORMAT);
    ++rd.p;
    std::int32_t v = 0;
    if (init && !rd.read_int(&v)) return serial_fail(MSG_SERIAL_FORMAT);
    if (bt == BT_BOOLEAN) v = v != 0;
    dval_set(cell, bt, init ? F_INIT : 0, MTXID_BAD, v);
    return true;
}

namespace {

DSTR* write_form(MTXID mtx, DSTR* dstr, const DVAL* cell, bool raw) {
    if (dstr == nullptr && (dstr = dstr_create(mtx)) == nullptr) return nullptr;
    DvalWriter wr(mtx, dstr, raw);
    if (!dutl_write(wr, cell)) return nullptr;
    return wr.out;
}

const char* read_form(MTXID mtx, std::string_view text, DVAL* cell, bool raw) {
    if (text.empty()) {
        serial_fail(MSG_SERIAL_FORMAT);
        return nullptr;
    }
    DvalReader rd(text, raw);
    return dutl_read(rd, mtx, cell) ? rd.p : nullptr;
}

}  // namespace

DSTR* dutl_dval2asc(MTXID mtx, DSTR* dstr, const DVAL* cell) {
    return write_form(mtx, dstr, cell, false);
}

DSTR* dutl_dval2raw(MTXID mtx, DSTR* dstr, const DVAL* cell) {
    return write_form(mtx, dstr, cell, true);
}

std::string dutl_dval2text(const DVAL* cell) {
    MtxScope scratch(MTX_OPEN());
    DSTR* d = dutl_dval2asc(scratch.id(), nullptr, cell);
    return d != nullptr ? std::string(dstr_view(d)) : std::string();
}

const char* dutl_asc2dval(MTXID mtx, std::string_view text, DVAL* cell) {
    return read_form(mtx, text, cell, false);
}

const char* dutl_raw2dval(MTXID mtx, std::string_view text, DVAL* cell) {
    return read_form(mtx, text, cell, true);
}
