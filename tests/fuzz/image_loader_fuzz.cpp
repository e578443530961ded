// Feeds arbitrary bytes to the library and image readers, the way the module
// loader meets them: as a library whose members are read lazily, segment by
// segment, and as a bare image read whole. Whatever loads must also dump,
// look up and write back, and what is written must read back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "emi/emi.h"
#include "tqc/image/inst.h"
#include "tqc/image/mfil.h"
#include "tqc/image/oimg.h"
#include "tqc/image/olib.h"
#include "tqc/image/symbols.h"
#include "tqc/image/verify.h"

namespace {

constexpr const char* kInput = "$_754_$:fuzz:input";
constexpr const char* kCopy = "$_754_$:fuzz:copy";

std::string bytes_of(const char* name) {
    MFIL* s = mfil_open(name, "r");
    const std::uint8_t* block = mfil_export(s);
    std::uint32_t n = (std::uint32_t{block[0]} << 24) | (std::uint32_t{block[1]} << 16) |
                      (std::uint32_t{block[2]} << 8) | block[3];
    std::string bytes(reinterpret_cast<const char*>(block + 4), n);
    mfil_close(s);
    return bytes;
}

// Uses a loaded image as the executor and the tools would.
void exercise(OIMG* img) {
    OSEG* names = oimg_get_segment(img, OSID_NAMES);
    OSEG* fsym = oimg_get_segment(img, OSID_FSYM);
    OSEG* ilst = oimg_get_segment(img, OSID_ILST);
    if (fsym != nullptr && names != nullptr) {
        fsym_find_byname(fsym, names, "main", true);
        fsym_dump(fsym, names);
        if (ilst != nullptr)
            for (int i = 0; i < fsym->numused; i++) ilst_list(ilst, oseg_data<FSYM>(fsym)[i].flst);
    }
    if (OSEG* s = oimg_get_segment(img, OSID_SREF)) sref_find_byinstoff(s, 3);
    if (OSEG* s = oimg_get_segment(img, OSID_INST)) inst_dump_segment(s);
    if (OSEG* s = oimg_get_segment(img, OSID_LINK)) link_dump(s);
    if (ilst != nullptr) ilst_dump(ilst);
}

// A whole image written and read again gives the same bytes again.
void round_trip(MTXID mtx, OIMG* img) {
    MFIL* w = mfil_open(kCopy, "w");
    bool written = oimg_write(img, w);
    mfil_close(w);
    if (!written) __builtin_trap();
    std::string first = bytes_of(kCopy);
    MFIL* r = mfil_open(kCopy, "r");
    OIMG* again = Oimg_read(mtx, r, true);
    mfil_close(r);
    if (again == nullptr) __builtin_trap();
    w = mfil_open(kCopy, "w");
    oimg_write(again, w);
    mfil_close(w);
    if (bytes_of(kCopy) != first) __builtin_trap();
}

void as_library(MTXID mtx) {
    OLIB* lib = olib_open(mtx, kInput);
    if (lib == nullptr) return;
    MfilIdentity identity = olib_identity(lib);
    OlibMember m{};
    while (olib_next(lib, &m) == OlibNext::Member) {
        OIMG* img = Oimg_read(mtx, m.stream, false, &identity);
        if (img == nullptr) continue;
        for (int id = OSID_MAX; id >= OSID_MIN; id--) Oimg_readseg(mtx, img, m.stream, id);
        exercise(img);
    }
}

void as_image(MTXID mtx) {
    MFIL* s = mfil_open(kInput, "r");
    OIMG* img = Oimg_read(mtx, s, true);
    mfil_close(s);
    if (img == nullptr) return;
    if (!oimg_verify(img)) __builtin_trap();
    exercise(img);
    round_trip(mtx, img);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mfil_put(kInput, data, size);
    MtxScope ctx(MTX_OPEN());
    as_library(ctx.id());
    as_image(ctx.id());
    emi_clear(0);
    return 0;
}
