// ServerConfig: reading, checking, expanding, writing, loading and saving the JSON configuration.

#include "rvx/ServerConfig.h"

#include "rvx/AddressSpaceNames.h"
#include "rvx/Utils.h"

#include <fmt/format.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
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
// Widths and precisions above this, and nested fields, are refused.
constexpr std::uint64_t maxFieldNumber = 255;

// What one configuration may expand to. A variable costs about 1.6 KB at the peak of a start
// on a 64-bit build (the expanded records, the address space and the gateway's tables); the budget
// counts 2 KB and a quarter of the board's memory, so a 512 MB board gets 65,536 variables, 2 GB
// the 4 × 65,536 of one full device, and no machine more than 16 × 65,536. A longer name is held
// four times at that peak (the expanded record, the gateway's table, the node's browse and display
// names): each byte a variable's name may take beyond 64 counts four bytes more.
constexpr std::uint64_t bytesPerVariable = 2048;
constexpr std::uint64_t shortNameLength = 64;
constexpr std::uint64_t bytesPerNameByte = 4;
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

// Carried from one entry of a group's "variables" to the next.
struct GroupState {
    std::uint64_t index = 1;  // wider than a variable's, so that it never wraps
    std::uint16_t offset = 0;
    std::string indexFormat = "{}";
    std::string offsetFormat = "{}";

    // The index of the last of `count` variables from here on.
    std::uint64_t lastIndex(std::uint16_t count) const
    {
        return index + (count > 0 ? count - 1 : 0);
    }
};

// Optional members: a member of another kind than the one asked for counts as absent.
template <typename V>  // Value or const Value
V* findMember(V& object, const char* key)
{
    if (!object.IsObject())
        return nullptr;
    const auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

bool readString(const Value& object, const char* key, std::string& target)
{
    const Value* value = findMember(object, key);
    if (value == nullptr || !value->IsString())
        return false;
    // Only an escaped character 0 can put a NUL into a string; the text stops there.
    target = value->GetString();
    return true;
}

// The largest value a member of type T holds.
template <typename T>
constexpr std::uint32_t largestOf()
{
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::numeric_limits<T>::max(), 4294967295u));
}

// Takes JSON integers from 0 to 4294967295; one the target cannot hold counts as absent, like a
// value of another kind, rather than being wrapped into another one.
template <typename T>
bool readUnsigned(const Value& object, const char* key, T& target)
{
    const Value* value = findMember(object, key);
    if (value == nullptr || !value->IsUint() || value->GetUint() > largestOf<T>())
        return false;
    target = static_cast<T>(value->GetUint());
    return true;
}

bool readBool(const Value& object, const char* key, bool& target)
{
    const Value* value = findMember(object, key);
    if (value == nullptr || !value->IsBool())
        return false;
    target = value->GetBool();
    return true;
}

bool parseDocument(const std::string& text, rapidjson::Document& document)
{
    // The reader takes a NUL byte for the end of the text, which would hide whatever follows
    // it; a NUL is never valid in the text itself. (The sized form of the reader would skip a
    // byte-order signature, which is no part of the text either.)
    if (text.find('\0') != std::string::npos)
        return false;
    document.Parse<parseFlags>(text.c_str());
    return !document.HasParseError() && document.IsObject();
}

// Ends the reading with the reader's error; the device being read is dropped.
template <typename... Args>
[[noreturn]] void refuse(fmt::format_string<Args...> format, Args&&... args)
{
    throw std::invalid_argument(fmt::format(format, std::forward<Args>(args)...));
}

// Checked before it is narrowed to its member, so that no port wraps into another one. A device
// port of 0 stands for the Modbus port, 502, as it always has.
template <typename T>
void readPort(const Value& object, const std::string& owner, std::uint32_t lowest, T& target)
{
    std::uint32_t port = 0;
    if (!readUnsigned(object, "port", port))
        return;
    if (port < lowest || port > largestPort)
        refuse("{}: port {} is outside {} to {}", owner, port, lowest, largestPort);
    target = static_cast<T>(port);
}

void readBufferSize(const Value& server, const char* key, std::uint32_t& target)
{
    std::uint32_t size = 0;
    if (!readUnsigned(server, key, size))
        return;
    if (size < smallestBufferSize)
        refuse("server: {} {} is below {} bytes", key, size, smallestBufferSize);
    target = size;
}

void applyServer(const Value& root, UaServerConfig& ua)
{
    const Value* server = findMember(root, "server");
    if (server == nullptr || !server->IsObject())
        return;
    // A server object switches off what it does not switch on.
    ua.acceptAnyCertificate = false;
    ua.enableNoneSecureEndpoint = false;
    readPort(*server, "server", 1, ua.portNumber);
    readString(*server, "hostName", ua.hostName);
    readBool(*server, "acceptAnyCertificate", ua.acceptAnyCertificate);
    readBool(*server, "enableNoneSecureEndpoint", ua.enableNoneSecureEndpoint);
    readBufferSize(*server, "receiveBufferSize", ua.receiveBufferSize);
    readBufferSize(*server, "sendBufferSize", ua.sendBufferSize);
    readString(*server, "endpointUrlPath", ua.path);
}

char parityFromText(const std::string& text)
{
    if (text == "O" || text == "o")
        return 'O';
    if (text == "E" || text == "e")
        return 'E';
    return 'N';
}

