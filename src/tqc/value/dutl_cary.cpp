// Conversions between arrays and plain C arrays for the C-call bridge. Every
// C array carries its count, so a 0 element is an element like any other.
#include <charconv>
#include <string>
#include <vector>

#include "platform/assert.h"
#include "tqc/value/dary.h"
#include "tqc/value/dserial.h"
#include "tqc/value/dutl.h"

namespace {

// The most elements an array holds: its slot count, one more for the
// template, is a 32-bit number.
constexpr std::size_t kMaxElements = 0x7FFFFFFE;

// An array of n elements like the uninitialised template of base type bt.
DARY* new_array(MTXID mtx, int bt, std::size_t n, DVAL* result) {
    DVAL tmpl{};
    dval_set(&tmpl, bt, 0, MTXID_BAD, 0);
    if (n > kMaxElements || !dary_make(mtx, result, &tmpl) ||
        !dary_instantiate(result, static_cast<int>(n))) {
        return nullptr;
    }
    DARY* a = dary_block(result);
    a->asize = static_cast<std::int32_t>(n + 1);
    return a;
}

const DARY* elements(const DVAL* array) {
    KIV_ASSERT(dval_get_basetype(array) == BT_ARRAY);
    return is_init(array) ? dary_block(array) : nullptr;
}

template <class F>
void each_element(const DVAL* array, F f) {
    const DARY* a = elements(array);
    for (std::int64_t i = 1; a != nullptr && i < a->asize; ++i) {
        f(dary_slot(const_cast<DARY*>(a), i));
    }
}

}  // namespace

bool dutl_strv2dval(MTXID mtx, std::span<const std::string_view> texts, DVAL* result) {
    DARY* a = new_array(mtx, BT_STRING, texts.size(), result);
    if (a == nullptr) return false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!dstr_new_value(a->emtx, dary_slot(a, static_cast<std::int64_t>(i) + 1), texts[i])) {
            dary_destroy(result);
            return false;
        }
    }
    return true;
}

bool dutl_strv2raw(std::string& out, std::span<const std::string_view> texts) {
    if (texts.size() > kMaxElements) return false;
    // "m", the slot count, ",", one cell a slot, the template (a string
    // without a value), then the texts.
    char head[24] = {'m'};
    char* end = std::to_chars(head + 1, head + sizeof head, texts.size() + 1).ptr;
    *end++ = ',';
    *end++ = '1';
    *end++ = dutl_bt2letter(BT_STRING, false);
    out.append(head, static_cast<std::size_t>(end - head));
    for (std::string_view text : texts) dutl_string2raw(out, text);
    return true;
}

bool dutl_raw2strv(std::string_view text, std::vector<std::string>* out) {
    DvalReader rd(text, true);
    std::int64_t slots = 0;
    if (!rd.take('m') || !rd.read_count(kMaxElements + 1, &slots) || slots < 1 || !rd.take(',') ||
        !rd.take('1') || !rd.take(dutl_bt2letter(BT_STRING, false)))
        return false;
    // Every element takes three characters at least: a count from the text
    // reserves no more room than the text could fill.
    const auto n = static_cast<std::size_t>(slots - 1);
    if (n > rd.left() / 3) return false;
    out->clear();
    out->reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (rd.peek() != 'l') return false;
        const char* next = dutl_raw2string(std::string_view(rd.p, rd.left()), &out->emplace_back());
        if (next == nullptr) return false;
        rd.p = next;
    }
    return rd.left() == 0;
}

bool dutl_cary2dval(MTXID mtx, std::span<const std::int32_t> values, int bt, DVAL* result) {
    KIV_ASSERT(is_integral(bt) || bt == BT_GENERIC);
    DARY* a = new_array(mtx, bt, values.size(), result);
    if (a == nullptr) return false;
    for (std::size_t i = 0; i < values.size(); ++i) {
        DVAL* e = dary_slot(a, static_cast<std::int64_t>(i) + 1);
        // Generic elements hold void with the raw word until their types are known.
        dval_set(e, bt, F_INIT, bt == BT_GENERIC ? a->emtx : MTXID_BAD, values[i]);
    }
    return true;
}

bool dutl_cary2dval(MTXID mtx, std::span<const float> values, DVAL* result) {
    DARY* a = new_array(mtx, BT_FLOAT, values.size(), result);
    if (a == nullptr) return false;
    for (std::size_t i = 0; i < values.size(); ++i) {
        dval_set(dary_slot(a, static_cast<std::int64_t>(i) + 1), BT_FLOAT, F_INIT, MTXID_BAD,
                 dw_float(values[i]));
    }
    return true;
}

bool dary_from_typed_cary(DVAL* array, std::span<const int> types) {
    if (static_cast<std::size_t>(dary_size(array)) != types.size()) return false;
    std::size_t i = 0;
    each_element(array, [&](DVAL* e) {
        KIV_ASSERT(dval_is_generic(e) && is_scalar(types[i]) && types[i] != BT_BAD);
        dval_set_gnrcbt(e, types[i++]);
    });
    return true;
}

std::vector<std::string> dutl_dval2strv(const DVAL* array) {
    std::vector<std::string> out;
    each_element(array, [&](const DVAL* e) {
        KIV_ASSERT(dval_get_basetype(e) == BT_STRING);
        const DSTR* s = is_init(e) ? dval_get_block<DSTR>(e) : nullptr;
        out.emplace_back(s != nullptr ? dstr_view(s) : std::string_view());
    });
    return out;
}

std::vector<DvalWord> dutl_dval2ptrv(const DVAL* array) {
    std::vector<DvalWord> out;
    each_element(array, [&](const DVAL* e) { out.push_back(e->ptrval); });
    return out;
}

std::vector<std::int32_t> dutl_dval2intv(const DVAL* array) {
    KIV_ASSERT(is_scalar(dary_elem_basetype(array)));
    std::vector<std::int32_t> out;
    each_element(array, [&](const DVAL* e) { out.push_back(e->ptrval.ival); });
    return out;
}

std::vector<float> dutl_dval2fltv(const DVAL* array) {
    KIV_ASSERT(dary_elem_basetype(array) == BT_FLOAT);
    std::vector<float> out;
    each_element(array, [&](const DVAL* e) { out.push_back(dval_get_float(e)); });
    return out;
}

bool dutl_ascv2dval(MTXID mtx, std::span<const std::string_view> texts, DVAL* result) {
    DARY* a = new_array(mtx, BT_GENERIC, texts.size(), result);
    if (a == nullptr) return false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        DVAL* e = dary_slot(a, static_cast<std::int64_t>(i) + 1);
        if (texts[i].data() == nullptr) {
            dval_set(e, BT_GENERIC, F_INIT, a->emtx, 0);
            continue;
        }
        if (dutl_asc2dval(a->emtx, texts[i], e) == nullptr) {
            dary_destroy(result);
            return false;
        }
        dval_set_generic(e, true);
        dval_set_utlval(e, a->emtx);
    }
    return true;
}
