// AddressSpaceNames: the node ids and names the gateway gives the nodes it makes, and the check
// that a list of devices makes every node id once, which the reader runs before a text is served.

#include "rvx/AddressSpaceNames.h"

#include "rvx/Utils.h"

#include <fmt/format.h>

#include <set>
#include <unordered_map>

namespace HVK {
namespace rvx {

namespace {

const char* const unitIdPlaceholder = "[unitId]";

std::string withUnitId(std::string text, const std::string& unitIdText)
{
    Utils::replaceEachOccurrence(text, unitIdPlaceholder, unitIdText);
    return text;
}

// The variable whose key a text is, when it is one.
bool variableOfKey(const std::string& key, ModbusVariableConfig& variable)
{
    const std::size_t underscore = key.find('_');
    if (underscore == 0 || underscore > 5 || key.size() != underscore + 8)
        return false;
    const auto number = [&key](std::size_t from, std::size_t to) {
        std::uint32_t value = 0;
        for (std::size_t i = from; i < to; ++i) {
            if (key[i] < '0' || key[i] > '9')
                return std::uint32_t{65536};
            value = value * 10 + static_cast<std::uint32_t>(key[i] - '0');
        }
        return value;
    };
    const std::uint32_t unitId = number(0, underscore);
    const std::uint32_t offset = number(underscore + 3, key.size());
    if (unitId > 65535 || offset > 65535)
        return false;
    for (const DataArea& area : dataAreas) {
        variable.unitId = static_cast<std::uint16_t>(unitId);
        variable.modbusType = area.type;
        variable.offset = static_cast<std::uint16_t>(offset);
        if (AddressSpaceNames::variableKey(variable) == key)
            return true;
    }
    return false;
}

// Follows the nodes the gateway makes for a list of devices, in the order it makes them, and
// finds what the address space refuses: a node id made a second time, and a variable of a data
// type no node takes. A refused device object, or an id one of the gateway's methods needs, fails
// the start; any other refused node leaves the rest of its device out, and fails the start when it
// is in the last device.
class NodeIdCheck {
public:
    NodeIdCheck(const std::vector<ModbusDeviceConfig>& devices, std::size_t first) : devices(devices), first(first) {}

    AddressSpaceNames::NodeRefusal run()
    {
        addObject(AddressSpaceNames::deviceSet, "the gateway's DeviceSet");
        bool lastDeviceFailed = false;
        std::set<std::uint16_t> unitIds;
        for (std::size_t i = first; i < devices.size(); ++i) {
            if (!unitIds.insert(devices[i].unitId).second)
                continue;  // left out by the gateway
            if (!addObject(AddressSpaceNames::deviceKey(devices[i]), labelOf(i)))
                return {lastRefusal, true};
            lastDeviceFailed = !addGroups(i);
        }
        for (const char* method : AddressSpaceNames::methods) {
            if (!addObject(method, fmt::format("the gateway's method {}", method)))
                return {lastRefusal, true};
        }
        return {firstRefusal, lastDeviceFailed};
    }

private:
    // Where a variable's node was made: its group and the device's position in the list.
    struct Place {
        const ModbusRegisters* group = nullptr;
        std::size_t device = 0;
    };

    std::string labelOf(std::size_t device) const
    {
        return AddressSpaceNames::deviceLabel(device + 1, devices[device]);
    }

    std::string labelOf(const ModbusVariableConfig& variable, std::size_t device) const
    {
        return fmt::format("{} variable \"{}\"", labelOf(device), AddressSpaceNames::variableName(variable));
    }

    bool addGroups(std::size_t device)
    {
        const std::string unitIdText = std::to_string(devices[device].unitId);
        for (const ModbusRegisters* group : AddressSpaceNames::groupsInBuildOrder(devices[device])) {
            const std::string label = fmt::format("{} group \"{}\"", labelOf(device),
                                                  AddressSpaceNames::groupName(*group, unitIdText));
            if (!addObject(AddressSpaceNames::groupKey(*group, unitIdText), label))
                return false;
            for (const ModbusVariableConfig& variable : group->variables) {
                if (!addVariable(variable, {group, device}))
                    return false;
            }
        }
        return true;
    }

