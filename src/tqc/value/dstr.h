// Strings: counted, NUL-terminated byte strings in a DSTR block owned by a
// memory context. The same block is the runtime's growable text buffer.
//
// Capacity doubles when an append does not fit, so building a long text
// costs amortised constant time per byte. Every operation that may grow a
// block returns its (possibly new) address; callers store it. Allocation
// failures return nullptr (block operations) or false (value operations).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/assert.h"
#include "tqc/value/dval.h"

struct regexp_program;

// The block header; capacity bytes of characters follow it.
struct DSTR {
    std::uint32_t capacity;  // bytes for characters and the terminating NUL, at least 8
    std::uint32_t length1;   // characters + 1
};

inline constexpr std::uint32_t DSTR_MIN_CAPACITY = 8;

// ---- blocks ---------------------------------------------------------------
// A new block holding text (capacity: its length + 1, at least 8).
DSTR* dstr_create(MTXID mtx, std::string_view text = {});
void dstr_free(MTXID mtx, DSTR* dstr);
void dstr_clear(DSTR* dstr);
// Appends bytes; a null dstr creates a block first. Returns the block.
DSTR* dstr_append(MTXID mtx, DSTR* dstr, std::string_view bytes);
DSTR* dstr_appendc(MTXID mtx, DSTR* dstr, char c);
// Clear, then append.
DSTR* dstr_set(MTXID mtx, DSTR* dstr, std::string_view bytes);
DSTR* dstr_append_dstr(MTXID mtx, DSTR* dstr, const DSTR* other);
DSTR* dstr_set_dstr(MTXID mtx, DSTR* dstr, const DSTR* other);
// Makes room for n more characters without changing the text.
DSTR* dstr_reserve(MTXID mtx, DSTR* dstr, std::size_t n);
DSTR* dstr_dup(MTXID mtx, const DSTR* dstr);
// A copy with room for extra more characters before it has to move; nullptr
// when memory runs out.
DSTR* dstr_dup_room(MTXID mtx, const DSTR* dstr, std::size_t extra);

inline char* dstr_text(DSTR* d) {
    return reinterpret_cast<char*>(d + 1);
}
inline const char* dstr_text(const DSTR* d) {
    return reinterpret_cast<const char*>(d + 1);
}
inline int dstr_length(const DSTR* d) {
    return static_cast<int>(d->length1 - 1);
}
inline std::string_view dstr_view(const DSTR* d) {
    return {dstr_text(d), d->length1 - 1};
}

// Characters from start (negative: 0) for length characters (-1 or more than
// remain: to the end); a start at or past the end gives an empty block.
DSTR* dstr_substr(MTXID mtx, const DSTR* dstr, int start, int length);
// The part of text that dstr_substr takes, by the same rule; binary slices
// follow it too.
std::string_view dstr_substr_view(std::string_view text, int start, int length);
// Removes the suffix when the string ends with it; false leaves it unchanged.
bool dstr_chop_suffix(DSTR* dstr, std::string_view suffix);
// Position of the first occurrence; -1 when absent or text is empty.
int dstr_search(const DSTR* dstr, std::string_view text);
// A reversed copy of the bytes.
DSTR* dstr_reverse(MTXID mtx, std::string_view text);

// ---- string values ---------------------------------------------------------
// Makes cell an initialised string owned by mtx holding text.
bool dstr_new_value(MTXID mtx, DVAL* cell, std::string_view text);
// The characters of an initialised string cell (fatal assertion otherwise).
const char* dstr_getstr(const DVAL* cell);
// The block of a string cell with an address (fatal assertion otherwise).
inline DSTR* dstr_block(const DVAL* cell) {
    KIV_ASSERT(dval_get_gnrcbt(cell) == BT_STRING);
    KIV_ASSERT(is_absp(cell));
    return dval_get_block<DSTR>(cell);
}
// Copy: the source's characters go into the destination's block (reused when
// initialised, else new in its utlval context). Move: the source's block goes
// to the destination's context and the source's ptrval is cleared.
bool dstr_assign(DVAL* dst, DVAL* src, bool copy);
// Compiles the pattern text of a string cell; nullptr after the regular
// expression error was reported.
regexp_program* dstr_regcomp(MTXID mtx, const DVAL* pattern);

// capacity + 20 for an initialised string, else 12.
int dstr_data_size(const DVAL* cell);
void dstr_dump(const DVAL* cell, int depth, std::string& out);

// ---- pattern operations behind the string methods ----------------------------
// Every pattern operation takes its compiled program from one cache keyed by
// the pattern text, so a loop that matches the same pattern compiles it once.
// The cache holds the most recently used patterns; the least recently used
// is evicted (its program freed) when a new one does not fit. Programs belong
// to the cache. Like the memory contexts, the cache serves one thread.
inline constexpr std::size_t DSTR_REGCACHE_SIZE = 64;

// The program compiled from the pattern text of a string cell, taken from the
// cache or compiled into it. It stays valid until the next lookup. nullptr
// after the regular expression error (or 4310 when memory is exhausted) was
// reported; a pattern that failed is not kept.
regexp_program* dstr_regcache(const DVAL* pattern);
// The number of patterns the cache has compiled so far (hits compile none).
std::size_t dstr_regcache_compiled();
// Frees every cached program.
void dstr_regcache_clear();

// Each takes the subject string cell and writes an integer, string or array
// result cell (new storage in mtx); false after a failure was reported.

// index / rindex: position of the first (last) occurrence of text, or -1.
bool dstr_index(MTXID mtx, const DVAL* subject, std::string_view text, DVAL* result, bool last);
// regindex / rregindex: start of the first (last) match, or -1.
bool dstr_regindex(MTXID mtx, const DVAL* subject, const DVAL* pattern, DVAL* result, bool last);
// extract: the last group of the first match ("" when none); with remove, a
// non-empty result is also cut out of the subject.
bool dstr_extract(MTXID mtx, DVAL* subject, const DVAL* pattern, bool remove, DVAL* result);
// parse: an array of the groups (or whole match) of the first / every match.
bool dstr_parse(MTXID mtx, const DVAL* subject, const DVAL* pattern, bool all, DVAL* result);
// split: the pieces between matches.
bool dstr_split(MTXID mtx, const DVAL* subject, const DVAL* pattern, DVAL* result);
// replace: the first / every match replaced; a replacement holding a
// backslash is a template (\& \0-\9 \u \l \U \L \E \e \\).
bool dstr_replace(MTXID mtx, const DVAL* subject, const DVAL* pattern, std::string_view replacement,
                  bool all, DVAL* result);
