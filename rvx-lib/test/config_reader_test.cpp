// The configuration reader: which texts it takes or refuses, and what each server and device
// setting becomes in the record.

#include "rvx/ServerConfig.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

using namespace HVK::rvx;
using namespace std::string_literals;

namespace {

// The exact message Parse returns when the text is not JSON with an object at its root. The
// rejection test checks it both as the return value and inside the line written to stderr.
const char* const notParsed = "Failed to parse configuration string";

// A record that differs from a fresh one everywhere the reader can leave a trace.
ServerConfig parsedRecord()
{
    ServerConfig sc;
    // Each server value here differs from a fresh record: port 4841 against 4840, and buffers 8192
    // and 9000 against 1048576. Both switches are true. A later Parse that touches a field
    // therefore shows up, and the one device shows whether devices are appended or replaced. 8192
    // is also the smallest buffer size the reader accepts.
    EXPECT_EQ(sc.Parse(R"({"server": {"port": 4841, "hostName": "gw", "acceptAnyCertificate": true,
                           "enableNoneSecureEndpoint": true, "receiveBufferSize": 8192, "sendBufferSize": 9000,
                           "endpointUrlPath": "ua"},
                           "modbus": {"devices": [{"name": "first"}]}})"),
              "");
    return sc;
}

// Compares the seven members the server object can set. id and name are left out, since no server
// key changes them.
void expectSameServer(const UaServerConfig& a, const UaServerConfig& b)
{
    EXPECT_EQ(a.portNumber, b.portNumber);
    EXPECT_EQ(a.hostName, b.hostName);
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.acceptAnyCertificate, b.acceptAnyCertificate);
    EXPECT_EQ(a.enableNoneSecureEndpoint, b.enableNoneSecureEndpoint);
    EXPECT_EQ(a.receiveBufferSize, b.receiveBufferSize);
    EXPECT_EQ(a.sendBufferSize, b.sendBufferSize);
}

// Wraps deviceJson as the only entry of modbus.devices and parses it into a fresh record. If
// parsing fails and the list is empty, a default ModbusDeviceConfig is returned, so the caller's
// checks fail instead of reading front() of an empty vector.
ModbusDeviceConfig onlyDevice(const std::string& deviceJson)
{
    ServerConfig sc;
    EXPECT_EQ(sc.Parse(R"({"modbus": {"devices": [)" + deviceJson + "]}}"), "");
    EXPECT_EQ(sc.modbusConfig.devices.size(), 1u);
    return sc.modbusConfig.devices.empty() ? ModbusDeviceConfig() : sc.modbusConfig.devices.front();
}

}  // namespace

// "{}" succeeds, which Parse reports with an empty string. The record then stores the text as
// given, holds no devices and keeps every server value of a fresh record.
TEST(ConfigReader, EmptyObjectSucceedsAndBecomesTheText)
{
    ServerConfig sc;
    EXPECT_EQ(sc.Parse("{}"), "");
    EXPECT_EQ(sc.configurationJsonString, "{}");
    EXPECT_TRUE(sc.modbusConfig.devices.empty());
    expectSameServer(sc.uaConfig, ServerConfig().uaConfig);
}

TEST(ConfigReader, KeepsTheTextByteForByte)
{
    // The text holds line and block comments and trailing commas both inside and after the server
    // object. The stored string must equal the input with all of these kept, and port 4841 shows
    // the content was still read.
    const std::string text = "// plant A\n{ /* no devices yet */ \"server\": {\"port\": 4841,},\n}\n// end";
    ServerConfig sc;
    EXPECT_EQ(sc.Parse(text), "");
    EXPECT_EQ(sc.configurationJsonString, text);
    EXPECT_EQ(sc.uaConfig.portNumber, 4841);
}

// Pairs a short label with a text. Some texts hold NUL bytes or 200000 brackets, so gtest output
// shows only the label.
struct BadText {
    const char* label;
    std::string text;
};

// Test names show the label, not the text.
void PrintTo(const BadText& bad, std::ostream* os)
{
    *os << bad.label;
}

// Parameterized fixture; each BadText listed in INSTANTIATE_TEST_SUITE_P runs
// TextAndLeavesTheRecordAlone once.
class ConfigReaderRejects : public testing::TestWithParam<BadText> {};

