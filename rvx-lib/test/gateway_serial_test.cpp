// A device on a serial line behind the gateway.

#include "support/GatewayTestSupport.h"

#include "SanitizerSlowdown.h"

#include <filesystem>

using namespace gatewaytest;

namespace {

class GatewaySerialTest : public GatewayFixture {};

TEST_F(GatewaySerialTest, ConnectingTestReadsTheFirstItemOfTheFirstGroupAndTheSeriesIsServed)
{
    auto device = modbustest::ModbusTestServer::startOnSerialLine();
    const modbustest::SerialLine& line = device->line();
    device->setHoldingRegisters(30, {11, 22, 33});
    const std::string serialDevice = R"({"unitId": 1, "type": "RTU", "serialDeviceName": ")" + line.clientEnd() +
                                     R"(", "holdingRegisters": {"variables": [{"offset": 30, "number": 3}]},)" +
                                     R"( "inputCoils": {"variables": [{"offset": 12, "number": 5}]}})";
    startGateway(gatewayConfiguration(uaPort, "[" + serialDevice + "]"));

    DataValue value;
    readGood(stringNodeId("1_or00032"), value);
    ASSERT_TRUE(UA_Variant_hasScalarType(&value->value, &UA_TYPES[UA_TYPES_UINT16]));
    EXPECT_EQ(*static_cast<UA_UInt16*>(value->value.data), 33);
    const auto requests = device->requests();
    ASSERT_FALSE(requests.empty());
    // Discrete inputs come before holding registers in the order of the test read.
    EXPECT_EQ(requests.front().functionCode, 2);
    EXPECT_EQ(requests.front().address, 12);
}

TEST_F(GatewaySerialTest, UnitsOfOneSerialDeviceShareTheLineWithTheFirstUnitsSettings)
{
    LogCapture log;
    auto device = modbustest::ModbusTestServer::startOnSerialLine(1);  // unit 2 never answers
    const modbustest::SerialLine& line = device->line();
    device->setInputRegisters(4, {404});
    // Unit 2 names the line by its target and with another baud rate: it is the same line, run
    // at unit 1's 9600 baud.
    const std::string target = std::filesystem::canonical(line.clientEnd()).string();
    const std::string unit1 = R"({"unitId": 1, "name": "Live", "type": "RTU", "serialDeviceName": ")" +
                              line.clientEnd() + R"(", "inputRegisters": {"variables": [{"offset": 4}]}})";
    const std::string unit2 = R"({"unitId": 2, "name": "Dead", "type": "RTU", "serialBaudRate": 19200,)" +
                              std::string(R"( "serialDeviceName": ")") + target +
                              R"(", "inputRegisters": {"variables": [{"offset": 4}]}})";
    startGateway(gatewayConfiguration(uaPort, "[" + unit1 + ", " + unit2 + "]"));
    EXPECT_EQ(log.count("rvx", "ModbusOpcUaServer: units 2 on serial device " + line.clientEnd() +
                                   " name other line settings than unit 1; the line runs with unit 1's: 9600 baud"),
              1);

    // The connection thread keeps trying unit 2 on the line while unit 1 is read: four seconds of
    // reads, and on until unit 2 has been tried.
    DataValue value;
    readGood(stringNodeId("1_ir00004"), value);
    const std::string unit2Silent =
        "ModbusClient [Dead]: failed to perform test reading, error " + std::to_string(ETIMEDOUT);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(60) * sanitizerSlowdown;
    int reads = 0;
    while ((std::chrono::steady_clock::now() < start + std::chrono::seconds(4) || log.count("rvx", unit2Silent) == 0) &&
           std::chrono::steady_clock::now() < deadline) {
        client->read(stringNodeId("1_ir00004"), value);
        ASSERT_EQ(value->status, UA_STATUSCODE_GOOD) << "after " << reads << " good reads";
        EXPECT_EQ(*static_cast<UA_UInt16*>(value->value.data), 404);
        ++reads;
    }
    client->read(stringNodeId("2_ir00004"), value);
    EXPECT_EQ(value->status, UA_STATUSCODE_BADCOMMUNICATIONERROR);
    // Unit 2 was asked on the line, and did not answer.
    EXPECT_EQ(log.count("rvx", unit2Silent), 1);
    EXPECT_EQ(log.count("rvx", "Failed to connect to the Modbus server"), 0);
}

}  // namespace
