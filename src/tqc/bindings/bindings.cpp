// The master list of the base library's C-call tables.
#include "tqc/bindings/bindings.h"

namespace {

using RegisterFn = void (*)();

// One line per module, in the order the bridge searches them: tqcio,
// tqclib (process control, directory scan, library services), clib, emi,
// rfc, unix, options, FileSys, Path, RPath, Env, Net, pref, prod, res,
// dbutils.
constexpr RegisterFn kModules[] = {
    tqcio_register,
    tqclib_proc_register,
    tqclib_dirscan_register,
    tqclib_svc_register,
    clib_register,
    emi_register,
    unix_register,
    options_register,
    filesys_register,
    path_register,
    rpath_register,
    env_register,
    pref_register,
    prod_register,
};

}  // namespace

void bindings_register_base() {
    static const bool done = [] {
        for (RegisterFn fn : kModules) fn();
        return true;
    }();
    (void)done;
}
