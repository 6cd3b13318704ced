#include "FuzzCheck.h"

#include <vector>

namespace HVK {
namespace rvx {
// Defined in the server host's source; no header declares it.
int convert_pem_to_der(const unsigned char* input, size_t ilen, unsigned char* output, size_t* olen);
}  // namespace rvx
}  // namespace HVK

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
