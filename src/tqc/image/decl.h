// The declaration flavour word of data, function and type symbols: how a
// name is passed, seen, changed and scoped.
//
//   bits 0-1 passing    1 reference, 2 value
//   bits 2-3 visibility 1 public, 2 private
//   bits 4-5 kind       1 constant, 2 variable
//   bits 6-8 scope      0 ext, 1 loc, 2 frml, 3 glob, 4 memb
//
// Values outside these name as the empty text.
#pragma once

#include <cstdint>
#include <string>

enum DeclPassing : int { DP_REFERENCE = 1, DP_VALUE = 2 };
enum DeclVisibility : int { DV_PUBLIC = 1, DV_PRIVATE = 2 };
enum DeclKind : int { DK_CONSTANT = 1, DK_VARIABLE = 2 };
// SC_EXT is an import: a stub naming something another module defines.
enum DeclScope : int { SC_EXT = 0, SC_LOC = 1, SC_FRML = 2, SC_GLOB = 3, SC_MEMB = 4 };

inline int decl_passing(std::int32_t flavor) {
    return flavor & 0x3;
}
inline int decl_visibility(std::int32_t flavor) {
    return (flavor >> 2) & 0x3;
}
inline int decl_kind(std::int32_t flavor) {
    return (flavor >> 4) & 0x3;
}
inline int decl_scope(std::int32_t flavor) {
    return (flavor >> 6) & 0x7;
}
inline std::int32_t decl_flavor(int scope, int visibility, int kind, int passing) {
    return (scope << 6) | (kind << 4) | (visibility << 2) | passing;
}
// True for what another module or a remote caller may reach: glob and public.
inline bool decl_is_exported(std::int32_t flavor) {
    return decl_scope(flavor) == SC_GLOB && decl_visibility(flavor) == DV_PUBLIC;
}

// "ext", "loc", "frml", "glob", "memb".
const char* decl_scope_name(std::int32_t flavor);
// "public", "private".
const char* decl_visibility_name(std::int32_t flavor);
// "constant", "variable".
const char* decl_kind_name(std::int32_t flavor);
// "reference", "value".
const char* decl_passing_name(std::int32_t flavor);
// Scope, visibility, kind and passing separated by blanks, the last two by
// their short names ("const", "var", "ref", "val"): "glob private const ref".
std::string decl_flavor_text(std::int32_t flavor);
