// Feeds arbitrary texts to the text helpers of Utils: splitting gives the text back when joined,
// decoding and unescaping never lengthen and undo their counterparts, and replacing is Boost's
// replace_all, each occurrence once, whatever the texts.

#include "FuzzCheck.h"
#include "rvx/Utils.h"

#include <boost/algorithm/string/replace.hpp>

#include <algorithm>

namespace {

// The items are the text between split points, so putting the delimiter back between them gives
// the text again: the whole text after an early stop, else the text without its trailing NULs.
void checkSplit(const std::string& text, char delimiter, std::uint16_t maxTimes, char escape)
{
    const std::vector<std::string> items = HVK::Utils::splitString(text, delimiter, maxTimes, escape);
    fuzzCheck(!items.empty(), "splitting gives at least one item");
    fuzzCheck(maxTimes == 0 || items.size() <= maxTimes + 1u, "splitting stops after maxTimes splits");
    std::string joined = items.front();
    for (std::size_t i = 1; i < items.size(); ++i)
        joined += delimiter + items[i];
    std::string scanned = text;
    while (!scanned.empty() && scanned.back() == '\0')
        scanned.pop_back();
    fuzzCheck(joined == text || joined == scanned, "the items joined give the text back");
}

void checkUrlDecode(const std::string& text)
{
    std::string decoded;
    const bool complete = HVK::Utils::urlDecode(text, decoded);
    fuzzCheck(decoded.size() <= text.size(), "decoding never lengthens");
    if (text.find('%') == std::string::npos) {
        std::string blanks = text;
        std::replace(blanks.begin(), blanks.end(), '+', ' ');
        fuzzCheck(complete && decoded == blanks, "a text without escapes only turns + into blanks");
    }
}

void checkUnescape(const std::string& text, char escape)
{
    fuzzCheck(HVK::Utils::unEscapeEstring(text, escape).size() <= text.size(), "unescaping never lengthens");
    const std::string escaped = HVK::Utils::escapeString(text, {escape, '\'', ','}, escape);
    fuzzCheck(HVK::Utils::unEscapeEstring(escaped, escape) == text, "unescaping undoes escaping");
}

// The text up to the first delimiter is replaced by the text up to the second in the rest.
void checkReplace(const std::string& text, char delimiter)
{
    const std::size_t endOfFrom = text.find(delimiter);
    const std::size_t endOfTo = endOfFrom == std::string::npos ? endOfFrom : text.find(delimiter, endOfFrom + 1);
    if (endOfTo == std::string::npos)
        return;
    const std::string from = text.substr(0, endOfFrom);
    const std::string to = text.substr(endOfFrom + 1, endOfTo - endOfFrom - 1);
    std::string replaced = text.substr(endOfTo + 1);
    const std::string expected = boost::algorithm::replace_all_copy(replaced, from, to);
    HVK::Utils::replaceEachOccurrence(replaced, from, to);
    fuzzCheck(replaced == expected, "each occurrence is replaced once, as Boost's replace_all does");
}

}  // namespace

// Input: delimiter, escape character, two bytes of maxTimes, then the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    const char delimiter = static_cast<char>(data[0]);
    const char escape = static_cast<char>(data[1]);
    const auto maxTimes = static_cast<std::uint16_t>(data[2] | data[3] << 8);
    const std::string text = fuzzText(data + 4, size - 4);
    checkSplit(text, delimiter, maxTimes, escape);
    checkUrlDecode(text);
    checkUnescape(text, escape);
    checkReplace(text, delimiter);
    return 0;
}
