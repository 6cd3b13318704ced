#include "rvx/ServerConfig.h"

#include "rvx/Utils.h"

#include <boost/algorithm/string/replace.hpp>
#include <fmt/format.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

namespace HVK {
namespace rvx {

namespace {

using rapidjson::Value;
using Allocator = rapidjson::Document::AllocatorType;

// Comments and trailing commas are allowed. The iterative reader keeps its nesting on the heap,
// so a deeply nested text is refused or read instead of exhausting the stack.
constexpr unsigned parseFlags =
    rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag | rapidjson::kParseIterativeFlag;

const char* const parseFailure = "Failed to parse configuration string";

// fmt pads a field to any width it is given, also to one taken from the value itself ("{:{0}}").
// Numbers above this inside a field, and nested fields, are refused so that one generated name
// cannot claim gigabytes.
constexpr unsigned long maxFieldNumber = 255;

// What one configuration may expand to. A variable costs about 1.6 KB at the peak of a start
// on a 64-bit build (the expanded records, the address space and the gateway's tables), more
// with long names; the budget counts 2 KB and a quarter of the machine's memory, so a 512 MB
// board gets 65,536 variables, 2 GB the 4 × 65,536 of one full device, and no machine more than
// 16 × 65,536.
constexpr std::uint64_t bytesPerVariable = 2048;
constexpr std::uint64_t memoryShare = 4;
constexpr std::uint64_t mostVariables = 16 * 65536;
// Longer names are of no use to a client, and formats are kept with every variable.
constexpr std::size_t maxNameLength = 512;
constexpr std::size_t maxFormatLength = 64;
// The smallest chunk OPC UA allows; a smaller buffer fails every connection.
constexpr std::uint32_t smallestBufferSize = 8192;
constexpr std::uint32_t largestPort = 65535;
// libmodbus refuses other unit ids (modbus_set_slave): 0 to 247 on a serial line, and 255 as well
// over TCP.
constexpr std::uint32_t largestSerialUnitId = 247;
constexpr std::uint32_t tcpOnlyUnitId = 255;

struct DataTypeName {
    const char* text;
    OpcUaType type;
};

const DataTypeName dataTypeNames[] = {
    {"Boolean", OpcUaType::Boolean}, {"Int16", OpcUaType::Int16},   {"UInt16", OpcUaType::UInt16},
    {"Int32", OpcUaType::Int32},     {"UInt32", OpcUaType::UInt32}, {"Int64", OpcUaType::Int64},
    {"UInt64", OpcUaType::UInt64},   {"Float", OpcUaType::Float},   {"Double", OpcUaType::Double},
    {"String", OpcUaType::String},   {"ByteString", OpcUaType::ByteString},
};

struct GroupKey {
    const char* key;
    ModbusType type;
};

// The groups of a device object, in the order they are read and written.
const GroupKey groupKeys[] = {
    {"inputCoils", ModbusType::InputCoil},
    {"outputCoils", ModbusType::OutputCoil},
    {"inputRegisters", ModbusType::InputRegister},
    {"holdingRegisters", ModbusType::OutputRegister},
};

// What a group's entries fall back on.
struct GroupConstants {
    ModbusRegisters* registers = nullptr;
    OpcUaType defaultType = OpcUaType::UInt16;
    const char* defaultName = "";
};

// Carried from one entry of a group's "variables" to the next.
struct GroupState {
    std::uint16_t index = 1;
    std::uint16_t offset = 0;
    std::string indexFormat = "{}";
    std::string offsetFormat = "{}";
};

// Optional members: a member of another kind than the one asked for counts as absent.
template <typename V>  // Value or const Value
V* findMember(V& object, const char* key)
{
    if (!object.IsObject()) {
        return nullptr;
    }
    const auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

bool readString(const Value& object, const char* key, std::string& target)
{
    const Value* value = findMember(object, key);
    if (value == nullptr || !value->IsString()) {
        return false;
    }
    // Only an escaped character 0 can put a NUL into a string; the text stops there.
    target = value->GetString();
    return true;
}

// Takes JSON integers from 0 to 4294967295; a narrower target keeps the value modulo its width.
template <typename T>
bool readUnsigned(const Value& object, const char* key, T& target)
{
    const Value* value = findMember(object, key);
    if (value == nullptr || !value->IsUint()) {
        return false;
    }
    target = static_cast<T>(value->GetUint());
    return true;
}

bool readBool(const Value& object, const char* key, bool& target)
{
    const Value* value = findMember(object, key);
    if (value == nullptr || !value->IsBool()) {
        return false;
    }
    target = value->GetBool();
    return true;
}

bool parseDocument(const std::string& text, rapidjson::Document& document)
{
    // The reader takes a NUL byte for the end of the text, which would hide whatever follows
    // it; a NUL is never valid in the text itself. (The sized form of the reader would skip a
    // byte-order signature, which is no part of the text either.)
    if (text.find('\0') != std::string::npos) {
        return false;
    }
    document.Parse<parseFlags>(text.c_str());
    return !document.HasParseError() && document.IsObject();
}

// Ends the reading with the reader's error; the device being read is dropped.
template <typename... Args>
[[noreturn]] void refuse(fmt::format_string<Args...> format, Args&&... args)
{
    throw std::invalid_argument(fmt::format(format, std::forward<Args>(args)...));
}

// Checked before it is narrowed to its member, so that no port wraps into another one.
template <typename T>
void readPort(const Value& object, const std::string& owner, T& target)
{
    std::uint32_t port = 0;
    if (!readUnsigned(object, "port", port)) {
        return;
    }
    if (port < 1 || port > largestPort) {
        refuse("{}: port {} is outside 1 to {}", owner, port, largestPort);
    }
    target = static_cast<T>(port);
}

void readBufferSize(const Value& server, const char* key, std::uint32_t& target)
{
    std::uint32_t size = 0;
    if (!readUnsigned(server, key, size)) {
        return;
    }
    if (size < smallestBufferSize) {
        refuse("server: {} {} is below {} bytes", key, size, smallestBufferSize);
    }
    target = size;
}

void applyServer(const Value& root, UaServerConfig& ua)
{
    const Value* server = findMember(root, "server");
    if (server == nullptr || !server->IsObject()) {
        return;
    }
    // A server object switches off what it does not switch on.
    ua.acceptAnyCertificate = false;
    ua.enableNoneSecureEndpoint = false;
    readPort(*server, "server", ua.portNumber);
    readString(*server, "hostName", ua.hostName);
    readBool(*server, "acceptAnyCertificate", ua.acceptAnyCertificate);
    readBool(*server, "enableNoneSecureEndpoint", ua.enableNoneSecureEndpoint);
    readBufferSize(*server, "receiveBufferSize", ua.receiveBufferSize);
    readBufferSize(*server, "sendBufferSize", ua.sendBufferSize);
    readString(*server, "endpointUrlPath", ua.path);
}

char parityFromText(const std::string& text)
{
    if (text == "O" || text == "o") {
        return 'O';
    }
    if (text == "E" || text == "e") {
        return 'E';
    }
    return 'N';
}

std::string deviceLabel(std::size_t position, const ModbusDeviceConfig& device)
{
    return fmt::format("device {} \"{}\"", position, device.name);
}

void checkUnitId(std::uint32_t unitId, const ModbusDeviceConfig& device, const std::string& label)
{
    const bool overTcp = device.type == "TCP";
    if (unitId <= largestSerialUnitId || (overTcp && unitId == tcpOnlyUnitId)) {
        return;
    }
    if (overTcp) {
        refuse("{}: unit id {} is outside 0 to {} and {} of a TCP device", label, unitId, largestSerialUnitId,
               tcpOnlyUnitId);
    }
    refuse("{}: unit id {} is outside 0 to {} of a serial device", label, unitId, largestSerialUnitId);
}

// One unit id has one client, so a second device on it would answer for the first one's variables.
// The devices of the text are compared; a record read twice without clearing holds them twice.
void checkUnitIdIsFree(const ModbusDeviceConfig& device, const std::vector<ModbusDeviceConfig>& earlier,
                       std::size_t firstOfText, const std::string& label)
{
    for (std::size_t i = firstOfText; i < earlier.size(); ++i) {
        if (earlier[i].unitId == device.unitId) {
            refuse("{}: unit id {} is the unit id of {} already", label, device.unitId,
                   deviceLabel(i + 1, earlier[i]));
        }
    }
}

// The device's own settings; its groups are read afterwards. `earlier` are the devices read before,
// of which this one is to become the next, those from `firstOfText` on read from the same text.
ModbusDeviceConfig readDeviceSettings(const Value& dn, const std::vector<ModbusDeviceConfig>& earlier,
                                      std::size_t firstOfText)
{
    ModbusDeviceConfig device;
    std::uint32_t unitId = device.unitId;
    readUnsigned(dn, "unitId", unitId);
    readString(dn, "name", device.name);
    readString(dn, "browseName", device.browseName);
    readString(dn, "description", device.description);
    readString(dn, "type", device.type);
    readString(dn, "serialMode", device.mode);
    readString(dn, "hostName", device.hostName);
    const std::string label = deviceLabel(earlier.size() + 1, device);
    readPort(dn, label, device.portNumber);
    readString(dn, "serialDeviceName", device.serialDeviceName);
    readUnsigned(dn, "serialBaudRate", device.serialBaud);
    std::string parity;
    if (readString(dn, "serialParity", parity)) {
        device.serialParity = parityFromText(parity);
    }
    readUnsigned(dn, "serialDataBits", device.serialDataBits);
    readUnsigned(dn, "serialStopBits", device.serialStopBits);

    checkUnitId(unitId, device, label);
    device.unitId = static_cast<std::uint16_t>(unitId);
    checkUnitIdIsFree(device, earlier, firstOfText, label);
    if (device.browseName.empty()) {
        device.browseName = device.name.empty() ? std::to_string(device.unitId) : device.name;
    }
    if (device.serialStopBits < 1) {
        device.serialStopBits = 1;
    } else if (device.serialStopBits > 2) {
        device.serialStopBits = 2;
    }
    return device;
}

bool selectGroup(ModbusType modbusType, ModbusDeviceConfig& mdc, GroupConstants& group)
{
    switch (modbusType) {
    case ModbusType::InputCoil:
        group = {&mdc.inputCoils, OpcUaType::Boolean, "IC"};
        return true;
    case ModbusType::OutputCoil:
        group = {&mdc.outputCoils, OpcUaType::Boolean, "OC"};
        return true;
    case ModbusType::InputRegister:
        group = {&mdc.inputRegisters, OpcUaType::UInt16, "IR"};
        return true;
    case ModbusType::OutputRegister:
        group = {&mdc.outputRegisters, OpcUaType::UInt16, "HR"};
        return true;
    }
    return false;
}

void refuseHugeWidths(const std::string& format)
{
    bool inField = false;
    unsigned long number = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (!inField) {
            if (c == '{' && i + 1 < format.size() && format[i + 1] == '{') {
                ++i;  // an escaped brace
            } else if (c == '{') {
                inField = true;
                number = 0;
            }
            continue;
        }
        if (c == '}') {
            inField = false;
        } else if (c == '{') {
            throw fmt::format_error("nested replacement fields are not supported");
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            number = number * 10 + static_cast<unsigned long>(c - '0');
            if (number > maxFieldNumber) {
                throw fmt::format_error("number is too big");
            }
        } else {
            number = 0;
        }
    }
}

// The longest a formatted number gets without a width: sign, "0b" and sixteen binary digits.
constexpr std::uint64_t longestNumber = 20;

// The most bytes a number formatted with `format` can take, found without formatting it: literal
// text as it stands, a field as the largest number in it (its width) or the longest number, with
// four bytes per fill character when the field holds a byte outside ASCII.
std::uint64_t formattedLengthBound(const std::string& format)
{
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if ((c == '{' || c == '}') && i + 1 < format.size() && format[i + 1] == c) {
            ++i;  // an escaped brace
        } else if (c == '{') {
            std::uint64_t width = 0;
            std::uint64_t number = 0;
            std::uint64_t fillBytes = 1;
            for (++i; i < format.size() && format[i] != '}'; ++i) {
                const auto f = static_cast<unsigned char>(format[i]);
                if (std::isdigit(f)) {
                    number = std::min<std::uint64_t>(number * 10 + (f - '0'), maxFieldNumber + 1);
                    width = std::max(width, number);
                } else {
                    number = 0;
                    fillBytes = f >= 0x80 ? 4 : fillBytes;
                }
            }
            length += std::max(width * fillBytes, longestNumber);
            continue;
        }
        ++length;
    }
    return length;
}

std::size_t occurrences(const std::string& text, const char* what)
{
    const std::size_t size = std::char_traits<char>::length(what);
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + size)) {
        ++count;
    }
    return count;
}