void checkUnitId(std::uint32_t unitId, const ModbusDeviceConfig& device, const std::string& label)
{
    const bool overTcp = device.type == "TCP";
    if (unitId <= largestSerialUnitId || (overTcp && unitId == tcpOnlyUnitId))
        return;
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
                   AddressSpaceNames::deviceLabel(i + 1, earlier[i]));
        }
    }
}

// The device's own settings; its groups are read afterwards. `earlier` are the devices read before,
// of which this one is to become the next, those from `firstOfText` on read from the same text.
// A device is reached over "TCP" or "RTU"; any other text names no way to reach it and is read as
// absent, so that the device is at least tried over TCP as one without a type.
bool isDeviceType(const Value& value)
{
    return value.IsString() && (value.GetString() == std::string("TCP") || value.GetString() == std::string("RTU"));
}

void readDeviceType(const Value& dn, std::string& type)
{
    const Value* value = findMember(dn, "type");
    if (value != nullptr && isDeviceType(*value))
        type = value->GetString();
}

ModbusDeviceConfig readDeviceSettings(const Value& dn, const std::vector<ModbusDeviceConfig>& earlier,
                                      std::size_t firstOfText)
{
    ModbusDeviceConfig device;
    std::uint32_t unitId = device.unitId;
    readUnsigned(dn, "unitId", unitId);
    readString(dn, "name", device.name);
    readString(dn, "browseName", device.browseName);
    readString(dn, "description", device.description);
    readDeviceType(dn, device.type);
    readString(dn, "serialMode", device.mode);
    readString(dn, "hostName", device.hostName);
    const std::string label = AddressSpaceNames::deviceLabel(earlier.size() + 1, device);
    readPort(dn, label, 0, device.portNumber);
    readString(dn, "serialDeviceName", device.serialDeviceName);
    readUnsigned(dn, "serialBaudRate", device.serialBaud);
    std::string parity;
    if (readString(dn, "serialParity", parity))
        device.serialParity = parityFromText(parity);
    readUnsigned(dn, "serialDataBits", device.serialDataBits);
    readUnsigned(dn, "serialStopBits", device.serialStopBits);

    checkUnitId(unitId, device, label);
    device.unitId = static_cast<std::uint16_t>(unitId);
    checkUnitIdIsFree(device, earlier, firstOfText, label);
    if (device.browseName.empty())
        device.browseName = device.name.empty() ? std::to_string(device.unitId) : device.name;
    if (device.serialStopBits < 1)
        device.serialStopBits = 1;
    else if (device.serialStopBits > 2)
        device.serialStopBits = 2;
    return device;
}

// The device's group of the data area.
ModbusRegisters& groupOf(const DataArea& area, ModbusDeviceConfig& mdc)
{
    switch (area.type) {
    case ModbusType::InputCoil: return mdc.inputCoils;
    case ModbusType::OutputCoil: return mdc.outputCoils;
    case ModbusType::InputRegister: return mdc.inputRegisters;
    case ModbusType::OutputRegister: break;
    }
    return mdc.outputRegisters;
}

// What a format can make of an index or offset, both 0 to 65535: the most bytes, and the most '['
// among them, since a formatted index can bring placeholders of the offset along.
struct FormattedBound {
    std::uint64_t bytes = 0;
    std::uint64_t brackets = 0;
};

// One replacement field: [[fill]align][sign]["#"]["0"][width]["." precision]["L"][type].
struct FieldSpecs {
    std::string fill = " ";
    bool sign = false;  // "+" or " ": a character before every number
    bool alternate = false;
    bool localized = false;
    std::uint64_t width = 0;
    std::uint64_t precision = 0;
    char type = 'd';
};

// A format the reader cannot read to its end; fmt refuses it at the same place, and its own
// message is the one reported.
class UnreadableFormat : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void unreadable(const char* message)
{
    throw UnreadableFormat(message);
}

// fmt 9 takes "}" for a fill when an alignment follows it; fmt 10 ends the field at a "}" wherever
// a fill could start.
constexpr bool closingBraceFills = FMT_VERSION < 100000;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isNameStart(char c)
{
    return isAsciiLetter(c) || c == '_';
}

bool isAlignment(char c)
{
    return c == '<' || c == '>' || c == '^';
}

// The bytes fmt takes for one fill character from its first byte (1 to 4), whatever the bytes are.
std::size_t codePointLength(char first)
{
    const char* const lengths = "\1\1\1\1\1\1\1\1\1\1\1\1\1\1\1\1\0\0\0\0\0\0\0\0\2\2\2\2\3\3\4";
    const int length = lengths[static_cast<unsigned char>(first) >> 3];
    return length == 0 ? 1 : static_cast<std::size_t>(length);
}

// Reads a format as the installed fmt reads it (its parse_format_string, parse_replacement_field
// and parse_format_specs), so that each field ends where fmt ends it: a fill may be any character,
// multi-byte characters holding "}" included, and with fmt 9 "}" itself. Refuses widths and
// precisions above maxFieldNumber and nested fields; where it cannot read on, fmt refuses the
// format too (UnreadableFormat). What fmt refuses of a field it can read (a presentation type, a
// sign or a flag the argument does not take, an argument other than the first one) fmt reports
// when the format is applied.
class FormatReader {
public:
    // `largest`: the largest number the format is applied to.
    FormatReader(const std::string& format, std::uint32_t largest) : text(format), largest(largest) {}

