// Encoding and splitting of frames, call headers and address messages.
#include "crfc/rfcframe.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <iterator>

#include "crfc/rfcaddr.h"
#include "platform/assert.h"

namespace {

// A decimal number of 1 to 10 digits (no sign).
std::optional<std::int64_t> digits(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::int64_t value = 0;
    const char* p = text.data();
    std::size_t left = text.size();
    if (left >= 8) {
        auto first = rfc_eight_digits(p);
        if (!first) return std::nullopt;
        value = *first;
        p += 8;
        left -= 8;
    }
    for (; left > 0; --left, ++p) {
        const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(*p)) - unsigned{'0'};
        if (d > 9) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// Whether a byte ends one of a frame's short header fields: its comma, or a
// ";" or NUL that no field may hold. One look-up per byte.
bool ends_short_field(char c) {
    static constexpr auto table = [] {
        std::array<bool, 256> t{};
        t[static_cast<unsigned char>(',')] = t[static_cast<unsigned char>(';')] = t[0] = true;
        return t;
    }();
    return table[static_cast<unsigned char>(c)];
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes n (< 10^8) as 8 digits with leading zeros, two at a time: the
// halves are worked out first, so that the four pairs do not wait on each
// other.
void put_eight_digits(char* out, std::uint32_t n) {
    const std::uint32_t high = n / 10000, low = n % 10000;
    std::memcpy(out, kDigitPairs + 2 * (high / 100), 2);
    std::memcpy(out + 2, kDigitPairs + 2 * (high % 100), 2);
    std::memcpy(out + 4, kDigitPairs + 2 * (low / 100), 2);
    std::memcpy(out + 6, kDigitPairs + 2 * (low % 100), 2);
}

// Writes v as "%d" does, ending at the end of room; the text. A frame's
// sequence number has up to ten digits: the last eight are written as one
// field with leading zeros, which are then passed over, and the two above
// them (at most 21) put in front.
std::string_view put_decimal(char (&room)[12], std::int32_t v) {
    char* const end = room + sizeof room;
    std::uint32_t n = static_cast<std::uint32_t>(v);
    if (v < 0) n = 0u - n;
    char* p = end - 8;
    put_eight_digits(p, n % 100000000);
    const std::uint32_t top = n / 100000000;
    if (top >= 10) {
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * top, 2);
    } else if (top > 0) {
        *--p = static_cast<char>('0' + top);
    } else {
        while (p != end - 1 && *p == '0') ++p;
    }
    if (v < 0) *--p = '-';
    return std::string_view(p, static_cast<std::size_t>(end - p));
}

RfcKind kind_of(std::string_view text) {
    if (text == "request") return RfcKind::Request;
    if (text == "reply") return RfcKind::Reply;
    if (text == "ping") return RfcKind::Ping;
    return RfcKind::Other;
}

}  // namespace

bool rfc_write_msg(std::string& out, std::int32_t seq, std::string_view kind,
                   std::string_view sender, std::string_view payload) {
    char number[12];
    const std::string_view seq_text = put_decimal(number, seq);
    constexpr std::string_view reserved = ",,0,", protocol = ",rfc,";
    const bool request = kind == "request", reply = !request && kind == "reply";
    std::size_t body = seq_text.size() + reserved.size() + kind.size() + protocol.size() +
                       sender.size() + 1 + payload.size() + 1;
    if (body > static_cast<std::size_t>(RFC_MAX_BODY)) return false;
    // Sized once and filled in place: this runs for every frame sent.
    out.resize(RFC_FRAME_HEAD + body);
    char* o = out.data();
    auto put = [&o](std::string_view part) {
        if (!part.empty()) std::memcpy(o, part.data(), part.size());
        o += part.size();
    };
    put("!RFC!,");
    put_eight_digits(o, static_cast<std::uint32_t>(body));
    o += 8;
    *o++ = ';';
    put(seq_text);
    // The fields between the number and the sender, in one piece of a size
    // known here for the kinds that are sent over and over.
    if (request) {
        put(",,0,request,rfc,");
    } else if (reply) {
        put(",,0,reply,rfc,");
    } else {
        put(reserved);
        put(kind);
        put(protocol);
    }
    put(sender);
    *o++ = ';';
    put(payload);
    *o = '\0';
    return true;
}

std::optional<std::string> rfc_format_msg(std::int32_t seq, std::string_view kind,
                                          std::string_view sender, std::string_view payload) {
    std::string frame;
    if (!rfc_write_msg(frame, seq, kind, sender, payload)) return std::nullopt;
    return frame;
}

std::optional<RfcFrame> rfc_parse_msg(std::string_view frame) {
    auto body = rfc_frame_body_length(frame);
    if (!body || frame.size() != RFC_FRAME_HEAD + static_cast<std::size_t>(*body))
        return std::nullopt;
    return rfc_parse_sized_msg(frame);
}

std::optional<RfcFrame> rfc_parse_sized_msg(std::string_view frame) {
    if (frame.size() <= RFC_FRAME_HEAD || frame.back() != '\0') return std::nullopt;
    // Header fields: seq, reserved text, reserved number, kind, protocol by
    // ","; sender by ";". The payload may hold any byte, so the sender's ";"
    // is the first one after the protocol's comma. None of the fields may
    // carry a ";" or a NUL: that would be a frame whose header ran into its
    // payload. The five short fields are scanned to their commas (a ";" or
    // NUL on the way refuses the frame); the sender, which may hold commas,
    // runs to the first ";".
    std::string_view rest = frame.substr(RFC_FRAME_HEAD, frame.size() - RFC_FRAME_HEAD - 1);
    const char* p = rest.data();
    const char* const end = p + rest.size();
    auto scan = [&](std::string_view& f) {
        // Bounded by the frame's final NUL, which stops the scan like any
        // ";" or NUL inside a field.
        const char* q = p;
        while (!ends_short_field(*q)) ++q;
        if (*q != ',' || q == end) return false;
        f = std::string_view(p, static_cast<std::size_t>(q - p));
        p = q + 1;
        return true;
    };
    // A field as this system writes it, its comma after it, is taken as it
    // stands: the scan would find the same.
    auto take = [&](std::string_view with_comma, std::string_view& f) {
        if (static_cast<std::size_t>(end - p) < with_comma.size() ||
            std::memcmp(p, with_comma.data(), with_comma.size()) != 0)
            return false;
        f = std::string_view(p, with_comma.size() - 1);
        p += with_comma.size();
        return true;
    };
    // The sequence number, "%ld", is read as its field is scanned: an
    // optional minus and 1 to 10 digits up to the comma, within 32 bits.
    auto read_seq = [&](std::int32_t& seq) {
        const char* q = p;
        const bool neg = *q == '-';
        q += neg ? 1 : 0;
        const char* const first = q;
        std::int64_t v = 0;
        // Most numbers have nine or ten digits: the first eight are taken
        // as one word when they are digits (the frame's final NUL bounds
        // the read).
        if (end - q >= 8) {
            if (auto eight = rfc_eight_digits(q)) {
                v = *eight;
                q += 8;
            }
        }
        for (unsigned d;
             q - first < 10 && (d = static_cast<unsigned char>(*q) - unsigned{'0'}) <= 9; ++q)
            v = v * 10 + d;
        if (q == first || *q != ',' || q == end) return false;
        v = neg ? -v : v;
        if (v < INT32_MIN || v > INT32_MAX) return false;
        seq = static_cast<std::int32_t>(v);
        p = q + 1;
        return true;
    };
    std::int32_t seq = 0;
    std::string_view field[5];
    RfcKind kind = RfcKind::Other;
    if (!read_seq(seq) || !(take(",", field[1]) || scan(field[1])) ||
        !(take("0,", field[2]) || scan(field[2])))
        return std::nullopt;
    if (take("request,", field[3]))
        kind = RfcKind::Request;
    else if (take("reply,", field[3]))
        kind = RfcKind::Reply;
    else if (scan(field[3]))
        kind = kind_of(field[3]);
    else
        return std::nullopt;
    if (!take("rfc,", field[4]) && !scan(field[4])) return std::nullopt;
    const auto* semi_at =
        static_cast<const char*>(std::memchr(p, ';', static_cast<std::size_t>(end - p)));
    if (semi_at == nullptr) return std::nullopt;
    const std::size_t semi = static_cast<std::size_t>(semi_at - p);
    if (std::memchr(p, '\0', semi) != nullptr) return std::nullopt;
    rest = std::string_view(p, static_cast<std::size_t>(end - p));
    RfcFrame out;
    out.seq = seq;
    out.kind_text = field[3];
    out.kind = kind;
    out.protocol = field[4];
    out.sender = rest.substr(0, semi);
    out.payload = rest.substr(semi + 1);
    return out;
}

std::string rfc_format_address(std::string_view addr) {
    // An address message is the first bytes a connection sends, often in a
    // process that sends nothing else: its head is put together here.
    KIV_ASSERT(addr.size() < 100000000);  // a caller's address is far shorter
    std::string msg(RFC_ADDR_HEAD + addr.size(), ';');
    char* p = msg.data();
    std::memcpy(p, RFC_ADDR_PREFIX.data(), RFC_ADDR_PREFIX.size());
    put_eight_digits(p + RFC_ADDR_PREFIX.size(), static_cast<std::uint32_t>(addr.size()));
    std::memcpy(p + RFC_ADDR_HEAD, addr.data(), addr.size());
    return msg;
}

std::optional<int> rfc_address_length(std::string_view head) {
    if (head.size() < RFC_ADDR_HEAD || head.substr(0, 13) != RFC_ADDR_PREFIX || head[21] != ';')
        return std::nullopt;
    auto n = rfc_eight_digits(head.data() + 13);
    if (!n || *n < 1 || *n > RFC_PEER_ADDR_MAX) return std::nullopt;
    return static_cast<int>(*n);
}

bool rfc_address_acceptable(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x21 || c > 0x7E) return false;
    return rfc_split_addr_quiet(text).has_value();
}

