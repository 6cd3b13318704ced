// How the configuration reader expands each group's entries into variables: series, names and
// formats, offsets and indexes, and the limits that refuse a text before a variable is made.

#include "FormatError.h"
#include "SanitizerSlowdown.h"
#include "rvx/ServerConfig.h"
#include "rvx/Utils.h"

#include <boost/algorithm/string/replace.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace HVK::rvx;

namespace {

// One variable as a check expects it: only these four fields are compared by expectVariables, so
// the other members of a ModbusVariableConfig go unchecked there.
struct Expected {
    std::string name;
    std::uint16_t offset;
    std::uint32_t index;
    OpcUaType dataType;
};

// Wraps one device object in the smallest configuration the reader takes. EXPECT rather than
// ASSERT lets a failed parse still return, so callers must cope with an empty device list.
ServerConfig parsed(const std::string& deviceJson)
{
    ServerConfig sc;
    EXPECT_EQ(sc.Parse(R"({"modbus": {"devices": [)" + deviceJson + "]}}"), "");
    EXPECT_EQ(sc.modbusConfig.devices.size(), 1u);
    return sc;
}

// The variables of the "holdingRegisters" group built from the given "variables" array.
std::vector<ModbusVariableConfig> holding(const std::string& variablesJson)
{
    // The device gets unitId 9 so every expanded variable can be checked for inheriting it. The
    // "holdingRegisters" key is stored in outputRegisters.
    const ServerConfig sc = parsed(R"({"unitId": 9, "holdingRegisters": {"variables": )" + variablesJson + "}}");
    // Guards the index so a refused text yields no variables instead of reading devices[0] of an
    // empty list.
    return sc.modbusConfig.devices.empty() ? std::vector<ModbusVariableConfig>()
                                           : sc.modbusConfig.devices[0].outputRegisters.variables;
}

void expectVariables(const std::vector<ModbusVariableConfig>& actual, const std::vector<Expected>& expected)
{
    // ASSERT stops here on a size mismatch, so the loop below never reads past the end of actual.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].name, expected[i].name) << "variable " << i;
        EXPECT_EQ(actual[i].offset, expected[i].offset) << "variable " << i;
        EXPECT_EQ(actual[i].index, expected[i].index) << "variable " << i;
        EXPECT_EQ(actual[i].dataType, expected[i].dataType) << "variable " << i;
    }
}

// Parses a device whose holding registers hold the given entries and expects the device to be
// dropped with the message.
void expectFormatRejected(const std::string& variablesJson, const std::string& message)
{
    // The stored text is preset so the check below shows that a refused parse leaves the previous
    // configuration text in place.
    ServerConfig sc;
    sc.configurationJsonString = "previous";
    // The reader writes its error to stderr as well as returning it; capturing lets both be
    // compared.
    testing::internal::CaptureStderr();
    // Device "kept" comes before the bad one and "never read" after it. After the refusal only
    // "kept" remains, while the server port from the same text is still applied.
    const std::string result =
        sc.Parse(R"({"server": {"port": 4999}, "modbus": {"devices": [{"name": "kept"},
                   {"name": "dropped", "unitId": 2, "holdingRegisters": {"variables": )" +
                 variablesJson + "}}, {\"name\": \"never read\", \"unitId\": 3}]}}");
    const std::string expected = "Failed to parse configuration settings, error: [" + message + "]";
    EXPECT_EQ(result, expected) << variablesJson;
    // The stderr line is the returned message prefixed with "ServerConfig: " and ended by a
    // newline.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ServerConfig: " + expected + "\n");
    EXPECT_EQ(sc.configurationJsonString, "previous");
    EXPECT_EQ(sc.uaConfig.portNumber, 4999);
    ASSERT_EQ(sc.modbusConfig.devices.size(), 1u);
    EXPECT_EQ(sc.modbusConfig.devices[0].name, "kept");
}

}  // namespace

// Offsets step by the data type: three Floats at 100, 102 and 104 take two registers each, so the
// next entry starts at 106. The index runs on across entries (1 to 7) even where an entry sets its
// own offset, 16 here.
TEST(ConfigExpansion, SeriesOfNamedDefaultAndHexNamedEntries)
{
    const auto variables = holding(R"([
        {"name": "T[index]", "dataType": "Float", "offset": 100, "number": 3},
        {"number": 2},
        {"name": "R[offset]", "offset": 16, "offsetFormat": "{:04x}", "number": 2}])");
    // The second entry does not inherit Float; it falls back to UInt16 and the "HR" name while
    // keeping the running offset. "{:04x}" turns offsets 16 and 17 into 0010 and 0011.
    expectVariables(variables, {{"T1", 100, 1, OpcUaType::Float},
                                {"T2", 102, 2, OpcUaType::Float},
                                {"T3", 104, 3, OpcUaType::Float},
                                {"HR4", 106, 4, OpcUaType::UInt16},
                                {"HR5", 107, 5, OpcUaType::UInt16},
                                {"R0010", 16, 6, OpcUaType::UInt16},
                                {"R0011", 17, 7, OpcUaType::UInt16}});
    // Every variable takes the device's unitId, namespace 1, the group's Modbus type and an
    // arrayLength of -1.
    for (const ModbusVariableConfig& v : variables) {
        EXPECT_EQ(v.unitId, 9);
        EXPECT_EQ(v.namespaceIndex, 1);
        EXPECT_EQ(v.modbusType, ModbusType::OutputRegister);
        EXPECT_EQ(v.arrayLength, -1);
    }
    // The first variable of each entry keeps that entry's count and formats; the index format
    // stays at its default "{}".
    EXPECT_EQ(variables[0].number, 3);
    EXPECT_EQ(variables[3].number, 2);
    EXPECT_EQ(variables[5].offsetFormat, "{:04x}");
    EXPECT_EQ(variables[5].indexFormat, "{}");
}