    FormattedBound bound()
    {
        FormattedBound total;
        while (!atEnd()) {
            const char c = text[at++];
            if (c == '{' && !atEnd() && text[at] == '{') {
                ++at;
                ++total.bytes;
            } else if (c == '{') {
                add(total, field());
            } else if (c == '}') {
                if (atEnd() || text[at] != '}')
                    unreadable("unmatched '}' in format string");
                ++at;
                ++total.bytes;
            } else {
                ++total.bytes;
                total.brackets += c == '[' ? 1 : 0;
            }
        }
        return total;
    }

private:
    static void add(FormattedBound& total, const FormattedBound& part)
    {
        total.bytes += part.bytes;
        total.brackets += part.brackets;
    }

    bool atEnd() const { return at >= text.size(); }

    // After the opening brace, up to and with the closing one.
    FormattedBound field()
    {
        if (atEnd())
            unreadable("invalid format string");
        FieldSpecs specs;
        if (text[at] != '}') {
            argumentId();
            if (!atEnd() && text[at] == ':') {
                ++at;
                readSpecs(specs);
            }
            if (atEnd() || text[at] != '}')
                unreadable("missing '}' in format string");
        }
        ++at;
        return boundOf(specs);
    }

    void argumentId()
    {
        const char c = text[at];
        if (c == ':')
            return;
        if (isDigit(c)) {
            do {
                ++at;
            } while (c != '0' && !atEnd() && isDigit(text[at]));
            if (atEnd() || (text[at] != '}' && text[at] != ':'))
                unreadable("invalid format string");
            return;
        }
        if (!isNameStart(c))
            unreadable("invalid format string");
        do {
            ++at;
        } while (!atEnd() && (isNameStart(text[at]) || isDigit(text[at])));
    }

    void readSpecs(FieldSpecs& specs)
    {
        if (text.size() - at > 1 && text[at + 1] == '}' && isAsciiLetter(text[at]) && text[at] != 'L') {
            specs.type = text[at++];
            return;
        }
        if (atEnd() || !fillAndAlignment(specs) || !signAndFlags(specs))
            return;
        if (isDigit(text[at]))
            specs.width = number();
        else if (text[at] == '{')
            refuse("nested replacement fields are not supported");
        if (atEnd())
            return;
        if (text[at] == '.') {
            ++at;
            if (!atEnd() && isDigit(text[at]))
                specs.precision = number();
            else if (!atEnd() && text[at] == '{')
                refuse("nested replacement fields are not supported");
            else
                unreadable("missing precision specifier");
            if (atEnd())
                return;
        }
        if (text[at] == 'L') {
            specs.localized = true;
            ++at;
        }
        if (!atEnd() && text[at] != '}')
            specs.type = text[at++];
    }

    // False when the field's specs end with them.
    bool fillAndAlignment(FieldSpecs& specs)
    {
        if (!closingBraceFills && text[at] == '}')
            return false;
        // The fill is one character of up to four bytes, which may reach past the field's end.
        std::size_t alignment = at + codePointLength(text[at]);
        if (alignment >= text.size())
            alignment = at;
        if (!isAlignment(text[alignment]))
            alignment = at;
        if (isAlignment(text[alignment])) {
            if (alignment != at) {
                if (text[at] == '{')
                    unreadable("invalid fill character '{'");
                specs.fill = text.substr(at, alignment - at);
            }
            at = alignment + 1;
        }
        return !atEnd();
    }

    // False when the format ends after them.
    bool signAndFlags(FieldSpecs& specs)
    {
        if (text[at] == '+' || text[at] == ' ' || text[at] == '-') {
            specs.sign = text[at] != '-';
            if (++at == text.size())
                return false;
        }
        if (text[at] == '#') {
            specs.alternate = true;
            if (++at == text.size())
                return false;
        }
        // Zero padding pads with "0" in place of the fill's first byte: no more bytes than the fill.
        if (text[at] == '0' && ++at == text.size())
            return false;
        return true;
    }

    std::uint64_t number()
    {
        std::uint64_t value = 0;
        for (; !atEnd() && isDigit(text[at]); ++at) {
            const auto digit = static_cast<std::uint64_t>(text[at] - '0');
            value = std::min<std::uint64_t>(value * 10 + digit, maxFieldNumber + 1);
        }
        if (value > maxFieldNumber)
            refuse("number is too big");
        return value;
    }

    // The digits of the largest number in a base.
    std::uint64_t digitsIn(std::uint32_t base) const
    {
        std::uint64_t digits = 1;
        for (std::uint32_t rest = largest / base; rest > 0; rest /= base)
            ++digits;
        return digits;
    }