bool rfc_append_call_header(std::string& out, bool no_result, int result_type,
                            std::string_view module, std::string_view function,
                            std::int32_t privilege, std::string_view user) {
    if (result_type < 0 || result_type > 19 || module.empty() || function.empty()) return false;
    for (std::string_view part : {module, function, user})
        if (part.find(',') != std::string_view::npos) return false;
    char number[16];
    auto end = std::to_chars(number, number + sizeof number, privilege).ptr;
    const std::string_view priv(number, static_cast<std::size_t>(end - number));
    // Sized once and filled in place, as a frame is.
    const std::size_t at = out.size();
    out.resize(at + 2 + module.size() + function.size() + priv.size() + user.size() + 4);
    char* o = out.data() + at;
    *o++ = static_cast<char>('0' + (no_result ? 1 : 0));
    *o++ = static_cast<char>('a' + result_type);
    for (std::string_view part : {module, function, priv, user}) {
        if (!part.empty()) std::memcpy(o, part.data(), part.size());
        o += part.size();
        *o++ = ',';
    }
    return true;
}

std::optional<std::string> rfc_format_call_header(bool no_result, int result_type,
                                                  std::string_view module,
                                                  std::string_view function, std::int32_t privilege,
                                                  std::string_view user) {
    std::string h;
    if (!rfc_append_call_header(h, no_result, result_type, module, function, privilege, user))
        return std::nullopt;
    return h;
}