TEST_P(ConfigReaderRejects, TextAndLeavesTheRecordAlone)
{
    // Starting from parsedRecord rather than a fresh record means a failed Parse that reset fields
    // would be caught. `before` is a copy to compare against afterwards.
    ServerConfig sc = parsedRecord();
    const ServerConfig before = sc;
    // Capture must begin before Parse. On a syntax failure the reader writes "ServerConfig: << "
    // plus the message and a newline. The settings errors further down are written without the "<<
    // ".
    testing::internal::CaptureStderr();
    EXPECT_EQ(sc.Parse(GetParam().text), notParsed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ServerConfig: << Failed to parse configuration string\n");
    EXPECT_EQ(sc.configurationJsonString, before.configurationJsonString);
    expectSameServer(sc.uaConfig, before.uaConfig);
    // A refused text neither clears the earlier device nor appends one.
    EXPECT_EQ(sc.modbusConfig.devices.size(), 1u);
}

// Covers empty and blank texts, roots other than an object, anything after the root, malformed
// syntax, a byte-order signature, NUL bytes and 200000 unclosed brackets. The NUL cases use the s
// suffix so the std::string keeps the bytes after the NUL. A plain const char* would end at the
// first NUL, turning "{}\0{}" into a valid "{}".
INSTANTIATE_TEST_SUITE_P(
    Texts, ConfigReaderRejects,
    testing::Values(BadText{"empty", ""}, BadText{"white space", " \n\t"},
                    BadText{"only comments", "// only a comment\n/* and another */"}, BadText{"array root", "[]"},
                    BadText{"number root", "42"}, BadText{"string root", "\"text\""}, BadText{"null root", "null"},
                    BadText{"second object", "{} {}"}, BadText{"second array", "{}[]"},
                    BadText{"trailing word", "{} x"}, BadText{"byte-order signature", "\xEF\xBB\xBF{}"},
                    BadText{"unclosed object", "{"}, BadText{"missing value", "{\"server\": }"},
                    BadText{"lone comma in array", "{\"modbus\": {\"devices\": [,]}}"},
                    BadText{"lone comma in object", "{,}"}, BadText{"double comma", "{\"a\": 1,,}"},
                    BadText{"unclosed comment", "{/* open comment }"}, BadText{"lone slash", "{} /"},
                    BadText{"single quotes", "{\"a\": 'single'}"},
                    BadText{"raw control character", "{\"a\": \"raw\x01control\"}"},
                    BadText{"NUL between values", "{}\0{}"s}, BadText{"NUL after the root", "{\"a\": 1}\0"s},
                    BadText{"NUL in a string", "{\"a\": \"cut\0here\"}"s}, BadText{"leading zero", "{\"a\": 01}"},
                    BadText{"NaN", "{\"a\": NaN}"}, BadText{"bad exponent", "{\"a\": 1e}"},
                    BadText{"deep unclosed nesting", std::string(200000, '[')}));

// Comments may stand before or after any token, and a trailing comma may close an object or an
// array. The comma after the only device adds no empty entry, so exactly one device with unit id 3
// is read.
TEST(ConfigReader, CommentsAndTrailingCommasWhereverWhiteSpaceMayStand)
{
    ServerConfig sc;
    const std::string text = R"(/* head */ // line
        { // after brace
          "server" /* before colon */ : /* before value */ { "port" : 1234 , } /* after value */ ,
          "modbus": { "devices": [ { "unitId": 3, }, /* between */ ], },
        } // tail
        /* tail block */ )";
    EXPECT_EQ(sc.Parse(text), "");
    EXPECT_EQ(sc.uaConfig.portNumber, 1234);
    ASSERT_EQ(sc.modbusConfig.devices.size(), 1u);
    EXPECT_EQ(sc.modbusConfig.devices[0].unitId, 3);
}

TEST(ConfigReader, DeepNestingInAnIgnoredKeyIsReadWithoutExhaustingTheStack)
{
    const int depth = 200000;
    // 200000 opening brackets followed by 200000 closing ones sit under a key the reader does not
    // use. The text must parse and the later server port 7 must still be read. The same depth left
    // unclosed is one of the refused texts above.
    const std::string text = "{\"ignored\": " + std::string(depth, '[') + std::string(depth, ']') + ", \"server\": {\"port\": 7}}";
    ServerConfig sc;
    EXPECT_EQ(sc.Parse(text), "");
    EXPECT_EQ(sc.uaConfig.portNumber, 7);
}

// Any server object, even an empty one, sets both switches to false. The five other values keep
// what the earlier parse gave them. An absent switch therefore means false, while an absent number
// or string means unchanged.
TEST(ConfigReader, ServerObjectResetsTheSwitchesAndKeepsTheRest)
{
    ServerConfig sc = parsedRecord();
    EXPECT_EQ(sc.Parse(R"({"server": {}})"), "");
    EXPECT_FALSE(sc.uaConfig.acceptAnyCertificate);
    EXPECT_FALSE(sc.uaConfig.enableNoneSecureEndpoint);
    EXPECT_EQ(sc.uaConfig.portNumber, 4841);
    EXPECT_EQ(sc.uaConfig.hostName, "gw");
    EXPECT_EQ(sc.uaConfig.path, "ua");
    EXPECT_EQ(sc.uaConfig.receiveBufferSize, 8192u);
    EXPECT_EQ(sc.uaConfig.sendBufferSize, 9000u);
}

TEST(ConfigReader, ServerOfAnotherKindChangesNothing)
{
    // A server value that is not an object is skipped as a whole. Unlike the empty object above,
    // it leaves both switches true.
    for (const char* text : {R"({"server": []})", R"({"server": "x"})", R"({"server": null})"}) {
        ServerConfig sc = parsedRecord();
        EXPECT_EQ(sc.Parse(text), "") << text;
        EXPECT_TRUE(sc.uaConfig.acceptAnyCertificate) << text;
        EXPECT_TRUE(sc.uaConfig.enableNoneSecureEndpoint) << text;
        EXPECT_EQ(sc.uaConfig.portNumber, 4841) << text;
    }
}

TEST(ConfigReader, ServerValuesOfTheWrongKindCountAsAbsent)
{
    ServerConfig sc = parsedRecord();
    // Every key holds a value of the wrong kind. -1 and 4294967296 (one above the 32-bit unsigned
    // maximum) count as absent before any range check runs. No "below 8192 bytes" error follows,
    // and the buffers keep 8192 and 9000. The switches fall to false only because a server object
    // is present.
    EXPECT_EQ(sc.Parse(R"({"server": {"port": "4840", "hostName": 5, "acceptAnyCertificate": 1,
                          "enableNoneSecureEndpoint": "true", "receiveBufferSize": -1,
                          "sendBufferSize": 4294967296, "endpointUrlPath": null}})"),
              "");
    EXPECT_EQ(sc.uaConfig.portNumber, 4841);
    EXPECT_EQ(sc.uaConfig.hostName, "gw");
    EXPECT_FALSE(sc.uaConfig.acceptAnyCertificate);
    EXPECT_FALSE(sc.uaConfig.enableNoneSecureEndpoint);
    EXPECT_EQ(sc.uaConfig.receiveBufferSize, 8192u);
    EXPECT_EQ(sc.uaConfig.sendBufferSize, 9000u);
    EXPECT_EQ(sc.uaConfig.path, "ua");
}