    // A number from 0 to `largest` as the field writes it: the longest output is the largest number
    // with every prefix and sign, the one padded most the shortest number.
    FormattedBound boundOf(const FieldSpecs& specs) const
    {
        std::uint64_t digits = 0;
        std::uint64_t prefix = 0;
        bool anyCharacter = false;  // may make a '['
        switch (specs.type) {
        case 'd':
            digits = digitsIn(10);
            break;
        case 'x':
        case 'X':
            digits = digitsIn(16);
            prefix = 2;
            break;
        case 'o':
            digits = digitsIn(8);
            prefix = 1;
            break;
        case 'b':
        case 'B':
            digits = digitsIn(2);
            prefix = 2;
            break;
        case 'c':
            digits = 1;
            anyCharacter = true;
            break;
        default:
            // fmt judges the type when the format is applied and refuses those it does not take
            // for a number; one it takes beyond these is bounded as the widest.
            digits = digitsIn(2);
            prefix = 2;
            anyCharacter = true;
        }
        if (specs.localized)
            digits = 2 * digits - 1;  // a locale may separate every digit
        const std::uint64_t sign = specs.sign ? 1 : 0;
        const std::uint64_t longest = sign + (specs.alternate ? prefix : 0) + std::max(digits, specs.precision);
        const std::uint64_t shortest = sign + 1;
        const std::uint64_t padding = specs.width > shortest ? specs.width - shortest : 0;
        FormattedBound bound;
        bound.bytes = std::max(longest, shortest + padding * specs.fill.size());
        bound.brackets = padding * static_cast<std::uint64_t>(std::count(specs.fill.begin(), specs.fill.end(), '['));
        bound.brackets += anyCharacter ? 1 : 0;
        return bound;
    }

    const std::string& text;
    const std::uint32_t largest;
    std::size_t at = 0;
};

std::size_t occurrences(const std::string& text, const char* what)
{
    const std::size_t size = std::char_traits<char>::length(what);
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + size))
        ++count;
    return count;
}

// Where an entry stands, for messages.
struct EntryPlace {
    const std::string& device;
    const char* group;
    std::size_t entry;
};

// Throws fmt's error for a format it rejects.
template <typename T>
std::string formatNumber(const std::string& format, T value)
{
    return fmt::format(fmt::runtime(format), value);
}

// An index is formatted as an unsigned number and an offset as an int: fmt takes a sign for the
// one and not for the other.
std::string formattedIndex(const std::string& format, std::uint32_t index)
{
    return formatNumber(format, index);
}

std::string formattedOffset(const std::string& format, std::uint32_t offset)
{
    return formatNumber(format, static_cast<int>(offset));
}

using NumberFormatting = std::string (*)(const std::string& format, std::uint32_t number);

// What a format is applied to, up to the largest: an entry's indexes, or register addresses.
struct FormattedNumbers {
    NumberFormatting apply;
    std::uint32_t largest;
};

const FormattedNumbers offsetNumbers = {formattedOffset, largestOf<std::uint16_t>()};

// The bound of what the format makes of a number; refuses the format when it is long or can make
// more than a name may hold, and what the installed fmt refuses with fmt's own message.
FormattedBound checkFormat(const std::string& format, const char* key, const EntryPlace& place,
                           const FormattedNumbers& numbers)
{
    const NumberFormatting apply = numbers.apply;
    if (format.size() > maxFormatLength) {
        refuse("{} {} entry {}: {} is longer than {} bytes", place.device, place.group, place.entry, key,
               maxFormatLength);
    }
    FormattedBound bound;
    try {
        bound = FormatReader(format, numbers.largest).bound();
    } catch (const UnreadableFormat& e) {
        // fmt stops where the reader stopped, after fields the reader has found short, and says why.
        apply(format, 0);
        refuse("{}", e.what());  // fmt took it after all
    }
    if (bound.bytes > maxNameLength) {
        refuse("{} {} entry {}: {} may make more than {} bytes of a number", place.device, place.group, place.entry,
               key, maxNameLength);
    }
    apply(format, 0);
    return bound;
}

// The largest index an entry's names are bounded for: 65535, or the entry's last index when it is
// larger (past the largest a variable holds, the reader refuses the entry).
std::uint32_t largestIndexOf(const GroupState& state, std::uint16_t count)
{
    const std::uint64_t last = std::max<std::uint64_t>(state.lastIndex(count), largestOf<std::uint16_t>());
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(last, largestOf<std::uint32_t>()));
}

// The longest name an entry's variables may get: the name with its index placeholders filled, and
// then every "[offset]" there can be, each starting at a '[' of the name or of a formatted index.
std::uint64_t nameBound(const Value& entry, const GroupState& state, std::uint16_t count, const EntryPlace& place)
{
    const FormattedBound index =
        checkFormat(state.indexFormat, "indexFormat", place, {formattedIndex, largestIndexOf(state, count)});
    std::string name;
    if (!readString(entry, "name", name))
        return 2 + index.bytes;  // the group's two-letter prefix
    const FormattedBound offset = checkFormat(state.offsetFormat, "offsetFormat", place, offsetNumbers);
    const std::uint64_t indexes = occurrences(name, "[index]");
    const std::uint64_t withIndexes = name.size() - indexes * 7 + indexes * index.bytes;
    const std::uint64_t brackets = occurrences(name, "[") - indexes + indexes * index.brackets;
    const std::uint64_t offsets = std::min(brackets, withIndexes / 8);
    return withIndexes + offsets * (offset.bytes > 8 ? offset.bytes - 8 : 0);
}

