// Paths of another host, split and joined by that host's syntax; nothing
// here touches the file system. Windows style: "\" or "/" separate, "X:"
// names a drive (only in texts longer than two characters), and two leading
// separators begin a network root "\\host\share". Unix style: "/" only.
//
// Operations that find a place return the tail of the caller's text from
// there (a view into it) or nullopt; the others return new texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The syntax of a path; any value other than Windows means Unix.
enum class RPathStyle : int { Windows = 1, Unix = 2 };

bool RPath_IsSeparator(RPathStyle style, char c);
// Windows style: the first two characters are separators.
bool RPath_IsUNC(RPathStyle style, std::string_view path);
// Windows style: a network root, or a separator first after an optional
// "X:"; Unix style: a separator first.
bool RPath_IsAbsolute(RPathStyle style, std::string_view path);
// Absolute, with a complete root and no name after it.
bool RPath_IsRoot(RPathStyle style, std::string_view path);

// The first name after the root (of a relative text, its first name);
// nullopt when there is none or a network root lacks its host or share.
std::optional<std::string_view> RPath_SkipRoot(RPathStyle style, std::string_view path);
// The next separator / the first non-separator; nullopt when the text ends first.
std::optional<std::string_view> RPath_FindSeparator(RPathStyle style, std::string_view path);
std::optional<std::string_view> RPath_SkipSeparators(RPathStyle style, std::string_view path);
// The last name, trailing separators included; nullopt when there is no name.
std::optional<std::string_view> RPath_FindNameLast(RPathStyle style, std::string_view path);
// The last name without trailing separators; nullopt when there is none.
std::optional<std::string> RPath_GetNameLast(RPathStyle style, std::string_view path);
// Scanning back from path[offset] (the last character when beyond the end)
// to the start: the first character that is not a separator; nullopt when none.
std::optional<std::string_view> RPath_FindLastNonSeparator(RPathStyle style, std::string_view path,
                                                           std::size_t offset);

// path, the style's separator unless path is empty or ends with one (or,
// Windows style, with ":"), and name; nullopt when name is absolute.
std::optional<std::string> RPath_AddName(RPathStyle style, std::string_view path,
                                         std::string_view name);
// The path without its first name after the root and the separators after
// that name; nullopt when there is no name.
std::optional<std::string> RPath_RemoveNameFirst(RPathStyle style, std::string_view path);
// The path cut before its last name, trailing separators removed unless the
// rest is a drive or Unix root; nullopt when there is no name.
std::optional<std::string> RPath_RemoveNameLast(RPathStyle style, std::string_view path);

// The local path comparisons, whatever the style.
bool RPath_IsSeparated(RPathStyle style, std::string_view path);
bool RPath_IsEquivalent(RPathStyle style, std::string_view a, std::string_view b);
bool RPath_IsSubpath(RPathStyle style, std::string_view a, std::string_view b);
std::string RPath_GetSubpath(RPathStyle style, std::string_view a, std::string_view b);
