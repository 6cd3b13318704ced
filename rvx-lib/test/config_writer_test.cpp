// The configuration writer: the text it renders from a record, and that the reader reads it back.

#include "SanitizerSlowdown.h"
#include "rvx/ServerConfig.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace HVK::rvx;

namespace {

// Puts every field of a variable on one line, so comparing two descriptions compares all fields at
// once and a failing expectation prints the field that differs; the enum fields are cast to int so
// fmt can print them as numbers.
std::string describe(const ModbusVariableConfig& v)
{
    return fmt::format("unitId={} ns={} offset={} name={} dataType={} modbusType={} swapBytes={} swapWords={} "
                       "arrayLength={} length={} number={} index={} indexFormat={} offsetFormat={}",
                       v.unitId, v.namespaceIndex, v.offset, v.name, static_cast<int>(v.dataType),
                       static_cast<int>(v.modbusType), v.swapBytes, v.swapWords, v.arrayLength, v.length, v.number,
                       v.index, v.indexFormat, v.offsetFormat);
}

// One header line with the group's type, name and browse name, then each variable indented by two
// spaces in stored order, so a group that comes back reordered or short a variable gives a
// different text.
std::string describe(const ModbusRegisters& g)
{
    std::string text = fmt::format("type={} name={} browseName={}\n", static_cast<int>(g.type), g.name, g.browseName);
    for (const ModbusVariableConfig& v : g.variables) {
        text += "  " + describe(v) + "\n";
    }
    return text;
}

// Device fields first, then its four groups in the fixed order input coils, output coils, input
// registers, output registers.
std::string describe(const ModbusDeviceConfig& d)
{
    return fmt::format("unitId={} name={} description={} browseName={} type={} mode={} hostName={} port={} "
                       "serial={} baud={} parity={} dataBits={} stopBits={}\n",
                       d.unitId, d.name, d.description, d.browseName, d.type, d.mode, d.hostName, d.portNumber,
                       d.serialDeviceName, d.serialBaud, d.serialParity, d.serialDataBits, d.serialStopBits) +
           describe(d.inputCoils) + describe(d.outputCoils) + describe(d.inputRegisters) +
           describe(d.outputRegisters);
}

// Everything the file carries.
std::string describe(const ServerConfig& sc)
{
    const UaServerConfig& ua = sc.uaConfig;
    // Only the server fields and the devices are rendered; configurationJsonString is left out, so
    // the round trip compares that text on its own before comparing descriptions.
    std::string text = fmt::format("port={} hostName={} path={} accept={} none={} receive={} send={}\n",
                                   ua.portNumber, ua.hostName, ua.path, ua.acceptAnyCertificate,
                                   ua.enableNoneSecureEndpoint, ua.receiveBufferSize, ua.sendBufferSize);
    for (const ModbusDeviceConfig& d : sc.modbusConfig.devices) {
        text += describe(d);
    }
    return text;
}

// Sets only the four fields the cases vary; every other field keeps the value of a
// default-constructed ModbusVariableConfig, which the expected entries take as given.
ModbusVariableConfig variable(const std::string& name, OpcUaType dataType, std::uint16_t offset, std::uint16_t index)
{
    ModbusVariableConfig v;
    v.name = name;
    v.dataType = dataType;
    v.offset = offset;
    v.index = index;
    return v;
}

// One device with a variable of every kind the writer tells apart, in the shape the reader
// produces (explicit unit ids and group types), plus the values that do not come back.
ServerConfig varietyRecord()
{
    ServerConfig sc;
    sc.uaConfig.portNumber = 4841;
    // A quote and a backslash, to check that both are escaped.
    sc.uaConfig.hostName = "plant \"7\"\\gw";
    sc.uaConfig.path = "ua/path";
    sc.uaConfig.acceptAnyCertificate = true;
    sc.uaConfig.enableNoneSecureEndpoint = true;
    sc.uaConfig.receiveBufferSize = 65536;
    // The largest 32-bit unsigned value, which must be written in full and without a sign.
    sc.uaConfig.sendBufferSize = 4294967295u;

    ModbusDeviceConfig d;
    d.unitId = 7;
    // The tab must come out escaped as \t while the bytes after it are expected verbatim.
    d.name = "Boiler\t\xC3\xBC";
    d.browseName = "boiler";
    d.description = "line1\nline2\x01";
    d.type = "RTU";
    d.mode = "RS485";
    d.hostName = "10.1.2.3";
    // The largest 16-bit port number.
    d.portNumber = 65535;
    d.serialDeviceName = "/dev/ttyUSB1";
    // A negative baud rate is written as -1 but not read back; the round trip expects 9600 in its
    // place.
    d.serialBaud = -1;
    d.serialParity = 'E';
    d.serialDataBits = 7;
    d.serialStopBits = 2;
    d.inputCoils.name = "Switches";
    // An empty browse name must still be written, as "".
    d.inputCoils.browseName = "";

    // A Boolean carrying fields the writer does not emit for it (swapBytes, number, both formats,
    // length), so their absence from the entry and their defaults after reading are both checked.
    ModbusVariableConfig b = variable("B", OpcUaType::Boolean, 3, 1);
    b.swapBytes = true;
    b.number = 4;
    b.indexFormat = "{:03}";
    b.offsetFormat = "{:x}";
    b.length = 9;
    b.modbusType = ModbusType::InputCoil;
    d.inputCoils.variables.push_back(b);

    // Offset 0 with index 65535 here and offset 65535 with index 0 for F probe both ends of the
    // 16-bit range; U sets swapWords although UInt16 gets no such key.
    ModbusVariableConfig u = variable("U", OpcUaType::UInt16, 0, 65535);
    u.swapBytes = true;
    u.swapWords = true;
    u.modbusType = ModbusType::InputRegister;
    ModbusVariableConfig f = variable("F", OpcUaType::Float, 65535, 0);
    f.swapWords = true;
    f.modbusType = ModbusType::InputRegister;
    d.inputRegisters.variables = {u, f};

    // S keeps its length of 9 through the round trip since it is text; N's negative length is
    // written as is but read back as 2.
    ModbusVariableConfig s = variable("S", OpcUaType::String, 10, 2);
    s.length = 9;
    s.swapBytes = true;
    s.swapWords = true;
    ModbusVariableConfig n = variable("N", OpcUaType::ByteString, 20, 3);
    n.length = -25536;
    // A dataType outside the named ones: written as "Invalid" and read back as UInt16.
    ModbusVariableConfig x = variable("X", static_cast<OpcUaType>(3), 30, 4);
    x.swapBytes = true;
    ModbusVariableConfig q = variable("Q", OpcUaType::UInt64, 31, 5);
    q.swapWords = true;
    // modbusType is set before push_back because the group receives a copy.
    for (ModbusVariableConfig* v : {&s, &n, &x, &q}) {
        v->modbusType = ModbusType::OutputRegister;
        d.outputRegisters.variables.push_back(*v);
    }
    // Unit ids are copied into the variables last, after every group is filled, to match what the
    // reader produces; the empty outputCoils group makes its inner loop do nothing.
    for (ModbusRegisters* g : {&d.inputCoils, &d.outputCoils, &d.inputRegisters, &d.outputRegisters}) {
        for (ModbusVariableConfig& v : g->variables) {
            v.unitId = d.unitId;
        }
    }
    sc.modbusConfig.devices.push_back(d);

    // A second device with only a browse name, so the text ends with a device built wholly from
    // defaults.
    ModbusDeviceConfig plain;
    plain.browseName = "plain";
    sc.modbusConfig.devices.push_back(plain);
    return sc;
}

}  // namespace

