// Names of the declaration flavour fields.
#include "tqc/image/decl.h"

#include <array>
#include <cstddef>

namespace {

// Turns a decoded field into its name by table index. Scopes 5 to 7 and the two-bit value 3 lie
// past their tables and give the empty text, not a null pointer, so results can be appended
// unchecked.
template <std::size_t N>
const char* pick(const std::array<const char*, N>& names, int value) {
    return value >= 0 && static_cast<std::size_t>(value) < N
               ? names[static_cast<std::size_t>(value)]
               : "";
}

// Order must follow DeclScope; 0 is a real scope here, while the other tables keep entry 0 blank.
constexpr std::array<const char*, 5> kScope = {"ext", "loc", "frml", "glob", "memb"};
constexpr std::array<const char*, 3> kVisibility = {"", "public", "private"};
constexpr std::array<const char*, 3> kKindLong = {"", "constant", "variable"};
constexpr std::array<const char*, 3> kKindShort = {"", "const", "var"};
constexpr std::array<const char*, 3> kPassingLong = {"", "reference", "value"};
constexpr std::array<const char*, 3> kPassingShort = {"", "ref", "val"};

}  // namespace

const char* decl_scope_name(std::int32_t flavor) {
    return pick(kScope, decl_scope(flavor));
}
const char* decl_visibility_name(std::int32_t flavor) {
    return pick(kVisibility, decl_visibility(flavor));
}
const char* decl_kind_name(std::int32_t flavor) {
    return pick(kKindLong, decl_kind(flavor));
}
const char* decl_passing_name(std::int32_t flavor) {
    return pick(kPassingLong, decl_passing(flavor));
}

// Blanks are added even around empty names, so flavour 0 gives "ext" and three blanks; 217 (192 +
// 16 + 8 + 1) gives "glob private const ref".
std::string decl_flavor_text(std::int32_t flavor) {
    std::string text = decl_scope_name(flavor);
    text += ' ';
    text += decl_visibility_name(flavor);
    text += ' ';
    text += pick(kKindShort, decl_kind(flavor));
    text += ' ';
    text += pick(kPassingShort, decl_passing(flavor));
    return text;
}
