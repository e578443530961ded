// Value cells in file form.
#include "tqc/image/dval_file.h"

#include "platform/assert.h"
#include "tqc/image/bytes.h"

// Converts value cells between twelve big-endian file bytes and their memory form, one field at a
// time.
void oimg_cell_decode(const std::uint8_t* file, DVAL* cell) {
    cell->type = be32_get(file);
    std::int32_t utlval = be32_geti(file + 4);
    cell->utlval = utlval < 0 ? MTXID_BAD : utlval;
    // Clears the whole of ptrval first, since the next store fills just 32 bits and would leave
    // stale bytes beside them.
    cell->ptrval.word = 0;
    cell->ptrval.ival = be32_geti(file + 8);
}

void oimg_cell_encode(const DVAL* cell, std::uint8_t* file) {
    KIV_ASSERT(!is_absp(cell) || cell->ptrval.ptr == nullptr);
    be32_put(file, cell->type);
    be32_put(file + 4, static_cast<std::uint32_t>(cell->utlval));
    be32_put(file + 8, cell->ptrval.uval);
}
