#pragma once

// Guid: a 128-bit identifier, made at random or read from its text form; the base of the
// identifiers Utils::generateId makes.

#include <array>
#include <cstdint>
#include <string>

namespace HVK {

// A 128-bit identifier in the four-field GUID layout. Its text form is 38 characters, lower case,
// in braces: {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}.
class Guid {
public:
    Guid() = default;

    // A new random (version 4) identifier. Throws when the system's random source fails, leaving
    // the identifier unchanged.
    const Guid& Generate();
    std::string toString() const;

    bool operator==(const Guid& r) const;
    bool operator!=(const Guid& r) const;
    // Orders as the text forms do.
    bool operator<(const Guid& other) const;

    void reset();
    // The empty text gives the zero identifier. Returns false for a wrong number or length of
    // groups; the groups read before a bad one keep their new values. A group with characters
    // other than hexadecimal digits and white space, or an odd number of digits, throws
    // Botan::Invalid_Argument.
    bool parse(const std::string& stringValue);

    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::array<std::uint8_t, 8> Data4{};
};

}  // namespace HVK
