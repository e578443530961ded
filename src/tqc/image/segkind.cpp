// The segment kinds: one row per segment id, naming the element's sizes in a
// file and in memory and the codec that converts between them.
#include <array>

#include "platform/assert.h"
#include "tqc/image/dval_file.h"
#include "tqc/image/inst.h"
#include "tqc/image/oseg.h"
#include "tqc/image/symbols.h"

namespace {

// Adapts a typed codec pair to the table's untyped signature.
template <class T, void (*Ntoh)(const std::uint8_t*, T*), void (*Hton)(const T*, std::uint8_t*)>
constexpr OsegKind kind(const char* name, int file_size) {
    return OsegKind{
        name, file_size, static_cast<int>(sizeof(T)),
        [](const std::uint8_t* file, void* mem) { Ntoh(file, static_cast<T*>(mem)); },
        [](const void* mem, std::uint8_t* file) { Hton(static_cast<const T*>(mem), file); }};
}

void name_ntoh(const std::uint8_t* file, char* c) {
    *c = static_cast<char>(*file);
}
void name_hton(const char* c, std::uint8_t* file) {
    *file = static_cast<std::uint8_t>(*c);
}

const std::array<OsegKind, OSID_MAX + 1> kKinds = {
    OsegKind{"", 0, 0, nullptr, nullptr},
    kind<MSYM, msym_ntoh, msym_hton>("MSYM", 20),
    kind<DSYM, dsym_ntoh, dsym_hton>("DSYM", 16),
    kind<FSYM, fsym_ntoh, fsym_hton>("FSYM", 24),
    kind<TSYM, tsym_ntoh, tsym_hton>("TSYM", 12),
    kind<TSPC, tspc_ntoh, tspc_hton>("TSPC", 16),
    kind<char, name_ntoh, name_hton>("NAMES", 1),
    kind<ILST, ilst_ntoh, ilst_hton>("ILST", 4),
    kind<DVAL, oimg_cell_decode, oimg_cell_encode>("DVAL", 12),
    kind<INST, inst_ntoh, inst_hton>("INST", INST_FILE_SIZE),
    kind<LINK, link_ntoh, link_hton>("LINK", 36),
    kind<SREF, sref_ntoh, sref_hton>("SREF", 12),
};

}  // namespace

const OsegKind& oseg_kind(int segid) {
    KIV_ASSERT(oseg_valid_id(segid));
    return kKinds[static_cast<std::size_t>(segid)];
}
