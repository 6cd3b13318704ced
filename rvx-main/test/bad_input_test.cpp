// Bad input from outside, against the gateway executable: oversized and deeply nested uploads,
// wrong method arguments, a client certificate of garbage bytes, a configuration file replaced by
// a folder and a full disk while an upload is saved. Each gets a clear status or message, and the
// running server and the configuration file lose nothing.

#include "RvxProcess.h"
#include "SanitizerSlowdown.h"
#include "rvx/Utils.h"
#include "support/ModbusTestServer.h"

#include <mbedtls/sha1.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

using namespace rvxtest;

namespace {

const char* const started = "UaServer: successfully started";
const char* const stopped = "UaServer: stopped";

// A gateway on a free port, started from `configuration` (by default one without devices).
struct Gateway {
    int port = freeTcpPort();
    RvxProcess process;
    std::string configuration = configText(port, true);
    UaTestClient client;

    void start()
    {
        writeWholeFile(process.configPath(), configuration);
        process.start();
        ASSERT_TRUE(process.waitForOutput(started, seconds(60))) << process.standardOutput();
        ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
    }

    // The upload is accepted and the next life starts from it.
    void uploadAndWaitForTheNextLife(const std::string& text, Clock::duration timeout = seconds(60))
    {
        const size_t starts = countOccurrences(process.standardOutput(), started);
        std::string result;
        ASSERT_EQ(client.setConfiguration(text, result), UA_STATUSCODE_GOOD);
        ASSERT_EQ(result, "<null>");
        client.disconnect();
        ASSERT_TRUE(process.waitForOutput(started, timeout, starts + 1)) << process.standardOutput().substr(0, 20000);
        ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
    }

    void expectConfiguration(const std::string& expected)
    {
        std::string current;
        ASSERT_EQ(client.getConfiguration(current), UA_STATUSCODE_GOOD);
        EXPECT_TRUE(current == expected) << "the server holds " << current.size() << " bytes, not "
                                         << expected.size();
    }

    void stop()
    {
        client.disconnect();
        process.signal(SIGINT);
        EXPECT_EQ(process.waitForExit(seconds(30)), 0) << process.standardError();
    }
};

std::string deviceConfiguration(int port, std::uint16_t modbusPort, const std::string& groups)
{
    return R"({"server": {"port": )" + std::to_string(port) +
           R"(, "enableNoneSecureEndpoint": true}, "modbus": {"devices": [{"unitId": 1, "hostName": "127.0.0.1", "port": )" +
           std::to_string(modbusPort) + ", " + groups + "}]}}";
}

// Resident memory of a process in kB; 0 when it cannot be read.
long residentKilobytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    }
    return 0;
}

// Four groups of 65,535 variables each.
std::string fullGroups()
{
    const std::string series = R"({"variables": [{"name": "V", "number": 65535}]})";
    return R"("inputCoils": )" + series + R"(, "outputCoils": )" + series + R"(, "inputRegisters": )" + series +
           R"(, "holdingRegisters": )" + series;
}

// Reads one variable until the device's answer comes (the connection thread connects the device
// shortly after the start); the last status, or the service's when the read itself fails.
UA_StatusCode readStatus(UA_Client* client, const char* nodeId)
{
    const auto deadline = Clock::now() + seconds(20);
    for (;;) {
        UA_Variant value;
        UA_Variant_init(&value);
        const UA_StatusCode status =
            UA_Client_readValueAttribute(client, UA_NODEID_STRING(1, const_cast<char*>(nodeId)), &value);
        UA_Variant_clear(&value);
        if (status != UA_STATUSCODE_BADCOMMUNICATIONERROR || Clock::now() > deadline)
            return status;
        std::this_thread::sleep_for(milliseconds(100));
    }
}

}  // namespace

