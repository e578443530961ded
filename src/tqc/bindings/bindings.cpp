// The master list of the base library's C-call tables.
#include "tqc/bindings/bindings.h"

namespace {

using RegisterFn = void (*)();

// One line per module, in the order the bridge searches them: tqcio,
// tqclib (process control, directory scan, library services), clib, emi,
// rfc, unix, options, FileSys, Path, RPath, Env, Net, pref, prod, res,
// dbutils.
constexpr RegisterFn kModules[] = {
    bindings_register_tqcio,      bindings_register_tqclib_proc, bindings_register_tqclib_dirscan,
    bindings_register_tqclib_svc, bindings_register_clib,        bindings_register_emi,
    bindings_register_unix,       bindings_register_options,     bindings_register_filesys,
    bindings_register_path,       bindings_register_rpath,       bindings_register_env,
    bindings_register_pref,       bindings_register_prod,
};

}  // namespace

void bindings_register_base() {
    static const bool done = [] {
        for (RegisterFn fn : kModules) fn();
        return true;
    }();
    (void)done;
}
