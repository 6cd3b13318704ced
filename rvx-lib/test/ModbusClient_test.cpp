// The Modbus client against real devices over TCP and over a serial line: connecting, reading
// and writing each data type, refusals, exception answers, late answers, retries and reconnects.

#include "LogCapture.h"
#include "TextLines.h"
#include "rvx/ModbusClient.h"
#include "rvx/ServerConfig.h"
#include "support/ModbusTestServer.h"
#include "SanitizerSlowdown.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace HVK::rvx;
using modbustest::ModbusTestServer;
using modbustest::SerialLine;

namespace {

// Short names for the two status codes the tests compare against most often; every other expected
// outcome is written out in full where it is checked.
constexpr UA_StatusCode Good = UA_STATUSCODE_GOOD;
constexpr UA_StatusCode BadCommunicationError = UA_STATUSCODE_BADCOMMUNICATIONERROR;

// Gives tests a look at the connection state.
class TestClient : public ModbusClient {
public:
    using ModbusClient::ModbusClient;
    // Exposes the protected connection flag; the tests check it apart from hasConnection, since a
    // refused or failed connect must leave the flag false and also leave no connection object
    // behind, while a successful connect sets both.
    bool connected() const { return isConnected; }
    bool hasConnection() const { return modbusConnection != nullptr; }
    // Bytes that wait to be read on the connection.
    int waitingInput() const
    {
        // Starts at -1 so that a failed ioctl leaves a value that no byte count can match. Call it
        // only on a client that holds a connection, because modbusConnection is cast and passed to
        // modbus_get_socket as it is.
        int count = -1;
        // FIONREAD reports how many received bytes wait unread on the socket or line. The
        // late-answer test uses it twice: first to see the stray frame arrive in full, then to see
        // that the later reads consumed it.
        ioctl(modbus_get_socket(static_cast<modbus_t*>(modbusConnection)), FIONREAD, &count);
        return count;
    }
    // Returns the configuration as the client keeps it after construction and connect. A port of 0
    // reads back here as 502 and a unit of 0 as 1, which the connection tests check through this
    // accessor.
    const ModbusDeviceConfig& settings() const { return config; }
    // Waits (up to a second, longer in a sanitizer build) until the device has closed the connection.
    void waitUntilClosedByDevice() const
    {
        // POLLRDHUP is raised once the device has shut its side of the connection. The result of
        // poll is ignored, so after the time-out the caller just goes on. The next request then
        // meets a connection already seen closed, not one whose close is still on its way.
        pollfd connection{modbus_get_socket(static_cast<modbus_t*>(modbusConnection)), POLLRDHUP, 0};
        poll(&connection, 1, 1000 * sanitizerSlowdown);
    }
};

// The lines of a captured log that start with the level given, each with its line end.
std::string linesAt(const std::string& level, const std::string& log)
{
    // Filters by prefix: rfind(level, 0) == 0 is true only when the line starts with the level.
    // For example, "[error]" keeps "[error] ModbusClient: Failed …" and drops "[info]
    // ModbusClient: Connecting …". Each kept line gets its "\n" back, so the result can be
    // compared with whole expected lines.
    std::string found;
    for (const std::string& line : linesOf(log)) {
        if (line.rfind(level, 0) == 0)
            found += line + "\n";
    }
    return found;
}

ModbusDeviceConfig tcpDevice(const ModbusTestServer& server)
{
    ModbusDeviceConfig device;
    device.portNumber = server.port();
    return device;
}

// Builds a variable from the register area, data type and offset alone. Length, swap flags and
// array length keep their defaults, and the helpers below change only what a test needs.
ModbusVariableConfig variable(ModbusType modbusType, OpcUaType dataType, std::uint16_t offset = 0)
{
    ModbusVariableConfig v;
    v.modbusType = modbusType;
    v.dataType = dataType;
    v.offset = offset;
    return v;
}

// OutputRegister is the writable register area. The tests see it read with function 3 and written
// with function 16.
ModbusVariableConfig holding(OpcUaType dataType, std::uint16_t offset = 0)
{
    return variable(ModbusType::OutputRegister, dataType, offset);
}

// length counts bytes, and each register holds two of them. A length of 3 spans two registers, as
// in 0x7879 0x7A00 for "xyz". A length of 251 needs 126 registers, one more than a read may carry.
ModbusVariableConfig text(OpcUaType dataType, std::int16_t length, bool swapBytes, std::uint16_t offset = 0)
{
    ModbusVariableConfig v = holding(dataType, offset);
    v.length = length;
    v.swapBytes = swapBytes;
    return v;
}

// An owned UA_DataValue.
struct Value {
    UA_DataValue dataValue;
    Value() { UA_DataValue_init(&dataValue); }
    ~Value() { UA_DataValue_clear(&dataValue); }
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
};

std::shared_ptr<Value> scalar(OpcUaType dataType, const void* data)
{
    auto value = std::make_shared<Value>();
    // Takes the OpcUaType value as the numeric id of a namespace-0 data type; the tests build Guid
    // and DateTime variables the same way through casts. UA_Variant_setScalarCopy deep-copies
    // `data`, so the caller may pass the address of a local or of a borrowed string.
    const UA_NodeId typeId = UA_NODEID_NUMERIC(0, static_cast<UA_UInt32>(dataType));
    UA_Variant_setScalarCopy(&value->dataValue.value, data, UA_findDataType(&typeId));
    return value;
}

template <typename T>
std::shared_ptr<Value> number(OpcUaType dataType, T n)
{
    // `n` is the function's own copy, so its address stays valid for the copy made in scalar. T
    // must have the memory layout of dataType, for example number<UA_Int16>(OpcUaType::Int16, …).
    return scalar(dataType, &n);
}

// An array of `count` copies of the scalar `data`.
std::shared_ptr<Value> array(OpcUaType dataType, const void* data, size_t count)
{
    auto value = std::make_shared<Value>();
    const UA_NodeId typeId = UA_NODEID_NUMERIC(0, static_cast<UA_UInt32>(dataType));
    const UA_DataType* type = UA_findDataType(&typeId);
    // UA_Array_new reserves `count` elements of the type. Each UA_copy deep-copies the scalar into
    // its slot, stepping memSize bytes, so a String element gets its own bytes. With a count of 0
    // nothing is copied and the variant holds an array of no elements, which is the "UInt16 []"
    // case.
    void* elements = UA_Array_new(count, type);
    for (size_t i = 0; i < count; ++i)
        UA_copy(data, static_cast<char*>(elements) + i * type->memSize, type);
    // UA_Variant_setArray hands the elements over to the variant, so the Value's destructor frees
    // them together with it.
    UA_Variant_setArray(&value->dataValue.value, elements, count, type);
    return value;
}

std::shared_ptr<Value> bytes(OpcUaType dataType, const std::string& content)
{
    // The UA_String only borrows the buffer of `content`. That is enough here, because scalar
    // copies it into the new Value before `content` can go. The same struct serves for ByteString
    // values.
    UA_String string{content.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(content.data()))};
    return scalar(dataType, &string);
}

std::string bytesOf(const UA_Variant& variant)
{
    // Expects a String or ByteString scalar. The length is taken from the value, so embedded zero
    // bytes survive, as in the read-back "xyz\0".
    const auto* string = static_cast<const UA_String*>(variant.data);
    return std::string(reinterpret_cast<const char*>(string->data), string->length);
}

bool sameValue(const UA_Variant& a, const UA_Variant& b)
{
    // Compares the type pointers first, so a value read back with another data type counts as
    // different even where the two orderings might come out equal.
    return a.type == b.type && UA_order(&a, &b, &UA_TYPES[UA_TYPES_VARIANT]) == UA_ORDER_EQ;
}

std::unique_ptr<Value> readFrom(ModbusClient& client, const ModbusVariableConfig& v)
{
    auto value = std::make_unique<Value>();
    // EXPECT rather than ASSERT, because an ASSERT cannot return a value. read itself is expected
    // to answer Good even when the device is unreachable: the outcome of the item travels in the
    // DataValue's status, which callers check separately.
    EXPECT_EQ(client.read(v, value->dataValue), Good);
    return value;
}

// A client connected to a device of its own; log lines are kept off standard output.
struct ModbusClientTcp : ::testing::Test {
    // Members are made in declaration order. The capture comes first, so the connect log lines are
    // kept. The server comes before the client, whose configuration takes the server's port. SetUp
    // asserts the connect, so every test starts with exactly one accepted connection, which many
    // tests count on.
    LogCapture log{"[%l] %v", DefaultLogger::Apart};
    std::unique_ptr<ModbusTestServer> server = ModbusTestServer::startTcp();
    TestClient client{tcpDevice(*server)};
    void SetUp() override { ASSERT_EQ(client.connect(), Good); }
};

}  // namespace

TEST(ModbusClientBytes, SwapBytesExchangesTheTwoBytes)
{
    // The high and low byte of a 16-bit word trade places, for example 0x1234 becomes 0x3412 and
    // 0xFF00 becomes 0x00FF.
    EXPECT_EQ(ModbusClient::swapBytes(0x1234), 0x3412);
    EXPECT_EQ(ModbusClient::swapBytes(0xFF00), 0x00FF);
}

// ---- connection ----

TEST(ModbusClientConnection, ConnectsOverTcpWithoutAnyRequest)
{
    // Each test that wants log lines makes its own capture with the pattern "[level] message".
    // Lines from the default logger go to a logger of their own, so stray output there can be told
    // apart from the rvx log.
    LogCapture log("[%l] %v", DefaultLogger::Apart);
    auto server = ModbusTestServer::startTcp();
    TestClient client(tcpDevice(*server));
    // A freshly built client reports no connection until connect has run.
    EXPECT_FALSE(client.connected());
    ASSERT_EQ(client.connect(), Good);
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.hasConnection());
    const std::string where = "127.0.0.1:" + std::to_string(server->port());
    EXPECT_NE(log.text().find("[info] ModbusClient: Connecting to " + where + "\n"), std::string::npos);
    EXPECT_NE(log.text().find("[info] ModbusClient: Connected to " + where + "\n"), std::string::npos);
    // The device takes the requests of a connection in order: had connecting sent one, it would
    // come before this read's.
    readFrom(client, holding(OpcUaType::UInt16));
    // Only one request reaches the device, with function 3, which is the read below. So connecting
    // without configured variables put nothing on the wire.
    EXPECT_EQ(server->functionCodes(), std::vector<int>{3});
    EXPECT_EQ(server->connectionsAccepted(), 1);
}

TEST(ModbusClientConnection, PortZeroMeans502AndUnitZeroMeans1)
{
    // No device listens on port 502 here. The result of connect is ignored, and only the
    // normalized settings and the logged address are checked.
    LogCapture log("[%l] %v", DefaultLogger::Apart);
    ModbusDeviceConfig device;
    device.portNumber = 0;
    device.unitId = 0;
    TestClient client(device);
    client.connect();
    // The client writes the normalized values back into its own configuration, so settings() shows
    // 502 and 1 rather than the zeros it was given.
    EXPECT_EQ(client.settings().portNumber, 502);
    EXPECT_EQ(client.settings().unitId, 1);
    EXPECT_NE(log.text().find("Connecting to 127.0.0.1:502\n"), std::string::npos);
}