void checkNameLength(const Value& entry, const GroupState& state, std::uint16_t count, const EntryPlace& place)
{
    if (nameBound(entry, state, count, place) > maxNameLength) {
        refuse("{} {} entry {}: its names may be longer than {} bytes", place.device, place.group, place.entry,
               maxNameLength);
    }
}

// An index is never wrapped: a series whose indexes would run past the largest one is refused.
void checkIndexes(const GroupState& state, std::uint16_t count, const EntryPlace& place)
{
    if (state.lastIndex(count) > largestOf<std::uint32_t>()) {
        refuse("{} {} entry {}: its indexes run past {}", place.device, place.group, place.entry,
               largestOf<std::uint32_t>());
    }
}

// The "variables" arrays of a device object, as the expansion reads them.
template <typename Visit>
void forEachEntryArray(const Value& dn, Visit&& visit)
{
    for (const DataArea& area : dataAreas) {
        const Value* groupNode = findMember(dn, area.groupKey);
        const Value* entries = groupNode == nullptr ? nullptr : findMember(*groupNode, "variables");
        if (entries != nullptr && entries->IsArray())
            visit(area.groupKey, *entries);
    }
}

std::uint16_t countOf(const Value& entry)
{
    std::uint16_t number = 1;
    readUnsigned(entry, "number", number);
    return number;
}

// The entries of a device object that stand for variables, with the formats they use, followed
// as the expansion follows them.
template <typename Visit>
void forEachSeries(const Value& dn, const std::string& device, Visit&& visit)
{
    forEachEntryArray(dn, [&device, &visit](const char* group, const Value& entries) {
        GroupState state;
        std::size_t position = 0;
        for (const Value& entry : entries.GetArray()) {
            ++position;
            if (!entry.IsObject())
                continue;
            readUnsigned(entry, "index", state.index);
            readString(entry, "indexFormat", state.indexFormat);
            readString(entry, "offsetFormat", state.offsetFormat);
            const std::uint16_t count = countOf(entry);
            if (count > 0) {
                visit(entry, state, count, EntryPlace{device, group, position});
                state.index = state.lastIndex(count) + 1;
            }
        }
    });
}

// Refuses names and formats that would grow too long, before a variable of the device is made.
void checkNames(const Value& dn, const std::string& device)
{
    forEachSeries(dn, device,
                  [](const Value& entry, const GroupState& formats, std::uint16_t count, const EntryPlace& place) {
                      checkNameLength(entry, formats, count, place);
                  });
}

// What the variables of a configuration take at the peak of a start, counted without making one.
struct VariableDemand {
    std::uint64_t variables = 0;
    std::uint64_t bytes = 0;

    void add(std::uint64_t count, std::uint64_t nameBytes)
    {
        const std::uint64_t longer = nameBytes > shortNameLength ? nameBytes - shortNameLength : 0;
        variables += count;
        bytes += count * (bytesPerVariable + bytesPerNameByte * longer);
    }
};

// The longest name an entry may make; an entry the reader refuses later counts as the longest allowed.
std::uint64_t nameBytesOf(const Value& entry, const GroupState& formats, std::uint16_t count,
                          const EntryPlace& place)
{
    try {
        return std::min<std::uint64_t>(nameBound(entry, formats, count, place), maxNameLength);
    } catch (const std::exception&) {
        return maxNameLength;
    }
}

void addDemand(const Value& devices, VariableDemand& demand)
{
    static const std::string unlabelled;
    for (const Value& dn : devices.GetArray()) {
        forEachSeries(dn, unlabelled,
                      [&demand](const Value& entry, const GroupState& formats, std::uint16_t count,
                                const EntryPlace& place) { demand.add(count, nameBytesOf(entry, formats, count, place)); });
    }
}

void addDemand(const ModbusConfig& modbus, VariableDemand& demand)
{
    for (const ModbusDeviceConfig& device : modbus.devices) {
        for (const ModbusRegisters* group :
             {&device.inputCoils, &device.outputCoils, &device.inputRegisters, &device.outputRegisters}) {
            for (const ModbusVariableConfig& variable : group->variables)
                demand.add(1, variable.name.size());
        }
    }
}

void checkDemand(const VariableDemand& demand)
{
    const std::uint32_t limit = ServerConfig::variableLimit();
    if (demand.variables > limit) {
        refuse("the configuration expands to {} variables, more than the {} this machine allows", demand.variables,
               limit);
    }
    const std::uint64_t asShortNamed = (demand.bytes + bytesPerVariable - 1) / bytesPerVariable;
    if (asShortNamed > limit) {
        refuse("the configuration expands to {} variables whose long names take the memory of {}, more than the {} "
               "this machine allows",
               demand.variables, asShortNamed, limit);
    }
}

std::string variableName(const Value& entry, const char* defaultName, const ModbusVariableConfig& variable)
{
    std::string name;
    if (!readString(entry, "name", name))
        return defaultName + formattedIndex(variable.indexFormat, variable.index);
    // Both formats are applied even when the name holds neither placeholder.
    const std::string index = formattedIndex(variable.indexFormat, variable.index);
    const std::string offset = formattedOffset(variable.offsetFormat, variable.offset);
    Utils::replaceEachOccurrence(name, "[index]", index);
    Utils::replaceEachOccurrence(name, "[offset]", offset);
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
        variable.index = static_cast<std::uint32_t>(state.index);  // checkIndexes keeps it in range
        variables.push_back(variable);
        ModbusVariableConfig& made = variables.back();
        made.name = variableName(entry, defaultName, made);
        state.offset = made.getNextOffset();
        ++state.index;
    }
}

