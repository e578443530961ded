#include "base/strutil.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

StrCompare g_compare = StrCompare::Sensitive;
CaseFold g_fold = CaseFold::Keep;

bool in_set(char c, std::string_view set) {
    return set.find(c) != std::string_view::npos;
}

// The cursor as an index into text, kept within its bounds.
std::size_t at(std::string_view text, int cursor) {
    if (cursor <= 0) return 0;
    return std::min(static_cast<std::size_t>(cursor), text.size());
}

std::optional<std::string> fail(int err) {
    errno = err;
    return std::nullopt;
}

// Results longer than kStrMax are refused.
std::optional<std::string> bounded(std::string_view text) {
    if (text.size() > kStrMax) return fail(E2BIG);
    return std::string(text);
}

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
char upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// The start and length of field n (1-based); false when there is none.
bool field_bounds(std::string_view text, std::string_view seps, int n, std::size_t& start,
                  std::size_t& len) {
    if (n < 1) return false;
    std::size_t pos = 0;
    for (int i = 1; i < n; ++i) {
        while (pos < text.size() && !in_set(text[pos], seps)) ++pos;
        if (pos >= text.size()) return false;
        ++pos;  // the separator
    }
    std::size_t end = pos;
    while (end < text.size() && !in_set(text[end], seps)) ++end;
    start = pos;
    len = end - pos;
    return true;
}

}  // namespace

bool Str_FindInSet(std::string_view text, int& cursor, std::string_view set) {
    for (std::size_t i = at(text, cursor); i < text.size(); ++i) {
        if (in_set(text[i], set)) {
            cursor = static_cast<int>(i);
            return true;
        }
    }
    errno = ENOENT;
    return false;
}

void Str_SkipSet(std::string_view text, int& cursor, std::string_view set) {
    std::size_t i = at(text, cursor);
    while (i < text.size() && in_set(text[i], set)) ++i;
    cursor = static_cast<int>(i);
}

bool Str_FindWhite(std::string_view text, int& cursor) {
    return Str_FindInSet(text, cursor, kStrWhite);
}

void Str_SkipWhite(std::string_view text, int& cursor) {
    Str_SkipSet(text, cursor, kStrWhite);
}

std::optional<std::string> Str_GetUntilSet(std::string_view text, int& cursor,
                                           std::string_view set) {
    std::size_t start = at(text, cursor);
    int found = cursor;
    if (!Str_FindInSet(text, found, set)) return std::nullopt;
    std::size_t len = static_cast<std::size_t>(found) - start;
    if (len > kStrMax) return fail(ENOENT);
    cursor = found;
    return std::string(text.substr(start, len));
}

std::optional<std::string> Str_GetSpanSet(std::string_view text, int& cursor,
                                          std::string_view set) {
    std::size_t start = at(text, cursor);
    int end = cursor;
    Str_SkipSet(text, end, set);
    std::size_t len = static_cast<std::size_t>(end) - start;
    if (len > kStrMax) return fail(ENOENT);
    cursor = end;
    return std::string(text.substr(start, len));
}

std::optional<std::string> Str_GetUntilWhite(std::string_view text, int& cursor) {
    return Str_GetUntilSet(text, cursor, kStrWhite);
}

std::optional<std::string> Str_GetSpanWhite(std::string_view text, int& cursor) {
    return Str_GetSpanSet(text, cursor, kStrWhite);
}

std::optional<std::string> Str_GetRest(std::string_view text, int& cursor) {
    auto rest = bounded(text.substr(at(text, cursor)));
    if (rest) cursor = static_cast<int>(text.size());
    return rest;
}

std::optional<std::string> Str_NextWord(std::string_view text, int& cursor) {
    int start = cursor;
    Str_SkipWhite(text, start);
    std::size_t from = at(text, start);
    if (from >= text.size()) return fail(ENOENT);
    std::size_t end = from;
    while (end < text.size() && !in_set(text[end], kStrWhite)) ++end;
    auto word = bounded(text.substr(from, end - from));
    if (word) cursor = static_cast<int>(end);
    return word;
}

std::optional<std::string> Str_CutAfterLastSet(std::string_view text, std::string_view set) {
    if (text.size() > kStrMax) return fail(E2BIG);
    std::size_t last = text.find_last_of(set);
    if (set.empty() || last == std::string_view::npos) return std::string();
    return std::string(text.substr(0, last + 1));
}

std::optional<std::string> Str_TrimRightSet(std::string_view text, std::string_view set) {
    if (text.size() > kStrMax) return fail(E2BIG);
    std::size_t end = text.size();
    while (end > 0 && in_set(text[end - 1], set)) --end;
    return std::string(text.substr(0, end));
}

std::optional<std::string> Str_TrimLeftSet(std::string_view text, std::string_view set) {
    if (text.size() > kStrMax) return fail(E2BIG);
    std::size_t start = 0;
    while (start < text.size() && in_set(text[start], set)) ++start;
    return std::string(text.substr(start));
}

std::optional<std::string> Str_IfHasSet(std::string_view text, std::string_view set) {
    if (text.size() > kStrMax) return fail(E2BIG);
    if (set.empty() || text.find_first_of(set) == std::string_view::npos) return std::string();
    return std::string(text);
}

