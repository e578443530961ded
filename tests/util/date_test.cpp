/*
 * Drives the date parser from whole texts down to its parts: tables of texts with the value and
 * errno they must give, then single tokens and rows, the calendar arithmetic, and the command
 * driver on top. The dtp_parse calls share one fixed "now", so their results don't depend on the
 * clock. They do depend on the process's TZ where a text has no zone, so those tests hold a
 * LocalZone for their scope.
 */
#include "util/date.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "testkit.h"
#include "util/date_grammar.h"

namespace {

// Local time for the scope; the previous zone is back in force afterwards.
class LocalZone {
  public:
    explicit LocalZone(const char* zone) : env_("TZ", zone) { tzset(); }

  private:
    // A destructor body of LocalZone would run before env_ puts TZ back, and tzset would read the
    // test's zone again. As the first member this one is destroyed last, so keep it declared above
    // env_.
    struct Reload {
        ~Reload() { tzset(); }
    } reload_;  // destroyed after env_ has restored TZ
    testkit::ScopedEnv env_;
};

constexpr const char* kNewYork = "America/New_York";
constexpr const char* kBerlin = "Europe/Berlin";

// 2004-01-02 12:00:00 EST, the "now" of the free forms.
constexpr std::time_t kNow = 1073062800;
// 2004-01-02 00:00:00 in New York and in UTC.
constexpr int32_t kMidnightNy = 1073019600;
constexpr int32_t kMidnightUtc = 1073001600;
// 2004-01-02 22:30 EST, that is 2004-01-03 03:30 UTC.
constexpr int32_t kEvening = 1073100600;

struct Case {
    const char* text;
    int32_t value;  // -1 for a failure
    int error;      // errno
};

void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // A value that no case expects: the cases with error 0 then prove that the parser clears
        // errno itself instead of leaving it alone.
        errno = 12345;
        EXPECT_EQ(dtp_parse(c.text, kNow), c.value) << '"' << c.text << '"';
        EXPECT_EQ(errno, c.error) << '"' << c.text << '"';
    }
}

// 'i' reads decimal and 'x' hexadecimal, up to 2147483647, the largest signed 32-bit value.
// Anything above is a range error, however long; a digit foreign to the base, or none at all, is a
// syntax error.
TEST(DateParse, RawNumbersAreTakenAsTheyStand) {
    expect_cases({
        {"i12345", 12345, 0},
        {"xff", 255, 0},
        {"xFF", 255, 0},
        {"i0", 0, 0},
        {"i2147483647", 2147483647, 0},
        {"x7fffffff", 2147483647, 0},
        {"i2147483648", -1, ERANGE},
        {"x80000000", -1, ERANGE},
        {"i99999999999999999999999", -1, ERANGE},
        {"i12a", -1, EINVAL},
        {"xfg", -1, EINVAL},
        {"i", -1, EINVAL},
        {"x", -1, EINVAL},
    });
}

// 1073012645 is 03:04:05 UTC. A zone ahead of UTC means an earlier instant, so +01:00 takes 3600
// off and -0130 adds 5400. A field of the right shape with an impossible value gives ERANGE, a
// wrong shape such as a one-digit month EINVAL.
TEST(DateParse, IsoForm) {
    LocalZone zone(kNewYork);
    expect_cases({
        {"2004-01-02T03:04:05Z", 1073012645, 0},
        {"2004-01-02T03:04:05+01:00", 1073012645 - 3600, 0},
        {"2004-01-02T03:04:05-0130", 1073012645 + 5400, 0},
        {" \t2004-01-02 T 03:04:05 Z \n", 1073012645, 0},
        // Without a zone the time is local (EST here).
        {"2004-01-02T03:04:05", 1073012645 + 18000, 0},
        {"2004-13-01T00:00:00Z", -1, ERANGE},
        {"2004-02-30T00:00:00Z", -1, ERANGE},
        {"2004-01-02T24:00:00Z", -1, ERANGE},
        {"2004-1-02T03:04:05Z", -1, EINVAL},
        {"2004-01-02T03:04:05Zx", -1, EINVAL},
        {"2004-01-02T03:04:05+1", -1, EINVAL},
    });
}