TEST(ConfigReader, PortIsTakenOnlyAsAnUnsignedInteger)
{
    // "4840.0" and "4.84e3" equal 4840 in value yet leave 4841, as do a string, a negative number
    // and a boolean. Only an unsigned integer literal is taken.
    for (const char* port : {"\"4840\"", "-1", "4840.0", "4.84e3", "true"}) {
        ServerConfig sc = parsedRecord();
        EXPECT_EQ(sc.Parse(std::string(R"({"server": {"port": )") + port + "}}"), "") << port;
        EXPECT_EQ(sc.uaConfig.portNumber, 4841) << port;
    }
    ServerConfig sc;
    // 65535 is the highest port the server accepts, and an empty hostName is not refused.
    EXPECT_EQ(sc.Parse(R"({"server": {"port": 65535, "hostName": ""}})"), "");
    EXPECT_EQ(sc.uaConfig.portNumber, 65535);
}

TEST(ConfigReader, ServerSettingsAreTaken)
{
    ServerConfig sc = parsedRecord();
    EXPECT_EQ(sc.uaConfig.portNumber, 4841);
    EXPECT_EQ(sc.uaConfig.hostName, "gw");
    EXPECT_EQ(sc.uaConfig.path, "ua");
    EXPECT_TRUE(sc.uaConfig.acceptAnyCertificate);
    EXPECT_TRUE(sc.uaConfig.enableNoneSecureEndpoint);
    EXPECT_EQ(sc.uaConfig.receiveBufferSize, 8192u);
    EXPECT_EQ(sc.uaConfig.sendBufferSize, 9000u);
    // Neither id nor name appears in the text, yet both read "Modbus"; they do not come from the
    // server object.
    EXPECT_EQ(sc.uaConfig.id, "Modbus");
    EXPECT_EQ(sc.uaConfig.name, "Modbus");
}

// Expected values for one device, in the order expectSettings compares them. The const char*
// members compare by content against the std::string members through EXPECT_EQ.
struct DeviceSettings {
    std::uint16_t unitId;
    const char* name;
    const char* browseName;
    const char* description;
    const char* type;
    const char* mode;
    const char* hostName;
    std::uint16_t portNumber;
    const char* serialDeviceName;
    int serialBaud;
    char serialParity;
    int serialDataBits;
    int serialStopBits;
};

void expectSettings(const ModbusDeviceConfig& d, const DeviceSettings& e)
{
    EXPECT_EQ(d.unitId, e.unitId);
    EXPECT_EQ(d.name, e.name);
    EXPECT_EQ(d.browseName, e.browseName);
    EXPECT_EQ(d.description, e.description);
    EXPECT_EQ(d.type, e.type);
    EXPECT_EQ(d.mode, e.mode);
    EXPECT_EQ(d.hostName, e.hostName);
    EXPECT_EQ(d.portNumber, e.portNumber);
    EXPECT_EQ(d.serialDeviceName, e.serialDeviceName);
    EXPECT_EQ(d.serialBaud, e.serialBaud);
    EXPECT_EQ(d.serialParity, e.serialParity);
    EXPECT_EQ(d.serialDataBits, e.serialDataBits);
    EXPECT_EQ(d.serialStopBits, e.serialStopBits);
}

TEST(ConfigReader, DeviceDefaults)
{
    const ModbusDeviceConfig d = onlyDevice("{}");
    expectSettings(d, {1, "Modbus Device", "Modbus Device", "", "TCP", "RS232", "127.0.0.1", 502, "/dev/ttyS0", 9600,
                       'N', 8, 1});
    const ModbusDeviceConfig fresh;
    // Member pointers let one loop check all four register groups. Comparing with a fresh
    // ModbusDeviceConfig keeps the check true whatever the group defaults are; with no group in
    // the text each has no variables.
    for (auto group : {&ModbusDeviceConfig::inputCoils, &ModbusDeviceConfig::outputCoils,
                       &ModbusDeviceConfig::inputRegisters, &ModbusDeviceConfig::outputRegisters}) {
        EXPECT_EQ((d.*group).type, (fresh.*group).type);
        EXPECT_EQ((d.*group).name, (fresh.*group).name);
        EXPECT_EQ((d.*group).browseName, (fresh.*group).browseName);
        EXPECT_TRUE((d.*group).variables.empty());
    }
}

TEST(ConfigReader, DeviceSettingsAreTaken)
{
    // Several keys differ from their members: "port" fills portNumber, "serialMode" fills mode and
    // "serialBaudRate" fills serialBaud. The one-letter parity string "O" becomes the char 'O'.
    const ModbusDeviceConfig d = onlyDevice(R"({"unitId": 17, "name": "Boiler", "browseName": "boiler",
        "description": "hall 2", "type": "RTU", "serialMode": "RS485", "hostName": "10.0.0.5", "port": 1502,
        "serialDeviceName": "/dev/ttyUSB0", "serialBaudRate": 19200, "serialParity": "O",
        "serialDataBits": 7, "serialStopBits": 2})");
    expectSettings(d, {17, "Boiler", "boiler", "hall 2", "RTU", "RS485", "10.0.0.5", 1502, "/dev/ttyUSB0", 19200,
                       'O', 7, 2});
}

TEST(ConfigReader, DeviceNumbersAtTheirLimitsAreTaken)
{
    // 255 is accepted as the unit id because a device without a type is TCP. Data bits 9 and baud
    // 0 pass without any range check.
    const ModbusDeviceConfig d = onlyDevice(R"({"unitId": 255, "port": 65535, "serialDataBits": 9,
                                                "serialBaudRate": 0})");
    EXPECT_EQ(d.unitId, 255);
    EXPECT_EQ(d.portNumber, 65535);
    EXPECT_EQ(d.serialDataBits, 9);
    EXPECT_EQ(d.serialBaud, 0);
    EXPECT_EQ(onlyDevice(R"({"unitId": 0, "port": 1})").unitId, 0);
    // Connecting makes a port of 0 the Modbus port, 502; files have long relied on it.
    EXPECT_EQ(onlyDevice(R"({"port": 0})").portNumber, 0);
    // For an RTU device 247 is the top unit id; 255 is refused there, as the next test shows.
    EXPECT_EQ(onlyDevice(R"({"unitId": 247, "type": "RTU"})").unitId, 247);
}