// Files have long given a device port of 0 for the Modbus port: the reader keeps it and the
// client connects to 502.
TEST(ModbusClientConnection, DevicePortZeroOfATextConnectsTo502)
{
    HVK::rvx::ServerConfig sc;
    // Parse answers an empty string when the text is accepted. The device's port of 0 has to reach
    // the client unchanged for the check below to mean anything.
    ASSERT_EQ(sc.Parse(R"({"modbus": {"devices": [{"hostName": "127.0.0.1", "port": 0}]}})"), "");
    ASSERT_EQ(sc.modbusConfig.devices.size(), 1u);
    LogCapture log("[%l] %v", DefaultLogger::Apart);
    TestClient client(sc.modbusConfig.devices[0]);
    client.connect();
    EXPECT_EQ(client.settings().portNumber, 502);
    EXPECT_NE(log.text().find("Connecting to 127.0.0.1:502\n"), std::string::npos);
}

TEST_F(ModbusClientTcp, UnitZeroIsAddressedAsUnitOne)
{
    // The fixture's own client stays connected. A second client addresses the same server with
    // unit 0.
    ModbusDeviceConfig device = tcpDevice(*server);
    device.unitId = 0;
    TestClient unitZero(device);
    ASSERT_EQ(unitZero.connect(), Good);
    readFrom(unitZero, holding(OpcUaType::UInt16));
    ASSERT_EQ(server->requests().size(), 1u);
    // The unit id on the wire is 1, not 0, so the normalization covers the requests too and not
    // only the settings.
    EXPECT_EQ(server->requests()[0].unitId, 1);
}

TEST(ModbusClientConnection, RefusesUnknownTypesAndContextsTheLibraryCannotMake)
{
    auto server = ModbusTestServer::startTcp();
    struct Case {
        std::string type;
        std::string host;
    };
    // The cases are lower-case "tcp", lower-case "rtu", an empty type, and the accepted "TCP" with
    // an empty host. Each gets BadUnexpectedError, logs no error, and writes nothing on the
    // default logger. A fresh capture per case keeps each case's log apart.
    for (const Case& c : {Case{"tcp", "127.0.0.1"}, Case{"rtu", "127.0.0.1"}, Case{"", "127.0.0.1"},
                          Case{"TCP", ""}}) {
        LogCapture log("[%l] %v", DefaultLogger::Apart);
        ModbusDeviceConfig device = tcpDevice(*server);
        device.type = c.type;
        device.hostName = c.host;
        TestClient client(device);
        EXPECT_EQ(client.connect(), UA_STATUSCODE_BADUNEXPECTEDERROR) << c.type << " " << c.host;
        EXPECT_FALSE(client.connected());
        EXPECT_FALSE(client.hasConnection());
        EXPECT_EQ(log.text().find("[error]"), std::string::npos);
        EXPECT_EQ(log.text(LogCapture::defaultLogger), "");
    }
    // None of the refused contexts reached the device, so the refusals come before any socket is
    // connected.
    EXPECT_EQ(server->connectionsAccepted(), 0);
}

TEST(ModbusClientConnection, HostNamesAreNotLookedUp)
{
    auto server = ModbusTestServer::startTcp();
    ModbusDeviceConfig device = tcpDevice(*server);
    // The name "localhost" is not resolved: connect answers BadCommunicationError, and no
    // connection object is left behind.
    device.hostName = "localhost";
    TestClient client(device);
    EXPECT_EQ(client.connect(), BadCommunicationError);
    EXPECT_FALSE(client.connected());
    EXPECT_FALSE(client.hasConnection());
}

TEST(ModbusClientConnection, LogsEachConnectionErrorOncePerOutage)
{
    // A connection error is logged once per outage. Repeated failures within one outage add
    // nothing, and a good connect ends the outage, so the next failure is logged again.
    LogCapture log("[%l] %v", DefaultLogger::Apart);
    auto server = ModbusTestServer::startTcp();
    TestClient client(tcpDevice(*server));
    const std::string refused =
        "[error] ModbusClient: Failed to connect to the Modbus server, error: [Connection refused]\n";
    // goAway makes the device refuse new connections, which the client reports as "Connection
    // refused".
    server->goAway();
    EXPECT_EQ(client.connect(), BadCommunicationError);
    EXPECT_EQ(client.connect(), BadCommunicationError);
    // Two failed connects left a single error line.
    EXPECT_EQ(linesAt("[error]", log.text()), refused);

    server->comeBack();
    EXPECT_EQ(client.connect(), Good);
    client.disconnect();
    server->goAway();
    EXPECT_EQ(client.connect(), BadCommunicationError);
    EXPECT_EQ(client.connect(), BadCommunicationError);
    // The second outage, begun after a successful connect and disconnect, logs the same line once
    // more, and only once.
    EXPECT_EQ(linesAt("[error]", log.text()), refused + refused);
    EXPECT_EQ(log.text(LogCapture::defaultLogger), "");
    EXPECT_FALSE(client.connected());
}

TEST_F(ModbusClientTcp, ConnectIfNotConnectedKeepsAnOpenConnectionWithoutProbingIt)
{
    // The device is away, yet the client keeps its open connection. connectIfNotConnected only
    // looks at the flag and sends nothing to probe the link, so the accepted count stays 1.
    server->goAway();
    EXPECT_EQ(client.connectIfNotConnected(), Good);
    EXPECT_TRUE(client.connected());
    server->comeBack();
    EXPECT_EQ(server->connectionsAccepted(), 1);

    client.disconnect();
    EXPECT_FALSE(client.connected());
    // Once disconnected, the same call connects again, and the server counts a second connection.
    EXPECT_EQ(client.connectIfNotConnected(), Good);
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(server->connectionsAccepted(), 2);
}

TEST(ModbusClientConnection, DisconnectWithoutConnectionOnlyClearsTheFlag)
{
    // A client that never connected can be disconnected any number of times. Each call only leaves
    // the flag false and no connection object.
    TestClient client{ModbusDeviceConfig{}};
    client.disconnect();
    client.disconnect();
    EXPECT_FALSE(client.connected());
    EXPECT_FALSE(client.hasConnection());
}

// ---- serial line ----

namespace {

ModbusDeviceConfig rtuDevice(const SerialLine& line, std::uint16_t unitId)
{
    // The name "Pump" appears in the RTU log lines as "ModbusClient [Pump]". serialDeviceName is
    // the client's end of the test server's line.
    ModbusDeviceConfig device;
    device.type = "RTU";
    device.name = "Pump";
    device.unitId = unitId;
    device.serialDeviceName = line.clientEnd();
    return device;
}

}  // namespace

TEST(ModbusClientRtu, ConnectsWithATestReadThenReadsAndWritesOverTheLine)
{
    // The device on the line answers unit 7 only, and register 3 holds 0xBEEF.
    auto server = ModbusTestServer::startOnSerialLine(7);
    const SerialLine& line = server->line();
    server->setHoldingRegisters(3, {0xBEEF});
    ModbusDeviceConfig device = rtuDevice(line, 7);
    // A configured holding register makes connect send a test read of that register. That read
    // shows up as the first of the three requests checked below.
    device.outputRegisters.variables.push_back(holding(OpcUaType::UInt16, 3));
    TestClient client(device);

    ASSERT_EQ(client.connect(), Good);
    EXPECT_TRUE(client.connected());
    auto read = readFrom(client, holding(OpcUaType::UInt16, 3));
    EXPECT_EQ(read->dataValue.status, Good);
    EXPECT_EQ(*static_cast<UA_UInt16*>(read->dataValue.value.data), 0xBEEF);

    const UA_Boolean on = true;
    // Setting a coil goes out with function 15, the multi-coil write, even for a single coil.
    EXPECT_EQ(client.write(variable(ModbusType::OutputCoil, OpcUaType::Boolean, 9),
                           scalar(OpcUaType::Boolean, &on)->dataValue),
              Good);
    EXPECT_TRUE(server->coil(9));

    const auto requests = server->requests();
    // The requests in order are the test read (function 3 at address 3), the read (function 3),
    // and the coil write (function 15 at address 9). Every one of them is addressed to unit 7.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].functionCode, 3);
    EXPECT_EQ(requests[0].address, 3);
    EXPECT_EQ(requests[1].functionCode, 3);
    EXPECT_EQ(requests[2].functionCode, 15);
    EXPECT_EQ(requests[2].address, 9);
    for (const auto& request : requests) {
        EXPECT_EQ(request.unitId, 7);
    }
}

TEST(ModbusClientRtu, TestReadsOneItemOfTheFirstConfiguredGroup)
{
    struct Case {
        // Each area gets its own fixed offset (input coils 10, holding registers 20, input
        // registers 30, coils 40), so the address of the test read shows which group it came from.
        std::vector<ModbusType> groups;  // each gets one variable, at an offset of its own
        int functionCode;                // 0: no request
        int address;
    };
    // The choices the table pins down: input coils over holding registers and coils, input
    // registers over holding registers, and holding registers over coils. A device with no
    // variables sends no test read and still connects with Good.
    const std::vector<Case> cases = {
        {{ModbusType::OutputCoil}, 1, 40},
        {{ModbusType::OutputRegister, ModbusType::InputRegister}, 4, 30},
        {{ModbusType::OutputCoil, ModbusType::InputCoil, ModbusType::OutputRegister}, 2, 10},
        {{ModbusType::OutputCoil, ModbusType::OutputRegister}, 3, 20},
        {{}, 0, 0},
    };
    auto server = ModbusTestServer::startOnSerialLine();
    const SerialLine& line = server->line();
    for (const Case& c : cases) {
        ModbusDeviceConfig device = rtuDevice(line, 1);
        for (const ModbusType type : c.groups) {
            // ModbusVariableConfig is built from the area alone, and the switch then gives it that
            // area's offset and places it in that area's group.
            ModbusVariableConfig v(type);
            switch (type) {
            case ModbusType::InputCoil: v.offset = 10; device.inputCoils.variables = {v}; break;
            case ModbusType::OutputRegister: v.offset = 20; device.outputRegisters.variables = {v}; break;
            case ModbusType::InputRegister: v.offset = 30; device.inputRegisters.variables = {v}; break;
            case ModbusType::OutputCoil: v.offset = 40; device.outputCoils.variables = {v}; break;
            }
        }
        // The same server serves every case, so its request log is emptied before each client
        // connects.
        server->clearRequests();
        TestClient client(device);
        EXPECT_EQ(client.connect(), Good) << c.functionCode;
        const auto requests = server->requests();
        if (c.functionCode == 0) {
            EXPECT_TRUE(requests.empty());
            continue;
        }
        ASSERT_EQ(requests.size(), 1u) << c.functionCode;
        EXPECT_EQ(requests[0].functionCode, c.functionCode);
        EXPECT_EQ(requests[0].address, c.address);
    }
}

TEST(ModbusClientRtu, SerialModeOfAnyLetterCaseStillTestReads)
{
    auto server = ModbusTestServer::startOnSerialLine();
    const SerialLine& line = server->line();
    // The serial mode, whatever its letter case and even when empty, leaves the test read in
    // place: it goes out with function 4 for the configured input register.
    for (const std::string mode : {"RS232", "RS485", "rs485", ""}) {
        ModbusDeviceConfig device = rtuDevice(line, 1);
        device.mode = mode;
        device.inputRegisters.variables = {ModbusVariableConfig(ModbusType::InputRegister)};
        server->clearRequests();
        TestClient client(device);
        EXPECT_EQ(client.connect(), Good) << mode;
        EXPECT_EQ(server->functionCodes(), std::vector<int>{4}) << mode;
    }
}