// Relative times fill from the right: -30 is seconds, +2:30 is 2 * 60 + 30 = 150 seconds, and four
// numbers start with days. An unsigned 10:30 is hours and minutes instead. The 1969 case is in
// range because 11pm EST on that day is 04:00 UTC on 1 January 1970, or 14400.
TEST(DateParse, FreeFormsAreLocalTime) {
    LocalZone zone(kNewYork);
    expect_cases({
        {"1/2/04", kMidnightNy, 0},
        {"2004-1-2", kMidnightNy, 0},
        {"2-jan-2004", kMidnightNy, 0},
        {"2 Jan 2004", kMidnightNy, 0},
        {"2. jan. 2004", kMidnightNy, 0},
        {"Jan 2, 2004", kMidnightNy, 0},
        {"JAN 2 2004", kMidnightNy, 0},
        {"  january 2 2004  ", kMidnightNy, 0},
        {"Friday, Jan 2, 2004", kMidnightNy, 0},
        {"fri. 2. jan. 2004", kMidnightNy, 0},
        {"Fri Jan  2 22:30:00 2004\n", kEvening, 0},
        {"1/2/2004 10:30pm", kEvening, 0},
        {"2004-01-02 22:30", kEvening, 0},
        {"10:30 Fri Jan 2 2004", kMidnightNy + 37800, 0},
        {"Feb 29 2004", 1078030800, 0},
        // Summer: daylight time applies.
        {"7/4/2004 12:00", 1088956800, 0},
        // Two-digit years from 69 are in the 1900s.
        {"12/31/69 11pm", 14400, 0},
        // Without a year or a date the date of "now" is used.
        {"jan 2 10:30pm", kEvening, 0},
        {"10:30", kMidnightNy + 37800, 0},
        {"10", kMidnightNy + 36000, 0},
        // Relative times count from today's midnight.
        {"+1:00:00", kMidnightNy + 3600, 0},
        {"-30", kMidnightNy - 30, 0},
        {"+2:30", kMidnightNy + 150, 0},
        {"+1:2:3:4", kMidnightNy + 86400 + 7200 + 180 + 4, 0},
    });
}

TEST(DateParse, LocalFormsFollowTheLocalZone) {
    LocalZone zone(kBerlin);
    EXPECT_EQ(dtp_parse("1/2/04", kNow), 1072998000);
    EXPECT_EQ(dtp_parse("2004-01-02T03:04:05", kNow), 1073012645 - 3600);
}

// A text with a zone means the same instant whatever the local zone is, even
// when that wall-clock time does not exist locally (the daylight gap of
// 2021-03-14 02:00-03:00 in New York).
TEST(DateParse, ZonedTextsIgnoreLocalRules) {
    for (const char* local : {kNewYork, kBerlin, "UTC"}) {
        SCOPED_TRACE(local);
        LocalZone zone(local);
        // With two zones in the text the first counts: PST would give an instant 10800 later than
        // EST. 12am is hour 0 and 12pm hour 12, so 12:30a is 1800 seconds after midnight.
        expect_cases({
            {"Jan 2 2004 10:30pm EST", kEvening, 0},
            {"10:30pm EST Jan 2 2004", kEvening, 0},
            {"10:30pm EST Jan 2 2004 PST", kEvening, 0},
            {"Fri Jan  2 22:30:00 2004 EST", kEvening, 0},
            {"10:30 pm, est, fri, jan 2 2004", kEvening, 0},
            {"Jul 4 2004 12:00 PDT", 1088967600, 0},
            {"Mar 14 2021 2:30am UTC", 1615689000, 0},
            {"2021-03-14T02:30:00Z", 1615689000, 0},
            {"jan 19 2038 03:14:07 utc", 2147483647, 0},
            {"jan 2 2004 12am utc", kMidnightUtc, 0},
            {"jan 2 2004 12:30a utc", kMidnightUtc + 1800, 0},
            {"jan 2 2004 12pm utc", kMidnightUtc + 43200, 0},
            {"jan 2 2004 1 p utc", kMidnightUtc + 46800, 0},
            {"jan 2 2004 11:59:59 PM GMT", kMidnightUtc + 86399, 0},
        });
    }
}

