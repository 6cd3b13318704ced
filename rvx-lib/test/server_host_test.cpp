// The OPC UA server host with a real client: its names and store, the stack's log lines through
// the bridge, endpoints and security, client certificates and the rejected store, its lives.

#include "rvx/open62541-Server.h"
#include "rvx/Utils.h"

#include "ClientCredentials.h"
#include "Command.h"
#include "FreeTcpPort.h"
#include "LogCapture.h"
#include "SanitizerSlowdown.h"
#include "TempFolder.h"
#include "UaTestClient.h"

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/pki_default.h>
#include <mbedtls/sha1.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace HVK::rvx;
using uatest::DataValue;
using uatest::UaTestClient;
namespace fs = std::filesystem;

namespace {

// The two signing-and-encrypting policy URIs the endpoints list. The certificate tests run once
// for each of them.
const std::string basic256Sha256Uri = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
const std::string aes128Sha256RsaOaepUri = "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";

// Copies exactly `length` bytes, because a UA_String carries no terminating zero.
std::string toString(const UA_String& text)
{
    return std::string(reinterpret_cast<const char*>(text.data), text.length);
}

// Counts the entries of a folder. On /proc/self/fd and /proc/self/task this gives the process's
// open descriptors and threads, which the life-cycle tests compare before and after.
size_t countEntries(const char* folder)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// directory_iterator gives no defined order, so callers check only sizes or a single file.
std::vector<fs::path> filesIn(const fs::path& folder)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files.push_back(entry.path());
    return files;
}

// GetEndpoints without an endpoint URL, so the server answers with its own URLs.
std::vector<UA_EndpointDescription> endpointsOf(UaTestClient& client, int port)
{
    std::vector<UA_EndpointDescription> result;
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
    // Only a secure channel is opened, with no session, which is enough for GetEndpoints. If the
    // channel fails the list stays empty, and tests read that as no endpoints.
    if (UA_Client_connectSecureChannel(client.get(), url.c_str()) != UA_STATUSCODE_GOOD)
        return result;
    UA_GetEndpointsRequest request;
    UA_GetEndpointsRequest_init(&request);
    UA_GetEndpointsResponse response;
    // The raw service call sends the request with an empty endpointUrl. Each returned description
    // is deep-copied so that the response can be freed below, and the caller then owns the copies
    // and must pass them to clearEndpoints.
    __UA_Client_Service(client.get(), &request, &UA_TYPES[UA_TYPES_GETENDPOINTSREQUEST], &response,
                        &UA_TYPES[UA_TYPES_GETENDPOINTSRESPONSE]);
    for (size_t i = 0; i < response.endpointsSize; ++i) {
        result.emplace_back();
        UA_EndpointDescription_copy(&response.endpoints[i], &result.back());
    }
    UA_GetEndpointsResponse_clear(&response);
    return result;
}

// Frees the strings and arrays inside each copy made by endpointsOf. The vector itself still holds
// the cleared structs afterwards.
void clearEndpoints(std::vector<UA_EndpointDescription>& endpoints)
{
    for (auto& endpoint : endpoints)
        UA_EndpointDescription_clear(&endpoint);
}

// Opens the protected parts of the host to the tests and lets a test add to the configuration.
class TestServer : public UaServer {
public:
    using UaServer::certPrivateKeyFileName;
    using UaServer::certPublicKeyFileName;
    using UaServer::contextMap;
    using UaServer::issuerCertificatesFolderName;
    using UaServer::nodeContext;
    using UaServer::privateKeyFolderName;
    using UaServer::publicKeyFolderName;
    using UaServer::rejectedCertificatesFolderName;
    using UaServer::revocationListsFolderName;
    using UaServer::server;
    using UaServer::setUpCertificateVerification;
    using UaServer::shutdownFlag;
    using UaServer::trustedCertificatesFolderName;
    using UaServer::uaServerConfig;
    using UaServer::uaServerPollThread;

    // Optional hook run after the base configuration has succeeded. Its status replaces the
    // result, so a test can make configuration fail or add nodes before the server runs.
    std::function<UA_StatusCode(TestServer&)> afterConfigure;

protected:
    // Calls the base first; the hook runs only on Good, so a base failure is returned unchanged.
    UA_StatusCode configure() override
    {
        UA_StatusCode status = UaServer::configure();
        if (status == UA_STATUSCODE_GOOD && afterConfigure)
            status = afterConfigure(*this);
        return status;
    }
};

// Each test gets a free port, its own working folder and log capture, and a new host. TearDown
// always calls Shutdown, which the tests show does nothing harmful on a host that never started or
// is already stopped.
class ServerHostTest : public ::testing::Test {
protected:
    void SetUp() override { port = freeTcpPort(); }
    void TearDown() override { host->Shutdown(); }

    UaServerConfig settings() const
    {
        UaServerConfig s;
        s.portNumber = port;
        s.hostName = "rvx-test-host";
        s.path = "gateway";
        s.name = "Modbus";
        return s;
    }

    // Init alone creates no stack server, so every life in a test goes through both calls, and
    // Init may change the settings between lives.
    UA_StatusCode start(const UaServerConfig& s)
    {
        host->Init(s);
        return host->Start();
    }

    // A line on `logger` at `level` whose message is `text`, the whole of it.
    bool logged(const std::string& logger, const std::string& text, spdlog::level::level_enum level) const
    {
        // spdlog's level name, such as "warning", "error" or "critical", goes in brackets to match
        // the "[%l] %v" pattern. Wrapping the line in newlines and searching the log with a
        // newline in front matches whole lines only, so "text" does not match a line reading "more
        // text".
        const spdlog::string_view_t name = spdlog::level::to_string_view(level);
        const std::string line = "\n[" + std::string(name.data(), name.size()) + "] " + text + "\n";
        return ("\n" + logs.text(logger)).find(line) != std::string::npos;
    }

    bool rvxContains(const std::string& part) const { return logs.count("rvx", part) > 0; }
    // The empty text occurs in every line, so this counts all lines on the rvx logger.
    int rvxLines() const { return logs.count("rvx", ""); }

    TempFolder workFolder;
    // Each line with its level, "[warning] text", so that a test can tell the levels apart.
    LogCapture logs{"[%l] %v"};
    int port = 0;
    // One host per test. Several tests run many lives on it: Init, Start and Shutdown again.
    std::shared_ptr<TestServer> host = std::make_shared<TestServer>();
};

// --- Init, accessors and node-id text ---

