// The token parsers of the free-form date grammar and the format lists that
// combine them.
#include "util/date_grammar.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/assert.h"
#include "util/date_trace.h"

namespace {

// A word of a name table; names are matched in table order as prefixes of
// the lower-cased text, so full names come before their abbreviations.
struct DtpWord {
    std::string_view word;
    int value;
};

constexpr DtpWord kMonthNames[] = {
    {"january", 0},   {"february", 1},  {"march", 2},  {"april", 3},     {"may", 4},
    {"june", 5},      {"july", 6},      {"august", 7}, {"september", 8}, {"october", 9},
    {"november", 10}, {"december", 11}, {"jan", 0},    {"feb", 1},       {"mar", 2},
    {"apr", 3},       {"may", 4},       {"jun", 5},    {"jul", 6},       {"aug", 7},
    {"sep", 8},       {"oct", 9},       {"nov", 10},   {"dec", 11},
};

constexpr DtpWord kWeekdays[] = {
    {"sunday", 0}, {"monday", 1},   {"tuesday", 2}, {"wednesday", 3}, {"thursday", 4},
    {"friday", 5}, {"saturday", 6}, {"sun", 0},     {"mon", 1},       {"tue", 2},
    {"wed", 3},    {"thu", 4},      {"fri", 5},     {"sat", 6},
};

// Offsets in seconds west of UTC.
constexpr DtpWord kZones[] = {
    {"gmt", 0},     {"utc", 0},     {"ast", 14400}, {"adt", 10800}, {"est", 18000}, {"edt", 14400},
    {"cst", 21600}, {"cdt", 18000}, {"mst", 25200}, {"mdt", 21600}, {"pst", 28800}, {"pdt", 25200},
    {"yst", 32400}, {"ydt", 28800}, {"hst", 36000}, {"hdt", 32400},
};

// The sub-lists and the main list. A named namespace keeps the enumerators
// from meeting the C library's time and timezone.
namespace forms {
using enum DtpToken;

constexpr DtpRow kTime[] = {
    {hour, colon, minute, colon, second, ampm, punct, timezone},
    {hour, colon, minute, ampm, punct, timezone},
    {hour, ampm, punct, timezone},
};

constexpr DtpRow kReltime[] = {
    {plusminus, days, colon, hours, colon, minutes, colon, seconds},
    {plusminus, hours, colon, minutes, colon, seconds},
    {plusminus, minutes, colon, seconds},
    {plusminus, seconds},
};

constexpr DtpRow kDatey[] = {
    {month, sep, day, prevsep, year}, {year, sep, month, prevsep, day},
    {day, sep, mname, prevsep, year}, {day, punct, mname, punct, year},
    {mname, day, punct, year},
};

constexpr DtpRow kDate[] = {
    {month, sep, day},   {day, sep, mname},   {mname, sep, day},
    {day, punct, mname}, {mname, punct, day},
};

constexpr DtpRow kMain[] = {
    {dayow, punct, date, time, punct, year, timezone, end},
    {dayow, punct, datey, time, end},
    {dayow, punct, datey, end},
    {dayow, punct, date, time, end},
    {dayow, punct, date, end},
    {datey, time, end},
    {datey, end},
    {date, time, punct, year, timezone, end},
    {date, time, end},
    {date, end},
    {time, punct, dayow, punct, datey, timezone, end},
    {time, punct, dayow, punct, date, timezone, end},
    {time, datey, timezone, end},
    {time, date, timezone, end},
    {time, end},
    {reltime, end},
};

}  // namespace forms

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_letter(char c) {
    return c >= 'a' && c <= 'z';
}

// Moves past n characters and the blanks, tabs and line feeds after them.
void consume(DtpScan& s, std::size_t n) {
    s.rest.remove_prefix(n);
    const std::size_t text = s.rest.find_first_not_of(" \t\n");
    s.rest.remove_prefix(text == std::string_view::npos ? s.rest.size() : text);
}

// The run of digits at the cursor, saturated at INT32_MAX so that no field
// overflows; nullopt when no digit is there.
std::optional<int32_t> read_number(DtpScan& s) {
    std::size_t n = 0;
    int64_t value = 0;
    for (; n < s.rest.size() && is_digit(s.rest[n]); ++n) {
        value = value * 10 + (s.rest[n] - '0');
        if (value > INT32_MAX) value = INT32_MAX;
    }
    if (n == 0) return std::nullopt;
    consume(s, n);
    return static_cast<int32_t>(value);
}

// A number in [lo, hi] stored in a field of the broken-down time plus bias.
bool read_field(DtpScan& s, int lo, int hi, int std::tm::*field, int bias) {
    const auto value = read_number(s);
    if (!value || *value < lo || *value > hi) return false;
    s.tm.*field = *value + bias;
    return true;
}

bool read_count(DtpScan& s, int32_t DtpScan::*part) {
    const auto value = read_number(s);
    if (!value) return false;
    s.*part = *value;
    return true;
}

const DtpWord* read_word(DtpScan& s, std::span<const DtpWord> words) {
    for (const DtpWord& w : words) {
        if (s.rest.starts_with(w.word)) {
            consume(s, w.word.size());
            return &w;
        }
    }
    return nullptr;
}

bool read_char(DtpScan& s, char c) {
    if (!s.rest.starts_with(c)) return false;
    consume(s, 1);
    return true;
}

bool p_none(DtpScan&) {
    return false;
}
bool p_date(DtpScan& s) {
    return dtp_try_formats("date", forms::kDate, s);
}
bool p_datey(DtpScan& s) {
    return dtp_try_formats("datey", forms::kDatey, s);
}
bool p_time(DtpScan& s) {
    return dtp_try_formats("time", forms::kTime, s);
}
bool p_reltime(DtpScan& s) {
    return dtp_try_formats("reltime", forms::kReltime, s);
}

bool p_year(DtpScan& s) {
    const auto value = read_number(s);
    if (!value) return false;
    int32_t year = *value;
    if (year <= 68) {
        year += 2000;
    } else if (year <= 99) {
        year += 1900;
    } else if (year < 1900) {
        return false;
    }
    s.tm.tm_year = year - 1900;
    return true;
}

bool p_month(DtpScan& s) {
    return read_field(s, 1, 12, &std::tm::tm_mon, -1);
}
bool p_day(DtpScan& s) {
    return read_field(s, 1, 31, &std::tm::tm_mday, 0);
}
bool p_hour(DtpScan& s) {
    return read_field(s, 0, 23, &std::tm::tm_hour, 0);
}
bool p_minute(DtpScan& s) {
    return read_field(s, 0, 59, &std::tm::tm_min, 0);
}
bool p_second(DtpScan& s) {
    return read_field(s, 0, 59, &std::tm::tm_sec, 0);
}

bool p_mname(DtpScan& s) {
    const DtpWord* w = read_word(s, kMonthNames);
    if (w == nullptr) return false;
    s.tm.tm_mon = w->value;
    return true;
}

// The first zone since the row began wins: a zone read inside a time is kept
// when a later zone token sees another name.
bool p_timezone(DtpScan& s) {
    const DtpWord* w = read_word(s, kZones);
    if (w != nullptr && s.zone == -1) s.zone = w->value;
    return true;
}

// "a"/"am" and "p"/"pm" on the 12-hour clock; a or p must end there (followed
// by m, or by no letter) so that "apr" or "pst" are left alone.
bool p_ampm(DtpScan& s) {
    const std::string_view r = s.rest;
    if (r.empty() || (r[0] != 'a' && r[0] != 'p')) return true;
    std::size_t length = 1;
    if (r.size() > 1 && r[1] == 'm') {
        length = 2;
    } else if (r.size() > 1 && is_letter(r[1])) {
        return true;
    }
    int& hour = s.tm.tm_hour;
    if (hour > 12) return false;
    if (r[0] == 'a' && hour == 12) hour = 0;
    if (r[0] == 'p' && hour < 12) hour += 12;
    consume(s, length);
    return true;
}

bool p_sep(DtpScan& s) {
    if (!s.rest.starts_with('/') && !s.rest.starts_with('-')) return false;
    s.sep = s.rest[0];
    consume(s, 1);
    return true;
}

bool p_prevsep(DtpScan& s) {
    return s.sep != 0 && read_char(s, s.sep);
}
bool p_colon(DtpScan& s) {
    return read_char(s, ':');
}

bool p_plusminus(DtpScan& s) {
    if (read_char(s, '+')) {
        s.sign = 1;
    } else if (read_char(s, '-')) {
        s.sign = -1;
    } else {
        return false;
    }
    return true;
}

bool p_days(DtpScan& s) {
    return read_count(s, &DtpScan::days);
}
bool p_hours(DtpScan& s) {
    return read_count(s, &DtpScan::hours);
}
bool p_minutes(DtpScan& s) {
    return read_count(s, &DtpScan::minutes);
}
bool p_seconds(DtpScan& s) {
    return read_count(s, &DtpScan::seconds);
}
bool p_dayow(DtpScan& s) {
    return read_word(s, kWeekdays) != nullptr;
}

bool p_punct(DtpScan& s) {
    if (!read_char(s, ',')) read_char(s, '.');
    return true;
}

bool p_end(DtpScan& s) {
    return s.rest.empty();
}

struct DtpParser {
    DtpToken parser;
    const char* name;
    bool (*read)(DtpScan&);
};

// Indexed by token number.
constexpr DtpParser kDispatch[] = {
    {DtpToken::none, "none", p_none},
    {DtpToken::date, "date", p_date},
    {DtpToken::datey, "datey", p_datey},
    {DtpToken::year, "year", p_year},
    {DtpToken::month, "month", p_month},
    {DtpToken::mname, "mname", p_mname},
    {DtpToken::day, "day", p_day},
    {DtpToken::time, "time", p_time},
    {DtpToken::reltime, "reltime", p_reltime},
    {DtpToken::hour, "hour", p_hour},
    {DtpToken::minute, "minute", p_minute},
    {DtpToken::second, "second", p_second},
    {DtpToken::timezone, "timezone", p_timezone},
    {DtpToken::ampm, "ampm", p_ampm},
    {DtpToken::sep, "sep", p_sep},
    {DtpToken::prevsep, "prevsep", p_prevsep},
    {DtpToken::colon, "colon", p_colon},
    {DtpToken::plusminus, "plusminus", p_plusminus},
    {DtpToken::days, "days", p_days},
    {DtpToken::hours, "hours", p_hours},
    {DtpToken::minutes, "minutes", p_minutes},
    {DtpToken::seconds, "seconds", p_seconds},
    {DtpToken::dayow, "dayow", p_dayow},
    {DtpToken::punct, "punct", p_punct},
    {DtpToken::end, "end", p_end},
};
static_assert(std::size(kDispatch) == static_cast<std::size_t>(DtpToken::end) + 1);

const DtpParser& parser_of(DtpToken token) {
    const auto index = static_cast<std::size_t>(token);
    KIV_ASSERT(index < std::size(kDispatch));
    KIV_ASSERT(kDispatch[index].parser == token);
    return kDispatch[index];
}

}  // namespace

