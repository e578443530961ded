// Fuzzes the readers of the serialised form. The first byte chooses the form
// (odd: raw); the rest is the text. Whatever reads must write out, read back
// and write out again to the same text, and a read table must find its keys.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "emi/emi.h"
#include "tqc/value/dary.h"
#include "tqc/value/dutl.h"
#include "tqc/value/tabl.h"
#include "util/mtx.h"

namespace {

DSTR* write(MTXID mtx, const DVAL* d, bool raw) {
    return raw ? dutl_dval2raw(mtx, nullptr, d) : dutl_dval2asc(mtx, nullptr, d);
}

const char* read(MTXID mtx, std::string_view text, DVAL* d, bool raw) {
    return raw ? dutl_raw2dval(mtx, text, d) : dutl_asc2dval(mtx, text, d);
}

void check(bool ok) {
    if (!ok) std::abort();
}

void check_keys(DVAL* table) {
    TABL* t = tabl_block(table);
    DARY* keys = dary_block(&t->keys);
    DARY* values = dary_block(&t->values);
    for (int i = 0; i < t->size; ++i) {
        check(tabl_lookup(table, dary_slot(keys, i + 1), false) == dary_slot(values, i + 1));
    }
}

// Sorts a copy of an array and empties a copy of a table key by key.
void churn(MTXID mtx, const DVAL* d) {
    DVAL copy{};
    check(dutl_dup(mtx, d, &copy));
    if (dval_get_basetype(d) == BT_ARRAY && is_init(d)) {
        check(dary_sort(&copy) && dary_size(&copy) == dary_size(d));
    } else if (dval_get_basetype(d) == BT_TABLE && is_init(d)) {
        for (int n = tabl_size(&copy); n > 0; --n) {
            DVAL key{};
            check(tabl_key_at(mtx, &copy, n / 2, &key));
            check(tabl_delete(mtx, &copy, &key, nullptr) && tabl_size(&copy) == n - 1);
            dutl_free(&key);
        }
    }
    dutl_free(&copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    bool raw = (data[0] & 1) != 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    MtxScope ctx(MTX_OPEN());
    DVAL d{};
    const char* end = read(ctx.id(), text, &d, raw);
    if (end != nullptr) {
        check(end > text.data() && end <= text.data() + text.size());
        DSTR* first = write(ctx.id(), &d, raw);
        check(first != nullptr);
        DVAL again{};
        std::string_view written = dstr_view(first);
        check(read(ctx.id(), written, &again, raw) == written.data() + written.size());
        DSTR* second = write(ctx.id(), &again, raw);
        check(second != nullptr && dstr_view(second) == written);
        if (dval_get_basetype(&d) == BT_TABLE && is_init(&d)) check_keys(&d);
        dutl_compare(&d, &again);
        dutl_type_name(&d);
        dutl_data_size(&d);
        churn(ctx.id(), &d);
        dutl_free(&again);
    }
    emi_clear(0);
    return 0;
}