// Where an entry stands, for messages.
struct EntryPlace {
    const std::string& device;
    const char* group;
    std::size_t entry;
};

// The bound of what the format makes of a number; refuses the format when it is long or can make
// more than a name may hold.
std::uint64_t checkFormat(const std::string& format, const char* key, const EntryPlace& place)
{
    refuseHugeWidths(format);
    if (format.size() > maxFormatLength) {
        refuse("{} {} entry {}: {} is longer than {} bytes", place.device, place.group, place.entry, key,
               maxFormatLength);
    }
    const std::uint64_t bound = formattedLengthBound(format);
    if (bound > maxNameLength) {
        refuse("{} {} entry {}: {} may make more than {} bytes of a number", place.device, place.group, place.entry,
               key, maxNameLength);
    }
    return bound;
}

// The names of an entry's variables, bounded from the name, the counts of its placeholders and the
// formats' bounds. A formatted index that brings brackets along can carry, or complete, offset
// placeholders of its own.
void checkNameLength(const Value& entry, const GroupState& state, const EntryPlace& place)
{
    const std::uint64_t index = checkFormat(state.indexFormat, "indexFormat", place);
    std::string name;
    std::uint64_t bound = 2 + index;
    if (readString(entry, "name", name)) {
        const std::uint64_t offset = checkFormat(state.offsetFormat, "offsetFormat", place);
        const std::uint64_t indexes = occurrences(name, "[index]");
        const std::uint64_t withIndexes = name.size() - indexes * 7 + indexes * index;
        const bool bracketsInIndex = state.indexFormat.find_first_of("[]") != std::string::npos;
        const std::uint64_t offsets =
            occurrences(name, "[offset]") + indexes * (bracketsInIndex ? index / 8 + 2 : 1);
        bound = withIndexes + offsets * (offset > 8 ? offset - 8 : 0);
    }
    if (bound > maxNameLength) {
        refuse("{} {} entry {}: its names may be longer than {} bytes", place.device, place.group, place.entry,
               maxNameLength);
    }
}

