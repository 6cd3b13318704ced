// Bad input from outside, against the gateway executable: oversized and deeply nested uploads,
// wrong method arguments, a client certificate of garbage bytes, a configuration file replaced by
// a folder, a configuration file that may not be written and a full disk while an upload is saved.
// Each gets a clear status or message, and the running server and the configuration file lose
// nothing.

#include "Command.h"
#include "FormatError.h"
#include "RawPeer.h"
#include "RvxProcess.h"
#include "SanitizerSlowdown.h"
#include "rvx/Utils.h"
#include "rvx/open62541-Server.h"
#include "support/ModbusTestServer.h"

#include <mbedtls/sha1.h>
#include <open62541/client_subscriptions.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

using namespace rvxtest;

namespace {

// After refused uploads: the same life serves the same configuration, the file holds it, and the
// memory is about what it was.
void expectServingAsBefore(Gateway& gateway, long residentKiBBefore)
{
    EXPECT_EQ(gateway.process.waitForExit(milliseconds(0)), -1) << "the gateway runs on";
    EXPECT_EQ(countOccurrences(gateway.process.standardOutput(), stopped), 0u);
    gateway.expectConfiguration(gateway.configuration);
    EXPECT_EQ(readTestFile(gateway.process.configPath()), gateway.configuration);
#ifndef RVX_SANITIZED
    EXPECT_LT(gateway.process.residentKiB(), residentKiBBefore + 16 * 1024) << "before " << residentKiBBefore << " kB";
#endif
}

std::string deviceConfiguration(int port, std::uint16_t modbusPort, const std::string& groups)
{
    return R"({"server": {"port": )" + std::to_string(port) +
           R"(, "enableNoneSecureEndpoint": true}, "modbus": {"devices": [{"unitId": 1, "hostName": "127.0.0.1", "port": )" +
           std::to_string(modbusPort) + ", " + groups + "}]}}";
}


// Four groups of 65,535 variables each.
std::string fullGroups()
{
    const std::string series = R"({"variables": [{"name": "V", "number": 65535}]})";
    return R"("inputCoils": )" + series + R"(, "outputCoils": )" + series + R"(, "inputRegisters": )" + series +
           R"(, "holdingRegisters": )" + series;
}

std::string configurationWithComment(int port, size_t commentSize)
{
    return "// " + std::string(commentSize, 'x') + "\n" + configText(port, true) + "\n";
}

}  // namespace

TEST(BadInput, UploadOfFourMegabytesIsTakenWholeAndSavedByteForByte)
{
    Gateway gateway;
    gateway.start();
    const std::string uploaded = configurationWithComment(gateway.port, 4u << 20);
    gateway.uploadAndWaitForTheNextLife(uploaded);
    EXPECT_TRUE(waitForFileContent(gateway.process.configPath(), uploaded, seconds(30) * sanitizerSlowdown));
    gateway.expectConfiguration(uploaded);
    gateway.stop();
}

// However small the chunks a client sends in, they carry a message up to the limit.
TEST(BadInput, UploadJustBelowTheMessageLimitInTheSmallestChunksIsTaken)
{
    Gateway gateway;
    UA_Client_getConfig(gateway.client.get())->localConnectionConfig.sendBufferSize = 8192;
    gateway.start();
    const std::string uploaded = configurationWithComment(gateway.port, (8u << 20) - (64u << 10));
    gateway.uploadAndWaitForTheNextLife(uploaded);
    EXPECT_TRUE(waitForFileContent(gateway.process.configPath(), uploaded, seconds(30) * sanitizerSlowdown));
    gateway.stop();
}

// A request beyond the message limit never reaches the method; the server runs on as it was.
TEST(BadInput, UploadsBeyondTheMessageLimitAreRefusedAndChangeNothing)
{
    Gateway gateway;
    gateway.start();
    for (size_t size : {16u << 20, 50u << 20}) {
        // The stack closes the channel that carried it, which the client reports.
        std::string result;
        const UA_StatusCode status =
            gateway.client.setConfiguration(configurationWithComment(gateway.port, size), result);
        EXPECT_NE(status, UA_STATUSCODE_GOOD) << size << " bytes";
        gateway.client.disconnect();
        ASSERT_EQ(gateway.client.connect(gateway.port), UA_STATUSCODE_GOOD);
        gateway.expectConfiguration(gateway.configuration);
    }
    EXPECT_EQ(readTestFile(gateway.process.configPath()), gateway.configuration);
    gateway.expectOnlyALaterUploadEndsTheLife();
    gateway.stop();
}

TEST(BadInput, SeriesOf65535VariablesInEveryGroupStartAndAnswerReads)
{
#ifdef RVX_SANITIZED
    GTEST_SKIP() << "262,140 variables take gigabytes under the sanitizers";
#endif
    auto device = modbustest::ModbusTestServer::startTcp();
    device->setHoldingRegisters(7, {777});
    Gateway gateway;
    gateway.start();
    const long fresh = gateway.process.residentKiB();
    const std::string uploaded = deviceConfiguration(gateway.port, device->port(), fullGroups());
    gateway.uploadAndWaitForTheNextLife(uploaded, seconds(180));
    EXPECT_EQ(readOnceConnected(gateway.client.get(), "1_or00007"), UA_STATUSCODE_GOOD);
    EXPECT_EQ(readOnceConnected(gateway.client.get(), "1_ic00003"), UA_STATUSCODE_GOOD);
    // Beyond the device's map: the device's refusal, not a hang or a crash.
    EXPECT_NE(readOnceConnected(gateway.client.get(), "1_ir65534"), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(waitForFileContent(gateway.process.configPath(), uploaded, seconds(30) * sanitizerSlowdown));

    // A small configuration in its place gives the memory back, from its own start on.
    const long large = gateway.process.residentKiB();
    gateway.uploadAndWaitForTheNextLife(gateway.configuration, seconds(180));
    const long small = gateway.process.residentKiB();
    EXPECT_LT(small, fresh + 32 * 1024) << "fresh " << fresh << " kB, with 262,140 variables " << large
                                        << " kB, after the small configuration " << small << " kB";
    gateway.stop();
}

TEST(BadInput, ExpansionBombsAreRefusedAtOnceAndTheServerGoesOnAsItWas)
{
    Gateway gateway;
    gateway.start();
    const long before = gateway.process.residentKiB();

    // 2,621,400 variables from 2 KB of text.
    std::string devices;
    for (int unit = 1; unit <= 10; ++unit) {
        devices += (unit > 1 ? ", " : "") + std::string(R"({"unitId": )") + std::to_string(unit) + ", " +
                   fullGroups() + "}";
    }
    std::string hundredIndexes;
    for (int i = 0; i < 100; ++i)
        hundredIndexes += "[index]";
    const struct {
        std::string text;
        std::string message;
    } bombs[] = {
        {R"({"modbus": {"devices": [)" + devices + "]}}", "the configuration expands to 2621400 variables, more than"},
        {R"({"modbus": {"devices": [{"holdingRegisters": {"variables": [{"number": 65535, "indexFormat": "{:255}", "name": ")" +
             hundredIndexes + R"("}]}}]}})",
         R"(device 1 "Modbus Device" holdingRegisters entry 1: its names may be longer than 512 bytes)"},
    };
    for (const auto& bomb : bombs) {
        std::string result;
        const auto sent = Clock::now();
        ASSERT_EQ(gateway.client.setConfiguration(bomb.text, result), UA_STATUSCODE_GOOD);
        EXPECT_LT(Clock::now() - sent, seconds(10) * sanitizerSlowdown);
        EXPECT_EQ(result.rfind("Failed to parse configuration settings, error: [" + bomb.message, 0), 0u) << result;
    }
    expectServingAsBefore(gateway, before);
    gateway.stop();
}

