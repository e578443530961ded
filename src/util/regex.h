// Regular expressions: a compact compiler and a backtracking matcher.
//
// Syntax: alternatives separated by "|"; a branch is a sequence of pieces; a
// piece is an atom optionally followed by one "*", "+" or "?". Atoms: "."
// (any character), "^" (start of the text), "$" (end of the text), "(" ... ")"
// (a group), "[set]" or "[^set]" (ranges such as a-z; "]" or "-" right after
// the opening bracket and "-" before the closing one are literal), "\" and
// any character (that character), any other character (itself). Alternation
// is ordered: the first alternative that lets the whole expression match
// wins; repetitions are greedy.
//
// A program is compiled once into a memory context of the caller and can be
// matched any number of times. It records the range of the last match and of
// its groups: slot 0 is the whole match, slots 1 to 9 the groups in the order
// of their opening parentheses. A repeated group records its last round.
//
// Errors are pushed as message 4100 (severity 4) and printed at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "util/mtx.h"

inline constexpr int NSUBEXP = 10;

struct regexp_program;

// Compiles the pattern into a program allocated in mtx; nullptr after the
// error was reported (a bad pattern, or memory exhausted).
regexp_program* regexp_compile(MTXID mtx, const char* pattern);

// Searches the text for a match, trying each start position from the left.
// True when found (the ranges are then set); false when there is none or
// after an error was reported (the ranges are then all clear). The ranges
// point into the text, which must outlive their use.
bool regexp_exec(regexp_program* prog, const char* text);

// As regexp_exec, but only a match that starts at the first character of the
// text counts. Cost does not depend on the length of the rest of the text.
bool regexp_exec_anchored(regexp_program* prog, const char* text);

// Compiles, searches and frees the program; false also when the pattern does
// not compile.
bool regexp_match_once(MTXID mtx, const char* pattern, const char* text);

// The whole last match; nullopt when the last search failed.
std::optional<std::string_view> regexp_match_range(const regexp_program* prog);

// The number of leading groups (1, 2, ...) that took part in the last match:
// counting stops at the first group that did not.
int regexp_sub_count(const regexp_program* prog);

// The text of group index + 1 in the last match (index 0 to 8; any other
// index is a caller bug and fails an assertion); nullopt when the group did
// not take part.
std::optional<std::string_view> regexp_sub_range(const regexp_program* prog, int index);

// The most choice points a search may keep, 8 bytes each (128 MB by
// default). A search that needs more fails with the report "too much
// backtracking" rather than exhaust memory. Returns the previous limit.
inline constexpr std::size_t kRegexpDefaultFrames = std::size_t{1} << 24;
std::size_t regexp_set_backtrack_limit(std::size_t frames);

// Pushes message 4100 with "pattern: reason" (the pattern cut to 100 and the
// reason to 95 characters) at severity 4 and prints the whole error stack.
void regexp_error(std::string_view pattern, std::string_view reason);
