#pragma once

#include "rvx/ModbusClient.h"

#include <open62541/types.h>

#include <array>
#include <string>

namespace HVK {
namespace rvx {

// The string node ids (namespace 1) and the names the gateway gives the nodes it makes, shared by
// the gateway and by the reader, which checks a configuration against them before it is served.
class AddressSpaceNames {
public:
    // Ids the gateway takes for itself: the device set, then its three methods.
    static const char* const deviceSet;
    static const std::array<const char*, 3> methods;

    struct Naming {
        const char* keyPrefix;
        const char* namePrefix;
        UA_Byte accessLevel;
    };

    static Naming namingOf(ModbusType type);
    // "[unitId]" in a device's or group's texts stands for the device's unit id.
    static std::string deviceName(const ModbusDeviceConfig& device);
    static std::string deviceKey(const ModbusDeviceConfig& device);
    static std::string groupName(const ModbusRegisters& group, const std::string& unitIdText);
    static std::string groupKey(const ModbusRegisters& group, const std::string& unitIdText);
    static std::string variableKey(const ModbusVariableConfig& variable);
    static std::string variableName(const ModbusVariableConfig& variable);
    // The open62541 type of a variable's value; null for a number that is no type a node can take.
    static const UA_DataType* valueType(OpcUaType dataType);

    // A device's groups in the order their nodes are made.
    template <typename Device>
    static auto groupsInBuildOrder(Device& device)
    {
        return std::array{&device.outputCoils, &device.outputRegisters, &device.inputCoils, &device.inputRegisters};
    }
};

}  // namespace rvx
}  // namespace HVK