TEST(ConfigWriter, RecordWithoutDevices)
{
    ServerConfig sc;
    // Set first to show that Serialize replaces the text instead of appending; an empty return
    // means success.
    sc.configurationJsonString = "old";
    EXPECT_EQ(sc.Serialize(), "");
    // With no devices the array is written as [] on one line; the rest shows the default server
    // values, four-space indentation and no newline after the last brace.
    EXPECT_EQ(sc.configurationJsonString,
              "{\n"
              "    \"server\": {\n"
              "        \"port\": 4840,\n"
              "        \"hostName\": \"\",\n"
              "        \"endpointUrlPath\": \"\",\n"
              "        \"acceptAnyCertificate\": false,\n"
              "        \"enableNoneSecureEndpoint\": false,\n"
              "        \"receiveBufferSize\": 1048576,\n"
              "        \"sendBufferSize\": 1048576\n"
              "    },\n"
              "    \"modbus\": {\n"
              "        \"devices\": []\n"
              "    }\n"
              "}");
}

TEST(ConfigWriter, VariableKeysFollowTheDataType)
{
    ServerConfig sc = varietyRecord();
    ASSERT_EQ(sc.Serialize(), "");
    const std::string& text = sc.configurationJsonString;
    // Variable entries sit at 24 spaces and their members at 28, inside device braces at 12,
    // device members at 16 and group members at 20.
    const std::string indent(28, ' ');
    // Builds one whole entry with commas after all but the last member, so any key added, dropped
    // or moved within an entry makes the match fail.
    auto entry = [&](const std::vector<std::string>& members) {
        std::string block = std::string(24, ' ') + "{\n";
        for (std::size_t i = 0; i < members.size(); ++i) {
            block += indent + members[i] + (i + 1 < members.size() ? ",\n" : "\n");
        }
        return block + std::string(24, ' ') + "}";
    };
    // Per data type: text types add length before arrayLength; UInt16, String, ByteString and
    // Invalid get only swapBytes; Float and UInt64 get both swaps; Boolean neither. swapBytes is
    // written even when false, as for F, and unitId, number and the formats never appear.
    const std::string expectedEntries[] = {
        entry({"\"name\": \"B\"", "\"dataType\": \"Boolean\"", "\"offset\": 3", "\"index\": 1", "\"arrayLength\": -1"}),
        entry({"\"name\": \"U\"", "\"dataType\": \"UInt16\"", "\"offset\": 0", "\"index\": 65535",
               "\"arrayLength\": -1", "\"swapBytes\": true"}),
        entry({"\"name\": \"F\"", "\"dataType\": \"Float\"", "\"offset\": 65535", "\"index\": 0",
               "\"arrayLength\": -1", "\"swapBytes\": false", "\"swapWords\": true"}),
        entry({"\"name\": \"S\"", "\"dataType\": \"String\"", "\"offset\": 10", "\"index\": 2", "\"length\": 9",
               "\"arrayLength\": -1", "\"swapBytes\": true"}),
        entry({"\"name\": \"N\"", "\"dataType\": \"ByteString\"", "\"offset\": 20", "\"index\": 3",
               "\"length\": -25536", "\"arrayLength\": -1", "\"swapBytes\": false"}),
        entry({"\"name\": \"X\"", "\"dataType\": \"Invalid\"", "\"offset\": 30", "\"index\": 4", "\"arrayLength\": -1",
               "\"swapBytes\": true"}),
        entry({"\"name\": \"Q\"", "\"dataType\": \"UInt64\"", "\"offset\": 31", "\"index\": 5", "\"arrayLength\": -1",
               "\"swapBytes\": false", "\"swapWords\": true"}),
    };
    // Each entry is looked up anywhere in the text, so the order of the groups is not checked
    // here.
    for (const std::string& e : expectedEntries) {
        EXPECT_NE(text.find(e), std::string::npos) << "missing:\n" << e << "\nin:\n" << text;
    }
}