// Values that no peer could use are refused with the reader's error, instead of being wrapped
// into another value or failing every connection later. A bad device is dropped with the devices
// after it; what came before stays.
TEST(ConfigReader, ValuesOutsideWhatThePeersAcceptAreRefused)
{
    // Each case pairs a text fragment with the message expected inside the "[...]" of the refusal.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {R"("server": {"port": 87947})", "server: port 87947 is outside 1 to 65535"},
        {R"("server": {"port": 0})", "server: port 0 is outside 1 to 65535"},
        {R"("server": {"receiveBufferSize": 100})", "server: receiveBufferSize 100 is below 8192 bytes"},
        {R"("server": {"sendBufferSize": 8191})", "server: sendBufferSize 8191 is below 8192 bytes"},
        {R"("modbus": {"devices": [{"name": "A"}, {"name": "B", "unitId": 300}, {"name": "C", "unitId": 3}]})",
         "device 2 \"B\": unit id 300 is outside 0 to 247 and 255 of a TCP device"},
        {R"("modbus": {"devices": [{"name": "A"}, {"name": "B", "unitId": 65537}]})",
         "device 2 \"B\": unit id 65537 is outside 0 to 247 and 255 of a TCP device"},
        {R"("modbus": {"devices": [{"name": "A"}, {"name": "B", "unitId": 248}]})",
         "device 2 \"B\": unit id 248 is outside 0 to 247 and 255 of a TCP device"},
        {R"("modbus": {"devices": [{"name": "A"}, {"name": "B", "unitId": 255, "type": "RTU"}]})",
         "device 2 \"B\": unit id 255 is outside 0 to 247 of a serial device"},
        {R"("modbus": {"devices": [{"name": "A"}, {"name": "B", "unitId": 2, "port": 70000}]})",
         "device 2 \"B\": port 70000 is outside 0 to 65535"},
        {R"("modbus": {"devices": [{"name": "A"}, {"name": "B", "hostName": "10.0.0.2", "unitId": 1}]})",
         "device 2 \"B\": unit id 1 is the unit id of device 1 \"A\" already"},
    };
    // Every case starts from a fresh record. The refusal wraps the case message as "Failed to
    // parse configuration settings, error: [...]", and stderr gets "ServerConfig: " plus the same
    // text.
    for (const auto& c : cases) {
        ServerConfig sc;
        testing::internal::CaptureStderr();
        const std::string result = sc.Parse(std::string("{") + c.text + "}");
        const std::string expected = std::string("Failed to parse configuration settings, error: [") + c.message + "]";
        EXPECT_EQ(result, expected) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "ServerConfig: " + expected + "\n");
        // Even when the bad value is in the server object, no server value is applied: port 87947
        // leaves 4840 and a buffer of 100 leaves 1048576. The text is stored only on success, so
        // configurationJsonString stays empty.
        EXPECT_EQ(sc.uaConfig.portNumber, 4840) << c.text;
        EXPECT_EQ(sc.uaConfig.receiveBufferSize, 1048576u) << c.text;
        EXPECT_EQ(sc.uaConfig.sendBufferSize, 1048576u) << c.text;
        EXPECT_EQ(sc.configurationJsonString, "") << c.text;
        // In the device cases, device A before the bad one is kept while B and anything after it
        // are dropped. In the first case, C with valid unit id 3 is dropped too. Unit id 65537 is
        // reported as written; as a 16-bit value it would have become 1.
        if (std::string(c.text).find("devices") != std::string::npos) {
            // In the last case B sets no unit id and so takes the default 1, which A already
            // holds. A different hostName does not set the two apart.
            ASSERT_EQ(sc.modbusConfig.devices.size(), 1u) << c.text;
            EXPECT_EQ(sc.modbusConfig.devices[0].name, "A");
        }
    }
}

// 0 and 1 give 1, and 2 and 5 give 2. 3000000000, -2 and the string "2" also give 1, the default.
TEST(ConfigReader, StopBitsAreClamped)
{
    const struct {
        const char* value;
        int expected;
    } cases[] = {{"0", 1}, {"1", 1}, {"2", 2}, {"5", 2}, {"3000000000", 1}, {"-2", 1}, {"\"2\"", 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(onlyDevice(std::string(R"({"serialStopBits": )") + c.value + "}").serialStopBits, c.expected)
            << c.value;
    }
}

TEST(ConfigReader, Parity)
{
    const struct {
        const char* value;
        char expected;
    } cases[] = {{"\"O\"", 'O'}, {"\"o\"", 'O'}, {"\"E\"", 'E'}, {"\"e\"", 'E'}, {"\"N\"", 'N'},
                 {"\"Even\"", 'N'}, {"\"\"", 'N'}, {"\" E\"", 'N'}, {"69", 'N'}, {"\"E\\u0000x\"", 'E'}};
    for (const auto& c : cases) {
        EXPECT_EQ(onlyDevice(std::string(R"({"serialParity": )") + c.value + "}").serialParity, c.expected)
            << c.value;
    }
}

// A non-empty string browseName wins. Otherwise a non-empty name is used, and otherwise the unit
// id in decimal, so 12 gives "12". A browseName of another kind, like 5, counts as absent.
TEST(ConfigReader, BrowseNameFallsBackToNameThenUnitId)
{
    EXPECT_EQ(onlyDevice(R"({"name": "Pump"})").browseName, "Pump");
    EXPECT_EQ(onlyDevice(R"({"name": "Pump", "browseName": ""})").browseName, "Pump");
    EXPECT_EQ(onlyDevice(R"({"name": "", "unitId": 12})").browseName, "12");
    EXPECT_EQ(onlyDevice(R"({"name": "", "unitId": 12, "browseName": 5})").browseName, "12");
    EXPECT_EQ(onlyDevice(R"({"name": "", "unitId": 12, "browseName": "b"})").browseName, "b");
}

// At every level the first of two equal keys is read: port 1 within the first server object, the
// first server object over the second (port 3) and name "a" over "b".
TEST(ConfigReader, FirstOfTwoEqualKeysCounts)
{
    ServerConfig sc;
    EXPECT_EQ(sc.Parse(R"({"server": {"port": 1, "port": 2}, "server": {"port": 3},
                          "modbus": {"devices": [{"name": "a", "name": "b"}]}})"),
              "");
    EXPECT_EQ(sc.uaConfig.portNumber, 1);
    ASSERT_EQ(sc.modbusConfig.devices.size(), 1u);
    EXPECT_EQ(sc.modbusConfig.devices[0].name, "a");
}

