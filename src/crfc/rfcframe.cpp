// Encoding and splitting of frames, call headers and address messages.
#include "crfc/rfcframe.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "crfc/rfcaddr.h"

namespace {

// A decimal number of exactly the given digits (no sign).
std::optional<std::int64_t> digits(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    // Every frame's length and number come through here: one pass without
    // a branch per character, the verdict at the end.
    std::int64_t value = 0;
    bool bad = false;
    for (char c : text) {
        const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(c)) - unsigned{'0'};
        bad |= d > 9;
        value = value * 10 + d;
    }
    if (bad) return std::nullopt;
    return value;
}

// A "%ld" sequence number: optional minus, digits, within 32 bits.
std::optional<std::int32_t> seq_number(std::string_view text) {
    bool neg = !text.empty() && text.front() == '-';
    if (neg) text.remove_prefix(1);
    auto v = digits(text);
    if (!v) return std::nullopt;
    std::int64_t s = neg ? -*v : *v;
    if (s < INT32_MIN || s > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(s);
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
    char number[16];
    auto end = std::to_chars(number, number + sizeof number, seq).ptr;
    std::string_view seq_text(number, static_cast<std::size_t>(end - number));
    constexpr std::string_view reserved = ",,0,", protocol = ",rfc,";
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
    for (std::size_t i = 7, l = body; i < 8; --i, l /= 10) o[i] = static_cast<char>('0' + l % 10);
    o += 8;
    *o++ = ';';
    put(seq_text);
    put(reserved);
    put(kind);
    put(protocol);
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

std::optional<std::int32_t> rfc_frame_body_length(std::string_view head) {
    if (head.size() < RFC_FRAME_HEAD || head.substr(0, RFC_PREFIXLEN) != RFC_MSG_PREFIX ||
        head[5] != ',' || head[14] != ';')
        return std::nullopt;
    auto l = digits(head.substr(6, 8));
    if (!l || *l < 1 || *l > RFC_MAX_BODY) return std::nullopt;
    return static_cast<std::int32_t>(*l);
}

std::optional<RfcFrame> rfc_parse_msg(std::string_view frame) {
    auto body = rfc_frame_body_length(frame);
    if (!body || frame.size() != RFC_FRAME_HEAD + static_cast<std::size_t>(*body) ||
        frame.back() != '\0')
        return std::nullopt;
    // Header fields: seq, reserved text, reserved number, kind, protocol by
    // ","; sender by ";". The payload may hold any byte, so the sender's ";"
    // is the first one after the protocol's comma. None of the fields may
    // carry a ";" or a NUL: that would be a frame whose header ran into its
    // payload. So the first ";" ends the header, which then holds no NUL and
    // at least five commas; the fields are cut at the first five.
    std::string_view rest = frame.substr(RFC_FRAME_HEAD, frame.size() - RFC_FRAME_HEAD - 1);
    const char* base = rest.data();
    const auto* semi_at = static_cast<const char*>(std::memchr(base, ';', rest.size()));
    if (semi_at == nullptr) return std::nullopt;
    const std::size_t head_len = static_cast<std::size_t>(semi_at - base);
    if (std::memchr(base, '\0', head_len) != nullptr) return std::nullopt;
    std::string_view field[5];
    std::size_t start = 0;
    for (auto& f : field) {
        const auto* comma =
            static_cast<const char*>(std::memchr(base + start, ',', head_len - start));
        if (comma == nullptr) return std::nullopt;
        const std::size_t at = static_cast<std::size_t>(comma - base);
        f = rest.substr(start, at - start);
        start = at + 1;
    }
    rest.remove_prefix(start);
    std::size_t semi = head_len - start;
    auto seq = seq_number(field[0]);
    if (!seq) return std::nullopt;
    RfcFrame out;
    out.seq = *seq;
    out.kind_text = field[3];
    out.kind = kind_of(field[3]);
    out.protocol = field[4];
    out.sender = rest.substr(0, semi);
    out.payload = rest.substr(semi + 1);
    return out;
}

std::string rfc_format_address(std::string_view addr) {
    char head[32];
    std::snprintf(head, sizeof head, "%s%08d;", RFC_ADDR_PREFIX.data(),
                  static_cast<int>(addr.size()));
    std::string msg(head);
    msg += addr;
    return msg;
}

std::optional<int> rfc_address_length(std::string_view head) {
    if (head.size() < RFC_ADDR_HEAD || head.substr(0, 13) != RFC_ADDR_PREFIX || head[21] != ';')
        return std::nullopt;
    auto n = digits(head.substr(13, 8));
    if (!n || *n < 1 || *n > static_cast<std::int64_t>(RFC_PEER_ADDR_MAX)) return std::nullopt;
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

std::optional<RfcCallHeader> rfc_parse_call_header(std::string_view payload) {
    if (payload.size() < 2) return std::nullopt;
    int flag = payload[0] - '0', type = payload[1] - 'a';
    if (flag < 0 || flag > 1 || type < 0 || type > 19) return std::nullopt;
    std::string_view rest = payload.substr(2);
    std::string_view part[4];
    for (auto& p : part) {
        std::size_t comma = rest.find(',');
        if (comma == std::string_view::npos) return std::nullopt;
        p = rest.substr(0, comma);
        rest.remove_prefix(comma + 1);
    }
    RfcCallHeader h;
    h.no_result = flag == 1;
    h.result_type = type;
    h.module = part[0];
    h.function = part[1];
    h.user = part[3];
    h.args = rest;
    // Old peers send no privilege; only a decimal number that is not 0, or
    // one written with a leading 0, counts.
    std::string_view priv = part[2];
    bool neg = !priv.empty() && priv.front() == '-';
    auto v = digits(neg ? priv.substr(1) : priv);
    if (v && *v <= INT32_MAX && (*v != 0 || priv.front() == '0')) {
        h.privilege_given = true;
        h.privilege = static_cast<std::int32_t>(neg ? -*v : *v);
    }
    if (h.module.empty() || h.function.empty()) return std::nullopt;
    return h;
}
