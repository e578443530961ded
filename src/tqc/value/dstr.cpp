// Strings: the DSTR block, string values and their piece of the serialised
// form.
#include "tqc/value/dstr.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/value/dserial.h"
#include "tqc/value/dutl.h"
#include "tqc/value/dval_hooks.h"
#include "util/bytesearch.h"
#include "util/regex.h"

namespace {

// Capacities stay representable in the 32-bit header.
constexpr std::size_t kMaxCapacity = 0x7FFFFFF0;

std::size_t block_bytes(std::size_t capacity) {
    return sizeof(DSTR) + capacity;
}

// Makes capacity at least need: doubling, so appends are amortised constant.
DSTR* grow(MTXID mtx, DSTR* d, std::size_t need) {
    if (need <= d->capacity) return d;
    if (need > kMaxCapacity) return nullptr;
    std::size_t cap =
        std::max<std::size_t>(need, std::min<std::size_t>(2 * d->capacity, kMaxCapacity));
    auto* n = static_cast<DSTR*>(mtx_realloc(mtx, d, block_bytes(cap)));
    if (n == nullptr) return nullptr;
    n->capacity = static_cast<std::uint32_t>(cap);
    return n;
}

// An empty block with room for n characters.
DSTR* alloc_block(MTXID mtx, std::size_t n) {
    if (n >= kMaxCapacity) return nullptr;
    std::size_t cap = std::max<std::size_t>(n + 1, DSTR_MIN_CAPACITY);
    auto* d = static_cast<DSTR*>(mtx_alloc(mtx, block_bytes(cap)));
    if (d == nullptr) return nullptr;
    d->capacity = static_cast<std::uint32_t>(cap);
    d->length1 = 1;
    dstr_text(d)[0] = '\0';
    return d;
}

}  // namespace

DSTR* dstr_create(MTXID mtx, std::string_view text) {
    DSTR* d = alloc_block(mtx, text.size());
    if (d == nullptr) return nullptr;
    d->length1 = static_cast<std::uint32_t>(text.size() + 1);
    if (!text.empty()) std::memcpy(dstr_text(d), text.data(), text.size());
    dstr_text(d)[text.size()] = '\0';
    return d;
}

void dstr_free(MTXID mtx, DSTR* dstr) {
    if (dstr != nullptr) mtx_free(mtx, dstr);
}

void dstr_clear(DSTR* dstr) {
    dstr->length1 = 1;
    dstr_text(dstr)[0] = '\0';
}

DSTR* dstr_reserve(MTXID mtx, DSTR* dstr, std::size_t n) {
    if (dstr == nullptr) return alloc_block(mtx, n);
    return grow(mtx, dstr, dstr->length1 + n);
}

DSTR* dstr_append(MTXID mtx, DSTR* dstr, std::string_view bytes) {
    if (dstr == nullptr) return dstr_create(mtx, bytes);
    if (bytes.empty()) return dstr;
    // The bytes may lie inside the block itself: keep their offset across a move.
    const char* base = dstr_text(dstr);
    bool inside = bytes.data() >= base && bytes.data() < base + dstr->capacity;
    std::size_t offset = inside ? static_cast<std::size_t>(bytes.data() - base) : 0;
    DSTR* d = grow(mtx, dstr, std::size_t{dstr->length1} + bytes.size());
    if (d == nullptr) return nullptr;
    const char* from = inside ? dstr_text(d) + offset : bytes.data();
    std::memmove(dstr_text(d) + d->length1 - 1, from, bytes.size());
    d->length1 += static_cast<std::uint32_t>(bytes.size());
    dstr_text(d)[d->length1 - 1] = '\0';
    return d;
}

DSTR* dstr_appendc(MTXID mtx, DSTR* dstr, char c) {
    if (dstr != nullptr && dstr->length1 < dstr->capacity) {
        dstr_text(dstr)[dstr->length1 - 1] = c;
        dstr_text(dstr)[dstr->length1++] = '\0';
        return dstr;
    }
    return dstr_append(mtx, dstr, std::string_view(&c, 1));
}