TEST(DateParse, Failures) {
    LocalZone zone(kNewYork);
    // 10 + 89 = 99 characters are still accepted; one more blank and the same date is refused.
    const std::string padded = "jan 2 2004" + std::string(89, ' ');
    const std::string too_long = padded + " ";
    // "estimate" must not pass as EST with letters left over. The last second of 1969 would be -1,
    // the very value that marks a failure, and is a range error too. Minus one day succeeds,
    // because it counts back from the midnight of "now".
    expect_cases({
        {"gibberish", -1, EINVAL},
        {"", -1, EINVAL},
        {"1-2/04", -1, EINVAL},
        {"13pm", -1, EINVAL},
        {"jan 2 2004 10:30 estimate", -1, EINVAL},
        {padded.c_str(), kMidnightNy, 0},
        {too_long.c_str(), -1, EINVAL},
        {"Feb 30 2004", -1, ERANGE},
        {"Feb 29 2003", -1, ERANGE},
        {"Feb 29 2003 12:00 EST", -1, ERANGE},
        {"Apr 31 2004 10:00 utc", -1, ERANGE},
        // A local time skipped by daylight saving does not exist.
        {"Mar 14 2021 2:30am", -1, ERANGE},
        {"2021-03-14T02:30:00", -1, ERANGE},
        // 68 is 2068, beyond the 32-bit range; so is anything before 1970.
        {"1/1/68", -1, ERANGE},
        {"jan 19 2038 03:14:08 utc", -1, ERANGE},
        {"Dec 31 1969 23:59:59 UTC", -1, ERANGE},
        {"-1:00:00:00", kMidnightNy - 86400, 0},
        {"+99999:00:00:00", -1, ERANGE},
    });
}

// tm_year counts from 1900. 0 to 68 become 2000 to 2068, 69 to 99 stay in the 1900s, and from 1900
// on the number is a full year; 100 and 1899 mark the ends of the refused gap.
TEST(DateTokens, YearWindow) {
    const struct {
        const char* text;
        int tm_year;  // -1 when refused
    } cases[] = {{"0", 100},  {"68", 168},  {"69", 69},  {"99", 99},
                 {"100", -1}, {"1899", -1}, {"1900", 0}, {"2004", 104}};
    for (const auto& c : cases) {
        DtpScan scan;
        scan.rest = c.text;
        const bool ok = dtp_dispatch(DtpToken::year, scan);
        EXPECT_EQ(ok, c.tm_year >= 0) << c.text;
        if (ok) {
            EXPECT_EQ(scan.tm.tm_year, c.tm_year) << c.text;
        }
    }
}

// A row that fails part-way changes nothing, so no sign, zone or field of a
// failed attempt leaks into the next one.
TEST(DateTokens, FailedRowLeavesTheScanAlone) {
    // The row takes '-', 5 and ':' and fails at 'x', after a sign and 5 minutes have been read.
    // The zone stands for something found earlier; it must outlast both this failure and the match
    // below.
    DtpScan scan;
    scan.rest = "-5:x";
    scan.zone = 18000;
    const DtpRow failing = {DtpToken::plusminus, DtpToken::minutes, DtpToken::colon,
                            DtpToken::seconds};
    EXPECT_FALSE(dtp_match_format(failing, scan));
    EXPECT_EQ(scan.sign, 0);
    EXPECT_EQ(scan.minutes, 0);
    EXPECT_EQ(scan.rest, "-5:x");

    // The second row starts again from the same text and reads the 5 as seconds. It matches
    // although ':x' is left over, which stays in rest.
    const DtpRow rows[] = {failing, {DtpToken::plusminus, DtpToken::seconds}};
    EXPECT_TRUE(dtp_try_formats("test", rows, scan));
    EXPECT_EQ(scan.sign, -1);
    EXPECT_EQ(scan.seconds, 5);
    EXPECT_EQ(scan.minutes, 0);
    EXPECT_EQ(scan.zone, 18000);
    EXPECT_EQ(scan.rest, ":x");
}

