// Module prod: product installation data for Taqen. Each key
// "prod:prod_Ccall_X" calls prod_X; a text that is not there reaches Taqen
// as the empty string.
#include <cstdint>
#include <string>

#include "base/product.h"
#include "tqc/bindings/bindings.h"
#include "tqc/exec/ccall.h"

namespace {

// The argument is the callers' and names nothing: there is one build number.
std::string prod_Ccall_GetBuildnum(std::int32_t) {
    return prod_GetBuildnum();
}

constexpr CcallEntry kProdTable[] = {
    {"prod:prod_Ccall_GetHome", ccall_bind<&prod_GetHome>()},
    {"prod:prod_Ccall_GetModeTty", ccall_bind<&prod_GetModeTty>()},
    {"prod:prod_Ccall_SetModeTty", ccall_bind<&prod_SetModeTty>()},
    {"prod:prod_Ccall_GetVersion", ccall_bind<&prod_GetVersion>()},
    {"prod:prod_Ccall_GetProductName", ccall_bind<&prod_GetProductName>()},
    {"prod:prod_Ccall_GetBuildnum", ccall_bind<&prod_Ccall_GetBuildnum>()},
    {"prod:prod_Ccall_GetReleaseInfoForPrint", ccall_bind<&prod_GetReleaseInfoForPrint>()},
    {"prod:prod_Ccall_GetCopyrightInfoForPrint", ccall_bind<&prod_GetCopyrightInfoForPrint>()},
    {"prod:prod_Ccall_GetRestrictedInfoForPrint", ccall_bind<&prod_GetRestrictedInfoForPrint>()},
};

}  // namespace

void bindings_register_prod() {
    ccall_add_table(kProdTable);
}