// The "variables" arrays of a device object, as the expansion reads them.
template <typename Visit>
void forEachEntryArray(const Value& dn, Visit&& visit)
{
    for (const GroupKey& group : groupKeys) {
        const Value* groupNode = findMember(dn, group.key);
        const Value* entries = groupNode == nullptr ? nullptr : findMember(*groupNode, "variables");
        if (entries != nullptr && entries->IsArray()) {
            visit(group.key, *entries);
        }
    }
}

std::uint16_t countOf(const Value& entry)
{
    std::uint16_t number = 1;
    readUnsigned(entry, "number", number);
    return number;
}

// The variables the devices of the text stand for, counted without making one.
std::uint64_t variablesOf(const Value& devices)
{
    std::uint64_t count = 0;
    for (const Value& dn : devices.GetArray()) {
        forEachEntryArray(dn, [&count](const char*, const Value& entries) {
            for (const Value& entry : entries.GetArray()) {
                count += entry.IsObject() ? countOf(entry) : 0;
            }
        });
    }
    return count;
}

// Follows the formats of a device's entries as the expansion does and refuses names and formats
// that would grow too long, before a variable is made.
void checkNames(const Value& dn, const std::string& device)
{
    forEachEntryArray(dn, [&device](const char* group, const Value& entries) {
        GroupState state;
        std::size_t position = 0;
        for (const Value& entry : entries.GetArray()) {
            ++position;
            if (!entry.IsObject()) {
                continue;
            }
            readString(entry, "indexFormat", state.indexFormat);
            readString(entry, "offsetFormat", state.offsetFormat);
            if (countOf(entry) > 0) {
                checkNameLength(entry, state, {device, group, position});
            }
        }
    });
}