// Years count from 1970; months count from 0 and give the seconds before that month. 2000 to 2001
// adds 31622400, or 366 days, 2100 to 2101 only 365. The leap flag makes 60 days of 59 for month
// 2.
TEST(DateCalendar, YearsAndMonths) {
    EXPECT_EQ(year2seconds(0), 0);
    EXPECT_EQ(year2seconds(30), 946684800);    // 2000
    EXPECT_EQ(year2seconds(31), 978307200);    // 2000 was a leap year
    EXPECT_EQ(year2seconds(130), 4102444800);  // 2100
    EXPECT_EQ(year2seconds(131), 4133980800);  // 2100 is not
    EXPECT_EQ(month2seconds(1, true), 2678400);
    EXPECT_EQ(month2seconds(2, false), 5097600);
    EXPECT_EQ(month2seconds(2, true), 5184000);
    EXPECT_EQ(month2seconds(11, true), 28857600 + 86400);

    std::tm tm{};
    tm.tm_year = 138;
    tm.tm_mday = 19;
    tm.tm_hour = 3;
    tm.tm_min = 14;
    tm.tm_sec = 7;
    EXPECT_EQ(mkgmtime(tm), 2147483647);
}

TEST(DateCalendar, ValidDates) {
    const struct {
        int year, month, day, hour, minute, second;
        bool valid;
    } cases[] = {
        {2000, 1, 29, 0, 0, 0, true},  {1900, 1, 29, 0, 0, 0, false},
        {2100, 1, 29, 0, 0, 0, false}, {2004, 1, 29, 0, 0, 0, true},
        {2004, 3, 31, 0, 0, 0, false}, {2004, 11, 31, 23, 59, 59, true},
        {2004, 0, 0, 0, 0, 0, false},  {2004, 12, 1, 0, 0, 0, false},
        {2004, 0, 1, 0, 0, 60, false}, {2004, 0, 1, 0, 60, 0, false},
    };
    // Years are written in full and turned into tm_year here, but months are tm_mon already: 3
    // with day 31 is 31 April, 11 with day 31 is 31 December.
    for (const auto& c : cases) {
        std::tm tm{};
        tm.tm_year = c.year - 1900;
        tm.tm_mon = c.month;
        tm.tm_mday = c.day;
        tm.tm_hour = c.hour;
        tm.tm_min = c.minute;
        tm.tm_sec = c.second;
        EXPECT_EQ(dtp_valid_date(tm), c.valid) << c.year << '-' << c.month << '-' << c.day;
    }
}

// The name goes in front as argv[0] would. The driver's verdict is the returned string; what it
// prints on the way goes to standard output.
std::string test(std::vector<std::string> args) {
    args.insert(args.begin(), "dtptest");
    return dtp_test(args);
}

TEST(DateDriver, Commands) {
    LocalZone zone(kNewYork);
    EXPECT_EQ(test({"-t", "10:30pm EST Jan 2 2004"}), "Fri Jan  2 22:30:00 2004\n");
    EXPECT_EQ(test({"-t", "gibberish"}), "*** input error");
    EXPECT_EQ(test({"-t", "Feb 30 2004"}), "*** date out of range");
    EXPECT_EQ(test({}), "No interactive test support in this build");
    EXPECT_EQ(test({"-"}), "No interactive test support in this build");
    EXPECT_EQ(test({"no-such-file"}), "Cannot open file");
}

