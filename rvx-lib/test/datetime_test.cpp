// DateTime: instants in 100-nanosecond ticks since 1601, their arithmetic, conversions and texts.

#include "rvx/DateTime.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

using HVK::DateTime;
using namespace std::chrono_literals;

namespace {

// 2022-06-11 13:24:47.1234567 UTC
constexpr std::int64_t sample = 132994274871234567;
// 1970-01-01 00:00:00 UTC in ticks since 1601, as the parse cases confirm; it links Unix-based
// counts to DateTime values.
constexpr std::int64_t unixEpoch = 116444736000000000;

// Builds a DateTime straight from a tick count, so the cases read as raw values.
DateTime at(std::int64_t value)
{
    return DateTime(value);
}

// Sets the process's time zone for the lifetime of the object.
class TimeZone {
public:
    // Saves the old TZ, telling unset from set, then sets the new one and calls tzset so
    // local-time conversions use it at once; in POSIX form "XXX-5" lies five hours east of UTC, so
    // local time is UTC plus five.
    explicit TimeZone(const char* tz)
    {
        // Copied into oldValue at once because setenv may invalidate the pointer getenv returns.
        const char* old = std::getenv("TZ");
        hadOld = old != nullptr;
        if (hadOld)
            oldValue = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    // Restores the earlier TZ, or removes it if there was none, and calls tzset again so later
    // cases see the original zone.
    ~TimeZone()
    {
        if (hadOld)
            setenv("TZ", oldValue.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool hadOld = false;
    std::string oldValue;
};

}  // namespace

// isSet holds only for a positive value: the default, 0 and negatives are unset; DateTime(true)
// takes the current time and DateTime(false) does not.
TEST(DateTime, SetOnlyWhenPositive)
{
    EXPECT_FALSE(DateTime().isSet());
    EXPECT_FALSE(DateTime(false).isSet());
    EXPECT_TRUE(DateTime(true).isSet());
    EXPECT_FALSE(at(-5).isSet());
    EXPECT_FALSE(at(0).isSet());
    EXPECT_TRUE(at(1).isSet());
}

TEST(DateTime, NowFollowsTheSystemClock)
{
    // The lower bound is cut to whole microseconds since the instant DateTime(true) stores may be
    // truncated below the raw clock reading; the upper bound needs no cut.
    const auto before = std::chrono::system_clock::now();
    DateTime now(true);
    const auto after = std::chrono::system_clock::now();
    EXPECT_GE(now.toChronoTimePoint(), std::chrono::time_point_cast<std::chrono::microseconds>(before));
    EXPECT_LE(now.toChronoTimePoint(), after);
}

// One millisecond is 10000 ticks: 1 ms is unixEpoch + 10000, -1 ms lies before 1970, and
// 1654953887123 ms is sample with its last four digits zeroed.
TEST(DateTime, UnixMilliseconds)
{
    struct Case {
        std::int64_t ms;
        std::int64_t value;
    } cases[] = {
        {0, unixEpoch},
        {1, 116444736000010000},
        {-1, 116444735999990000},
        {1654953887123, 132994274871230000},
    };
    for (const auto& c : cases) {
        DateTime t;
        EXPECT_EQ(t.fromMillisecondsSinceUnixEpoch(c.ms).value, c.value) << c.ms;
        EXPECT_EQ(t.toMillisecondsSinceUnixEpoch(), c.ms) << c.ms;
    }
    // The sub-millisecond part is cut off.
    EXPECT_EQ(at(116444736000009999).toMillisecondsSinceUnixEpoch(), 0);
}

// Each instant is cut to whole milliseconds before subtracting: 9999 and 10000 ticks are 0 and 1
// ms, so one tick apart gives 1; 10000 and 19999 are both 1 ms, giving 0; 20000 and 19999 give -1.
// sample's 4567 sub-millisecond ticks cancel, so 99990000 ticks give 9999.
TEST(DateTime, DifferencesCutEachInstantToWholeMilliseconds)
{
    struct Case {
        std::int64_t start;
        std::int64_t end;
        std::int64_t ms;
    } cases[] = {
        {9999, 10000, 1},
        {10000, 19999, 0},
        {20000, 19999, -1},
        {sample, sample + 99990000, 9999},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DateTime::diffInMilliseconds(at(c.start), at(c.end)).count(), c.ms) << c.start << " " << c.end;
}

// Results are unsigned: 9999 ms is 9 whole seconds; -2500 ms gives -2 s, kept as 2^64 - 2; the
// minutes of that span equal (2^64 - 2) / 60 rounded down, so they come from the wrapped seconds.
// 119 s and 7199 s truncate to 1 minute and 1 hour.
TEST(DateTime, NegativeDifferenceWrapsAround)
{
    const DateTime start = at(sample);
    EXPECT_EQ(DateTime::diffInSeconds(start, start + 9999ms), 9u);
    EXPECT_EQ(DateTime::diffInSeconds(start, start - 2500ms), 18446744073709551614u);
    EXPECT_EQ(DateTime::diffInMinutes(start, start - 2500ms), 307445734561825860u);
    EXPECT_EQ(DateTime::diffInMinutes(start, start + 119s), 1u);
    EXPECT_EQ(DateTime::diffInHours(start, start + 7199s), 1u);
    EXPECT_EQ(DateTime::diffInDays(start, start + 48h), 2u);
}

// A millisecond adds 10000 ticks, a second 10000000 and a microsecond 10; + and - return a new
// value while += changes its left side.
TEST(DateTime, ArithmeticLeavesTheOperandUnchanged)
{
    const DateTime t = at(sample);
    const DateTime later = t + 1500ms;
    EXPECT_EQ(t.value, sample);
    EXPECT_EQ(later.value, sample + 15000000);
    EXPECT_EQ((t - 1500ms).value, sample - 15000000);
    EXPECT_EQ((t + 2s).value, sample + 20000000);
    EXPECT_EQ((t + 3us).value, sample + 30);

    DateTime u = t;
    u += 1s;
    u += -1ms;
    EXPECT_EQ(u.value, sample + 10000000 - 10000);

    // Adding to an unset time point counts from 1601-01-01.
    DateTime unset;
    unset += 1s;
    EXPECT_EQ(unset.value, 10000000);
}

TEST(DateTime, Comparisons)
{
    const DateTime a = at(sample);
    const DateTime b = at(sample + 1);
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a < a);
    EXPECT_TRUE(a <= a);
    EXPECT_TRUE(a <= b);
    EXPECT_TRUE(b > a);
    EXPECT_FALSE(a > a);
    EXPECT_TRUE(a >= a);
    EXPECT_FALSE(a >= b);
    EXPECT_TRUE(a == at(sample));
    EXPECT_FALSE(a == b);
    // Comparison follows the raw signed value, even between two unset instants.
    EXPECT_TRUE(at(-1) < at(0));
}

// Covers assignment from a tick count, from a copy, from itself and from a system_clock time
// point.
TEST(DateTime, AssignmentForms)
{
    DateTime t;
    t = std::int64_t{sample};
    EXPECT_EQ(t.value, sample);
    DateTime copy;
    copy = t;
    EXPECT_EQ(copy.value, sample);
    const DateTime& sameObject = copy;  // through a reference, so compilers do not flag the self-assignment
    copy = sameObject;
    EXPECT_EQ(copy.value, sample);
    // 1654953887123456789 ns / 100 = 16549538871234567 ticks since 1970; adding unixEpoch gives
    // sample.
    t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1654953887123456789));
    EXPECT_EQ(t.value, sample);  // the last two digits of the nanoseconds are cut
}