TEST(ConfigExpansion, EmptyEntryTakesTheGroupDefaults)
{
    // One empty entry per group shows each group's own name prefix and default data type.
    const ServerConfig sc = parsed(R"({"holdingRegisters": {"variables": [{}]},
                                       "inputCoils": {"variables": [{}]},
                                       "outputCoils": {"variables": [{}]},
                                       "inputRegisters": {"variables": [{}]}})");
    const ModbusDeviceConfig& d = sc.modbusConfig.devices[0];
    // Binds each group by reference to the prefix and types its empty entry must produce.
    const struct {
        const ModbusRegisters& group;
        const char* name;
        OpcUaType dataType;
        ModbusType modbusType;
    } cases[] = {{d.outputRegisters, "HR1", OpcUaType::UInt16, ModbusType::OutputRegister},
                 {d.inputCoils, "IC1", OpcUaType::Boolean, ModbusType::InputCoil},
                 {d.outputCoils, "OC1", OpcUaType::Boolean, ModbusType::OutputCoil},
                 {d.inputRegisters, "IR1", OpcUaType::UInt16, ModbusType::InputRegister}};
    for (const auto& c : cases) {
        ASSERT_EQ(c.group.variables.size(), 1u) << c.name;
        const ModbusVariableConfig& v = c.group.variables[0];
        EXPECT_EQ(v.name, c.name);
        EXPECT_EQ(v.offset, 0);
        EXPECT_EQ(v.index, 1);
        EXPECT_EQ(v.dataType, c.dataType);
        EXPECT_EQ(v.modbusType, c.modbusType);
        // An empty entry still gets length 2, no swapping, a count of 1 and both formats at "{}".
        EXPECT_EQ(v.length, 2);
        EXPECT_FALSE(v.swapBytes);
        EXPECT_FALSE(v.swapWords);
        EXPECT_EQ(v.number, 1);
        EXPECT_EQ(v.indexFormat, "{}");
        EXPECT_EQ(v.offsetFormat, "{}");
    }
}

TEST(ConfigExpansion, EachGroupStartsAfresh)
{
    // The offset, index and index format set in inputRegisters do not leak into holdingRegisters,
    // which starts again at HR1 and offset 0.
    const ServerConfig sc = parsed(R"({
        "inputRegisters": {"variables": [{"offset": 40, "index": 9, "indexFormat": "{:03}"}]},
        "holdingRegisters": {"variables": [{}]}})");
    expectVariables(sc.modbusConfig.devices[0].inputRegisters.variables, {{"IR009", 40, 9, OpcUaType::UInt16}});
    expectVariables(sc.modbusConfig.devices[0].outputRegisters.variables, {{"HR1", 0, 1, OpcUaType::UInt16}});
}

TEST(ConfigExpansion, NumberZeroStillMovesTheGroupState)
{
    // A count of 0 makes no variable but still sets offset 50, index 20 and format "-{}". The
    // following empty entry uses all three, giving HR-20 at 50 rather than HR1 at 0.
    expectVariables(holding(R"([{"number": 0, "offset": 50, "index": 20, "indexFormat": "-{}"}, {}])"),
                    {{"HR-20", 50, 20, OpcUaType::UInt16}});
}

// A count its member cannot hold is read as absent: one variable, not the count modulo 65536.
TEST(ConfigExpansion, LargestSeriesAndACountBeyondIt)
{
    // 65535 is the largest count taken. Offsets start at 0, so the last offset is 65534 while the
    // last index is 65535.
    const auto variables = holding(R"([{"number": 65535}])");
    ASSERT_EQ(variables.size(), 65535u);
    EXPECT_EQ(variables.back().name, "HR65535");
    EXPECT_EQ(variables.back().index, 65535);
    EXPECT_EQ(variables.back().offset, 65534);
    EXPECT_EQ(holding(R"([{"number": 65536}])").size(), 1u);
    // 65538 would be 2 if wrapped to 16 bits; the single variable shows it is read as absent
    // instead.
    EXPECT_EQ(holding(R"([{"number": 65538}])").size(), 1u);
}