const char* dataTypeToString(OpcUaType dt)
{
    for (const DataTypeName& entry : dataTypeNames) {
        if (entry.type == dt)
            return entry.text;
    }
    return "Invalid";
}

OpcUaType dataTypeFromName(const std::string& lowered, OpcUaType defaultValue)
{
    if (lowered == "bool")
        return OpcUaType::Boolean;
    for (const DataTypeName& entry : dataTypeNames) {
        if (lowered == Utils::toLower(entry.text))
            return entry.type;
    }
    return defaultValue;
}

// A group whose type is no data area is written under a key the reader ignores.
const char* groupKeyOf(ModbusType type)
{
    const DataArea* area = dataAreaOf(type);
    return area == nullptr ? "Invalid" : area->groupKey;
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
    if (isText)
        node.AddMember("length", static_cast<int>(variable.length), allocator);
    node.AddMember("arrayLength", static_cast<int>(variable.arrayLength), allocator);
    if (variable.dataType != OpcUaType::Boolean)
        node.AddMember("swapBytes", variable.swapBytes, allocator);
    if (hasSwapWords(variable.dataType))
        node.AddMember("swapWords", variable.swapWords, allocator);
    return node;
}

void SerializeRegisters(const ModbusRegisters& registers, Value& deviceNode, rapidjson::Document& root)
{
    Allocator& allocator = root.GetAllocator();
    Value group(rapidjson::kObjectType);
    group.AddMember("name", copiedText(registers.name, allocator), allocator);
    group.AddMember("browseName", copiedText(registers.browseName, allocator), allocator);
    Value variables(rapidjson::kArrayType);
    for (const ModbusVariableConfig& variable : registers.variables)
        variables.PushBack(variableObject(variable, allocator), allocator);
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

// The kinds of value the reader takes; a value of another kind counts as absent.
enum class Kind { Object, Array, String, Unsigned, Boolean, DataType, DeviceType };

struct ListedKey {
    const char* key;
    Kind kind;
    std::uint32_t largest = largestOf<std::uint32_t>();  // of an unsigned integer: what its member holds
};

// The keys the reader reads in each object of a text, with the kind it takes for each.
const ListedKey rootKeys[] = {{"server", Kind::Object}, {"modbus", Kind::Object}};
const ListedKey serverKeys[] = {
    {"port", Kind::Unsigned},
    {"hostName", Kind::String},
    {"acceptAnyCertificate", Kind::Boolean},
    {"enableNoneSecureEndpoint", Kind::Boolean},
    {"receiveBufferSize", Kind::Unsigned},
    {"sendBufferSize", Kind::Unsigned},
    {"endpointUrlPath", Kind::String},
};
const ListedKey modbusKeys[] = {{"devices", Kind::Array}};
const ListedKey deviceKeys[] = {
    {"unitId", Kind::Unsigned},
    {"name", Kind::String},
    {"browseName", Kind::String},
    {"description", Kind::String},
    {"type", Kind::DeviceType},
    {"serialMode", Kind::String},
    {"hostName", Kind::String},
    {"port", Kind::Unsigned},
    {"serialDeviceName", Kind::String},
    {"serialBaudRate", Kind::Unsigned, largestOf<int>()},
    {"serialParity", Kind::String},
    {"serialDataBits", Kind::Unsigned, largestOf<int>()},
    {"serialStopBits", Kind::Unsigned, largestOf<int>()},
    {dataAreas[0].groupKey, Kind::Object},
    {dataAreas[1].groupKey, Kind::Object},
    {dataAreas[2].groupKey, Kind::Object},
    {dataAreas[3].groupKey, Kind::Object},
};
const ListedKey groupObjectKeys[] = {{"name", Kind::String}, {"browseName", Kind::String}, {"variables", Kind::Array}};
const ListedKey entryKeys[] = {
    {"dataType", Kind::DataType, largestOf<std::uint8_t>()},
    {"number", Kind::Unsigned, largestOf<std::uint16_t>()},
    {"index", Kind::Unsigned},
    {"indexFormat", Kind::String},
    {"offset", Kind::Unsigned, largestOf<std::uint16_t>()},
    {"offsetFormat", Kind::String},
    {"length", Kind::Unsigned, largestOf<std::int16_t>()},
    {"swapWords", Kind::Boolean},
    {"swapBytes", Kind::Boolean},
    {"name", Kind::String},
};

bool isOfKind(const Value& value, Kind kind)
{
    switch (kind) {
    case Kind::Object:
        return value.IsObject();
    case Kind::Array:
        return value.IsArray();
    case Kind::String:
        return value.IsString();
    case Kind::Unsigned:
        return value.IsUint();
    case Kind::Boolean:
        return value.IsBool();
    case Kind::DataType:
        return value.IsString() || value.IsUint();
    case Kind::DeviceType:
        return isDeviceType(value);
    }
    return false;
}

const char* nameOf(Kind kind)
{
    switch (kind) {
    case Kind::Object:
        return "an object";
    case Kind::Array:
        return "an array";
    case Kind::String:
        return "a string";
    case Kind::Unsigned:
        return "an unsigned integer";
    case Kind::Boolean:
        return "a boolean";
    case Kind::DataType:
        return "a data type name or number";
    case Kind::DeviceType:
        return "\"TCP\" or \"RTU\"";
    }
    return "";
}

const char* kindOf(const Value& value)
{
    switch (value.GetType()) {
    case rapidjson::kNullType:
        return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
        return nameOf(Kind::Boolean);
    case rapidjson::kObjectType:
        return nameOf(Kind::Object);
    case rapidjson::kArrayType:
        return nameOf(Kind::Array);
    case rapidjson::kStringType:
        return nameOf(Kind::String);
    case rapidjson::kNumberType:
        break;
    }
    if (value.IsUint())
        return nameOf(Kind::Unsigned);
    if (value.GetDouble() < 0)
        return "a negative number";
    if (value.GetDouble() > 4294967295.0)
        return "a number above 4294967295";
    return "a number with a fraction or an exponent";
}

// Finds what the reader passes over in one object: a listed key (its first occurrence, the one
// read) holding another kind, and a key that differs from a listed one only in case.
template <std::size_t N>
void findKeysReadAsAbsent(const Value& object, const ListedKey (&keys)[N], const std::string& place,
                          std::vector<std::string>& found)
{
    for (const ListedKey& listed : keys) {
        const Value* value = findMember(object, listed.key);
        if (value != nullptr && listed.kind == Kind::DeviceType && value->IsString() && !isDeviceType(*value)) {
            found.push_back(fmt::format("{}: \"{}\" holds \"{:.32}\", not {}", place, listed.key,
                                        value->GetString(), nameOf(listed.kind)));
        } else if (value != nullptr && !isOfKind(*value, listed.kind)) {
            found.push_back(fmt::format("{}: \"{}\" holds {}, not {}", place, listed.key, kindOf(*value),
                                        nameOf(listed.kind)));
        } else if (value != nullptr && value->IsUint() && value->GetUint() > listed.largest) {
            found.push_back(fmt::format("{}: \"{}\" holds {}, above {}", place, listed.key, value->GetUint(),
                                        listed.largest));
        }
    }
    for (const auto& member : object.GetObject()) {
        const std::string key(member.name.GetString(), member.name.GetStringLength());
        for (const ListedKey& listed : keys) {
            if (key.size() == std::strlen(listed.key) && key != listed.key &&
                Utils::toLower(key) == Utils::toLower(listed.key)) {
                found.push_back(fmt::format("{}: \"{}\" differs from \"{}\" only in case", place, key, listed.key));
            }
        }
    }
}

// The object under a listed key of the object kind, when it is one.
const Value* objectAt(const Value& object, const char* key)
{
    const Value* value = findMember(object, key);
    return value != nullptr && value->IsObject() ? value : nullptr;
}

void findKeysReadAsAbsentInGroups(const Value& dn, const std::string& device, std::vector<std::string>& found)
{
    for (const DataArea& area : dataAreas) {
        const Value* groupNode = objectAt(dn, area.groupKey);
        if (groupNode == nullptr)
            continue;
        const std::string place = fmt::format("{} {}", device, area.groupKey);
        findKeysReadAsAbsent(*groupNode, groupObjectKeys, place, found);
        const Value* entries = findMember(*groupNode, "variables");
        if (entries == nullptr || !entries->IsArray())
            continue;
        std::size_t position = 0;
        for (const Value& entry : entries->GetArray()) {
            ++position;
            if (entry.IsObject())
                findKeysReadAsAbsent(entry, entryKeys, fmt::format("{} entry {}", place, position), found);
        }
    }
}

void findKeysReadAsAbsentInDevices(const Value& devices, std::vector<std::string>& found)
{
    std::size_t position = 0;
    for (const Value& dn : devices.GetArray()) {
        if (!dn.IsObject())
            continue;
        ModbusDeviceConfig device;
        readString(dn, "name", device.name);
        const std::string label = AddressSpaceNames::deviceLabel(++position, device);
        findKeysReadAsAbsent(dn, deviceKeys, label, found);
        findKeysReadAsAbsentInGroups(dn, label, found);
    }
}

std::string settingsError(const std::string& message)
{
    return fmt::format("Failed to parse configuration settings, error: [{}]", message);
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
            VariableDemand demand;
            addDemand(modbusConfig, demand);
            addDemand(*devices, demand);
            checkDemand(demand);
            const std::size_t firstOfText = modbusConfig.devices.size();
            for (Value& dn : devices->GetArray()) {
                if (!dn.IsObject())
                    continue;
                ModbusDeviceConfig device = readDeviceSettings(dn, modbusConfig.devices, firstOfText);
                checkNames(dn, AddressSpaceNames::deviceLabel(modbusConfig.devices.size() + 1, device));
                for (const DataArea& area : dataAreas)
                    ParseRegisters(area.groupKey, dn, device, area.type);
                modbusConfig.devices.push_back(std::move(device));
            }
            // A text whose nodes could never all be made would fail every start.
            const AddressSpaceNames::NodeRefusal refusal =
                AddressSpaceNames::checkNodeIds(modbusConfig.devices, firstOfText);
            if (refusal.startFails)
                refuse("{}", refusal.message);
        }
        configurationJsonString = configString;
    } catch (const std::exception& e) {
        const std::string result = settingsError(e.what());
        std::cerr << "ServerConfig: " << result << std::endl;
        return result;
    }
    return {};
}

