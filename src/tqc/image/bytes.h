// Big-endian 32-bit words, the only multi-byte form in object files.
#pragma once

#include <cstdint>

// Reads and writes 32-bit words byte by byte, highest first, so neither the host's byte order nor
// p's alignment matters; p must have four accessible bytes.
inline std::uint32_t be32_get(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// 0xFFFFFFFF comes back as -1.
inline std::int32_t be32_geti(const std::uint8_t* p) {
    return static_cast<std::int32_t>(be32_get(p));
}

inline void be32_put(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
