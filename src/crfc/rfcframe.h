// The bytes of the wire: "!RFC!" frames, the call header at the start of a
// request payload and the address message that opens a TCP connection.
// Pure functions over buffers; the socket side is rfcio.cpp.
//
// Frame: "!RFC!" "," L (8 digits) ";" seq "," "" "," 0 "," kind "," "rfc" ","
// sender ";" payload NUL, where L counts every byte after the ";" at 14.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::string_view RFC_MSG_PREFIX = "!RFC!";
inline constexpr int RFC_PREFIXLEN = 5;
inline constexpr std::size_t RFC_FRAME_HEAD = 15;  // "!RFC!,nnnnnnnn;"
inline constexpr std::size_t RFC_MIN_TCP_FRAME = 16;
inline constexpr std::size_t RFC_MAX_TCP_FRAME = 100000014;
inline constexpr std::size_t RFC_MAX_UDP_FRAME = 1400;
inline constexpr std::int32_t RFC_MAX_BODY = 99999999;  // largest L

inline constexpr std::string_view RFC_ADDR_PREFIX = "!RFC_ADDRESS!";
inline constexpr std::size_t RFC_ADDR_HEAD = 22;  // prefix, 8 digits, ";"

inline constexpr int RFC_MAX_ARGS = 20;  // arguments of one served call

enum class RfcKind { Request, Reply, Ping, Other };

// One frame split into its fields; the views point into the frame bytes.
struct RfcFrame {
    std::int32_t seq = 0;
    RfcKind kind = RfcKind::Other;
    std::string_view kind_text;
    std::string_view protocol;
    std::string_view sender;
    std::string_view payload;
};

// The whole frame; nullopt when it would not fit the 8-digit length.
std::optional<std::string> rfc_format_msg(std::int32_t seq, std::string_view kind,
                                          std::string_view sender, std::string_view payload);
// The same frame written over out, whose room is kept from call to call;
// false (out unchanged) when it would not fit.
bool rfc_write_msg(std::string& out, std::int32_t seq, std::string_view kind,
                   std::string_view sender, std::string_view payload);
// Splits a whole frame (its exact bytes, final NUL included). nullopt when
// the prefix, a separator, the length field, the sequence number or the
// final NUL is wrong, or L disagrees with the frame's size.
std::optional<RfcFrame> rfc_parse_msg(std::string_view frame);
// The same for a frame whose head rfc_frame_body_length accepted already and
// that is as long as that head says (a frame cut from a connection's stream
// by its head): the rest of the checks.
std::optional<RfcFrame> rfc_parse_sized_msg(std::string_view frame);
// The value of the 8 decimal digits at p; nullopt when any byte is no digit.
// Every frame's length field comes through here: the 8 bytes are checked
// and combined as one word, pairs of digits at a time.
inline __attribute__((always_inline)) std::optional<std::uint32_t> rfc_eight_digits(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    // A digit is 0x30..0x39: its high nibble is 3, and adding 6 to its low
    // nibble does not carry into the high one.
    constexpr std::uint64_t high = 0xF0F0F0F0F0F0F0F0, threes = 0x3030303030303030;
    if ((v & high) != threes || ((v + 0x0606060606060606) & high) != threes) return std::nullopt;
    v &= 0x0F0F0F0F0F0F0F0F;  // the digits' values, the first (the highest) in the lowest byte
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FF;
    v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFF;
    v = (v * 10000 + (v >> 32)) & 0xFFFFFFFF;
    return static_cast<std::uint32_t>(v);
}

// L from the first 15 bytes; nullopt for a wrong prefix or a length outside
// 1..99999999. In line: the head of every frame read is checked here.
inline std::optional<std::int32_t> rfc_frame_body_length(std::string_view head) {
    // "!RFC!," in one comparison of a size known here.
    if (head.size() < RFC_FRAME_HEAD || std::memcmp(head.data(), "!RFC!,", 6) != 0 ||
        head[14] != ';')
        return std::nullopt;
    auto l = rfc_eight_digits(head.data() + 6);
    if (!l || *l < 1) return std::nullopt;
    return static_cast<std::int32_t>(*l);
}

// The address message announcing addr.
std::string rfc_format_address(std::string_view addr);
// The announced length from the 22-byte head; nullopt when the prefix is wrong
// or the length is outside 1..511 (the longest address).
std::optional<int> rfc_address_length(std::string_view head);
// True when text can be a peer's address: an address by the grammar, with no
// control character, TAB or NUL.
bool rfc_address_acceptable(std::string_view text);

// The call header of a request.
struct RfcCallHeader {
    bool no_result = false;
    int result_type = 0;
    std::string_view module;
    std::string_view function;
    bool privilege_given = false;  // the field held a usable privilege
    std::int32_t privilege = 0;
    std::string_view user;
    std::string_view args;  // the serialised arguments
};

// "0" + no-result flag, "a" + result type, then module, function, privilege
// and user, each ended by ",". nullopt when a name holds a comma, is empty,
// or the type is outside 0..19.
std::optional<std::string> rfc_format_call_header(bool no_result, int result_type,
                                                  std::string_view module,
                                                  std::string_view function, std::int32_t privilege,
                                                  std::string_view user);
// The same header appended to out; false (out unchanged) where
// rfc_format_call_header gives nullopt.
bool rfc_append_call_header(std::string& out, bool no_result, int result_type,
                            std::string_view module, std::string_view function,
                            std::int32_t privilege, std::string_view user);
// Reads a call header; nullopt when it is shorter than two bytes, the flag or
// type letter is out of range, or a comma is missing. A privilege field that
// is a decimal number other than 0, or that starts with "0", is given.
std::optional<RfcCallHeader> rfc_parse_call_header(std::string_view payload);
// The same read into h; false (h unspecified) where the other gives nullopt.
bool rfc_read_call_header(std::string_view payload, RfcCallHeader& h);
