// Guid: random identifiers from Boost's generator, and their text form written and read.

#include "rvx/Guid.h"

#include "rvx/Utils.h"

#include <boost/uuid/random_generator.hpp>
#include <botan/hex.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

namespace HVK {

namespace {

// Decodes one hexadecimal group; false when it does not give the expected number of bytes.
bool decodeGroup(const std::string& group, std::size_t expectedBytes, std::vector<std::uint8_t>& bytes)
{
    // Whitespace inside a group is skipped by the decoder; the size check then refuses a group of
    // the wrong width, e.g. six hex digits give 3 bytes where group 0 needs 4.
    bytes = Botan::hex_decode(group, true);
    return bytes.size() == expectedBytes;
}

// Most significant byte first.
template <typename T>
T bigEndian(const std::vector<std::uint8_t>& bytes)
{
    // Each byte shifts in below the earlier ones, so {0x12, 0x34} gives 0x1234 however the machine
    // orders bytes.
    T value = 0;
    for (std::uint8_t b : bytes)
        value = static_cast<T>((value << 8) | b);
    return value;
}

}  // namespace

const Guid& Guid::Generate()
{
    // A new generator is made for each call, so nothing is kept between identifiers.
    boost::uuids::random_generator_pure generator;
    const boost::uuids::uuid uuid = generator();
    // The first three fields take their bytes in the machine's byte order, as a GUID does.
    std::memcpy(&Data1, uuid.data, 4);
    std::memcpy(&Data2, uuid.data + 4, 2);
    std::memcpy(&Data3, uuid.data + 6, 2);
    std::copy(uuid.data + 8, uuid.data + 16, Data4.begin());
    return *this;
}

std::string Guid::toString() const
{
    // Doubled braces print the literal ones; Data1 to Data3 print as numbers, most significant
    // digit first, in lower case.
    return fmt::format("{{{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}}}", Data1, Data2,
                       Data3, Data4[0], Data4[1], Data4[2], Data4[3], Data4[4], Data4[5], Data4[6], Data4[7]);
}

bool Guid::operator==(const Guid& r) const
{
    // Fields are compared as numbers, so the order follows the text form, not the bytes in memory.
    return std::tie(Data1, Data2, Data3, Data4) == std::tie(r.Data1, r.Data2, r.Data3, r.Data4);
}

bool Guid::operator!=(const Guid& r) const
{
    return !(*this == r);
}

bool Guid::operator<(const Guid& other) const
{
    return std::tie(Data1, Data2, Data3, Data4) < std::tie(other.Data1, other.Data2, other.Data3, other.Data4);
}

void Guid::reset()
{
    *this = Guid();
}

bool Guid::parse(const std::string& stringValue)
{
    // Empty text clears the value and succeeds, while "{}" clears it but fails below.
    if (stringValue.empty()) {
        reset();
        return true;
    }
    std::string text = stringValue;
    if (text.front() == '{')
        text.erase(0, 1);
    if (!text.empty() && text.back() == '}')
        text.pop_back();
    if (text.empty()) {
        reset();
        return false;
    }
    const std::vector<std::string> groups = Utils::splitString(text, '-', 65535, '\0');
    if (groups.size() != 5)
        return false;

    std::vector<std::uint8_t> bytes;
    // Groups hold 4, 2, 2, 2 and 6 bytes; each field is stored as soon as its group decodes, so a
    // later failure leaves the earlier fields already changed.
    if (!decodeGroup(groups[0], 4, bytes))
        return false;
    Data1 = bigEndian<std::uint32_t>(bytes);
    if (!decodeGroup(groups[1], 2, bytes))
        return false;
    Data2 = bigEndian<std::uint16_t>(bytes);
    if (!decodeGroup(groups[2], 2, bytes))
        return false;
    Data3 = bigEndian<std::uint16_t>(bytes);
    if (!decodeGroup(groups[3], 2, bytes))
        return false;
    // The last two groups fill Data4[0..1] and Data4[2..7], the layout toString writes, so parsing
    // its text gives the same value back.
    std::copy(bytes.begin(), bytes.end(), Data4.begin());
    if (!decodeGroup(groups[4], 6, bytes))
        return false;
    std::copy(bytes.begin(), bytes.end(), Data4.begin() + 2);
    return true;
}

}  // namespace HVK
