// DateTime: conversions between OPC UA time stamps, the system clock and Boost, and reading and
// writing their text forms.

#include "rvx/DateTime.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <limits>
#include <sstream>

namespace HVK {

namespace {

static_assert(std::is_same<std::chrono::system_clock::duration, std::chrono::nanoseconds>::value,
              "the time point conversions assume a nanosecond system clock");

constexpr std::int64_t hundredNanosecondsFrom1601to1970 = DateTime::microSecondsFrom1601To1970.count() * 10;
constexpr std::int64_t hundredNanosecondsPerMillisecond = 10000;
constexpr std::int64_t hundredNanosecondsPerSecond = 10000000;
constexpr std::int64_t secondsPerDay = 86400;

// The range of values whose nanoseconds since 1970 fit the system clock's signed 64-bit count.
constexpr std::int64_t minChronoValue =
    hundredNanosecondsFrom1601to1970 + std::numeric_limits<std::int64_t>::min() / 100;
constexpr std::int64_t maxChronoValue =
    hundredNanosecondsFrom1601to1970 + std::numeric_limits<std::int64_t>::max() / 100;

const boost::posix_time::ptime epoch1601(boost::gregorian::date(1601, 1, 1));

// Dates are computed on days of the proleptic Gregorian calendar in 64-bit arithmetic rather than
// through time_t, which is 32 bits wide on some boards and cannot go past 2038-01-19 there.
// Both conversions count in whole 400-year eras (146097 days) from 0000-03-01, so they hold for
// every year the value can reach.
struct CivilDate {
    std::int64_t year = 0;
    unsigned month = 1;  // 1 to 12
    unsigned day = 1;    // 1 to 31
};

// Days since 1970-01-01 of a day of a month (1 to 12) of a year; a day beyond the month's end counts
// on into the next month, day 0 is the last day of the month before.
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, std::int64_t day)
{
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned firstDayOfMonth = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + firstDayOfMonth;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468 + day - 1;
}

CivilDate civilFromDays(std::int64_t days)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;  // 0 is March
    CivilDate date;
    date.day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    date.month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    date.year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (date.month <= 2 ? 1 : 0);
    return date;
}

std::int64_t floorDivide(std::int64_t a, std::int64_t b)
{
    return a / b - (a % b < 0 ? 1 : 0);
}