TEST(ConfigWriter, DeviceLayoutAndEscapes)
{
    ServerConfig sc = varietyRecord();
    ASSERT_EQ(sc.Serialize(), "");
    // Compared as a prefix up to the opening of the first variables array: the order of device
    // keys, the escapes, mode written as serialMode, portNumber as port and parity as a one-letter
    // string.
    const std::string expectedHead =
        "{\n"
        "    \"server\": {\n"
        "        \"port\": 4841,\n"
        "        \"hostName\": \"plant \\\"7\\\"\\\\gw\",\n"
        "        \"endpointUrlPath\": \"ua/path\",\n"
        "        \"acceptAnyCertificate\": true,\n"
        "        \"enableNoneSecureEndpoint\": true,\n"
        "        \"receiveBufferSize\": 65536,\n"
        "        \"sendBufferSize\": 4294967295\n"
        "    },\n"
        "    \"modbus\": {\n"
        "        \"devices\": [\n"
        "            {\n"
        "                \"unitId\": 7,\n"
        "                \"name\": \"Boiler\\t\xC3\xBC\",\n"
        "                \"browseName\": \"boiler\",\n"
        "                \"description\": \"line1\\nline2\\u0001\",\n"
        "                \"type\": \"RTU\",\n"
        "                \"hostName\": \"10.1.2.3\",\n"
        "                \"port\": 65535,\n"
        "                \"serialMode\": \"RS485\",\n"
        "                \"serialDeviceName\": \"/dev/ttyUSB1\",\n"
        "                \"serialBaudRate\": -1,\n"
        "                \"serialDataBits\": 7,\n"
        "                \"serialParity\": \"E\",\n"
        "                \"serialStopBits\": 2,\n"
        "                \"inputCoils\": {\n"
        "                    \"name\": \"Switches\",\n"
        "                    \"browseName\": \"\",\n"
        "                    \"variables\": [\n";
    EXPECT_EQ(sc.configurationJsonString.substr(0, expectedHead.size()), expectedHead);
    // An empty group is written with [] on one line and followed by a comma because more groups
    // follow it.
    const std::string emptyGroup =
        "                \"outputCoils\": {\n"
        "                    \"name\": \"Output Coils\",\n"
        "                    \"browseName\": \"outputCoils\",\n"
        "                    \"variables\": []\n"
        "                },\n";
    EXPECT_NE(sc.configurationJsonString.find(emptyGroup), std::string::npos);
    // The end of the text: the last group of the last device, then the closers of device, array,
    // modbus object and root, with no trailing newline.
    const std::string tail =
        "                \"holdingRegisters\": {\n"
        "                    \"name\": \"Holding Register\",\n"
        "                    \"browseName\": \"holdingResisters\",\n"
        "                    \"variables\": []\n"
        "                }\n"
        "            }\n"
        "        ]\n"
        "    }\n"
        "}";
    // Guards the subtraction below, which would wrap and make substr throw if the text were
    // shorter than the tail.
    ASSERT_GE(sc.configurationJsonString.size(), tail.size());
    EXPECT_EQ(sc.configurationJsonString.substr(sc.configurationJsonString.size() - tail.size()), tail);
}