// The offset wraps as the register addresses do; the index runs on past 65535, so that no two
// variables of a series share a name.
TEST(ConfigExpansion, OffsetWrapsAndIndexRunsOn)
{
    // Each case is run alone; an empty expected list marks the one case checked by hand below.
    const struct {
        const char* label;
        std::string entries;
        std::vector<Expected> expected;
    } cases[] = {
        {"past 65535", R"([{"index": 65535, "number": 2}])",
         {{"HR65535", 0, 65535, OpcUaType::UInt16}, {"HR65536", 1, 65536, OpcUaType::UInt16}}},
        {"the 65,536th of a series", R"([{"number": 65535}, {"name": "V[index]"}])", {}},
        {"hexadecimal", R"([{"index": 65535, "number": 2, "indexFormat": "{:x}"}])",
         {{"HRffff", 0, 65535, OpcUaType::UInt16}, {"HR10000", 1, 65536, OpcUaType::UInt16}}},
        {"an index given above 65535", R"([{"index": 70000}])", {{"HR70000", 0, 70000, OpcUaType::UInt16}}},
        {"the largest index", R"([{"index": 4294967295, "name": "T[index]"}])",
         {{"T4294967295", 0, 4294967295u, OpcUaType::UInt16}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto variables = holding(c.entries);
        // The 65,536th variable comes from a second entry: 65535 HR variables, then V[index] at
        // index 65536 with no name collision.
        if (c.expected.empty()) {
            ASSERT_EQ(variables.size(), 65536u);
            EXPECT_EQ(variables[65534].name, "HR65535");
            EXPECT_EQ(variables[65535].name, "V65536");
        } else {
            expectVariables(variables, c.expected);
        }
    }
    // An index past the largest is refused, not wrapped.
    ServerConfig sc;
    // The first entry takes index 1. The second starts at 4294967295, and its second variable
    // would need 4294967296, which no 32-bit index holds, so the whole text is refused. Entries
    // are counted from 1.
    EXPECT_EQ(sc.Parse(R"({"modbus": {"devices": [{"holdingRegisters": {"variables": [{}, {"index": 4294967295,
                          "number": 2}]}}]}})"),
              "Failed to parse configuration settings, error: [device \"Modbus Device\" holdingRegisters entry 2: "
              "its indexes run past 4294967295]");
    // Names are bounded for the entry's own indexes once they run past 65535.
    expectFormatRejected(R"([{"index": 100000, "name": ")" + std::string(507, 'n') + R"([index]"}])",
                         "device 2 \"dropped\" holdingRegisters entry 1: its names may be longer than 512 bytes");
    // A UInt32 at 65535 takes two registers, so the next offset wraps: 65535 + 2 = 65537, which is
    // 1 modulo 65536.
    expectVariables(holding(R"([{"dataType": "UInt32", "offset": 65535}, {}])"),
                    {{"HR1", 65535, 1, OpcUaType::UInt32}, {"HR2", 1, 2, OpcUaType::UInt16}});
    // An offset of 65537 is read as absent, giving 0 rather than the wrapped 1. The index 65538
    // fits its 32-bit member and is kept.
    expectVariables(holding(R"([{"offset": 65537, "index": 65538}])"), {{"HR65538", 0, 65538, OpcUaType::UInt16}});
}

TEST(ConfigExpansion, AddressStepFollowsTheDataType)
{
    // A data type no node takes: the expansion steps over it like a UInt16 (the reader refuses it
    // only where it would fail the start, so the expansion is followed on its own).
    ServerConfig sc;
    // ParseRegisters is fed a group object directly, bypassing the rest of the reader, so a data
    // type that would fail the start can still be followed.
    rapidjson::Document dn;
    dn.Parse(R"({"holdingRegisters": {"variables": [{"dataType": "Double"}, {"dataType": "String", "length": 5},
                {"dataType": "Int64"}, {"dataType": "ByteString", "length": 0}, {"dataType": 3},
                {"dataType": "Boolean"}, {}]}})");
    ModbusDeviceConfig device;
    ASSERT_EQ(sc.ParseRegisters("holdingRegisters", dn, device, ModbusType::OutputRegister), "");
    // Double and Int64 step four registers. A String of length 5 steps three (4 to 7). A
    // ByteString of length 0 steps none, so HR5 shares offset 11. The numeric data type 3 is kept
    // as given and steps one.
    expectVariables(device.outputRegisters.variables,
                    {{"HR1", 0, 1, OpcUaType::Double},
                     {"HR2", 4, 2, OpcUaType::String},
                     {"HR3", 7, 3, OpcUaType::Int64},
                     {"HR4", 11, 4, OpcUaType::ByteString},
                     {"HR5", 11, 5, static_cast<OpcUaType>(3)},
                     {"HR6", 12, 6, OpcUaType::Boolean},
                     {"HR7", 13, 7, OpcUaType::UInt16}});
}

TEST(ConfigExpansion, EmptyIndexFormatLeavesTheBarePrefix)
{
    // An empty index format gives the bare prefix and carries to the next entry, so two variables
    // are both named "HR". "V[index]" reduces to "V".
    expectVariables(holding(R"([{"indexFormat": ""}, {}, {"name": "V[index]"}])"),
                    {{"HR", 0, 1, OpcUaType::UInt16}, {"HR", 1, 2, OpcUaType::UInt16}, {"V", 2, 3, OpcUaType::UInt16}});
}

TEST(ConfigExpansion, FormatsCarryToLaterEntries)
{
    // "{:02X}" formats index 10 as 0A and "@{}" formats offset 0 as @0. Both formats carry on: B@1
    // at index 11. Only resetting the index format to "{}" brings back plain HR12.
    expectVariables(holding(R"([{"indexFormat": "{:02X}", "offsetFormat": "@{}", "index": 10, "name": "A[index][offset]"},
                               {"name": "B[offset]"}, {"indexFormat": "{}"}])"),
                    {{"A0A@0", 0, 10, OpcUaType::UInt16}, {"B@1", 1, 11, OpcUaType::UInt16}, {"HR12", 2, 12, OpcUaType::UInt16}});
}