DSTR* dstr_set(MTXID mtx, DSTR* dstr, std::string_view bytes) {
    if (dstr == nullptr) return dstr_create(mtx, bytes);
    if (bytes.data() == dstr_text(dstr) && bytes.size() <= dstr->length1 - 1) {
        dstr->length1 = static_cast<std::uint32_t>(bytes.size() + 1);
        dstr_text(dstr)[bytes.size()] = '\0';
        return dstr;
    }
    // Grow before clearing, so that a failure leaves the old text.
    DSTR* d = grow(mtx, dstr, bytes.size() + 1);
    if (d == nullptr) return nullptr;
    if (!bytes.empty()) std::memmove(dstr_text(d), bytes.data(), bytes.size());
    d->length1 = static_cast<std::uint32_t>(bytes.size() + 1);
    dstr_text(d)[bytes.size()] = '\0';
    return d;
}

DSTR* dstr_append_dstr(MTXID mtx, DSTR* dstr, const DSTR* other) {
    return dstr_append(mtx, dstr, dstr_view(other));
}

DSTR* dstr_set_dstr(MTXID mtx, DSTR* dstr, const DSTR* other) {
    return dstr_set(mtx, dstr, dstr_view(other));
}

DSTR* dstr_dup(MTXID mtx, const DSTR* dstr) {
    return dstr_create(mtx, dstr_view(dstr));
}

DSTR* dstr_dup_room(MTXID mtx, const DSTR* dstr, std::size_t extra) {
    const std::string_view text = dstr_view(dstr);
    if (extra >= kMaxCapacity - text.size()) return nullptr;
    DSTR* d = alloc_block(mtx, text.size() + extra);
    if (d == nullptr) return nullptr;
    d->length1 = static_cast<std::uint32_t>(text.size() + 1);
    if (!text.empty()) std::memcpy(dstr_text(d), text.data(), text.size());
    dstr_text(d)[text.size()] = '\0';
    return d;
}

std::string_view dstr_substr_view(std::string_view text, int start, int length) {
    std::size_t from = start < 0 ? 0 : static_cast<std::size_t>(start);
    if (from >= text.size()) return {};
    std::size_t n = length < 0 ? std::string_view::npos : static_cast<std::size_t>(length);
    return text.substr(from, n);
}

DSTR* dstr_substr(MTXID mtx, const DSTR* dstr, int start, int length) {
    return dstr_create(mtx, dstr_substr_view(dstr_view(dstr), start, length));
}

bool dstr_chop_suffix(DSTR* dstr, std::string_view suffix) {
    std::string_view s = dstr_view(dstr);
    if (suffix.size() > s.size() || s.substr(s.size() - suffix.size()) != suffix) return false;
    dstr->length1 -= static_cast<std::uint32_t>(suffix.size());
    dstr_text(dstr)[dstr->length1 - 1] = '\0';
    return true;
}

int dstr_search(const DSTR* dstr, std::string_view text) {
    return static_cast<int>(srch_find(dstr_view(dstr), text));
}

DSTR* dstr_reverse(MTXID mtx, std::string_view text) {
    DSTR* d = dstr_create(mtx, text);
    if (d != nullptr) std::reverse(dstr_text(d), dstr_text(d) + text.size());
    return d;
}

// ---- string values ---------------------------------------------------------

bool dstr_new_value(MTXID mtx, DVAL* cell, std::string_view text) {
    DSTR* d = dstr_create(mtx, text);
    if (d == nullptr) return false;
    dval_set(cell, BT_STRING, F_INIT | F_ABSP, mtx, d);
    return true;
}

const char* dstr_getstr(const DVAL* cell) {
    DSTR* d = dstr_block(cell);
    KIV_NOT_NIL(d);
    return dstr_text(d);
}

namespace {

// The destination becomes an initialised string holding block d of ctx.
void take_block(DVAL* dst, MTXID ctx, DSTR* d) {
    dval_set_utlval(dst, ctx);
    dval_set_ptrval(dst, d);
    dval_set_flags(dst, (dval_get_flags(dst) | F_INIT | F_ABSP) & ~(F_RELP | F_SINX));
}

}  // namespace