TEST(ConfigWriter, SameRecordSameBytes)
{
    // Two records built alike, one of them serialized twice, must give the same bytes, so the
    // output depends only on the record's fields and not on an earlier result.
    ServerConfig a = varietyRecord();
    ServerConfig b = varietyRecord();
    ASSERT_EQ(a.Serialize(), "");
    const std::string first = a.configurationJsonString;
    ASSERT_EQ(a.Serialize(), "");
    ASSERT_EQ(b.Serialize(), "");
    EXPECT_EQ(a.configurationJsonString, first);
    EXPECT_EQ(b.configurationJsonString, first);
}

TEST(ConfigWriter, RoundTripDiffersOnlyWhereTheFileCannotCarryTheValue)
{
    ServerConfig original = varietyRecord();
    ASSERT_EQ(original.Serialize(), "");

    ServerConfig reread;
    reread.clear();
    // Parse, like Serialize, returns an empty string on success and also keeps the text it read,
    // compared next.
    ASSERT_EQ(reread.Parse(original.configurationJsonString), "");
    EXPECT_EQ(reread.configurationJsonString, original.configurationJsonString);

    // Starts from the written record and changes only the fields the file cannot carry, to the
    // values the reader gives them.
    ServerConfig expected = original;
    ModbusDeviceConfig& d = expected.modbusConfig.devices[0];
    d.serialBaud = 9600;  // written negative, so not read back
    for (ModbusRegisters* g : {&d.inputCoils, &d.outputCoils, &d.inputRegisters, &d.outputRegisters}) {
        for (ModbusVariableConfig& v : g->variables) {
            // number and both formats are never written, so they read back as 1, "{}" and "{}".
            v.number = 1;
            v.indexFormat = "{}";
            v.offsetFormat = "{}";
            // Only text types with a non-negative length keep it: S keeps 9, while N (-25536) and
            // B (9, but Boolean) both read back as 2.
            const bool isText = v.dataType == OpcUaType::String || v.dataType == OpcUaType::ByteString;
            if (!isText || v.length < 0) {
                v.length = 2;
            }
        }
    }
    d.inputCoils.variables[0].swapBytes = false;                // Boolean has no "swapBytes"
    d.inputRegisters.variables[0].swapWords = false;            // UInt16 has no "swapWords"
    d.outputRegisters.variables[0].swapWords = false;           // nor has String
    d.outputRegisters.variables[2].dataType = OpcUaType::UInt16;  // "Invalid" reads as the default
    // Compared as descriptions so a mismatch prints both records in full, including unit ids,
    // group types and the untouched second device.
    EXPECT_EQ(describe(reread), describe(expected));
}

TEST(ConfigWriter, HostNameLineIsFoundByItsKeyAndValue)
{
    // Server and device share the hostName "gw", so the same member line appears twice; each
    // server line must be the first found, ahead of the "modbus" key.
    ServerConfig sc;
    sc.uaConfig.hostName = "gw";
    ModbusDeviceConfig d;
    d.hostName = "gw";
    d.browseName = "d";
    sc.modbusConfig.devices.push_back(d);
    ASSERT_EQ(sc.Serialize(), "");
    const std::string& text = sc.configurationJsonString;
    for (const char* member : {"\"port\": 4840,\n", "\"hostName\": \"gw\",\n", "\"acceptAnyCertificate\": false,\n",
                               "\"enableNoneSecureEndpoint\": false,\n"}) {
        const auto first = text.find(member);
        ASSERT_NE(first, std::string::npos) << member;
        EXPECT_LT(first, text.find("\"modbus\"")) << member;
    }
}