namespace {

struct RefusedText {
    std::string label;
    std::string text;
    std::string message;
};

std::string holdingEntry(const std::string& entry)
{
    return R"({"server": {"port": 4999}, "modbus": {"devices": [{"holdingRegisters": {"variables": [)" + entry +
           "]}}]}}";
}

// Formats whose fill is "}", or a character of several bytes that holds "}": fmt writes the fill as
// often as the width asks, so each would make names of gigabytes or of more than 512 bytes. fmt 10
// takes no "}" for a fill: it refuses those formats itself, at the lone "}" that follows.
std::vector<RefusedText> nameBombs()
{
    const std::string where = R"(device 1 "Modbus Device" holdingRegisters entry 1: )";
    const auto closingBraceFill = [](const std::string& format, const std::string& messageWhenTaken) {
        return fmtTakesClosingBraceFill() ? messageWhenTaken : fmtRejection(format);
    };
    return {
        {"fill } in the index format", holdingEntry(R"({"indexFormat": "{:}>2000000000}"})"),
         closingBraceFill("{:}>2000000000}", "number is too big")},
        {"fill } in the offset format", holdingEntry(R"({"offsetFormat": "{:}>2000000000}", "name": "x[offset]"})"),
         closingBraceFill("{:}>2000000000}", "number is too big")},
        {"two-byte fill holding }", holdingEntry(std::string(R"({"number": 65535, "indexFormat": "{:)") + "\xC3" +
                                                 R"(}>2000000000}"})"),
         "number is too big"},
        {"three-byte fill holding } in the offset format",
         holdingEntry(std::string(R"({"offsetFormat": "{:)") + "\xE2" + R"(}>>255}", "name": "[offset]"})"),
         where + "offsetFormat may make more than 512 bytes of a number"},
        {"fill } three times in a name",
         holdingEntry(R"({"number": 65535, "indexFormat": "{:}>200}", "name": "[index][index][index]"})"),
         closingBraceFill("{:}>200}", where + "its names may be longer than 512 bytes")},
    };
}

}  // namespace

TEST(BadInput, NameBombsAreRefusedAtOnceAsUploadAndAsFile)
{
    Gateway gateway;
    gateway.start();
    const long before = gateway.process.residentKiB();
    for (const RefusedText& bomb : nameBombs()) {
        SCOPED_TRACE(bomb.label);
        std::string result;
        const auto sent = Clock::now();
        ASSERT_EQ(gateway.client.setConfiguration(bomb.text, result), UA_STATUSCODE_GOOD);
        EXPECT_LT(Clock::now() - sent, seconds(5) * sanitizerSlowdown);
        EXPECT_EQ(result, "Failed to parse configuration settings, error: [" + bomb.message + "]");
    }
    expectServingAsBefore(gateway, before);
    gateway.stop();

    for (const RefusedText& bomb : nameBombs()) {
        SCOPED_TRACE(bomb.label);
        RvxProcess process;
        writeTestFile(process.configPath(), bomb.text);
        const auto started = Clock::now();
        process.start();
        EXPECT_EQ(process.waitForExit(seconds(10) * sanitizerSlowdown), 255);
        EXPECT_LT(Clock::now() - started, seconds(10) * sanitizerSlowdown);
        EXPECT_NE(process.standardError().find("Failed to parse configuration settings, error: [" + bomb.message + "]"),
                  std::string::npos)
            << process.standardError();
        EXPECT_EQ(readTestFile(process.configPath()), bomb.text);
    }
}

namespace {

// Texts of which the address space would refuse a node; `starts` when a file that holds it has
// always started, serving all but the rest of the device with the clash.
struct Clash {
    std::string label;
    std::string devices;
    std::string message;
    bool starts;
};

std::vector<Clash> clashes(std::uint16_t modbusPort)
{
    const std::string at = R"("hostName": "127.0.0.1", "port": )" + std::to_string(modbusPort);
    const std::string complete = R"({"unitId": 9, "name": "Complete", )" + at +
                                 R"(, "holdingRegisters": {"variables": [{"name": "Served", "offset": 7}]}})";
    return {
        {"two devices with one name", R"({"name": "Pump", )" + at + R"(}, {"unitId": 2, "name": "Pump", )" + at + "}",
         R"(device 1 "Pump" and device 2 "Pump" both make node ns=1;s=Pump)", false},
        {"two unnamed devices", "{" + at + R"(}, {"unitId": 2, )" + at + "}",
         R"(device 1 "Modbus Device" and device 2 "Modbus Device" both make node ns=1;s=Modbus Device)", false},
        {"a device named like the device set", R"({"name": "DeviceSet", )" + at + "}",
         R"(the gateway's DeviceSet and device 1 "DeviceSet" both make node ns=1;s=DeviceSet)", false},
        {"a device named like a method", R"({"name": "SetConfiguration", )" + at + "}",
         R"(device 1 "SetConfiguration" and the gateway's method SetConfiguration both make node ns=1;s=SetConfiguration)",
         false},
        {"two entries on one offset in the last device",
         R"({"name": "A", )" + at +
             R"(, "holdingRegisters": {"variables": [{"name": "P", "offset": 5}, {"name": "Q", "offset": 5}]}})",
         R"(device 1 "A" variable "P" and device 1 "A" variable "Q" both make node ns=1;s=1_or00005)", false},
        {"a data type no node takes in the last device",
         R"({"name": "A", )" + at +
             R"(, "holdingRegisters": {"variables": [{"name": "T", "offset": 3, "dataType": 3}]}})",
         R"(device 1 "A" variable "T" has data type 3, which no node takes (node ns=1;s=1_or00003))", false},
        {"two entries on one offset before a complete device",
         R"({"name": "A", )" + at +
             R"(, "holdingRegisters": {"variables": [{"name": "P", "offset": 5}, {"name": "Q", "offset": 5}]}}, )" +
             complete,
         R"(device 1 "A" variable "P" and device 1 "A" variable "Q" both make node ns=1;s=1_or00005)", true},
        {"a data type no node takes before a complete device",
         R"({"name": "A", )" + at +
             R"(, "holdingRegisters": {"variables": [{"name": "T", "offset": 3, "dataType": 3}]}}, )" + complete,
         R"(device 1 "A" variable "T" has data type 3, which no node takes (node ns=1;s=1_or00003))", true},
    };
}

std::string withDevices(int port, const std::string& devices)
{
    return R"({"server": {"port": )" + std::to_string(port) +
           R"(, "enableNoneSecureEndpoint": true}, "modbus": {"devices": [)" + devices + "]}}";
}

}  // namespace

TEST(BadInput, UploadsTheAddressSpaceWouldRefuseAreAnsweredWithTheClashAndChangeNothing)
{
    Gateway gateway;
    gateway.start();
    const long before = gateway.process.residentKiB();
    for (const Clash& clash : clashes(502)) {
        SCOPED_TRACE(clash.label);
        std::string result;
        ASSERT_EQ(gateway.client.setConfiguration(withDevices(gateway.port, clash.devices), result),
                  UA_STATUSCODE_GOOD);
        EXPECT_EQ(result, "Failed to parse configuration settings, error: [" + clash.message + "]");
    }
    expectServingAsBefore(gateway, before);
    gateway.expectOnlyALaterUploadEndsTheLife();
    gateway.stop();
}

// A file that never started ends the process at once; one that started keeps serving what it served.
TEST(BadInput, ConfigurationFilesTheAddressSpaceWouldRefuseEndWith255OrServeAsBefore)
{
    auto modbus = modbustest::ModbusTestServer::startTcp();
    modbus->setHoldingRegisters(7, {777});
    for (const Clash& clash : clashes(modbus->port())) {
        SCOPED_TRACE(clash.label);
        Gateway gateway;
        gateway.configuration = withDevices(gateway.port, clash.devices);
        if (!clash.starts) {
            writeTestFile(gateway.process.configPath(), gateway.configuration);
            gateway.process.start();
            EXPECT_EQ(gateway.process.waitForExit(seconds(20) * sanitizerSlowdown), 255);
            EXPECT_NE(gateway.process.standardError().find(
                          "Failed to load server configuration from file ./data/config.json, error: [Failed to parse "
                          "configuration settings, error: [" +
                          clash.message + "]]"),
                      std::string::npos)
                << gateway.process.standardError();
            continue;
        }
        gateway.start();
        EXPECT_EQ(readOnceConnected(gateway.client.get(), "9_or00007"), UA_STATUSCODE_GOOD);
        EXPECT_NE(gateway.process.logFile().find("refused"), std::string::npos);
        gateway.stop();
    }
}

