// Module pref: the product preferences for Taqen. Each key
// "pref:pref_Ccall_X" calls pref_X with the same arguments; a key that is
// not found reaches Taqen as the empty string.
#include <cstdint>
#include <string_view>

#include "base/pref.h"
#include "tqc/bindings/bindings.h"
#include "tqc/exec/ccall.h"

namespace {

std::int32_t pref_Ccall_GetType(std::string_view section, std::string_view key) {
    return pref_GetType(section, key);
}

constexpr CcallEntry kPrefTable[] = {
    {"pref:pref_Ccall_Write", ccall_bind<&pref_Write>()},
    {"pref:pref_Ccall_IsThere", ccall_bind<&pref_IsThere>()},
    {"pref:pref_Ccall_GetType", ccall_bind<&pref_Ccall_GetType>()},
    {"pref:pref_Ccall_Get", ccall_bind<&pref_Get>()},
    {"pref:pref_Ccall_GetOffset", ccall_bind<&pref_GetOffset>()},
    {"pref:pref_Ccall_GetOffsetName", ccall_bind<&pref_GetOffsetName>()},
    {"pref:pref_Ccall_GetOffsetValue", ccall_bind<&pref_GetOffsetValue>()},
    {"pref:pref_Ccall_GetInteger", ccall_bind<&pref_GetInteger>()},
    {"pref:pref_Ccall_GetBoolean", ccall_bind<&pref_GetBoolean>()},
    {"pref:pref_Ccall_Set", ccall_bind<&pref_Set>()},
    {"pref:pref_Ccall_SetInteger", ccall_bind<&pref_SetInteger>()},
    {"pref:pref_Ccall_SetBoolean", ccall_bind<&pref_SetBoolean>()},
};

}  // namespace

void bindings_register_pref() {
    ccall_add_table(kPrefTable);
}
