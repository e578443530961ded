// Path texts: normal form, joining, splitting, comparing and name limits.
#include "base/path.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/env.h"
#include "platform/fs.h"

namespace {

// Only Path_SetCaseMode writes this and only Path_ApplyCaseMode and Path_GetCaseMode read it.
// Normalising, joining and comparing never look at it, so changing the mode cannot alter which
// file a path names.
CaseFold g_case_mode = CaseFold::Keep;

bool is_sep(char c) {
    return c == '/';
}

// Replaces a leading "~" or "~user" by the home directory; an unknown user
// leaves the text as it is.
void expand_home(std::string& path) {
    // Only a tilde in the very first position counts; "a/~" passes through unchanged.
    if (path.empty() || path[0] != '~') return;
    std::size_t end = path.find('/');
    // For "~bob/x" the slash is at 4, so three characters from index 1 give "bob". "~" and "~/x"
    // give an empty name, which Path_GetHome takes as the current user. The view points into path,
    // so path must not change before the lookup.
    std::string_view user =
        std::string_view(path).substr(1, end == std::string::npos ? std::string::npos : end - 1);
    auto home = Path_GetHome(user);
    if (!home) return;
    // Starting after the slash keeps the remainder relative; otherwise Path_Join would print its
    // absolute-path warning for every "~/x".
    std::string rest = end == std::string::npos ? std::string() : path.substr(end + 1);
    path = rest.empty() ? *home : Path_Join(*home, rest);
    Path_FixSeparators(path);
}

// Parses a limit "N.M"; false when it is not two integers around a dot.
bool parse_limit(const char* limit, std::size_t& names, std::size_t& ext) {
    std::string_view text(limit);
    std::size_t dot = text.find('.');
    // Both sides of the dot need at least one character, so ".3" and "8." are refused. A second
    // dot, as in "1.2.3", fails the digit test below.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 >= text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i != dot && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    names = std::strtoul(std::string(text.substr(0, dot)).c_str(), nullptr, 10);
    ext = std::strtoul(std::string(text.substr(dot + 1)).c_str(), nullptr, 10);
    return true;
}

bool is_none(const char* limit) {
    std::string text(limit);
    Str_ToUpper(text);
    return text == "NONE";
}

bool name_fits(std::string_view name, std::size_t names, std::size_t ext) {
    std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return name.size() <= names;
    // A leading dot or a second dot never fits, whatever the limit: ".profile" and "a.tar.gz" both
    // fail.
    if (dot == 0 || name.find('.', dot + 1) != std::string_view::npos) return false;
    // With 8.3, "readme.txt" has its dot at 6 and 10 - 6 - 1 = 3 characters after it, so it fits.
    return dot <= names && name.size() - dot - 1 <= ext;
}

}  // namespace

bool Path_IsUNC(std::string_view) {
    return false;
}

bool Path_IsAbsolute(std::string_view path) {
    return !path.empty() && is_sep(path[0]);
}

bool Path_IsRoot(std::string_view path) {
    return !path.empty() && path.find_first_not_of('/') == std::string_view::npos;
}

bool Path_IsSeparated(std::string_view path) {
    // Works on the normal form, so "a/" counts as unseparated, while "~" counts as separated once
    // it has become a home directory such as "/home/x".
    return Path_Normalize(path).find('/') != std::string::npos;
}

bool Path_IsSubpath(std::string_view a, std::string_view b) {
    std::string la = Path_MakeLcd(a);
    std::string lb = Path_MakeLcd(b);
    if (la.empty()) return true;
    if (lb.compare(0, la.size(), la) != 0) return false;
    // A matching prefix must end at a name boundary: "/a" covers "/a/b" but not "/ab". The root
    // already ends in its separator, so it needs no further check, and the size test accepts equal
    // paths.
    return la.back() == '/' || lb.size() == la.size() || lb[la.size()] == '/';
}

bool Path_IsIdentical(std::string_view a, std::string_view b) {
    return Path_MakeLcd(a) == Path_MakeLcd(b);
}

bool Path_IsEquivalent(std::string_view a, std::string_view b) {
    auto x = Path_MakeAbsolute(a);
    auto y = Path_MakeAbsolute(b);
    return x && y && Path_IsIdentical(*x, *y);
}

bool Path_IsValidFileLimit(const char* limit) {
    std::size_t names = 0, ext = 0;
    return !limit || is_none(limit) || parse_limit(limit, names, ext);
}

bool Path_FitsFileLimit(std::string_view path, const char* limit) {
    // The null test has to come first, because is_none builds a string from the pointer.
    if (!limit || is_none(limit)) return true;
    std::size_t names = 0, ext = 0;
    if (!parse_limit(limit, names, ext)) {
        errno = EINVAL;
        return false;
    }
    // Normalising first means that the names of an expanded home directory are measured against
    // the limit too.
    std::string norm = Path_Normalize(path);
    std::size_t pos = 0;
    while (pos < norm.size()) {
        std::size_t end = norm.find('/', pos);
        if (end == std::string::npos) end = norm.size();
        std::string_view name = std::string_view(norm).substr(pos, end - pos);
        if (!name.empty() && !name_fits(name, names, ext)) return false;
        pos = end + 1;
    }
    return true;
}

std::string Path_Normalize(std::string_view path) {
    std::string out(path);
    Path_NormalizeInPlace(out);
    return out;
}

void Path_NormalizeInPlace(std::string& path) {
    // The order matters. Collapsing runs first leaves at most one slash after the user name for
    // expand_home, and stripping comes last because the home directory may itself end in a
    // separator.
    Path_FixSeparators(path);
    expand_home(path);
    Path_StripTrailing(path);
}

void Path_FixSeparators(std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path)
        if (!(is_sep(c) && !out.empty() && is_sep(out.back()))) out += c;
    path = std::move(out);
}