TEST(BadInput, MemoryRunningOutWhileTheAddressSpaceIsBuiltFailsThatStartOnly)
{
#ifdef RVX_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve far more address space than the limit leaves";
#endif
    auto device = modbustest::ModbusTestServer::startTcp();
    Gateway gateway;
    gateway.configuration = deviceConfiguration(gateway.port, device->port(),
                                                R"("holdingRegisters": {"variables": [{"name": "H", "offset": 7}]})");
    device->setHoldingRegisters(7, {777});
    // Address space enough for the gateway and the check of an upload, not for the 262,140
    // variables of the upload themselves.
    gateway.process.launchThrough({"/bin/sh", "-c", "ulimit -v 500000 && exec \"$0\""});
    gateway.start();
    const std::string uploaded = deviceConfiguration(gateway.port, device->port(), fullGroups());
    // Where the memory runs out depends on the machine: in the check of the upload, in the
    // stack's answer to the call, or while the new life builds its address space.
    std::string result;
    const UA_StatusCode call = gateway.client.setConfiguration(uploaded, result);
    if (call == UA_STATUSCODE_GOOD && result == "<null>") {
        // Taken: that start fails, the text is dropped and the next life starts from the file.
        gateway.client.disconnect();
        ASSERT_TRUE(gateway.process.waitForOutput("Failed to start the server, error code = ",
                                                  seconds(180) * sanitizerSlowdown))
            << gateway.process.standardOutput().substr(0, 20000);
        ASSERT_TRUE(gateway.process.waitForOutput(started, seconds(60) * sanitizerSlowdown, 2))
            << gateway.process.standardError();
        const std::string log = gateway.process.logFile();
        EXPECT_TRUE(log.find("ModbusOpcUaServer: out of memory while") != std::string::npos ||
                    log.find("error: [std::bad_alloc]") != std::string::npos)
            << log.substr(log.size() > 5000 ? log.size() - 5000 : 0);
        ASSERT_EQ(gateway.client.connect(gateway.port), UA_STATUSCODE_GOOD);
    } else if (call == UA_STATUSCODE_GOOD) {
        EXPECT_NE(result.find("bad_alloc"), std::string::npos) << result;
    } else {
        EXPECT_EQ(call, UA_STATUSCODE_BADOUTOFMEMORY) << UA_StatusCode_name(call);
    }
    EXPECT_EQ(gateway.process.waitForExit(milliseconds(0)), -1) << gateway.process.standardError();
    gateway.expectConfiguration(gateway.configuration);
    EXPECT_EQ(readTestFile(gateway.process.configPath()), gateway.configuration);
    EXPECT_EQ(readOnceConnected(gateway.client.get(), "1_or00007"), UA_STATUSCODE_GOOD);
    gateway.stop();
}

TEST(BadInput, DeeplyNestedJsonIsRefusedOrTakenWithoutHarm)
{
    Gateway gateway;
    gateway.start();
    const int depth = 1000000;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    std::string objects;
    for (int i = 0; i < depth; ++i)
        objects += R"({"a": )";
    objects += "0" + std::string(depth, '}');
    for (const std::string& text : {nested, std::string(depth, '{'), objects.substr(0, objects.size() - 1)}) {
        std::string result;
        ASSERT_EQ(gateway.client.setConfiguration(text, result), UA_STATUSCODE_GOOD);
        EXPECT_EQ(result, "Failed to parse configuration string");
    }
    gateway.expectConfiguration(gateway.configuration);
    EXPECT_EQ(countOccurrences(gateway.process.standardOutput(), stopped), 0u);

    // A valid configuration that carries the nesting in a member the reader does not know.
    std::string uploaded = configText(gateway.port, true);
    uploaded.insert(uploaded.rfind('}'), R"(, "unknown": )" + nested);
    gateway.uploadAndWaitForTheNextLife(uploaded);
    gateway.expectConfiguration(uploaded);
    EXPECT_TRUE(waitForFileContent(gateway.process.configPath(), uploaded, seconds(10) * sanitizerSlowdown));
    gateway.stop();
}

TEST(BadInput, WrongArgumentsToEveryMethodAreRefusedAndChangeNothing)
{
    Gateway gateway;
    gateway.start();
    UA_UInt32 number = 5;
    UA_Int32 signedNumber = 5;
    UA_Double real = 1.5;
    UA_String text = UA_STRING(const_cast<char*>("{}"));
    UA_String nullText = UA_STRING_NULL;
    UA_ByteString bytes = UA_BYTESTRING(const_cast<char*>("{}"));
    UA_String texts[2] = {text, text};
    UA_UInt32 numbers[2] = {1, 2};
    auto scalar = [](void* value, int type) {
        UA_Variant variant;
        UA_Variant_setScalar(&variant, value, &UA_TYPES[type]);
        return variant;
    };
    auto array = [](void* values, size_t count, int type) {
        UA_Variant variant;
        UA_Variant_setArray(&variant, values, count, &UA_TYPES[type]);
        return variant;
    };
    UA_Variant empty;
    UA_Variant_init(&empty);

    struct Case {
        const char* method;
        std::vector<UA_Variant> inputs;
        UA_StatusCode status;
        const char* result;  // the first output as text, when the call is Good
    } cases[] = {
        {"SetConfiguration", {}, UA_STATUSCODE_BADARGUMENTSMISSING, nullptr},
        {"SetConfiguration", {scalar(&number, UA_TYPES_UINT32)}, UA_STATUSCODE_BADINVALIDARGUMENT, nullptr},
        {"SetConfiguration", {scalar(&bytes, UA_TYPES_BYTESTRING)}, UA_STATUSCODE_BADINVALIDARGUMENT, nullptr},
        {"SetConfiguration", {array(texts, 2, UA_TYPES_STRING)}, UA_STATUSCODE_BADINVALIDARGUMENT, nullptr},
        {"SetConfiguration", {empty}, UA_STATUSCODE_BADINVALIDARGUMENT, nullptr},
        {"SetConfiguration", {scalar(&text, UA_TYPES_STRING), scalar(&text, UA_TYPES_STRING)},
         UA_STATUSCODE_BADTOOMANYARGUMENTS, nullptr},
        {"SetConfiguration", {scalar(&nullText, UA_TYPES_STRING)}, UA_STATUSCODE_GOOD,
         "Failed to parse configuration string"},
        {"GetConfiguration", {scalar(&text, UA_TYPES_STRING)}, UA_STATUSCODE_BADTOOMANYARGUMENTS, nullptr},
        {"Restart", {}, UA_STATUSCODE_BADARGUMENTSMISSING, nullptr},
        {"Restart", {scalar(&text, UA_TYPES_STRING)}, UA_STATUSCODE_BADINVALIDARGUMENT, nullptr},
        {"Restart", {scalar(&signedNumber, UA_TYPES_INT32)}, UA_STATUSCODE_BADINVALIDARGUMENT, nullptr},
        {"Restart", {scalar(&real, UA_TYPES_DOUBLE)}, UA_STATUSCODE_BADINVALIDARGUMENT, nullptr},
        {"Restart", {array(numbers, 2, UA_TYPES_UINT32)}, UA_STATUSCODE_BADINVALIDARGUMENT, nullptr},
        {"Restart", {empty}, UA_STATUSCODE_BADINVALIDARGUMENT, nullptr},
        {"Restart", {scalar(&number, UA_TYPES_UINT32), scalar(&number, UA_TYPES_UINT32)},
         UA_STATUSCODE_BADTOOMANYARGUMENTS, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<UA_Variant> outputs;
        EXPECT_EQ(gateway.client.call(c.method, c.inputs, outputs), c.status)
            << c.method << " with " << c.inputs.size() << " inputs";
        if (c.result != nullptr) {
            ASSERT_EQ(outputs.size(), 1u);
            const auto* answer = static_cast<const UA_String*>(outputs[0].data);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer->data), answer->length), c.result);
        }
        for (UA_Variant& output : outputs)
            UA_Variant_clear(&output);
    }
    // No call reached a restart or a change.
    gateway.expectConfiguration(gateway.configuration);
    EXPECT_EQ(readTestFile(gateway.process.configPath()), gateway.configuration);
    gateway.expectOnlyALaterUploadEndsTheLife();
    gateway.stop();
}