TEST(BadInput, UploadOfFiftyMegabytesIsTakenWholeAndSavedByteForByte)
{
    Gateway gateway;
    gateway.start();
    const std::string uploaded =
        "// " + std::string(50u << 20, 'x') + "\n" + configText(gateway.port, true) + "\n";
    gateway.uploadAndWaitForTheNextLife(uploaded);
    EXPECT_TRUE(waitForFileContent(gateway.process.configPath(), uploaded, seconds(30)));
    gateway.expectConfiguration(uploaded);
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
    const long fresh = residentKilobytes(gateway.process.pid());
    const std::string uploaded = deviceConfiguration(gateway.port, device->port(), fullGroups());
    gateway.uploadAndWaitForTheNextLife(uploaded, seconds(180));
    EXPECT_EQ(readStatus(gateway.client.get(), "1_or00007"), UA_STATUSCODE_GOOD);
    EXPECT_EQ(readStatus(gateway.client.get(), "1_ic00003"), UA_STATUSCODE_GOOD);
    // Beyond the device's map: the device's refusal, not a hang or a crash.
    EXPECT_NE(readStatus(gateway.client.get(), "1_ir65534"), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(waitForFileContent(gateway.process.configPath(), uploaded, seconds(30)));

    // A small configuration in its place gives the memory back. The saved file is newer than the
    // one read, so each upload is followed by one more life from the file.
    const long large = residentKilobytes(gateway.process.pid());
    ASSERT_TRUE(gateway.process.waitForOutput(started, seconds(180), 3));
    gateway.client.disconnect();
    ASSERT_EQ(gateway.client.connect(gateway.port), UA_STATUSCODE_GOOD);
    gateway.uploadAndWaitForTheNextLife(gateway.configuration, seconds(180));
    ASSERT_TRUE(gateway.process.waitForOutput(started, seconds(60), 5));
    const long small = residentKilobytes(gateway.process.pid());
    EXPECT_LT(small, fresh + 32 * 1024) << "fresh " << fresh << " kB, with 262,140 variables " << large
                                        << " kB, after the small configuration " << small << " kB";
    gateway.stop();
}

TEST(BadInput, ExpansionBombsAreRefusedAtOnceAndTheServerGoesOnAsItWas)
{
    Gateway gateway;
    gateway.start();
    const long before = residentKilobytes(gateway.process.pid());

    // 2,621,400 variables from 2 KB of text.
    std::string devices;
    for (int unit = 1; unit <= 10; ++unit)
        devices += (unit > 1 ? ", " : "") + std::string(R"({"unitId": )") + std::to_string(unit) + ", " +
                   fullGroups() + "}";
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
    EXPECT_EQ(gateway.process.waitForExit(milliseconds(0)), -1) << "the gateway runs on";
    EXPECT_EQ(countOccurrences(gateway.process.standardOutput(), stopped), 0u);
    gateway.expectConfiguration(gateway.configuration);
    EXPECT_EQ(readWholeFile(gateway.process.configPath()), gateway.configuration);
#ifndef RVX_SANITIZED
    EXPECT_LT(residentKilobytes(gateway.process.pid()), before + 16 * 1024) << "before " << before << " kB";
#endif
    gateway.stop();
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
        ASSERT_TRUE(gateway.process.waitForOutput("Failed to start the server, error code = ", seconds(180)))
            << gateway.process.standardOutput().substr(0, 20000);
        ASSERT_TRUE(gateway.process.waitForOutput(started, seconds(60), 2)) << gateway.process.standardError();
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
    EXPECT_EQ(readWholeFile(gateway.process.configPath()), gateway.configuration);
    EXPECT_EQ(readStatus(gateway.client.get(), "1_or00007"), UA_STATUSCODE_GOOD);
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
    EXPECT_TRUE(waitForFileContent(gateway.process.configPath(), uploaded, seconds(10)));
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
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(countOccurrences(gateway.process.standardOutput(), stopped), 0u);
    gateway.expectConfiguration(gateway.configuration);
    EXPECT_EQ(readWholeFile(gateway.process.configPath()), gateway.configuration);
    gateway.stop();
}

namespace {

// The binary framing of OPC UA over TCP, just far enough to offer the server a certificate.
void appendUInt32(std::string& bytes, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        bytes += static_cast<char>((value >> shift) & 0xff);
}

std::uint32_t uint32At(const std::string& bytes, size_t at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

void appendByteString(std::string& bytes, const std::string& value)
{
    appendUInt32(bytes, static_cast<std::uint32_t>(value.size()));
    bytes += value;
}

std::string message(const char* type, const std::string& body)
{
    std::string bytes = std::string(type) + "F";
    appendUInt32(bytes, static_cast<std::uint32_t>(8 + body.size()));
    return bytes + body;
}

class RawConnection {
public:
    explicit RawConnection(int port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawConnection() { ::close(fd); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool isConnected() const { return connected; }

    bool send(const std::string& bytes) { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }

    // One whole message, or what came before the peer closed or went silent for 10 s.
    std::string receive()
    {
        std::string bytes;
        char buffer[4096];
        while (bytes.size() < 8 || bytes.size() < uint32At(bytes, 4)) {
            const ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
            if (count <= 0)
                break;
            bytes.append(buffer, static_cast<size_t>(count));
        }
        return bytes;
    }

private:
    int fd;
    bool connected = false;
};

std::string thumbprintOf(const std::string& der)
{
    unsigned char digest[20];
    mbedtls_sha1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

}  // namespace

TEST(BadInput, ClientCertificateOfGarbageBytesIsRefusedWithAStatus)
{
    Gateway gateway;
    gateway.start();
    const std::string own = readWholeFile(gateway.process.path("data/pki/own/certs/cert-public-key.der"));
    ASSERT_FALSE(own.empty());
    std::mt19937 random(11);
    std::string noise;
    for (int i = 0; i < 1500; ++i)
        noise += static_cast<char>(random());
    const std::string garbage[] = {"", "x", noise, own.substr(0, own.size() / 2),
                                   std::string("\x30\x82\x05\xdc", 4) + noise};
    for (const std::string& certificate : garbage) {
        for (const std::string& thumbprint : {thumbprintOf(own), noise.substr(0, 20)}) {
            RawConnection connection(gateway.port);
            ASSERT_TRUE(connection.isConnected());
            std::string hello;
            for (std::uint32_t field : {0u, 65535u, 65535u, 0u, 0u})
                appendUInt32(hello, field);
            appendByteString(hello, "opc.tcp://127.0.0.1:" + std::to_string(gateway.port));
            ASSERT_TRUE(connection.send(message("HEL", hello)));
            ASSERT_EQ(connection.receive().substr(0, 4), "ACKF");

            std::string open;
            appendUInt32(open, 0);  // no secure channel yet
            appendByteString(open, "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
            appendByteString(open, certificate);
            appendByteString(open, thumbprint);
            open += noise.substr(0, 512);  // stands for the encrypted request
            ASSERT_TRUE(connection.send(message("OPN", open)));
            const std::string answer = connection.receive();
            ASSERT_GE(answer.size(), 12u) << "certificate of " << certificate.size() << " bytes";
            EXPECT_EQ(answer.substr(0, 4), "ERRF");
            EXPECT_TRUE(UA_StatusCode_isBad(uint32At(answer, 8)))
                << UA_StatusCode_name(uint32At(answer, 8)) << ", certificate of " << certificate.size() << " bytes";
        }
    }
    EXPECT_EQ(gateway.process.waitForExit(milliseconds(0)), -1) << "the gateway runs on";
    gateway.expectConfiguration(gateway.configuration);
    gateway.stop();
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
    EXPECT_EQ(gateway.process.waitForExit(seconds(30)), 255) << gateway.process.standardOutput();
    EXPECT_NE(gateway.process.standardError().find(
                  "ServerConfig: Failed to open configuration file ./data/config.json"),
              std::string::npos)
        << gateway.process.standardError();
    EXPECT_TRUE(boost::filesystem::is_empty(gateway.process.configPath())) << "nothing was written into the folder";

    // At start-up too.
    RvxProcess again;
    boost::filesystem::create_directory(again.configPath());
    again.start();
    EXPECT_EQ(again.waitForExit(seconds(30)), 255);
    EXPECT_NE(again.standardError().find("Failed to open configuration file ./data/config.json"), std::string::npos);
}

namespace {

// Runs the gateway with ./data on a small file system of its own (a tmpfs in a mount namespace of
// the process), seeded with the configuration; empty when this machine does not allow it.
std::vector<std::string> smallDiskLauncher()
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
    for (const char* argument : {"-m", "--propagation", "private", "/bin/sh", "-c",
                                 "mount -t tmpfs -o size=8m tmpfs data && cp config.seed data/config.json && "
                                 "exec \"$0\""})
        launcher.emplace_back(argument);
    return launcher;
}

}  // namespace

TEST(BadInput, FullDiskWhileSavingAnUploadKeepsTheOldFileAndTheServerRunning)
{
    const std::vector<std::string> launcher = smallDiskLauncher();
    if (launcher.empty())
        GTEST_SKIP() << "this machine does not let the test mount a file system";
    Gateway gateway;
    writeWholeFile(gateway.process.path("config.seed"), gateway.configuration);
    gateway.process.launchThrough(launcher);
    gateway.process.start();
    ASSERT_TRUE(gateway.process.waitForOutput(started, seconds(60))) << gateway.process.standardOutput();
    ASSERT_EQ(gateway.client.connect(gateway.port), UA_STATUSCODE_GOOD);

    // The gateway's own view of its folder.
    const std::string data = "/proc/" + std::to_string(gateway.process.pid()) + "/root" + gateway.process.path("data");
    ASSERT_EQ(readWholeFile(data + "/config.json"), gateway.configuration);
    {
        std::ofstream filler(data + "/filler", std::ios::binary);
        const std::string block(1 << 16, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }

    // Larger than the old file, so that writing over the old file could not have fitted either.
    const std::string uploaded = "// " + std::string(1 << 16, 'u') + "\n" + gateway.configuration;
    gateway.uploadAndWaitForTheNextLife(uploaded);
    ASSERT_TRUE(gateway.process.waitForOutput(
        "Failed to save the uploaded configuration: Failed to write to file ./data/config.json, error: No space left "
        "on device",
        seconds(10)))
        << gateway.process.standardOutput().substr(0, 20000);
    EXPECT_EQ(readWholeFile(data + "/config.json"), gateway.configuration) << "the old file stays as it was";
    std::vector<std::string> entries;
    HVK::Utils::getFilesInFolder(data, entries);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{data + "/config.json", data + "/filler", data + "/logs", data + "/pki"}))
        << "no temporary file is left behind";
    gateway.expectConfiguration(uploaded);
    EXPECT_EQ(gateway.process.waitForExit(milliseconds(0)), -1) << "the gateway runs on";

    boost::filesystem::remove(data + "/filler");
    gateway.stop();
}