std::uint64_t variablesOf(const ModbusConfig& modbus)
{
    std::uint64_t count = 0;
    for (const ModbusDeviceConfig& device : modbus.devices) {
        for (const ModbusRegisters* group :
             {&device.inputCoils, &device.outputCoils, &device.inputRegisters, &device.outputRegisters}) {
            count += group->variables.size();
        }
    }
    return count;
}

using Utils::physicalMemory;

// Throws fmt's error for a format it rejects.
template <typename T>
std::string formatNumber(const std::string& format, T value)
{
    refuseHugeWidths(format);
    return fmt::format(fmt::runtime(format), value);
}

std::string variableName(const Value& entry, const char* defaultName, const ModbusVariableConfig& variable)
{
    std::string name;
    if (!readString(entry, "name", name)) {
        return defaultName + formatNumber(variable.indexFormat, variable.index);
    }
    // Both formats are applied even when the name holds neither placeholder.
    const std::string index = formatNumber(variable.indexFormat, variable.index);
    const std::string offset = formatNumber(variable.offsetFormat, static_cast<int>(variable.offset));
    boost::algorithm::replace_all(name, "[index]", index);
    boost::algorithm::replace_all(name, "[offset]", offset);
    return name;
}

// The entry's own settings; they also move the group state for the entries that follow,
// even when the entry stands for no variable.
void readEntrySettings(const Value& entry, GroupState& state, ModbusVariableConfig& variable)
{
    readUnsigned(entry, "number", variable.number);
    readUnsigned(entry, "index", state.index);
    readString(entry, "indexFormat", state.indexFormat);
    variable.indexFormat = state.indexFormat;
    readUnsigned(entry, "offset", state.offset);
    readString(entry, "offsetFormat", state.offsetFormat);
    variable.offsetFormat = state.offsetFormat;
    readUnsigned(entry, "length", variable.length);
    readBool(entry, "swapWords", variable.swapWords);
    readBool(entry, "swapBytes", variable.swapBytes);
}

