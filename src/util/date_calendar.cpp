// The calendar arithmetic of the date parser: UTC seconds from broken-down
// fields without any time zone, and the checked local conversion.
#include <cerrno>
#include <ctime>
#include <optional>
#include <string_view>

#include "platform/assert.h"
#include "util/date.h"
#include "util/date_trace.h"

namespace {

// Seconds from the start of a common year to the start of each month.
constexpr int64_t kMonthStart[12] = {0,        2678400,  5097600,  7776000,  10368000, 13046400,
                                     15638400, 18316800, 20995200, 23587200, 26265600, 28857600};

constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool is_leap(int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

}  // namespace

int64_t year2seconds(int years) {
    const int64_t a = years;
    int64_t seconds = a * 31536000;
    dtp_trace("year2seconds(%d) = %ld before leap adjustment\n", years, static_cast<long>(seconds));
    // Leap days from 1970 up to that year: every 4th year from 1972, less the
    // centuries from 2100, plus the 400th years from 2000.
    seconds += ((a + 369) / 400 + (a + 1) / 4 - (a + 69) / 100) * 86400;
    dtp_trace("year2seconds(%d) = %ld\n", years, static_cast<long>(seconds));
    return seconds;
}

int64_t month2seconds(int month, bool leap) {
    KIV_ASSERT(month >= 0 && month < 12);
    int64_t seconds = kMonthStart[month];
    if (leap && month > 1) seconds += 86400;
    dtp_trace("month2seconds(%d,%d) = %ld\n", month, leap ? 1 : 0, static_cast<long>(seconds));
    return seconds;
}

int64_t mkgmtime(const std::tm& tm) {
    const int64_t year = int64_t{tm.tm_year} + 1900;
    const int64_t seconds =
        year2seconds(tm.tm_year - 70) + month2seconds(tm.tm_mon, is_leap(year)) + tm.tm_sec +
        (tm.tm_min + int64_t{tm.tm_hour} * 60 + int64_t{tm.tm_mday} * 1440 - 1440) * 60;
    dtp_trace("mkgmtime for %.4ld-%.2d-%.2dT%.2d:%.2d:%.2d returns %ld\n", static_cast<long>(year),
              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
              static_cast<long>(seconds));
    return seconds;
}

bool dtp_valid_date(const std::tm& tm) {
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1) return false;
    if (tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59) return false;
    if (tm.tm_sec < 0 || tm.tm_sec > 59) return false;
    const bool leap_february = tm.tm_mon == 1 && is_leap(int64_t{tm.tm_year} + 1900);
    return tm.tm_mday <= kMonthDays[tm.tm_mon] + (leap_february ? 1 : 0);
}

namespace {

void trace_tm(const char* when, const std::tm& tm) {
    dtp_trace("%s mktime, %.4ld/%.2d/%.2d %.2d:%.2d:%.2d dst=%d\n", when,
              static_cast<long>(int64_t{tm.tm_year} + 1900), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
              tm.tm_min, tm.tm_sec, tm.tm_isdst);
}

}  // namespace

std::optional<std::time_t> dtp_mktime(std::tm& tm) {
    const std::tm asked = tm;
    tm.tm_isdst = -1;
    trace_tm("Before", tm);
    errno = 0;
    const std::time_t t = std::mktime(&tm);
    trace_tm("After", tm);
    // mktime returns -1 both for failure and for 1969-12-31 23:59:59 UTC;
    // only the failure sets errno.
    const bool failed = t == static_cast<std::time_t>(-1) && errno != 0;
    // mktime normalises a day or time that does not exist (Feb 30, a local
    // time skipped by daylight saving) instead of refusing it.
    const bool moved = tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon ||
                       tm.tm_mday != asked.tm_mday || tm.tm_hour != asked.tm_hour ||
                       tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec;
    if (failed || moved) {
        errno = ERANGE;
        return std::nullopt;
    }
    return t;
}

int dtp_atoin(std::string_view text, int n) {
    int value = 0;
    for (int i = 0; i < n && i < static_cast<int>(text.size()); ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}
