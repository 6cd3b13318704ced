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
constexpr std::int64_t nanosecondsPerSecond = 1000000000;

// The range of values whose nanoseconds since 1970 fit the system clock's signed 64-bit count.
constexpr std::int64_t minChronoValue =
    hundredNanosecondsFrom1601to1970 + std::numeric_limits<std::int64_t>::min() / 100;
constexpr std::int64_t maxChronoValue =
    hundredNanosecondsFrom1601to1970 + std::numeric_limits<std::int64_t>::max() / 100;

const boost::posix_time::ptime epoch1601(boost::gregorian::date(1601, 1, 1));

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

// Appends the fraction of a second chosen by precision; n is the nanoseconds within the second.
int formatFraction(char* out, std::size_t size, std::int64_t n, bool separateMicroseconds,
                   DateTime::Precision precision)
{
    const int milliseconds = static_cast<int>(n / 1000000);
    const int microseconds = static_cast<int>(n / 1000 % 1000);
    const int hundredNanoseconds = static_cast<int>(n / 100 % 10);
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
    value = static_cast<std::int64_t>(timegm(&brokenDown)) * hundredNanosecondsPerSecond +
            hundredNanosecondsFrom1601to1970 + fractionInHundredNanoseconds(fraction);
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
    if (!fitsChronoTimePoint())
        return notPrintable;
    // Seconds are floored rather than truncated so that an instant before 1970 prints a
    // non-negative fraction that counts forward from its whole second.
    const std::int64_t nanoseconds = toChronoTimePoint().time_since_epoch().count();
    std::int64_t seconds = nanoseconds / nanosecondsPerSecond;
    std::int64_t withinSecond = nanoseconds % nanosecondsPerSecond;
    if (withinSecond < 0) {
        withinSecond += nanosecondsPerSecond;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm brokenDown{};
    if ((localTime ? localtime_r(&t, &brokenDown) : gmtime_r(&t, &brokenDown)) == nullptr)
        return notPrintable;

    char buffer[128];
    std::size_t length = std::strftime(buffer, 64, "%Y-%m-%d %H:%M:%S", &brokenDown);
    if (separator != '\0' && length > 10)
        buffer[10] = separator;
    length += formatFraction(buffer + length, sizeof(buffer) - length, withinSecond, separateMicroseconds,
                             precision);
    std::string text(buffer, length);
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
