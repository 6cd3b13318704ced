// Feeds arbitrary text to the configuration reader. Beyond not crashing, every text the reader
// accepts must render into a text it accepts again, and rendering is stable from the second
// round on (the first round drops what the file cannot carry).
#include "rvx/ServerConfig.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

using HVK::rvx::ModbusDeviceConfig;
using HVK::rvx::ServerConfig;

namespace {

// Rendering millions of expanded variables three times over finds nothing a small record
// would not, and only slows the search down.
constexpr std::size_t maxRoundTripVariables = 10000;

std::size_t variableCount(const ServerConfig& sc)
{
    std::size_t count = 0;
    for (const ModbusDeviceConfig& d : sc.modbusConfig.devices) {
        count += d.inputCoils.variables.size() + d.outputCoils.variables.size() + d.inputRegisters.variables.size() +
                 d.outputRegisters.variables.size();
    }
    return count;
}

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

std::string renderParsed(const std::string& text)
{
    ServerConfig sc;
    require(sc.Parse(text).empty());
    require(sc.Serialize().empty());
    return sc.configurationJsonString;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The reader reports every refused text on standard error; millions of those lines only slow the run.
    std::cerr.setstate(std::ios::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    ServerConfig sc;
    if (!sc.Parse(text).empty()) {
        require(sc.configurationJsonString.empty());
        return 0;
    }
    require(sc.configurationJsonString == text);
    if (variableCount(sc) > maxRoundTripVariables) {
        return 0;
    }
    require(sc.Serialize().empty());
    const std::string second = renderParsed(sc.configurationJsonString);
    require(renderParsed(second) == second);
    return 0;
}
