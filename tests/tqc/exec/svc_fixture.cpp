// Fixtures of the services around the executor core.
#include "svc_fixture.h"

#include <cstring>

#include "tqc/image/olib.h"

namespace svc {

namespace {

// Returns the index of the new element. Nothing checks that T is the element type of segment
// segid, so the caller has to pair them correctly.
template <class T>
OSEGINX append(OIMG* img, int segid, const T& elem) {
    return oseg_append(oimg_get_segment(img, segid), &elem, 1);
}

// Copies the terminating zero as well, since names are read back as C strings, and returns the
// element number of the first character. Equal texts are not shared: each call appends another
// copy.
std::int32_t add_name(OIMG* img, const char* text) {
    OSEG* names = oimg_get_segment(img, OSID_NAMES);
    OSEGINX at = oseg_append(names, text, static_cast<int>(std::strlen(text) + 1));
    return oseg_inx2elmt(at);
}

}  // namespace

void Patch::apply(OIMG* img) const {
    OSEG* links = oimg_get_segment(img, OSID_LINK);
    for (OSEGINX l : cfuncs_) oseg_data<LINK>(links)[oseg_inx2elmt(l)].linktype = LT_CFUNC;
    for (const auto& [fn, ps] : params_) {
        // The entries of one function must follow each other in ILST, closed by OSEGINX_BAD. Two
        // parameters give entries n, n+1 and the end mark at n+2, with first = n; with no
        // parameters, first is the end mark itself.
        OSEGINX first = -1;
        for (const Param& p : ps) {
            OSEGINX cell = append(img, OSID_DVAL, p.tmpl);
            OSEGINX tspec = append(img, OSID_TSPC, TSPC{1, add_name(img, "t"), -1, cell});
            DSYM d{decl_flavor(SC_FRML, DV_PUBLIC, DK_VARIABLE, DP_VALUE), add_name(img, p.name),
                   tspec, 0};
            OSEGINX dsym = append(img, OSID_DSYM, d);
            OSEGINX entry = append(img, OSID_ILST, ILST{dsym});
            if (first < 0) first = entry;
        }
        OSEGINX end = append(img, OSID_ILST, ILST{OSEGINX_BAD});
        if (first < 0) first = end;
        OSEG* fsym = oimg_get_segment(img, OSID_FSYM);
        OSEG* names = oimg_get_segment(img, OSID_NAMES);
        auto* f = const_cast<FSYM*>(fsym_find_byname(fsym, names, fn.c_str(), true));
        // A function name the image does not have is passed over without an error.
        if (f != nullptr) f->flst = first;
    }
}

int load(xtest::ModBuilder& b, const Patch& patch) {
    // One context for the images of all calls, never closed here, because the modules stay in the
    // shared object set after load returns.
    static MTXID images = MTX_OPEN();
    xtest::objset();
    OIMG* img = b.build(images);
    patch.apply(img);
    if (!omgr_add_module(xtest::objset(), img, nullptr, nullptr, 0, false)) return -1;
    return omgr_find_module(xtest::objset(), b.name().c_str());
}

bool write_object(xtest::ModBuilder& b, const Patch& patch, const std::string& path) {
    // The image is needed only until it is written, so its context closes on return.
    MtxScope mtx(MTX_OPEN());
    OIMG* img = b.build(mtx.id());
    patch.apply(img);
    return olib_write(img, path.c_str());
}

}  // namespace svc