// What a client reads of the host's names, and where its certificate store lies.
TEST_F(ServerHostTest, ClientsReadTheNamesOfTheHostAndItsStoreLiesUnderData)
{
    UaServerConfig s = settings();
    s.enableNoneSecureEndpoint = true;
    host->Init(s);
    // Init alone starts nothing.
    EXPECT_EQ(host->server, nullptr);
    EXPECT_EQ(host->getLogger(), nullptr);
    ASSERT_EQ(host->Start(), UA_STATUSCODE_GOOD);

    UaTestClient discovery;
    std::vector<UA_EndpointDescription> endpoints = endpointsOf(discovery, port);
    EXPECT_FALSE(endpoints.empty());
    for (const UA_EndpointDescription& e : endpoints) {
        // The application name is the product name followed by " at " and the host name, and the
        // URI is the product URI with ":" and the host name appended.
        EXPECT_EQ(toString(e.server.applicationName.text), "Hallvik open62541 OPC UA  Server at rvx-test-host");
        EXPECT_EQ(toString(e.server.applicationUri), "urn:HVK:open62541:OpcUaServer:rvx-test-host");
    }
    clearEndpoints(endpoints);

    UaTestClient client;
    ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
    // Clients read these through the standard BuildInfo nodes of namespace 0, so they must hold
    // strings.
    const std::pair<UA_UInt32, std::string> buildInfo[] = {
        {UA_NS0ID_SERVER_SERVERSTATUS_BUILDINFO_PRODUCTNAME, "Hallvik open62541 OPC UA  Server"},
        {UA_NS0ID_SERVER_SERVERSTATUS_BUILDINFO_PRODUCTURI, "urn:HVK:open62541:OpcUaServer"},
        {UA_NS0ID_SERVER_SERVERSTATUS_BUILDINFO_MANUFACTURERNAME, "Hallvik"},
        {UA_NS0ID_SERVER_SERVERSTATUS_BUILDINFO_SOFTWAREVERSION, "1.0.1"},
        {UA_NS0ID_SERVER_SERVERSTATUS_BUILDINFO_BUILDNUMBER, "217"},
    };
    for (const auto& [node, text] : buildInfo) {
        DataValue value;
        client.read(UA_NODEID_NUMERIC(0, node), value);
        EXPECT_EQ(value->status, UA_STATUSCODE_GOOD) << text;
        if (UA_Variant_hasScalarType(&value->value, &UA_TYPES[UA_TYPES_STRING]))
            EXPECT_EQ(toString(*static_cast<const UA_String*>(value->value.data)), text);
        else
            ADD_FAILURE() << "no text where " << text << " belongs";
    }

    // Start creates the own key pair and the other store folders under ./data/pki, relative to the
    // working folder.
    EXPECT_TRUE(fs::is_regular_file("./data/pki/own/certs/cert-public-key.der"));
    EXPECT_TRUE(fs::is_regular_file("./data/pki/own/private/cert-private-key.pem"));
    for (const char* folder : {"./data/pki/trusted/certs", "./data/pki/issuer/certs", "./data/pki/crls",
                               "./data/pki/rejected/certs"})
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
}

// The buffer is zeroed and gethostname may fill one byte less than its size, so the name always
// ends in a zero. Init fills an empty host name from the machine and stores it in DefaultHostName
// too.
TEST_F(ServerHostTest, EmptyHostNameBecomesTheMachineHostName)
{
    char machine[256] = {};
    gethostname(machine, sizeof machine - 1);
    UaServerConfig s = settings();
    s.hostName.clear();
    host->Init(s);
    EXPECT_EQ(host->config.hostName, machine);
    EXPECT_EQ(UaServer::DefaultHostName, machine);
    EXPECT_EQ(host->applicationName, std::string("Hallvik open62541 OPC UA  Server at ") + machine);
}

// Init keeps "[HostName]" literally. The endpoint test shows that Start replaces it with the
// machine name.
TEST_F(ServerHostTest, PlaceholderHostNameIsKeptByInit)
{
    UaServerConfig s = settings();
    s.hostName = "[HostName]";
    host->Init(s);
    EXPECT_EQ(host->getHostName(), "[HostName]");
    EXPECT_EQ(host->applicationUri, "urn:HVK:open62541:OpcUaServer:[HostName]");
}

// The base host has no device behind it. Both calls return BadNotImplemented and set no value.
// getValues hands out the mutable map keyed by node-id text, so an entry added through it is seen
// by later calls.
TEST_F(ServerHostTest, HostDoesNotAnswerDeviceReadsOrWrites)
{
    UA_DataValue value;
    UA_DataValue_init(&value);
    const UA_NodeId node = UA_NODEID_NUMERIC(1, 7);
    EXPECT_EQ(host->readFromDevice(node, value), UA_STATUSCODE_BADNOTIMPLEMENTED);
    EXPECT_FALSE(value.hasValue);
    EXPECT_EQ(host->writeToDevice(node, value), UA_STATUSCODE_BADNOTIMPLEMENTED);
    // It holds no values of its own; a value kept in its cache stays there for the reads after.
    EXPECT_TRUE(host->getValues().empty());
    value.hasStatus = true;
    value.status = UA_STATUSCODE_BADWAITINGFORINITIALDATA;
    host->getValues().emplace("ns=1;i=7", value);
    const std::map<std::string, UA_DataValue>& kept = host->getValues();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.at("ns=1;i=7").status, UA_STATUSCODE_BADWAITINGFORINITIALDATA);
}