void appendSeries(const Value& entry, const char* defaultName, GroupState& state, ModbusVariableConfig& variable,
                  std::vector<ModbusVariableConfig>& variables)
{
    for (std::uint32_t i = 0; i < variable.number; ++i) {
        variable.offset = state.offset;
        variable.index = state.index;
        variable.name = variableName(entry, defaultName, variable);
        variables.push_back(variable);
        state.offset = variable.getNextOffset();
        ++state.index;
    }
}

const char* dataTypeToString(OpcUaType dt)
{
    for (const DataTypeName& entry : dataTypeNames) {
        if (entry.type == dt) {
            return entry.text;
        }
    }
    return "Invalid";
}

OpcUaType dataTypeFromName(const std::string& lowered, OpcUaType defaultValue)
{
    if (lowered == "bool") {
        return OpcUaType::Boolean;
    }
    for (const DataTypeName& entry : dataTypeNames) {
        if (lowered == Utils::toLower(entry.text)) {
            return entry.type;
        }
    }
    return defaultValue;
}

// A group whose type is no data area is written under a key the reader ignores.
const char* groupKeyOf(ModbusType type)
{
    for (const GroupKey& group : groupKeys) {
        if (group.type == type) {
            return group.key;
        }
    }
    return "Invalid";
}

Value copiedText(const std::string& text, Allocator& allocator)
{
    return Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

bool hasSwapWords(OpcUaType dt)
{
    switch (dt) {
    case OpcUaType::Int32:
    case OpcUaType::UInt32:
    case OpcUaType::Int64:
    case OpcUaType::UInt64:
    case OpcUaType::Float:
    case OpcUaType::Double:
        return true;
    default:
        return false;
    }
}

Value variableObject(const ModbusVariableConfig& variable, Allocator& allocator)
{
    const bool isText = variable.dataType == OpcUaType::String || variable.dataType == OpcUaType::ByteString;
    Value node(rapidjson::kObjectType);
    node.AddMember("name", copiedText(variable.name, allocator), allocator);
    node.AddMember("dataType", rapidjson::StringRef(dataTypeToString(variable.dataType)), allocator);
    node.AddMember("offset", static_cast<unsigned>(variable.offset), allocator);
    node.AddMember("index", static_cast<unsigned>(variable.index), allocator);
    if (isText) {
        node.AddMember("length", static_cast<int>(variable.length), allocator);
    }
    node.AddMember("arrayLength", static_cast<int>(variable.arrayLength), allocator);
    if (variable.dataType != OpcUaType::Boolean) {
        node.AddMember("swapBytes", variable.swapBytes, allocator);
    }
    if (hasSwapWords(variable.dataType)) {
        node.AddMember("swapWords", variable.swapWords, allocator);
    }
    return node;
}

void SerializeRegisters(const ModbusRegisters& registers, Value& deviceNode, rapidjson::Document& root)
{
    Allocator& allocator = root.GetAllocator();
    Value group(rapidjson::kObjectType);
    group.AddMember("name", copiedText(registers.name, allocator), allocator);
    group.AddMember("browseName", copiedText(registers.browseName, allocator), allocator);
    Value variables(rapidjson::kArrayType);
    for (const ModbusVariableConfig& variable : registers.variables) {
        variables.PushBack(variableObject(variable, allocator), allocator);
    }
    group.AddMember("variables", variables, allocator);
    deviceNode.AddMember(Value(groupKeyOf(registers.type), allocator), group, allocator);
}

Value serverObject(const UaServerConfig& ua, Allocator& allocator)
{
    Value server(rapidjson::kObjectType);
    server.AddMember("port", ua.portNumber, allocator);
    server.AddMember("hostName", copiedText(ua.hostName, allocator), allocator);
    server.AddMember("endpointUrlPath", copiedText(ua.path, allocator), allocator);
    server.AddMember("acceptAnyCertificate", ua.acceptAnyCertificate, allocator);
    server.AddMember("enableNoneSecureEndpoint", ua.enableNoneSecureEndpoint, allocator);
    server.AddMember("receiveBufferSize", ua.receiveBufferSize, allocator);
    server.AddMember("sendBufferSize", ua.sendBufferSize, allocator);
    return server;
}

Value deviceObject(const ModbusDeviceConfig& device, rapidjson::Document& root)
{
    Allocator& allocator = root.GetAllocator();
    Value node(rapidjson::kObjectType);
    node.AddMember("unitId", static_cast<unsigned>(device.unitId), allocator);
    node.AddMember("name", copiedText(device.name, allocator), allocator);
    node.AddMember("browseName", copiedText(device.browseName, allocator), allocator);
    node.AddMember("description", copiedText(device.description, allocator), allocator);
    node.AddMember("type", copiedText(device.type, allocator), allocator);
    node.AddMember("hostName", copiedText(device.hostName, allocator), allocator);
    node.AddMember("port", static_cast<unsigned>(device.portNumber), allocator);
    node.AddMember("serialMode", copiedText(device.mode, allocator), allocator);
    node.AddMember("serialDeviceName", copiedText(device.serialDeviceName, allocator), allocator);
    node.AddMember("serialBaudRate", device.serialBaud, allocator);
    node.AddMember("serialDataBits", device.serialDataBits, allocator);
    node.AddMember("serialParity", copiedText(std::string(1, device.serialParity), allocator), allocator);
    node.AddMember("serialStopBits", device.serialStopBits, allocator);
    SerializeRegisters(device.inputCoils, node, root);
    SerializeRegisters(device.outputCoils, node, root);
    SerializeRegisters(device.inputRegisters, node, root);
    SerializeRegisters(device.outputRegisters, node, root);
    return node;
}

}  // namespace