TEST(ConfigReader, EscapedNulCutsAString)
{
    const ModbusDeviceConfig d = onlyDevice(R"({"name": "ab\u0000cd", "description": "\u0000"})");
    EXPECT_EQ(d.name, "ab");
    EXPECT_EQ(d.description, "");
}

TEST(ConfigReader, Utf8AndEscapesAreKept)
{
    const ModbusDeviceConfig d = onlyDevice(R"({"name": "K\u00fchler \"A\"\t/\\", "description": "Kühler"})");
    EXPECT_EQ(d.name, "K\xC3\xBChler \"A\"\t/\\");
    EXPECT_EQ(d.description, "K\xC3\xBChler");
}

TEST(ConfigReader, DevicesThatAreNoObjectsAreSkipped)
{
    ServerConfig sc;
    // Entries that are not objects are skipped without error. The two objects keep their order,
    // with unit ids 2 and 3.
    EXPECT_EQ(sc.Parse(R"({"modbus": {"devices": [1, "x", {"unitId": 2, "name": "B"}, [], null, {"unitId": 3}]}})"),
              "");
    ASSERT_EQ(sc.modbusConfig.devices.size(), 2u);
    EXPECT_EQ(sc.modbusConfig.devices[0].unitId, 2);
    EXPECT_EQ(sc.modbusConfig.devices[1].unitId, 3);
}

TEST(ConfigReader, ModbusOrDevicesOfAnotherKindAddNothing)
{
    // modbus must be an object and devices must be an array inside it. A devices key at the root
    // is not read.
    for (const char* text : {R"({"modbus": []})", R"({"modbus": {"devices": {}}})", R"({"modbus": {}})",
                             R"({"modbus": {"devices": "x"}})", R"({"devices": [{}]})"}) {
        ServerConfig sc;
        EXPECT_EQ(sc.Parse(text), "") << text;
        EXPECT_TRUE(sc.modbusConfig.devices.empty()) << text;
    }
}

TEST(ConfigReader, SecondTextAppendsDevicesAndKeepsServerValues)
{
    // A second Parse appends its devices after those already held. Its server object sets
    // hostName, clears the switches and leaves port and path.
    ServerConfig sc = parsedRecord();
    EXPECT_EQ(sc.Parse(R"({"server": {"hostName": "other"}, "modbus": {"devices": [{"name": "second"}]}})"), "");
    EXPECT_EQ(sc.uaConfig.portNumber, 4841);
    EXPECT_EQ(sc.uaConfig.hostName, "other");
    EXPECT_EQ(sc.uaConfig.path, "ua");
    EXPECT_FALSE(sc.uaConfig.acceptAnyCertificate);
    ASSERT_EQ(sc.modbusConfig.devices.size(), 2u);
    EXPECT_EQ(sc.modbusConfig.devices[0].name, "first");
    EXPECT_EQ(sc.modbusConfig.devices[1].name, "second");

    // A third text with no server object keeps enableNoneSecureEndpoint false from the second
    // parse. Its empty device list adds nothing.
    EXPECT_EQ(sc.Parse(R"({"modbus": {"devices": []}})"), "");
    EXPECT_TRUE(sc.uaConfig.enableNoneSecureEndpoint == false);
    EXPECT_EQ(sc.modbusConfig.devices.size(), 2u);
}

TEST(ConfigReader, ServerSwitchesSurviveATextWithoutServer)
{
    ServerConfig sc = parsedRecord();
    // With no server key at all, the switches keep true; only a present server object resets them.
    EXPECT_EQ(sc.Parse(R"({"modbus": {"devices": []}})"), "");
    EXPECT_TRUE(sc.uaConfig.acceptAnyCertificate);
    EXPECT_TRUE(sc.uaConfig.enableNoneSecureEndpoint);
}

TEST(ConfigReader, DataTypeNames)
{
    const struct {
        const char* value;
        int expected;
    } cases[] = {
        {"\"Boolean\"", 1},    {"\"BOOL\"", 1},         {"\"bool\"", 1},       {"\"Int16\"", 4},  {"\"UInt16\"", 5},
        {"\"uint16\"", 5},     {"\"UINT16\"", 5},       {"\"Int32\"", 6},      {"\"UInt32\"", 7}, {"\"Int64\"", 8},
        {"\"UInt64\"", 9},     {"\"Float\"", 10},       {"\"DOUBLE\"", 11},    {"\"String\"", 12},
        {"\"ByteString\"", 15}, {"\"int8\"", 4},        {"\"Invalid\"", 4},    {"\" Float\"", 4}, {"\"\"", 4},
        {"11", 11},            {"261", 4},              {"3", 3},              {"0", 0},          {"-5", 4},
        {"5.0", 4},            {"true", 4},             {"null", 4},           {"[\"Float\"]", 4},
    };
    ServerConfig sc;
    // One rapidjson Document is reused, and each Parse replaces its content. The assertion stops
    // the loop if a case text is itself malformed.
    rapidjson::Document node;
    for (const auto& c : cases) {
        node.Parse((std::string(R"({"dataType": )") + c.value + "}").c_str());
        ASSERT_FALSE(node.HasParseError()) << c.value;
        EXPECT_EQ(static_cast<int>(sc.ParseDataType(node, OpcUaType::Int16)), c.expected) << c.value;
    }
    node.Parse("{}");
    // An object without "dataType" and a root that is no object both give the fallback, here
    // Double.
    EXPECT_EQ(sc.ParseDataType(node, OpcUaType::Double), OpcUaType::Double);
    node.Parse("[]");
    EXPECT_EQ(sc.ParseDataType(node, OpcUaType::Double), OpcUaType::Double);
}