// The text is "ns=<index>;" followed by "i=<number>" or "s=<string>". Guid and ByteString
// identifiers get nothing after the semicolon. The string is copied by its length, so an embedded
// zero is kept, and "ns=4;s=a\0b" has 10 characters.
TEST(UaNodeIdToString, FormsTheTextOfEachIdentifierType)
{
    const UA_Guid guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    static char zeroInside[] = {'a', '\0', 'b'};
    const UA_String withZero = {sizeof zeroInside, reinterpret_cast<UA_Byte*>(zeroInside)};
    struct Case {
        UA_NodeId node;
        std::string text;
    } cases[] = {
        {UA_NODEID_NUMERIC(0, 85), "ns=0;i=85"},
        {UA_NODEID_NUMERIC(65535, 4294967295u), "ns=65535;i=4294967295"},
        {UA_NODEID_STRING(1, const_cast<char*>("DeviceSet")), "ns=1;s=DeviceSet"},
        {UA_NODEID_STRING(1, const_cast<char*>("")), "ns=1;s="},
        {UA_NODEID_GUID(2, guid), "ns=2;"},
        {UA_NODEID_BYTESTRING(3, const_cast<char*>("xyz")), "ns=3;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UaServer::uaNodeIdToString(c.node), c.text);
    UA_NodeId node = UA_NODEID_NUMERIC(4, 0);
    node.identifierType = UA_NODEIDTYPE_STRING;
    node.identifier.string = withZero;
    EXPECT_EQ(UaServer::uaNodeIdToString(node), std::string("ns=4;s=a\0b", 10));
}

// Whatever the machine, all that peers may hold stays within a quarter of its memory and within
// 256 MiB (but on a machine too small for two channels, which it still gets), while a SCADA client
// subscribing a few thousand variables still fits from a 512 MiB board on.
TEST(PeerLimits, WorstCaseStaysWithinAQuarterOfTheMemoryAndWithin256MiB)
{
    // Limits are derived from total memory in bytes. Each channel is budgeted 8 MiB, each
    // monitored item 5632 bytes and each subscription 2048000 bytes. At 256 MiB this gives 3 × 8
    // MiB + 2978 × 5632 + 8 × 2048000 = 58321920 bytes, under the quarter of 67108864. From 1 GiB
    // on the values stay at 12, 11915 and 32. At 64 MiB two channels alone come to about 24 MiB,
    // which is why the quarter is checked only from 256 MiB.
    const std::uint64_t MiB = 1u << 20;
    const struct {
        std::uint64_t memory;
        std::uint16_t channels;
        std::uint32_t monitoredItems;
        std::uint32_t subscriptions;
    } cases[] = {
        {64 * MiB, 2, 744, 2},          {256 * MiB, 3, 2978, 8},        {512 * MiB, 6, 5957, 16},
        {1024 * MiB, 12, 11915, 32},    {24 * 1024 * MiB, 12, 11915, 32}, {std::uint64_t{1} << 50, 12, 11915, 32},
    };
    for (const auto& c : cases) {
        const PeerLimits limits = UaServer::peerLimits(c.memory);
        EXPECT_EQ(limits.secureChannels, c.channels) << c.memory;
        EXPECT_EQ(limits.sessions, c.channels) << c.memory;
        EXPECT_EQ(limits.monitoredItems, c.monitoredItems) << c.memory;
        EXPECT_EQ(limits.subscriptions, c.subscriptions) << c.memory;
        EXPECT_EQ(limits.worstCaseBytes, limits.secureChannels * (8 * MiB) + limits.monitoredItems * 5632u +
                                             limits.subscriptions * 2048000u)
            << c.memory;
        EXPECT_LE(limits.worstCaseBytes, 256 * MiB) << c.memory;
        if (c.memory >= 256 * MiB) {
            EXPECT_LE(limits.worstCaseBytes, c.memory / 4) << c.memory;
        }
        if (c.memory >= 512 * MiB) {
            EXPECT_GE(limits.monitoredItems, 5000u) << c.memory;
        }
    }
}

TEST(BuildDateTime, ReadsTheBuildTextAsLocalTime)
{
    // With TZ set to UTC, local time equals UTC, so the expected values can be built with
    // UA_DateTime_fromStruct. The old TZ is restored afterwards, or removed if there was none, and
    // tzset rereads it each time.
    const char* previous = std::getenv("TZ");
    const std::string saved = previous ? previous : "";
    setenv("TZ", "UTC", 1);
    tzset();
    UA_DateTimeStruct june = {};
    june.year = 2022;
    june.month = 6;
    june.day = 11;
    june.hour = 13;
    june.min = 24;
    june.sec = 47;
    UA_DateTimeStruct newYear = {};
    newYear.year = 2000;
    newYear.month = 1;
    newYear.day = 1;
    // The text follows the layout of __DATE__ and __TIME__, with a single-digit day padded by a
    // blank. An unknown month name or an empty text gives 0.
    EXPECT_EQ(buildDateTime("Jun 11 2022 13:24:47"), UA_DateTime_fromStruct(june));
    EXPECT_EQ(buildDateTime("Jan  1 2000 00:00:00"), UA_DateTime_fromStruct(newYear));
    EXPECT_EQ(buildDateTime("Foo 11 2022 13:24:47"), 0);
    EXPECT_EQ(buildDateTime(""), 0);
    if (previous)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// --- Log bridge ---

void logThroughBridge(UA_LogLevel level, const char* format, ...)
{
    // UA_Logger_log takes a va_list, hence the variadic wrapper. A null logger context means a
    // line with no budget, as for the gateway's own lines.
    va_list args;
    va_start(args, format);
    UA_Logger_log(nullptr, level, UA_LOGCATEGORY_SERVER, format, args);
    va_end(args);
}

// Stack levels map as info to info, warning to warn, error to err and fatal to critical. A value
// that is none of the named levels, whether between them or above fatal, is logged at trace.
TEST_F(ServerHostTest, BridgeMapsTheStackLevelsFromInfoUp)
{
    const struct {
        int stackLevel;
        spdlog::level::level_enum level;
    } cases[] = {
        {UA_LOGLEVEL_INFO, spdlog::level::info},   {UA_LOGLEVEL_WARNING, spdlog::level::warn},
        {UA_LOGLEVEL_ERROR, spdlog::level::err},   {UA_LOGLEVEL_FATAL, spdlog::level::critical},
        {350, spdlog::level::trace},               {700, spdlog::level::trace},
    };
    for (const auto& c : cases) {
        logThroughBridge(static_cast<UA_LogLevel>(c.stackLevel), "level %d", c.stackLevel);
        EXPECT_TRUE(logged("rvx", "level " + std::to_string(c.stackLevel), c.level)) << c.stackLevel;
    }
}

TEST_F(ServerHostTest, BridgeDropsTheStackLevelsBelowInfo)
{
    // Trace, debug and other values below info, down to just under it, reach no logger at all.
    for (const int stackLevel : {static_cast<int>(UA_LOGLEVEL_TRACE), static_cast<int>(UA_LOGLEVEL_DEBUG), 42, 299})
        logThroughBridge(static_cast<UA_LogLevel>(stackLevel), "level %d", stackLevel);
    EXPECT_EQ(rvxLines(), 0);
}

TEST_F(ServerHostTest, BridgeKeepsBracesAndDropsOverlongMessages)
{
    // Braces in the format and in an argument come out unchanged, so the bridge's output is not
    // read again as a format with placeholders.
    logThroughBridge(UA_LOGLEVEL_INFO, "channel {} %s {0} %d", "{x}", 5);
    EXPECT_TRUE(logged("rvx", "channel {} {x} {0} 5", spdlog::level::info));

    // 2047 characters is the longest message that is kept. A 2048-character message is dropped
    // whole rather than cut, and an empty message writes no line either.
    const std::string longest(2047, 'a');
    logThroughBridge(UA_LOGLEVEL_INFO, "%s", longest.c_str());
    EXPECT_TRUE(logged("rvx", longest, spdlog::level::info));

    const int before = rvxLines();
    const std::string overlong(2048, 'b');
    logThroughBridge(UA_LOGLEVEL_INFO, "%s", overlong.c_str());
    logThroughBridge(UA_LOGLEVEL_INFO, "%s", "");
    EXPECT_EQ(rvxLines(), before);
}

// Same as logThroughBridge, but with a StackLogLimit as the context, which is how the stack's own
// lines are budgeted per level.
void logThroughLimit(StackLogLimit& limit, UA_LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    UA_Logger_log(&limit, level, UA_LOGCATEGORY_SERVER, format, args);
    va_end(args);
}

// A flood at one level passes its burst, then the steady rate; the other levels keep their own
// budget, and the lines left out are told in one line before the next that passes.
TEST_F(ServerHostTest, StackLinesBeyondTheirLevelsBudgetAreCountedNotLogged)
{
    // Warnings beyond the burst are counted, not written, while error, fatal and info still pass
    // on their own budgets. The count of dropped lines is reported at warning level just before
    // the next warning that passes. Waiting one refill interval plus 50 ms earns exactly one line
    // back.
    StackLogLimit limit;
    const int burst = static_cast<int>(StackLogLimit::burstLines);
    for (int i = 0; i < burst + 1000; ++i)
        logThroughLimit(limit, UA_LOGLEVEL_WARNING, "flood %d", i);
    EXPECT_EQ(logs.count("rvx", "flood "), burst);
    logThroughLimit(limit, UA_LOGLEVEL_ERROR, "an error");
    logThroughLimit(limit, UA_LOGLEVEL_FATAL, "a fatal one");
    logThroughLimit(limit, UA_LOGLEVEL_INFO, "some news");
    EXPECT_TRUE(logged("rvx", "an error", spdlog::level::err));
    EXPECT_TRUE(logged("rvx", "a fatal one", spdlog::level::critical));
    EXPECT_TRUE(logged("rvx", "some news", spdlog::level::info));
    EXPECT_EQ(logs.count("rvx", "UaServer: dropped"), 0) << "told when the next warning passes";

    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(1000 / StackLogLimit::linesPerSecond) + 50));
    logThroughLimit(limit, UA_LOGLEVEL_WARNING, "after the flood");
    EXPECT_TRUE(logged("rvx", "after the flood", spdlog::level::warn));
    EXPECT_TRUE(logged("rvx",
                       "UaServer: dropped 1000 stack log lines at warning level; the stack may log 200 lines at "
                       "once, then 2 a second, at each level.",
                       spdlog::level::warn));
}

// The gateway logs through the bridge without a budget: none of its lines is dropped.
TEST_F(ServerHostTest, OwnLinesThroughTheBridgeAreNeverDropped)
{
    ASSERT_EQ(start(settings()), UA_STATUSCODE_GOOD);
    // The host's own logger has no budget: five bursts' worth of lines all arrive, while the
    // stack's configured logger is a different, budgeted one.
    const UA_Logger* own = host->getLogger();
    ASSERT_NE(own, nullptr);
    const int lines = static_cast<int>(StackLogLimit::burstLines) * 5;
    for (int i = 0; i < lines; ++i)
        UA_LOG_WARNING(own, UA_LOGCATEGORY_USERLAND, "own line %d", i);
    EXPECT_EQ(logs.count("rvx", "own line "), lines);
    EXPECT_NE(own, host->uaServerConfig->logging) << "the stack's lines go through the budget";
}

TEST_F(ServerHostTest, IdleServerWritesOnlyAHandfulOfLines)
{
    ASSERT_EQ(start(settings()), UA_STATUSCODE_GOOD);
    const int afterStart = rvxLines();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // A stack that traces every turn of its event loop writes thousands of lines in this time.
    EXPECT_LE(rvxLines() - afterStart, 20);
}

TEST_F(ServerHostTest, StackMessagesReachTheRvxLogger)
{
    ASSERT_EQ(start(settings()), UA_STATUSCODE_GOOD);
    // Lines the stack writes itself while it is configured and started.
    EXPECT_TRUE(rvxContains("AccessControl: Anonymous login is enabled"));
    EXPECT_TRUE(rvxContains("TCP"));
    EXPECT_NE(host->getLogger(), nullptr);
}

// --- Start, configuration and endpoints ---

TEST_F(ServerHostTest, StartLogsItsStepsAndSetsTheBuildValues)
{
    // Start reports each step on the "console" logger at critical level and its outcome on "rvx".
    // nodeContext is the host itself. The endpoint URL is logged once per endpoint on both
    // loggers. Shutdown logs the stop and resets the stack server to null.
    ASSERT_EQ(start(settings()), UA_STATUSCODE_GOOD);
    EXPECT_EQ(host->applicationVersionNumber, "1.0.1");
    EXPECT_EQ(host->applicationBuildNumber, "217");
    EXPECT_EQ(host->nodeContext, host.get());
    for (const char* line : {"UA Server: configuring logging...", "UA Server: done configuring logging...",
                             "UA Server: getting configuration object ...", "UA Server: acquired configuration object.",
                             "UaServer: setting build number ...", "UaServer: configuring...",
                             "UaServer: reading / creating application instance certificate ...",
                             "UaServer: loading application instance certificate ...",
                             "UaServer: loading trust list ...", "UaServer: loading issuers list ...",
                             "UaServer: loading revocation lists ...",
                             "UaServer: configuring certificates verification ..."})
        EXPECT_TRUE(logged("console", line, spdlog::level::critical)) << line;
    EXPECT_TRUE(logged("console", "Listening on port " + std::to_string(port), spdlog::level::critical));
    EXPECT_TRUE(logged("rvx", "UaServer: successfully started", spdlog::level::critical));
    // The stack's basic settings are made once per life; a second time, the stack warns about it.
    EXPECT_FALSE(rvxContains("ServerUrls already set"));
    EXPECT_TRUE(logged("rvx", "Only trusted client certificates will be accepted for secure connections.",
                       spdlog::level::info));
    const std::string url = "opc.tcp://rvx-test-host:" + std::to_string(port) + "/gateway";
    EXPECT_TRUE(logged("rvx", "UaServer, device node Modbus: discovery URL for network layer [1] = [" + url + "].",
                       spdlog::level::info));
    for (int j = 1; j <= 3; ++j) {
        const std::string line = "UaServer, device node Modbus: endpoint URL [" + std::to_string(j) + "] = [" + url + "]";
        EXPECT_TRUE(logged("rvx", line, spdlog::level::info)) << line;
        EXPECT_TRUE(logged("console", line, spdlog::level::critical)) << line;
    }
    // The own certificate is trusted, so the trusted folder holds it after every start.
    const std::string own = readTestFile("./data/pki/own/certs/cert-public-key.der");
    EXPECT_FALSE(own.empty());
    EXPECT_EQ(readTestFile("./data/pki/trusted/certs/cert-public-key.der"), own);
    host->Shutdown();
    EXPECT_TRUE(logged("rvx", "UaServer: successfully stopped.", spdlog::level::critical));
    EXPECT_EQ(host->server, nullptr);
}

// The URL joins the path after one "/", so "/twice" gives "//twice" and an empty path leaves a
// trailing "/". An offset of 65536 puts the configured port above 16 bits. The server listens on
// `port`, which the client dials, while the URLs and the log name the configured number.
TEST_F(ServerHostTest, GetEndpointsOffersThreeEndpointsWithTheConfiguredUrl)
{
    struct Case {
        std::string hostName;
        int portOffset;
        std::string path;
    } cases[] = {
        {"rvx-test-host", 0, "gateway"},
        {"[HostName]", 0, ""},
        {"plant.example", 65536, "/twice"},
    };
    char machine[256] = {};
    gethostname(machine, sizeof machine - 1);
    for (const auto& c : cases) {
        UaServerConfig s = settings();
        s.hostName = c.hostName;
        s.portNumber = port + c.portOffset;
        s.path = c.path;
        ASSERT_EQ(start(s), UA_STATUSCODE_GOOD) << c.hostName;
        // Start replaces "[HostName]" with the machine's name, in the URLs and in config.hostName
        // alike.
        const std::string hostName = c.hostName == "[HostName]" ? std::string(machine) : c.hostName;
        const std::string url = "opc.tcp://" + hostName + ":" + std::to_string(port + c.portOffset) + "/" + c.path;
        EXPECT_EQ(host->config.hostName, hostName);
        // Listens on the low 16 bits of the port, but names the port as configured.
        EXPECT_TRUE(logged("console", "Listening on port " + std::to_string(s.portNumber), spdlog::level::critical));

        UaTestClient client;
        std::vector<UA_EndpointDescription> endpoints = endpointsOf(client, port);
        ASSERT_EQ(endpoints.size(), 3u) << c.hostName;
        // Endpoints come in this order: None, then the two policies with SignAndEncrypt. None is
        // listed even though settings() leaves enableNoneSecureEndpoint at its default. Whether a
        // session may open over it is a separate matter, tested below. The endpoint productUri
        // differs from the build info's productUri.
        const std::pair<std::string, UA_MessageSecurityMode> expected[] = {
            {"http://opcfoundation.org/UA/SecurityPolicy#None", UA_MESSAGESECURITYMODE_NONE},
            {basic256Sha256Uri, UA_MESSAGESECURITYMODE_SIGNANDENCRYPT},
            {aes128Sha256RsaOaepUri, UA_MESSAGESECURITYMODE_SIGNANDENCRYPT},
        };
        for (size_t i = 0; i < endpoints.size(); ++i) {
            const UA_EndpointDescription& e = endpoints[i];
            EXPECT_EQ(toString(e.endpointUrl), url);
            EXPECT_EQ(toString(e.securityPolicyUri), expected[i].first);
            EXPECT_EQ(e.securityMode, expected[i].second);
            ASSERT_EQ(e.server.discoveryUrlsSize, 1u);
            EXPECT_EQ(toString(e.server.discoveryUrls[0]), url);
            EXPECT_EQ(toString(e.server.applicationUri), host->applicationUri);
            EXPECT_EQ(toString(e.server.productUri), "urn:HVK:Modbus:OpcUAServer");
            EXPECT_EQ(toString(e.server.applicationName.text), host->applicationName);
            EXPECT_EQ(toString(e.server.applicationName.locale), "en");
            // Anonymous access only.
            ASSERT_EQ(e.userIdentityTokensSize, 1u);
            EXPECT_EQ(e.userIdentityTokens[0].tokenType, UA_USERTOKENTYPE_ANONYMOUS);
        }
        clearEndpoints(endpoints);
        host->Shutdown();
    }
}

TEST_F(ServerHostTest, BuildInformationNamesTheProduct)
{
    ASSERT_EQ(start(settings()), UA_STATUSCODE_GOOD);
    // The stack's buildInfo holds the same texts that clients read from namespace 0.
    UA_BuildInfo& info = host->uaServerConfig->buildInfo;
    EXPECT_EQ(toString(info.productUri), "urn:HVK:open62541:OpcUaServer");
    EXPECT_EQ(toString(info.manufacturerName), "Hallvik");
    EXPECT_EQ(toString(info.productName), "Hallvik open62541 OPC UA  Server");
    EXPECT_EQ(toString(info.softwareVersion), "1.0.1");
    EXPECT_EQ(toString(info.buildNumber), "217");
    // The library's own build time: whole seconds, not in the future, not long ago.
    EXPECT_EQ(info.buildDate % UA_DATETIME_SEC, 0);
    EXPECT_LE(info.buildDate, UA_DateTime_now());
    EXPECT_GT(info.buildDate, UA_DateTime_now() - 30 * 24 * 3600 * UA_DATETIME_SEC);
}

TEST_F(ServerHostTest, NoneSessionNeedsTheSwitch)
{
    // Each round is a whole life on the same host: start, connect, Shutdown. A session over None
    // opens only with the switch set.
    for (bool enabled : {false, true}) {
        UaServerConfig s = settings();
        s.enableNoneSecureEndpoint = enabled;
        ASSERT_EQ(start(s), UA_STATUSCODE_GOOD);
        UaTestClient client;
        if (enabled)
            EXPECT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
        else
            EXPECT_NE(client.connect(port, {}), UA_STATUSCODE_GOOD);
        host->Shutdown();
    }
}

// --- Client certificates ---

class ClientCertificateTest : public ServerHostTest,
                              public ::testing::WithParamInterface<std::string> {
protected:
    // A client that signs and encrypts with the test's certificate under the policy given as the
    // test parameter. The status of connect is returned, and the client goes away on return.
    UA_StatusCode connectEncrypted(const ClientCredentials& credentials)
    {
        UaTestClient client;
        client.useSignAndEncrypt(credentials.certificate, credentials.privateKey, clientApplicationUri, nullptr,
                                 GetParam());
        return client.connect(port, {});
    }

    ClientCredentials credentials;
    const fs::path rejected = "./data/pki/rejected/certs";
};

TEST_P(ClientCertificateTest, TrustedCertificateOpensASession)
{
    // A client certificate copied into trusted/certs after Start is still accepted, and nothing
    // goes to the rejected folder.
    ASSERT_EQ(start(settings()), UA_STATUSCODE_GOOD);
    writeTestFile("./data/pki/trusted/certs/client.der", credentials.bytes());
    EXPECT_EQ(connectEncrypted(credentials), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(filesIn(rejected).empty());
}

// The stack cannot use a key that does not belong to the certificate; the next life makes a
// matching pair, and secure sessions work with it.
TEST_P(ClientCertificateTest, KeyThatIsNotTheCertificatesGivesWayToAPairThatServes)
{
    // Two spoilers replace the own key: a fresh RSA key that belongs to no certificate, or
    // unreadable text. After either one, the next Start must yield a certificate whose public key
    // equals the key file's, compared through openssl's PEM output of both.
    const std::string keyFile = "./data/pki/own/private/cert-private-key.pem";
    const std::string certificateFile = "./data/pki/own/certs/cert-public-key.der";
    const std::vector<std::string> spoilers = {
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + keyFile + " 2>/dev/null",
        "echo garbage > " + keyFile,
    };
    for (const std::string& spoil : spoilers) {
        ASSERT_EQ(start(settings()), UA_STATUSCODE_GOOD);
        host->Shutdown();
        // The key is spoiled between lives, while no server holds the files.
        ASSERT_EQ(runCommand(spoil).exitStatus, 0);

        ASSERT_EQ(start(settings()), UA_STATUSCODE_GOOD) << spoil;

        const std::string publicKey =
            runCommand("openssl x509 -inform DER -noout -pubkey -in " + certificateFile + " 2>&1").output;
        EXPECT_EQ(publicKey.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u) << publicKey;
        EXPECT_EQ(publicKey, runCommand("openssl pkey -pubout -in " + keyFile + " 2>&1").output) << spoil;
        writeTestFile("./data/pki/trusted/certs/client.der", credentials.bytes());
        EXPECT_EQ(connectEncrypted(credentials), UA_STATUSCODE_GOOD) << spoil;
        host->Shutdown();
    }
}

TEST_P(ClientCertificateTest, UntrustedCertificateIsRefusedAndSavedUnderItsThumbprint)
{
    // A rejected certificate is stored as its lowercase SHA-1 in hex plus ".der", holding the
    // exact DER bytes. openssl dgst -r prints the digest first, hence its first 40 characters. A
    // second rejection rewrites the same file, so the count stays at one.
    ASSERT_EQ(start(settings()), UA_STATUSCODE_GOOD);
    EXPECT_NE(connectEncrypted(credentials), UA_STATUSCODE_GOOD);
    const std::vector<fs::path> files = filesIn(rejected);
    ASSERT_EQ(files.size(), 1u);
    writeTestFile("client.der", credentials.bytes());
    const std::string digest = runCommand("openssl dgst -sha1 -r client.der").output.substr(0, 40);
    EXPECT_EQ(files[0].filename().string(), digest + ".der");
    EXPECT_EQ(readTestFile(files[0].string()), credentials.bytes());
    EXPECT_NE(runCommand("openssl x509 -inform DER -noout -subject -in " + files[0].string()).output.find("rvx test client"),
              std::string::npos);

    // Rejected again: the same file is written again.
    EXPECT_NE(connectEncrypted(credentials), UA_STATUSCODE_GOOD);
    EXPECT_EQ(filesIn(rejected).size(), 1u);
}

// The folder verifier reads the folders again for every certificate; neither a trust list that
// holds only the server's own certificate nor folders without any file may let an unknown
// client in.
TEST_P(ClientCertificateTest, UntrustedCertificateIsRefusedWithEmptyStoreFolders)
{
    // After Start, trusted holds just the own certificate and issuer and crls are empty. Removing
    // the own certificate empties every folder, and the client is still refused. Both refusals
    // write the same rejected file.
    ASSERT_EQ(start(settings()), UA_STATUSCODE_GOOD);
    EXPECT_EQ(filesIn("./data/pki/trusted/certs").size(), 1u);
    EXPECT_TRUE(filesIn("./data/pki/issuer/certs").empty());
    EXPECT_TRUE(filesIn("./data/pki/crls").empty());
    EXPECT_NE(connectEncrypted(credentials), UA_STATUSCODE_GOOD) << "only the server's own certificate is trusted";

    fs::remove("./data/pki/trusted/certs/cert-public-key.der");
    EXPECT_NE(connectEncrypted(credentials), UA_STATUSCODE_GOOD) << "every folder is empty";
    EXPECT_EQ(filesIn(rejected).size(), 1u);
}

TEST_P(ClientCertificateTest, AcceptAnyCertificateAcceptsAndSavesNothing)
{
    // With acceptAnyCertificate, Start prints a warning on stdout and logs it at critical level.
    // The client connects and nothing is written to the rejected folder.
    UaServerConfig s = settings();
    s.acceptAnyCertificate = true;
    testing::internal::CaptureStdout();
    const UA_StatusCode status = start(s);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, UA_STATUSCODE_GOOD);
    EXPECT_NE(out.find("UaServer, warning: accepting all client certificates.\n"), std::string::npos);
    EXPECT_TRUE(logged("rvx", "UaServer, warning: accepting all client certificates.", spdlog::level::critical));
    EXPECT_EQ(connectEncrypted(credentials), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(filesIn(rejected).empty());
}

// The third argument names each instance by its policy, so that a test reads as, for example,
// TrustedCertificateOpensASession/Basic256Sha256.
INSTANTIATE_TEST_SUITE_P(Policies, ClientCertificateTest,
                         ::testing::Values(basic256Sha256Uri, aes128Sha256RsaOaepUri),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param == basic256Sha256Uri ? "Basic256Sha256" : "Aes128Sha256RsaOaep";
                         });

TEST_F(ServerHostTest, HookWithoutSavedVerifierRefuses)
{
    // The hook looks up a SavedVerifier by the context pointer. An unknown pointer yields an empty
    // entry with verify null, and the hook then refuses with BadInternalError.
    int unknownContext = 0;
    UA_CertificateVerification verifier{};
    verifier.context = &unknownContext;
    ClientCredentials credentials;
    EXPECT_EQ(customVerifyCertificate(&verifier, &credentials.certificate), UA_STATUSCODE_BADINTERNALERROR);
    EXPECT_EQ(UaServer::getContext(&unknownContext).verify, nullptr);
}

TEST_F(ServerHostTest, HookThatThrowsRefusesAndLogsTheFailure)
{
    // An exception thrown by the saved verifier is caught in the hook, logged as an error with its
    // message, and turned into BadInternalError.
    int context = 0;
    const SavedVerifier throwing{[](const UA_CertificateVerification*, const UA_ByteString*) -> UA_StatusCode {
                                     throw std::runtime_error("trust list is broken");
                                 },
                                 "./rejected"};
    UaServer::setContext(&context, throwing);
    UA_CertificateVerification verifier{};
    verifier.context = &context;
    const UA_ByteString certificate = UA_STRING_STATIC("not a certificate");
    EXPECT_EQ(customVerifyCertificate(&verifier, &certificate), UA_STATUSCODE_BADINTERNALERROR);
    EXPECT_TRUE(
        logged("rvx", "UaServer: customVerifyCertificate failed: trust list is broken", spdlog::level::err));
}

TEST_F(ServerHostTest, HookReportsARejectionWithoutContext)
{
    // A verifier saved under a null context still runs and its verdict is returned, but the hook
    // also reports the context as invalid on stderr and at critical level.
    const SavedVerifier refusing{[](const UA_CertificateVerification*, const UA_ByteString*) -> UA_StatusCode {
                                     return UA_STATUSCODE_BADCERTIFICATEUNTRUSTED;
                                 },
                                 "./rejected"};
    UaServer::setContext(nullptr, refusing);
    UA_CertificateVerification verifier{};
    const UA_ByteString certificate = UA_STRING_STATIC("not a certificate");
    testing::internal::CaptureStderr();
    EXPECT_EQ(customVerifyCertificate(&verifier, &certificate), UA_STATUSCODE_BADCERTIFICATEUNTRUSTED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "customVerifyCertificate: verification context is invalid\n");
    EXPECT_TRUE(logged("rvx", "UaSevrer, customVerifyCertificate: verification context is invalid",
                       spdlog::level::critical));
}

TEST_F(ServerHostTest, HookKeepsTheVerdictWhenTheCertificateCannotBeSaved)
{
    // When the rejected folder is missing, the save fails and is reported on stderr and in the
    // log, but the verifier's verdict is returned unchanged. The file name is the 40-digit
    // lowercase SHA-1, each byte written as two digits.
    int context = 0;
    const SavedVerifier refusing{[](const UA_CertificateVerification*, const UA_ByteString*) -> UA_StatusCode {
                                     return UA_STATUSCODE_BADCERTIFICATEREVOKED;
                                 },
                                 "./missing/folder"};
    UaServer::setContext(&context, refusing);
    UA_CertificateVerification verifier{};
    verifier.context = &context;
    // SHA-1 of "abc" begins with a byte above 16 and holds bytes below 16 later on.
    const UA_ByteString certificate = UA_STRING_STATIC("abc");
    testing::internal::CaptureStderr();
    EXPECT_EQ(customVerifyCertificate(&verifier, &certificate), UA_STATUSCODE_BADCERTIFICATEREVOKED);
    const std::string file = "./missing/folder/a9993e364706816aba3e25717850c26c9cd0d89d.der";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "UaServer: Failed to save rejected certificate into file " + file + "\n");
    EXPECT_TRUE(logged("rvx", "UaServer: Failed to save rejected certificate into file " + file + ".",
                       spdlog::level::critical));
}