std::optional<std::string> Str_CutAfterLastWhite(std::string_view text) {
    return Str_CutAfterLastSet(text, kStrWhite);
}
std::optional<std::string> Str_TrimRightWhite(std::string_view text) {
    return Str_TrimRightSet(text, kStrWhite);
}
std::optional<std::string> Str_TrimLeftWhite(std::string_view text) {
    return Str_TrimLeftSet(text, kStrWhite);
}
std::optional<std::string> Str_IfHasWhite(std::string_view text) {
    return Str_IfHasSet(text, kStrWhite);
}

char Str_LastChar(std::string_view text) {
    return text.empty() ? '\0' : text.back();
}

std::size_t Str_SpanNotSet(std::string_view text, std::string_view set) {
    std::size_t n = 0;
    while (n < text.size() && !in_set(text[n], set)) ++n;
    return n;
}

char* Str_Copy(char* dest, const char* source, std::size_t size) {
    if (!dest || !source || size == 0) return dest;
    // strncpy pads with terminators, which callers of fixed fields rely on.
    std::strncpy(dest, source, size - 1);
    dest[size - 1] = '\0';
    return dest;
}

char* Str_Cat(char* dest, const char* source, std::size_t size) {
    if (!dest || !source || size == 0) return dest;
    std::size_t have = strnlen(dest, size);
    if (have >= size - 1) {
        dest[size - 1] = '\0';
        return dest;
    }
    std::size_t take = std::min(std::strlen(source), size - 1 - have);
    std::memcpy(dest + have, source, take);
    dest[have + take] = '\0';
    return dest;
}

std::optional<std::string> Str_GetField(std::string_view text, std::string_view seps, int n) {
    std::size_t start = 0, len = 0;
    if (!field_bounds(text, seps, n, start, len)) return fail(ENOENT);
    return std::string(text.substr(start, len));
}

std::optional<std::string> Str_GetFields(std::string_view text, std::string_view seps, int from,
                                         int to) {
    if (from < 1 || to < from) return fail(EINVAL);
    std::size_t start = 0, len = 0, last = 0, last_len = 0;
    if (!field_bounds(text, seps, from, start, len)) return fail(ENOENT);
    if (!field_bounds(text, seps, to, last, last_len)) return fail(ENOENT);
    return std::string(text.substr(start, last + last_len - start));
}

void Str_TrimWhite(std::string& text) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t start = 0;
    while (start < text.size() && space(text[start])) ++start;
    std::size_t end = text.size();
    while (end > start && space(text[end - 1])) --end;
    text = text.substr(start, end - start);
}

void Str_ToUpper(std::string& text) {
    for (char& c : text) c = upper(c);
}

void Str_ToLower(std::string& text) {
    for (char& c : text) c = lower(c);
}

bool Str_SetCompareMode(StrCompare mode) {
    if (mode != StrCompare::Insensitive && mode != StrCompare::Sensitive) return false;
    g_compare = mode;
    return true;
}

StrCompare Str_GetCompareMode() {
    return g_compare;
}

bool Str_EqualMode(std::string_view a, std::string_view b, int mode) {
    if (mode == 0) mode = static_cast<int>(g_compare);
    if (mode == static_cast<int>(StrCompare::Sensitive)) return a == b;
    if (mode != static_cast<int>(StrCompare::Insensitive) || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool Str_Equal(std::string_view a, std::string_view b) {
    return Str_EqualMode(a, b, 0);
}

bool Str_SetCaseMode(CaseFold mode) {
    if (mode != CaseFold::Keep && mode != CaseFold::Lower && mode != CaseFold::Upper) return false;
    g_fold = mode;
    return true;
}

CaseFold Str_GetCaseMode() {
    return g_fold;
}

bool Str_FoldCaseMode(std::string& text, int mode) {
    if (mode == 0) mode = static_cast<int>(g_fold);
    if (mode < static_cast<int>(CaseFold::Keep) || mode > static_cast<int>(CaseFold::Upper))
        return false;
    Str_FoldCaseTo(text, static_cast<CaseFold>(mode));
    return true;
}

void Str_FoldCaseTo(std::string& text, CaseFold mode) {
    if (mode == CaseFold::Lower) Str_ToLower(text);
    if (mode == CaseFold::Upper) Str_ToUpper(text);
}

void Str_FoldCase(std::string& text) {
    Str_FoldCaseTo(text, g_fold);
}

std::string sdl_ltoa(long value) {
    return sdl_sprintf("%ld", value);
}
std::string sdl_itoa(int value) {
    return sdl_sprintf("%d", value);
}
std::string sdl_dtoa(double value) {
    return sdl_sprintf("%.16g", value);
}

std::string sdl_sprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int len = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out;
    if (len > 0) {
        out.resize(static_cast<std::size_t>(len));
        std::vsnprintf(out.data(), out.size() + 1, format, again);
    }
    va_end(again);
    return out;
}

int sdl_time_of_day_ms(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    constexpr long long kDay = 24LL * 60 * 60 * 1000;
    long long ms = duration_cast<milliseconds>(when.time_since_epoch()).count() % kDay;
    if (ms < 0) ms += kDay;
    return static_cast<int>(ms);
}

int sdl_time_of_day_ms() {
    return sdl_time_of_day_ms(std::chrono::system_clock::now());
}