bool dtp_dispatch(DtpToken token, DtpScan& scan) {
    return parser_of(token).read(scan);
}

const char* dtp_token_name(DtpToken token) {
    return parser_of(token).name;
}

bool dtp_match_format(const DtpRow& row, DtpScan& scan) {
    DtpScan attempt = scan;
    const char* indent = scan.depth == 0 ? "  " : "    ";
    for (const DtpToken token : row) {
        if (token == DtpToken::none) break;
        if (!dtp_dispatch(token, attempt)) {
            dtp_trace("%smissed: %s\n", indent, dtp_token_name(token));
            return false;
        }
        dtp_trace("%smatched: %s\n", indent, dtp_token_name(token));
    }
    scan = attempt;
    return true;
}

bool dtp_try_formats(const char* name, std::span<const DtpRow> rows, DtpScan& scan) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        dtp_trace("  %s format: %d\n", name, static_cast<int>(i + 1));
        // Every row starts from the scan as it was on entry, zone included.
        DtpScan attempt = scan;
        attempt.depth = scan.depth + 1;
        if (dtp_match_format(rows[i], attempt)) {
            attempt.depth = scan.depth;
            scan = attempt;
            return true;
        }
    }
    return false;
}

std::span<const DtpRow> dtp_main_formats() {
    return forms::kMain;
}