// A verifier that refuses every certificate, with the hook in front that saves them into a folder.
struct RefusingVerifier {
    // The refusing verifier is saved under the address of this object's own `context`, so each
    // instance has its own entry. verifier.context points into the object, which therefore must
    // stay where it was built.
    explicit RefusingVerifier(const fs::path& folder)
    {
        UaServer::setContext(&context, SavedVerifier{[](const UA_CertificateVerification*, const UA_ByteString*) {
                                                         return UA_STATUSCODE_BADCERTIFICATEUNTRUSTED;
                                                     },
                                                     folder.string()});
        verifier.context = &context;
    }

    // UA_STRING points at the given bytes without copying, so the text must outlive the call. The
    // hook then saves the refused bytes as a certificate.
    UA_StatusCode reject(const char* bytes)
    {
        const UA_ByteString certificate = UA_STRING(const_cast<char*>(bytes));
        return customVerifyCertificate(&verifier, &certificate);
    }

    int context = 0;
    UA_CertificateVerification verifier{};
};

// Stored certificates named 1 to count in the folder, the first dated `first`, each later one
// `step` after the one before.
std::vector<fs::path> storeDatedCertificates(const fs::path& folder, int count, fs::file_time_type first,
                                             fs::file_time_type::duration step)
{
    // Each name is the index as 40 zero-padded lowercase hex digits, so the first is 39 zeros,
    // then "1", then ".der", matching the store's file pattern. File i is dated first + i × step.
    std::vector<fs::path> stored;
    for (int i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%040x.der", i + 1);
        stored.push_back(folder / name);
        writeTestFile(stored.back().string(), "certificate");
        fs::last_write_time(stored.back(), first + i * step);
    }
    return stored;
}

