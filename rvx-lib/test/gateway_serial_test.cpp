// A device on a serial line behind the gateway.

#include "support/GatewayTestSupport.h"

using namespace gatewaytest;

namespace {

class GatewaySerialTest : public GatewayFixture {};

TEST_F(GatewaySerialTest, ConnectingTestReadsTheFirstItemOfTheFirstGroupAndTheSeriesIsServed)
{
    modbustest::SerialLine line;
    auto device = modbustest::ModbusTestServer::startRtu(line.deviceEnd());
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

}  // namespace
