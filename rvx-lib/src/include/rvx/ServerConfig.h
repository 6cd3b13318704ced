#pragma once

#include "rvx/ModbusClient.h"
#include "rvx/open62541-Server.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <string>

namespace HVK {
namespace rvx {

// The whole configuration: its records plus the JSON text last parsed or rendered.
// Operations that can fail return the empty text on success and a message otherwise.
class ServerConfig {
public:
    ServerConfig();

    // Applies a configuration text to this record in place: absent keys keep their values
    // (but for the two server security switches), devices are appended.
    std::string Parse(const std::string& configString);
    // The data type the object's "dataType" selects, or defaultValue.
    OpcUaType ParseDataType(const rapidjson::Value& node, OpcUaType defaultValue);
    // Reads the group object dn[registersNodeName] into the group of mdc that modbusType
    // selects, expanding numbered entries into single variables.
    std::string ParseRegisters(const std::string& registersNodeName, rapidjson::Value& dn,
                               ModbusDeviceConfig& mdc, ModbusType modbusType);
    // The most variables a record may hold on a machine with the given memory, and on this one;
    // Parse refuses a text that would expand beyond it before it makes a variable.
    static std::uint32_t variableLimit(std::uint64_t memoryBytes);
    static std::uint32_t variableLimit();
    // Renders the record into configurationJsonString.
    std::string Serialize();

    std::string loadFromFile(const std::string& fileName);
    std::string loadConfigStringFromFile(const std::string& fileName, std::string& config);
    std::string saveToFile(const std::string& fileName);
    // Resets the port and removes the devices before a new text is parsed into the record.
    void clear();
    std::string CreateDefaultConfigFile(const std::string& fileName);

    UaServerConfig uaConfig;
    ModbusConfig modbusConfig;
    std::string configurationJsonString;
};

}  // namespace rvx
}  // namespace HVK
