// A bad-character search: the pattern's end is aligned with the buffer and
// compared backwards; on a mismatch the window moves so that the mismatched
// byte meets its last occurrence in the pattern, or past it when it has none.
#include "util/bytesearch.h"

#include <array>

std::ptrdiff_t srch_find(std::string_view buffer, std::string_view pattern) {
    const std::size_t plen = pattern.size();
    const std::size_t blen = buffer.size();
    if (plen == 0 || blen < plen) return -1;

    // For each byte: one plus the position of its last occurrence, 0 for none.
    std::array<std::size_t, 256> last{};
    for (std::size_t i = 0; i < plen; ++i) last[static_cast<unsigned char>(pattern[i])] = i + 1;

    for (std::size_t a = plen - 1; a < blen;) {
        std::size_t matched = 0;
        while (matched < plen && buffer[a - matched] == pattern[plen - 1 - matched]) ++matched;
        if (matched == plen) return static_cast<std::ptrdiff_t>(a - plen + 1);
        std::size_t seen = last[static_cast<unsigned char>(buffer[a - matched])];
        std::size_t shift = plen - matched;  // the byte lies in no position of the pattern
        if (seen != 0) shift = seen + matched < plen ? plen - seen - matched : 1;
        a += shift;
    }
    return -1;
}