ServerConfig::ServerConfig()
{
    uaConfig.id = "Modbus";
    uaConfig.name = "Modbus";
}

std::string ServerConfig::Parse(const std::string& configString)
{
    rapidjson::Document document;
    if (!parseDocument(configString, document)) {
        std::cerr << "ServerConfig: << " << parseFailure << std::endl;
        return parseFailure;
    }
    try {
        applyServer(document, uaConfig);
        Value* modbus = findMember<Value>(document, "modbus");
        Value* devices = modbus == nullptr ? nullptr : findMember(*modbus, "devices");
        if (devices != nullptr && devices->IsArray()) {
            // Known before a single variable is made, so that a short text cannot claim the memory
            // of millions.
            const std::uint64_t variables = variablesOf(modbusConfig) + variablesOf(*devices);
            if (variables > variableLimit()) {
                refuse("the configuration expands to {} variables, more than the {} this machine allows", variables,
                       variableLimit());
            }
            const std::size_t firstOfText = modbusConfig.devices.size();
            for (Value& dn : devices->GetArray()) {
                if (!dn.IsObject()) {
                    continue;
                }
                ModbusDeviceConfig device = readDeviceSettings(dn, modbusConfig.devices, firstOfText);
                checkNames(dn, deviceLabel(modbusConfig.devices.size() + 1, device));
                for (const GroupKey& group : groupKeys) {
                    ParseRegisters(group.key, dn, device, group.type);
                }
                modbusConfig.devices.push_back(std::move(device));
            }
        }
        configurationJsonString = configString;
    } catch (const std::exception& e) {
        const std::string result = fmt::format("Failed to parse configuration settings, error: [{}]", e.what());
        std::cerr << "ServerConfig: " << result << std::endl;
        return result;
    }
    return {};
}