// The store of rejected certificates keeps the newest 100 `<sha1>.der` files and nothing else of
// the folder is its business.
TEST_F(ServerHostTest, RejectedStoreKeepsTheNewestHundredCertificates)
{
    // These entries must survive pruning: a folder with a certificate-like name, a 40-character
    // uppercase name, a name that is too short, one that is too long, and a .txt file. Only
    // regular files named by 40 lowercase hex digits and ".der" count as store files.
    const fs::path folder = "./rejected";
    fs::create_directories(folder / "0000000000000000000000000000000000000000.der");  // a folder, not a file
    const std::vector<std::string> others = {"notes.txt", "ABCDEF0000000000000000000000000000000000.der",
                                             "0123.der", "00000000000000000000000000000000000000000.der"};
    for (const std::string& other : others)
        writeTestFile((folder / other).string(), "kept");
    // Saved certificates, the first the oldest; a few more than the bound, as after an older version.
    const auto now = fs::file_time_type::clock::now();
    // 103 files one minute apart, the oldest dated 200 minutes ago, so saved[0] is the oldest.
    const std::vector<fs::path> saved =
        storeDatedCertificates(folder, 103, now - std::chrono::minutes(200), std::chrono::minutes(1));
    RefusingVerifier verifier(folder);
    auto reject = [&](const char* bytes) { EXPECT_EQ(verifier.reject(bytes), UA_STATUSCODE_BADCERTIFICATEUNTRUSTED); };
    auto certificatesLeft = [&] {
        return std::count_if(saved.begin(), saved.end(), [](const fs::path& file) { return fs::exists(file); });
    };
    const fs::path abc = folder / "a9993e364706816aba3e25717850c26c9cd0d89d.der";

    // Saving "abc" makes 104 store files. Keeping 100 removes the 4 oldest, saved[0] to saved[3],
    // which leaves 99 of the dated files plus abc's. The log reports 103, the count found besides
    // the new file.
    reject("abc");
    EXPECT_EQ(readTestFile(abc.string()), "abc");
    EXPECT_EQ(certificatesLeft(), 99);
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(fs::exists(saved[i])) << "the oldest go first: " << saved[i];
    EXPECT_TRUE(logged("rvx",
                       "UaServer: removed the 4 oldest of 103 rejected certificates in ./rejected to keep at most 100.",
                       spdlog::level::warn));
    for (const std::string& other : others)
        EXPECT_EQ(readTestFile((folder / other).string()), "kept") << other;
    EXPECT_TRUE(fs::is_directory(folder / "0000000000000000000000000000000000000000.der"));

    // Rejected again: its own file is written once more and becomes the newest; nothing goes.
    fs::last_write_time(abc, now - std::chrono::minutes(500));
    reject("abc");
    EXPECT_EQ(certificatesLeft(), 99);
    EXPECT_GT(fs::last_write_time(abc), now - std::chrono::minutes(1));

    // A new one takes the place of the oldest only.
    logs.clear();
    reject("abcd");
    EXPECT_EQ(certificatesLeft(), 98);
    EXPECT_FALSE(fs::exists(saved[4]));
    EXPECT_TRUE(fs::exists(abc));
    EXPECT_EQ(rvxLines(), 1) << "one line for the removal";
}