bool isLeapYear(std::int64_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// 0 for Sunday; 1970-01-01 was a Thursday.
std::int64_t weekdayOfNewYear(std::int64_t year)
{
    const std::int64_t days = daysFromCivil(year, 1, 1) + 4;
    return days - floorDivide(days, 7) * 7;
}

// A year within 2009 to 2036 that starts on the same weekday and has the same length, so that
// every date of it falls on the same weekday; even a 32-bit time_t holds all of it. Every such
// pair occurs within 28 consecutive years.
std::int64_t yearOfTheSameCalendar(std::int64_t year)
{
    std::int64_t candidate = 2009;
    while (isLeapYear(candidate) != isLeapYear(year) || weekdayOfNewYear(candidate) != weekdayOfNewYear(year))
        ++candidate;
    return candidate;
}

std::string leadingDigits(const std::string& text)
{
    std::size_t count = 0;
    while (count < text.size() && std::isdigit(static_cast<unsigned char>(text[count])))
        ++count;
    return text.substr(0, count);
}

// The fraction word of a parsed text (".123Z", ".5", ".123456") in 100-nanosecond units.
// The first three characters are the milliseconds; further digits are scaled by their
// position down to the 100-nanosecond digit, so ".1234" is 123.4 ms and ".1234567" 123.4567 ms.
std::int64_t fractionInHundredNanoseconds(std::string word)
{
    if (!word.empty() && word.front() == '.')
        word.erase(0, 1);
    if (!word.empty() && word.back() == 'Z')
        word.pop_back();
    if (word.size() < 3)
        word.resize(3, '0');
    const std::string milliseconds = leadingDigits(word.substr(0, 3));
    std::string subMilliseconds = leadingDigits(word.substr(3)).substr(0, 4);
    subMilliseconds.resize(4, '0');
    return (milliseconds.empty() ? 0 : std::stoll(milliseconds)) * hundredNanosecondsPerMillisecond +
           std::stoll(subMilliseconds);
}

// Appends the fraction of a second chosen by precision; ticks are the 100-nanosecond intervals
// within the second.
int formatFraction(char* out, std::size_t size, std::int64_t ticks, bool separateMicroseconds,
                   DateTime::Precision precision)
{
    const int milliseconds = static_cast<int>(ticks / 10000);
    const int microseconds = static_cast<int>(ticks / 10 % 1000);
    const int hundredNanoseconds = static_cast<int>(ticks % 10);
    switch (precision) {
    case DateTime::Precision::HundredNanoseconds:
        return std::snprintf(out, size, separateMicroseconds ? ".%03d.%03d.%01d" : ".%03d%03d%01d",
                             milliseconds, microseconds, hundredNanoseconds);
    case DateTime::Precision::Microseconds:
        return std::snprintf(out, size, separateMicroseconds ? ".%03d.%03d" : ".%03d%03d", milliseconds,
                             microseconds);
    case DateTime::Precision::Milliseconds:
        return std::snprintf(out, size, ".%03d", milliseconds);
    default:
        return 0;
    }
}

// The local zone's offset from UTC, in seconds, at an instant given in seconds since 1970. Where
// time_t cannot hold the instant, the same date and time in a year of the same calendar stands
// in for it: the zone's rules as the machine knows them for the years it can count.
bool localOffsetSeconds(std::int64_t unixSeconds, std::int64_t& offset)
{
    const auto offsetAt = [&offset](std::int64_t seconds) {
        const auto t = static_cast<std::time_t>(seconds);
        std::tm brokenDown{};
        if (static_cast<std::int64_t>(t) != seconds || localtime_r(&t, &brokenDown) == nullptr)
            return false;
        offset = brokenDown.tm_gmtoff;
        return true;
    };
    if (offsetAt(unixSeconds))
        return true;
    const std::int64_t year = civilFromDays(floorDivide(unixSeconds, secondsPerDay)).year;
    const std::int64_t shiftInDays = daysFromCivil(yearOfTheSameCalendar(year), 1, 1) - daysFromCivil(year, 1, 1);
    return offsetAt(unixSeconds + shiftInDays * secondsPerDay);
}

// The instants whose UTC date has four digits, 0001-01-01 to 9999-12-31.
constexpr std::int64_t firstPrintableValue =
    daysFromCivil(1, 1, 1) * secondsPerDay * hundredNanosecondsPerSecond + hundredNanosecondsFrom1601to1970;
constexpr std::int64_t lastPrintableValue =
    daysFromCivil(10000, 1, 1) * secondsPerDay * hundredNanosecondsPerSecond + hundredNanosecondsFrom1601to1970 - 1;

}  // namespace

DateTime::DateTime(bool setToNow)
{
    if (setToNow)
        now();
}

DateTime::DateTime(std::int64_t value_) : value(value_) {}

DateTime& DateTime::operator=(std::int64_t newValue)
{
    value = newValue;
    return *this;
}

DateTime& DateTime::operator=(std::chrono::system_clock::time_point chronoTimePoint)
{
    value = chronoTimePoint.time_since_epoch().count() / 100 + hundredNanosecondsFrom1601to1970;
    return *this;
}

DateTime& DateTime::now()
{
    return *this = std::chrono::system_clock::now();
}

DateTime& DateTime::fromMillisecondsSinceUnixEpoch(std::int64_t ms)
{
    value = (ms * 1000 + microSecondsFrom1601To1970.count()) * 10;
    return *this;
}

DateTime& DateTime::fromBoostPtime(const boost::posix_time::ptime& pt)
{
    value = pt.is_special() ? 0 : (pt - epoch1601).total_microseconds() * 10;
    return *this;
}

DateTime& DateTime::parse(const std::string& dateTimeAsString)
{
    std::istringstream in(dateTimeAsString);
    std::tm brokenDown{};
    in >> std::get_time(&brokenDown, "%Y-%m-%dT%H:%M:%S");
    if (in.fail()) {
        value = 0;
        return *this;
    }
    std::string fraction;
    in >> fraction;
    // Counted in the value's own unit: the system clock's nanoseconds would overflow for years
    // before 1678 or after 2261, which the value still holds.
    // A text that ends early leaves the fields it did not reach at 0, so the day of the month
    // may be 0; the month is always 0 to 11.
    const std::int64_t days = daysFromCivil(brokenDown.tm_year + std::int64_t{1900},
                                            static_cast<unsigned>(brokenDown.tm_mon + 1), brokenDown.tm_mday);
    const std::int64_t seconds =
        days * secondsPerDay + brokenDown.tm_hour * 3600 + brokenDown.tm_min * 60 + brokenDown.tm_sec;
    value = seconds * hundredNanosecondsPerSecond + hundredNanosecondsFrom1601to1970 +
            fractionInHundredNanoseconds(fraction);
    return *this;
}

bool DateTime::isSet() const
{
    return value > 0;
}

