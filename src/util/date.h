// Date parsing: a date and time text typed by a user or written by a program
// becomes seconds since 1970-01-01 00:00:00 UTC.
//
// Accepted are raw numbers ("i" and decimal digits, "x" and hexadecimal
// digits), an ISO 8601 form ("2004-01-02T03:04:05Z"), free forms with or
// without weekday, date, time, year, am/pm and zone name ("Fri Jan 2 2004
// 10:30pm EST"), and relative times counted from today's midnight
// ("+1:00:00"). A text without a zone is local time; a text with a zone is
// read in that zone whatever the local rules are.
//
// Results are 32-bit: anything outside 0 to 2^31-1 is out of range. Failures
// leave the reason in errno (EINVAL: the text matches no form; ERANGE: the
// date does not exist or is out of range) and push nothing.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The seconds value of the text, with errno 0; -1 with errno EINVAL or ERANGE.
// Free forms start from the local date of `now` at 00:00:00.
int32_t dtp_parse(std::string_view text, std::time_t now);
// As above, counting from the current time.
int32_t dtp_parse(std::string_view text);

// Reads the ISO form: blanks, YYYY-MM-DD, blanks, "T", blanks, hh:mm:ss,
// blanks, an optional zone ("Z", or "+"/"-" hh[:]mm), blanks. True when the
// whole text has that form; tm then holds the fields as written (unchecked)
// and tzcorr the seconds to add to their UTC reading, or nullopt when no zone
// was given (the fields are local time). False leaves both unspecified.
bool dtp_parse_iso(std::string_view text, std::tm& tm, std::optional<int32_t>& tzcorr);

// Local-time conversion of tm with the daylight flag unknown; tm is updated
// as the standard library does. nullopt with errno ERANGE when the conversion
// fails or moves any of year, month, day, hour, minute or second (the local
// time does not exist, e.g. inside a daylight-saving gap).
std::optional<std::time_t> dtp_mktime(std::tm& tm);
// True when the fields name a real instant of the proleptic Gregorian
// calendar: month 0-11, day within its month, hour 0-23, minute and second
// 0-59. No time zone is involved.
bool dtp_valid_date(const std::tm& tm);
// The seconds value of the fields read as UTC; the fields are not checked.
int64_t mkgmtime(const std::tm& tm);
// Seconds from 1970 to the start of the year `years` after 1970 (years >= 0).
int64_t year2seconds(int years);
// Seconds from the start of a year to the start of month 0-11.
int64_t month2seconds(int month, bool leap);
// The decimal value of the first n characters, which must be digits.
int dtp_atoin(std::string_view text, int n);

// The test driver. args[0] is a program name; then nothing or "-" (no
// interactive mode), "-t" text (the calendar text of the value, or a
// "*** ..." error text), "-l" start end increment (a round-trip loop),
// "-d" (toggles tracing; further words are handled after it), or a file
// whose lines are parsed and printed on standard output. Tracing is switched
// on when KIV_DTP_DEBUG is set. Returns the driver's result text.
std::string dtp_test(std::span<const std::string> args);
// args: program "-l" start end increment. Parses the calendar text of every
// time from start while below end, stepping by the absolute increment, and
// checks that it gives the time back; a negative increment prints each step.
// True when every step round-trips; false after printing the failure, or the
// usage for a bad argument list (including an increment of 0).
bool dtp_looptest(std::span<const std::string> args);
