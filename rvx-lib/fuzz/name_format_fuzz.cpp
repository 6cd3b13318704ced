// Feeds arbitrary index and offset formats and names to the configuration reader, with the index
// and offset at both ends of their range, where numbers are shortest and longest. Every text the
// reader accepts must make names of at most 512 bytes: the reader bounds them from the formats
// before it makes a variable, and fmt must never make more than that bound.
#include "FuzzCheck.h"
#include "rvx/ServerConfig.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>

using HVK::rvx::ServerConfig;

namespace {

constexpr std::size_t maxNameLength = 512;

std::string jsonString(const std::string& text)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

// The input split at its first two NUL bytes: index format, offset format, name.
std::string part(const std::string& input, std::size_t which)
{
    std::size_t begin = 0;
    for (std::size_t i = 0; i < which; ++i) {
        begin = input.find('\0', begin);
        if (begin == std::string::npos)
            return "";
        ++begin;
    }
    const std::size_t end = which < 2 ? input.find('\0', begin) : std::string::npos;
    return input.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string entry(const std::string& indexFormat, const std::string& offsetFormat, const std::string& name,
                  unsigned number)
{
    std::string text = R"({"number": 2, "index": )" + std::to_string(number) + R"(, "offset": )" +
                       std::to_string(number) + R"(, "indexFormat": )" + jsonString(indexFormat) +
                       R"(, "offsetFormat": )" + jsonString(offsetFormat);
    if (!name.empty())
        text += R"(, "name": )" + jsonString(name);
    return text + "}";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::cerr.setstate(std::ios::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input = fuzzText(data, size);
    const std::string indexFormat = part(input, 0);
    const std::string offsetFormat = part(input, 1);
    const std::string name = part(input, 2);
    // Index and offset 65534, 65535, then 0 and 1, after the wrap.
    for (const unsigned start : {65534u, 0u}) {
        ServerConfig sc;
        const std::string text = R"({"modbus": {"devices": [{"holdingRegisters": {"variables": [)" +
                                 entry(indexFormat, offsetFormat, name, start) + "]}}]}}";
        if (!sc.Parse(text).empty())
            continue;
        for (const auto& variable : sc.modbusConfig.devices.at(0).outputRegisters.variables)
            fuzzCheck(variable.name.size() <= maxNameLength, "no accepted format makes a name longer than the bound");
    }
    return 0;
}