TEST(ConfigExpansion, PlaceholdersAreAllReplaced)
{
    // Every "[index]" and "[offset]" is replaced, however many times they appear. Matching is
    // case-sensitive, so "[Index]" stays as written.
    expectVariables(holding(R"([{"index": 3, "offset": 7, "name": "[index]-[index]:[offset][offset] [Index]"}])"),
                    {{"3-3:77 [Index]", 7, 3, OpcUaType::UInt16}});
}

TEST(ConfigExpansion, FormattedIndexIsNotSearchedAgain)
{
    // The formatted index "[index]1" is placed into "N[index]" once and not scanned again, so the
    // placeholder text it carries survives.
    expectVariables(holding(R"([{"indexFormat": "[index]{}", "name": "N[index]"}])"),
                    {{"N[index]1", 0, 1, OpcUaType::UInt16}});
}

TEST(ConfigExpansion, EntrySettings)
{
    // Only a JSON true sets a swap flag. The numeric 1 and the string "true" of the second entry
    // leave both flags false.
    const auto variables = holding(R"([{"dataType": "String", "length": 40000, "swapBytes": true, "swapWords": true},
                                        {"dataType": "Int32", "length": 7, "swapBytes": 1, "swapWords": "true"}])");
    ASSERT_EQ(variables.size(), 2u);
    // An out-of-range length falls back to the default 2, while a length of 7 on an Int32 is kept
    // as given.
    EXPECT_EQ(variables[0].length, 2);  // 40000 is more than a length holds
    EXPECT_TRUE(variables[0].swapBytes);
    EXPECT_TRUE(variables[0].swapWords);
    EXPECT_EQ(variables[1].length, 7);
    EXPECT_FALSE(variables[1].swapBytes);
    EXPECT_FALSE(variables[1].swapWords);
}

TEST(ConfigExpansion, WrongKindsCountAsAbsent)
{
    // Non-object entries (1, "x", []) make no variable at all. The object with every member of the
    // wrong kind takes all defaults as HR1, and the empty object follows as HR2.
    expectVariables(holding(R"([1, "x", {"number": "3", "index": -1, "offset": 1.5, "indexFormat": 3,
                                "offsetFormat": null, "name": 7, "dataType": {}}, [], {}])"),
                    {{"HR1", 0, 1, OpcUaType::UInt16}, {"HR2", 1, 2, OpcUaType::UInt16}});
}

TEST(ConfigExpansion, GroupNamesAndBrowseNames)
{
    // A string name also becomes the browse name unless a string browseName is given. Non-string
    // values leave both at the group's defaults.
    const ServerConfig sc = parsed(R"({
        "inputCoils": {"name": "Switches"},
        "outputCoils": {"name": "Relays", "browseName": "relays"},
        "inputRegisters": {"name": 5, "browseName": 6},
        "holdingRegisters": {}})");
    const ModbusDeviceConfig& d = sc.modbusConfig.devices[0];
    EXPECT_EQ(d.inputCoils.name, "Switches");
    EXPECT_EQ(d.inputCoils.browseName, "Switches");
    EXPECT_EQ(d.outputCoils.name, "Relays");
    EXPECT_EQ(d.outputCoils.browseName, "relays");
    EXPECT_EQ(d.inputRegisters.name, "Input Registers");
    EXPECT_EQ(d.inputRegisters.browseName, "Input Registers");
    EXPECT_EQ(d.outputRegisters.name, "Holding Register");
    EXPECT_EQ(d.outputRegisters.browseName, "Holding Register");
    EXPECT_EQ(d.outputRegisters.type, ModbusType::OutputRegister);
}

TEST(ConfigExpansion, GroupOfAnotherKindLeavesTheGroupAsConstructed)
{
    // An array group, or a "variables" member that is an object, yields no variables. An array
    // group also keeps the browse name the group was constructed with, while an object group with
    // bad variables still gets its default name.
    const ServerConfig sc = parsed(R"({"holdingRegisters": [{"name": "x"}], "inputCoils": {"variables": {}}})");
    const ModbusDeviceConfig& d = sc.modbusConfig.devices[0];
    EXPECT_EQ(d.outputRegisters.browseName, "holdingResisters");
    EXPECT_TRUE(d.outputRegisters.variables.empty());
    EXPECT_EQ(d.inputCoils.browseName, "Input Coils");
    EXPECT_TRUE(d.inputCoils.variables.empty());
}

TEST(ConfigExpansion, InvalidFormatDropsTheDevice)
{
    // Each malformed format drops the device with the message fmt gives. fmtRejection supplies the
    // text the installed fmt produces for "{:s}".
    expectFormatRejected(R"([{"indexFormat": "{"}])", "invalid format string");
    expectFormatRejected(R"([{}, {"indexFormat": "{:s}"}])", fmtRejection("{:s}"));
    // "{}{}" needs a second argument. The format is checked even though the name "plain" never
    // uses the offset.
    expectFormatRejected(R"([{"offsetFormat": "{}{}", "name": "plain"}])", "argument not found");
    expectFormatRejected(R"([{"offsetFormat": "}", "name": "[index]"}])", "unmatched '}' in format string");
    expectFormatRejected(R"([{"indexFormat": "{:99999999999}"}])", "number is too big");
}

