#pragma once

// The whole configuration: its records and the JSON text, with the reader, the writer and the file
// operations.

#include "rvx/ModbusClient.h"
#include "rvx/open62541-Server.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <vector>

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
    // Parse refuses a text of which the address space could never make every node (two devices
    // with one node id, a data type no node takes in the last device, an id the gateway needs for
    // itself); a text it accepts may still leave nodes of a device out. Empty when every node of
    // the record's devices can be made, else the reader's error naming the first refused node, the
    // nodes that clash and their node id.
    std::string checkNodeIds() const;
    // What Parse passes over in a text although it looks meant for it: a listed key whose value is
    // of another JSON kind (read as absent) and a key that differs from a listed one only in case
    // (ignored). One text per such key, naming it and where it stands; none for a text that is no
    // JSON object. A file is read all the same; checkKeys refuses an upload with the first of them.
    static std::vector<std::string> keysReadAsAbsent(const std::string& configString);
    // Empty when keysReadAsAbsent finds nothing, else the reader's error naming the first key.
    static std::string checkKeys(const std::string& configString);
    // The most variables with short names a record may hold with the given usable memory
    // (Utils::usableMemory), and on this machine; Parse refuses a text that would expand beyond it,
    // a longer name counting for more, before it makes a variable.
    static std::uint32_t variableLimit(std::uint64_t memoryBytes);
    static std::uint32_t variableLimit();
    // Renders the record into configurationJsonString.
    std::string Serialize();

    // Reads and parses the file, after writing the default file where none exists. An empty file
    // is refused with the reader's error.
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
