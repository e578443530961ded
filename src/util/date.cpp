// Date parsing: raw numbers, the ISO form and the free forms, and the
// conversion of what they read into a 32-bit seconds value.
#include "util/date.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "util/date_grammar.h"
#include "util/date_trace.h"

bool& dtp_tracing() {
    static bool on = false;
    return on;
}

void dtp_trace(const char* format, ...) {
    if (!dtp_tracing()) return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

namespace {

// Texts this long are refused before any form is tried.
constexpr std::size_t kMaxText = 100;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "i" and decimal digits, or "x" and hexadecimal digits: a seconds value
// written out. nullopt when the text is not of that form. Saturates just
// above the 32-bit range so that the range check refuses big values.
std::optional<int64_t> parse_raw(std::string_view text) {
    if (text.size() < 2 || (text[0] != 'i' && text[0] != 'x')) return std::nullopt;
    const int base = text[0] == 'i' ? 10 : 16;
    int64_t value = 0;
    for (const char c : text.substr(1)) {
        const int digit = hex_value(c);
        if (digit < 0 || digit >= base) return std::nullopt;
        value = value * base + digit;
        if (value > INT32_MAX) value = int64_t{INT32_MAX} + 1;
    }
    return value;
}

// The final range check shared by every form.
int32_t finish(int64_t t) {
    if (t < 0 || t > INT32_MAX) {
        errno = ERANGE;
        return -1;
    }
    errno = 0;
    return static_cast<int32_t>(t);
}

int32_t fail(int error) {
    errno = error;
    return -1;
}

// A reader for the fixed layout of the ISO form.
class IsoReader {
  public:
    explicit IsoReader(std::string_view text) : rest_(text) {}
    void blanks() {
        while (!rest_.empty() && (rest_[0] == ' ' || rest_[0] == '\t' || rest_[0] == '\n')) {
            rest_.remove_prefix(1);
        }
    }
    bool literal(char c) {
        if (!rest_.starts_with(c)) return false;
        rest_.remove_prefix(1);
        return true;
    }
    // Exactly n digits.
    std::optional<int> digits(int n) {
        if (rest_.size() < static_cast<std::size_t>(n)) return std::nullopt;
        for (int i = 0; i < n; ++i) {
            if (rest_[i] < '0' || rest_[i] > '9') return std::nullopt;
        }
        const int value = dtp_atoin(rest_, n);
        rest_.remove_prefix(n);
        return value;
    }
    bool at_end() const { return rest_.empty(); }

  private:
    std::string_view rest_;
};

// The optional zone suffix: nullopt for none, else the correction in seconds
// to add to the fields read as UTC. False when the suffix is malformed.
bool read_iso_zone(IsoReader& r, std::optional<int32_t>& tzcorr) {
    tzcorr.reset();
    if (r.literal('Z')) {
        tzcorr = 0;
        return true;
    }
    int sign = 0;
    if (r.literal('+')) {
        sign = 1;
    } else if (r.literal('-')) {
        sign = -1;
    } else {
        return true;
    }
    const auto hours = r.digits(2);
    if (!hours) return false;
    r.literal(':');
    const auto minutes = r.digits(2);
    if (!minutes) return false;
    tzcorr = -sign * (*hours * 60 + *minutes) * 60;
    return true;
}

// The free forms start from the local date of now at midnight.
std::tm local_midnight(std::time_t now) {
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return tm;
}

void trace_zones(std::time_t t, int32_t entered) {
    const long standard = timezone;
    dtp_trace("Local tz info: timezone=%ld, altzone=%ld, daylight=%d\n", standard,
              daylight ? standard - 3600 : standard, daylight);
    std::tm local{};
    localtime_r(&t, &local);
    dtp_trace("Local timezone = %ld\n", -static_cast<long>(local.tm_gmtoff));
    dtp_trace("Entered timezone = %d\n", entered);
}

// Turns a matched free form into seconds. With a zone the fields are read in
// that zone, so local daylight-saving rules neither shift nor refuse them.
int32_t convert(DtpScan& s) {
    int64_t t;
    if (s.zone >= 0) {
        if (!dtp_valid_date(s.tm)) return fail(ERANGE);
        t = mkgmtime(s.tm) + s.zone;
        trace_zones(static_cast<std::time_t>(t), s.zone);
    } else {
        const auto local = dtp_mktime(s.tm);
        if (!local) return fail(ERANGE);
        t = *local;
    }
    if (s.sign != 0) {
        const int64_t span =
            s.seconds + (s.minutes + int64_t{s.hours} * 60 + int64_t{s.days} * 1440) * 60;
        t += s.sign * span;
    }
    return finish(t);
}

}  // namespace

bool dtp_parse_iso(std::string_view text, std::tm& tm, std::optional<int32_t>& tzcorr) {
    dtp_trace("checking %.*s for ISO format\n", static_cast<int>(text.size()), text.data());
    IsoReader r(text);
    r.blanks();
    const auto year = r.digits(4);
    if (!year || !r.literal('-')) return false;
    const auto month = r.digits(2);
    if (!month || !r.literal('-')) return false;
    const auto day = r.digits(2);
    if (!day) return false;
    r.blanks();
    if (!r.literal('T')) return false;
    r.blanks();
    const auto hour = r.digits(2);
    if (!hour || !r.literal(':')) return false;
    const auto minute = r.digits(2);
    if (!minute || !r.literal(':')) return false;
    const auto second = r.digits(2);
    if (!second) return false;
    r.blanks();
    if (!read_iso_zone(r, tzcorr)) return false;
    r.blanks();
    if (!r.at_end()) return false;

    tm = std::tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    tm.tm_isdst = -1;
    dtp_trace("matched for ISO %.4d-%.2d-%.2dT%.2d:%.2d:%.2d tzcorr=%d\n", *year, *month, *day,
              *hour, *minute, *second, tzcorr.value_or(-1));
    return true;
}

int32_t dtp_parse(std::string_view text, std::time_t now) {
    if (const auto raw = parse_raw(text)) return finish(*raw);
    if (text.size() >= kMaxText) return fail(EINVAL);

    std::tm tm{};
    std::optional<int32_t> tzcorr;
    if (dtp_parse_iso(text, tm, tzcorr)) {
        // An ISO time without a zone is local time.
        if (!tzcorr) {
            const auto local = dtp_mktime(tm);
            return local ? finish(*local) : fail(ERANGE);
        }
        if (!dtp_valid_date(tm)) return fail(ERANGE);
        return finish(mkgmtime(tm) + *tzcorr);
    }

    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    DtpScan start;
    start.tm = local_midnight(now);
    start.rest = lowered;
    start.rest.remove_prefix(std::min(start.rest.find_first_not_of(" \t\n"), start.rest.size()));

    const auto rows = dtp_main_formats();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        dtp_trace("format: %d\n", static_cast<int>(i + 1));
        DtpScan scan = start;
        if (dtp_match_format(rows[i], scan)) return convert(scan);
    }
    return fail(EINVAL);
}

int32_t dtp_parse(std::string_view text) {
    return dtp_parse(text, std::time(nullptr));
}