TEST(ConfigExpansion, FormatOfZeroVariablesIsNeverApplied)
{
    // The "{" of the zero-count entry is replaced before any variable uses it, so it is never
    // checked.
    expectVariables(holding(R"([{"number": 0, "indexFormat": "{"}, {"indexFormat": "{}"}])"),
                    {{"HR1", 0, 1, OpcUaType::UInt16}});
}

TEST(ConfigExpansion, WidthsThatWouldBloatANameAreRefused)
{
    // A width of 255 is accepted: zero-padded, the index fills 255 characters. The "{:999}" in the
    // name is literal text, not a format.
    expectVariables(holding(R"([{"indexFormat": "{:0255}", "name": "{:999}[index]"}])"),
                    {{"{:999}" + std::string(254, '0') + "1", 0, 1, OpcUaType::UInt16}});
    // Doubled braces are literal, so "{{:999}}" writes "{:999}" and asks for no width.
    expectVariables(holding(R"([{"indexFormat": "{{:999}}{}"}])"), {{"HR{:999}1", 0, 1, OpcUaType::UInt16}});
    // 256 is one past the widest width taken, so it fails as fmt's "number is too big", as does
    // the far larger width after it.
    expectFormatRejected(R"([{"indexFormat": "{:256}"}])", "number is too big");
    expectFormatRejected(R"([{"offsetFormat": "{:>2000000000}", "name": "x"}])", "number is too big");
    // A width taken from an argument is refused whatever index is given.
    expectFormatRejected(R"([{"index": 60000, "indexFormat": "{:{0}}"}])", "nested replacement fields are not supported");
}

TEST(ConfigExpansion, ParseRegistersRefusesAnUnknownGroupType)
{
    ServerConfig sc;
    rapidjson::Document dn;
    dn.Parse(R"({"holdingRegisters": {"variables": [{}]}})");
    ModbusDeviceConfig device;
    // A type value outside the known group types is refused with this message, and no variable is
    // added.
    EXPECT_EQ(sc.ParseRegisters("holdingRegisters", dn, device, static_cast<ModbusType>(2)),
              "Invalid argument \"modbusType\"");
    EXPECT_TRUE(device.outputRegisters.variables.empty());
    EXPECT_EQ(sc.ParseRegisters("holdingRegisters", dn, device, ModbusType::OutputRegister), "");
    EXPECT_EQ(device.outputRegisters.variables.size(), 1u);
    // The group key and the type are independent: the key only says where to look.
    EXPECT_EQ(sc.ParseRegisters("holdingRegisters", dn, device, ModbusType::InputCoil), "");
    ASSERT_EQ(device.inputCoils.variables.size(), 1u);
    EXPECT_EQ(device.inputCoils.variables[0].name, "IC1");
    EXPECT_EQ(device.inputCoils.type, ModbusType::InputCoil);
}

TEST(ConfigExpansion, TheVariableLimitFollowsTheMachinesMemory)
{
    // The cases fit 128 variables per MiB: 512 MiB gives 65536 and 2 GiB gives 262144. The limit
    // stops at 16 × 65536 from 8 GiB up, so 64 GiB gives no more.
    EXPECT_EQ(ServerConfig::variableLimit(std::uint64_t{512} << 20), 65536u);
    EXPECT_EQ(ServerConfig::variableLimit(std::uint64_t{2} << 30), 4u * 65536u);
    EXPECT_EQ(ServerConfig::variableLimit(std::uint64_t{64} << 30), 16u * 65536u);
    EXPECT_EQ(ServerConfig::variableLimit(0), 0u);
    // Physical memory computed from page count times page size must match what physicalMemory
    // reports.
    const auto memory =
        static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_EQ(HVK::Utils::physicalMemory(), memory);
    // 3 << 17 is 393216. The default limit is at least that or the limit for this machine's
    // physical memory, whichever is smaller.
    EXPECT_GE(ServerConfig::variableLimit(), std::min<std::uint32_t>(ServerConfig::variableLimit(memory), 3u << 17));
}

TEST(ConfigExpansion, AConfigurationBeyondTheLimitIsRefusedBeforeAVariableIsMade)
{
    // Ten devices of four full groups: 2,621,400 variables from little more than 2 KB of text.
    const std::string full = R"({"variables": [{"number": 65535}]})";
    std::string devices;
    for (int unit = 1; unit <= 10; ++unit) {
        devices += (unit > 1 ? ", " : "") + std::string(R"({"unitId": )") + std::to_string(unit) +
                   R"(, "inputCoils": )" + full + R"(, "outputCoils": )" + full + R"(, "inputRegisters": )" + full +
                   R"(, "holdingRegisters": )" + full + "}";
    }
    const std::string text = R"({"server": {"port": 4999}, "modbus": {"devices": [)" + devices + "]}}";
    // Bounds the text size, showing the refusal is about the expanded count and not the text's
    // length.
    ASSERT_LT(text.size(), 2500u);
    ServerConfig sc;
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    const std::string result = sc.Parse(text);
    const auto took = std::chrono::steady_clock::now() - start;
    // Captured only to keep the error line out of the output; its content is not checked here.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, "Failed to parse configuration settings, error: [the configuration expands to 2621400 "
                      "variables, more than the " +
                          std::to_string(ServerConfig::variableLimit()) + " this machine allows]");
    // The count is made over the whole text before any device is expanded, so none is stored.
    EXPECT_TRUE(sc.modbusConfig.devices.empty()) << "not one device was expanded";
    // The deadline is scaled by sanitizerSlowdown so instrumented builds do not fail on time
    // alone.
    EXPECT_LT(took, std::chrono::seconds(2) * sanitizerSlowdown) << "the count costs the text, not the expansion";

    // Variables the record holds already count too.
    ServerConfig holding;
    // This first parse leaves three variables in the record, which the next parse must count.
    ASSERT_EQ(holding.Parse(R"({"modbus": {"devices": [{"holdingRegisters": {"variables": [{"number": 3}]}}]}})"), "");
    // The new entries add up to limit − 2, split into counts of at most 65535. With a limit of
    // 65536 that is one entry of 65534, and 65534 + 3 is 65537, one past the limit.
    const std::uint32_t rest = ServerConfig::variableLimit() - 2;
    std::string entries = R"({"number": )" + std::to_string(rest % 65535) + "}";
    for (std::uint32_t i = 0; i < rest / 65535; ++i)
        entries += R"(, {"number": 65535})";
    testing::internal::CaptureStderr();
    EXPECT_EQ(holding.Parse(R"({"modbus": {"devices": [{"unitId": 2, "inputRegisters": {"variables": [)" + entries +
                            "]}}]}}"),
              "Failed to parse configuration settings, error: [the configuration expands to " +
                  std::to_string(ServerConfig::variableLimit() + 1) + " variables, more than the " +
                  std::to_string(ServerConfig::variableLimit()) + " this machine allows]");
    testing::internal::GetCapturedStderr();
    // The refused text leaves the device from the earlier parse in place.
    EXPECT_EQ(holding.modbusConfig.devices.size(), 1u);
}