std::uint32_t ServerConfig::variableLimit(std::uint64_t memoryBytes)
{
    return static_cast<std::uint32_t>(std::min(mostVariables, memoryBytes / memoryShare / bytesPerVariable));
}

std::uint32_t ServerConfig::variableLimit()
{
    static const std::uint32_t limit = variableLimit(physicalMemory());
    return limit;
}

OpcUaType ServerConfig::ParseDataType(const rapidjson::Value& node, OpcUaType defaultValue)
{
    const Value* value = findMember(node, "dataType");
    if (value == nullptr) {
        return defaultValue;
    }
    if (value->IsUint()) {
        return static_cast<OpcUaType>(value->GetUint() & 0xFFu);
    }
    if (value->IsString()) {
        return dataTypeFromName(Utils::toLower(value->GetString()), defaultValue);
    }
    return defaultValue;
}

std::string ServerConfig::ParseRegisters(const std::string& registersNodeName, rapidjson::Value& dn,
                                         ModbusDeviceConfig& mdc, ModbusType modbusType)
{
    GroupConstants group;
    if (!selectGroup(modbusType, mdc, group)) {
        return "Invalid argument \"modbusType\"";
    }
    const Value* groupNode = findMember(dn, registersNodeName.c_str());
    if (groupNode == nullptr || !groupNode->IsObject()) {
        return {};
    }
    ModbusRegisters& registers = *group.registers;
    readString(*groupNode, "name", registers.name);
    if (!readString(*groupNode, "browseName", registers.browseName)) {
        registers.browseName = registers.name;
    }
    const Value* entries = findMember(*groupNode, "variables");
    if (entries == nullptr || !entries->IsArray()) {
        return {};
    }
    GroupState state;
    for (const Value& entry : entries->GetArray()) {
        if (!entry.IsObject()) {
            continue;
        }
        ModbusVariableConfig variable;
        variable.unitId = mdc.unitId;
        variable.modbusType = modbusType;
        variable.dataType = ParseDataType(entry, group.defaultType);
        readEntrySettings(entry, state, variable);
        appendSeries(entry, group.defaultName, state, variable, registers.variables);
    }
    return {};
}