// File times do not tell the order of the saves once the clock has been set back: what was just
// saved stays, however far in the future the older files are dated.
TEST_F(ServerHostTest, RejectedStoreKeepsWhatItJustSavedWhateverTheFileTimes)
{
    const fs::path folder = "./rejected";
    fs::create_directories(folder);
    storeDatedCertificates(folder, 100, fs::file_time_type::clock::now() + std::chrono::hours(24 * 365),
                           std::chrono::minutes(1));
    RefusingVerifier verifier(folder);
    std::vector<std::string> rejected;
    // Each round adds a file that is older than all 100 future-dated ones, and the total is back
    // at 100 after each save. Yet every certificate rejected so far must still be there, so the
    // file just saved is never the one pruned.
    for (const char* bytes : {"first", "second", "third"}) {
        rejected.emplace_back(bytes);
        EXPECT_EQ(verifier.reject(bytes), UA_STATUSCODE_BADCERTIFICATEUNTRUSTED);
        for (const std::string& content : rejected) {
            unsigned char digest[20];
            // The expected name is computed the same way, SHA-1 and then 40 hex digits, to find
            // each saved file.
            mbedtls_sha1(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
            const std::string file =
                (folder / (HVK::Utils::toHex(std::vector<std::uint8_t>(digest, digest + 20)) + ".der")).string();
            EXPECT_EQ(readTestFile(file), content) << "after rejecting " << bytes;
        }
    }
    EXPECT_EQ(filesIn(folder).size(), 100u);
}

TEST_F(ServerHostTest, EveryLifeSavesBothVerifiers)
{
    // Start installs customVerifyCertificate as the hook of both the secure-channel and the
    // session verifier. Each has its own context entry, pointing at the default rejected folder.
    ASSERT_EQ(start(settings()), UA_STATUSCODE_GOOD);
    const UA_ServerConfig* cfg = host->uaServerConfig;
    for (const UA_CertificateVerification* verifier : {&cfg->secureChannelPKI, &cfg->sessionPKI}) {
        EXPECT_EQ(verifier->verifyCertificate, &customVerifyCertificate);
        const SavedVerifier saved = UaServer::getContext(verifier->context);
        EXPECT_NE(saved.verify, nullptr);
        EXPECT_EQ(saved.rejectedFolder, "./data/pki/rejected/certs");
    }
    EXPECT_NE(cfg->secureChannelPKI.context, cfg->sessionPKI.context);
}

TEST_F(ServerHostTest, VerifierThatCannotBeInstalledStopsTheConfigurationInsteadOfAcceptingAll)
{
    // Only Init has run, so there is no logger yet. setUpCertificateVerification then fails and
    // leaves the accept-all verifier as it was, so configuration stops rather than accepting every
    // client. With acceptAnyCertificate, the accept-all function is instead wrapped: the hook is
    // installed and the saved verify is that function. clear frees what setup allocated.
    host->Init(settings());
    // Without a logger the stack refuses to install its folder verifier.
    UA_CertificateVerification verifier{};
    UA_CertificateVerification_AcceptAll(&verifier);
    const auto acceptAll = verifier.verifyCertificate;
    EXPECT_NE(host->setUpCertificateVerification(verifier), UA_STATUSCODE_GOOD);
    EXPECT_EQ(verifier.verifyCertificate, acceptAll);

    UaServerConfig s = settings();
    s.acceptAnyCertificate = true;
    host->Init(s);
    EXPECT_EQ(host->setUpCertificateVerification(verifier), UA_STATUSCODE_GOOD);
    EXPECT_EQ(verifier.verifyCertificate, &customVerifyCertificate);
    EXPECT_EQ(UaServer::getContext(verifier.context).verify, acceptAll);
    verifier.clear(&verifier);
}

// --- Life cycle ---

TEST_F(ServerHostTest, FailingConfigureDeletesTheServerAndReturnsItsStatus)
{
    // Start returns the hook's status and reports the failure on stdout and in the log. The stack
    // server is deleted and no poll thread starts. Two Shutdowns in a row then do nothing and
    // leave shutdownFlag false.
    host->afterConfigure = [](TestServer&) { return UA_STATUSCODE_BADCONFIGURATIONERROR; };
    testing::internal::CaptureStdout();
    const UA_StatusCode status = start(settings());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, UA_STATUSCODE_BADCONFIGURATIONERROR);
    EXPECT_NE(out.find("OPC UA Server configuration failed, server is not starting.\n"), std::string::npos);
    EXPECT_TRUE(logged("rvx", "OPC UA Server configuration failed, server is not starting.",
                       spdlog::level::critical));
    EXPECT_EQ(host->server, nullptr);
    EXPECT_EQ(host->uaServerPollThread, nullptr);
    host->Shutdown();
    host->Shutdown();
    EXPECT_FALSE(host->shutdownFlag);
}