std::string ServerConfig::checkNodeIds() const
{
    const std::string refusal = AddressSpaceNames::checkNodeIds(modbusConfig.devices, 0).message;
    return refusal.empty() ? refusal : settingsError(refusal);
}

std::vector<std::string> ServerConfig::keysReadAsAbsent(const std::string& configString)
{
    std::vector<std::string> found;
    rapidjson::Document document;
    if (!parseDocument(configString, document))
        return found;
    findKeysReadAsAbsent(document, rootKeys, "the root object", found);
    if (const Value* server = objectAt(document, "server"))
        findKeysReadAsAbsent(*server, serverKeys, "server", found);
    if (const Value* modbus = objectAt(document, "modbus")) {
        findKeysReadAsAbsent(*modbus, modbusKeys, "modbus", found);
        const Value* devices = findMember(*modbus, "devices");
        if (devices != nullptr && devices->IsArray())
            findKeysReadAsAbsentInDevices(*devices, found);
    }
    return found;
}

std::string ServerConfig::checkKeys(const std::string& configString)
{
    const std::vector<std::string> found = keysReadAsAbsent(configString);
    if (found.empty())
        return {};
    if (found.size() == 1)
        return settingsError(found.front());
    return settingsError(fmt::format("{}; and {} more keys the reader would pass over", found.front(),
                                     found.size() - 1));
}

