// Module RPath: paths of other hosts for Taqen. Each key
// "RPath:RPath_Ccall_X" calls RPath_X; the first argument is the path style
// (1 Windows, anything else Unix). A text the base does not find reaches
// Taqen as the empty string.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/rpath.h"
#include "tqc/bindings/bindings.h"
#include "tqc/exec/ccall.h"

namespace {

using std::int32_t;
using std::string_view;

RPathStyle style_of(int32_t style) {
    return style == static_cast<int32_t>(RPathStyle::Windows) ? RPathStyle::Windows
                                                              : RPathStyle::Unix;
}

// The tests and transformations of one argument list, style first.
template <auto Fn>
auto on_path(int32_t style, string_view path) {
    return Fn(style_of(style), path);
}
template <auto Fn>
auto on_paths(int32_t style, string_view a, string_view b) {
    return Fn(style_of(style), a, b);
}

constexpr CcallEntry kRPathTable[] = {
    {"RPath:RPath_Ccall_IsUNC", ccall_bind<&on_path<&RPath_IsUNC>>()},
    {"RPath:RPath_Ccall_IsRoot", ccall_bind<&on_path<&RPath_IsRoot>>()},
    {"RPath:RPath_Ccall_IsAbsolute", ccall_bind<&on_path<&RPath_IsAbsolute>>()},
    {"RPath:RPath_Ccall_IsSeparated", ccall_bind<&on_path<&RPath_IsSeparated>>()},
    {"RPath:RPath_Ccall_IsEquivalent", ccall_bind<&on_paths<&RPath_IsEquivalent>>()},
    {"RPath:RPath_Ccall_IsSubpath", ccall_bind<&on_paths<&RPath_IsSubpath>>()},
    {"RPath:RPath_Ccall_GetNameLast", ccall_bind<&on_path<&RPath_GetNameLast>>()},
    {"RPath:RPath_Ccall_AddName", ccall_bind<&on_paths<&RPath_AddName>>()},
    {"RPath:RPath_Ccall_RemoveNameFirst", ccall_bind<&on_path<&RPath_RemoveNameFirst>>()},
    {"RPath:RPath_Ccall_RemoveNameLast", ccall_bind<&on_path<&RPath_RemoveNameLast>>()},
    {"RPath:RPath_Ccall_GetSubpath", ccall_bind<&on_paths<&RPath_GetSubpath>>()},
};

}  // namespace

void bindings_register_rpath() {
    ccall_add_table(kRPathTable);
}
