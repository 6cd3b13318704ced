// Text, name, hash and time helpers of Utils.

#include "rvx/Utils.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <iomanip>
#include <regex>
#include <sstream>
#include <unistd.h>

using namespace HVK::Utils;

namespace {

// Returns the 128 byte values 128 to 255, all outside ASCII, for checking that case changes leave
// them alone.
std::string allBytesFrom128()
{
    std::string bytes;
    for (int b = 128; b < 256; ++b)
        bytes += static_cast<char>(b);
    return bytes;
}

}  // namespace

// Level values 0 to 6 map to names; any other value, such as 7 or -1, gives "Invalid".
TEST(UtilsText, LogLevelNames)
{
    struct Case {
        int level;
        const char* name;
    } cases[] = {
        {0, "Trace"}, {1, "Debug"},    {2, "Info"}, {3, "Warnings"}, {4, "Errors"},
        {5, "Critical"}, {6, "Off"}, {7, "Invalid"}, {-1, "Invalid"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toString(static_cast<spdlog::level::level_enum>(c.level)), c.name) << c.level;
}

// Only ASCII letters change case; bytes from 128 up stay as they are, and an embedded NUL does not
// end the conversion.
TEST(UtilsText, CaseConversionChangesAsciiLettersOnly)
{
    EXPECT_EQ(toLower("TrUe 123 [HostName]"), "true 123 [hostname]");
    EXPECT_EQ(toUpper("TrUe 123 [HostName]"), "TRUE 123 [HOSTNAME]");
    const std::string high = allBytesFrom128();
    EXPECT_EQ(toLower(high), high);
    EXPECT_EQ(toUpper(high), high);
    EXPECT_EQ(toLower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

// Both checks ignore ASCII case, and a part longer than the text fails. An empty part starts every
// text, yet it ends none, not even the empty one.
TEST(UtilsText, StartsWithAndEndsWith)
{
    struct Case {
        const char* str;
        const char* subs;
        bool starts;
        bool ends;
    } cases[] = {
        {"Config.JSON", "config", true, false},
        {"Config.JSON", ".json", false, true},
        {"Config.JSON", "", true, false},
        {"", "", true, false},
        {"", "a", false, false},
        {"ab", "abc", false, false},
        {"abc", "ABC", true, true},
        {"\xc4x", "\xe4x", false, false},  // bytes above 127 keep their case
    };
    for (const auto& c : cases) {
        EXPECT_EQ(startsWith(c.str, c.subs), c.starts) << c.str << " / " << c.subs;
        EXPECT_EQ(endsWith(c.str, c.subs), c.ends) << c.str << " / " << c.subs;
    }
}

// A maxTimes of 1 gives two items and 2 gives three, while 0 splits everything, like 65535. A
// delimiter inside single quotes does not split, and after an unclosed quote the rest stays one
// item. A delimiter right after the escape character stays in the item together with that
// character. The last three cases fix how NUL bytes are kept or dropped, including when the escape
// argument is itself '\0'.
TEST(UtilsText, SplitString)
{
    using Items = std::vector<std::string>;
    struct Case {
        std::string str;
        char delimiter;
        std::uint16_t maxTimes;
        char escape;
        Items items;
    } cases[] = {
        {"a,b,,c", ',', 65535, '\0', {"a", "b", "", "c"}},
        {"a,'b,c',d", ',', 65535, '\0', {"a", "'b,c'", "d"}},
        {"a^,b,c", ',', 65535, '^', {"a^,b", "c"}},
        {"a,b,c", ',', 1, '\0', {"a", "b,c"}},
        {",a,", ',', 65535, '\0', {"", "a", ""}},
        {"", ',', 65535, '\0', {""}},
        {",", ',', 65535, '\0', {"", ""}},
        {"a,b,c,d", ',', 2, '\0', {"a", "b", "c,d"}},
        {"a,b,c", ',', 0, '\0', {"a", "b", "c"}},
        {"a,b,", ',', 2, '\0', {"a", "b", ""}},
        {"a,'b,c", ',', 65535, '\0', {"a", "'b,c"}},
        {"a'b'c", '\'', 65535, '\0', {"a'b'c"}},
        {"a^^,b", ',', 65535, '^', {"a^^,b"}},
        {"a^'b,c'", ',', 65535, '^', {"a^'b,c'"}},
        {"C=DE, O=Org", ',', 65535, '\0', {"C=DE", " O=Org"}},
        {std::string("a,b\0\0", 5), ',', 65535, '\0', {"a", "b"}},
        {std::string("a,b,\0", 5), ',', 1, '\0', {"a", std::string("b,\0", 3)}},
        {std::string("a\0,b", 4), ',', 65535, '^', {std::string("a\0", 2), "b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitString(c.str, c.delimiter, c.maxTimes, c.escape), c.items) << '"' << c.str << '"';
}

TEST(UtilsText, HostNameFromDns)
{
    // The host name is the text before the first dot, the whole text when there is none, and empty
    // when the text starts with a dot.
    EXPECT_EQ(getHostNameFromDns("plc-gateway.example.com"), "plc-gateway");
    EXPECT_EQ(getHostNameFromDns("plc-gateway"), "plc-gateway");
    EXPECT_EQ(getHostNameFromDns(""), "");
    EXPECT_EQ(getHostNameFromDns(".local"), "");
}

TEST(UtilsText, HostNameIsTheOperatingSystemsOne)
{
    char name[1024] = {};
    // One byte is held back in the zeroed buffer, so the name stays NUL-terminated even if
    // gethostname truncates it.
    ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
    EXPECT_EQ(getHostName(), name);
    EXPECT_FALSE(getHostName().empty());
}

TEST(UtilsText, ToHex)
{
    // Each byte gives two lowercase digits, keeping a leading zero, as 10 gives "0a".
    EXPECT_EQ(toHex({0, 10, 255}), "000aff");
    EXPECT_EQ(toHex({}), "");
    EXPECT_EQ(toHex({0xAB, 0xCD, 0x01}), "abcd01");
}

// '+' becomes a space and %XX becomes its byte. On failure the result is false, and out holds what
// was decoded before the bad escape, so "ab%zzc" leaves "ab". out is overwritten, never appended
// to. A '%' always consumes the next two characters, so "% f" reads as 0x0f, while "%%4" fails.
TEST(UtilsText, UrlDecode)
{
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    } cases[] = {
        {"a+b%20c", true, "a b c"},
        {"%41%62%7e", true, "Ab~"},
        {"%ff", true, "\xff"},
        {"%00x", true, std::string("\0x", 2)},
        {"", true, ""},
        {"abc%4", false, "abc"},
        {"abc%", false, "abc"},
        {"ab%zzc", false, "ab"},
        {"%4gz", true, "\x04z"},  // a valid prefix of the two characters suffices
        {"% f", true, "\x0f"},
        {"100%%41", false, "100"},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        EXPECT_EQ(urlDecode(c.in, out), c.ok) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(UtilsText, EscapeAndUnescape)
{
    EXPECT_EQ(escapeString("a,b'c", {',', '\''}, '\\'), "a\\,b\\'c");
    // The escape character is itself escaped only when it is in the set, so here only the comma
    // gets a backslash.
    EXPECT_EQ(escapeString("a\\,b", {','}, '\\'), "a\\\\,b");
    EXPECT_EQ(escapeString("a\\,b", {',', '\\'}, '\\'), "a\\\\\\,b");
    EXPECT_EQ(escapeString("a,b", {}, '\\'), "a,b");

    // unEscapeEstring drops each escape character and keeps the character after it literally; a
    // lone escape at the end is dropped.
    EXPECT_EQ(unEscapeEstring("a\\,b", '\\'), "a,b");
    EXPECT_EQ(unEscapeEstring("a\\\\b", '\\'), "a\\b");
    EXPECT_EQ(unEscapeEstring("ab\\", '\\'), "ab");
    EXPECT_EQ(unEscapeEstring("", '\\'), "");

    const std::string text = "C=DE,O=Ex\\ample, Inc.";
    const std::set<char> special{',', '\\'};
    // The round trip works only because the escape character is in the set; otherwise the
    // backslash in "Ex\\ample" would be read back as an escape.
    EXPECT_EQ(unEscapeEstring(escapeString(text, special, '\\'), '\\'), text);
}

// Each character of symbols, taken in order, is removed once if the text then ends with it. "\r\n"
// on "line\r\n" tries '\r' (no match), then removes '\n', leaving "line\r"; "\n\r" removes both.
TEST(UtilsText, RemoveTrailingSymbol)
{
    struct Case {
        const char* str;
        const char* symbols;
        const char* result;
    } cases[] = {
        {"path//", "/", "path/"},
        {"line\r\n", "\r\n", "line\r"},
        {"line\r\n", "\n\r", "line"},
        {"", "/", ""},
        {"/", "//", ""},
        {"abc", "", "abc"},
        {"abc", "b", "abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(removeTrailingSymbol(c.str, c.symbols), c.result) << c.str;
}

// Items are joined with the delimiter between them, and '\0' means no delimiter at all. Two empty
// items give just ",". Joining splitString's result restores the quoted text it came from.
TEST(UtilsText, CombineToString)
{
    EXPECT_EQ(combineToString({"a", "b", "c"}, ','), "a,b,c");
    EXPECT_EQ(combineToString({"a", "b"}, '\0'), "ab");
    EXPECT_EQ(combineToString({}, ','), "");
    EXPECT_EQ(combineToString({"", ""}, ','), ",");
    EXPECT_EQ(combineToString(splitString("a,'b,c',d", ',', 65535, '\0'), ','), "a,'b,c',d");
}

TEST(UtilsText, HashIsBlake2bWithEightBytes)
{
    struct Case {
        const char* value;
        const char* hash;
    } cases[] = {
        {"", "E4A6A0577479B2B4"},
        {"abc", "D8BB14D833D59559"},
        {"{00000000-0000-0000-0000-000000000000}", "0B029A14404105C2"},
    };
    // The fixed hashes pin the exact output of 16 uppercase hex digits, so any change to how it is
    // computed shows up. The repeated call checks that the same text always gives the same hash.
    for (const auto& c : cases) {
        EXPECT_EQ(getHash(c.value), c.hash) << c.value;
        EXPECT_EQ(getHash(c.value), c.hash) << "the same text gives the same hash";
    }
}

TEST(UtilsText, CurrentTimestampIsLocalTimeWithMilliseconds)
{
    // std::time() may read a coarser clock than the helper and lag a second boundary behind.
    using Clock = std::chrono::system_clock;
    const std::time_t before = Clock::to_time_t(Clock::now());
    const std::string stamp = currentTimestamp();
    const std::time_t after = Clock::to_time_t(Clock::now());
    ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})"))) << stamp;
    EXPECT_EQ(stamp[19], '.');

    // std::get_time reads only up to the seconds, so the milliseconds play no part in the bounds
    // check.
    std::tm local{};
    std::istringstream in(stamp);
    in >> std::get_time(&local, "%Y-%m-%d %H:%M:%S");
    ASSERT_FALSE(in.fail());
    // A tm_isdst of -1 lets mktime decide whether daylight saving applies, so the stamp is read
    // back as local time.
    local.tm_isdst = -1;
    const std::time_t read = std::mktime(&local);
    EXPECT_GE(read, before);
    EXPECT_LE(read, after);
}

TEST(UtilsText, DeadlineOnTheMonotonicClock)
{
    // The deadline must lie between the two clock readings, each moved 1500 ms on, which shows
    // that it uses the steady clock.
    const auto before = std::chrono::steady_clock::now();
    const auto deadline = getTimeNowPlusMilliSeconds(1500);
    const auto after = std::chrono::steady_clock::now();
    EXPECT_GE(deadline, before + std::chrono::milliseconds(1500));
    EXPECT_LE(deadline, after + std::chrono::milliseconds(1500));
}

TEST(UtilsText, ConvertBetweenTimePointAndPtime)
{
    using TimePoint = std::chrono::system_clock::time_point;
    namespace pt = boost::posix_time;
    // The ptime limits and infinities map to the time_point limits; going the other way, the
    // time_point limits map to the ptime limits.
    EXPECT_EQ(convert(pt::ptime(pt::min_date_time)), TimePoint::min());
    EXPECT_EQ(convert(TimePoint::min()), pt::ptime(pt::min_date_time));
    EXPECT_EQ(convert(pt::ptime(pt::max_date_time)), TimePoint::max());
    EXPECT_EQ(convert(TimePoint::max()), pt::ptime(pt::max_date_time));
    EXPECT_EQ(convert(pt::ptime(pt::neg_infin)), TimePoint::min());
    EXPECT_EQ(convert(pt::ptime(pt::pos_infin)), TimePoint::max());

    const pt::ptime sample = pt::time_from_string("2022-06-11 13:24:47.123456");
    const TimePoint point = convert(sample);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(point.time_since_epoch()).count(),
              1654953887123456);
    EXPECT_EQ(convert(point), sample);
    // Below a microsecond the extra is cut, so 999 ns more still gives the sample.
    EXPECT_EQ(convert(point + std::chrono::nanoseconds(999)), sample);
    // One nanosecond before the epoch rounds down to the earlier microsecond, not toward zero,
    // giving 23:59:59.999999.
    EXPECT_EQ(pt::to_simple_string(convert(TimePoint(std::chrono::nanoseconds(-1)))), "1969-Dec-31 23:59:59.999999");
}
