// The table piece of the serialised form: "N" and the two templates, or "n",
// the maximum size, ",", the last evicted position, the default, the key
// array and the value array.
#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/value/dary.h"
#include "tqc/value/dserial.h"
#include "tqc/value/dutl.h"
#include "tqc/value/tabl.h"
#include "tqc/value/tabl_index.h"
#include "tqc/value/tmpl.h"

bool tabl_dval2asc(DvalWriter& wr, const DVAL* cell) {
    if (!is_init(cell)) {
        // A table cell without its templates (only damaged code makes one)
        // has no type to write.
        if (dval_get_block<DVAL>(cell) == nullptr) {
            EMI_PUSH(EMI_WARNING, MSG_COMPOSITE_FORMAT);
            return false;
        }
        const DVAL *k = nullptr, *v = nullptr;
        tabl_templates(cell, &k, &v);
        wr.put('N');
        return wr.ok() && dutl_write(wr, k) && dutl_write(wr, v);
    }
    TABL* t = tabl_block(cell);
    wr.put('n');
    wr.put_int(t->max);
    wr.put(',');
    wr.put_int(t->lastdel);
    if (dval_get_basetype(&t->dflt) == BT_VOID) {
        wr.put('Q');
    } else {
        dutl_write(wr, &t->dflt);
    }
    return wr.ok() && dutl_write(wr, &t->keys) && dutl_write(wr, &t->values);
}

namespace {

bool fail() {
    return serial_fail(MSG_TABLE_FORMAT);
}

bool read_uninit(DvalReader& rd, MTXID mtx, DVAL* cell) {
    MtxScope scratch(MTX_OPEN());
    if (scratch.id() == MTXID_BAD) return false;
    DVAL k{}, v{};
    if (!dutl_read(rd, scratch.id(), &k) || !dutl_read(rd, scratch.id(), &v)) return false;
    return tabl_make(mtx, cell, &k, &v);
}

// One of the two arrays, read into the table's context.
bool read_column(DvalReader& rd, TABL* t, DVAL* column) {
    if (rd.peek() != 'm' && rd.peek() != 'M') return fail();
    column->type = 0;
    if (!dutl_read(rd, t->tmtx, column)) return false;
    return dary_instantiate(column);
}

bool read_init(DvalReader& rd, MTXID mtx, DVAL* cell) {
    std::int64_t max = 0;
    std::int32_t lastdel = 0;
    if (!rd.read_count(0x7FFFFFFF, &max) || !rd.take(',')) return fail();
    if ((rd.peek() != '-' && (rd.peek() < '0' || rd.peek() > '9')) || !rd.read_int(&lastdel) ||
        lastdel < -1) {
        return fail();
    }
    TABL* t = tabl_create(mtx);
    if (t == nullptr) return false;
    auto abandon = [&] {
        mtx_close(t->tmtx);
        return false;
    };
    DVAL dflt{};
    if (!dutl_read(rd, t->tmtx, &dflt) || !read_column(rd, t, &t->keys) ||
        !read_column(rd, t, &t->values)) {
        return abandon();
    }
    int n = dary_size(&t->keys);
    // The default must be of the value type: lookups hand it out as a value.
    bool no_default = dval_get_basetype(&dflt) == BT_VOID;
    if (n != dary_size(&t->values) ||
        (!no_default && !dutl_same_type(&dflt, dary_template(&t->values)))) {
        return abandon() || fail();
    }
    if (!no_default) t->dflt = dflt;
    DARY* keys = dary_block(&t->keys);
    for (int i = 0; i < n; ++i) {
        const DVAL* key = dary_slot(keys, i + 1);
        std::uint32_t h = tabl_key_hash(t, key);
        if (tidx_find(t, key, h) >= 0) return abandon() || fail();  // a key twice
        if (!tidx_insert(t->tmtx, &t->index, h, i)) return abandon();
        t->size = i + 1;
    }
    t->max = static_cast<std::int32_t>(max);
    t->lastdel = lastdel;
    dval_set(cell, BT_TABLE, F_INIT | F_ABSP, mtx, t);
    return true;
}

}  // namespace

bool tabl_asc2dval(DvalReader& rd, MTXID mtx, DVAL* cell) {
    char letter = *rd.p++;
    if (!serial_enter(rd, MSG_TABLE_FORMAT)) return false;
    bool ok = letter == 'N' ? read_uninit(rd, mtx, cell) : read_init(rd, mtx, cell);
    serial_leave(rd);
    return ok;
}