std::uint32_t ServerConfig::variableLimit(std::uint64_t memoryBytes)
{
    return static_cast<std::uint32_t>(std::min(mostVariables, memoryBytes / memoryShare / bytesPerVariable));
}

std::uint32_t ServerConfig::variableLimit()
{
    static const std::uint32_t limit = variableLimit(Utils::usableMemory());
    return limit;
}

OpcUaType ServerConfig::ParseDataType(const rapidjson::Value& node, OpcUaType defaultValue)
{
    const Value* value = findMember(node, "dataType");
    if (value == nullptr)
        return defaultValue;
    if (value->IsUint()) {
        // A number no data type has counts as absent, rather than as the type of its low byte.
        return value->GetUint() <= 0xFFu ? static_cast<OpcUaType>(value->GetUint()) : defaultValue;
    }
    if (value->IsString())
        return dataTypeFromName(Utils::toLower(value->GetString()), defaultValue);
    return defaultValue;
}

std::string ServerConfig::ParseRegisters(const std::string& registersNodeName, rapidjson::Value& dn,
                                         ModbusDeviceConfig& mdc, ModbusType modbusType)
{
    const DataArea* area = dataAreaOf(modbusType);
    if (area == nullptr)
        return "Invalid argument \"modbusType\"";
    const Value* groupNode = findMember(dn, registersNodeName.c_str());
    if (groupNode == nullptr || !groupNode->IsObject())
        return {};
    ModbusRegisters& registers = groupOf(*area, mdc);
    readString(*groupNode, "name", registers.name);
    if (!readString(*groupNode, "browseName", registers.browseName))
        registers.browseName = registers.name;
    const Value* entries = findMember(*groupNode, "variables");
    if (entries == nullptr || !entries->IsArray())
        return {};
    std::uint64_t count = 0;
    for (const Value& entry : entries->GetArray())
        count += entry.IsObject() ? countOf(entry) : 0;
    registers.variables.reserve(registers.variables.size() + count);
    const std::string device = fmt::format("device \"{}\"", mdc.name);
    GroupState state;
    std::size_t position = 0;
    for (const Value& entry : entries->GetArray()) {
        ++position;
        if (!entry.IsObject())
            continue;
        ModbusVariableConfig variable;
        variable.unitId = mdc.unitId;
        variable.modbusType = modbusType;
        variable.dataType = ParseDataType(entry, area->defaultDataType);
        readEntrySettings(entry, state, variable);
        if (variable.number > 0) {
            const EntryPlace place{device, registersNodeName.c_str(), position};
            checkIndexes(state, variable.number, place);
            checkNameLength(entry, state, variable.number, place);
        }
        appendSeries(entry, area->defaultNamePrefix, state, variable, registers.variables);
    }
    return {};
}

std::string ServerConfig::Serialize()
{
    rapidjson::Document root(rapidjson::kObjectType);
    Allocator& allocator = root.GetAllocator();
    root.AddMember("server", serverObject(uaConfig, allocator), allocator);
    Value devices(rapidjson::kArrayType);
    for (const ModbusDeviceConfig& device : modbusConfig.devices)
        devices.PushBack(deviceObject(device, root), allocator);
    Value modbus(rapidjson::kObjectType);
    modbus.AddMember("devices", devices, allocator);
    root.AddMember("modbus", modbus, allocator);

    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    if (!root.Accept(writer))
        return "ServerConfig: Failed to serialize.";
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
    // An empty file is what a save cut short by a power cut or a full disk leaves: the reader
    // refuses it like any other text that holds no configuration.
    if (result.empty())
        result = Parse(configString);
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
    if (configurationJsonString.empty())
        Serialize();  // cannot fail with the values a record holds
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
