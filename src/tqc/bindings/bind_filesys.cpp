// Module FileSys: secure files and directories for Taqen, forwarded to the
// file-security services unchanged.
#include <cstdint>

#include "base/filesys.h"
#include "base/security.h"
#include "tqc/bindings/bindings.h"
#include "tqc/exec/ccall.h"

namespace {

constexpr CcallEntry kFileSysTable[] = {
    {"FileSys:Fs_MakeDirSecure", ccall_bind<&FileSys_MakeDirSecure>()},
    {"FileSys:Fs_MakeFileSecure", ccall_bind<&FileSys_MakeFileSecure>()},
    {"FileSys:Fs_MakeUnsecure", ccall_bind<&FileSys_MakeUnsecure>()},
    {"FileSys:Fs_IsDirSecure", ccall_bind<&FileSys_IsDirSecure>()},
    {"FileSys:Fs_IsFileSecure", ccall_bind<&FileSys_IsFileSecure>()},
    {"FileSys:Fs_mksecuredir", ccall_bind<&FileSys_MakeSecureDir>()},
    {"FileSys:Fs_IsNTFS", ccall_bind<&winutil_IsNTFS>()},
};

}  // namespace

void bindings_register_filesys() {
    ccall_add_table(kFileSysTable);
}