void Path_SkipSeparators(std::string& path) {
    std::size_t first = path.find_first_not_of('/');
    path.erase(0, first == std::string::npos ? path.size() : first);
}

void Path_StripTrailing(std::string& path) {
    // Without this check the loop below would reduce "/" to an empty text, turning the root into a
    // relative path.
    if (Path_IsRoot(path)) return;
    while (!path.empty() && is_sep(path.back())) path.pop_back();
}

void Path_AddSeparator(std::string& path) {
    if (!path.empty() && !is_sep(path.back())) path += '/';
}

std::string Path_Join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty()) {
        // An absolute name is still put below the directory, but a caller
        // that passes one most likely meant something else.
        if (Path_IsAbsolute(name))
            std::fprintf(stderr, "Warning: Cannot add absolute path %.*s to %.*s !!!\n",
                         static_cast<int>(name.size()), name.data(), static_cast<int>(dir.size()),
                         dir.data());
        // Adds nothing after "/", so joining "/" and "a" gives "/a". With an empty name the
        // separator added here is removed again by the final strip.
        Path_AddSeparator(out);
        while (!name.empty() && is_sep(name.front())) name.remove_prefix(1);
    }
    out += name;
    Path_StripTrailing(out);
    return out;
}

std::string Path_AddName(std::string_view dir, std::string_view name) {
    return Path_Normalize(Path_Join(dir, name));
}

std::optional<std::string> Path_MakeAbsolute(std::string_view path) {
    std::string norm = Path_Normalize(path);
    // Tested after normalising, so "~/x" is usually absolute by now and the current directory is
    // not consulted.
    if (!Path_IsAbsolute(norm)) {
        auto cwd = fs_getcwd();
        if (!cwd) return std::nullopt;
        norm = Path_AddName(*cwd, norm);
    }
    // These views point into norm, which must stay unchanged until the result is built.
    std::vector<std::string_view> names;
    std::string_view rest(norm);
    while (!rest.empty()) {
        std::size_t end = rest.find('/');
        std::string_view name = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // "/a/./b/../c" keeps a, drops b and ends as "/a/c". With nothing left to drop, ".."
            // is ignored, so "/../a" gives "/a". Symbolic links are not consulted.
            if (!names.empty()) names.pop_back();
            continue;
        }
        names.push_back(name);
    }
    std::string out;
    for (std::string_view name : names) {
        out += '/';
        out += name;
    }
    return out.empty() ? std::string("/") : out;
}

std::string Path_MakeLcd(std::string_view path) {
    // Path_IsSubpath, Path_IsIdentical and Path_GetSubpath all compare through this one form;
    // Path_GetSubpath also relies on its length to cut the text.
    return Path_Normalize(path);
}

std::string Path_CaseCopy(std::string_view text) {
    std::string out(text);
    Path_ApplyCaseMode(out);
    return out;
}

void Path_ApplyCaseMode(std::string& text) {
    Str_FoldCaseTo(text, g_case_mode);
}

std::string Path_GetNameLast(std::string_view path) {
    std::string norm = Path_Normalize(path);
    std::size_t cut = norm.rfind('/');
    return cut == std::string::npos ? norm : norm.substr(cut + 1);
}

std::string Path_RemoveNameLast(std::string_view path) {
    std::string norm = Path_Normalize(path);
    if (Path_IsRoot(norm)) return norm;
    std::size_t cut = norm.rfind('/');
    if (cut == std::string::npos) return {};
    // For "/a" the only slash is the root itself and has to be kept, as cutting before it would
    // leave an empty text.
    return cut == 0 ? std::string("/") : norm.substr(0, cut);
}

std::string Path_GetNameFirst(std::string_view path) {
    std::string norm = Path_Normalize(path);
    // Skips the leading slash so the search finds the end of the first name: "/a/b" is cut at 2,
    // giving "/a".
    std::size_t start = Path_IsAbsolute(norm) ? 1 : 0;
    std::size_t end = norm.find('/', start);
    return end == std::string::npos ? norm : norm.substr(0, end);
}

std::string Path_RemoveNameFirst(std::string_view path) {
    std::string norm = Path_Normalize(path);
    std::size_t start = Path_IsAbsolute(norm) ? 1 : 0;
    std::size_t end = norm.find('/', start);
    // Also taken for the root and for a single name. The result loses its leading slash: "/a/b"
    // gives "b".
    if (end == std::string::npos || end + 1 >= norm.size()) {
        errno = ENOENT;
        return {};
    }
    return norm.substr(end + 1);
}

std::string Path_GetSubpath(std::string_view a, std::string_view b) {
    if (!Path_IsSubpath(a, b)) return {};
    // The subpath test guarantees that b's form is at least as long as a's, so the cut stays in
    // range. "/usr" and "/usr/lib" leave "/lib", then "lib"; equal paths leave an empty text.
    std::string rest = Path_MakeLcd(b).substr(Path_MakeLcd(a).size());
    Path_SkipSeparators(rest);
    return rest;
}

std::optional<std::string> Path_Expand(std::string_view path) {
    // Variables are expanded before normalising, so a "~" or doubled separators brought in by a
    // value are resolved as well.
    auto expanded = Env_Expand(path);
    if (!expanded) return std::nullopt;
    Path_NormalizeInPlace(*expanded);
    return expanded;
}

bool Path_SetCaseMode(CaseFold mode) {
    // An enum can hold a value cast from any integer, so the mode is checked before it is stored.
    if (mode != CaseFold::Keep && mode != CaseFold::Lower && mode != CaseFold::Upper) return false;
    g_case_mode = mode;
    return true;
}

CaseFold Path_GetCaseMode() {
    return g_case_mode;
}