TEST(DateTime, ChronoRoundTripAcrossTheClockRange)
{
    // first and last are the instants whose offsets from 1970, times 100, still fit in int64; the
    // clock counts a hundred per tick, so first becomes (min / 100) * 100 = -9223372036854775800,
    // eight above the int64 minimum.
    const std::int64_t first = unixEpoch + std::numeric_limits<std::int64_t>::min() / 100;
    const std::int64_t last = unixEpoch + std::numeric_limits<std::int64_t>::max() / 100;
    for (std::int64_t value : {first, first + 1, unixEpoch - 1, unixEpoch, unixEpoch + 1, sample, last - 1, last}) {
        DateTime back;
        back = at(value).toChronoTimePoint();
        EXPECT_EQ(back.value, value);
    }
    EXPECT_EQ(at(first).toChronoTimePoint().time_since_epoch().count(), -9223372036854775800);
}

TEST(DateTime, ChronoConversionSaturatesOutsideItsRange)
{
    using TimePoint = std::chrono::system_clock::time_point;
    // Values beyond the clock's range clamp: the unset value 0 lies below first and maps to min,
    // the int64 maximum to max.
    EXPECT_EQ(DateTime().toChronoTimePoint(), TimePoint::min());
    EXPECT_EQ(at(std::numeric_limits<std::int64_t>::max()).toChronoTimePoint(), TimePoint::max());
}