TEST_F(ServerHostTest, BusyPortFailsTheStartAndTheNextLifeWorks)
{
    // Hold the port on every interface the server would listen on.
    const int v4 = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4), 0);
    listen(v4, 1);
    const int v6 = socket(AF_INET6, SOCK_STREAM, 0);
    const int only = 1;
    // IPV6_V6ONLY lets the IPv6 socket hold the same port number beside the IPv4 one instead of
    // conflicting with it.
    setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6);
    listen(v6, 1);
    const size_t descriptors = countEntries("/proc/self/fd");

    const UA_StatusCode status = start(settings());
    EXPECT_NE(status, UA_STATUSCODE_GOOD);
    EXPECT_TRUE(logged("rvx", "UaServer: failed to start, status code = " + std::to_string(status),
                       spdlog::level::critical));
    EXPECT_EQ(host->server, nullptr);
    host->Shutdown();
    host->Shutdown();
    EXPECT_EQ(countEntries("/proc/self/fd"), descriptors);
    close(v4);
    close(v6);

    // Once the port is free, the same host starts again and serves all three endpoints.
    ASSERT_EQ(start(settings()), UA_STATUSCODE_GOOD);
    UaTestClient client;
    std::vector<UA_EndpointDescription> endpoints = endpointsOf(client, port);
    EXPECT_EQ(endpoints.size(), 3u);
    clearEndpoints(endpoints);
}

