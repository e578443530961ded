// The temporary directory and unique names made from templates.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/path.h"
#include "platform/fs.h"

namespace {

// Advanced once for every name tried, so that successive calls start at
// fresh names.
std::uint32_t g_unique_counter = 0;

constexpr int kLetters = 26;
constexpr std::size_t kPidLetters = 4;
constexpr std::size_t kMaxCounterPlaces = 5;

// True when something, even a dangling link, has the name, or when it
// cannot be told.
bool taken(const std::string& path) {
    return fs_lstat(path.c_str()) || errno != ENOENT;
}

// 26 to the power 13 still fits in 64 bits.
constexpr std::size_t kMaxCountedPlaces = 13;

// Steps to the next name like an odometer, the first place fastest.
void advance(std::string& name, const std::vector<std::size_t>& places) {
    for (std::size_t at : places) {
        if (name[at] != 'Z') {
            ++name[at];
            return;
        }
        name[at] = 'A';
    }
}

std::optional<std::string> temp_unique(std::string_view prefix, std::string_view stars) {
    std::string head = "T_";
    for (std::size_t i = 0; i < prefix.size() && i < head.size(); ++i) head[i] = prefix[i];
    auto temp = Path_GetTemp();
    if (!temp) return std::nullopt;
    return Path_MakeUnique(Path_AddName(*temp, head + std::string(stars) + ".TMP"));
}

}  // namespace

std::optional<std::string> Path_GetTemp() {
    if (auto dir = fs_temp_dir()) return Path_Normalize(*dir);
    auto cwd = fs_getcwd();
    if (!cwd) return std::nullopt;
    return cwd;
}

std::optional<std::string> Path_MakeUnique(std::string_view tmpl) {
    auto abs = Path_MakeAbsolute(tmpl);
    if (!abs) return std::nullopt;
    std::string name = std::move(*abs);
    std::vector<std::size_t> places;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '*') {
            name[i] = 'A';
            places.push_back(i);
        }
    }
    // Many placeholders: the last four tell processes apart.
    if (places.size() > kMaxCounterPlaces) {
        unsigned pid = static_cast<unsigned>(getpid());
        for (std::size_t k = 0; k < kPidLetters; ++k) {
            unsigned shift = 4 * static_cast<unsigned>(kPidLetters - 1 - k);
            name[places[places.size() - kPidLetters + k]] =
                static_cast<char>('A' + ((pid >> shift) & 0xF));
        }
        places.resize(places.size() - kPidLetters);
    }
    std::uint32_t value = g_unique_counter++;
    for (std::size_t at : places) {
        name[at] = static_cast<char>('A' + value % kLetters);
        value /= kLetters;
    }
    std::string dir = Path_RemoveNameLast(name);
    if (!Path_IsDir(dir)) {
        if (!Path_Create(dir, 0777)) return std::string();
        return name;
    }
    // Every combination is tried once, then the template counts as used up.
    if (places.size() > kMaxCountedPlaces) {
        errno = EEXIST;
        return std::nullopt;
    }
    std::uint64_t combinations = 1;
    for (std::size_t i = 0; i < places.size(); ++i) combinations *= kLetters;
    for (std::uint64_t tried = 1; taken(name); ++tried) {
        if (tried >= combinations) {
            errno = EEXIST;
            return std::nullopt;
        }
        ++g_unique_counter;
        advance(name, places);
    }
    return name;
}

std::optional<std::string> Path_GetTempUniquePrefix(std::string_view prefix) {
    return temp_unique(prefix, "******");
}

std::optional<std::string> Path_GetTempUniqueLongPrefix(std::string_view prefix) {
    return temp_unique(prefix, "********");
}

std::optional<std::string> Path_GetTempUnique() {
    return Path_GetTempUniquePrefix({});
}

std::optional<std::string> Path_GetTempUniqueLong() {
    return Path_GetTempUniqueLongPrefix({});
}