std::int64_t DateTime::toMillisecondsSinceUnixEpoch() const
{
    return value / hundredNanosecondsPerMillisecond - microSecondsFrom1601To1970.count() / 1000;
}

bool DateTime::fitsChronoTimePoint() const
{
    return value >= minChronoValue && value <= maxChronoValue;
}

std::chrono::system_clock::time_point DateTime::toChronoTimePoint() const
{
    using TimePoint = std::chrono::system_clock::time_point;
    if (!fitsChronoTimePoint())
        return value < minChronoValue ? TimePoint::min() : TimePoint::max();
    return TimePoint(std::chrono::nanoseconds((value - hundredNanosecondsFrom1601to1970) * 100));
}

boost::posix_time::ptime DateTime::toBoostPtime() const
{
    return epoch1601 + boost::posix_time::microseconds(value / 10);
}

DateTime::operator std::chrono::microseconds() const
{
    return std::chrono::microseconds(value / 10);
}

DateTime::operator std::chrono::milliseconds() const
{
    return std::chrono::milliseconds(value / hundredNanosecondsPerMillisecond);
}

DateTime::operator std::chrono::seconds() const
{
    return std::chrono::seconds(value / hundredNanosecondsPerSecond);
}

std::string DateTime::toString(bool localTime, bool separateMicroseconds, char separator, char postfix,
                               Precision precision) const
{
    static const std::string notPrintable = "not printable";
    if (value < firstPrintableValue || value > lastPrintableValue)
        return notPrintable;
    // Seconds are floored rather than truncated so that an instant before 1970 prints a
    // non-negative fraction that counts forward from its whole second.
    const std::int64_t sinceEpoch = value - hundredNanosecondsFrom1601to1970;
    std::int64_t seconds = floorDivide(sinceEpoch, hundredNanosecondsPerSecond);
    const std::int64_t withinSecond = sinceEpoch - seconds * hundredNanosecondsPerSecond;
    std::int64_t offset = 0;
    if (localTime && !localOffsetSeconds(seconds, offset))
        return notPrintable;
    seconds += offset;
    const std::int64_t days = floorDivide(seconds, secondsPerDay);
    const CivilDate date = civilFromDays(days);
    if (date.year < 1 || date.year > 9999)
        return notPrintable;
    const auto secondOfDay = static_cast<int>(seconds - days * secondsPerDay);

    char buffer[128];
    int length = std::snprintf(buffer, sizeof(buffer), "%04d-%02u-%02u%c%02d:%02d:%02d",
                               static_cast<int>(date.year), date.month, date.day, separator != '\0' ? separator : ' ',
                               secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
    length += formatFraction(buffer + length, sizeof(buffer) - length, withinSecond, separateMicroseconds,
                             precision);
    std::string text(buffer, static_cast<std::size_t>(length));
    if (postfix != '\0')
        text += postfix;
    return text;
}

DateTime& DateTime::operator+=(std::chrono::microseconds d)
{
    value += d.count() * 10;
    return *this;
}

DateTime DateTime::operator+(std::chrono::microseconds d) const
{
    DateTime result(*this);
    return result += d;
}

DateTime DateTime::operator-(std::chrono::microseconds d) const
{
    DateTime result(*this);
    return result += -d;
}

bool DateTime::operator<(const DateTime& other) const
{
    return value < other.value;
}

bool DateTime::operator<=(const DateTime& other) const
{
    return value <= other.value;
}

bool DateTime::operator>(const DateTime& other) const
{
    return value > other.value;
}

bool DateTime::operator>=(const DateTime& other) const
{
    return value >= other.value;
}

bool DateTime::operator==(const DateTime& other) const
{
    return value == other.value;
}

std::chrono::milliseconds DateTime::diffInMilliseconds(const DateTime& startTime, const DateTime& endTime)
{
    return std::chrono::milliseconds(endTime) - std::chrono::milliseconds(startTime);
}

std::uint64_t DateTime::diffInSeconds(const DateTime& startTime, const DateTime& endTime)
{
    return static_cast<std::uint64_t>(diffInMilliseconds(startTime, endTime).count() / 1000);
}

std::uint64_t DateTime::diffInMinutes(const DateTime& startTime, const DateTime& endTime)
{
    return diffInSeconds(startTime, endTime) / 60;
}

std::uint64_t DateTime::diffInHours(const DateTime& startTime, const DateTime& endTime)
{
    return diffInMinutes(startTime, endTime) / 60;
}

std::uint64_t DateTime::diffInDays(const DateTime& startTime, const DateTime& endTime)
{
    return diffInHours(startTime, endTime) / 24;
}

}  // namespace HVK