namespace {

std::string thumbprintOf(const std::string& der)
{
    unsigned char digest[20];
    mbedtls_sha1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

std::string hexOf(const std::string& bytes)
{
    return HVK::Utils::toHex(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// Opens a secure channel with the Basic256Sha256 policy, offering `certificate`, and gives the
// server's answer: an error for any certificate it does not trust. The server checks the
// certificate before it decrypts anything, so noise stands for the encrypted request.
std::string offerCertificate(int port, const std::string& certificate, const std::string& thumbprint,
                             const std::string& noise)
{
    RawConnection connection(port);
    if (!connection.isConnected() || connection.greet(port, 65535).receiveBufferSize == 0)
        return "no acknowledge";
    std::string open;
    appendUInt32(open, 0);  // no secure channel yet
    appendByteString(open, "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
    appendByteString(open, certificate);
    appendByteString(open, thumbprint);
    open += noise.substr(0, 512);
    if (!connection.send(message("OPN", open)))
        return "not sent";
    return connection.receive();
}

// Self-signed certificates 1.der to count.der in a new folder, each a different one; one key signs
// them all, which keeps making them quick.
CommandResult makeCertificates(const std::string& folder, int count)
{
    return runCommand(
        "mkdir " + folder + " && cd " + folder +
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem 2>&1 && for i in $(seq 1 " +
        std::to_string(count) +
        "); do openssl req -x509 -new -key key.pem -subj /CN=rvx-peer-$i -set_serial $i -days 2 -outform DER "
        "-out $i.der 2>&1 || exit 1; done");
}

}  // namespace

TEST(BadInput, ClientCertificateOfGarbageBytesIsRefusedWithAStatus)
{
    Gateway gateway;
    gateway.start();
    const std::string own = readTestFile(gateway.process.path("data/pki/own/certs/cert-public-key.der"));
    ASSERT_FALSE(own.empty());
    std::mt19937 random(11);
    std::string noise;
    for (int i = 0; i < 1500; ++i)
        noise += static_cast<char>(random());
    const std::string garbage[] = {"", "x", noise, own.substr(0, own.size() / 2),
                                   std::string("\x30\x82\x05\xdc", 4) + noise};
    for (const std::string& certificate : garbage) {
        for (const std::string& thumbprint : {thumbprintOf(own), noise.substr(0, 20)}) {
            const std::string answer = offerCertificate(gateway.port, certificate, thumbprint, noise);
            ASSERT_GE(answer.size(), 12u) << "certificate of " << certificate.size() << " bytes: " << answer;
            EXPECT_EQ(answer.substr(0, 4), "ERRF");
            EXPECT_TRUE(UA_StatusCode_isBad(uint32At(answer, 8)))
                << UA_StatusCode_name(uint32At(answer, 8)) << ", certificate of " << certificate.size() << " bytes";
        }
    }
    EXPECT_EQ(gateway.process.waitForExit(milliseconds(0)), -1) << "the gateway runs on";
    gateway.expectConfiguration(gateway.configuration);
    gateway.stop();
}

TEST(BadInput, OnlyTheNewestHundredRejectedCertificatesAreKept)
{
    Gateway gateway;
    gateway.start();
    const std::string own = readTestFile(gateway.process.path("data/pki/own/certs/cert-public-key.der"));
    ASSERT_FALSE(own.empty());
    const int attempts = 150;
    const std::string folder = gateway.process.path("peers");
    const CommandResult made = makeCertificates(folder, attempts);
    ASSERT_EQ(made.exitStatus, 0) << made.output;

    const std::string rejected = gateway.process.path("data/pki/rejected/certs");
    const std::string otherFile = rejected + "/README.txt";
    writeTestFile(otherFile, "the operator's own note");
    const std::string noise(512, 'n');
    std::vector<std::string> certificates;
    for (int i = 1; i <= attempts; ++i) {
        certificates.push_back(readTestFile(folder + "/" + std::to_string(i) + ".der"));
        ASSERT_EQ(offerCertificate(gateway.port, certificates.back(), thumbprintOf(own), noise).substr(0, 4), "ERRF")
            << "attempt " << i;
    }

    std::vector<std::string> files;
    HVK::Utils::getFilesInFolder(rejected, files);
    EXPECT_EQ(files.size(), 101u) << "100 certificates and the note";
    const std::string newest = rejected + "/" + hexOf(thumbprintOf(certificates.back())) + ".der";
    EXPECT_TRUE(readTestFile(newest) == certificates.back()) << newest;
    EXPECT_FALSE(HVK::Utils::fileExists(rejected + "/" + hexOf(thumbprintOf(certificates.front())) + ".der"));
    EXPECT_EQ(readTestFile(otherFile), "the operator's own note");
    EXPECT_NE(gateway.process.logFile().find("[warning] UaServer: removed the 1 oldest of 100 rejected certificates"),
              std::string::npos);
    gateway.stop();
}

// A board without a clock, or a clock set back: the stored certificates may be dated in the future.
// The certificates rejected now are the newest all the same.
TEST(BadInput, NewRejectedCertificatesStayWhateverTheDatesOfTheStoredOnes)
{
    Gateway gateway;
    gateway.start();
    const std::string own = readTestFile(gateway.process.path("data/pki/own/certs/cert-public-key.der"));
    const std::string folder = gateway.process.path("peers");
    const CommandResult made = makeCertificates(folder, 2);
    ASSERT_EQ(made.exitStatus, 0) << made.output;
    const std::string rejected = gateway.process.path("data/pki/rejected/certs");
    const auto future = std::filesystem::file_time_type::clock::now() + std::chrono::hours(24 * 365);
    for (int i = 0; i < 100; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/%040x.der", i + 1);
        writeTestFile(rejected + name, "stored");
        std::filesystem::last_write_time(rejected + name, future + std::chrono::minutes(i));
    }
    std::vector<std::string> certificates;
    for (int i = 1; i <= 2; ++i) {
        certificates.push_back(readTestFile(folder + "/" + std::to_string(i) + ".der"));
        ASSERT_EQ(offerCertificate(gateway.port, certificates.back(), thumbprintOf(own), std::string(512, 'n'))
                      .substr(0, 4),
                  "ERRF");
    }
    for (const std::string& certificate : certificates) {
        const std::string file = rejected + "/" + hexOf(thumbprintOf(certificate)) + ".der";
        EXPECT_TRUE(readTestFile(file) == certificate) << file;
    }
    std::vector<std::string> files;
    HVK::Utils::getFilesInFolder(rejected, files);
    EXPECT_EQ(files.size(), 100u);
    gateway.stop();
}

namespace {

// What became of a peer without a certificate that opens a secure channel with the None policy,
// which the server offers to everyone for discovery, and then sends one message whose
// intermediate chunks never end.
struct EndlessMessage {
    bool cutOff = false;       // the server answered with an error and closed the channel
    std::uint32_t status = 0;  // the status of that error
    size_t bytesSent = 0;
};

// A secure channel of the None policy opened by hand, with the chunk size the server takes;
// chunkSize is 0 when it could not be opened.
struct NoneChannel {
    std::uint32_t chunkSize = 0;
    SecureChannel opened;
    std::uint32_t sequenceNumber = 2;
};

NoneChannel openNoneChannel(RawConnection& connection, int port, std::uint32_t bufferSize = 1u << 20)
{
    NoneChannel channel;
    const std::uint32_t chunkSize = connection.greet(port, bufferSize).receiveBufferSize;
    if (chunkSize < 8192)
        return channel;
    channel.opened = connection.openChannelWithoutSecurity();
    if (channel.opened.isOpen())
        channel.chunkSize = chunkSize;
    return channel;
}

// A chunk of a message of the channel: its type ("MSGC" for more to come, "MSGF" for the last),
// the chunk's size as announced in its header, the message's request id, then the body.
std::string chunkOf(NoneChannel& channel, const char* type, std::uint32_t size, std::uint32_t requestId,
                    const std::string& body)
{
    std::string chunk = type;
    for (std::uint32_t field : {size, channel.opened.id, channel.opened.token, channel.sequenceNumber++, requestId})
        appendUInt32(chunk, field);
    return chunk + body;
}

// An intermediate chunk as large as the server takes, of the message with request id 2.
std::string fullIntermediateChunk(NoneChannel& channel)
{
    return chunkOf(channel, "MSGC", channel.chunkSize, 2, std::string(channel.chunkSize - 24, 'c'));
}

EndlessMessage sendEndlessMessage(int port)
{
    EndlessMessage result;
    RawConnection connection(port);
    NoneChannel channel = openNoneChannel(connection, port);
    if (channel.chunkSize == 0)
        return result;

    // Four times the limit, should the server never cut the peer off.
    const size_t giveUpAfter = 32u << 20;
    while (result.bytesSent < giveUpAfter && !connection.hasSpoken()) {
        const std::string chunk = fullIntermediateChunk(channel);
        if (!connection.send(chunk))
            break;
        result.bytesSent += chunk.size();
    }
    const std::string error = connection.receive();
    result.cutOff = error.size() >= 12 && error.substr(0, 4) == "ERRF";
    result.status = result.cutOff ? uint32At(error, 8) : 0;
    return result;
}

const long limitKiB = 8 * 1024;

}  // namespace

TEST(BadInput, AcknowledgeAnnouncesTheMessageLimits)
{
    Gateway gateway;
    gateway.start();
    for (std::uint32_t bufferSize : {8192u, 65535u, 1u << 20, 16u << 20}) {
        RawConnection connection(gateway.port);
        const Acknowledge ack = connection.greet(gateway.port, bufferSize);
        EXPECT_EQ(ack.maxMessageSize, 8u << 20) << bufferSize;
        // Enough chunks for a message at the limit even in the smallest chunks a peer may choose,
        // and not many more.
        EXPECT_GE(ack.maxChunkCount * (8192u - 256u), 8u << 20) << bufferSize;
        EXPECT_LE(ack.maxChunkCount * 8192u, 9u << 20) << bufferSize;
        EXPECT_EQ(ack.receiveBufferSize, std::min(bufferSize, 1u << 20));
    }
    gateway.stop();
}

// A stored file with buffers beyond the message limit still loads; they are used at the limit, so no
// single chunk may be larger than a whole message.
TEST(BadInput, BuffersBeyondTheMessageLimitAreUsedAtTheLimit)
{
    Gateway gateway;
    HVK::rvx::UaServer::replaceAll(gateway.configuration, "1048576", "33554432");
    gateway.start();
    {
        RawConnection connection(gateway.port);
        const Acknowledge ack = connection.greet(gateway.port, 32u << 20);
        EXPECT_EQ(ack.receiveBufferSize, 8u << 20);
        EXPECT_LE(ack.sendBufferSize, 8u << 20);
        EXPECT_EQ(ack.maxMessageSize, 8u << 20);
    }
    RawConnection connection(gateway.port);
    NoneChannel channel = openNoneChannel(connection, gateway.port, 32u << 20);
    ASSERT_EQ(channel.chunkSize, 8u << 20);
    // One chunk of 24 MiB: refused as soon as its header has come.
    const std::uint32_t size = 24u << 20;
    connection.send(chunkOf(channel, "MSGF", size, 3, std::string(1u << 20, 'r')));
    const std::string error = connection.receive();
    ASSERT_GE(error.size(), 12u);
    EXPECT_EQ(error.substr(0, 4), "ERRF");
    EXPECT_EQ(uint32At(error, 8), UA_STATUSCODE_BADTCPMESSAGETOOLARGE) << UA_StatusCode_name(uint32At(error, 8));
    EXPECT_EQ(countOccurrences(gateway.process.logFile(),
                               "[warning] UaServer: buffer sizes above the message limit of 8388608 bytes are used as "
                               "8388608 bytes (receiveBufferSize 33554432, sendBufferSize 33554432)."),
              1u);
    gateway.expectConfiguration(gateway.configuration);
    gateway.stop();
}

// Memory, measured as the process's resident size: while the peers send, it never rises more than
// three times the limit per peer; once they are gone, it comes back to where it was.
TEST(BadInput, PeersThatNeverEndTheirMessageAreCutOffAndTheirMemoryGivenBack)
{
    Gateway gateway;
    gateway.start();
    for (int peers : {1, 8, 8}) {
        ASSERT_TRUE(gateway.process.resetPeakResident());
        const long before = gateway.process.residentKiB();
        std::vector<EndlessMessage> results(static_cast<size_t>(peers));
        std::vector<std::thread> threads;
        for (EndlessMessage& result : results)
            threads.emplace_back([&result, &gateway] { result = sendEndlessMessage(gateway.port); });
        for (std::thread& thread : threads)
            thread.join();
        const long peak = gateway.process.peakResidentKiB();
        for (const EndlessMessage& result : results) {
            EXPECT_TRUE(result.cutOff) << result.bytesSent << " bytes sent";
            EXPECT_EQ(result.status, UA_STATUSCODE_BADTCPMESSAGETOOLARGE) << UA_StatusCode_name(result.status);
        }
#ifndef RVX_SANITIZED
        // The sanitizers keep freed memory in quarantine, so the resident size says nothing there.
        EXPECT_LE(peak - before, peers * 3 * limitKiB) << peers << " peers, " << before << " KiB before";
        const auto deadline = Clock::now() + seconds(20) * sanitizerSlowdown;
        while (gateway.process.residentKiB() > before + 4096 && Clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(100));
        EXPECT_LE(gateway.process.residentKiB(), before + 4096) << peers << " peers, " << before << " KiB before";
#endif
        std::cout << peers << " peers: " << before << " KiB before, " << peak << " KiB at the peak, "
                  << gateway.process.residentKiB() << " KiB after" << std::endl;
    }
    // The server serves the next client.
    gateway.client.disconnect();
    ASSERT_EQ(gateway.client.connect(gateway.port), UA_STATUSCODE_GOOD);
    gateway.expectConfiguration(gateway.configuration);
    gateway.stop();
}

namespace {

// The limits the gateway states in its log for what peers may hold.
HVK::rvx::PeerLimits statedLimits(const std::string& log)
{
    HVK::rvx::PeerLimits stated;
    const std::string line = "UaServer: peers may hold at most ";
    const size_t at = log.rfind(line);
    unsigned long long worstCaseBytes = 0;
    if (at == std::string::npos ||
        std::sscanf(log.c_str() + at + line.size(),
                    "%hu secure channels, %hu sessions, %u subscriptions and %u monitored items; %llu bytes",
                    &stated.secureChannels, &stated.sessions, &stated.subscriptions, &stated.monitoredItems,
                    &worstCaseBytes) != 5)
        return HVK::rvx::PeerLimits{};
    stated.worstCaseBytes = worstCaseBytes;
    return stated;
}

// Sends a message of just under the limit but its last chunk on a new None channel and leaves it
// there; false when the server closed the channel before (it closes a channel without a session to
// make room for a new one).
bool holdMessageJustUnderTheLimit(RawConnection& connection, int port)
{
    NoneChannel channel = openNoneChannel(connection, port);
    if (channel.chunkSize == 0)
        return false;
    for (size_t sent = 0; sent + 2 * channel.chunkSize < (8u << 20); sent += channel.chunkSize) {
        if (connection.hasSpoken() || !connection.send(fullIntermediateChunk(channel)))
            return false;
    }
    return !connection.hasSpoken();
}

// Monitors the server's current time `count` times in one subscription, sampled every 50 ms, with
// the queue size asked for; the number of items made and the largest queue size granted.
std::pair<size_t, UA_UInt32> monitorCurrentTime(UA_Client* client, size_t count, UA_UInt32 queueSize)
{
    UA_CreateSubscriptionRequest subscription = UA_CreateSubscriptionRequest_default();
    subscription.requestedPublishingInterval = 60000;
    const UA_CreateSubscriptionResponse made =
        UA_Client_Subscriptions_create(client, subscription, nullptr, nullptr, nullptr);
    std::pair<size_t, UA_UInt32> result{0, 0};
    if (made.responseHeader.serviceResult != UA_STATUSCODE_GOOD)
        return result;
    const size_t batch = 1000;
    for (size_t done = 0; done < count; done += batch) {
        std::vector<UA_MonitoredItemCreateRequest> items(
            std::min(batch, count - done), UA_MonitoredItemCreateRequest_default(
                                               UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERSTATUS_CURRENTTIME)));
        for (UA_MonitoredItemCreateRequest& item : items) {
            item.requestedParameters.samplingInterval = 50;
            item.requestedParameters.queueSize = queueSize;
        }
        UA_CreateMonitoredItemsRequest request;
        UA_CreateMonitoredItemsRequest_init(&request);
        request.subscriptionId = made.subscriptionId;
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
        request.itemsToCreate = items.data();
        request.itemsToCreateSize = items.size();
        std::vector<void*> contexts(items.size(), nullptr);
        std::vector<UA_Client_DataChangeNotificationCallback> callbacks(items.size(), nullptr);
        std::vector<UA_Client_DeleteMonitoredItemCallback> deleted(items.size(), nullptr);
        UA_CreateMonitoredItemsResponse response = UA_Client_MonitoredItems_createDataChanges(
            client, request, contexts.data(), callbacks.data(), deleted.data());
        for (size_t i = 0; i < response.resultsSize; ++i) {
            if (response.results[i].statusCode == UA_STATUSCODE_GOOD) {
                ++result.first;
                result.second = std::max(result.second, response.results[i].revisedQueueSize);
            }
        }
        UA_CreateMonitoredItemsResponse_clear(&response);
    }
    return result;
}

}  // namespace

// Everything peers may hold at once stays within what the gateway states: a hundred peers without a
// certificate each holding a message just under the limit, and a session monitoring 20,000 items
// that never collects a notification. Once they are gone the memory comes back, and the next client
// is served.
TEST(BadInput, PeersHoldingAllTheyMayStayWithinTheStatedWorstCase)
{
    Gateway gateway;
    gateway.start();
    const HVK::rvx::PeerLimits stated = statedLimits(gateway.process.logFile());
    ASSERT_GT(stated.worstCaseBytes, 0u) << gateway.process.logFile();
    ASSERT_TRUE(gateway.process.resetPeakResident());
    const long before = gateway.process.residentKiB();

    UaTestClient subscriber;
    ASSERT_EQ(subscriber.connect(gateway.port), UA_STATUSCODE_GOOD);
    const auto [monitored, queueSize] = monitorCurrentTime(subscriber.get(), 20000, 100);
    EXPECT_EQ(monitored, std::min<size_t>(20000, stated.monitoredItems));
    EXPECT_EQ(queueSize, 10u);

    std::vector<std::unique_ptr<RawConnection>> peers;
    for (int i = 0; i < 100; ++i)
        peers.push_back(std::make_unique<RawConnection>(gateway.port));
    std::atomic<int> holding{0};
    std::vector<std::thread> threads;
    for (auto& peer : peers) {
        threads.emplace_back(
            [&peer, &holding, &gateway] { holding += holdMessageJustUnderTheLimit(*peer, gateway.port); });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Meanwhile and for a while longer the queues of the monitored items fill.
    std::this_thread::sleep_for(seconds(3));
    const long peak = gateway.process.peakResidentKiB();
    std::cout << holding << " peers held their message to the end; " << monitored << " items monitored; " << before
              << " KiB before, " << peak << " KiB at the peak; stated worst case " << stated.worstCaseBytes
              << " bytes" << std::endl;
    EXPECT_GE(holding, 1);
#ifndef RVX_SANITIZED
    // The sanitizers keep freed memory in quarantine, so the resident size says nothing there.
    EXPECT_LE((peak - before) * 1024, std::min<long long>(300'000'000, static_cast<long long>(stated.worstCaseBytes)));
#endif

    peers.clear();
    subscriber.disconnect();
#ifndef RVX_SANITIZED
    const long near = before + 16 * 1024;
    const auto deadline = Clock::now() + seconds(20) * sanitizerSlowdown;
    while (gateway.process.residentKiB() > near && Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(100));
    EXPECT_LE(gateway.process.residentKiB(), near) << before << " KiB before";
#endif
    std::cout << gateway.process.residentKiB() << " KiB after" << std::endl;
    gateway.client.disconnect();
    ASSERT_EQ(gateway.client.connect(gateway.port, seconds(5) * sanitizerSlowdown), UA_STATUSCODE_GOOD);
    gateway.expectConfiguration(gateway.configuration);
    gateway.stop();
}

// With sessions open to anyone, sessions that clients opened and left behind without closing them
// do not lock the next client out: the oldest of them is closed to make room, while a session whose
// client is still there stays.
TEST(BadInput, AbandonedSessionsMakeRoomForTheNextClient)
{
    Gateway gateway;
    gateway.start();
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(gateway.port);
    std::vector<std::unique_ptr<UaTestClient>> abandoned;
    size_t opened = 0;
    for (int i = 0; i < 100; ++i) {
        abandoned.push_back(std::make_unique<UaTestClient>());
        opened += UA_Client_connect(abandoned.back()->get(), url.c_str()) == UA_STATUSCODE_GOOD;
        // The channel goes, the session stays behind.
        UA_Client_disconnectSecureChannel(abandoned.back()->get());
    }
    EXPECT_GE(opened, statedLimits(gateway.process.logFile()).sessions - 1);

    UaTestClient next;
    const auto start = Clock::now();
    EXPECT_EQ(next.connect(gateway.port, seconds(10) * sanitizerSlowdown), UA_STATUSCODE_GOOD);
    const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    std::cout << opened << " sessions opened and abandoned; the next client waited " << waited << " ms" << std::endl;
    EXPECT_LE(waited, 3000 * sanitizerSlowdown);
    EXPECT_NE(gateway.process.logFile().find("whose channel has gone, to make room for a new client."),
              std::string::npos);
    // The client that stayed keeps its session.
    gateway.expectConfiguration(gateway.configuration);
    gateway.stop();
}

namespace {

// A peer that creates a session without security and never activates it.
struct HalfOpenSession {
    RawConnection connection;
    UA_StatusCode created = UA_STATUSCODE_BADCONNECTIONCLOSED;

    explicit HalfOpenSession(int port) : connection(port)
    {
        const NoneChannel channel = openNoneChannel(connection, port);
        if (channel.chunkSize != 0)
            created = connection.createSession(channel.opened, port);
    }
};

// Opens `count` half-open sessions; how many the server created.
size_t openHalfOpenSessions(int port, size_t count, std::vector<std::unique_ptr<HalfOpenSession>>& peers)
{
    size_t created = 0;
    for (size_t i = 0; i < count; ++i) {
        peers.push_back(std::make_unique<HalfOpenSession>(port));
        created += peers.back()->created == UA_STATUSCODE_GOOD;
    }
    return created;
}

// How long a fresh client took to get an activated session, within `bound`; -1 when it got none.
long long millisecondsToASession(int port, Clock::duration bound)
{
    UaTestClient fresh;
    const auto start = Clock::now();
    if (fresh.connect(port, bound) != UA_STATUSCODE_GOOD)
        return -1;
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

}  // namespace

// Sessions that were created and never activated count against the limit like any other; when
// they take every place, those not activated within a few seconds are closed first, so a new
// client gets in, whether their peers have gone or keep their channels open.
TEST(BadInput, SessionsNeverActivatedMakeRoomForTheNextClient)
{
    for (const bool keepChannels : {false, true}) {
        SCOPED_TRACE(keepChannels ? "the peers keep their channels" : "the peers close after 2 s");
        Gateway gateway;
        gateway.start();
        gateway.client.disconnect();
        const size_t limit = statedLimits(gateway.process.logFile()).sessions;
        ASSERT_GT(limit, 0u);
        std::vector<std::unique_ptr<HalfOpenSession>> peers;
        EXPECT_EQ(openHalfOpenSessions(gateway.port, limit, peers), limit);
        // Every place is taken: the next peer gets no session (nor a channel: they are as many).
        EXPECT_NE(HalfOpenSession(gateway.port).created, UA_STATUSCODE_GOOD);
        if (!keepChannels) {
            std::this_thread::sleep_for(seconds(2));
            peers.clear();
        }
        const long long waited = millisecondsToASession(gateway.port, seconds(10) * sanitizerSlowdown);
        std::cout << limit << " half-open sessions; the next client waited " << waited << " ms" << std::endl;
        EXPECT_GE(waited, 0);
        EXPECT_LE(waited, 10000 * sanitizerSlowdown);
        ASSERT_EQ(gateway.client.connect(gateway.port), UA_STATUSCODE_GOOD);
        gateway.stop();
        // Sessions whose peers have gone may make room as abandoned ones before they are 3 s old.
        if (keepChannels) {
            EXPECT_NE(gateway.process.logFile().find("not activated within 3 s, to make room for a new client."),
                      std::string::npos);
        }
    }
}

// Clients killed between creating and activating their sessions, over and over, never lock a fresh
// client out. RVX_SESSION_CHURN_SECONDS sets how long the churn runs (30 s by default; run it for
// minutes by hand).
TEST(BadInput, SessionChurnLocksNoFreshClientOut)
{
    const char* span = std::getenv("RVX_SESSION_CHURN_SECONDS");
    const auto churnFor = seconds(span ? std::atoi(span) : 30);
    Gateway gateway;
    gateway.start();
    gateway.client.disconnect();
    std::atomic<bool> done{false};
    std::atomic<size_t> halfOpen{0};
    std::vector<std::thread> churn;
    for (unsigned thread = 0; thread < 4; ++thread) {
        churn.emplace_back([&, thread] {
            std::minstd_rand random(thread + 1);
            while (!done) {
                // Each keeps its channel for up to a second, as a client that dies before activating.
                HalfOpenSession peer(gateway.port);
                halfOpen += peer.created == UA_STATUSCODE_GOOD;
                std::this_thread::sleep_for(milliseconds(random() % 1000));
            }
        });
    }
    const auto until = Clock::now() + churnFor;
    size_t fresh = 0;
    size_t served = 0;
    long long longest = 0;
    while (Clock::now() < until) {
        const long long waited = millisecondsToASession(gateway.port, seconds(10) * sanitizerSlowdown);
        ++fresh;
        served += waited >= 0;
        longest = std::max(longest, waited);
        std::this_thread::sleep_for(milliseconds(500));
    }
    done = true;
    for (std::thread& thread : churn)
        thread.join();
    std::cout << halfOpen << " sessions created and left unactivated; " << served << " of " << fresh
              << " fresh clients got a session, the slowest after " << longest << " ms" << std::endl;
    EXPECT_GT(halfOpen, statedLimits(gateway.process.logFile()).sessions);
    EXPECT_EQ(served, fresh);
    gateway.stop();
}

namespace {

UA_CreateSubscriptionResponse createSubscription(UaTestClient& client, UA_Double intervalMs, UA_UInt32 lifetimeCount,
                                                 UA_UInt32 keepAliveCount)
{
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = intervalMs;
    request.requestedLifetimeCount = lifetimeCount;
    request.requestedMaxKeepAliveCount = keepAliveCount;
    return UA_Client_Subscriptions_create(client.get(), request, nullptr, nullptr, nullptr);
}

// Closes the session and leaves its subscriptions behind, for a client to take over later.
void closeSessionKeepingSubscriptions(UaTestClient& client)
{
    UA_CloseSessionRequest request;
    UA_CloseSessionRequest_init(&request);
    request.deleteSubscriptions = false;
    UA_CloseSessionResponse response;
    __UA_Client_Service(client.get(), &request, &UA_TYPES[UA_TYPES_CLOSESESSIONREQUEST], &response,
                        &UA_TYPES[UA_TYPES_CLOSESESSIONRESPONSE]);
    EXPECT_EQ(response.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    UA_CloseSessionResponse_clear(&response);
}

}  // namespace

// Subscriptions left behind by closed sessions are held by no one; they end within minutes, so they
// cannot keep every client out of subscriptions for long.
TEST(BadInput, SubscriptionsLeftBehindEndWithinMinutes)
{
    Gateway gateway;
    gateway.start();
    // Asked for the longest the stack would otherwise grant, a lifetime of 625 days.
    UA_CreateSubscriptionResponse longest = createSubscription(gateway.client, 3600000.0, 15000, 100);
    ASSERT_EQ(longest.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    EXPECT_EQ(longest.revisedPublishingInterval, 1000.0);
    EXPECT_EQ(longest.revisedLifetimeCount, 300u);
    EXPECT_LE(longest.revisedPublishingInterval * longest.revisedLifetimeCount, 5 * 60 * 1000.0);
    UA_CreateSubscriptionResponse_clear(&longest);

    // Every other place taken by subscriptions that end 3 s after their last publish request.
    std::vector<std::unique_ptr<UaTestClient>> leaving;
    bool full = false;
    while (!full && leaving.size() < 8) {
        leaving.push_back(std::make_unique<UaTestClient>());
        ASSERT_EQ(leaving.back()->connect(gateway.port), UA_STATUSCODE_GOOD);
        for (int i = 0; i < 10 && !full; ++i) {
            UA_CreateSubscriptionResponse response = createSubscription(*leaving.back(), 1000.0, 3, 1);
            full = response.responseHeader.serviceResult == UA_STATUSCODE_BADTOOMANYSUBSCRIPTIONS;
            UA_CreateSubscriptionResponse_clear(&response);
        }
    }
    ASSERT_TRUE(full);
    for (auto& client : leaving)
        closeSessionKeepingSubscriptions(*client);

    UaTestClient next;
    ASSERT_EQ(next.connect(gateway.port), UA_STATUSCODE_GOOD);
    UA_CreateSubscriptionResponse refused = createSubscription(next, 1000.0, 3, 1);
    EXPECT_EQ(refused.responseHeader.serviceResult, UA_STATUSCODE_BADTOOMANYSUBSCRIPTIONS) << "still held";
    UA_CreateSubscriptionResponse_clear(&refused);
    const auto start = Clock::now();
    UA_StatusCode status = UA_STATUSCODE_BADTOOMANYSUBSCRIPTIONS;
    while (status == UA_STATUSCODE_BADTOOMANYSUBSCRIPTIONS && Clock::now() - start < seconds(20) * sanitizerSlowdown) {
        std::this_thread::sleep_for(milliseconds(200));
        UA_CreateSubscriptionResponse response = createSubscription(next, 1000.0, 3, 1);
        status = response.responseHeader.serviceResult;
        UA_CreateSubscriptionResponse_clear(&response);
    }
    EXPECT_EQ(status, UA_STATUSCODE_GOOD);
    std::cout << "a place came free after " << std::chrono::duration_cast<milliseconds>(Clock::now() - start).count()
              << " ms" << std::endl;
    gateway.stop();
}

namespace {

// A FindServers request without a time stamp, which the stack answers with a warning in its log.
std::string findServersWithoutTimeStamp(NoneChannel& channel, std::uint32_t requestId)
{
    std::string body = std::string("\x01\x00\xa6\x01", 4);  // FindServersRequest, binary encoding
    body += requestHeader(1, 0);  // without a time stamp
    appendUInt32(body, 0xffffffff);  // no endpoint URL
    appendUInt32(body, 0xffffffff);  // no locales
    appendUInt32(body, 0xffffffff);  // no server URIs
    return chunkOf(channel, "MSGF", static_cast<std::uint32_t>(24 + body.size()), requestId, body);
}

}  // namespace

// A peer can make the stack log a warning per request; the log keeps its history all the same.
TEST(BadInput, FloodOfStackWarningsLeavesTheLogHistory)
{
    Gateway gateway;
    std::filesystem::create_directories(gateway.process.path("data/logs"));
    const auto history = [&](int i) { return gateway.process.path("data/logs/rvx-log." + std::to_string(i) + ".txt"); };
    for (int i = 1; i <= 10; ++i)
        writeTestFile(history(i), "history " + std::to_string(i) + "\n");
    gateway.start();

    RawConnection connection(gateway.port);
    NoneChannel channel = openNoneChannel(connection, gateway.port);
    ASSERT_NE(channel.chunkSize, 0u);
    // Under a sanitizer the stack takes each request about a hundred times longer (some 50 s for
    // 40,000 on an idle machine, past the test's time-out on a busy one); a fortieth still floods
    // the budget 50 times over.
    const std::uint32_t requests = sanitizerSlowdown > 1 ? 10000 : 400000;
    const std::uint32_t batch = 1000;
    const auto start = Clock::now();
    for (std::uint32_t sent = 0; sent < requests; sent += batch) {
        std::string bytes;
        for (std::uint32_t i = 0; i < batch; ++i)
            bytes += findServersWithoutTimeStamp(channel, sent + i + 2);
        ASSERT_TRUE(connection.send(bytes)) << sent;
        ASSERT_TRUE(connection.awaitMessages(batch)) << sent;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    gateway.stop();

    for (int i = 1; i <= 10; ++i)
        EXPECT_EQ(readTestFile(history(i)), "history " + std::to_string(i) + "\n");
    const std::string log = gateway.process.logFile();
    const size_t warnings = countOccurrences(log, "no timestamp in the request header");
    std::cout << warnings << " of " << requests << " warnings logged in " << seconds << " s" << std::endl;
    EXPECT_GE(warnings, 200u) << "the flood reached the stack";
    EXPECT_LE(warnings, 200u + static_cast<size_t>(2 * seconds) + 2);
    EXPECT_NE(log.find("stack log lines at warning level; the stack may log 200 lines at once, then 2 a second, at "
                       "each level."),
              std::string::npos)
        << log.substr(0, 20000);
}

TEST(BadInput, ConfigurationFileReplacedByAFolderEndsTheProcessWith255)
{
    Gateway gateway;
    gateway.start();
    const std::time_t readAt = boost::filesystem::last_write_time(gateway.process.configPath());
    boost::filesystem::remove(gateway.process.configPath());
    boost::filesystem::create_directory(gateway.process.configPath());
    // Newer in whole seconds than the file that was read, however fast this ran.
    boost::filesystem::last_write_time(gateway.process.configPath(), readAt + 2);
    // The next file check sees the change; the life that follows cannot load the file.
    EXPECT_EQ(gateway.process.waitForExit(seconds(30) * sanitizerSlowdown), 255) << gateway.process.standardOutput();
    EXPECT_NE(gateway.process.standardError().find(
                  "ServerConfig: Failed to open configuration file ./data/config.json"),
              std::string::npos)
        << gateway.process.standardError();
    EXPECT_TRUE(boost::filesystem::is_empty(gateway.process.configPath())) << "nothing was written into the folder";

    // At start-up too.
    RvxProcess again;
    boost::filesystem::create_directory(again.configPath());
    again.start();
    EXPECT_EQ(again.waitForExit(seconds(30) * sanitizerSlowdown), 255);
    EXPECT_NE(again.standardError().find("Failed to open configuration file ./data/config.json"), std::string::npos);
}

namespace {

// Runs the gateway in a mount namespace of its own, after the shell commands `mounts` have made
// its mounts there; empty when this machine does not allow it.
std::vector<std::string> launcherWithMounts(const std::string& mounts)
{
    const std::string unshare = "/usr/bin/unshare";
    if (!boost::filesystem::exists(unshare))
        return {};
    const std::string asRoot = ::geteuid() == 0 ? "" : " -r";
    if (std::system((unshare + asRoot + " -m true 2>/dev/null").c_str()) != 0)
        return {};
    std::vector<std::string> launcher = {unshare};
    if (::geteuid() != 0)
        launcher.push_back("-r");
    for (const char* argument : {"-m", "--propagation", "private", "/bin/sh", "-c"})
        launcher.emplace_back(argument);
    launcher.push_back(mounts + " && exec \"$0\"");
    return launcher;
}

// ./data on a small file system of its own (a tmpfs), seeded with the configuration.
std::vector<std::string> smallDiskLauncher()
{
    return launcherWithMounts("mount -t tmpfs -o size=8m tmpfs data && cp config.seed data/config.json");
}

}  // namespace

TEST(BadInput, FullDiskWhileSavingAnUploadKeepsTheOldFileAndTheUploadRunsUntilTheFileChanges)
{
    const std::vector<std::string> launcher = smallDiskLauncher();
    if (launcher.empty())
        GTEST_SKIP() << "this machine does not let the test mount a file system";
    Gateway gateway;
    writeTestFile(gateway.process.path("config.seed"), gateway.configuration);
    gateway.process.launchThrough(launcher);
    gateway.process.start();
    ASSERT_TRUE(gateway.process.waitForOutput(started, seconds(60) * sanitizerSlowdown))
        << gateway.process.standardOutput();
    ASSERT_EQ(gateway.client.connect(gateway.port), UA_STATUSCODE_GOOD);

    // The gateway's own view of its folder.
    const std::string data = "/proc/" + std::to_string(gateway.process.pid()) + "/root" + gateway.process.path("data");
    ASSERT_EQ(readTestFile(data + "/config.json"), gateway.configuration);
    const auto fillDisk = [&data] {
        std::ofstream filler(data + "/filler", std::ios::binary);
        const std::string block(1 << 16, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    };
    const std::string saveFailed =
        "Failed to save the uploaded configuration: Failed to write to file ./data/config.json, error: No space left "
        "on device";
    // A new life, begun by the restart marker or by a change of the file, found at the next check.
    const auto waitForTheNextLife = [&gateway](const std::function<void()>& cause) {
        const size_t starts = countOccurrences(gateway.process.standardOutput(), started);
        gateway.client.disconnect();
        cause();
        ASSERT_TRUE(gateway.process.waitForOutput(started, seconds(30) * sanitizerSlowdown, starts + 1))
            << gateway.process.standardOutput();
        ASSERT_EQ(gateway.client.connect(gateway.port), UA_STATUSCODE_GOOD);
    };
    const auto restartMarker = [&data] { writeTestFile(data + "/rvxuas-restart.txt", ""); };
    fillDisk();

    // Larger than the old file, so that writing over the old file could not have fitted either.
    const std::string uploaded = "// " + std::string(1 << 16, 'u') + "\n" + gateway.configuration;
    gateway.uploadAndWaitForTheNextLife(uploaded);
    ASSERT_TRUE(gateway.process.waitForOutput(saveFailed, seconds(10) * sanitizerSlowdown))
        << gateway.process.standardOutput().substr(0, 20000);
    EXPECT_EQ(readTestFile(data + "/config.json"), gateway.configuration) << "the old file stays as it was";
    std::vector<std::string> entries;
    HVK::Utils::getFilesInFolder(data, entries);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries,
              (std::vector<std::string> {data + "/config.json", data + "/filler", data + "/logs", data + "/pki"}))
        << "no temporary file is left behind";
    gateway.expectConfiguration(uploaded);
    EXPECT_EQ(gateway.process.waitForExit(milliseconds(0)), -1) << "the gateway runs on";

    // An accepted upload is not dropped: it runs in later lives while the file stays as it was, and
    // is saved by the first of them that finds room.
    waitForTheNextLife(restartMarker);
    gateway.expectConfiguration(uploaded);
    EXPECT_EQ(countOccurrences(gateway.process.standardOutput(), saveFailed), 2u);
    boost::filesystem::remove(data + "/filler");
    waitForTheNextLife(restartMarker);
    EXPECT_TRUE(waitForFileContent(data + "/config.json", uploaded, seconds(10) * sanitizerSlowdown));
    gateway.expectConfiguration(uploaded);

    // A change of the file ends the upload's run: the file's text runs and is left as it is.
    fillDisk();
    const std::string second = "// second\n" + gateway.configuration;
    gateway.uploadAndWaitForTheNextLife(second);
    ASSERT_TRUE(gateway.process.waitForOutput(saveFailed, seconds(10) * sanitizerSlowdown, 3))
        << gateway.process.standardOutput();
    boost::filesystem::remove(data + "/filler");
    const std::string edited = "// by hand\n" + gateway.configuration;
    waitForTheNextLife([&] { writeTestFile(data + "/config.json", edited); });
    gateway.expectConfiguration(edited);
    waitForTheNextLife(restartMarker);
    gateway.expectConfiguration(edited);
    EXPECT_EQ(readTestFile(data + "/config.json"), edited);
    gateway.stop();
}

// The file mounted read-only on its own (a container volume given read-only): an upload is refused
// with the reason before it is answered, and the running life serves on as before.
TEST(BadInput, UploadThatCannotBeSavedIsRefusedWithTheReason)
{
    const std::vector<std::string> launcher = launcherWithMounts(
        "mount --bind data/config.json data/config.json && mount -o remount,bind,ro data/config.json");
    if (launcher.empty())
        GTEST_SKIP() << "this machine does not let the test mount a file system";
    Gateway gateway;
    gateway.process.launchThrough(launcher);
    gateway.start();
    const long residentBefore = gateway.process.residentKiB();

    const std::string reason = "The configuration cannot be saved: Failed to open file ./data/config.json for "
                               "writing, error: Read-only file system";
    std::string result;
    ASSERT_EQ(gateway.client.setConfiguration("// new\n" + gateway.configuration, result), UA_STATUSCODE_GOOD);
    EXPECT_EQ(result, reason);
    ASSERT_TRUE(gateway.process.waitForOutput("New Server configuration is invalid, error: [" + reason + "].",
                                              seconds(5)))
        << gateway.process.standardOutput();
    EXPECT_EQ(gateway.process.standardOutput().find("Server configuration changed, restarting..."), std::string::npos);
    expectServingAsBefore(gateway, residentBefore);
    gateway.stop();
}
