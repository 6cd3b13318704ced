#pragma once

// DateTime: the OPC UA time stamp (100 ns since 1601) with its conversions to the system clock and
// Boost, its text forms and the differences between two of them.

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace HVK {

// A UTC instant counted in 100-nanosecond intervals since 1601-01-01 00:00:00 UTC, the encoding
// of the OPC UA DateTime type. A value of 0 (or below) means "not set".
// Conversions divide with truncation toward zero, as integer division does.
class DateTime {
public:
    enum class Precision : int {
        HundredNanoseconds = 0,
        Microseconds = 1,
        Milliseconds = 2,
        Seconds = 3,
    };

    static constexpr std::chrono::microseconds microSecondsFrom1601To1970{11644473600000000};

    DateTime() = default;
    explicit DateTime(bool setToNow);
    explicit DateTime(std::int64_t value_);
    DateTime(const DateTime& other) = default;
    DateTime& operator=(const DateTime& other) = default;

    DateTime& operator=(std::int64_t newValue);
    DateTime& operator=(std::chrono::system_clock::time_point chronoTimePoint);
    DateTime& now();
    DateTime& fromMillisecondsSinceUnixEpoch(std::int64_t ms);
    // Special values (not a date time, infinities) give a time point that is not set.
    DateTime& fromBoostPtime(const boost::posix_time::ptime& pt);
    // Reads "YYYY-MM-DDThh:mm:ss" with an optional fraction ".f" (1 to 7 digits) and "Z".
    // A text it cannot read leaves the time point not set.
    DateTime& parse(const std::string& dateTimeAsString);

    bool isSet() const;
    std::int64_t toMillisecondsSinceUnixEpoch() const;
    // Saturates at the ends of the clock's range (1677-09-21 to 2262-04-11).
    std::chrono::system_clock::time_point toChronoTimePoint() const;
    boost::posix_time::ptime toBoostPtime() const;
    // Counted from 1601, not from 1970.
    explicit operator std::chrono::microseconds() const;
    explicit operator std::chrono::milliseconds() const;
    explicit operator std::chrono::seconds() const;

    // Prints every instant whose date has four digits (0001-01-01 to 9999-12-31), computed
    // without time_t, so the same on every machine; "not printable" outside that range. Local
    // time takes the zone's offset from the C library; for an instant that the machine's time_t
    // cannot hold, the offset of the same date in a year of the same calendar that it can.
    std::string toString(bool localTime, bool separateMicroseconds, char separator, char postfix,
                         Precision precision) const;

    // Seconds and milliseconds convert to microseconds without loss.
    DateTime& operator+=(std::chrono::microseconds d);
    DateTime operator+(std::chrono::microseconds d) const;
    DateTime operator-(std::chrono::microseconds d) const;

    bool operator<(const DateTime& other) const;
    bool operator<=(const DateTime& other) const;
    bool operator>(const DateTime& other) const;
    bool operator>=(const DateTime& other) const;
    bool operator==(const DateTime& other) const;

    // Each instant is cut to whole milliseconds before subtracting.
    static std::chrono::milliseconds diffInMilliseconds(const DateTime& startTime, const DateTime& endTime);
    // A negative difference comes back as its two's complement, a very large number.
    static std::uint64_t diffInSeconds(const DateTime& startTime, const DateTime& endTime);
    static std::uint64_t diffInMinutes(const DateTime& startTime, const DateTime& endTime);
    static std::uint64_t diffInHours(const DateTime& startTime, const DateTime& endTime);
    static std::uint64_t diffInDays(const DateTime& startTime, const DateTime& endTime);

    std::int64_t value = 0;

private:
    bool fitsChronoTimePoint() const;
};

}  // namespace HVK
