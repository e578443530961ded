#include "base/file.h"

#include <cerrno>
#include <climits>
#include <string>

std::optional<f64_stat_t> f64_stat(std::string_view path) {
    return fs_stat(std::string(path).c_str());
}

std::optional<f64_stat_t> f64_lstat(std::string_view path) {
    return fs_lstat(std::string(path).c_str());
}

std::int64_t f64_filesize(std::string_view path) {
    auto st = f64_stat(path);
    return st ? st->size : -1;
}

std::FILE* f64_fopen(std::string_view path, const char* mode) {
    // "e" makes the descriptor close-on-exec, so children never inherit it.
    std::string m = mode ? mode : "r";
    if (m.find('e') == std::string::npos) m += 'e';
    return std::fopen(std::string(path).c_str(), m.c_str());
}

int util_file_size(std::string_view path) {
    std::int64_t size = f64_filesize(path);
    if (size > INT_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<int>(size);
}