TEST(DateDriver, FileOfTexts) {
    LocalZone zone(kNewYork);
    testkit::TempDir dir;
    // The comment line leaves no output, the carriage return is dropped, and "q" ends the run, so
    // 3 January is not printed. Bad texts are reported in place and don't stop the lines after
    // them.
    const std::string path = dir.sub("dates");
    testkit::write_file(path,
                        "# comment\n"
                        "jan 2 2004\r\n"
                        "gibberish\n"
                        "Feb 30 2004\n"
                        "q\n"
                        "jan 3 2004\n");
    testkit::CaptureFd out(1);
    EXPECT_EQ(test({path}), "");
    EXPECT_EQ(out.finish(),
              "                     jan 2 2004:\tFri Jan  2 00:00:00 2004\n"
              "                      gibberish:\t*** input error\n"
              "                    Feb 30 2004:\t*** date out of range\n");
}

TEST(DateDriver, LoopTest) {
    LocalZone zone(kNewYork);
    // Across the spring daylight-saving change every time round-trips.
    EXPECT_EQ(test({"-l", "1615680000", "1615708800", "600"}), "Passed looptest");
    // In the autumn 01:30 happens twice; its calendar text names one of them.
    {
        testkit::CaptureFd out(1);
        // 1636263000 is 01:30 daylight time and 3600 later is 01:30 standard time, so both give
        // the same text. The end is exclusive: 1636266601 is one above the second value to include
        // it.
        EXPECT_EQ(test({"-l", "1636263000", "1636266601", "3600"}), "Failed looptest");
        EXPECT_NE(out.finish().find("Time conversion failed, 16362"), std::string::npos);
    }
    {
        testkit::CaptureFd out(1);
        // An increment of -1 steps by one second and prints each time, in hex and as text;
        // 1073019602 itself is left out.
        EXPECT_EQ(test({"-l", "1073019600", "1073019602", "-1"}), "Passed looptest");
        EXPECT_EQ(out.finish(),
                  "3ff4fad0  Fri Jan  2 00:00:00 2004\n"
                  "3ff4fad1  Fri Jan  2 00:00:01 2004\n");
    }
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"-l", "1", "2"}, {"-l", "1", "2", "0"}, {"-l", "1", "x", "1"}}) {
        testkit::CaptureFd out(1);
        EXPECT_EQ(test(bad), "Failed looptest");
        EXPECT_EQ(out.finish(), "Usage: dtptest [-l start end incr]|[file]\n");
    }
}

TEST(DateDriver, Tracing) {
    LocalZone zone(kNewYork);
    {
        testkit::ScopedEnv debug("KIV_DTP_DEBUG", "1");
        testkit::CaptureFd out(1);
        EXPECT_EQ(test({"-t", "10:30pm EST Jan 2 2004"}), "Fri Jan  2 22:30:00 2004\n");
        // Ending the capture first lets the messages of the checks below reach the real output.
        // The lines may stand anywhere in the trace; 18000 is EST in seconds west of UTC.
        const std::string trace = out.finish();
        for (const char* line :
             {"checking 10:30pm EST Jan 2 2004 for ISO format\n", "format: 13\n",
              "  time format: 2\n", "    matched: ampm\n", "  matched: time\n",
              "  datey format: 5\n", "  missed: dayow\n", "Entered timezone = 18000\n"}) {
            EXPECT_NE(trace.find(line), std::string::npos) << line;
        }
    }
    // -d switches it off again; further words are handled after it.
    testkit::CaptureFd out(1);
    EXPECT_EQ(test({"-d", "-t", "jan 2 2004"}), "Fri Jan  2 00:00:00 2004\n");
    EXPECT_EQ(out.finish(), "");
}

}  // namespace
