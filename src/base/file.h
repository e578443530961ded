// File status with 64-bit sizes, and the small file helpers built on it.
// Failures return nullopt, -1 or nullptr with the reason in errno.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "platform/fs.h"

// The stat record of this system; path operations read owner, times and
// mode from it.
using f64_stat_t = FsStat;

// The status of path, following links / of a link itself.
std::optional<f64_stat_t> f64_stat(std::string_view path);
std::optional<f64_stat_t> f64_lstat(std::string_view path);
// The size of the file, -1 when it has no status.
std::int64_t f64_filesize(std::string_view path);
// fopen with the descriptor closed on exec; nullptr with errno on failure.
std::FILE* f64_fopen(std::string_view path, const char* mode);
// The size as an int: -1 when it has no status, and -1 with EOVERFLOW when
// the size does not fit.
int util_file_size(std::string_view path);