TEST(DateTime, DurationsCountFrom1601)
{
    const DateTime t = at(sample);
    // Casting to a chrono duration gives the time since 1601, truncated: sample / 10 microseconds
    // and so on.
    EXPECT_EQ(static_cast<std::chrono::microseconds>(t).count(), sample / 10);
    EXPECT_EQ(static_cast<std::chrono::milliseconds>(t).count(), sample / 10000);
    EXPECT_EQ(static_cast<std::chrono::seconds>(t).count(), sample / 10000000);
}

TEST(DateTime, BoostRoundTripDropsTheHundredNanosecondDigit)
{
    // Boost keeps microseconds, so the seventh fraction digit is lost and ...4567 comes back as
    // ...4560; 1601-01-01 maps to 0, and not_a_date_time leaves the result unset.
    const boost::posix_time::ptime pt = at(sample).toBoostPtime();
    EXPECT_EQ(boost::posix_time::to_iso_extended_string(pt), "2022-06-11T13:24:47.123456");
    DateTime back;
    EXPECT_EQ(back.fromBoostPtime(pt).value, 132994274871234560);
    EXPECT_EQ(back.fromBoostPtime(boost::posix_time::ptime(boost::gregorian::date(1601, 1, 1))).value, 0);
    EXPECT_FALSE(back.fromBoostPtime(boost::posix_time::ptime(boost::posix_time::not_a_date_time)).isSet());
}

