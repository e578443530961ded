// Plain byte-string search, for substrings that need no regular expression.
#pragma once

#include <cstddef>
#include <string_view>

// The offset of the first occurrence of the pattern's bytes in the buffer;
// -1 when there is none, when the pattern is empty or longer than the buffer.
std::ptrdiff_t srch_find(std::string_view buffer, std::string_view pattern);