// What the address space would refuse is found where the text is read. A text of which a node
// could never be made fails every start, so the reader refuses it; a text that leaves only a part
// of a device out (and starts) is read as before, and checkNodeIds names what it leaves out.
TEST(ConfigReader, NodesTheAddressSpaceWouldRefuseAreNamedWithTheirNodeId)
{
    // A device with no fault. Placed after a faulty device, it shows that Parse accepts faults not
    // in the last device, while checkNodeIds still returns the same refusal.
    const std::string full = R"({"unitId": 9, "name": "Full", "holdingRegisters": {"variables": [{}]}})";
    const struct {
        const char* label;
        std::string devices;
        bool startFails;
        std::string message;
    } cases[] = {
        {"two devices with one name", R"({"name": "Pump"}, {"unitId": 2, "name": "Pump"})", true,
         R"(device 1 "Pump" and device 2 "Pump" both make node ns=1;s=Pump)"},
        {"two unnamed devices", R"({}, {"unitId": 2})", true,
         R"(device 1 "Modbus Device" and device 2 "Modbus Device" both make node ns=1;s=Modbus Device)"},
        {"one browse name", R"({"name": "A", "browseName": "x"}, {"unitId": 2, "name": "B", "browseName": "x"})", true,
         R"(device 1 "A" and device 2 "B" both make node ns=1;s=x)"},
        {"a device named like the device set", R"({"name": "DeviceSet"})", true,
         R"(the gateway's DeviceSet and device 1 "DeviceSet" both make node ns=1;s=DeviceSet)"},
        {"a device named like a method", R"({"name": "SetConfiguration"})", true,
         R"(device 1 "SetConfiguration" and the gateway's method SetConfiguration both make node ns=1;s=SetConfiguration)"},
        {"a browse name like a method", R"({"name": "A", "browseName": "GetConfiguration"})", true,
         R"(device 1 "A" and the gateway's method GetConfiguration both make node ns=1;s=GetConfiguration)"},
        {"a device named like a variable of an earlier one",
         R"({"name": "A", "holdingRegisters": {"variables": [{"offset": 40}]}}, {"unitId": 2, "name": "1_or00040"})", true,
         R"(device 1 "A" variable "HR1" and device 2 "1_or00040" both make node ns=1;s=1_or00040)"},
        {"two entries on one offset in the last device",
         R"({"name": "A", "holdingRegisters": {"variables": [{"name": "P", "offset": 5}, {"name": "Q", "offset": 5}]}})",
         true, R"(device 1 "A" variable "P" and device 1 "A" variable "Q" both make node ns=1;s=1_or00005)"},
        {"a data type no node takes in the last device",
         R"({"name": "A", "inputRegisters": {"variables": [{"name": "T", "offset": 3, "dataType": 13}]}})", true,
         R"(device 1 "A" variable "T" has data type 13, which no node takes (node ns=1;s=1_ir00003))"},
        {"two entries on one offset before a complete device",
         R"({"name": "A", "holdingRegisters": {"variables": [{"name": "P", "offset": 5}, {"name": "Q", "offset": 5}]}}, )" +
             full,
         false, R"(device 1 "A" variable "P" and device 1 "A" variable "Q" both make node ns=1;s=1_or00005)"},
        {"a data type no node takes before a complete device",
         R"({"name": "A", "outputCoils": {"variables": [{"name": "C", "offset": 1, "dataType": 2}]}}, )" + full, false,
         R"(device 1 "A" variable "C" has data type 2, which no node takes (node ns=1;s=1_oc00001))"},
        {"a group key that an earlier device's group has",
         R"({"unitId": 1, "name": "A", "inputCoils": {"name": "In.12"}}, {"unitId": 12, "name": "B", "inputCoils": {"name": "In"}}, )" +
             full,
         false, R"(device 1 "A" group "In.12" and device 2 "B" group "In" both make node ns=1;s=In.12)"},
    };
    // The refusal text is built as in the range test. When the start fails the text is not stored;
    // otherwise Parse succeeds and checkNodeIds reports the clash.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string text = R"({"modbus": {"devices": [)" + c.devices + "]}}";
        const std::string refusal = "Failed to parse configuration settings, error: [" + c.message + "]";
        ServerConfig sc;
        testing::internal::CaptureStderr();
        const std::string result = sc.Parse(text);
        // Reading the capture ends it, so refusal lines do not reach the test output; the captured
        // text itself is not checked here.
        testing::internal::GetCapturedStderr();
        if (c.startFails) {
            EXPECT_EQ(result, refusal);
            EXPECT_EQ(sc.configurationJsonString, "");
        } else {
            EXPECT_EQ(result, "");
            EXPECT_EQ(sc.checkNodeIds(), refusal);
        }
    }
}

