// Feeds arbitrary text to the configuration reader. Beyond not crashing, no text the reader accepts
// makes a name longer than 512 bytes, every text it accepts must render into a text it accepts
// again, and rendering is stable from the second round on (the first round drops what the file
// cannot carry).
#include "FuzzCheck.h"
#include "rvx/ServerConfig.h"

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>

using HVK::rvx::ModbusDeviceConfig;
using HVK::rvx::ServerConfig;

namespace {

// Rendering millions of expanded variables three times over finds nothing a small record
// would not, and only slows the search down.
constexpr std::size_t maxRoundTripVariables = 10000;

// The bound the reader promises for every generated name.
constexpr std::size_t maxNameLength = 512;

std::size_t variableCount(const ServerConfig& sc)
{
    std::size_t count = 0;
    for (const ModbusDeviceConfig& d : sc.modbusConfig.devices) {
        count += d.inputCoils.variables.size() + d.outputCoils.variables.size() + d.inputRegisters.variables.size() +
                 d.outputRegisters.variables.size();
    }
    return count;
}

bool namesWithinTheBound(const ServerConfig& sc)
{
    for (const ModbusDeviceConfig& d : sc.modbusConfig.devices) {
        for (const auto* group : {&d.inputCoils, &d.outputCoils, &d.inputRegisters, &d.outputRegisters}) {
            for (const auto& variable : group->variables) {
                if (variable.name.size() > maxNameLength)
                    return false;
            }
        }
    }
    return true;
}

std::string renderParsed(const std::string& text)
{
    ServerConfig sc;
    fuzzCheck(sc.Parse(text).empty(), "a rendered text is read again");
    fuzzCheck(sc.Serialize().empty(), "a record read from a rendered text renders");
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
    const std::string text = fuzzText(data, size);
    ServerConfig sc;
    if (!sc.Parse(text).empty()) {
        fuzzCheck(sc.configurationJsonString.empty(), "a refused text is not kept");
        return 0;
    }
    fuzzCheck(sc.configurationJsonString == text, "an accepted text is kept as it is");
    fuzzCheck(namesWithinTheBound(sc), "no accepted text makes a name longer than the bound");
    if (variableCount(sc) > maxRoundTripVariables)
        return 0;
    fuzzCheck(sc.Serialize().empty(), "an accepted record renders");
    const std::string second = renderParsed(sc.configurationJsonString);
    fuzzCheck(renderParsed(second) == second, "rendering is stable from the second round on");
    return 0;
}