bool dstr_assign(DVAL* dst, DVAL* src, bool copy) {
    KIV_ASSERT(dst != nullptr && src != nullptr);
    DSTR* old = is_init(dst) && is_absp(dst) ? dval_get_block<DSTR>(dst) : nullptr;
    DSTR* from = is_init(src) ? dval_get_block<DSTR>(src) : nullptr;
    if (from == nullptr) {
        // An uninitialised source makes an uninitialised destination.
        if (old != nullptr) mtx_free(dst->utlval, old);
        dval_set_ptrval(dst, 0);
        dval_clear_flags(dst, F_INIT);
        return true;
    }
    if (from == old) return true;
    MTXID ctx = dst->utlval;
    KIV_ASSERT(ctx != MTXID_BAD);
    if (copy) {
        DSTR* d = old != nullptr ? dstr_set(ctx, old, dstr_view(from))
                                 : dstr_create(ctx, dstr_view(from));
        if (d == nullptr) return false;
        take_block(dst, ctx, d);
        return true;
    }
    if (!mtx_move(ctx, src->utlval, from)) return false;
    if (old != nullptr) mtx_free(ctx, old);
    take_block(dst, ctx, from);
    dval_set_ptrval(src, 0);
    return true;
}

regexp_program* dstr_regcomp(MTXID mtx, const DVAL* pattern) {
    return regexp_compile(mtx, dstr_getstr(pattern));
}

int dstr_data_size(const DVAL* cell) {
    if (!is_init(cell) || dval_get_block<DSTR>(cell) == nullptr)
        return static_cast<int>(DVAL_FILE_SIZE);
    return static_cast<int>(dval_get_block<DSTR>(cell)->capacity) + 20;
}

void dstr_dump(const DVAL* cell, int depth, std::string& out) {
    const DSTR* d = is_init(cell) ? dval_get_block<DSTR>(cell) : nullptr;
    if (d == nullptr) return;
    char head[64];
    std::snprintf(head, sizeof head, "%*s len = %d, str = [", depth * 2, "", dstr_length(d));
    out += head;
    out += dstr_text(d);  // up to the first NUL, as C text
    out += "]\n";
}

// ---- serialised form ---------------------------------------------------------

namespace {

// The escaped form of every byte: one or two characters, none outside
// 0x20-0x7F, decoded strictly left to right.
struct EscapeTable {
    std::array<std::array<char, 2>, 256> code{};
    std::array<std::uint8_t, 256> len{};
    constexpr EscapeTable() {
        for (int b = 0; b < 256; ++b) {
            auto set = [&](int a, int c) {
                code[b] = {static_cast<char>(a), static_cast<char>(c)};
                len[b] = c < 0 ? 1 : 2;
            };
            if (b < 0x20) {
                set('\'', b + 32);
            } else if (b == '\'' || b == '"') {
                set('\'', b + 32);
            } else if (b == '`') {
                set('"', b - 32);
            } else if (b >= 0x80 && b <= 0x9F) {
                set('"', b - 32);
            } else if (b >= 0xA0) {
                set('`', b - 128);
            } else {
                set(b, -1);
            }
        }
    }
};
constexpr EscapeTable kEscape;

}  // namespace

