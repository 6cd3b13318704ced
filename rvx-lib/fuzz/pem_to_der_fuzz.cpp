// Fuzzes the certificate store's PEM to DER conversion with any text and any room for the result.

#include "FuzzCheck.h"
#include "open62541-ServerInternals.h"

#include <vector>

// Any text (NUL-terminated, as the callers pass it) converts or is refused without fault, and the
// output never exceeds the room it was given. The first byte chooses that room.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t room = data[0] * 16u;
    std::vector<unsigned char> input(data + 1, data + size);
    input.push_back(0);
    std::vector<unsigned char> output(room);
    std::size_t length = room;
    const int result = HVK::rvx::convert_pem_to_der(input.data(), size - 1, output.data(), &length);
    fuzzCheck(result != 0 || length <= room, "the output fits its room");
    return 0;
}