std::string ServerConfig::Serialize()
{
    rapidjson::Document root(rapidjson::kObjectType);
    Allocator& allocator = root.GetAllocator();
    root.AddMember("server", serverObject(uaConfig, allocator), allocator);
    Value devices(rapidjson::kArrayType);
    for (const ModbusDeviceConfig& device : modbusConfig.devices) {
        devices.PushBack(deviceObject(device, root), allocator);
    }
    Value modbus(rapidjson::kObjectType);
    modbus.AddMember("devices", devices, allocator);
    root.AddMember("modbus", modbus, allocator);

    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    if (!root.Accept(writer)) {
        return "ServerConfig: Failed to serialize.";
    }
    configurationJsonString.assign(buffer.GetString(), buffer.GetSize());
    return {};
}

std::string ServerConfig::loadFromFile(const std::string& fileName)
{
    if (!Utils::fileExists(fileName)) {
        std::cout << "ServerConfig: configuration file " << fileName << " does not exist, creating." << std::endl;
        // A default file that cannot be written shows up as the failing read below.
        CreateDefaultConfigFile(fileName);
    }
    std::string configString;
    std::string result = loadConfigStringFromFile(fileName, configString);
    if (result.empty() && !configString.empty()) {
        result = Parse(configString);
    }
    return result;
}

std::string ServerConfig::loadConfigStringFromFile(const std::string& fileName, std::string& config)
{
    std::ifstream file(fileName, std::ios::binary);
    std::string content;
    bool readable = file.is_open();
    if (readable) {
        try {
            content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            readable = false;  // a folder opens, but reading it throws
        }
    }
    if (!readable) {
        const std::string result = fmt::format("Failed to open configuration file {}", fileName);
        std::cerr << "ServerConfig: " << result << std::endl;
        return result;
    }
    config = std::move(content);
    return {};
}

std::string ServerConfig::saveToFile(const std::string& fileName)
{
    if (configurationJsonString.empty()) {
        Serialize();  // cannot fail with the values a record holds
    }
    return Utils::saveStringToFile(configurationJsonString, fileName);
}

void ServerConfig::clear()
{
    uaConfig.portNumber = 4840;
    modbusConfig.devices.clear();
}

std::string ServerConfig::CreateDefaultConfigFile(const std::string& fileName)
{
    ServerConfig defaults;
    defaults.uaConfig.portNumber = 4840;
    ModbusDeviceConfig device;
    for (ModbusRegisters* group :
         {&device.inputCoils, &device.outputCoils, &device.inputRegisters, &device.outputRegisters}) {
        group->variables.emplace_back(group->type);
    }
    defaults.modbusConfig.devices.push_back(device);
    return defaults.saveToFile(fileName);
}

}  // namespace rvx
}  // namespace HVK