void DvalWriter::put_int(long long v) {
    // Every number of every serialised value comes through here: no format
    // parsing for it.
    char buf[24];
    char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    put(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

namespace {

// What the character after an escape's first one is shifted by: 0 for a
// character that stands for itself.
int escape_shift(char c) {
    return c == '\'' ? -32 : c == '"' ? 32 : c == '`' ? 128 : 0;
}

// Whether any of the eight characters of w opens an escape: each of the
// three escape characters is found as a zero byte of w xor its repetition.
// The lowest byte flagged is exact (borrows only run upwards).
constexpr std::uint64_t kOnes = 0x0101010101010101u;
std::uint64_t escape_hits(std::uint64_t w) {
    auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & (kOnes << 7); };
    return zero_bytes(w ^ (kOnes * '\'')) | zero_bytes(w ^ (kOnes * '"')) |
           zero_bytes(w ^ (kOnes * '`'));
}

// Writes the escaped form of byte b at o; the end of what was written.
char* escape_byte(char* o, unsigned char b) {
    *o++ = kEscape.code[b][0];
    if (kEscape.len[b] == 2) *o++ = kEscape.code[b][1];
    return o;
}

// Whether each of the eight characters of w stands for itself: none has its
// high bit, none lies below 0x20, and none opens an escape.
bool plain_word(std::uint64_t w) {
    constexpr std::uint64_t highs = kOnes << 7;
    const std::uint64_t below_blank = (w - kOnes * 0x20) & ~w & highs;
    return ((w & highs) | below_blank | escape_hits(w)) == 0;
}

// Writes the escaped form of s at o, which has room for twice its bytes;
// the end of what was written.
char* escape_into(char* o, std::string_view s) {
    // Texts are mostly letters: eight characters that all stand for
    // themselves are copied at once, any other word byte by byte.
    const char* p = s.data();
    const char* const stop = p + s.size();
    for (; stop - p >= 8; p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (plain_word(w)) {
            std::memcpy(o, p, 8);
            o += 8;
            continue;
        }
        for (int i = 0; i < 8; ++i) o = escape_byte(o, static_cast<unsigned char>(p[i]));
    }
    for (; p != stop; ++p) o = escape_byte(o, static_cast<unsigned char>(*p));
    return o;
}

// The first character from p to limit that opens an escape, or limit. Texts
// are mostly letters: eight characters are judged at once.
inline __attribute__((always_inline)) const char* next_escape(const char* p,
                                                              const char* const limit) {
    for (; limit - p >= 8; p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (const std::uint64_t hits = escape_hits(w)) {
            // The word was read lowest address first where that is its
            // lowest byte; elsewhere its bytes are judged one by one.
            if constexpr (std::endian::native == std::endian::little)
                return p + std::countr_zero(hits) / 8;
            else
                break;
        }
    }
    while (p != limit && escape_shift(*p) == 0) ++p;
    return p;
}

// Reads n escaped bytes from rd into o; false when the text ends first.
bool unescape_into(DvalReader& rd, std::int64_t n, char* o) {
    // On locals: the loop then keeps them in registers.
    const char* p = rd.p;
    const char* const end = rd.end;
    char* const stop = o + n;
    while (o != stop) {
        // The characters that stand for themselves, up to the next escape,
        // the last byte or the end of the text, whichever comes first.
        const std::ptrdiff_t room = std::min(stop - o, end - p);
        const char* const limit = p + room;
        while (p != limit && escape_shift(*p) == 0) *o++ = *p++;
        if (o == stop) break;
        if (p == end || p + 1 == end) return false;
        *o++ = static_cast<char>(p[1] + escape_shift(p[0]));
        p += 2;
    }
    rd.p = p;
    return true;
}

// The byte count of an initialised string's form, after its letter, and
// the comma after it.
bool read_length(DvalReader& rd, std::int64_t* n) {
    // Most texts are short: a count of one or two digits and its comma are
    // read here at once.
    if (rd.left() >= 3) {
        const char* p = rd.p;
        const unsigned high = static_cast<unsigned char>(p[0]) - unsigned{'0'};
        const unsigned low = static_cast<unsigned char>(p[1]) - unsigned{'0'};
        if (high <= 9 && (p[1] == ',' || (low <= 9 && p[2] == ','))) {
            const bool one = p[1] == ',';
            *n = one ? high : high * 10 + low;
            rd.p += one ? 2 : 3;
            return static_cast<std::size_t>(*n) <= rd.left();
        }
    }
    if (!rd.read_count(static_cast<std::int64_t>(rd.left()), n) || !rd.take(',')) return false;
    // Every byte takes at least one character.
    return static_cast<std::size_t>(*n) <= rd.left();
}

}  // namespace

void dutl_string2raw(std::string& out, std::string_view text) {
    // A short text, what most calls pass, is written whole on the stack and
    // appended once: the escapes need no look ahead.
    constexpr std::size_t kShort = 48, kHead = 8;  // "l48," and room to spare
    if (text.size() <= kShort) {
        char room[kHead + 2 * kShort];
        room[0] = 'l';
        char* o = std::to_chars(room + 1, room + kHead - 1, text.size()).ptr;
        *o++ = ',';
        o = escape_into(o, text);
        out.append(room, static_cast<std::size_t>(o - room));
        return;
    }
    char head[24];
    head[0] = 'l';
    char* end = std::to_chars(head + 1, head + sizeof head - 1, text.size()).ptr;
    *end++ = ',';
    out.append(head, static_cast<std::size_t>(end - head));
    out.reserve(out.size() + 2 * text.size());
    // Runs of bytes that stand for themselves, most texts whole, are copied
    // at once; each other byte takes its two characters.
    const char* p = text.data();
    const char* const stop = p + text.size();
    while (p != stop) {
        const char* run = p;
        while (p != stop && kEscape.len[static_cast<unsigned char>(*p)] == 1) ++p;
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == stop) break;
        out.append(kEscape.code[static_cast<unsigned char>(*p)].data(), 2);
        ++p;
    }
}

