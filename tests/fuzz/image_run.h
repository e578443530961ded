// Loads arbitrary bytes as an object library through the module manager and
// runs what loads: every public function of every module, with no arguments
// and with a few of the shapes a caller passes, checked and unchecked. A
// damaged image may fail to load, or fail when it runs, with a message; it
// must never end the process, read outside its cells or overflow.
//
// Shared by the fuzz harness and the test that replays its corpus. Fuzz
// builds bound every run (exec_fuzz_budget), so that a damaged jump that
// loops ends too; elsewhere the replaying test bounds each input by time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emi/emi.h"
#include "tqc/exec/embed.h"
#include "tqc/exec/modmgr.h"
#include "tqc/exec/xcon.h"
#include "tqc/image/decl.h"
#include "tqc/image/mfil.h"
#include "tqc/image/symbols.h"

namespace image_run {

inline constexpr const char* kInput = "$_754_$:fuzz:run";

inline OSET* objset() {
    static OSET* oset = [] {
        OSET* o = exec_objset_or_null();
        if (o == nullptr) {
            o = omgr_create(MTXID_BAD);
            exec_set_objset(o);
        }
        interp_init();
        return o;
    }();
    return oset;
}

// The public functions of a module, read through the manager, so that the
// symbol segments are checked as a running program meets them.
inline std::vector<std::string> public_functions(OSET* oset, int id) {
    std::vector<std::string> out;
    OSEG* fsym = omgr_get_segment(oset, id, OSID_FSYM);
    OSEG* names = fsym != nullptr ? omgr_get_segment(oset, id, OSID_NAMES) : nullptr;
    if (names == nullptr) return out;
    for (int i = 0; i < fsym->numused && out.size() < 8; i++) {
        const FSYM& f = oseg_data<FSYM>(fsym)[i];
        const char* name = names_get(names, f.name);
        if (decl_is_exported(f.flavor) && f.inst != OSEGINX_BAD && name != nullptr)
            out.push_back(name);
    }
    return out;
}

enum class Args { None, IntText, Float };

inline void budget() {
#ifdef KIV_FUZZ_BUILD
    exec_fuzz_budget(20000);
#endif
}

inline void run(OSET* oset, int id, const std::string& fn, Args shape, bool check) {
    MtxScope ctx(MTX_OPEN());
    TQCARGS* args = interp_args_create(ctx.id());
    if (args == nullptr) return;
    if (shape == Args::IntText) {
        interp_args_add_int(args, 7);
        interp_args_add_string(args, "ab");
    } else if (shape == Args::Float) {
        interp_args_add_float(args, -1.5);
    }
    DVAL result{};
    budget();
    interp_call(ctx.id(), oset, id, nullptr, fn.c_str(), args, check, &result);
    budget();
    interp_call(ctx.id(), oset, id, nullptr, fn.c_str(), args, check, nullptr);
    interp_args_destroy(args);
    emi_clear(0);
}

// One input: loaded, run, and every module it added removed again.
inline void run_bytes(const std::uint8_t* data, std::size_t size) {
    OSET* oset = objset();
    mfil_put(kInput, data, size);
    if (omgr_load_library(oset, kInput)) {
        std::vector<int> ids;
        for (const std::string& m : omgr_list_modules(oset)) {
            int id = omgr_find_module(oset, m.c_str());
            const char* lib = omgr_module_libpath(oset, id);
            if (lib != nullptr && std::string(lib) == kInput) ids.push_back(id);
        }
        for (int id : ids)
            for (const std::string& fn : public_functions(oset, id))
                for (Args shape : {Args::None, Args::IntText, Args::Float}) {
                    run(oset, id, fn, shape, true);
                    run(oset, id, fn, shape, false);
                }
        for (int id : ids) {
            interp_forget_module(omgr_module_name(oset, id));
            omgr_remove_module(oset, id);
        }
    }
    emi_clear(0);
}

}  // namespace image_run
