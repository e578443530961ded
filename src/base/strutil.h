// Text scanning with a cursor and delimiter sets, trimming, fields, case
// folding and comparison modes, and the number-to-text helpers used to build
// message arguments.
//
// A set is a list of characters; the empty set has no members. White space
// is blank, tab and line feed. Results are texts of at most kStrMax
// characters: a longer one is refused with errno E2BIG, and a scan that finds
// nothing sets errno ENOENT. Nothing here pushes on the error stack.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::size_t kStrMax = 4095;
inline constexpr std::string_view kStrWhite = " \t\n";

// Process-wide comparison mode of Str_Equal.
enum class StrCompare : int { Insensitive = 1, Sensitive = 2 };
// Case folding: also the path case mode. Numbers are stored in mode files.
enum class CaseFold : int { Keep = 1, Lower = 2, Upper = 3 };

// ---- Scanning with a cursor (an index into text, moved by the call) ----

// Moves the cursor to the next member of set; false (ENOENT) when none
// follows, the cursor then stays.
bool Str_FindInSet(std::string_view text, int& cursor, std::string_view set);
// Moves the cursor past the members of set that stand at it.
void Str_SkipSet(std::string_view text, int& cursor, std::string_view set);
bool Str_FindWhite(std::string_view text, int& cursor);
void Str_SkipWhite(std::string_view text, int& cursor);
// The characters from the cursor up to the next member of set, leaving the
// cursor on that member; nullopt (ENOENT) when no member follows within
// kStrMax characters, the cursor then stays.
std::optional<std::string> Str_GetUntilSet(std::string_view text, int& cursor,
                                           std::string_view set);
// The run of members of set at the cursor (possibly empty), leaving the
// cursor after it; nullopt (ENOENT) for a run longer than kStrMax.
std::optional<std::string> Str_GetSpanSet(std::string_view text, int& cursor, std::string_view set);
std::optional<std::string> Str_GetUntilWhite(std::string_view text, int& cursor);
std::optional<std::string> Str_GetSpanWhite(std::string_view text, int& cursor);
// The text from the cursor to its end, moving the cursor there; nullopt
// (E2BIG) when that is longer than kStrMax.
std::optional<std::string> Str_GetRest(std::string_view text, int& cursor);
// Skips white space and returns the next word, leaving the cursor after it;
// the last word runs to the end of the text; nullopt at the end.
std::optional<std::string> Str_NextWord(std::string_view text, int& cursor);

// ---- Whole texts (nullopt with E2BIG for texts longer than kStrMax) ----

// The text up to and including its last member of set; "" when it has none.
std::optional<std::string> Str_CutAfterLastSet(std::string_view text, std::string_view set);
// The text without trailing / leading members of set.
std::optional<std::string> Str_TrimRightSet(std::string_view text, std::string_view set);
std::optional<std::string> Str_TrimLeftSet(std::string_view text, std::string_view set);
// The text when it contains a member of set, else "".
std::optional<std::string> Str_IfHasSet(std::string_view text, std::string_view set);
std::optional<std::string> Str_CutAfterLastWhite(std::string_view text);
std::optional<std::string> Str_TrimRightWhite(std::string_view text);
std::optional<std::string> Str_TrimLeftWhite(std::string_view text);
std::optional<std::string> Str_IfHasWhite(std::string_view text);
// The last character, '\0' for "".
char Str_LastChar(std::string_view text);
// The number of leading characters that are not members of set.
std::size_t Str_SpanNotSet(std::string_view text, std::string_view set);

// ---- Fixed-size buffers ----

// Copies at most size - 1 characters of source into dest, padding the rest
// with terminators; a null source leaves dest alone. Returns dest.
char* Str_Copy(char* dest, const char* source, std::size_t size);
// Appends what of source keeps dest below size characters, terminated; a
// null source changes nothing. Returns dest.
char* Str_Cat(char* dest, const char* source, std::size_t size);

// ---- Fields (1-based, split at every character of seps) ----

// Field n; nullopt when there is no such field.
std::optional<std::string> Str_GetField(std::string_view text, std::string_view seps, int n);
// Fields from..to with the separators between them; nullopt when to < from,
// from < 1 or a field is missing.
std::optional<std::string> Str_GetFields(std::string_view text, std::string_view seps, int from,
                                         int to);

// ---- In place ----

// Removes leading and trailing white space of the C space class.
void Str_TrimWhite(std::string& text);
void Str_ToUpper(std::string& text);
void Str_ToLower(std::string& text);

// ---- Modes ----

// Sets the comparison mode; false for other values, nothing changes then.
bool Str_SetCompareMode(StrCompare mode);
StrCompare Str_GetCompareMode();
// Equality under mode: 0 the process's mode, 1 ignoring case, 2 exact;
// false for other modes.
bool Str_EqualMode(std::string_view a, std::string_view b, int mode);
bool Str_Equal(std::string_view a, std::string_view b);

// Sets the default fold mode; false for other values, nothing changes then.
bool Str_SetCaseMode(CaseFold mode);
CaseFold Str_GetCaseMode();
// Folds in place: mode 0 the default, 1 keep, 2 lower, 3 upper; false for
// other modes, the text then stays.
bool Str_FoldCaseMode(std::string& text, int mode);
// Folds in place: Lower or Upper; anything else keeps.
void Str_FoldCaseTo(std::string& text, CaseFold mode);
// Folds in place with the default fold mode.
void Str_FoldCase(std::string& text);

// ---- Numbers and time ----

std::string sdl_ltoa(long value);    // "%ld"
std::string sdl_itoa(int value);     // "%d"
std::string sdl_dtoa(double value);  // "%.16g"
// printf-style formatting into a new text.
std::string sdl_sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Milliseconds since midnight UTC of the time given / of now.
int sdl_time_of_day_ms(std::chrono::system_clock::time_point when);
int sdl_time_of_day_ms();
