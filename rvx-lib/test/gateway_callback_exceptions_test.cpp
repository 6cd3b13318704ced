// Exceptions thrown below the stack's data-source and method callbacks must not unwind through
// the stack's C code: the request fails and the server goes on serving.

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

TEST_F(GatewayCallbackExceptionsTest, ApplicationCallbacksThatThrowAnythingAreAnsweredAsInternalErrors)
{
    gateway = std::make_shared<TestGateway>();
    gateway->onConfigurationChange = [](const std::string&) -> std::string { throw 1; };
    gateway->onRestartMethodCalled = [](unsigned int) { throw 2; };
    startGatewayWithDevice("");

    UA_String text = UA_STRING(const_cast<char*>("{}"));
    UA_Variant argument;
    UA_Variant_setScalar(&argument, &text, &UA_TYPES[UA_TYPES_STRING]);
    std::vector<std::string> outputs;
    EXPECT_EQ(client->call("SetConfiguration", {argument}, &outputs), UA_STATUSCODE_GOOD);
    EXPECT_EQ(outputs, std::vector<std::string>{"Internal error: unknown exception."});

    UA_UInt32 delay = 10;
    UA_Variant_setScalar(&argument, &delay, &UA_TYPES[UA_TYPES_UINT32]);
    EXPECT_EQ(client->call("Restart", {argument}), UA_STATUSCODE_BADINTERNALERROR);

    outputs.clear();
    EXPECT_EQ(client->call("GetConfiguration", {}, &outputs), UA_STATUSCODE_GOOD);
    EXPECT_EQ(outputs.size(), 1u);
}

}  // namespace