TEST(ModbusClientRtu, LogsAFailedTestReadOncePerOutageAndTheDeviceAnsweringAgain)
{
    LogCapture log("[%l] %v", DefaultLogger::Apart);
    auto server = ModbusTestServer::startOnSerialLine(1);
    const SerialLine& line = server->line();
    ModbusDeviceConfig device = rtuDevice(line, 1);
    device.inputCoils.variables = {ModbusVariableConfig(ModbusType::InputCoil)};
    TestClient client(device);
    // The expected error line carries the ETIMEDOUT number and libmodbus's text for it, because
    // the muted device never answers the test read.
    const std::string failed = "[error] ModbusClient [Pump]: failed to perform test reading, error " +
                               std::to_string(ETIMEDOUT) + ": [" + modbus_strerror(ETIMEDOUT) + "].\n";
    const std::string answering = "[info] ModbusClient [Pump]: test reading succeeded, the device answers again.\n";
    server->setMute(true);
    // Two failed connects within one outage give one error line and leave neither the flag nor a
    // connection object.
    EXPECT_EQ(client.connect(), BadCommunicationError);
    EXPECT_EQ(client.connect(), BadCommunicationError);
    EXPECT_FALSE(client.connected());
    EXPECT_FALSE(client.hasConnection());
    // The whole rvx log is compared, so an RTU connect writes no other line there, such as the
    // "Connecting to" lines of TCP.
    EXPECT_EQ(log.text(), failed);

    server->setMute(false);
    EXPECT_EQ(client.connect(), Good);
    client.disconnect();
    // The first good test read after an outage logs "answers again" once. A second good connect
    // after disconnecting adds nothing.
    EXPECT_EQ(client.connect(), Good);
    EXPECT_EQ(log.text(), failed + answering);
    client.disconnect();
    server->setMute(true);
    EXPECT_EQ(client.connect(), BadCommunicationError);
    // A new outage after recovery logs the failure once more.
    EXPECT_EQ(log.text(), failed + answering + failed);
}

TEST(ModbusClientRtu, LogsAFailedOpenOncePerOutageOnRvx)
{
    LogCapture log("[%l] %v", DefaultLogger::Apart);
    ModbusDeviceConfig device;
    device.type = "RTU";
    // No device file exists at this path, so opening the line fails before any request.
    device.serialDeviceName = "/nonexistent/serial";
    TestClient client(device);
    EXPECT_EQ(client.connect(), BadCommunicationError);
    EXPECT_EQ(client.connect(), BadCommunicationError);
    EXPECT_FALSE(client.hasConnection());
    // The open error is logged once on rvx, without the "ModbusClient" prefix, and nothing reaches
    // the default logger.
    EXPECT_EQ(log.text(), "[error] Failed to connect to the Modbus server, error: [No such file or directory]\n");
    EXPECT_EQ(log.text(LogCapture::defaultLogger), "");
}

namespace {

// An RTU frame: the bytes followed by their CRC, low byte first.
std::vector<std::uint8_t> rtuFrame(std::vector<std::uint8_t> bytes)
{
    // This is the Modbus RTU CRC: it starts from 0xFFFF and each byte is folded in bit by bit with
    // the reflected polynomial 0xA001. The two CRC bytes go after the data, low byte first.
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    return bytes;
}

}  // namespace

