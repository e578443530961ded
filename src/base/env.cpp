/*
 * Reads, sets and removes environment variables, walks the environment and colon-separated path
 * lists, expands references in text, and names the running system. Variables set here, and those
 * read through Env_Get, are kept as texts that the process environment itself points to, so the
 * order of handing over and freeing them matters throughout. One process-wide state holds these
 * texts and the positions of both walks; it has no lock, so calls must not overlap between
 * threads. Failures come back as false or an empty optional with the reason in errno, and the
 * expansions look up their names through Env_Get.
 */
#include "base/env.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "platform/env.h"
#include "platform/fs.h"

namespace {

// The variables read or set here. Each text is the very NAME=value string that
// the process environment holds (it was handed over with putenv), so it may be
// freed only once the environment has let go of it.
struct EnvState {
    std::unordered_map<std::string, std::unique_ptr<char[]>> vars;
    std::size_t entry_cursor = 0;  // next index of the environment walk
    std::string path_list;         // the list being walked
    std::size_t path_pos = 0;      // start of its next element
    // Stays true once a first walk has begun; the end of a walk shows in path_pos reaching the
    // list's size.
    bool path_active = false;
};

// Never destroyed: the environment keeps pointing at the texts until exit.
EnvState& state() {
    static EnvState* s = new EnvState;
    return *s;
}

// nullopt_t converts to an optional of any type, so functions with different results can share
// this one-line failure.
std::nullopt_t fail(int err) {
    errno = err;
    return std::nullopt;
}

bool valid_name(std::string_view name) {
    // The length 2 is given explicitly because a plain literal would end at its NUL. An "=" would
    // split NAME=value in the wrong place, and a NUL would cut it short.
    return !name.empty() && name.find_first_of(std::string_view("=\0", 2)) == name.npos;
}

// The remembered value of a variable while the environment still holds its
// text; a text that the environment has replaced or dropped is forgotten.
const char* remembered(const std::string& name) {
    auto& vars = state().vars;
    auto it = vars.find(name);
    if (it == vars.end()) return nullptr;
    // Skips the name and its "=": for "HOME=/x" the value starts at offset 5.
    const char* value = it->second.get() + name.size() + 1;
    // Compares addresses, not contents. An equal text at another address means that someone else
    // has set the variable since, and the text kept here is no longer the one in use.
    if (plat_getenv(name.c_str()) == value) return value;
    vars.erase(it);
    return nullptr;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_name_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The decimal number at the start of text, 0 without digits.
int leading_number(std::string_view text) {
    // n is at most INT_MAX before each step, so the wider type holds n * 10 + 9 without overflow.
    // "5.15" gives 5, and "4294967296" is capped at INT_MAX.
    long long n = 0;
    for (char c : text) {
        if (!is_digit(c)) break;
        n = n * 10 + (c - '0');
        if (n > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(n);
}

std::optional<std::string> join_path(std::string_view first, std::string_view second) {
    // An empty side adds no colon, since that would put an empty element into the list. "/a" and
    // "" give "/a"; two empty sides give an empty text.
    if (first.empty() || second.empty()) {
        std::string_view only = first.empty() ? second : first;
        if (only.size() > ENV_MAX_TEXT) return fail(E2BIG);
        return std::string(only);
    }
    if (first.size() + 1 + second.size() > ENV_MAX_TEXT) return fail(E2BIG);
    std::string out;
    out.reserve(first.size() + 1 + second.size());
    out.append(first).append(1, ':').append(second);
    return out;
}

// %NAME% references. An unknown name is copied with its opening "%", and its
// closing "%" then opens the next reference, so "%X%" alone stays as it is.
std::optional<std::string> expand_percent(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t open = text.find('%', pos);
        if (open == text.npos) break;
        std::size_t close = text.find('%', open + 1);
        // Without a closing "%" the rest of the text, from pos on, is copied unchanged after the
        // loop.
        if (close == text.npos) break;
        out.append(text.substr(pos, open - pos));
        std::string_view name = text.substr(open + 1, close - open - 1);
        // The value is appended as it is; the search goes on in the original text, so a "%" inside
        // a value starts no further reference.
        if (auto value = Env_Get(name)) {
            out += *value;
            pos = close + 1;
        } else {
            out.append(1, '%').append(name);
            // Stays on the closing "%" so that it can open the next reference. In "%A%HOME%" with
            // A unknown, "%A" is copied and HOME is then looked up.
            pos = close;
        }
        if (out.size() > ENV_MAX_TEXT) return fail(E2BIG);
    }
    out.append(text.substr(pos));
    if (out.size() > ENV_MAX_TEXT) return fail(E2BIG);
    return out;
}

// $NAME and ${NAME} references; unknown names and a bare "$" vanish.
std::optional<std::string> expand_dollar(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t dollar = text.find('$', pos);
        if (dollar == text.npos) break;
        out.append(text.substr(pos, dollar - pos));
        std::size_t start = dollar + 1;
        std::string_view name;
        if (start < text.size() && text[start] == '{') {
            std::size_t close = text.find('}', start + 1);
            // An opening brace without its partner fails the whole expansion, whereas
            // expand_percent copies an unmatched "%".
            if (close == text.npos) return fail(EINVAL);
            name = text.substr(start + 1, close - start - 1);
            pos = close + 1;
        } else {
            // The name ends at the first character that is no letter, digit or underscore, so
            // "$HOME/bin" looks up HOME. In "$$HOME" the first "$" has an empty name and vanishes,
            // and the second starts the reference.
            std::size_t end = start;
            while (end < text.size() && is_name_char(text[end])) ++end;
            name = text.substr(start, end - start);
            pos = end;
        }
        if (!name.empty())
            if (auto value = Env_Get(name)) out += *value;
        // Checked after each reference, so a text with many long values stops growing soon after
        // it passes the limit.
        if (out.size() > ENV_MAX_TEXT) return fail(E2BIG);
    }
    out.append(text.substr(pos));
    if (out.size() > ENV_MAX_TEXT) return fail(E2BIG);
    return out;
}

struct OsRow {
    const char* name;
    Env_OsCode code;
};

// Names are compared whole, so "IRIX" does not catch "IRIX64" and the order of the rows does not
// matter.
constexpr OsRow kOsTable[] = {
    {"Windows", ENV_OS_WINDOWS},
    {"WindowsNT", ENV_OS_WINDOWS_NT},
    {"Windows95", ENV_OS_WINDOWS_95},
    {"HP-UX", ENV_OS_HPUX},
    {"SunOS", ENV_OS_SUNOS},
    {"AIX", ENV_OS_AIX},
    {"IRIX", ENV_OS_IRIX},
    {"OSF1", ENV_OS_OSF1},
    {"SINIX-N", ENV_OS_SINIX_N},
    {"SINIX-Y", ENV_OS_SINIX_Y},
    {"IRIX64", ENV_OS_IRIX64},
    {"Linux", ENV_OS_LINUX},
    {"ReliantUNIX-N", ENV_OS_RELIANT_N},
    {"ReliantUNIX-Y", ENV_OS_RELIANT_Y},
};

// The running system does not change while the process lives.
const std::optional<PlatSystemName>& system_name() {
    // A failed call is remembered as well and not tried again.
    static const std::optional<PlatSystemName> names = plat_uname();
    return names;
}

}  // namespace

// Sets or replaces a variable; an empty value is allowed. errno is EINVAL for a bad name or a NUL
// in the value, and E2BIG for a text over the limit, for lack of memory and for a refused
// plat_putenv.
bool Env_Set(std::string_view name, std::string_view value) {
    if (!valid_name(name) || value.find('\0') != value.npos) {
        errno = EINVAL;
        return false;
    }
    std::size_t length = name.size() + 1 + value.size();
    if (length > ENV_MAX_TEXT) {
        errno = E2BIG;
        return false;
    }
    std::unique_ptr<char[]> text(new (std::nothrow) char[length + 1]);
    if (!text) {
        errno = E2BIG;
        return false;
    }
    std::memcpy(text.get(), name.data(), name.size());
    text[name.size()] = '=';
    std::memcpy(text.get() + name.size() + 1, value.data(), value.size());
    text[length] = '\0';
    try {
        auto& vars = state().vars;
        // The map entry is made before the environment gets the text. This step can throw, and if
        // it came after plat_putenv, the text would be freed while the environment still pointed
        // to it.
        auto [it, inserted] = vars.try_emplace(std::string(name));
        if (!plat_putenv(text.get())) {
            // Takes back an entry made just now, which would otherwise hold a null text that
            // remembered() would compute an address from. An entry that was there before keeps its
            // old text.
            if (inserted) vars.erase(it);
            errno = E2BIG;
            return false;
        }
        // The environment now holds the new text, so the old one may go.
        it->second = std::move(text);
        return true;
    } catch (const std::bad_alloc&) {
        errno = E2BIG;
        return false;
    }
}

// Takes NAME=value in one piece and splits it at the first "=", so "A=b=c" sets A to "b=c". A
// missing "=" gives E2BIG; an empty name passes on to Env_Set and gives EINVAL.
bool Env_SetTraditional(std::string_view text) {
    std::size_t equals = text.find('=');
    if (text.size() >= ENV_MAX_TEXT || equals == text.npos) {
        errno = E2BIG;
        return false;
    }
    return Env_Set(text.substr(0, equals), text.substr(equals + 1));
}

// Reading a variable also takes it over: a value from elsewhere is put back through Env_Set as a
// text of this module, so that later reads and Env_FindSet find it. An invalid name counts as not
// found.
std::optional<std::string> Env_Get(std::string_view name) {
    if (!valid_name(name)) return fail(ENOENT);
    std::string key(name);
    if (const char* value = remembered(key)) return std::string(value);
    const char* value = plat_getenv(key.c_str());
    if (!value) return fail(ENOENT);
    std::size_t length = std::strlen(value);
    if (length > ENV_MAX_TEXT) return fail(E2BIG);
    std::string copy(value, length);
    // A value too long to remember as NAME=value is still the answer.
    int saved = errno;
    // The caller already has its answer, so a failure to remember it must not show in errno.
    if (!Env_Set(key, copy)) errno = saved;
    return copy;
}

// The limit applies to the value alone, so the entry can be longer than ENV_MAX_TEXT by the name
// and the "=".
std::optional<std::string> Env_GetEntry(std::string_view name) {
    auto value = Env_Get(name);
    if (!value) return std::nullopt;
    std::string entry(name);
    entry.append(1, '=').append(*value);
    return entry;
}

// Finds a variable only if it was set or read here and the environment still holds that very text.
// One that merely exists in the environment gives ENOENT until Env_Get has read it.
std::optional<std::string> Env_FindSet(std::string_view name) {
    if (!valid_name(name) || name.size() >= ENV_MAX_TEXT) return fail(ENOENT);
    if (const char* value = remembered(std::string(name))) return std::string(value);
    return fail(ENOENT);
}

bool Env_Unset(std::string_view name) {
    if (!valid_name(name)) {
        errno = ENOENT;
        return false;
    }
    std::string key(name);
    // Asked before the removal, because afterwards a variable that was missing all along would
    // look the same. One with an empty value counts as present.
    bool present = plat_getenv(key.c_str()) != nullptr;
    if (present) plat_unsetenv(key.c_str());
    // Only now that the environment has let go of the text may it be freed.
    state().vars.erase(key);
    if (!present) errno = ENOENT;
    return present;
}

std::optional<std::string> Env_GetFirst() {
    state().entry_cursor = 0;
    return Env_GetNext();
}

// The position is an index into the environment, so adding or removing variables during the walk
// can shift entries past it. It does not advance at the end, where further calls keep giving
// ENOENT.
std::optional<std::string> Env_GetNext() {
    const char* entry = plat_environ_at(state().entry_cursor);
    if (!entry) return fail(ENOENT);
    ++state().entry_cursor;
    return std::string(entry);
}

std::optional<std::string> Env_PrependPath(std::string_view list, std::string_view directory) {
    return join_path(directory, list);
}

std::optional<std::string> Env_PostpendPath(std::string_view list, std::string_view directory) {
    return join_path(list, directory);
}

std::optional<std::string> Env_GetPathFirst(std::string_view list) {
    if (list.size() > ENV_MAX_TEXT) return fail(E2BIG);
    EnvState& s = state();
    // The list is copied, so the caller's text need not outlive this call. There is one walk at a
    // time: starting another drops the one under way.
    s.path_list.assign(list);
    s.path_pos = 0;
    s.path_active = true;
    return Env_GetPathNext();
}

std::optional<std::string> Env_GetPathNext() {
    EnvState& s = state();
    if (!s.path_active || s.path_pos >= s.path_list.size()) return fail(ENOENT);
    std::size_t colon = s.path_list.find(':', s.path_pos);
    std::size_t end = colon == std::string::npos ? s.path_list.size() : colon;
    std::string element = s.path_list.substr(s.path_pos, end - s.path_pos);
    // Moves past the colon, so empty elements in front or between are returned but a trailing one
    // is not: "/a::/b" gives "/a", "" and "/b", while "/a:" gives just "/a".
    s.path_pos = colon == std::string::npos ? end : colon + 1;
    return element;
}

// The order matters: a "$NAME" that comes out of a %NAME% value is still expanded, but a "%" that
// comes out of a "$" value stays as it is.
std::optional<std::string> Env_Expand(std::string_view text) {
    auto percent = expand_percent(text);
    if (!percent) return std::nullopt;
    return expand_dollar(*percent);
}

Env_OsCode Env_GetOsSpecific() {
    if (const auto& names = system_name())
        for (const OsRow& row : kOsTable)
            if (names->sysname == row.name) return row.code;
    errno = ENOENT;
    return ENV_OS_UNKNOWN;
}

Env_OsFamily Env_GetOs() {
    int code = Env_GetOsSpecific();
    // The ranges rest on the order of the enumerators: a new system's code must lie between the
    // bounds of its family, or it is reported as unknown.
    if (code >= ENV_OS_WINDOWS && code <= ENV_OS_WINDOWS_95) return ENV_OSFAMILY_WINDOWS;
    if (code >= ENV_OS_HPUX && code <= ENV_OS_RELIANT_Y) return ENV_OSFAMILY_UNIX;
    return ENV_OSFAMILY_UNKNOWN;
}

EnvOsVersion Env_GetOsVersion() {
    Env_OsCode code = Env_GetOsSpecific();
    const auto& names = system_name();
    if (code == ENV_OS_UNKNOWN || !names) return {};
    // On AIX the two numbers come from separate fields, release and version, not from one dotted
    // text.
    if (code == ENV_OS_AIX) return {leading_number(names->release), leading_number(names->version)};
    std::string_view text = names->release;
    std::size_t start = 0;
    // A release that starts with something other than a digit is read from after its first dot:
    // "B.11.31" gives 11 and 31, as "5.15.0" gives 5 and 15. Without a dot there, no version is
    // returned.
    if (text.empty() || !is_digit(text[0])) {
        std::size_t dot = text.find('.');
        if (dot == text.npos) return {};
        start = dot + 1;
    }
    EnvOsVersion version{leading_number(text.substr(start)), 0};
    std::size_t dot = text.find('.', start);
    if (dot != text.npos) version.minor = leading_number(text.substr(dot + 1));
    return version;
}

int Env_GetOsVersionMajor() {
    return Env_GetOsVersion().major;
}

int Env_GetOsVersionMinor() {
    return Env_GetOsVersion().minor;
}

std::string Env_GetLogin() {
    // Goes by the real user id of the process, not by an environment variable; a user without a
    // known name gives an empty text.
    return fs_user_name(getuid()).value_or("");
}
