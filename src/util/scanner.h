// The rule-driven scanner: cuts a text into tokens with a list of (regular
// expression, action) rules. At each position every rule is tried, anchored
// there; the longest match wins, the earlier rule on a tie. The action says
// what the match is:
//   "ignore"          dropped;
//   "skipto:MARKER"   dropped, and the scan moves on to the next occurrence of
//                     MARKER (which is scanned next), or to the end without one;
//   anything else     a token of that kind, returned to the caller.
// A character that no rule matches (with at least one character) is skipped.
//
// Rule sets and scans are named by small integer ids (> 0) into a checked
// table, so that scripts hold no addresses. An unknown id makes an operation
// fail with errno EINVAL. Not thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Compiles the texts expression, action, expression, action, ...; the new
// rule-set id, or 0 for an odd number of texts (errno EINVAL) or an expression
// that does not compile (message 4100, printed).
int tqlex_compile_rules(const std::vector<std::string>& texts);

// Frees a rule set and every scan that uses it; false for an unknown id.
bool tqlex_free_rules(int rules);

// Starts a scan over a copy of the text (up to its first NUL); the scan id, or
// 0 for an unknown rule-set id.
int tqlex_start_scan(int rules, std::string_view text);

// The action text of the next token; nullopt at the end of the text and for
// an unknown id.
std::optional<std::string> tqlex_next_token(int scan);

// The text of the last token returned; empty before the first one and for an
// unknown id.
std::string tqlex_token_text(int scan);

// Ends a scan; false for an unknown id.
bool tqlex_end_scan(int scan);