TEST(ModbusClientRtu, AnAnswerThatCameAfterItsTimeOutIsNeverTakenForALaterRequest)
{
    // The client is built without variables, so connecting sends nothing. The only bytes on the
    // line before the reads are the stray frame below.
    auto server = ModbusTestServer::startOnSerialLine(7);
    const SerialLine& line = server->line();
    server->setHoldingRegisters(3, {0xBEEF});
    TestClient client(rtuDevice(line, 7));
    ASSERT_EQ(client.connect(), Good);

    // The device's answer to an earlier one-register read (of another register, 0xDEAD) that
    // arrived after the request had timed out: well formed, and nothing in it tells it apart.
    const std::vector<std::uint8_t> late = rtuFrame({7, 3, 2, 0xDE, 0xAD});
    // The test opens the device end of the line itself and writes the stray frame as if the device
    // had sent it. O_NOCTTY keeps the opened terminal from becoming the test process's controlling
    // terminal.
    const int deviceSide = open(line.deviceEnd().c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(deviceSide, 0);
    ASSERT_EQ(::write(deviceSide, late.data(), late.size()), static_cast<ssize_t>(late.size()));
    close(deviceSide);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10) * sanitizerSlowdown;
    // Waits up to ten seconds, scaled for sanitizer builds, until all seven bytes (five of the
    // frame plus two of CRC) are waiting on the client's side. Otherwise the reads below could
    // race the frame's arrival instead of meeting it.
    while (client.waitingInput() < static_cast<int>(late.size()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The whole frame now waits unread, so the first read starts with stale input in front of it.
    ASSERT_EQ(client.waitingInput(), static_cast<int>(late.size()));

    // All three reads must give 0xBEEF and never the stray 0xDEAD. The client therefore has to
    // discard what was waiting before it sends, or before it takes an answer.
    for (int i = 0; i < 3; ++i) {
        auto read = readFrom(client, holding(OpcUaType::UInt16, 3));
        ASSERT_EQ(read->dataValue.status, Good);
        EXPECT_EQ(*static_cast<UA_UInt16*>(read->dataValue.value.data), 0xBEEF) << "read " << i;
    }
    // Nothing is left waiting on the line, so the stray bytes were consumed and not merely skipped
    // over.
    EXPECT_EQ(client.waitingInput(), 0);
}

namespace {

ModbusDeviceConfig withInputRegister(ModbusDeviceConfig device, std::uint16_t offset)
{
    // Replaces the input-register group with one UInt16 at `offset`, so a connect test-reads that
    // register with function 4.
    device.inputRegisters.variables = {variable(ModbusType::InputRegister, OpcUaType::UInt16, offset)};
    return device;
}

// Writes bytes to the device's end of the line, as the device would send them.
void sendFromDevice(const SerialLine& line, const std::vector<std::uint8_t>& bytes)
{
    // Each call opens and closes the device end on its own. An ASSERT failing here returns only
    // from this helper, not from the calling test or thread.
    const int deviceSide = open(line.deviceEnd().c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(deviceSide, 0);
    ASSERT_EQ(::write(deviceSide, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(deviceSide);
}

bool waitForRequests(ModbusTestServer& server, std::size_t count)
{
    // Polls the server's request log every millisecond until it holds `count` requests. It gives
    // up after ten seconds, scaled for sanitizer builds, and answers false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10) * sanitizerSlowdown;
    while (server.requests().size() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct LateAnswerCase {
    const char* name;
    // Pieces of the device's answer to the timed-out request (another register's value, 0xDEAD),
    // each sent this many milliseconds after the request.
    std::vector<std::pair<int, std::vector<std::uint8_t>>> pieces;
};

std::vector<LateAnswerCase> lateAnswerCases()
{
    // The answer is unit 7, function 3, two data bytes 0xDE 0xAD, and the CRC. head is the first
    // three bytes (unit, function, byte count); tail is the value and the CRC.
    const std::vector<std::uint8_t> answer = rtuFrame({7, 3, 2, 0xDE, 0xAD});
    const std::vector<std::uint8_t> head(answer.begin(), answer.begin() + 3);
    const std::vector<std::uint8_t> tail(answer.begin() + 3, answer.end());
    // Each delay counts from the moment the device thread saw the request. The split case sends
    // the head early and the tail a second later, so the client may meet a frame that is cut short
    // while it waits.
    return {
        {"1.1 s late", {{1100, answer}}},
        {"1.3 s late", {{1300, answer}}},
        {"1.6 s late", {{1600, answer}}},
        {"in two pieces 1 s apart", {{700, head}, {1700, tail}}},
    };
}

}  // namespace

class ModbusClientLateAnswer : public ::testing::TestWithParam<LateAnswerCase> {};

// The device misses the time-out of a read and answers it later, while it keeps the retry waiting:
// the late answer must never be taken for the retry's.
TEST_P(ModbusClientLateAnswer, IsDiscardedAndTheNextValueIsRight)
{
    // Register 3 holds 0xBEEF, so any 0xDEAD read back can only come from the late answer.
    auto server = ModbusTestServer::startOnSerialLine(7);
    const SerialLine& line = server->line();
    server->setHoldingRegisters(3, {0xBEEF});
    // Nothing is sent on connect, so the read below is the request that waitForRequests(…, 1)
    // sees.
    TestClient client(rtuDevice(line, 7));  // no variables: connecting sends nothing
    ASSERT_EQ(client.connect(), Good);
    // The server stays mute while the late pieces are written by hand. Only after the last piece
    // does it answer again, so a retry made meanwhile finds the late answer on the line first.
    server->setMute(true);
    // Standard output is captured so that the client's reconnect lines do not clutter the test
    // output. Its content is not checked.
    testing::internal::CaptureStdout();
    std::thread device([&] {
        ASSERT_TRUE(waitForRequests(*server, 1));
        const auto sent = std::chrono::steady_clock::now();
        for (const auto& piece : GetParam().pieces) {
            std::this_thread::sleep_until(sent + std::chrono::milliseconds(piece.first));
            sendFromDevice(line, piece.second);
        }
        server->setMute(false);
    });
    auto read = readFrom(client, holding(OpcUaType::UInt16, 3));
    device.join();
    testing::internal::GetCapturedStdout();
    // Depending on when the pieces land, the first read may end Good or Bad. If it is Good, the
    // value must be the device's 0xBEEF.
    if (read->dataValue.status == Good) {
        EXPECT_EQ(*static_cast<UA_UInt16*>(read->dataValue.value.data), 0xBEEF);
    }
    // After the first read the client may have dropped its connection. It is connected again as
    // the connection thread would do it, and then the next read must find the line free of stray
    // bytes.
    ASSERT_EQ(client.connectIfNotConnected(), Good);
    read = readFrom(client, holding(OpcUaType::UInt16, 3));
    ASSERT_EQ(read->dataValue.status, Good);
    EXPECT_EQ(*static_cast<UA_UInt16*>(read->dataValue.value.data), 0xBEEF);
}

INSTANTIATE_TEST_SUITE_P(ModbusClientRtu, ModbusClientLateAnswer, ::testing::ValuesIn(lateAnswerCases()),
                         [](const auto& info) {
                             // gtest accepts only letters, digits and underscores in parameter
                             // names, so every other character becomes '_'. For example, "1.1 s
                             // late" becomes "1_1_s_late".
                             std::string name = info.param.name;
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                             return name;
                         });

TEST(ModbusClientRtu, UnitsOfOneLineShareItSoADeadUnitNeverDisturbsALiveOne)
{
    // The device answers unit 1 only. Requests for unit 2 are never answered and run into the
    // client's time-out.
    auto server = ModbusTestServer::startOnSerialLine(1);  // unit 2 does not answer
    const SerialLine& line = server->line();
    server->setInputRegisters(5, {555});
    server->setInputRegisters(6, {666});
    // Both clients take the same line object, so their requests go one at a time over one
    // connection to the line.
    auto shared = ModbusClient::makeSerialLine(rtuDevice(line, 1));
    TestClient live(withInputRegister(rtuDevice(line, 1), 5), shared);
    TestClient dead(withInputRegister(rtuDevice(line, 2), 6), shared);
    ASSERT_EQ(live.connect(), Good);

    // As the connection thread does, while the poll thread reads the live unit.
    std::atomic<bool> done{false};
    std::atomic<int> attempts{0};
    // Mirrors the connection thread: try the dead unit and disconnect it on failure, pausing one
    // millisecond between tries. attempts counts finished tries, so a value of 1 means one attempt
    // has run to its end.
    std::thread upkeep([&] {
        while (!done) {
            if (dead.connectIfNotConnected() != Good) {
                dead.disconnect();
            }
            ++attempts;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Three seconds of reads, and on until the upkeep has had its first turn: the dead unit's
    // first attempt always takes the line.
    int good = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(60) * sanitizerSlowdown;
    // Reads for at least three seconds and until the upkeep has finished one attempt, with a
    // deadline of 60 seconds scaled for sanitizer builds. Every read of the live unit must be Good
    // with 555, so the dead unit's time-outs never surface as a failure of the live one.
    while ((std::chrono::steady_clock::now() < start + std::chrono::seconds(3) || attempts < 1) &&
           std::chrono::steady_clock::now() < deadline) {
        auto read = readFrom(live, variable(ModbusType::InputRegister, OpcUaType::UInt16, 5));
        // A failure ends the reads but not the test, which still has to stop the upkeep.
        if (read->dataValue.status != Good) {
            ADD_FAILURE() << "read " << UA_StatusCode_name(read->dataValue.status) << " after " << good
                          << " good reads";
            break;
        }
        EXPECT_EQ(*static_cast<UA_UInt16*>(read->dataValue.value.data), 555);
        ++good;
    }
    done = true;
    upkeep.join();
    EXPECT_GE(attempts, 1);
    EXPECT_TRUE(live.connected());
    EXPECT_FALSE(dead.connected());

    // The dead unit's attempt took the line for a time-out and a drain; while the live unit
    // uses the line it is not tried again at once.
    const std::size_t requests = server->requests().size();
    const auto tried = std::chrono::steady_clock::now();
    // Right after a failed attempt, a new try on the dead unit is refused within 100 ms without a
    // request. A dead unit thus cannot hold the line again at once.
    EXPECT_EQ(dead.connectIfNotConnected(), BadCommunicationError);
    EXPECT_LT(std::chrono::steady_clock::now() - tried, std::chrono::milliseconds(100) * sanitizerSlowdown);
    EXPECT_EQ(server->requests().size(), requests);
}

// The serial adapter is unplugged and plugged in again (its name now leads to a new line) while
// only one of the two units on it is read: the other unit, never read, must not keep the gone
// line open for both.
TEST(ModbusClientRtu, ALineThatWasUnpluggedIsOpenedAgainThoughAnotherUnitStillHoldsIt)
{
    auto server = ModbusTestServer::startOnSerialLine(1);
    server->setInputRegisters(5, {555});
    // A symbolic link plays the adapter's name. The process id in the name keeps parallel runs
    // apart. The remove comes first because create_symlink fails when the path already exists.
    const std::string name =
        (std::filesystem::temp_directory_path() / ("rvx-adapter-" + std::to_string(getpid()))).string();
    std::filesystem::remove(name);
    std::filesystem::create_symlink(server->line().clientEnd(), name);
    ModbusDeviceConfig device = withInputRegister(rtuDevice(server->line(), 1), 5);
    device.serialDeviceName = name;
    ModbusDeviceConfig idle = device;
    idle.unitId = 2;
    // The idle unit has no variables, so its connect sends no test read but still holds the shared
    // line open.
    idle.inputRegisters.variables.clear();  // connects without a request
    auto shared = ModbusClient::makeSerialLine(device);
    TestClient read(device, shared);
    TestClient held(idle, shared);
    // Both units are connected on the same line, and only the unit of `read` is read from here on.
    ASSERT_EQ(held.connect(), Good);
    ASSERT_EQ(read.connect(), Good);

    // Destroying the server takes the device and its line with it. A new server with its own line
    // takes the adapter's name.
    server.reset();  // the device and its line go with the adapter
    std::filesystem::remove(name);
    server = ModbusTestServer::startOnSerialLine(1);
    std::filesystem::create_symlink(server->line().clientEnd(), name);
    server->setInputRegisters(5, {555});

    // As the poll and connection threads do while a client reads unit 1 back to back.
    UA_StatusCode status = BadCommunicationError;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15) * sanitizerSlowdown;
    // Mirrors the poll and connection threads: read, then reconnect or disconnect on failure.
    // Within 15 seconds, scaled, a read must come back Good. So the line is opened again by name
    // although the idle unit still holds the old one.
    while (status != Good && std::chrono::steady_clock::now() < until) {
        status = readFrom(read, variable(ModbusType::InputRegister, OpcUaType::UInt16, 5))->dataValue.status;
        if (read.connectIfNotConnected() != Good) {
            read.disconnect();
        }
    }
    EXPECT_EQ(status, Good);
    std::filesystem::remove(name);
}

TEST(ModbusClientRtu, ReadAndWriteDuringAConnectionAttemptAnswerAtOnceAndLeaveItsConnectionOpen)
{
    auto server = ModbusTestServer::startOnSerialLine(7);
    const SerialLine& line = server->line();
    // The server is mute, so the test read that connect sends gets no answer from it. The answer
    // is written by hand once the main thread has made its checks.
    server->setMute(true);
    // The client has an input register at 0, so its connect sends a function 4 test read to unit
    // 7.
    TestClient client(withInputRegister(rtuDevice(line, 7), 0));
    // The test read is answered as soon as the read and the write below have been answered: they
    // come while it waits, and its answer comes well within its time-out rather than at a fixed
    // delay that a busy machine could push past it.
    std::promise<void> asked;
    // Waits for the test read, then for the promise (at most ten seconds, scaled). It then answers
    // as unit 7 with function 4, two bytes, and the value 1.
    std::thread device([&, answer = asked.get_future()] {
        ASSERT_TRUE(waitForRequests(*server, 1));
        answer.wait_for(std::chrono::seconds(10) * sanitizerSlowdown);
        server->setMute(false);
        sendFromDevice(line, rtuFrame({7, 4, 2, 0, 1}));
    });
    // connect blocks while the test read waits for its answer. It runs on its own thread so that
    // the main thread can read and write meanwhile.
    std::thread connection([&] { EXPECT_EQ(client.connect(), Good); });
    ASSERT_TRUE(waitForRequests(*server, 1));
    const auto start = std::chrono::steady_clock::now();
    // Once the test read is on the line, a read and a write must each answer BadCommunicationError
    // within 100 ms. They must not wait behind the connection attempt.
    auto read = readFrom(client, holding(OpcUaType::UInt16));
    EXPECT_EQ(read->dataValue.status, BadCommunicationError);
    EXPECT_EQ(client.write(holding(OpcUaType::UInt16), number<UA_UInt16>(OpcUaType::UInt16, 1)->dataValue),
              BadCommunicationError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100) * sanitizerSlowdown);
    asked.set_value();
    connection.join();
    device.join();
    // The refused read and write did not tear down the attempt's connection. The attempt succeeds,
    // and the client then reads 77 from register 0.
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.hasConnection());
    server->setHoldingRegisters(0, {77});
    read = readFrom(client, holding(OpcUaType::UInt16));
    ASSERT_EQ(read->dataValue.status, Good);
    EXPECT_EQ(*static_cast<UA_UInt16*>(read->dataValue.value.data), 77);
}

// ---- register and bit conversion ----

namespace {

struct OrderCase {
    const char* name;
    OpcUaType dataType;
    bool swapWords;
    bool swapBytes;
    // The registers as they sit on the device, starting at offset 100. value is the OPC UA value
    // that those registers read as under the case's swap flags.
    std::vector<std::uint16_t> registers;
    std::shared_ptr<Value> value;
};

// Lets gtest print the case name rather than the raw bytes of the struct when a case fails.
void PrintTo(const OrderCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<OrderCase> registerOrderCases()
{
    using T = OpcUaType;
    // Worked example for Int32 registers 0x1234 0x5678: with no swap the first register is the
    // high word, giving 0x12345678. Swapping words gives 0x56781234, swapping bytes inside each
    // register gives 0x34127856, and both give 0x78563412. A single-register Int16 ignores the
    // word swap.
    return {
        {"Int16", T::Int16, false, false, {0x1234}, number<UA_Int16>(T::Int16, 0x1234)},
        {"Int16_words", T::Int16, true, false, {0x1234}, number<UA_Int16>(T::Int16, 0x1234)},
        {"Int16_bytes", T::Int16, false, true, {0x3412}, number<UA_Int16>(T::Int16, 0x1234)},
        {"Int16_both", T::Int16, true, true, {0x3412}, number<UA_Int16>(T::Int16, 0x1234)},
        {"Int16_negative", T::Int16, false, false, {0xFFFE}, number<UA_Int16>(T::Int16, -2)},
        {"UInt16", T::UInt16, false, false, {0xFEDC}, number<UA_UInt16>(T::UInt16, 0xFEDC)},
        {"UInt16_bytes", T::UInt16, false, true, {0xDCFE}, number<UA_UInt16>(T::UInt16, 0xFEDC)},
        {"Int32", T::Int32, false, false, {0x1234, 0x5678}, number<UA_Int32>(T::Int32, 0x12345678)},
        {"Int32_words", T::Int32, true, false, {0x1234, 0x5678}, number<UA_Int32>(T::Int32, 0x56781234)},
        {"Int32_bytes", T::Int32, false, true, {0x1234, 0x5678}, number<UA_Int32>(T::Int32, 0x34127856)},
        {"Int32_both", T::Int32, true, true, {0x1234, 0x5678}, number<UA_Int32>(T::Int32, 0x78563412)},
        {"Int32_negative", T::Int32, false, false, {0xFFFF, 0xFFFD}, number<UA_Int32>(T::Int32, -3)},
        {"UInt32", T::UInt32, false, false, {0xFEDC, 0xBA98}, number<UA_UInt32>(T::UInt32, 0xFEDCBA98u)},
        {"UInt32_words", T::UInt32, true, false, {0xBA98, 0xFEDC}, number<UA_UInt32>(T::UInt32, 0xFEDCBA98u)},
        {"Int64", T::Int64, false, false, {0x0102, 0x0304, 0x0506, 0x0708},
         number<UA_Int64>(T::Int64, 0x0102030405060708)},
        {"Int64_words", T::Int64, true, false, {0x0102, 0x0304, 0x0506, 0x0708},
         number<UA_Int64>(T::Int64, 0x0304010207080506)},
        {"Int64_bytes", T::Int64, false, true, {0x0102, 0x0304, 0x0506, 0x0708},
         number<UA_Int64>(T::Int64, 0x0201040306050807)},
        {"Int64_both", T::Int64, true, true, {0x0102, 0x0304, 0x0506, 0x0708},
         number<UA_Int64>(T::Int64, 0x0403020108070605)},
        {"Int64_negative", T::Int64, false, false, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFF0},
         number<UA_Int64>(T::Int64, -16)},
        {"UInt64", T::UInt64, false, false, {0xFEDC, 0xBA98, 0x7654, 0x3210},
         number<UA_UInt64>(T::UInt64, 0xFEDCBA9876543210u)},
        {"UInt64_words", T::UInt64, true, false, {0xBA98, 0xFEDC, 0x3210, 0x7654},
         number<UA_UInt64>(T::UInt64, 0xFEDCBA9876543210u)},
        {"Float", T::Float, false, false, {0x3F80, 0x0000}, number<UA_Float>(T::Float, 1.0f)},
        {"Float_words", T::Float, true, false, {0x0000, 0x3F80}, number<UA_Float>(T::Float, 1.0f)},
        {"Float_bytes", T::Float, false, true, {0x803F, 0x0000}, number<UA_Float>(T::Float, 1.0f)},
        {"Float_both", T::Float, true, true, {0x0000, 0x803F}, number<UA_Float>(T::Float, 1.0f)},
        {"Float_fraction", T::Float, false, false, {0xC0A0, 0x0000}, number<UA_Float>(T::Float, -5.0f)},
        {"Double", T::Double, false, false, {0x3FF0, 0, 0, 0}, number<UA_Double>(T::Double, 1.0)},
        {"Double_words", T::Double, true, false, {0, 0x3FF0, 0, 0}, number<UA_Double>(T::Double, 1.0)},
        {"Double_bytes", T::Double, false, true, {0xF03F, 0, 0, 0}, number<UA_Double>(T::Double, 1.0)},
        {"Double_both", T::Double, true, true, {0, 0xF03F, 0, 0}, number<UA_Double>(T::Double, 1.0)},
        {"Double_pi", T::Double, false, false, {0x4009, 0x21FB, 0x5444, 0x2D18},
         number<UA_Double>(T::Double, 3.141592653589793)},
    };
}

// Combines the connected fixture with a case parameter, so each case gets its own device and
// client.
class RegisterOrder : public ModbusClientTcp, public ::testing::WithParamInterface<OrderCase> {};

}  // namespace

TEST_P(RegisterOrder, ReadsTheRegistersAsTheValueAndWritesTheValueAsTheRegisters)
{
    const OrderCase& c = GetParam();
    ModbusVariableConfig v = holding(c.dataType, 100);
    v.swapWords = c.swapWords;
    v.swapBytes = c.swapBytes;
    const int count = static_cast<int>(c.registers.size());
    // Fills registers 99 through 100 + count + 1 with 0xAAAA guards, then lays the case's
    // registers over the middle. Any read or write that strays by one register would show in the
    // guards.
    server->setHoldingRegisters(99, std::vector<std::uint16_t>(count + 2, 0xAAAA));
    server->setHoldingRegisters(100, c.registers);

    auto read = readFrom(client, v);
    ASSERT_EQ(read->dataValue.status, Good);
    // The read must produce the expected value with the same type pointer.
    EXPECT_TRUE(sameValue(read->dataValue.value, c.value->dataValue.value));

    // The target registers are reset to 0xAAAA and the request log is emptied before the write.
    // Only the write's request and its effect are then checked.
    server->setHoldingRegisters(100, std::vector<std::uint16_t>(count, 0xAAAA));
    server->clearRequests();
    EXPECT_EQ(client.write(v, c.value->dataValue), Good);
    // The write gives back exactly the case's registers, leaves the guard before and after
    // untouched, and goes out as a single function 16 request.
    EXPECT_EQ(server->holdingRegisters(100, count), c.registers);
    EXPECT_EQ(server->holdingRegisters(99, 1)[0], 0xAAAA);
    EXPECT_EQ(server->holdingRegisters(100 + count, 1)[0], 0xAAAA);
    EXPECT_EQ(server->functionCodes(), std::vector<int>{16});
}

INSTANTIATE_TEST_SUITE_P(ModbusClient, RegisterOrder, ::testing::ValuesIn(registerOrderCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModbusClientTcp, InputRegistersReadWithFunction4)
{
    server->setInputRegisters(5, {0x0001, 0x0002});
    auto read = readFrom(client, variable(ModbusType::InputRegister, OpcUaType::UInt32, 5));
    ASSERT_EQ(read->dataValue.status, Good);
    // Input registers 5 and 6 read with function 4 as one UInt32, first register high: 0x0001
    // 0x0002 gives 0x00010002.
    EXPECT_EQ(*static_cast<UA_UInt32*>(read->dataValue.value.data), 0x00010002u);
    EXPECT_EQ(server->functionCodes(), std::vector<int>{4});
}

namespace {

struct TextCase {
    const char* name;
    OpcUaType dataType;
    // The variable's length in bytes. The registers it spans are that length halved and rounded
    // up.
    std::int16_t length;
    bool swapBytes;
    std::string written;
    std::vector<std::uint16_t> registers;
    // What a read returns. For a String this is every byte of the spanned registers, so length 5
    // gives six bytes. For a ByteString it is exactly length bytes, pad included when the written
    // value was shorter.
    std::string readBack;
};

void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<TextCase> textCases()
{
    using T = OpcUaType;
    using namespace std::string_literals;
    // The first byte goes in the high half of a register, and an odd last byte is padded with
    // zero: "xyz" with length 3 writes 0x7879 0x7A00. With swapBytes each register's halves trade
    // places, giving 0x7978 0x007A. A value shorter than length is padded with zero registers.
    return {
        {"String_odd", T::String, 3, false, "xyz", {0x7879, 0x7A00}, "xyz\0"s},
        {"String_odd_swapped", T::String, 3, true, "xyz", {0x7978, 0x007A}, "xyz\0"s},
        {"String_even", T::String, 4, false, "abcd", {0x6162, 0x6364}, "abcd"},
        {"String_even_swapped", T::String, 4, true, "abcd", {0x6261, 0x6463}, "abcd"},
        {"String_short", T::String, 5, false, "a", {0x6100, 0, 0}, "a\0\0\0\0\0"s},
        {"String_empty", T::String, 4, false, "", {0, 0}, "\0\0\0\0"s},
        {"ByteString_odd", T::ByteString, 3, false, "xyz", {0x7879, 0x7A00}, "xyz"},
        {"ByteString_odd_swapped", T::ByteString, 3, true, "xyz", {0x7978, 0x007A}, "xyz"},
        {"ByteString_even", T::ByteString, 4, false, "\x01\x02\x03\x04", {0x0102, 0x0304}, "\x01\x02\x03\x04"},
        {"ByteString_even_swapped", T::ByteString, 4, true, "\x01\x02\x03\x04", {0x0201, 0x0403},
         "\x01\x02\x03\x04"},
        {"ByteString_short", T::ByteString, 5, true, "\xFF\xFE\xFD", {0xFEFF, 0x00FD, 0}, "\xFF\xFE\xFD\0\0"s},
    };
}

class TextRegisters : public ModbusClientTcp, public ::testing::WithParamInterface<TextCase> {};

}  // namespace

TEST_P(TextRegisters, WritesAllRegistersAndReadsBackTheBytes)
{
    const TextCase& c = GetParam();
    const ModbusVariableConfig v = text(c.dataType, c.length, c.swapBytes, 200);
    const int count = static_cast<int>(c.registers.size());
    // One guard register past the end catches a write of too many registers.
    server->setHoldingRegisters(200, std::vector<std::uint16_t>(count + 1, 0xAAAA));

    // The write fills every register the length spans, padding included, with a single function 16
    // request.
    EXPECT_EQ(client.write(v, bytes(c.dataType, c.written)->dataValue), Good);
    EXPECT_EQ(server->holdingRegisters(200, count), c.registers);
    EXPECT_EQ(server->holdingRegisters(200 + count, 1)[0], 0xAAAA);
    EXPECT_EQ(server->functionCodes(), std::vector<int>{16});

    auto read = readFrom(client, v);
    ASSERT_EQ(read->dataValue.status, Good);
    // The value read back keeps the variable's type: String for String and ByteString for
    // ByteString.
    ASSERT_EQ(read->dataValue.value.type, &UA_TYPES[c.dataType == OpcUaType::String ? UA_TYPES_STRING
                                                                                     : UA_TYPES_BYTESTRING]);
    EXPECT_EQ(bytesOf(read->dataValue.value), c.readBack);
}

INSTANTIATE_TEST_SUITE_P(ModbusClient, TextRegisters, ::testing::ValuesIn(textCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModbusClientTcp, CoilsAndDiscreteInputsReadAsBooleansWhateverTheDataType)
{
    server->setCoil(4, true);
    server->setDiscreteInput(6, true);
    struct Case {
        ModbusType modbusType;
        OpcUaType dataType;
        std::uint16_t offset;
        bool expected;
    };
    // Coils and discrete inputs are separate tables. Coil 4 is on but discrete input 4 is off.
    // Whatever data type the variable names, a bit reads back as a Boolean.
    for (const Case& c : {Case{ModbusType::OutputCoil, OpcUaType::Boolean, 4, true},
                          Case{ModbusType::OutputCoil, OpcUaType::UInt16, 4, true},
                          Case{ModbusType::OutputCoil, OpcUaType::Boolean, 5, false},
                          Case{ModbusType::InputCoil, OpcUaType::Double, 6, true},
                          Case{ModbusType::InputCoil, OpcUaType::Boolean, 4, false}}) {
        auto read = readFrom(client, variable(c.modbusType, c.dataType, c.offset));
        ASSERT_EQ(read->dataValue.status, Good);
        ASSERT_EQ(read->dataValue.value.type, &UA_TYPES[UA_TYPES_BOOLEAN]);
        EXPECT_EQ(*static_cast<UA_Boolean*>(read->dataValue.value.data), c.expected);
    }
    // Coils are read with function 1 and discrete inputs with function 2, one request per read.
    EXPECT_EQ(server->functionCodes(), (std::vector<int>{1, 1, 1, 2, 2}));
}

TEST_F(ModbusClientTcp, ReadFillsStatusAndServerTimestampOnly)
{
    const UA_DateTime before = UA_DateTime_now();
    auto read = readFrom(client, holding(OpcUaType::UInt16));
    // A read sets only the status and the server timestamp. That timestamp falls between the clock
    // readings taken before and after the read, and there are no source timestamps or picoseconds.
    EXPECT_TRUE(read->dataValue.hasStatus);
    EXPECT_EQ(read->dataValue.status, Good);
    EXPECT_TRUE(read->dataValue.hasServerTimestamp);
    EXPECT_GE(read->dataValue.serverTimestamp, before);
    EXPECT_LE(read->dataValue.serverTimestamp, UA_DateTime_now());
    EXPECT_FALSE(read->dataValue.hasSourceTimestamp);
    EXPECT_FALSE(read->dataValue.hasServerPicoseconds);
    EXPECT_FALSE(read->dataValue.hasSourcePicoseconds);
    EXPECT_TRUE(client.connected());
}

// ---- write rules ----

TEST_F(ModbusClientTcp, WritesUseFunctions15And16EvenForOneItem)
{
    const UA_Boolean on = true;
    const UA_Boolean off = false;
    const ModbusVariableConfig coil = variable(ModbusType::OutputCoil, OpcUaType::Boolean, 12);
    // Setting and clearing a coil each use function 15, and one register goes out with 16.
    // Functions 5 and 6 for single items are never used.
    EXPECT_EQ(client.write(coil, scalar(OpcUaType::Boolean, &on)->dataValue), Good);
    EXPECT_TRUE(server->coil(12));
    EXPECT_EQ(client.write(coil, scalar(OpcUaType::Boolean, &off)->dataValue), Good);
    EXPECT_FALSE(server->coil(12));
    EXPECT_EQ(client.write(holding(OpcUaType::UInt16, 12), number<UA_UInt16>(OpcUaType::UInt16, 77)->dataValue),
              Good);
    EXPECT_EQ(server->holdingRegisters(12, 1)[0], 77);
    EXPECT_EQ(server->functionCodes(), (std::vector<int>{15, 15, 16}));
}

TEST_F(ModbusClientTcp, CoilOfAnotherDataTypeIsOnForANonZeroNumberOrANonEmptyText)
{
    struct Case {
        const char* name;
        std::shared_ptr<Value> value;
        bool on;
    };
    const UA_Boolean yes = true;
    // A coil turns on for a non-zero number or a non-empty text. UInt16 256 is on, so the whole
    // value counts and not its low byte. -0.0 is off, because it equals zero. A ByteString of one
    // zero byte is on, because only its length matters.
    const std::vector<Case> cases = {
        {"Boolean true", scalar(OpcUaType::Boolean, &yes), true},
        {"Float 1.0", number<UA_Float>(OpcUaType::Float, 1.0f), true},
        {"Float 0.5", number<UA_Float>(OpcUaType::Float, 0.5f), true},
        {"Float -0.0", number<UA_Float>(OpcUaType::Float, -0.0f), false},
        {"Double 1.0", number<UA_Double>(OpcUaType::Double, 1.0), true},
        {"Double 0.0", number<UA_Double>(OpcUaType::Double, 0.0), false},
        {"UInt16 256", number<UA_UInt16>(OpcUaType::UInt16, 256), true},
        {"UInt16 0", number<UA_UInt16>(OpcUaType::UInt16, 0), false},
        {"Int32 0", number<UA_Int32>(OpcUaType::Int32, 0), false},
        {"Int32 -1", number<UA_Int32>(OpcUaType::Int32, -1), true},
        {"UInt64 2^40", number<UA_UInt64>(OpcUaType::UInt64, 1ull << 40), true},
        {"String x", bytes(OpcUaType::String, "x"), true},
        {"String of 256 characters", bytes(OpcUaType::String, std::string(256, 'a')), true},
        {"empty String", bytes(OpcUaType::String, ""), false},
        {"ByteString of one zero byte", bytes(OpcUaType::ByteString, std::string(1, '\0')), true},
        {"empty ByteString", bytes(OpcUaType::ByteString, ""), false},
    };
    for (const Case& c : cases) {
        // The data type of the variable is taken from the value's own type id. Each case thus
        // writes a coil declared with the value's type.
        const OpcUaType type = static_cast<OpcUaType>(c.value->dataValue.value.type->typeId.identifier.numeric);
        // The coil is first set to the opposite state, so a write that did nothing would fail the
        // check.
        server->setCoil(3, !c.on);
        EXPECT_EQ(client.write(variable(ModbusType::OutputCoil, type, 3), c.value->dataValue), Good) << c.name;
        EXPECT_EQ(server->coil(3), c.on) << c.name;
    }
}

TEST_F(ModbusClientTcp, InputAreasAreNotWritableAndNothingIsSent)
{
    testing::internal::CaptureStdout();
    const UA_Boolean on = true;
    // Discrete inputs and input registers cannot be written. The write answers BadNotWritable,
    // prints nothing, sends no request, and leaves the connection as it was.
    EXPECT_EQ(client.write(variable(ModbusType::InputCoil, OpcUaType::Boolean), scalar(OpcUaType::Boolean, &on)->dataValue),
              UA_STATUSCODE_BADNOTWRITABLE);
    EXPECT_EQ(client.write(variable(ModbusType::InputRegister, OpcUaType::UInt16),
                           number<UA_UInt16>(OpcUaType::UInt16, 1)->dataValue),
              UA_STATUSCODE_BADNOTWRITABLE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(server->connectionsAccepted(), 1);
    EXPECT_TRUE(client.connected());
}

TEST_F(ModbusClientTcp, ValuesOfAnotherTypeOrWithoutDataAreRefusedWithoutTouchingTheDevice)
{
    Value empty;
    TestClient neverConnected(tcpDevice(*server));
    // A connected client and one that never connected give the same refusals. The type check comes
    // before any look at the connection.
    for (TestClient* c : {&client, &neverConnected}) {
        // No conversion between types: an Int32 value is a mismatch for a UInt32 variable, a
        // UInt16 value for a String one, and a String for a ByteString.
        EXPECT_EQ(c->write(holding(OpcUaType::UInt32), number<UA_Int32>(OpcUaType::Int32, 5)->dataValue),
                  UA_STATUSCODE_BADTYPEMISMATCH);
        EXPECT_EQ(c->write(holding(OpcUaType::String), number<UA_UInt16>(OpcUaType::UInt16, 5)->dataValue),
                  UA_STATUSCODE_BADTYPEMISMATCH);
        EXPECT_EQ(c->write(holding(OpcUaType::ByteString), bytes(OpcUaType::String, "ab")->dataValue),
                  UA_STATUSCODE_BADTYPEMISMATCH);
        // A Value with no data at all is refused as an invalid argument rather than a type
        // mismatch.
        EXPECT_EQ(c->write(holding(OpcUaType::UInt32), empty.dataValue), UA_STATUSCODE_BADINVALIDARGUMENT);
    }
    EXPECT_TRUE(client.connected());
    EXPECT_FALSE(neverConnected.hasConnection());
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(server->connectionsAccepted(), 1);
}

// An array of the variable's own type would have its first element written as if it were the
// whole value.
TEST_F(ModbusClientTcp, ArraysOfTheVariablesTypeAreRefusedWithoutTouchingTheDevice)
{
    const UA_UInt16 number = 7;
    const UA_Float real = 1.5f;
    const UA_Boolean on = true;
    UA_String word = UA_STRING(const_cast<char*>("one"));
    struct Case {
        const char* name;
        ModbusVariableConfig variable;
        std::shared_ptr<Value> value;
    };
    // Arrays of one element and of none are refused too. Only a scalar of the variable's own type
    // is written.
    const std::vector<Case> cases = {
        {"UInt16 [7, 7, 7]", holding(OpcUaType::UInt16), array(OpcUaType::UInt16, &number, 3)},
        {"UInt16 [7]", holding(OpcUaType::UInt16), array(OpcUaType::UInt16, &number, 1)},
        {"UInt16 []", holding(OpcUaType::UInt16), array(OpcUaType::UInt16, &number, 0)},
        {"Float [1.5, 1.5]", holding(OpcUaType::Float), array(OpcUaType::Float, &real, 2)},
        {"coil [true, true]", variable(ModbusType::OutputCoil, OpcUaType::Boolean), array(OpcUaType::Boolean, &on, 2)},
        {"String [one, one]", text(OpcUaType::String, 8, false), array(OpcUaType::String, &word, 2)},
    };
    TestClient neverConnected(tcpDevice(*server));
    for (TestClient* c : {&client, &neverConnected}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            EXPECT_EQ(c->write(k.variable, k.value->dataValue), UA_STATUSCODE_BADTYPEMISMATCH);
        }
    }
    EXPECT_TRUE(client.connected());
    EXPECT_FALSE(neverConnected.hasConnection());
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(server->connectionsAccepted(), 1);
}

TEST_F(ModbusClientTcp, StringLongerThanItsLengthIsOutOfRangeAndNeverSent)
{
    testing::internal::CaptureStdout();
    for (const OpcUaType type : {OpcUaType::String, OpcUaType::ByteString}) {
        // Four bytes do not fit a variable of three, for String and for ByteString alike. The
        // write answers BadOutOfRange and sends no request.
        EXPECT_EQ(client.write(text(type, 3, false), bytes(type, "abcd")->dataValue), UA_STATUSCODE_BADOUTOFRANGE);
    }
    // A value the variable cannot hold is refused once, without reconnecting.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(server->connectionsAccepted(), 1);
    EXPECT_TRUE(client.connected());
}

TEST_F(ModbusClientTcp, VariablesWithoutARegisterFormAreRefused)
{
    ModbusVariableConfig array = holding(OpcUaType::UInt16);
    // An array length of 0 puts the variable in array form, which the client does not serve: it
    // answers BadNotImplemented.
    array.arrayLength = 0;
    struct Case {
        ModbusVariableConfig v;
        UA_StatusCode status;
    };
    // Refused as configured: a Boolean in holding registers, the type numbered 13 (written below
    // as a DateTime), a text length of 0 or below, a text needing 126 registers, and an unknown
    // area number.
    const std::vector<Case> cases = {
        {array, UA_STATUSCODE_BADNOTIMPLEMENTED},
        {holding(OpcUaType::Boolean), UA_STATUSCODE_BADCONFIGURATIONERROR},
        {holding(static_cast<OpcUaType>(13)), UA_STATUSCODE_BADCONFIGURATIONERROR},
        {text(OpcUaType::String, 0, false), UA_STATUSCODE_BADCONFIGURATIONERROR},
        {text(OpcUaType::ByteString, -1, false), UA_STATUSCODE_BADCONFIGURATIONERROR},
        // 126 registers: more than one request may carry
        {text(OpcUaType::String, 251, false), UA_STATUSCODE_BADCONFIGURATIONERROR},
        {variable(static_cast<ModbusType>(2), OpcUaType::UInt16), UA_STATUSCODE_BADCONFIGURATIONERROR},
    };
    const UA_Boolean on = true;
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        // A refused read carries its status and a server timestamp but no value.
        auto read = readFrom(client, c.v);
        EXPECT_EQ(read->dataValue.status, c.status);
        EXPECT_FALSE(read->dataValue.hasValue);
        EXPECT_TRUE(read->dataValue.hasServerTimestamp);
        // The refusal says nothing about the device, which stays connected.
        EXPECT_TRUE(client.connected());
        EXPECT_TRUE(client.hasConnection());

        // Each write uses a value of the variable's own type, so the configuration refusal and not
        // a type mismatch decides the answer.
        const auto value = c.v.dataType == OpcUaType::UInt16 ? number<UA_UInt16>(OpcUaType::UInt16, 1)
                           : c.v.dataType == OpcUaType::Boolean ? scalar(OpcUaType::Boolean, &on)
                           : c.v.dataType == static_cast<OpcUaType>(13) ? number<UA_DateTime>(c.v.dataType, 1)
                                                                        : bytes(c.v.dataType, "");
        EXPECT_EQ(client.write(c.v, value->dataValue), c.status);
        EXPECT_TRUE(client.connected());
    }
    // An input register cannot hold a Boolean either.
    auto read = readFrom(client, variable(ModbusType::InputRegister, OpcUaType::Boolean));
    EXPECT_EQ(read->dataValue.status, UA_STATUSCODE_BADCONFIGURATIONERROR);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // No refusal reached the device or cost the connection.
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(server->connectionsAccepted(), 1);

    // Refusals come first, also for a client that has no connection.
    TestClient neverConnected(tcpDevice(*server));
    // The client never connected, yet it still gets BadNotImplemented and not
    // BadCommunicationError. The configuration check runs before the connection check.
    EXPECT_EQ(readFrom(neverConnected, array)->dataValue.status, UA_STATUSCODE_BADNOTIMPLEMENTED);
    EXPECT_EQ(neverConnected.write(array, number<UA_UInt16>(OpcUaType::UInt16, 1)->dataValue),
              UA_STATUSCODE_BADNOTIMPLEMENTED);
}

TEST_F(ModbusClientTcp, TextsUpToWhatOneRequestCarriesAreServed)
{
    // A read request carries up to 125 registers and a write request up to 123.
    EXPECT_EQ(readFrom(client, text(OpcUaType::String, 250, false))->dataValue.status, UA_STATUSCODE_GOOD);
    // 246 bytes span 123 registers and are written. 247 bytes would need 124, more than one write
    // request carries, so the variable is refused as configured.
    EXPECT_EQ(client.write(text(OpcUaType::String, 246, false), bytes(OpcUaType::String, "ab")->dataValue),
              UA_STATUSCODE_GOOD);
    EXPECT_EQ(client.write(text(OpcUaType::String, 247, false), bytes(OpcUaType::String, "ab")->dataValue),
              UA_STATUSCODE_BADCONFIGURATIONERROR);
    // Only the read and the first write went out. The refused write sent nothing.
    EXPECT_EQ(server->requests().size(), 2u);
    EXPECT_EQ(server->connectionsAccepted(), 1);
    EXPECT_TRUE(client.connected());
}

TEST_F(ModbusClientTcp, ACoilValueWithoutANumberOrTextFormIsATypeMismatch)
{
    const UA_Guid guid = UA_GUID_NULL;
    // A Guid has neither a number nor a text form, so it cannot set a coil and is a type mismatch.
    // Nothing is sent.
    EXPECT_EQ(client.write(variable(ModbusType::OutputCoil, static_cast<OpcUaType>(UA_NS0ID_GUID)),
                           scalar(static_cast<OpcUaType>(UA_NS0ID_GUID), &guid)->dataValue),
              UA_STATUSCODE_BADTYPEMISMATCH);
    EXPECT_TRUE(server->requests().empty());
    EXPECT_TRUE(client.connected());
}

TEST_F(ModbusClientTcp, NeverPacksMoreBytesThanTheRegistersHold)
{
    // A negative length leaves the registers' capacity as the only bound: -32768 gives
    // 49152 registers, more than any request may carry, so the variable is refused as configured
    // whatever the value, and the device keeps its connection.
    const ModbusVariableConfig v = text(OpcUaType::String, -32768, false);
    // The value is longer than even 49152 registers could hold, yet it gets the same configuration
    // refusal as a short one. The check on the variable comes before the check on the value.
    EXPECT_EQ(client.write(v, bytes(OpcUaType::String, std::string(2 * 49152 + 1, 'x'))->dataValue),
              UA_STATUSCODE_BADCONFIGURATIONERROR);
    EXPECT_EQ(client.write(v, bytes(OpcUaType::String, "abc")->dataValue), UA_STATUSCODE_BADCONFIGURATIONERROR);
    auto read = readFrom(client, v);
    EXPECT_EQ(read->dataValue.status, UA_STATUSCODE_BADCONFIGURATIONERROR);
    EXPECT_TRUE(server->requests().empty());
    EXPECT_TRUE(client.connected());
}

// ---- retry and reconnect ----

// Neither tries to connect: the connection thread brings the device back.
TEST(ModbusClientRetry, ReadAndWriteWithoutConnectionFailAtOnce)
{
    auto server = ModbusTestServer::startTcp();
    TestClient client(tcpDevice(*server));
    testing::internal::CaptureStdout();
    // Without a connection, the read and the write return at once with BadCommunicationError.
    // Neither tries to connect: the server accepted nothing, no request arrived, and no reconnect
    // line was printed.
    auto read = readFrom(client, holding(OpcUaType::UInt16));
    const UA_StatusCode written =
        client.write(holding(OpcUaType::UInt16), number<UA_UInt16>(OpcUaType::UInt16, 1)->dataValue);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(read->dataValue.status, BadCommunicationError);
    EXPECT_TRUE(read->dataValue.hasStatus);
    EXPECT_FALSE(read->dataValue.hasValue);
    // Even a failed read gets a status and a non-zero server timestamp.
    EXPECT_TRUE(read->dataValue.hasServerTimestamp);
    EXPECT_NE(read->dataValue.serverTimestamp, 0);
    EXPECT_EQ(written, BadCommunicationError);
    EXPECT_EQ(server->connectionsAccepted(), 0);
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(ModbusClientTcp, FirstFailureReconnectsAtOnceAndAnotherWithinASecondDoesNot)
{
    server->setHoldingRegisters(0, {77});
    // A read whose link breaks on the way, once no reconnect was made within the second.
    const auto readReconnectingAtOnce = [this] {
        const int accepted = server->connectionsAccepted();
        server->dropNextRequests(1);
        testing::internal::CaptureStdout();
        auto read = readFrom(client, holding(OpcUaType::UInt16));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Reconnect result = 0\n");
        EXPECT_EQ(read->dataValue.status, Good);
        EXPECT_EQ(server->connectionsAccepted(), accepted + 1);
    };
    // The second failure is within the second only if nothing stalls the test that long; a round
    // that took longer says nothing about it, and another round is made once the second is over.
    bool withinTheSecond = false;
    // Up to five rounds. A round counts only when its second failure comes within 900 ms of its
    // first, a margin below the one second. Between rounds the test waits 1100 ms so that a full
    // second has passed, brings the device back, and reconnects.
    for (int round = 0; round < 5 && !withinTheSecond; ++round) {
        if (round > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            server->comeBack();
            ASSERT_EQ(client.connectIfNotConnected(), Good);
        }
        const auto start = std::chrono::steady_clock::now();
        readReconnectingAtOnce();
        const int accepted = server->connectionsAccepted();

        // Gone within the second: no reconnect, and the second attempt finds the link gone.
        server->goAway();
        testing::internal::CaptureStdout();
        auto read = readFrom(client, holding(OpcUaType::UInt16));
        const std::string output = testing::internal::GetCapturedStdout();
        withinTheSecond = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(900);
        if (withinTheSecond) {
            EXPECT_EQ(output, "");
            EXPECT_EQ(read->dataValue.status, BadCommunicationError);
            EXPECT_FALSE(read->dataValue.hasValue);
            EXPECT_FALSE(client.connected());
            EXPECT_FALSE(client.hasConnection());
            EXPECT_EQ(server->connectionsAccepted(), accepted);
        }
    }
    ASSERT_TRUE(withinTheSecond) << "no round came within the second";

    // Once the second has passed, a dropped link is again reconnected at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    server->comeBack();
    ASSERT_EQ(client.connectIfNotConnected(), Good);
    readReconnectingAtOnce();
}

// Beyond the device's map every request gets exception 02: the answer of that item alone, neither
// retried nor a reason to reconnect, logged once until the item is answered again.
TEST_F(ModbusClientTcp, AnExceptionAnswerIsTheItemsAnswerAndTheConnectionStays)
{
    // The offset lies ten past the test device's map, so every request for it gets exception 02.
    // The log line names that register.
    const ModbusVariableConfig missing = holding(OpcUaType::UInt16, ModbusTestServer::mapSize + 10);
    const std::string logged = "[error] ModbusClient [Modbus Device]: holding register 1010 refused with exception 02 "
                               "(Illegal data address), answered BadNotFound\n";
    server->setHoldingRegisters(0, {5});
    testing::internal::CaptureStdout();
    // Each round reads and writes the missing register, then reads register 0. An exception must
    // cost neither the connection nor the next item's value.
    for (int round = 0; round < 3; ++round) {
        auto read = readFrom(client, missing);
        EXPECT_EQ(read->dataValue.status, UA_STATUSCODE_BADNOTFOUND);
        EXPECT_FALSE(read->dataValue.hasValue);
        EXPECT_EQ(client.write(missing, number<UA_UInt16>(OpcUaType::UInt16, 1)->dataValue), UA_STATUSCODE_BADNOTFOUND);
        read = readFrom(client, holding(OpcUaType::UInt16));
        ASSERT_EQ(read->dataValue.status, Good);
        EXPECT_EQ(*static_cast<UA_UInt16*>(read->dataValue.value.data), 5);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Every request went out exactly once: three per round, with no retries and no reconnect.
    EXPECT_EQ(server->functionCodes(), (std::vector<int>{3, 16, 3, 3, 16, 3, 3, 16, 3}));
    EXPECT_EQ(server->connectionsAccepted(), 1);
    EXPECT_TRUE(client.connected());
    const std::string text = log.text();
    EXPECT_NE(text.find(logged), std::string::npos) << text;
    // The first and last place of the line coincide, so it was logged once in three rounds. Reads
    // and writes of the same item share that one line.
    EXPECT_EQ(text.find(logged), text.rfind(logged)) << text;
}

TEST_F(ModbusClientTcp, ReadRecoversThroughTheReconnectWhenTheLinkWasDropped)
{
    server->setHoldingRegisters(0, {321});
    // The first request loses its link. The read reconnects once, prints the Good reconnect
    // result, and reads 321 on the second connection.
    server->dropNextRequests(1);
    testing::internal::CaptureStdout();
    auto read = readFrom(client, holding(OpcUaType::UInt16));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Reconnect result = 0\n");
    ASSERT_EQ(read->dataValue.status, Good);
    EXPECT_EQ(*static_cast<UA_UInt16*>(read->dataValue.value.data), 321);
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(server->connectionsAccepted(), 2);
}

// A Modbus TCP device that answers every request with one exception code, as a device or a bridge
// may with codes beyond those the library names. Serves the connections it accepts one after another.
class ExceptionDevice {
public:
    explicit ExceptionDevice(std::uint8_t code_) : code(code_)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen for the exception device");
        }
        port = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
    }
    ~ExceptionDevice()
    {
        // Shutting down the listening socket makes the pending accept return with an error, which
        // ends serve's loop. The thread can then be joined before the socket is closed.
        shutdown(listener, SHUT_RDWR);
        thread.join();
        close(listener);
    }
    std::uint16_t port = 0;
    std::atomic<int> connections{0};
    std::atomic<int> requests{0};

private:
    void serve()
    {
        // Serves one connection at a time. The next accept runs only after the previous connection
        // has closed or sent a frame it cannot take.
        for (int connection = accept(listener, nullptr, nullptr); connection >= 0;
             connection = accept(listener, nullptr, nullptr)) {
            ++connections;
            std::uint8_t frame[260];
            // Reads the 7-byte TCP header: transaction id in bytes 0 and 1, protocol in 2 and 3,
            // length in 4 and 5, and unit id in 6.
            while (recv(connection, frame, 7, MSG_WAITALL) == 7) {
                // The length field counts the unit id and the PDU, so rest is the PDU size. A read
                // of holding registers has length 6, giving 5 bytes: function, address and count.
                // Sizes outside 1 to 253 end the connection.
                const int rest = (frame[4] << 8 | frame[5]) - 1;
                if (rest < 1 || rest > 253 || recv(connection, frame + 7, rest, MSG_WAITALL) != rest) {
                    break;
                }
                ++requests;
                // The answer echoes the transaction id, gives protocol 0 and length 3 (unit,
                // function, code), repeats the unit, sets the high bit of the function code, and
                // adds the exception code.
                const std::uint8_t answer[9] = {frame[0], frame[1], 0, 0, 0, 3, frame[6],
                                                static_cast<std::uint8_t>(frame[7] | 0x80), code};
                // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE in the
                // test process.
                send(connection, answer, sizeof(answer), MSG_NOSIGNAL);
            }
            close(connection);
        }
    }

    // Declared before listener and thread, so it is set before the thread can read it.
    const std::uint8_t code;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::thread thread;
};

struct ExceptionCase {
    std::uint8_t code;
    UA_StatusCode status;
};

void PrintTo(const ExceptionCase& c, std::ostream* os)
{
    *os << "exception " << static_cast<int>(c.code);
}

class ModbusClientException : public ::testing::TestWithParam<ExceptionCase> {};

// Codes 05 and 06 map to BadResourceUnavailable. Codes 07, 08, 09, 0C and 0xFF map to
// BadDeviceFailure, like 04. The last three show that codes the library does not name get an
// answer too.
INSTANTIATE_TEST_SUITE_P(
    EveryCodeADeviceSends, ModbusClientException,
    ::testing::Values(ExceptionCase{0x01, UA_STATUSCODE_BADNOTSUPPORTED}, ExceptionCase{0x02, UA_STATUSCODE_BADNOTFOUND},
                      ExceptionCase{0x03, UA_STATUSCODE_BADOUTOFRANGE}, ExceptionCase{0x04, UA_STATUSCODE_BADDEVICEFAILURE},
                      ExceptionCase{0x05, UA_STATUSCODE_BADRESOURCEUNAVAILABLE},
                      ExceptionCase{0x06, UA_STATUSCODE_BADRESOURCEUNAVAILABLE},
                      ExceptionCase{0x07, UA_STATUSCODE_BADDEVICEFAILURE}, ExceptionCase{0x08, UA_STATUSCODE_BADDEVICEFAILURE},
                      ExceptionCase{0x09, UA_STATUSCODE_BADDEVICEFAILURE}, ExceptionCase{0x0C, UA_STATUSCODE_BADDEVICEFAILURE},
                      ExceptionCase{0xFF, UA_STATUSCODE_BADDEVICEFAILURE}));

// Whatever its code, an exception answer is the item's answer: not retried, no reconnect, one
// connection, one log line.
TEST_P(ModbusClientException, IsTheItemsAnswerAndTheConnectionStays)
{
    LogCapture log("[%l] %v", DefaultLogger::Apart);
    ExceptionDevice device(GetParam().code);
    ModbusDeviceConfig settings;
    settings.portNumber = device.port;
    TestClient client(settings);
    ASSERT_EQ(client.connect(), Good);
    std::vector<UA_StatusCode> outcomes;
    testing::internal::CaptureStdout();
    // Three rounds of a read and a write against a device that refuses everything: six requests,
    // each answered once with the case's status.
    for (int round = 0; round < 3; ++round) {
        outcomes.push_back(readFrom(client, holding(OpcUaType::UInt16))->dataValue.status);
        outcomes.push_back(client.write(holding(OpcUaType::UInt16), number<UA_UInt16>(OpcUaType::UInt16, 1)->dataValue));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(outcomes, std::vector<UA_StatusCode>(6, GetParam().status));
    EXPECT_EQ(device.requests, 6);
    EXPECT_EQ(device.connections, 1);
    EXPECT_TRUE(client.connected());
    const std::string text = log.text();
    const auto first = text.find("holding register 0 refused with");
    EXPECT_NE(first, std::string::npos) << text;
    // The refusal of register 0 is logged once, though it came six times over reads and writes.
    EXPECT_EQ(first, text.rfind("holding register 0 refused with")) << text;
}

// A device that closes its connection after each answer is answering: every read and write is Good,
// sent once, without a reconnect line or a log line.
TEST_F(ModbusClientTcp, DeviceThatClosesItsConnectionAfterEachAnswerIsReadAndWrittenEveryTime)
{
    server->setHoldingRegisters(0, {0});
    server->setClosingAfterEachAnswer(true);
    // Marks where the fixture's connect lines end. After this point the test expects no log line
    // at all.
    const std::size_t loggedBefore = log.text().size();
    std::vector<std::string> outcomes;
    testing::internal::CaptureStdout();
    for (UA_UInt16 round = 1; round <= 5; ++round) {
        const UA_StatusCode written =
            client.write(holding(OpcUaType::UInt16), number<UA_UInt16>(OpcUaType::UInt16, round)->dataValue);
        // Waits until the device has closed, so the next request meets a closed connection rather
        // than racing the close.
        client.waitUntilClosedByDevice();
        auto read = readFrom(client, holding(OpcUaType::UInt16));
        client.waitUntilClosedByDevice();
        const bool good = read->dataValue.status == Good;
        outcomes.push_back(std::string(UA_StatusCode_name(written)) + " " + UA_StatusCode_name(read->dataValue.status) +
                           " " + std::to_string(good ? *static_cast<UA_UInt16*>(read->dataValue.value.data) : -1));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(outcomes, (std::vector<std::string>{"Good Good 1", "Good Good 2", "Good Good 3", "Good Good 4",
                                                  "Good Good 5"}));
    // Ten requests, each sent once, with no retries.
    EXPECT_EQ(server->functionCodes(), (std::vector<int>{16, 3, 16, 3, 16, 3, 16, 3, 16, 3}));
    // The fixture's connection carries the first request, and each of the other nine finds the
    // connection closed and goes out on a new one, which gives ten connections. None of this
    // prints a reconnect line or logs anything.
    EXPECT_EQ(server->connectionsAccepted(), 10);
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(log.text().substr(loggedBefore), "");
    EXPECT_EQ(log.text(LogCapture::defaultLogger), "");
}

TEST_F(ModbusClientTcp, DeviceThatGoesAwayAndComesBackIsReadAgain)
{
    server->setHoldingRegisters(0, {11});
    EXPECT_EQ(readFrom(client, holding(OpcUaType::UInt16))->dataValue.status, Good);

    server->goAway();
    testing::internal::CaptureStdout();
    // With the device away, the read fails. The immediate reconnect is tried, printed with its
    // failing status code, and leaves the client disconnected.
    auto read = readFrom(client, holding(OpcUaType::UInt16));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Reconnect result = 2147811328\n");
    EXPECT_EQ(read->dataValue.status, BadCommunicationError);
    EXPECT_FALSE(client.connected());
    // While the device is away, connectIfNotConnected fails too.
    EXPECT_EQ(client.connectIfNotConnected(), BadCommunicationError);

    server->comeBack();
    server->setHoldingRegisters(0, {12});
    // Back again, the device is reconnected and read: the value is the 12 set after its return.
    ASSERT_EQ(client.connectIfNotConnected(), Good);
    read = readFrom(client, holding(OpcUaType::UInt16));
    ASSERT_EQ(read->dataValue.status, Good);
    EXPECT_EQ(*static_cast<UA_UInt16*>(read->dataValue.value.data), 12);
}

// The device dropped the link between requests: the write goes out once, on a new connection.
TEST_F(ModbusClientTcp, WriteAfterTheDeviceDroppedTheLinkIsSentOnceOnANewConnection)
{
    // The device drops the link between requests. The write notices this, sends function 16 once
    // on a second connection, prints nothing, and the read finds the 9 written.
    server->dropConnections();
    testing::internal::CaptureStdout();
    EXPECT_EQ(client.write(holding(OpcUaType::UInt16), number<UA_UInt16>(OpcUaType::UInt16, 9)->dataValue), Good);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(server->functionCodes(), (std::vector<int>{16}));
    EXPECT_EQ(server->connectionsAccepted(), 2);
    EXPECT_TRUE(client.connected());
    auto read = readFrom(client, holding(OpcUaType::UInt16));
    ASSERT_EQ(read->dataValue.status, Good);
    EXPECT_EQ(*static_cast<UA_UInt16*>(read->dataValue.value.data), 9);
}

// A device that takes a write and closes the connection without answering may have done it: the write
// is Bad and not sent again, and the next request finds the device on a new connection.
TEST_F(ModbusClientTcp, WriteWhoseConnectionIsCutBeforeItsAnswerIsNotSentAgain)
{
    // Mute and closing together: the device takes the write and closes without answering.
    server->setMute(true);
    server->setClosingAfterEachAnswer(true);
    testing::internal::CaptureStdout();
    const UA_StatusCode written =
        client.write(holding(OpcUaType::UInt16), number<UA_UInt16>(OpcUaType::UInt16, 9)->dataValue);
    const std::string output = testing::internal::GetCapturedStdout();
    // The write may have taken effect, so it is reported Bad and not sent again. The request log
    // holds a single function 16.
    EXPECT_EQ(written, BadCommunicationError);
    EXPECT_EQ(output, "");
    EXPECT_EQ(server->functionCodes(), (std::vector<int>{16}));
    server->setMute(false);
    server->setClosingAfterEachAnswer(false);
    // Once the device answers normally, the next read finds it on a new connection and is Good.
    EXPECT_EQ(readFrom(client, holding(OpcUaType::UInt16))->dataValue.status, Good);
    EXPECT_EQ(server->functionCodes(), (std::vector<int>{16, 3}));
}

TEST_F(ModbusClientTcp, WriteWhoseReconnectFailsEndsDisconnected)
{
    server->goAway();
    testing::internal::CaptureStdout();
    // The write's reconnect fails against the absent device. Its printed line carries the "Modbus
    // Client: " prefix, unlike the read's. The client is then left with neither flag nor
    // connection.
    EXPECT_EQ(client.write(holding(OpcUaType::UInt16), number<UA_UInt16>(OpcUaType::UInt16, 1)->dataValue),
              BadCommunicationError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Modbus Client: Reconnect result = 2147811328\n");
    EXPECT_FALSE(client.connected());
    EXPECT_FALSE(client.hasConnection());
}

// One time-out, and the device is down: later reads and writes are answered at once, a write that
// got no answer is not sent again, and the device is connected again once it answers a test read.
TEST_F(ModbusClientTcp, DeviceThatStopsAnsweringIsDownUntilItAnswersATestRead)
{
    ModbusDeviceConfig settings = tcpDevice(*server);
    // A holding register is configured, so connect sends a function 3 test read, and so does every
    // later reconnect. The request log is cleared after the first one.
    settings.outputRegisters.variables = {holding(OpcUaType::UInt16)};
    TestClient device(settings);
    ASSERT_EQ(device.connect(), Good);
    server->setHoldingRegisters(0, {31});
    server->clearRequests();
    server->setMute(true);
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    // The first read times out within two seconds, scaled, and marks the device as down.
    auto read = readFrom(device, holding(OpcUaType::UInt16));
    EXPECT_EQ(read->dataValue.status, BadCommunicationError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2) * sanitizerSlowdown);
    const auto answeredAtOnce = std::chrono::steady_clock::now();
    // While down, the client answers a read and a write within 100 ms without sending them. Only
    // the timed-out read appears in the log.
    EXPECT_EQ(readFrom(device, holding(OpcUaType::UInt16))->dataValue.status, BadCommunicationError);
    EXPECT_EQ(device.write(holding(OpcUaType::UInt16), number<UA_UInt16>(OpcUaType::UInt16, 1)->dataValue),
              BadCommunicationError);
    EXPECT_LT(std::chrono::steady_clock::now() - answeredAtOnce, std::chrono::milliseconds(100) * sanitizerSlowdown);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(server->functionCodes(), (std::vector<int>{3}));

    // The connection is made, but counts only once the device answers the test read.
    EXPECT_EQ(device.connectIfNotConnected(), BadCommunicationError);
    EXPECT_FALSE(device.connected());
    EXPECT_EQ(server->functionCodes(), (std::vector<int>{3, 3}));
    server->setMute(false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5) * sanitizerSlowdown;
    // Tries again until the device answers, disconnecting between tries, for up to five seconds,
    // scaled. The read after that must give 31.
    while (device.connectIfNotConnected() != Good && std::chrono::steady_clock::now() < deadline) {
        device.disconnect();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    read = readFrom(device, holding(OpcUaType::UInt16));
    ASSERT_EQ(read->dataValue.status, Good);
    EXPECT_EQ(*static_cast<UA_UInt16*>(read->dataValue.value.data), 31);
    EXPECT_NE(log.text().find("failed to perform test reading"), std::string::npos);
}

TEST_F(ModbusClientTcp, ConnectionUpkeepAndReadsMayRunAtTheSameTime)
{
    server->setHoldingRegisters(0, {4242});
    std::atomic<bool> done{false};
    std::atomic<int> passes{0};
    // As the gateway's connection thread does, on a far shorter period.
    std::thread upkeep([&] {
        for (int pass = 0; !done; ++pass) {
            // Mirrors the connection thread: reconnect when needed. It also disconnects every
            // seventh pass, including the first, so reads keep meeting connections that close
            // under them.
            if (client.connectIfNotConnected() != Good || pass % 7 == 0) {
                client.disconnect();
            }
            passes = pass + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Reads that find no connection return at once, so on a loaded machine a fixed number of
    // them can be over before the upkeep thread has run at all: read until both have had turns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30) * sanitizerSlowdown;
    int good = 0;
    // Reads until there have been at least 300 reads, 50 upkeep passes and one good read, within
    // 30 seconds, scaled. Reads without a connection return at once, so a count alone could be
    // used up before the upkeep thread ran.
    for (int reads = 0; (reads < 300 || passes < 50 || good == 0) && std::chrono::steady_clock::now() < deadline;
         ++reads) {
        auto read = readFrom(client, holding(OpcUaType::UInt16));
        if (read->dataValue.status == Good) {
            ++good;
            EXPECT_EQ(*static_cast<UA_UInt16*>(read->dataValue.value.data), 4242);
        } else {
            // A read that loses the race to a disconnect answers BadCommunicationError without a
            // value, never a wrong value.
            EXPECT_EQ(read->dataValue.status, BadCommunicationError);
            EXPECT_FALSE(read->dataValue.hasValue);
        }
    }
    done = true;
    upkeep.join();
    EXPECT_GE(passes, 50);
    EXPECT_GT(good, 0);
}
