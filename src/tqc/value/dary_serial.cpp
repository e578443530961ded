// The array piece of the serialised form: "M" and the template, or "m", the
// slot count, ",", the cells per slot and every slot, template first.
#include <cstring>

#include "platform/assert.h"
#include "tqc/value/cpst.h"
#include "tqc/value/dary.h"
#include "tqc/value/dserial.h"
#include "tqc/value/dutl.h"
#include "tqc/value/tmpl.h"

bool dary_dval2asc(DvalWriter& wr, const DVAL* cell) {
    if (!is_init(cell)) {
        wr.put('M');
        return wr.ok() && dutl_write(wr, dary_template(cell));
    }
    DARY* a = dary_block(cell);
    wr.put('m');
    wr.put_int(a->asize);
    wr.put(',');
    wr.put_int(a->esize);
    for (std::int64_t s = 0; wr.ok() && s < a->asize; ++s) dutl_write(wr, dary_slot(a, s));
    return wr.ok();
}

namespace {

bool is_comp_cell(const DVAL* c) {
    return !dval_is_generic(c) && dval_get_gnrcbt(c) == BT_COMP;
}

bool fail() {
    return serial_fail(MSG_ARRAY_FORMAT);
}

// "M": the template is read into a scratch context and interned.
bool read_uninit(DvalReader& rd, MTXID mtx, DVAL* cell) {
    MtxScope scratch(MTX_OPEN());
    if (scratch.id() == MTXID_BAD) return false;
    DVAL t{};
    if (!dutl_read(rd, scratch.id(), &t)) return false;
    const DVAL* tmpl = dutl_tmpl_intern(&t);
    if (tmpl == nullptr) return false;
    dval_set(cell, BT_ARRAY, F_ABSP, mtx, tmpl);
    return true;
}

// One slot of esize cells at out.
bool read_slot(DvalReader& rd, MTXID ctx, DVAL* out, int esize) {
    if (esize == 1) {
        if (rd.peek() == 'p') return fail();  // a composite needs its body in the slot
        return dutl_read(rd, ctx, out);
    }
    if (rd.peek() != 'p') return fail();
    std::int64_t used = 0;
    if (!cpst_read_inline(rd, ctx, out, esize, &used)) return false;
    return used == esize || fail();
}

bool read_init(DvalReader& rd, MTXID mtx, DVAL* cell) {
    std::int64_t asize = 0, esize = 0;
    if (!rd.read_count(0x7FFFFFFE, &asize) || !rd.take(',') ||
        !rd.read_count(CPST_MAX_CELLS + 1, &esize)) {
        return fail();
    }
    // Slot 0 is the template; every cell of a slot takes at least one character.
    if (asize < 1 || esize < 1 || asize * esize > static_cast<std::int64_t>(rd.left())) {
        return fail();
    }
    DARY* a = dary_create(mtx, static_cast<int>(esize), static_cast<int>(asize));
    if (a == nullptr) return false;
    std::memset(
        static_cast<void*>(dary_slots(a)), 0,
        static_cast<std::size_t>(a->capacity) * static_cast<std::size_t>(esize) * sizeof(DVAL));
    MTXID ctx = mtx_open(__FILE__, __LINE__);
    if (ctx == MTXID_BAD) {
        mtx_free(mtx, a);
        return false;
    }
    mtx_set_parent(mtx, ctx);
    auto abandon = [&] {
        mtx_close(ctx);
        mtx_free(mtx, a);
        return false;
    };
    DVAL* tmpl = dary_slots(a);
    if (!read_slot(rd, ctx, tmpl, a->esize)) return abandon();
    if (is_comp_cell(tmpl) != (esize > 1)) return abandon() || fail();
    for (std::int64_t s = 1; s < asize; ++s) {
        DVAL* slot = dary_slot(a, s);
        if (!read_slot(rd, ctx, slot, a->esize)) return abandon();
        // Elements must be of the template's type, nested templates included.
        if (!dutl_same_type(tmpl, slot)) return abandon() || fail();
    }
    a->asize = static_cast<std::int32_t>(asize);
    DVAL t{};
    dval_set(&t, BT_ARRAY, F_INIT | F_ABSP, mtx, a);
    // Instantiating settles the template; the slots read keep their values.
    bool heap = false;
    for (int j = 0; j < a->esize; ++j) heap = heap || dval_is_heap_type(tmpl + j);
    if (heap) {
        a->emtx = ctx;
        a->heap = 1;
    } else {
        for (std::int64_t c = 0; c < asize * esize; ++c) {
            DVAL* d = tmpl + c;
            if (is_comp_cell(d)) dval_set_utlval(d, MTXID_BAD);
        }
        mtx_close(ctx);
    }
    *cell = t;
    dary_settle_template(cell);
    dary_init_slots(a, a->asize, a->capacity);
    return true;
}

}  // namespace

bool dary_asc2dval(DvalReader& rd, MTXID mtx, DVAL* cell) {
    char letter = *rd.p++;
    if (!serial_enter(rd, MSG_ARRAY_FORMAT)) return false;
    bool ok = letter == 'M' ? read_uninit(rd, mtx, cell) : read_init(rd, mtx, cell);
    serial_leave(rd);
    return ok;
}