TEST(ConfigExpansion, NamesAndFormatsThatWouldGrowLongAreRefusedBeforeAVariableIsMade)
{
    std::string hundredIndexes;
    for (int i = 0; i < 100; ++i)
        hundredIndexes += "[index]";
    const std::string longest(512, 'n');
    // Exactly 64 bytes, the longest index format taken; one more byte is refused below.
    const std::string longestFormat = "{}" + std::string(62, '-');

    // At the bounds.
    expectVariables(holding(R"([{"name": ")" + longest + R"("}])"), {{longest, 0, 1, OpcUaType::UInt16}});
    // "{:240}" right-aligns 1 in 240 places, so two indexes make 480 bytes, within 512.
    expectVariables(holding(R"([{"indexFormat": "{:240}", "name": "[index][index]"}])"),
                    {{std::string(239, ' ') + "1" + std::string(239, ' ') + "1", 0, 1, OpcUaType::UInt16}});
    expectVariables(holding(R"([{"indexFormat": ")" + longestFormat + R"("}])"),
                    {{"HR1" + std::string(62, '-'), 0, 1, OpcUaType::UInt16}});
    // A format that is never applied is never refused.
    expectVariables(holding(R"([{"number": 0, "indexFormat": "{:255}{:255}{:255}"}, {"indexFormat": "{}"}])"),
                    {{"HR1", 0, 1, OpcUaType::UInt16}});

    // Beyond them; the first entry is fine, the second not, and no variable of the device is made.
    const std::string where = "device 2 \"dropped\" holdingRegisters entry 2: ";
    // A hundred indexes of up to 255 bytes each far exceed 512 bytes. Only entry 2 is at fault,
    // yet no variable of the device is made.
    expectFormatRejected(R"([{}, {"number": 65535, "indexFormat": "{:255}", "name": ")" + hundredIndexes + R"("}])",
                         where + "its names may be longer than 512 bytes");
    expectFormatRejected(R"([{}, {"name": "n)" + longest + R"("}])", where + "its names may be longer than 512 bytes");
    // 3 literal bytes plus two 255-byte indexes make 513.
    expectFormatRejected(R"([{}, {"indexFormat": "{:255}", "name": "x[index][index]xx"}])",
                         where + "its names may be longer than 512 bytes");
    expectFormatRejected(R"([{}, {"indexFormat": "-)" + longestFormat + R"("}])",
                         where + "indexFormat is longer than 64 bytes");
    // Three 255-byte fields can make 765 bytes of a number.
    expectFormatRejected(R"([{}, {"indexFormat": "{:255}{:255}{:255}"}])",
                         where + "indexFormat may make more than 512 bytes of a number");
    // The fill is two bytes, so each padding place counts twice against the bound.
    expectFormatRejected(R"([{}, {"offsetFormat": "{:é>255}{:255}", "name": "x"}])",
                         where + "offsetFormat may make more than 512 bytes of a number");
    // An index format that brings placeholders of the offset along.
    expectFormatRejected(R"([{"offsetFormat": "{:200}"}, {"indexFormat": "[offset][offset][offset]{}", "name": "[index]"}])",
                         where + "its names may be longer than 512 bytes");
}

