#include "rvx/AddressSpaceNames.h"

#include "rvx/Utils.h"

#include <fmt/format.h>

namespace HVK {
namespace rvx {

namespace {

const char* const unitIdPlaceholder = "[unitId]";

std::string withUnitId(std::string text, const std::string& unitIdText)
{
    Utils::replaceEachOccurrence(text, unitIdPlaceholder, unitIdText);
    return text;
}

}  // namespace

const char* const AddressSpaceNames::deviceSet = "DeviceSet";
const std::array<const char*, 3> AddressSpaceNames::methods = {"SetConfiguration", "GetConfiguration", "Restart"};

AddressSpaceNames::Naming AddressSpaceNames::namingOf(ModbusType type)
{
    const UA_Byte readWrite = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
    switch (type) {
    case ModbusType::OutputCoil:
        return {"oc", "OC", readWrite};
    case ModbusType::InputCoil:
        return {"ic", "IC", UA_ACCESSLEVELMASK_READ};
    case ModbusType::InputRegister:
        return {"ir", "IR", UA_ACCESSLEVELMASK_READ};
    case ModbusType::OutputRegister:
        return {"or", "OR", readWrite};
    }
    return {"", "", UA_ACCESSLEVELMASK_READ};
}

std::string AddressSpaceNames::deviceName(const ModbusDeviceConfig& device)
{
    return withUnitId(device.name, std::to_string(device.unitId));
}

std::string AddressSpaceNames::deviceKey(const ModbusDeviceConfig& device)
{
    return device.browseName.empty() ? deviceName(device)
                                     : withUnitId(device.browseName, std::to_string(device.unitId));
}

std::string AddressSpaceNames::groupName(const ModbusRegisters& group, const std::string& unitIdText)
{
    return withUnitId(group.name, unitIdText);
}

// A group key gets the unit id appended unless it already names it somewhere.
std::string AddressSpaceNames::groupKey(const ModbusRegisters& group, const std::string& unitIdText)
{
    std::string key = withUnitId(group.browseName.empty() ? group.name : group.browseName, unitIdText);
    if (key.find(unitIdText) == std::string::npos)
        key = fmt::format("{}.{}", key, unitIdText);
    return key;
}

std::string AddressSpaceNames::variableKey(const ModbusVariableConfig& variable)
{
    return fmt::format("{}_{}{:05}", variable.unitId, namingOf(variable.modbusType).keyPrefix, variable.offset);
}

std::string AddressSpaceNames::variableName(const ModbusVariableConfig& variable)
{
    if (!variable.name.empty())
        return variable.name;
    return fmt::format("{}{}", namingOf(variable.modbusType).namePrefix, variable.offset);
}

const UA_DataType* AddressSpaceNames::valueType(OpcUaType dataType)
{
    switch (dataType) {
    case OpcUaType::Boolean:
        return &UA_TYPES[UA_TYPES_BOOLEAN];
    case OpcUaType::Int16:
        return &UA_TYPES[UA_TYPES_INT16];
    case OpcUaType::UInt16:
        return &UA_TYPES[UA_TYPES_UINT16];
    case OpcUaType::Int32:
        return &UA_TYPES[UA_TYPES_INT32];
    case OpcUaType::UInt32:
        return &UA_TYPES[UA_TYPES_UINT32];
    case OpcUaType::Int64:
        return &UA_TYPES[UA_TYPES_INT64];
    case OpcUaType::UInt64:
        return &UA_TYPES[UA_TYPES_UINT64];
    case OpcUaType::Float:
        return &UA_TYPES[UA_TYPES_FLOAT];
    case OpcUaType::Double:
        return &UA_TYPES[UA_TYPES_DOUBLE];
    case OpcUaType::String:
        return &UA_TYPES[UA_TYPES_STRING];
    case OpcUaType::ByteString:
        return &UA_TYPES[UA_TYPES_BYTESTRING];
    }
    return nullptr;
}

}  // namespace rvx
}  // namespace HVK