    // False when the node is refused.
    bool addObject(const std::string& key, const std::string& owner)
    {
        ModbusVariableConfig variable;
        const bool variableKey = variableOfKey(key, variable);
        const auto object = objects.find(key);
        if (object != objects.end())
            return refused(object->second, owner, key);
        if (variableKey && isTaken(variable))
            return refused(ownerOf(variable), owner, key);
        objects.emplace(key, owner);
        objectsLookLikeVariables = objectsLookLikeVariables || variableKey;
        return true;
    }

    bool addVariable(const ModbusVariableConfig& variable, const Place& place)
    {
        if (valueTypeOf(variable.dataType) == nullptr) {
            return refused(fmt::format("{} has data type {}, which no node takes (node ns=1;s={})",
                                       labelOf(variable, place.device), static_cast<unsigned>(variable.dataType),
                                       AddressSpaceNames::variableKey(variable)));
        }
        if (isTaken(variable)) {
            return refused(ownerOf(variable), labelOf(variable, place.device),
                           AddressSpaceNames::variableKey(variable));
        }
        if (objectsLookLikeVariables) {
            const std::string key = AddressSpaceNames::variableKey(variable);
            const auto object = objects.find(key);
            if (object != objects.end())
                return refused(object->second, labelOf(variable, place.device), key);
        }
        Area& area = areaOf(variable);
        area.offsets[variable.offset] = true;
        if (area.place.group == nullptr)
            area.place = place;
        return true;
    }

    // The variables made in one data area of one unit id.
    struct Area {
        std::vector<bool> offsets = std::vector<bool>(65536);
        Place place;  // of the first one
    };

    static std::uint32_t areaKey(const ModbusVariableConfig& variable)
    {
        return std::uint32_t{variable.unitId} << 8 | static_cast<std::uint32_t>(variable.modbusType);
    }

    Area& areaOf(const ModbusVariableConfig& variable) { return areas[areaKey(variable)]; }

    bool isTaken(const ModbusVariableConfig& variable) const
    {
        const auto area = areas.find(areaKey(variable));
        return area != areas.end() && area->second.offsets[variable.offset];
    }

    // Looked up only for a message: the variable of the area that holds the offset.
    std::string ownerOf(const ModbusVariableConfig& variable) const
    {
        const Place& place = areas.at(areaKey(variable)).place;
        for (const ModbusVariableConfig& made : place.group->variables) {
            if (made.offset == variable.offset && areaKey(made) == areaKey(variable))
                return labelOf(made, place.device);
        }
        return labelOf(variable, place.device);
    }

    bool refused(const std::string& earlier, const std::string& later, const std::string& key)
    {
        return refused(fmt::format("{} and {} both make node ns=1;s={}", earlier, later, key));
    }

    bool refused(std::string message)
    {
        if (firstRefusal.empty())
            firstRefusal = message;
        lastRefusal = std::move(message);
        return false;
    }

    const std::vector<ModbusDeviceConfig>& devices;
    std::size_t first;
    std::unordered_map<std::string, std::string> objects;
    bool objectsLookLikeVariables = false;
    std::unordered_map<std::uint32_t, Area> areas;
    std::string firstRefusal;
    std::string lastRefusal;
};

}  // namespace

const char* const AddressSpaceNames::deviceSet = "DeviceSet";
const std::array<const char*, 3> AddressSpaceNames::methods = {"SetConfiguration", "GetConfiguration", "Restart"};

AddressSpaceNames::Naming AddressSpaceNames::namingOf(ModbusType type)
{
    const DataArea* area = dataAreaOf(type);
    if (area == nullptr)
        return {"", "", UA_ACCESSLEVELMASK_READ};
    const UA_Byte write = area->writable ? UA_ACCESSLEVELMASK_WRITE : 0;
    return {area->keyPrefix, area->namePrefix, static_cast<UA_Byte>(UA_ACCESSLEVELMASK_READ | write)};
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

std::string AddressSpaceNames::deviceLabel(std::size_t position, const ModbusDeviceConfig& device)
{
    return fmt::format("device {} \"{}\"", position, device.name);
}

AddressSpaceNames::NodeRefusal AddressSpaceNames::checkNodeIds(const std::vector<ModbusDeviceConfig>& devices,
                                                               std::size_t first)
{
    return NodeIdCheck(devices, first).run();
}

}  // namespace rvx
}  // namespace HVK