const char* dutl_raw2string(std::string_view text, std::string* out) {
    DvalReader rd(text, true);
    std::int64_t n = 0;
    if (!rd.take('l') || !read_length(rd, &n)) {
        serial_fail(MSG_STRING_FORMAT);
        return nullptr;
    }
    // A text without escapes, most of them, is its own bytes: taken at once,
    // with no room cleared first.
    const char* const plain_end = rd.p + n;
    if (next_escape(rd.p, plain_end) == plain_end) {
        out->assign(rd.p, static_cast<std::size_t>(n));
        return plain_end;
    }
    out->resize(static_cast<std::size_t>(n));
    if (!unescape_into(rd, n, out->data())) {
        out->clear();
        serial_fail(MSG_STRING_FORMAT);
        return nullptr;
    }
    return rd.p;
}

bool dstr_dval2asc(DvalWriter& wr, const DVAL* cell) {
    const DSTR* d = is_init(cell) ? dval_get_block<DSTR>(cell) : nullptr;
    if (d == nullptr) {
        wr.put('L');
        return wr.ok();
    }
    std::string_view s = dstr_view(d);
    wr.put('l');
    wr.put_int(static_cast<long long>(s.size()));
    wr.put(',');
    if (!wr.ok()) return false;
    // Reserve the worst case once, then write escapes straight into the block.
    wr.out = dstr_reserve(wr.mtx, wr.out, 2 * s.size());
    if (!wr.ok()) return false;
    char* o = escape_into(dstr_text(wr.out) + dstr_length(wr.out), s);
    *o = '\0';
    wr.out->length1 = static_cast<std::uint32_t>(o - dstr_text(wr.out) + 1);
    return true;
}

bool dstr_asc2dval(DvalReader& rd, MTXID mtx, DVAL* cell) {
    char letter = *rd.p++;
    if (letter == 'L') {
        dval_set(cell, BT_STRING, 0, mtx, 0);
        return true;
    }
    std::int64_t n = 0;
    if (!read_length(rd, &n)) return serial_fail(MSG_STRING_FORMAT);
    DSTR* d = dstr_reserve(mtx, nullptr, static_cast<std::size_t>(n));
    if (d == nullptr) return false;
    char* o = dstr_text(d);
    if (!unescape_into(rd, n, o)) {
        mtx_free(mtx, d);
        return serial_fail(MSG_STRING_FORMAT);
    }
    o[n] = '\0';
    d->length1 = static_cast<std::uint32_t>(n + 1);
    dval_set(cell, BT_STRING, F_INIT | F_ABSP, mtx, d);
    return true;
}
