#include "base/rpath.h"

#include <cctype>

#include "base/path.h"

namespace {

bool windows(RPathStyle style) {
    return style == RPathStyle::Windows;
}

std::size_t skip_seps(RPathStyle style, std::string_view path, std::size_t i) {
    while (i < path.size() && RPath_IsSeparator(style, path[i])) ++i;
    return i;
}

std::size_t skip_name(RPathStyle style, std::string_view path, std::size_t i) {
    while (i < path.size() && !RPath_IsSeparator(style, path[i])) ++i;
    return i;
}

bool has_drive(std::string_view path) {
    return path.size() > 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

// The length of the root with the separators after it (0 for a relative
// text without drive); nullopt for a network root without host or share.
std::optional<std::size_t> root_length(RPathStyle style, std::string_view path) {
    if (RPath_IsUNC(style, path)) {
        std::size_t host = 2, host_end = skip_name(style, path, host);
        if (host_end == host) return std::nullopt;
        std::size_t share = skip_seps(style, path, host_end);
        std::size_t share_end = skip_name(style, path, share);
        if (share == host_end || share_end == share) return std::nullopt;
        return skip_seps(style, path, share_end);
    }
    std::size_t start = windows(style) && has_drive(path) ? 2 : 0;
    return skip_seps(style, path, start);
}

}  // namespace

bool RPath_IsSeparator(RPathStyle style, char c) {
    return c == '/' || (windows(style) && c == '\\');
}

bool RPath_IsUNC(RPathStyle style, std::string_view path) {
    return windows(style) && path.size() >= 2 && RPath_IsSeparator(style, path[0]) &&
           RPath_IsSeparator(style, path[1]);
}

bool RPath_IsAbsolute(RPathStyle style, std::string_view path) {
    if (RPath_IsUNC(style, path)) return true;
    std::size_t first = 0;
    if (windows(style) && path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) &&
        path[1] == ':')
        first = 2;
    return first < path.size() && RPath_IsSeparator(style, path[first]);
}

bool RPath_IsRoot(RPathStyle style, std::string_view path) {
    auto root = root_length(style, path);
    return RPath_IsAbsolute(style, path) && root && *root == path.size();
}

std::optional<std::string_view> RPath_SkipRoot(RPathStyle style, std::string_view path) {
    auto root = root_length(style, path);
    if (!root || *root >= path.size()) return std::nullopt;
    return path.substr(*root);
}

std::optional<std::string_view> RPath_FindSeparator(RPathStyle style, std::string_view path) {
    std::size_t at = skip_name(style, path, 0);
    if (at >= path.size()) return std::nullopt;
    return path.substr(at);
}

std::optional<std::string_view> RPath_SkipSeparators(RPathStyle style, std::string_view path) {
    std::size_t at = skip_seps(style, path, 0);
    if (at >= path.size()) return std::nullopt;
    return path.substr(at);
}

std::optional<std::string_view> RPath_FindNameLast(RPathStyle style, std::string_view path) {
    auto names = RPath_SkipRoot(style, path);
    if (!names) return std::nullopt;
    std::size_t end = names->size();
    while (end > 0 && RPath_IsSeparator(style, (*names)[end - 1])) --end;
    if (end == 0) return std::nullopt;
    std::size_t start = end;
    while (start > 0 && !RPath_IsSeparator(style, (*names)[start - 1])) --start;
    return names->substr(start);
}

std::optional<std::string> RPath_GetNameLast(RPathStyle style, std::string_view path) {
    auto name = RPath_FindNameLast(style, path);
    if (!name) return std::nullopt;
    return std::string(name->substr(0, skip_name(style, *name, 0)));
}

std::optional<std::string_view> RPath_FindLastNonSeparator(RPathStyle style, std::string_view path,
                                                           std::size_t offset) {
    if (path.empty()) return std::nullopt;
    for (std::size_t i = std::min(offset, path.size() - 1) + 1; i-- > 0;)
        if (!RPath_IsSeparator(style, path[i])) return path.substr(i);
    return std::nullopt;
}

std::optional<std::string> RPath_AddName(RPathStyle style, std::string_view path,
                                         std::string_view name) {
    if (RPath_IsAbsolute(style, name)) return std::nullopt;
    std::string out(path);
    if (!out.empty() && !RPath_IsSeparator(style, out.back()) &&
        !(windows(style) && out.back() == ':'))
        out += windows(style) ? '\\' : '/';
    out += name;
    return out;
}

std::optional<std::string> RPath_RemoveNameFirst(RPathStyle style, std::string_view path) {
    auto root = root_length(style, path);
    if (!root || *root >= path.size()) return std::nullopt;
    std::size_t after = skip_seps(style, path, skip_name(style, path, *root));
    return std::string(path.substr(0, *root)) + std::string(path.substr(after));
}

std::optional<std::string> RPath_RemoveNameLast(RPathStyle style, std::string_view path) {
    auto name = RPath_FindNameLast(style, path);
    if (!name) return std::nullopt;
    std::string rest(path.substr(0, static_cast<std::size_t>(name->data() - path.data())));
    // A drive or Unix root keeps its separator; "\\host\share\" does not.
    if (RPath_IsRoot(style, rest) && !RPath_IsUNC(style, rest)) return rest;
    while (!rest.empty() && RPath_IsSeparator(style, rest.back())) rest.pop_back();
    return rest;
}

bool RPath_IsSeparated(RPathStyle, std::string_view path) {
    return Path_IsSeparated(path);
}

bool RPath_IsEquivalent(RPathStyle, std::string_view a, std::string_view b) {
    return Path_IsEquivalent(a, b);
}

bool RPath_IsSubpath(RPathStyle, std::string_view a, std::string_view b) {
    return Path_IsSubpath(a, b);
}

std::string RPath_GetSubpath(RPathStyle, std::string_view a, std::string_view b) {
    return Path_GetSubpath(a, b);
}
