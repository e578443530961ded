// Test fixtures of the executor.
#include "xtest.h"

#include "tqc/value/dutl.h"

namespace xtest {

OSET* objset() {
    // The initializer runs once per process, so modules loaded by one test remain for the next
    // ones and the executor is given the set a single time.
    static OSET* oset = [] {
        OSET* o = omgr_create(MTXID_BAD);
        exec_set_objset(o);
        return o;
    }();
    return oset;
}

int load(ModBuilder& b) {
    // Static and not closed here, because the object set keeps the images after the test that
    // loaded them has ended.
    static MTXID images = MTX_OPEN();
    OIMG* img = b.build(images);
    // A test may reuse a name: the new module replaces the old one.
    int old = omgr_find_module(objset(), b.name().c_str());
    if (old >= 0) omgr_remove_module(objset(), old);
    if (!omgr_add_module(objset(), img, nullptr, nullptr, 0, false)) return -1;
    return omgr_find_module(objset(), b.name().c_str());
}

bool call(int modid, const char* fn, std::initializer_list<DVAL> args, DVAL* result,
          MTXID result_mtx) {
    OSET* oset = objset();
    if (!omgr_valid_module(oset, modid)) return false;
    OSEG* fsym = omgr_get_segment(oset, modid, OSID_FSYM);
    OSEG* names = omgr_get_segment(oset, modid, OSID_NAMES);
    if (fsym == nullptr || names == nullptr) return false;
    const FSYM* f = fsym_find_byname(fsym, names, fn, true);
    if (f == nullptr) return false;
    MtxScope work(MTX_OPEN());
    XSTK* xstk = xstk_create(work.id());
    XCON* base = exec_create(work.id(), modid, xstk);
    for (const DVAL& a : args) xstk_push(xstk, &a, 1);
    // A hand-made call instruction plays the caller: FCALL when a result is wanted, PFCALL
    // otherwise. The count is cast to 8 bits, so at most 255 arguments fit, and inst must stay
    // alive while exec_call runs from it.
    INST inst{static_cast<std::uint8_t>(result != nullptr ? OP_FCALL : OP_PFCALL),
              static_cast<std::uint8_t>(args.size()), SEG, 0, f->inst};
    exec_set_pc(base, &inst);
    bool ok = exec_call(base, false);
    if (ok && result != nullptr) {
        // The returned cell may be a pointer, so it is followed first; the copy into result_mtx
        // has to happen before the stack is freed.
        DVAL* top = exec_deref(base, xstk_top(xstk));
        if (top == nullptr || !dutl_dup(result_mtx, top, result)) ok = false;
    }
    xstk_free(xstk);
    return ok;
}

std::vector<int> messages() {
    std::vector<int> out;
    while (!emi_empty(0)) out.push_back(emi_pop(0));
    return out;
}

DVAL str(MTXID mtx, const char* text) {
    DVAL d{};
    dstr_new_value(mtx, &d, text);
    return d;
}

}  // namespace xtest