TEST(DateTime, ToStringInUtc)
{
    using P = DateTime::Precision;
    // separateMicroseconds puts a dot between the millisecond, microsecond and 100 ns groups and
    // has no effect at millisecond or second precision; a '\0' separator prints a space, a '\0'
    // postfix nothing, and the unknown precision 7 prints like Seconds.
    struct Case {
        std::int64_t value;
        bool separateMicroseconds;
        char separator;
        char postfix;
        P precision;
        const char* text;
    } cases[] = {
        {sample, true, ' ', '\0', P::HundredNanoseconds, "2022-06-11 13:24:47.123.456.7"},
        {sample, false, ' ', '\0', P::HundredNanoseconds, "2022-06-11 13:24:47.1234567"},
        {sample, false, 'T', 'Z', P::Milliseconds, "2022-06-11T13:24:47.123Z"},
        {sample, true, 'T', 'Z', P::Milliseconds, "2022-06-11T13:24:47.123Z"},
        {sample, false, '\0', '\0', P::Seconds, "2022-06-11 13:24:47"},
        {sample, true, '\0', '\0', P::Seconds, "2022-06-11 13:24:47"},
        {sample, true, ' ', '\0', P::Microseconds, "2022-06-11 13:24:47.123.456"},
        {sample, false, ' ', '\0', P::Microseconds, "2022-06-11 13:24:47.123456"},
        {sample, false, ' ', '\0', static_cast<P>(7), "2022-06-11 13:24:47"},
        {132994274870000000, false, 'T', 'Z', P::HundredNanoseconds, "2022-06-11T13:24:47.0000000Z"},
        {unixEpoch - 1, true, ' ', '\0', P::HundredNanoseconds, "1969-12-31 23:59:59.999.999.9"},
        {unixEpoch - 1000000, false, ' ', '\0', P::Milliseconds, "1969-12-31 23:59:59.900"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(at(c.value).toString(false, c.separateMicroseconds, c.separator, c.postfix, c.precision), c.text);
}

TEST(DateTime, ToStringInLocalTime)
{
    // UTC plus five: the local form shows 18:24, the UTC form keeps 13:24.
    TimeZone plusFive("XXX-5");
    EXPECT_EQ(at(sample).toString(true, true, ' ', '\0', DateTime::Precision::Milliseconds),
              "2022-06-11 18:24:47.123");
    EXPECT_EQ(at(sample).toString(false, true, ' ', '\0', DateTime::Precision::Milliseconds),
              "2022-06-11 13:24:47.123");
}

// Dates on both sides of the end of a 32-bit time_t (2038-01-19 03:14:07) and at the ends of the
// range, read, printed and moved by a day; the same on every machine whatever its time_t.
TEST(DateTime, DatesFrom1601To9999)
{
    struct Case {
        const char* text;
        std::int64_t value;
        const char* printed;
        const char* dayLater;
        const char* localPlusFive;
    } cases[] = {
        {"1601-01-01T00:00:00.001Z", 10000, "1601-01-01 00:00:00.0010000", "1601-01-02 00:00:00.0010000",
         "1601-01-01 05:00:00.0010000"},
        {"1601-02-28T12:00:00Z", 50544000000000, "1601-02-28 12:00:00.0000000", "1601-03-01 12:00:00.0000000",
         "1601-02-28 17:00:00.0000000"},
        {"1970-01-01T00:00:00Z", unixEpoch, "1970-01-01 00:00:00.0000000", "1970-01-02 00:00:00.0000000",
         "1970-01-01 05:00:00.0000000"},
        {"2038-01-19T03:14:07Z", 137919572470000000, "2038-01-19 03:14:07.0000000", "2038-01-20 03:14:07.0000000",
         "2038-01-19 08:14:07.0000000"},
        {"2038-01-19T03:14:08.5Z", 137919572485000000, "2038-01-19 03:14:08.5000000", "2038-01-20 03:14:08.5000000",
         "2038-01-19 08:14:08.5000000"},
        {"2038-01-20T00:00:00Z", 137920320000000000, "2038-01-20 00:00:00.0000000", "2038-01-21 00:00:00.0000000",
         "2038-01-20 05:00:00.0000000"},
        {"2040-01-01T00:00:00Z", 138534624000000000, "2040-01-01 00:00:00.0000000", "2040-01-02 00:00:00.0000000",
         "2040-01-01 05:00:00.0000000"},
        {"2100-01-01T00:00:00Z", 157469184000000000, "2100-01-01 00:00:00.0000000", "2100-01-02 00:00:00.0000000",
         "2100-01-01 05:00:00.0000000"},
        {"2100-02-28T23:59:59Z", 157520159990000000, "2100-02-28 23:59:59.0000000", "2100-03-01 23:59:59.0000000",
         "2100-03-01 04:59:59.0000000"},
        {"9999-12-30T23:59:59.9999999Z", 2650466879999999999, "9999-12-30 23:59:59.9999999",
         "9999-12-31 23:59:59.9999999", "9999-12-31 04:59:59.9999999"},
    };
    TimeZone plusFive("XXX-5");
    // The full seven-digit form, used for both UTC and local text.
    const auto print = [](const DateTime& t, bool localTime) {
        return t.toString(localTime, false, ' ', '\0', DateTime::Precision::HundredNanoseconds);
    };
    // 2100 and 1601 are not leap years, so February 28 plus a day, or plus five local hours late
    // in the day, reaches March 1.
    for (const auto& c : cases) {
        const DateTime parsed = DateTime().parse(c.text);
        EXPECT_EQ(parsed.value, c.value) << c.text;
        EXPECT_EQ(print(parsed, false), c.printed) << c.text;
        EXPECT_EQ(print(parsed, true), c.localPlusFive) << c.text;
        const DateTime later = parsed + 24h;
        EXPECT_EQ(print(later, false), c.dayLater) << c.text;
        EXPECT_EQ((later - 24h).value, c.value) << c.text;
        EXPECT_EQ(DateTime::diffInSeconds(parsed, later), 86400u) << c.text;
        // The printed text with 'T' in place of the space at position 10 parses back to the exact
        // value.
        EXPECT_EQ(DateTime().parse(std::string(c.printed).replace(10, 1, "T")).value, c.value) << c.text;
    }
}

TEST(DateTime, ToStringOutsideFourDigitYears)
{
    // year10000 is the first tick of 10000-01-01 and year1 the first of 0001-01-01, as the
    // expected texts show; outside that span the text is "not printable".
    constexpr std::int64_t year10000 = 2650467744000000000;
    constexpr std::int64_t year1 = -504911232000000000;
    EXPECT_EQ(at(year10000 - 1).toString(false, true, ' ', '\0', DateTime::Precision::Seconds), "9999-12-31 23:59:59");
    EXPECT_EQ(at(year10000).toString(false, true, ' ', '\0', DateTime::Precision::Seconds), "not printable");
    EXPECT_EQ(at(year1).toString(false, true, ' ', '\0', DateTime::Precision::Seconds), "0001-01-01 00:00:00");
    EXPECT_EQ(at(year1 - 1).toString(false, true, ' ', '\0', DateTime::Precision::Seconds), "not printable");
    EXPECT_EQ(at(std::numeric_limits<std::int64_t>::max()).toString(true, true, ' ', 'Z', DateTime::Precision::Seconds),
              "not printable");
    EXPECT_EQ(at(std::numeric_limits<std::int64_t>::min()).toString(false, true, ' ', 'Z', DateTime::Precision::Seconds),
              "not printable");
    // An unset time point is the first instant of 1601.
    EXPECT_EQ(DateTime().toString(false, true, ' ', '\0', DateTime::Precision::Seconds), "1601-01-01 00:00:00");
    TimeZone plusFive("XXX-5");
    // The five-hour local shift moves the last second of 9999 into 10000, so it is not printable
    // either.
    EXPECT_EQ(at(year10000 - 1).toString(true, true, ' ', '\0', DateTime::Precision::Seconds), "not printable");
}

TEST(DateTime, Parse)
{
    // Date and time must be joined by 'T' (a space gives 0); a fraction keeps at most seven
    // digits; a zone offset, words after the time and non-digits after the dot are ignored; a
    // space before the dot still allows the fraction; dates before 1601 give negative values.
    struct Case {
        const char* text;
        std::int64_t value;
    } cases[] = {
        {"2022-06-11T13:24:47.123Z", 132994274871230000},
        {"2022-06-11T13:24:47Z", 132994274870000000},
        {"2022-06-11T13:24:47", 132994274870000000},
        {"2022-06-11T13:24:47.5", 132994274875000000},
        {"2022-06-11T13:24:47.12", 132994274871200000},
        {"2022-06-11T13:24:47.123456Z", 132994274871234560},
        {"2022-06-11T13:24:47.123456", 132994274871234560},
        {"2022-06-11T13:24:47.1234", 132994274871234000},
        {"2022-06-11T13:24:47.1234567Z", 132994274871234567},
        {"2022-06-11T13:24:47.123456789", 132994274871234567},
        {"2022-06-11T13:24:47.123Z and more words", 132994274871230000},
        {"2022-06-11T13:24:47 .250", 132994274872500000},
        {"2022-06-11T13:24:47+02:00", 132994274870000000},
        {"2022-06-11T13:24:47.abc", 132994274870000000},
        {"1970-01-01T00:00:00Z", unixEpoch},
        // Outside the system clock's nanosecond range, which the value itself still holds.
        {"2300-01-01T00:00:00.5Z", 220582656005000000},
        {"1601-01-01T00:00:00.001", 10000},
        {"9999-12-31T23:59:59Z", 2650467743990000000},
        {"1601-01-01T00:00:00.0000001Z", 1},
        {"1000-01-01T00:00:00", -189657504000000000},
        {"9999-12-31T23:59:59.9999999Z", 2650467743999999999},
        // A text that ends early reads as far as it goes; day 0 is the last day of the month before.
        {"2022-06-11T13", 132994260000000000},
        {"2022-06", 132984288000000000},
        {"11.06.2022", 0},
        {"2022-06-11 13:24:47", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        // t starts at sample, so an unreadable text is seen to reset it to 0 instead of keeping
        // it.
        DateTime t = at(sample);
        EXPECT_EQ(t.parse(c.text).value, c.value) << '"' << c.text << '"';
    }
}

TEST(DateTime, ParseReadsBackItsOwnText)
{
    // Seven-digit text with 'T' and 'Z' reads back exactly, including a value one tick past a
    // whole second.
    for (std::int64_t value : {sample, unixEpoch, unixEpoch + 1, 132994274870000001}) {
        const std::string text = at(value).toString(false, false, 'T', 'Z', DateTime::Precision::HundredNanoseconds);
        EXPECT_EQ(DateTime().parse(text).value, value) << text;
    }
}
