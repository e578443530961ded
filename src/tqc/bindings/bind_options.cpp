// Module options: option values kept in the preference section "Options",
// and the terminal-mode flag.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/pref.h"
#include "base/product.h"
#include "tqc/bindings/bindings.h"
#include "tqc/exec/ccall.h"

namespace {

constexpr std::string_view kSection = "Options";

std::optional<std::string> Get_option(std::string_view name) {
    return pref_Get(kSection, name);
}

// The value of an option; "" when it is not set. The second argument is
// the callers' found flag: string arguments reach a binding as read-only
// copies, so the answer is the result alone (never a write into the
// caller's text, which may be empty).
std::string Dflt_get_value(std::string_view name, std::string_view /*found*/) {
    if (!pref_IsThere(kSection, name)) return {};
    return pref_Get(kSection, name).value_or("");
}

bool Dflt_set_value(std::string_view name, const char* value) {
    return pref_Set(kSection, name, value, PREF_SAVE);
}

// Options are loaded with the preferences at start-up; there is nothing to load.
std::int32_t Dflt_load(std::string_view /*file*/) {
    return 0;
}

constexpr CcallEntry kOptionsTable[] = {
    {"options:Get_option", ccall_bind<&Get_option>()},
    {"options:Opt_set_tty_mode", ccall_bind<&prod_SetModeTty>()},
    {"options:Opt_in_tty_mode", ccall_bind<&prod_GetModeTty>()},
    {"options:Dflt_get_value", ccall_bind<&Dflt_get_value>()},
    {"options:Dflt_set_value", ccall_bind<&Dflt_set_value>()},
    {"options:Dflt_save", ccall_bind<&pref_Write>()},
    {"options:Dflt_load", ccall_bind<&Dflt_load>()},
};

}  // namespace

void bindings_register_options() {
    ccall_add_table(kOptionsTable);
}