TEST(ConfigWriter, GroupWhoseTypeIsNoDataAreaIsWrittenUnderAKeyTheReaderIgnores)
{
    ServerConfig sc;
    ModbusDeviceConfig d;
    d.browseName = "d";
    // A group type the writer renders under the key "Invalid"; one default variable makes the
    // group non-empty so its loss on reading shows.
    d.inputRegisters.type = static_cast<ModbusType>(2);
    d.inputRegisters.name = "odd";
    d.inputRegisters.variables.emplace_back();
    sc.modbusConfig.devices.push_back(d);
    ASSERT_EQ(sc.Serialize(), "");
    EXPECT_NE(sc.configurationJsonString.find("                \"Invalid\": {\n"), std::string::npos);
    EXPECT_EQ(sc.configurationJsonString.find("\"inputRegisters\": {"), std::string::npos);

    ServerConfig reread;
    ASSERT_EQ(reread.Parse(sc.configurationJsonString), "");
    // The reader skips the "Invalid" key, so inputRegisters comes back with the name "Input
    // Registers" and no variables instead of "odd" and one.
    EXPECT_EQ(reread.modbusConfig.devices[0].inputRegisters.name, "Input Registers");
    EXPECT_TRUE(reread.modbusConfig.devices[0].inputRegisters.variables.empty());
}

TEST(ConfigWriter, LargeRenderedRecordIsReadBackWithoutQuadraticCost)
{
    // The writer puts every variable into an entry of its own; 60000 of them must not cost
    // one reallocation of the group each.
    ServerConfig sc;
    ModbusDeviceConfig d;
    d.browseName = "d";
    // i stays below 65536, so the uint16 casts never wrap.
    for (int i = 0; i < 60000; ++i) {
        d.outputRegisters.variables.push_back(variable("V" + std::to_string(i), OpcUaType::UInt16,
                                                       static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(i)));
    }
    sc.modbusConfig.devices.push_back(d);
    ASSERT_EQ(sc.Serialize(), "");
    // Only Parse is timed; the five-second limit is scaled by sanitizerSlowdown.
    const auto start = std::chrono::steady_clock::now();
    ServerConfig reread;
    ASSERT_EQ(reread.Parse(sc.configurationJsonString), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5) * sanitizerSlowdown);
    // The count and the last name together show that every entry was read, in order.
    ASSERT_EQ(reread.modbusConfig.devices[0].outputRegisters.variables.size(), 60000u);
    EXPECT_EQ(reread.modbusConfig.devices[0].outputRegisters.variables.back().name, "V59999");
}

// The numeric types of two registers and more carry "swapWords"; a one-register type only
// "swapBytes". Both set, so a key the writer drops or adds shows in the rendered block.
TEST(ConfigWriter, SwapKeysOfEachNumericType)
{
    // The tail every case shares: arrayLength then swapBytes at the members' 28-space indent;
    // withWords appends swapWords after a comma.
    const std::string keys = "\"arrayLength\": -1,\n" + std::string(28, ' ') + "\"swapBytes\": true";
    const std::string withWords = keys + ",\n" + std::string(28, ' ') + "\"swapWords\": true\n";
    const std::pair<OpcUaType, std::string> cases[] = {
        {OpcUaType::Int16, keys + "\n"},     {OpcUaType::Int32, withWords},  {OpcUaType::UInt32, withWords},
        {OpcUaType::Int64, withWords},       {OpcUaType::Double, withWords},
    };
    for (const auto& [type, expectedTail] : cases) {
        // A fresh record per case, so the text holds only the one variable V.
        ServerConfig sc;
        ModbusDeviceConfig device;
        ModbusVariableConfig v = variable("V", type, 0, 0);
        v.swapBytes = true;
        v.swapWords = true;
        v.modbusType = ModbusType::OutputRegister;
        device.outputRegisters.variables.push_back(v);
        sc.modbusConfig.devices.push_back(device);
        ASSERT_EQ(sc.Serialize(), "");
        const std::string& text = sc.configurationJsonString;
        const std::size_t begin = text.find("\"name\": \"V\"");
        ASSERT_NE(begin, std::string::npos) << text;
        // The block runs from V's name to the first closing brace, V's own since its members hold
        // none; its last line is the 24-space indent before that brace.
        const std::string block = text.substr(begin, text.find('}', begin) - begin);
        const std::string tail = block.substr(block.find("\"arrayLength\""));
        // Trailing spaces are cut but the newline kept: find_last_not_of(' ') lands on the last
        // member's newline and +1 keeps it, matching the "\n" that ends each expected tail.
        EXPECT_EQ(tail.substr(0, tail.find_last_not_of(' ') + 1), expectedTail) << static_cast<int>(type);
    }
}
