// The free-form date grammar: ordered lists of token rows, each token read by
// one small parser. The first row whose tokens all match wins; rows never
// backtrack into each other.
//
// A row runs on a copy of the scan and commits only when every token matched,
// so a row that fails leaves no trace: no field, cursor, zone, sign or
// separator of a failed attempt reaches the next one.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>

// The token parsers. The numbers are the ones used in format rows; none (0)
// ends a row.
enum class DtpToken : uint8_t {
    none,       // nothing; always fails
    date,       // a form of the date list (no year)
    datey,      // a form of the date-with-year list
    year,       // 0-68 = 2000-2068, 69-99 = 1969-1999, or 1900 and above
    month,      // 1-12
    mname,      // a month name or its three-letter abbreviation
    day,        // 1-31
    time,       // a form of the time list
    reltime,    // a form of the relative-time list
    hour,       // 0-23
    minute,     // 0-59
    second,     // 0-59
    timezone,   // an optional zone name; always succeeds
    ampm,       // an optional a, am, p or pm
    sep,        // "/" or "-", remembered
    prevsep,    // the separator remembered by sep
    colon,      // ":"
    plusminus,  // the sign of a relative time
    days,       // relative days
    hours,      // relative hours
    minutes,    // relative minutes
    seconds,    // relative seconds
    dayow,      // a weekday name, consumed and ignored
    punct,      // an optional "," or "."; always succeeds
    end,        // the end of the text
};

inline constexpr int DTP_ROW_MAX = 8;
// One form; tokens after the first none are ignored.
using DtpRow = std::array<DtpToken, DTP_ROW_MAX>;

// The state of one attempt. Parsers change only their own field.
struct DtpScan {
    std::tm tm{};           // the broken-down time being built
    std::string_view rest;  // the lower-cased text not yet consumed
    int32_t zone = -1;      // entered zone, seconds west of UTC; -1 for none
    int sign = 0;           // +1 or -1 once a relative time was read, else 0
    int32_t days = 0;       // the relative time's parts
    int32_t hours = 0;
    int32_t minutes = 0;
    int32_t seconds = 0;
    char sep = 0;   // the date separator last read by sep
    int depth = 0;  // 0 in the main list, 1 inside a sub-list (for tracing)
};

// Runs one token parser on the scan; false when the text does not match
// (the scan may then have moved and must be discarded).
bool dtp_dispatch(DtpToken token, DtpScan& scan);
// Runs the row's parsers in order on a copy of the scan; commits the copy
// and returns true only when all of them succeed.
bool dtp_match_format(const DtpRow& row, DtpScan& scan);
// Tries the rows in order, each from the scan as it stands; commits the
// first that matches. name labels the list in the trace.
bool dtp_try_formats(const char* name, std::span<const DtpRow> rows, DtpScan& scan);
// The main list of free forms, in the order they are tried.
std::span<const DtpRow> dtp_main_formats();
// The token's name as the trace prints it.
const char* dtp_token_name(DtpToken token);