TEST(ConfigReader, NodeIdsOfDistinctDevicesGroupsAndVariablesPass)
{
    ServerConfig sc;
    // Equal variable names such as HR1 and names with brackets or shaped like variable keys pass.
    // Only equal node ids are refused.
    ASSERT_EQ(sc.Parse(R"({"modbus": {"devices": [
        {"unitId": 1, "name": "A", "holdingRegisters": {"variables": [{"number": 3}, {"offset": 3, "name": "HR1"}]},
         "inputRegisters": {"variables": [{"number": 3}]}},
        {"unitId": 2, "name": "B [unitId]", "holdingRegisters": {"variables": [{"number": 3}]}},
        {"unitId": 3, "name": "1_or00099"},
        {"unitId": 4, "name": "D", "holdingRegisters": {"variables": [{"number": 100}]}}]}})"),
              "");
    EXPECT_EQ(sc.checkNodeIds(), "");
}

// The reader reads a value of another kind as absent and passes over a key spelt in another case;
// each such key is named where it stands, so that a file can warn of it and an upload be refused.
TEST(ConfigReader, KeysReadAsAbsentAreNamedWhereTheyStand)
{
    // Each case lists the messages keysReadAsAbsent must return, in order.
    const struct {
        const char* label;
        std::string text;
        std::vector<std::string> found;
    } cases[] = {
        {"a port with a fraction", R"({"server": {"port": 48112.0}})",
         {R"(server: "port" holds a number with a fraction or an exponent, not an unsigned integer)"}},
        {"a root key in another case", R"({"Server": {"port": 48112}})",
         {R"(the root object: "Server" differs from "server" only in case)"}},
        {"server values of every other kind",
         R"({"server": {"port": "48112", "hostName": 5, "acceptAnyCertificate": "false",
                        "enableNoneSecureEndpoint": null, "receiveBufferSize": -1, "sendBufferSize": 4294967296,
                        "endpointUrlPath": ["ua"]}})",
         {R"(server: "port" holds a string, not an unsigned integer)",
          R"(server: "hostName" holds an unsigned integer, not a string)",
          R"(server: "acceptAnyCertificate" holds a string, not a boolean)",
          R"(server: "enableNoneSecureEndpoint" holds null, not a boolean)",
          R"(server: "receiveBufferSize" holds a negative number, not an unsigned integer)",
          R"(server: "sendBufferSize" holds a number above 4294967295, not an unsigned integer)",
          R"(server: "endpointUrlPath" holds an array, not a string)"}},
        {"modbus, devices, groups and entries",
         R"({"modbus": {"Devices": [], "devices": [7, {"name": "Pump", "Port": 502, "unitId": 1.5,
             "holdingRegisters": {"variables": [{}, {"swapBytes": 1, "dataType": true}], "Name": "x"},
             "inputCoils": [{"name": "c"}]}]}})",
         {R"(modbus: "Devices" differs from "devices" only in case)",
          R"(device 1 "Pump": "unitId" holds a number with a fraction or an exponent, not an unsigned integer)",
          R"(device 1 "Pump": "inputCoils" holds an array, not an object)",
          R"(device 1 "Pump": "Port" differs from "port" only in case)",
          R"(device 1 "Pump" holdingRegisters: "Name" differs from "name" only in case)",
          R"(device 1 "Pump" holdingRegisters entry 2: "dataType" holds a boolean, not a data type name or number)",
          R"(device 1 "Pump" holdingRegisters entry 2: "swapBytes" holds an unsigned integer, not a boolean)"}},
        {"only the first of two equal keys is read", R"({"server": {"port": 4840, "port": "x"}})", {}},
        {"keys the reader does not list", R"({"comment": 1, "server": {"arrayLength": "x", "PORTS": 1}})", {}},
        {"no JSON object", "[1, 2]", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ServerConfig::keysReadAsAbsent(c.text), c.found);
        // checkKeys refuses exactly when keysReadAsAbsent names something.
        EXPECT_EQ(ServerConfig::checkKeys(c.text).empty(), c.found.empty());
    }
    // An upload is refused with the first, and a count of the others.
    EXPECT_EQ(ServerConfig::checkKeys(cases[0].text),
              "Failed to parse configuration settings, error: [" + cases[0].found.front() + "]");
    // Seven keys are named, so the refusal carries the first and counts 6 more.
    EXPECT_EQ(ServerConfig::checkKeys(cases[2].text), "Failed to parse configuration settings, error: [" +
                                                          cases[2].found.front() +
                                                          "; and 6 more keys the reader would pass over]");
    // The reader itself stays lenient: the text is read, the port as absent.
    ServerConfig sc;
    // "Server" is passed over and 48112.0 is read as absent, so the port keeps the fresh 4840.
    EXPECT_EQ(sc.Parse(R"({"Server": {"port": 48112}, "server": {"port": 48112.0}})"), "");
    EXPECT_EQ(sc.uaConfig.portNumber, 4840);
}

