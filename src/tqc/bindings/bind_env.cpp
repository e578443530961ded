// Module Env: the environment for Taqen. Each key "Env:Env_Ccall_X" calls
// Env_X with the same arguments; a text the base does not find reaches
// Taqen as the empty string.
#include <cstdint>

#include "base/env.h"
#include "tqc/bindings/bindings.h"
#include "tqc/exec/ccall.h"

namespace {

std::int32_t Env_Ccall_GetOs() {
    return Env_GetOs();
}
std::int32_t Env_Ccall_GetOsSpecific() {
    return Env_GetOsSpecific();
}

constexpr CcallEntry kEnvTable[] = {
    {"Env:Env_Ccall_Unset", ccall_bind<&Env_Unset>()},
    {"Env:Env_Ccall_Set", ccall_bind<&Env_Set>()},
    {"Env:Env_Ccall_SetTraditional", ccall_bind<&Env_SetTraditional>()},
    {"Env:Env_Ccall_Get", ccall_bind<&Env_Get>()},
    {"Env:Env_Ccall_GetFirst", ccall_bind<&Env_GetFirst>()},
    {"Env:Env_Ccall_GetNext", ccall_bind<&Env_GetNext>()},
    {"Env:Env_Ccall_PrependPath", ccall_bind<&Env_PrependPath>()},
    {"Env:Env_Ccall_PostpendPath", ccall_bind<&Env_PostpendPath>()},
    {"Env:Env_Ccall_GetPathFirst", ccall_bind<&Env_GetPathFirst>()},
    {"Env:Env_Ccall_GetPathNext", ccall_bind<&Env_GetPathNext>()},
    {"Env:Env_Ccall_GetOs", ccall_bind<&Env_Ccall_GetOs>()},
    {"Env:Env_Ccall_GetOsSpecific", ccall_bind<&Env_Ccall_GetOsSpecific>()},
    {"Env:Env_Ccall_GetOsVersionMajor", ccall_bind<&Env_GetOsVersionMajor>()},
    {"Env:Env_Ccall_GetOsVersionMinor", ccall_bind<&Env_GetOsVersionMinor>()},
    {"Env:Env_Ccall_Expand", ccall_bind<&Env_Expand>()},
};

}  // namespace

void bindings_register_env() {
    ccall_add_table(kEnvTable);
}
