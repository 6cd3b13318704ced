// Feeds arbitrary texts to DateTime's reader.

#include "FuzzCheck.h"
#include "rvx/DateTime.h"

// Any text parses without fault; a time point that was read and is printable (years 1 to 9999)
// prints in the parser's own form and reads back to the same value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    HVK::DateTime parsed;
    parsed.parse(fuzzText(data, size));
    if (!parsed.isSet())
        return 0;
    const std::string text = parsed.toString(false, false, 'T', 'Z', HVK::DateTime::Precision::HundredNanoseconds);
    if (text == "not printable")
        return 0;
    HVK::DateTime again;
    again.parse(text);
    fuzzCheck(again == parsed, "a parsed time point prints and parses back to itself");
    return 0;
}