// The bound follows fmt's own reading of a field: a fill may be a multi-byte character whose later
// bytes hold "}", with fmt 9 also "}" itself, and the field ends where the installed fmt ends it.
TEST(ConfigExpansion, FillsThatHoldAClosingBraceAreBoundedAsFmtReadsThem)
{
    // Entry numbering here starts at 1 because the rejected entry is the first.
    const std::string where = "device 2 \"dropped\" holdingRegisters entry 1: ";
    // Widths beyond 255 are refused at once, whatever the fill.
    expectFormatRejected(std::string(R"([{"indexFormat": "{:)") + "\xC3" + R"(}>2000000000}"}])", "number is too big");
    // The width is checked before any fill is counted, so anything above 255 is refused at once.
    expectFormatRejected(std::string(R"([{"indexFormat": "{:)") + "\xE2" + R"(}>>300}"}])", "number is too big");
    // Within the widths, a fill of several bytes counts each time it is written.
    expectFormatRejected(std::string(R"([{"offsetFormat": "{:)") + "\xE2" + R"(}>>255}", "name": "x"}])",
                         where + "offsetFormat may make more than 512 bytes of a number");
    expectFormatRejected(std::string(R"([{"indexFormat": "{:)") + "\xF0" + R"(}}}>200}"}])",
                         where + "indexFormat may make more than 512 bytes of a number");

    // A "}" fill: fmt 9 takes it and is bounded like any fill; fmt 10 ends the field there and then
    // refuses the lone "}" after the width.
    const struct {
        // The entry text as placed in the variables array.
        std::string entry;
        // The bare format, passed to fmtRejection when "}" is not taken as a fill.
        std::string format;
        // With "}" taken, 255 + 255 + 3 = 513 bytes in the third case and three 200-byte indexes,
        // 600, in the fourth.
        std::string messageWhenTaken;
    } closingBraceFills[] = {
        {R"({"indexFormat": "{:}>2000000000}"})", "{:}>2000000000}", "number is too big"},
        {R"({"offsetFormat": "{:}>2000000000}", "name": "x"})", "{:}>2000000000}", "number is too big"},
        {R"({"indexFormat": "{:}>255}{:}>255}{:}>3}"})", "{:}>255}{:}>255}{:}>3}",
         where + "indexFormat may make more than 512 bytes of a number"},
        {R"({"indexFormat": "{:}>200}", "name": "[index][index][index]"})", "{:}>200}",
         where + "its names may be longer than 512 bytes"},
    };
    for (const auto& fill : closingBraceFills) {
        // fmtTakesClosingBraceFill picks which reading the installed fmt applies.
        expectFormatRejected("[" + fill.entry + "]",
                             fmtTakesClosingBraceFill() ? fill.messageWhenTaken : fmtRejection(fill.format));
    }

    // What fmt refuses is refused with its message, and accepted ones make exactly what fmt makes.
    const struct {
        // Each format is tried with its index; when fmt accepts it, the expected name is built
        // with fmt itself.
        std::string format;
        std::uint16_t index;
        std::string name;  // empty for the generated one
    } formats[] = {
        {"{:{>5}", 1, ""}, {"{:5.}", 1, ""},  {"{:5q}", 1, ""},         {"{:}>5", 1, ""},
        {"{:}}", 1, ""},   {"{:+}", 1, ""},   {"{:}>5}", 1, ""},        {"{:}^5}", 42, ""},
        {"{:\xC3}<3}", 1, ""},                  {"{:}>250}", 1, "[index][index]"},
    };
    for (const auto& format : formats) {
        SCOPED_TRACE(format.format);
        // The name member is added only when one is given, leaving the generated HR name
        // otherwise.
        const std::string name = format.name.empty() ? "" : R"(, "name": ")" + format.name + "\"";
        const std::string entry = R"([{"index": )" + std::to_string(format.index) + R"(, "indexFormat": ")" +
                                  format.format + "\"" + name + "}]";
        // An empty result means fmt accepts the format for this index.
        const std::string refusal = fmtRejection(format.format, format.index);
        if (!refusal.empty()) {
            expectFormatRejected(entry, refusal);
            continue;
        }
        // fmt::runtime is needed because the format string is known only at run time.
        const std::string made = fmt::format(fmt::runtime(format.format), format.index);
        std::string expected = format.name.empty() ? "HR" + made : format.name;
        // Every "[index]" in a given name becomes fmt's output, as the reader is expected to do.
        boost::algorithm::replace_all(expected, "[index]", made);
        expectVariables(holding(entry), {{expected, 0, format.index, OpcUaType::UInt16}});
    }
}

