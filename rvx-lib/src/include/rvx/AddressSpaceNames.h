#pragma once

// The node ids and names of the gateway's address space, made from the configuration records, and
// the check that a configuration's devices make each node id once.

#include "rvx/ModbusClient.h"

#include <open62541/types.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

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
    // How messages name a device of a configuration: its place in the list (from 1) and its name.
    static std::string deviceLabel(std::size_t position, const ModbusDeviceConfig& device);

    // What the address space refuses of a list of devices.
    struct NodeRefusal {
        std::string message;      // the first refused node, named with its node id; empty when none is
        bool startFails = false;  // the refusal fails the whole start, not only the rest of a device
    };
    // Follows the nodes the gateway makes for the devices from `first` on, in the order it makes
    // them: a node id made a second time, and a variable of a data type no node takes, are refused.
    static NodeRefusal checkNodeIds(const std::vector<ModbusDeviceConfig>& devices, std::size_t first);

    // A device's groups in the order their nodes are made.
    template <typename Device>
    static auto groupsInBuildOrder(Device& device)
    {
        return std::array{&device.outputCoils, &device.outputRegisters, &device.inputCoils, &device.inputRegisters};
    }
};

}  // namespace rvx
}  // namespace HVK
