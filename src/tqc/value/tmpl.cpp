// The template registry: one process-wide context holding self-contained
// copies of templates, found through a hash of their text form.
#include "tqc/value/tmpl.h"

#include <string>

#include "platform/assert.h"
#include "tqc/value/cpst.h"
#include "tqc/value/dary.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"
#include "tqc/value/tabl.h"
#include "util/htbl.h"

namespace {

// Keeps one shared copy of each distinct template or template pair, so equal types lead to the
// same cells. dutl_tmpl_intern writes the templates as text, looks that up, and on a miss copies
// them through copy_template and settle. These may call it again for nested containers, so nothing
// kept in the shared key buffer survives the copying. Returned cells belong to the registry, and
// callers must not free or change them.
struct Registry {
    MTXID mtx = MTXID_BAD;
    HTBLID index = HTBLID_BAD;
    DSTR* key = nullptr;  // reusable buffer for the key being looked up
    int count = 0;
};

Registry reg;

bool open_registry() {
    if (reg.mtx != MTXID_BAD) return true;
    MTXID mtx = mtx_open(__FILE__, __LINE__);
    if (mtx == MTXID_BAD) return false;
    HTBLID index = htbl_create(mtx, HtblGrowth::Unbounded);
    DSTR* key = dstr_create(mtx);
    if (index == HTBLID_BAD || key == nullptr) {
        mtx_close(mtx);
        return false;
    }
    // Published only when every part exists, so a failed attempt leaves the registry closed and
    // the next call tries again.
    reg = Registry{mtx, index, key, 0};
    return true;
}

bool is_comp_cell(const DVAL* c) {
    return !dval_is_generic(c) && dval_get_gnrcbt(c) == BT_COMP;
}

// Makes one non-composite cell self-contained: uninitialised containers
// point at registry templates, initialised heap values own registry copies.
bool settle(DVAL* c) {
    if (!dval_is_generic(c) && !is_init(c)) {
        if (dval_get_gnrcbt(c) == BT_ARRAY) {
            // Interning the element template recurses, so an array of arrays settles its inner
            // types first.
            const DVAL* t = dutl_tmpl_intern(dary_template(c));
            if (t == nullptr) return false;
            dval_set_ptrval(c, t);
        } else if (dval_get_gnrcbt(c) == BT_TABLE) {
            const DVAL *k = nullptr, *v = nullptr;
            tabl_templates(c, &k, &v);
            const DVAL* t = dutl_tmpl_intern(k, v);
            if (t == nullptr) return false;
            dval_set_ptrval(c, t);
        }
        return true;
    }
    if (!dval_is_heap_type(c)) return true;
    DVAL copy{};
    // The copy must own its data, because the source cell's context may be closed while the
    // registry lives on.
    if (!dutl_dup(reg.mtx, c, &copy)) return false;
    *c = copy;
    return true;
}

bool copy_template(const DVAL* src, DVAL* dst) {
    if (!is_comp_cell(src)) {
        *dst = *src;
        return settle(dst);
    }
    int n = cpst_size(src);
    auto* body = static_cast<DVAL*>(mtx_alloc(reg.mtx, static_cast<std::size_t>(n) * sizeof(DVAL)));
    if (body == nullptr) return false;
    dval_copy_cells(cpst_body(src), body, static_cast<std::size_t>(n));
    // Starts at 1, leaving out the body's first cell. A nested composite cell only gets the new
    // owner, while other cells are settled one by one.
    for (int j = 1; j < n; ++j) {
        if (is_comp_cell(body + j)) {
            dval_set_utlval(body + j, reg.mtx);
        } else if (!settle(body + j)) {
            return false;
        }
    }
    // Marked ABSP because the body is a separate block. tabl_templates therefore finds the value
    // template directly after this cell, at k + 1.
    dval_set(dst, BT_COMP, F_INIT | F_ABSP, reg.mtx, body);
    return true;
}

}  // namespace

const DVAL* dutl_tmpl_intern(const DVAL* first, const DVAL* second) {
    if (!open_registry()) return nullptr;
    dstr_clear(reg.key);
    DSTR* k = dutl_dval2asc(reg.mtx, reg.key, first);
    // The second text is appended to the first, so a pair is looked up under both texts joined.
    if (k != nullptr && second != nullptr) k = dutl_dval2asc(reg.mtx, k, second);
    if (k == nullptr) return nullptr;
    // Writing may have replaced the buffer, so the registry keeps the pointer that came back.
    reg.key = k;
    HtblWord found = 0;
    if (htbl_find(reg.index, dstr_text(k), &found)) return reinterpret_cast<const DVAL*>(found);
    // Copying may intern nested templates, which reuses the key buffer.
    std::string key(dstr_view(k));
    // Two cells are allocated even for a single template; the second then stays void.
    auto* cells = static_cast<DVAL*>(mtx_alloc(reg.mtx, 2 * sizeof(DVAL)));
    if (cells == nullptr) return nullptr;
    cells[0] = DVAL{};
    cells[1] = DVAL{};
    dval_set(&cells[1], BT_VOID, 0, MTXID_BAD, 0);
    // The entry is added to the index only after both copies succeed, so a lookup never finds a
    // half-built template.
    if (!copy_template(first, &cells[0]) ||
        (second != nullptr && !copy_template(second, &cells[1])) ||
        !htbl_put(reg.index, key.c_str(), reinterpret_cast<HtblWord>(cells))) {
        return nullptr;
    }
    reg.count += 1;
    return cells;
}

// Opens the registry on first use; the result is MTXID_BAD if that fails.
MTXID dutl_tmpl_mtx() {
    open_registry();
    return reg.mtx;
}

// Counts distinct entries, nested ones included; a repeated request adds nothing.
int dutl_tmpl_count() {
    return reg.count;
}