TEST_F(ServerHostTest, TwentyLivesLeakNoThreadsOrFileDescriptors)
{
    // One life runs before the counts are taken, so anything created once per process is already
    // included. Each running life then adds exactly one thread, and after 20 lives no thread or
    // descriptor remains.
    ASSERT_EQ(start(settings()), UA_STATUSCODE_GOOD);
    host->Shutdown();
    const size_t threads = countEntries("/proc/self/task");
    const size_t descriptors = countEntries("/proc/self/fd");
    for (int life = 0; life < 20; ++life) {
        ASSERT_EQ(start(settings()), UA_STATUSCODE_GOOD) << life;
        EXPECT_EQ(countEntries("/proc/self/task"), threads + 1) << life;
        host->Shutdown();
        EXPECT_EQ(host->server, nullptr);
        EXPECT_FALSE(host->shutdownFlag);
    }
    EXPECT_EQ(countEntries("/proc/self/task"), threads);
    EXPECT_EQ(countEntries("/proc/self/fd"), descriptors);
}

TEST_F(ServerHostTest, RequestsAreNotDelayedByThePollLoopAndShutdownIsPrompt)
{
    UaServerConfig s = settings();
    s.enableNoneSecureEndpoint = true;
    ASSERT_EQ(start(s), UA_STATUSCODE_GOOD);
    UaTestClient client;
    ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
    // 50 ms per request would take 10 s for 200 of them; a slowed build reads more, so that its
    // longer bound still tells the two apart.
    const int reads = 200 * sanitizerSlowdown;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < reads; ++i) {
        UA_Variant value;
        UA_Variant_init(&value);
        ASSERT_EQ(UA_Client_readValueAttribute(client.get(),
                                               UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERSTATUS_CURRENTTIME), &value),
                  UA_STATUSCODE_GOOD);
        UA_Variant_clear(&value);
    }
    // The requests are answered without waiting on a poll interval: at 50 ms each, 200 reads would
    // take 10 s, well beyond this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3) * sanitizerSlowdown);

    const auto stopping = std::chrono::steady_clock::now();
    host->Shutdown();
    // Shutdown stops the stack and joins its thread within a second, times the slowdown.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(1) * sanitizerSlowdown);
}

// --- Sessions seen by data-source callbacks ---

UA_NodeId lastReadSession;

// A data-source read callback. It frees the previously kept session id, copies the reader's id
// into lastReadSession and answers the Int32 7. lastReadSession is global and is cleared at the
// end of the test that uses it.
UA_StatusCode recordSession(UA_Server*, const UA_NodeId* sessionId, void*, const UA_NodeId*, void*, UA_Boolean,
                            const UA_NumericRange*, UA_DataValue* value)
{
    UA_NodeId_clear(&lastReadSession);
    UA_NodeId_copy(sessionId, &lastReadSession);
    const UA_Int32 number = 7;
    UA_Variant_setScalarCopy(&value->value, &number, &UA_TYPES[UA_TYPES_INT32]);
    value->hasValue = true;
    return UA_STATUSCODE_GOOD;
}

TEST_F(ServerHostTest, InternalSessionHasGuidIdWhoseFirstFieldIsOne)
{
    const UA_NodeId variable = UA_NODEID_STRING(1, const_cast<char*>("probe"));
    // The hook adds a data-source variable after configuration and before the server runs. The
    // stack reads the variable while adding it, which records the stack's own session.
    host->afterConfigure = [&variable](TestServer& server) {
        UA_VariableAttributes attributes = UA_VariableAttributes_default;
        attributes.dataType = UA_TYPES[UA_TYPES_INT32].typeId;
        attributes.accessLevel = UA_ACCESSLEVELMASK_READ;
        UA_DataSource source{};
        source.read = recordSession;
        return UA_Server_addDataSourceVariableNode(
            server.server, variable, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
            UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), UA_QUALIFIEDNAME(1, const_cast<char*>("probe")),
            UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attributes, source, nullptr, nullptr);
    };
    UaServerConfig s = settings();
    s.enableNoneSecureEndpoint = true;
    ASSERT_EQ(start(s), UA_STATUSCODE_GOOD);
    // Adding the node made the stack read it with its own session.
    ASSERT_EQ(lastReadSession.identifierType, UA_NODEIDTYPE_GUID);
    EXPECT_EQ(lastReadSession.identifier.guid.data1, 1u);

    UaTestClient client;
    ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
    UA_Variant value;
    UA_Variant_init(&value);
    ASSERT_EQ(UA_Client_readValueAttribute(client.get(), variable, &value), UA_STATUSCODE_GOOD);
    UA_Variant_clear(&value);
    // A client's read comes with the client's own session id, which is not the Guid with data1 1.
    // That difference is how internal reads can be told apart from client reads.
    EXPECT_FALSE(lastReadSession.identifierType == UA_NODEIDTYPE_GUID && lastReadSession.identifier.guid.data1 == 1);
    UA_NodeId_clear(&lastReadSession);
}

}  // namespace
