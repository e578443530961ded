// Module Path: local paths for Taqen. Each key "Path:Path_Ccall_X" calls
// Path_X with the same arguments; texts the base answers with nullopt reach
// Taqen as the empty string, times as 32-bit seconds.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/path.h"
#include "tqc/bindings/bindings.h"
#include "tqc/exec/ccall.h"

namespace {

using std::int32_t;
using std::string_view;

int32_t Path_Ccall_Create(string_view path, int32_t mode) {
    return Path_Create(path, static_cast<mode_t>(mode) & 07777);
}
int32_t Path_Ccall_Delete(string_view path, int32_t force) {
    return Path_Delete(path, force != 0);
}
int32_t Path_Ccall_GetType(string_view path) {
    return static_cast<int32_t>(Path_GetType(path));
}
int32_t Path_Ccall_GetTypeL(string_view path) {
    return static_cast<int32_t>(Path_GetTypeL(path));
}
std::string Path_Ccall_GetSeparator() {
    return std::string(Path_GetSeparator());
}
std::string Path_Ccall_GetNull() {
    return std::string(Path_GetNull());
}
int32_t Path_Ccall_SetTime(string_view path, int32_t atime, int32_t mtime) {
    return Path_SetTime(path, atime, mtime);
}
int32_t Path_Ccall_SetTimeAccess(string_view path, int32_t atime) {
    return Path_SetTimeAccess(path, atime);
}
int32_t Path_Ccall_SetTimeModify(string_view path, int32_t mtime) {
    return Path_SetTimeModify(path, mtime);
}
int32_t Path_Ccall_GetCaseMode() {
    return static_cast<int32_t>(Path_GetCaseMode());
}
int32_t Path_Ccall_SetCaseMode(int32_t mode) {
    return Path_SetCaseMode(static_cast<CaseFold>(mode));
}

constexpr CcallEntry kPathTable[] = {
    {"Path:Path_Ccall_Create", ccall_bind<&Path_Ccall_Create>()},
    {"Path:Path_Ccall_Delete", ccall_bind<&Path_Ccall_Delete>()},
    {"Path:Path_Ccall_Destroy", ccall_bind<&Path_Destroy>()},
    {"Path:Path_Ccall_IsIdentical", ccall_bind<&Path_IsIdentical>()},
    {"Path:Path_Ccall_IsEquivalent", ccall_bind<&Path_IsEquivalent>()},
    {"Path:Path_Ccall_IsThere", ccall_bind<&Path_IsThere>()},
    {"Path:Path_Ccall_GetType", ccall_bind<&Path_Ccall_GetType>()},
    {"Path:Path_Ccall_GetTypeL", ccall_bind<&Path_Ccall_GetTypeL>()},
    {"Path:Path_Ccall_IsAbsolute", ccall_bind<&Path_IsAbsolute>()},
    {"Path:Path_Ccall_IsUNC", ccall_bind<&Path_IsUNC>()},
    {"Path:Path_Ccall_IsRoot", ccall_bind<&Path_IsRoot>()},
    {"Path:Path_Ccall_IsFile", ccall_bind<&Path_IsFile>()},
    {"Path:Path_Ccall_IsDir", ccall_bind<&Path_IsDir>()},
    {"Path:Path_Ccall_IsLink", ccall_bind<&Path_IsLink>()},
    {"Path:Path_Ccall_IsSubpath", ccall_bind<&Path_IsSubpath>()},
    {"Path:Path_Ccall_IsReadable", ccall_bind<&Path_IsReadable>()},
    {"Path:Path_Ccall_IsWritable", ccall_bind<&Path_IsWritable>()},
    {"Path:Path_Ccall_IsExecutable", ccall_bind<&Path_IsExecutable>()},
    {"Path:Path_Ccall_GetSeparator", ccall_bind<&Path_Ccall_GetSeparator>()},
    {"Path:Path_Ccall_GetTimeAccess", ccall_bind<&Path_GetTimeAccess>()},
    {"Path:Path_Ccall_GetTimeModify", ccall_bind<&Path_GetTimeModify>()},
    {"Path:Path_Ccall_GetTimeCreate", ccall_bind<&Path_GetTimeCreate>()},
    {"Path:Path_Ccall_GetOwner", ccall_bind<&Path_GetOwner>()},
    {"Path:Path_Ccall_GetCurrent", ccall_bind<&Path_GetCurrent>()},
    {"Path:Path_Ccall_IsSeparated", ccall_bind<&Path_IsSeparated>()},
    {"Path:Path_Ccall_IsHidden", ccall_bind<&Path_IsHidden>()},
    {"Path:Path_Ccall_Normalize", ccall_bind<&Path_Normalize>()},
    {"Path:Path_Ccall_MakeLcd", ccall_bind<&Path_MakeLcd>()},
    {"Path:Path_Ccall_MakeAbsolute", ccall_bind<&Path_MakeAbsolute>()},
    {"Path:Path_Ccall_MakeHidden", ccall_bind<&Path_MakeHidden>()},
    {"Path:Path_Ccall_RemoveNameLast", ccall_bind<&Path_RemoveNameLast>()},
    {"Path:Path_Ccall_RemoveNameFirst", ccall_bind<&Path_RemoveNameFirst>()},
    {"Path:Path_Ccall_AddName", ccall_bind<&Path_AddName>()},
    {"Path:Path_Ccall_GetNameLast", ccall_bind<&Path_GetNameLast>()},
    {"Path:Path_Ccall_GetNameFirst", ccall_bind<&Path_GetNameFirst>()},
    {"Path:Path_Ccall_GetSubpath", ccall_bind<&Path_GetSubpath>()},
    {"Path:Path_Ccall_SetTime", ccall_bind<&Path_Ccall_SetTime>()},
    {"Path:Path_Ccall_SetTimeAccess", ccall_bind<&Path_Ccall_SetTimeAccess>()},
    {"Path:Path_Ccall_SetTimeModify", ccall_bind<&Path_Ccall_SetTimeModify>()},
    {"Path:Path_Ccall_GetHome", ccall_bind<&Path_GetHome>()},
    {"Path:Path_Ccall_GetTemp", ccall_bind<&Path_GetTemp>()},
    {"Path:Path_Ccall_MakeUnique", ccall_bind<&Path_MakeUnique>()},
    {"Path:Path_Ccall_GetTempUnique", ccall_bind<&Path_GetTempUnique>()},
    {"Path:Path_Ccall_GetTempUniquePrefix", ccall_bind<&Path_GetTempUniquePrefix>()},
    {"Path:Path_Ccall_Expand", ccall_bind<&Path_Expand>()},
    {"Path:Path_Ccall_PushCurrent", ccall_bind<&Path_PushCurrent>()},
    {"Path:Path_Ccall_PopCurrent", ccall_bind<&Path_PopCurrent>()},
    {"Path:Path_Ccall_Pop", ccall_bind<&Path_Pop>()},
    {"Path:Path_Ccall_SaveCurrent", ccall_bind<&Path_SaveCurrent>()},
    {"Path:Path_Ccall_RestoreCurrent", ccall_bind<&Path_RestoreCurrent>()},
    {"Path:Path_Ccall_Free", ccall_bind<&Path_Free>()},
    {"Path:Path_Ccall_GetAlternate", ccall_bind<&Path_GetAlternate>()},
    {"Path:Path_Ccall_GetNull", ccall_bind<&Path_Ccall_GetNull>()},
    {"Path:Path_Ccall_GetCaseMode", ccall_bind<&Path_Ccall_GetCaseMode>()},
    {"Path:Path_Ccall_SetCaseMode", ccall_bind<&Path_Ccall_SetCaseMode>()},
};

}  // namespace

void bindings_register_path() {
    ccall_add_table(kPathTable);
}