// A value its member cannot hold is read as absent and named, never wrapped into another value;
// the ports and the unit id keep their own refusals.
TEST(ConfigReader, ValuesBeyondTheirMembersAreReadAsAbsent)
{
    // For each single holding-register entry: the variable count Parse yields, the first offset,
    // and the message keysReadAsAbsent gives.
    const struct {
        const char* label;
        std::string entry;
        std::size_t variables;
        std::uint16_t firstOffset;
        std::string found;  // empty when the value fits
    } cases[] = {
        {"number 65535 fits", R"({"number": 65535})", 65535, 0, ""},
        {"number 65536", R"({"number": 65536})", 1, 0, R"("number" holds 65536, above 65535)"},
        {"number 65537", R"({"number": 65537})", 1, 0, R"("number" holds 65537, above 65535)"},
        {"offset 65536", R"({"offset": 65536})", 1, 0, R"("offset" holds 65536, above 65535)"},
        {"offset 65535 fits", R"({"offset": 65535})", 1, 65535, ""},
        {"length 32768", R"({"dataType": "String", "length": 32768})", 1, 0, R"("length" holds 32768, above 32767)"},
        // 268 would be a String by its low byte.
        {"data type 268", R"({"dataType": 268})", 1, 0, R"("dataType" holds 268, above 255)"},
    };
    // Holding registers land in outputRegisters. "number" 65535 yields 65535 variables, while
    // 65536 is read as absent and yields one. Offset 65536 falls back to 0, and every length stays
    // 2, including a String whose length 32768 passes 32767.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string text =
            R"({"modbus": {"devices": [{"holdingRegisters": {"variables": [)" + c.entry + "]}}]}}";
        ServerConfig sc;
        ASSERT_EQ(sc.Parse(text), "");
        const auto& variables = sc.modbusConfig.devices.at(0).outputRegisters.variables;
        ASSERT_EQ(variables.size(), c.variables);
        EXPECT_EQ(variables.front().offset, c.firstOffset);
        EXPECT_EQ(variables.front().length, 2);
        const std::vector<std::string> found = ServerConfig::keysReadAsAbsent(text);
        EXPECT_EQ(found, c.found.empty() ? std::vector<std::string>()
                                         : std::vector<std::string>{R"(device 1 "Modbus Device" holdingRegisters entry 1: )" +
                                                                    c.found});
    }
    // 4294967295 and 2147483648 both exceed the int maximum 2147483647. They are read as absent,
    // giving the defaults 9600 and 8, and are named with the device.
    const std::string serial = R"({"modbus": {"devices": [{"type": "RTU", "serialBaudRate": 4294967295,
        "serialDataBits": 2147483648}]}})";
    ServerConfig sc;
    ASSERT_EQ(sc.Parse(serial), "");
    EXPECT_EQ(sc.modbusConfig.devices.at(0).serialBaud, 9600);
    EXPECT_EQ(sc.modbusConfig.devices.at(0).serialDataBits, 8);
    EXPECT_EQ(ServerConfig::keysReadAsAbsent(serial),
              (std::vector<std::string>{R"(device 1 "Modbus Device": "serialBaudRate" holds 4294967295, above 2147483647)",
                                        R"(device 1 "Modbus Device": "serialDataBits" holds 2147483648, above 2147483647)"}));
    ServerConfig unit;
    // The same 65537 given as a unit id is refused outright rather than read as absent.
    EXPECT_EQ(unit.Parse(R"({"modbus": {"devices": [{"unitId": 65537}]}})"),
              "Failed to parse configuration settings, error: [device 1 \"Modbus Device\": unit id 65537 is outside 0 to 247 "
              "and 255 of a TCP device]");
}

// A device that names no type is a TCP device and gets its variables like any other.
// A type that names no way to reach the device (another kind, a text other than TCP or RTU) is read
// as absent and named, so that an upload holding one is refused instead of serving a device that is
// never connected.
TEST(ConfigReader, ADeviceWithoutTypeIsATcpDeviceWithItsVariables)
{
    // Only "TCP" and "RTU" written exactly are taken. Any other type, including "tcp" or a number,
    // leaves TCP and is named.
    const struct {
        const char* label;
        std::string members;
        std::string type;
        std::string found;  // empty when the type is read as written
    } cases[] = {
        {"no type", "", "TCP", ""},
        {"a type of another kind", R"("type": 1, )", "TCP", R"("type" holds an unsigned integer, not "TCP" or "RTU")"},
        {"a type in other case", R"("type": "tcp", )", "TCP", R"("type" holds "tcp", not "TCP" or "RTU")"},
        {"a type of another name", R"("type": "Modbus TCP", )", "TCP",
         R"("type" holds "Modbus TCP", not "TCP" or "RTU")"},
        {"TCP", R"("type": "TCP", )", "TCP", ""},
        {"RTU", R"("type": "RTU", )", "RTU", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ServerConfig sc;
        const std::string text = R"({"modbus": {"devices": [{)" + c.members +
                                 R"("unitId": 3, "name": "P", "holdingRegisters": {"variables": [{"number": 2}]},
                               "inputCoils": {"variables": [{}]}}]}})";
        // Every case parses. "number": 2 gives two holding registers, the second named HR2 and
        // carrying the device's unit id 3, and an empty coil entry gives one input coil.
        ASSERT_EQ(sc.Parse(text), "");
        EXPECT_EQ(ServerConfig::keysReadAsAbsent(text),
                  c.found.empty() ? std::vector<std::string>() : std::vector<std::string>{R"(device 1 "P": )" + c.found});
        const ModbusDeviceConfig& device = sc.modbusConfig.devices.at(0);
        EXPECT_EQ(device.type, c.type);
        ASSERT_EQ(device.outputRegisters.variables.size(), 2u);
        EXPECT_EQ(device.outputRegisters.variables[1].name, "HR2");
        EXPECT_EQ(device.outputRegisters.variables[1].unitId, 3);
        EXPECT_EQ(device.inputCoils.variables.size(), 1u);
    }
}

// What the configuration writer renders is read in full.
TEST(ConfigReader, TheWritersTextHoldsNoKeyReadAsAbsent)
{
    ServerConfig sc = parsedRecord();
    // Adds an RTU device with a String and a swapped Float register after the device from
    // parsedRecord, so the written text holds server values, a TCP and an RTU device, and
    // variables with those settings.
    ASSERT_EQ(sc.Parse(R"({"modbus": {"devices": [{"unitId": 2, "type": "RTU", "holdingRegisters": {"variables": [
        {"dataType": "String", "length": 6}, {"dataType": "Float", "swapWords": true}]}}]}})"),
              "");
    // Clearing the stored text makes sure the checks below read what Serialize writes into
    // configurationJsonString, not the text given to Parse.
    sc.configurationJsonString.clear();
    ASSERT_EQ(sc.Serialize(), "");
    EXPECT_EQ(ServerConfig::keysReadAsAbsent(sc.configurationJsonString), std::vector<std::string>());
    EXPECT_EQ(ServerConfig::checkKeys(sc.configurationJsonString), "");
}
