// Exceptions thrown below the stack's data-source callbacks must not unwind through the stack's C
// code: the request fails and the server goes on serving (the method callbacks' are with the methods).

#include "support/GatewayTestSupport.h"

using namespace gatewaytest;

namespace {

// Device access that throws while `failing` is set.
class ThrowingGateway : public TestGateway {
public:
    UA_StatusCode readFromDevice(const UA_NodeId& nodeId, UA_DataValue& dataValue) override
    {
        if (failing)
            throw std::runtime_error("device table is broken");
        return TestGateway::readFromDevice(nodeId, dataValue);
    }
    UA_StatusCode writeToDevice(const UA_NodeId& nodeId, const UA_DataValue& dataValue) override
    {
        if (failing)
            throw std::bad_alloc();
        return TestGateway::writeToDevice(nodeId, dataValue);
    }
    std::atomic<bool> failing{false};
};

class GatewayCallbackExceptionsTest : public GatewayFixture {};

TEST_F(GatewayCallbackExceptionsTest, AThrowingDeviceAccessFailsTheRequestAndTheServerGoesOn)
{
    auto throwing = std::make_shared<ThrowingGateway>();
    gateway = throwing;
    modbus->setHoldingRegisters(0, {42});
    startGatewayWithDevice(R"("holdingRegisters": {"variables": [{"offset": 0, "dataType": "Int16"}]})");
    DataValue value;
    readGood(stringNodeId("1_or00000"), value);

    throwing->failing = true;
    client->read(stringNodeId("1_or00000"), value);
    EXPECT_TRUE(value->hasStatus);
    EXPECT_EQ(value->status, UA_STATUSCODE_BADINTERNALERROR);
    const UA_Int16 number = 7;
    EXPECT_EQ(client->write(stringNodeId("1_or00000"), &number, UA_TYPES_INT16), UA_STATUSCODE_BADINTERNALERROR);

    throwing->failing = false;
    readGood(stringNodeId("1_or00000"), value);
    ASSERT_TRUE(UA_Variant_hasScalarType(&value->value, &UA_TYPES[UA_TYPES_INT16]));
    EXPECT_EQ(*static_cast<UA_Int16*>(value->value.data), 42);
}

}  // namespace
