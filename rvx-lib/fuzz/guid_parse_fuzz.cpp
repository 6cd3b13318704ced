// Feeds arbitrary texts to Guid's reader.

#include "FuzzCheck.h"
#include "rvx/Guid.h"

#include <botan/exceptn.h>

// Any text parses or is refused without fault (a bad hexadecimal group throws by design); an
// identifier that was read prints and reads back to itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    HVK::Guid parsed;
    try {
        if (!parsed.parse(fuzzText(data, size)))
            return 0;
    } catch (const Botan::Invalid_Argument&) {
        return 0;
    }
    const std::string text = parsed.toString();
    fuzzCheck(text.size() == 38, "the text form has 38 characters");
    HVK::Guid again;
    fuzzCheck(again.parse(text) && again == parsed, "a parsed identifier prints and parses back to itself");
    return 0;
}