bool rfc_read_call_header(std::string_view payload, RfcCallHeader& h) {
    if (payload.size() < 2) return false;
    int flag = payload[0] - '0', type = payload[1] - 'a';
    if (flag < 0 || flag > 1 || type < 0 || type > 19) return false;
    const char* p = payload.data() + 2;
    const char* const end = payload.data() + payload.size();
    // Module, function, privilege and user, each ended by a comma; short
    // names, read byte by byte.
    auto next = [&](std::string_view& field) {
        const char* q = p;
        while (q != end && *q != ',') ++q;
        if (q == end) return false;
        field = std::string_view(p, static_cast<std::size_t>(q - p));
        p = q + 1;
        return true;
    };
    std::string_view priv;
    if (!next(h.module) || !next(h.function) || !next(priv) || !next(h.user)) return false;
    if (h.module.empty() || h.function.empty()) return false;
    h.no_result = flag == 1;
    h.result_type = type;
    h.args = std::string_view(p, static_cast<std::size_t>(end - p));
    // Old peers send no privilege; only a decimal number that is not 0, or
    // one written with a leading 0, counts.
    bool neg = !priv.empty() && priv.front() == '-';
    auto v = digits(neg ? priv.substr(1) : priv);
    h.privilege_given = v && *v <= INT32_MAX && (*v != 0 || priv.front() == '0');
    h.privilege = h.privilege_given ? static_cast<std::int32_t>(neg ? -*v : *v) : 0;
    return true;
}

std::optional<RfcCallHeader> rfc_parse_call_header(std::string_view payload) {
    RfcCallHeader h;
    if (!rfc_read_call_header(payload, h)) return std::nullopt;
    return h;
}