// An index or offset takes at most six characters as a decimal number (65535 and a sign), so a
// name may use nearly all of its 512 bytes.
TEST(ConfigExpansion, NumbersCountTheMostCharactersTheyCanTake)
{
    // 492 + 5 digits + "+65535" (6) = 503 bytes, within the bound.
    const std::string text(492, 'n');
    expectVariables(holding(R"([{"index": 65535, "name": ")" + text + R"([index][offset]", "offset": 65535,
                                 "offsetFormat": "{:+}"}])"),
                    {{text + "65535+65535", 65535, 65535, OpcUaType::UInt16}});
    // 507 + 5 digits = 512 bytes, the longest name accepted. With 508 bytes below it is 513 and
    // refused.
    expectVariables(holding(R"([{"index": 65535, "name": ")" + std::string(507, 'n') + R"([index]"}])"),
                    {{std::string(507, 'n') + "65535", 0, 65535, OpcUaType::UInt16}});
    const std::string where = "device 2 \"dropped\" holdingRegisters entry 1: ";
    expectFormatRejected(R"([{"name": ")" + std::string(508, 'n') + R"([index]"}])",
                         where + "its names may be longer than 512 bytes");
    // Binary with its prefix is the longest number a field makes: eighteen characters.
    expectVariables(holding(R"([{"index": 65535, "indexFormat": "{:#b}", "name": ")" + std::string(494, 'n') +
                            R"([index]"}])"),
                    {{std::string(494, 'n') + "0b1111111111111111", 0, 65535, OpcUaType::UInt16}});
    // The index here is 1, so the name would be short, but the bound counts the longest binary
    // number: 495 + 18 = 513.
    expectFormatRejected(R"([{"indexFormat": "{:#b}", "name": ")" + std::string(495, 'n') + R"([index]"}])",
                         where + "its names may be longer than 512 bytes");
    // The shortest number is padded most.
    expectVariables(holding(R"([{"index": 0, "indexFormat": "{:)" + std::string("\xC3\xA9") + R"(>200}", "name": "[index]"}])"),
                    {{[] {
                          std::string padded;
                          for (int i = 0; i < 199; ++i)
                              padded += "\xC3\xA9";
                          return padded + "0";
                      }(),
                      0, 0, OpcUaType::UInt16}});
}

// Boards report less memory than they were sold with; the limit holds for their nominal size, and
// a 32-bit build for no more than its address space holds.
TEST(ConfigExpansion, TheVariableLimitHoldsForNominalBoardSizesAndTheAddressSpace)
{
    // Sizes in bytes as 64-bit values, so GiB multiples do not overflow.
    const std::uint64_t MiB = 1 << 20;
    const std::uint64_t GiB = MiB << 10;
    // An address space this large places no bound on the limit.
    const std::uint64_t unbounded = ~std::uint64_t{0};
    const struct {
        std::uint64_t physical;
        std::uint64_t addressSpace;
        std::uint32_t limit;
    } cases[] = {
        {470 * MiB, unbounded, 65536},        {512 * MiB, unbounded, 65536},   {1945 * MiB, unbounded, 4 * 65536},
        {2 * GiB, unbounded, 4 * 65536},      {8 * GiB, unbounded, 16 * 65536}, {64 * GiB, unbounded, 16 * 65536},
        {8 * GiB, 3 * GiB, 393216},           {3 * GiB - 50 * MiB, unbounded, 386816},
        {300 * MiB, unbounded, 38400},        {0, unbounded, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServerConfig::variableLimit(HVK::Utils::usableMemory(c.physical, c.addressSpace)), c.limit)
            << c.physical / MiB << " MiB, address space " << c.addressSpace / MiB << " MiB";
    }
    // With only 3 GiB of address space, 8 GiB of memory stays below the 16 × 65536 it would allow
    // otherwise.
    EXPECT_LT(ServerConfig::variableLimit(HVK::Utils::usableMemory(8 * GiB, 3 * GiB)), 16u * 65536u);
    // The default limit is the one for this machine's usable memory.
    EXPECT_EQ(ServerConfig::variableLimit(), ServerConfig::variableLimit(HVK::Utils::usableMemory()));
}

// A variable whose name may be long counts for more: four bytes for each byte beyond 64.
TEST(ConfigExpansion, LongNamesCountForMoreOfTheLimit)
{
    const std::uint32_t limit = ServerConfig::variableLimit();
    // As many variables as the limit allows with short names, but with names of 512 bytes.
    const std::uint32_t count = std::min<std::uint32_t>(limit, 16 * 65535);
    std::string entries;
    // Counts are split into entries of at most 65535, since a larger number would be read as
    // absent.
    for (std::uint32_t left = count; left > 0;) {
        const std::uint32_t number = std::min<std::uint32_t>(left, 65535);
        // "{:05}" bounds a 16-bit index to five characters, so each name may reach 500 + 5 = 505
        // bytes.
        entries += std::string(entries.empty() ? "" : ", ") + R"({"index": 1, "number": )" + std::to_string(number) +
                   R"(, "indexFormat": "{:05}", "name": ")" + std::string(500, 'n') + R"([index]"})";
        left -= number;
    }
    ServerConfig sc;
    testing::internal::CaptureStderr();
    const std::string result =
        sc.Parse(R"({"modbus": {"devices": [{"holdingRegisters": {"variables": [)" + entries + "]}}]}}");
    testing::internal::GetCapturedStderr();
    // Each variable weighs 2048 plus 4 × (505 − 64) = 3812 units against 2048 per short name,
    // rounded up. With a limit of 65536 that is 65536 × 3812 / 2048 = 121984.
    const std::uint64_t asShortNamed = (std::uint64_t{count} * (2048 + 4 * (505 - 64)) + 2047) / 2048;
    EXPECT_EQ(result, "Failed to parse configuration settings, error: [the configuration expands to " +
                          std::to_string(count) + " variables whose long names take the memory of " +
                          std::to_string(asShortNamed) + ", more than the " + std::to_string(limit) +
                          " this machine allows]");
    // The weighted count is refused before any expansion, so no device is stored.
    EXPECT_TRUE(sc.modbusConfig.devices.empty()) << "not one variable was made";
}
