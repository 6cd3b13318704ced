// Reads and writes through OPC UA reaching a real Modbus device.

#include "support/GatewayTestSupport.h"

#include <open62541/client_subscriptions.h>

#include <cstring>

using namespace gatewaytest;

namespace {

// Drives one gateway, started in SetUp with registerGroups on unit 1, through an OPC UA client and
// compares what arrives at the test Modbus server. The tests cover register layouts for each
// number type under the swap flags, strings and byte strings, coils and discrete inputs, refused
// writes, a device that goes away and comes back, subscriptions and sampling intervals, and reads
// and writes made from the stack's own session. scalarWrite, writeOne and writeRange build raw
// Write requests to carry what client->write's arguments cannot, namely an index range, a status
// or timestamps. In registerGroups, each 32-bit type spans two registers and each 64-bit type
// four, so the offsets leave no overlap: Text's 5 bytes fill 20–22 and Bytes' 4 bytes fill 30–31.
const char* const registerGroups = R"(
  "holdingRegisters": {"name": "Holding", "variables": [
    {"name": "I16", "offset": 0, "dataType": "Int16"},
    {"name": "U16", "offset": 1, "dataType": "UInt16", "swapBytes": true},
    {"name": "I32", "offset": 2, "dataType": "Int32"},
    {"name": "U32", "offset": 4, "dataType": "UInt32", "swapWords": true},
    {"name": "F32", "offset": 6, "dataType": "Float", "swapBytes": true},
    {"name": "I64", "offset": 8, "dataType": "Int64", "swapWords": true, "swapBytes": true},
    {"name": "U64", "offset": 12, "dataType": "UInt64", "swapWords": true},
    {"name": "F64", "offset": 16, "dataType": "Double"},
    {"name": "Text", "offset": 20, "dataType": "String", "length": 5},
    {"name": "Bytes", "offset": 30, "dataType": "ByteString", "length": 4, "swapBytes": true}
  ]},
  "inputRegisters": {"variables": [{"name": "In", "offset": 7, "dataType": "UInt32"}]},
  "outputCoils": {"variables": [{"name": "Coil", "offset": 3}]},
  "inputCoils": {"variables": [{"name": "Input", "offset": 4}]}
)";

template <typename T>
T bitsOf(std::uint64_t bits)
{
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Writes a value through OPC UA and expects these registers on the device.
struct RegisterWriteCase {
    const char* nodeId;
    int typeIndex;
    std::uint64_t bits;  // the value's bit pattern
    int offset;
    std::vector<std::uint16_t> registers;
};

class GatewayDataTest : public GatewayFixture {
protected:
    void SetUp() override { startGatewayWithDevice(registerGroups); }
};

// Shows the swap rules in numbers. Without swaps, the high word comes first (I32 gives 0x1234,
// 0x5678). swapWords exchanges the two words of each 32-bit half (U64 gives 0x0304, 0x0102,
// 0x0708, 0x0506). swapBytes exchanges the bytes of every register (F32 0x3F80 becomes 0x803F).
// I64 takes both.
TEST_F(GatewayDataTest, WritesEveryNumberTypeIntoTheRegistersWithTheConfiguredSwaps)
{
    const std::vector<RegisterWriteCase> cases = {
        {"1_or00000", UA_TYPES_INT16, 0xFEDC, 0, {0xFEDC}},
        {"1_or00001", UA_TYPES_UINT16, 0x1234, 1, {0x3412}},
        {"1_or00002", UA_TYPES_INT32, 0x12345678, 2, {0x1234, 0x5678}},
        {"1_or00004", UA_TYPES_UINT32, 0x12345678, 4, {0x5678, 0x1234}},
        {"1_or00006", UA_TYPES_FLOAT, 0x3F800000, 6, {0x803F, 0x0000}},
        {"1_or00008", UA_TYPES_INT64, 0x0102030405060708, 8, {0x0403, 0x0201, 0x0807, 0x0605}},
        {"1_or00012", UA_TYPES_UINT64, 0x0102030405060708, 12, {0x0304, 0x0102, 0x0708, 0x0506}},
        {"1_or00016", UA_TYPES_DOUBLE, 0x3FF0000000000001, 16, {0x3FF0, 0x0000, 0x0000, 0x0001}},
    };
    // A good read first, so the first write checked is not the gateway's first exchange with the
    // device.
    DataValue warmUp;
    readGood(stringNodeId("1_or00000"), warmUp);
    for (const RegisterWriteCase& c : cases) {
        SCOPED_TRACE(c.nodeId);
        EXPECT_EQ(client->write(stringNodeId(c.nodeId), &c.bits, c.typeIndex), UA_STATUSCODE_GOOD);
        EXPECT_EQ(modbus->holdingRegisters(c.offset, static_cast<int>(c.registers.size())), c.registers);
    }
}

TEST_F(GatewayDataTest, ReadsEveryNumberTypeFromTheRegistersWithTheConfiguredSwaps)
{
    // These are the registers that the write test produces, so each read must undo the same swaps
    // and give back the original bit patterns.
    modbus->setHoldingRegisters(0, {0xFFFE, 0x3412, 0x1234, 0x5678, 0x5678, 0x1234, 0x803F, 0x0000});
    modbus->setHoldingRegisters(8, {0x0403, 0x0201, 0x0807, 0x0605, 0x0304, 0x0102, 0x0708, 0x0506});
    modbus->setHoldingRegisters(16, {0x3FF0, 0x0000, 0x0000, 0x0001});
    // The input register pair has no swaps, so 0xCAFE is the high word of 0xCAFEBABE.
    modbus->setInputRegisters(7, {0xCAFE, 0xBABE});
    struct ReadCase {
        const char* nodeId;
        int typeIndex;
        std::uint64_t bits;
    };
    const std::vector<ReadCase> cases = {
        {"1_or00000", UA_TYPES_INT16, 0xFFFE},
        {"1_or00001", UA_TYPES_UINT16, 0x1234},
        {"1_or00002", UA_TYPES_INT32, 0x12345678},
        {"1_or00004", UA_TYPES_UINT32, 0x12345678},
        {"1_or00006", UA_TYPES_FLOAT, 0x3F800000},
        {"1_or00008", UA_TYPES_INT64, 0x0102030405060708},
        {"1_or00012", UA_TYPES_UINT64, 0x0102030405060708},
        {"1_or00016", UA_TYPES_DOUBLE, 0x3FF0000000000001},
        {"1_ir00007", UA_TYPES_UINT32, 0xCAFEBABE},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.nodeId);
        DataValue value;
        readGood(stringNodeId(c.nodeId), value);
        ASSERT_TRUE(UA_Variant_hasScalarType(&value->value, &UA_TYPES[c.typeIndex]));
        // bits starts at zero and only memSize bytes are copied into it, so an Int16 read of
        // 0xFFFE compares as 0xFFFE and not sign-extended.
        std::uint64_t bits = 0;
        std::memcpy(&bits, value->value.data, UA_TYPES[c.typeIndex].memSize);
        EXPECT_EQ(bits, c.bits);
        // Every value read from the device carries a server timestamp.
        EXPECT_TRUE(value->hasServerTimestamp);
    }
}

TEST_F(GatewayDataTest, WritesAndReadsStringsAndByteStrings)
{
    DataValue readBack;
    readGood(stringNodeId("1_or00020"), readBack);
    UA_String text = UA_STRING(const_cast<char*>("xyz"));
    EXPECT_EQ(client->write(stringNodeId("1_or00020"), &text, UA_TYPES_STRING), UA_STATUSCODE_GOOD);
    // Text is packed two bytes per register, the first byte high, and zero-padded over the 5-byte
    // length, which takes three registers; "xyz" gives 0x7879, 0x7A00, 0x0000.
    EXPECT_EQ(modbus->holdingRegisters(20, 3), (std::vector<std::uint16_t>{0x7879, 0x7A00, 0x0000}));
    readGood(stringNodeId("1_or00020"), readBack);
    ASSERT_TRUE(UA_Variant_hasScalarType(&readBack->value, &UA_TYPES[UA_TYPES_STRING]));
    // The read returns every byte of the three registers, six here, trailing zeros included.
    EXPECT_EQ(toString(*static_cast<UA_String*>(readBack->value.data)), std::string("xyz\0\0\0", 6));

    UA_ByteString bytes = UA_BYTESTRING(const_cast<char*>("abc"));
    EXPECT_EQ(client->write(stringNodeId("1_or00030"), &bytes, UA_TYPES_BYTESTRING), UA_STATUSCODE_GOOD);
    // Bytes has swapBytes, so "abc" lands low byte first in each register: 0x6261, then 0x0063
    // with its padding.
    EXPECT_EQ(modbus->holdingRegisters(30, 2), (std::vector<std::uint16_t>{0x6261, 0x0063}));
    readGood(stringNodeId("1_or00030"), readBack);
    ASSERT_TRUE(UA_Variant_hasScalarType(&readBack->value, &UA_TYPES[UA_TYPES_BYTESTRING]));
    EXPECT_EQ(toString(*static_cast<UA_ByteString*>(readBack->value.data)), std::string("abc\0", 4));

    UA_String tooLong = UA_STRING(const_cast<char*>("abcdef"));
    // Six bytes exceed the 5-byte length; the write is refused and the registers keep "xyz".
    EXPECT_NE(client->write(stringNodeId("1_or00020"), &tooLong, UA_TYPES_STRING), UA_STATUSCODE_GOOD);
    EXPECT_EQ(modbus->holdingRegisters(20, 3), (std::vector<std::uint16_t>{0x7879, 0x7A00, 0x0000}));
}

// A write of a scalar to the value attribute, for a test to add a range, a status or timestamps.
UA_WriteValue scalarWrite(const char* nodeId, const void* value, int typeIndex)
{
    UA_WriteValue item;
    UA_WriteValue_init(&item);
    item.nodeId = stringNodeId(nodeId);
    item.attributeId = UA_ATTRIBUTEID_VALUE;
    item.value.hasValue = true;
    UA_Variant_setScalar(&item.value.value, const_cast<void*>(value), &UA_TYPES[typeIndex]);
    return item;
}

// Sends the one write; returns its status.
UA_StatusCode writeOne(UA_Client* client, UA_WriteValue& item)
{
    UA_WriteRequest request;
    UA_WriteRequest_init(&request);
    request.nodesToWrite = &item;
    request.nodesToWriteSize = 1;
    UA_WriteResponse response = UA_Client_Service_write(client, request);
    // With exactly one result the item's own status is returned; otherwise the service result is
    // returned, as when the server refuses the whole request.
    const UA_StatusCode status =
        response.resultsSize == 1 ? response.results[0] : response.responseHeader.serviceResult;
    // Only the response is cleared; the request points at the caller's item.
    UA_WriteResponse_clear(&response);
    return status;
}

// Writes a scalar to the value attribute with an index range; returns the write's status.
UA_StatusCode writeRange(UA_Client* client, const char* nodeId, const char* range, const void* value, int typeIndex)
{
    UA_WriteValue item = scalarWrite(nodeId, value, typeIndex);
    // The range string points at the caller's text and is not copied.
    item.indexRange = UA_STRING(const_cast<char*>(range));
    return writeOne(client, item);
}

// A plain variable of the stack's own holding `value`, for comparing with a gateway variable.
void addReferenceVariable(UA_Server* server, const std::string& nodeId, const UA_Variant& value)
{
    UA_VariableAttributes attributes = UA_VariableAttributes_default;
    attributes.value = value;
    attributes.dataType = value.type->typeId;
    attributes.accessLevel = UA_ACCESSLEVELMASK_READ;
    ASSERT_EQ(UA_Server_addVariableNode(server, stringNodeId(nodeId), UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                        UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                        UA_QUALIFIEDNAME(1, const_cast<char*>(nodeId.c_str())),
                                        UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attributes, nullptr,
                                        nullptr),
              UA_STATUSCODE_GOOD);
}

const UA_Byte fourBytes[] = {0x01, 0x02, 0x03, 0x04};

// Gives the text, byte-string, number and coil variables known values.
void writeKnownValues(UaTestClient& client)
{
    // "abcde" fills the text's 5-byte length exactly.
    UA_String text = UA_STRING(const_cast<char*>("abcde"));
    UA_ByteString bytes{sizeof fourBytes, const_cast<UA_Byte*>(fourBytes)};
    const UA_UInt16 number = 0x1234;
    const UA_Boolean on = true;
    ASSERT_EQ(client.write(stringNodeId("1_or00020"), &text, UA_TYPES_STRING), UA_STATUSCODE_GOOD);
    ASSERT_EQ(client.write(stringNodeId("1_or00030"), &bytes, UA_TYPES_BYTESTRING), UA_STATUSCODE_GOOD);
    // U16 has swapBytes, so 0x1234 lands on the device as 0x3412.
    ASSERT_EQ(client.write(stringNodeId("1_or00001"), &number, UA_TYPES_UINT16), UA_STATUSCODE_GOOD);
    ASSERT_EQ(client.write(stringNodeId("1_oc00003"), &on, UA_TYPES_BOOLEAN), UA_STATUSCODE_GOOD);
}

// A Read with an index range gets from the device's value what the stack gives for a variable of
// its own holding that value: the bytes in range of a text, or the stack's status for a range the
// value does not have; never the whole value.
TEST_F(GatewayDataTest, ReadWithAnIndexRangeGetsThePartTheStackGivesForItsOwnVariables)
{
    DataValue value;
    readGood(stringNodeId("1_or00020"), value);
    writeKnownValues(*client);
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"1_or00020", "1:2"}, {"1_or00020", "0"},   {"1_or00020", "5:9"}, {"1_or00020", "7:9"},
        {"1_or00030", "3"},   {"1_or00030", "2:3"}, {"1_or00001", "0"},   {"1_oc00003", "0"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string node = cases[i].first;
        const char* range = cases[i].second;
        SCOPED_TRACE(node + " [" + range + "]");
        DataValue whole;
        readGood(stringNodeId(node), whole);
        const std::string reference = "reference" + std::to_string(i);
        addReferenceVariable(gateway->server, reference, whole->value);

        DataValue part, expected;
        client->read(stringNodeId(node), part, UA_ATTRIBUTEID_VALUE, range);
        client->read(stringNodeId(reference), expected, UA_ATTRIBUTEID_VALUE, range);
        EXPECT_EQ(part->hasStatus ? part->status : UA_STATUSCODE_GOOD,
                  expected->hasStatus ? expected->status : UA_STATUSCODE_GOOD);
        EXPECT_EQ(part->hasValue, expected->hasValue);
        EXPECT_TRUE(UA_equal(&part->value, &expected->value, &UA_TYPES[UA_TYPES_VARIANT]));
    }

    DataValue part;
    client->read(stringNodeId("1_or00020"), part, UA_ATTRIBUTEID_VALUE, "1:2");
    ASSERT_TRUE(UA_Variant_hasScalarType(&part->value, &UA_TYPES[UA_TYPES_STRING]));
    EXPECT_EQ(toString(*static_cast<UA_String*>(part->value.data)), "bc");
    client->read(stringNodeId("1_or00001"), part, UA_ATTRIBUTEID_VALUE, "0");
    // A scalar number has no index to take, so the stack's own status for that case is expected,
    // with an empty value.
    EXPECT_EQ(part->status, UA_STATUSCODE_BADINDEXRANGENODATA);
    EXPECT_TRUE(UA_Variant_isEmpty(&part->value));
}

// Only whole values are written: a part of a text would leave the rest of it zero on the device.
TEST_F(GatewayDataTest, WriteWithAnIndexRangeIsRefusedAndReachesNoDevice)
{
    DataValue value;
    readGood(stringNodeId("1_or00020"), value);
    writeKnownValues(*client);
    const std::vector<std::uint16_t> textRegisters = modbus->holdingRegisters(20, 3);
    const std::vector<std::uint16_t> byteRegisters = modbus->holdingRegisters(30, 2);
    // Clears the device's request log after the known values are written, so an empty log at the
    // end means that none of the ranged writes reached the device.
    modbus->clearRequests();

    UA_String xy = UA_STRING(const_cast<char*>("XY"));
    const UA_Byte nine = 9;
    UA_ByteString oneByte{1, const_cast<UA_Byte*>(&nine)};
    const UA_UInt16 number = 9;
    const UA_Boolean off = false;
    struct Case {
        const char* nodeId;
        const char* range;
        const void* value;
        int typeIndex;
        UA_StatusCode expected;
    };
    const Case cases[] = {
        {"1_or00020", "2:3", &xy, UA_TYPES_STRING, UA_STATUSCODE_BADWRITENOTSUPPORTED},
        {"1_or00030", "3", &oneByte, UA_TYPES_BYTESTRING, UA_STATUSCODE_BADWRITENOTSUPPORTED},
        {"1_or00001", "0", &number, UA_TYPES_UINT16, UA_STATUSCODE_BADWRITENOTSUPPORTED},
        {"1_oc00003", "0", &off, UA_TYPES_BOOLEAN, UA_STATUSCODE_BADWRITENOTSUPPORTED},
        // A range that cannot be parsed is refused by the stack before it asks the gateway.
        {"1_or00020", "x", &xy, UA_TYPES_STRING, UA_STATUSCODE_BADINDEXRANGEINVALID},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(writeRange(client->get(), c.nodeId, c.range, c.value, c.typeIndex), c.expected)
            << c.nodeId << " [" << c.range << "]";
    }

    EXPECT_TRUE(modbus->functionCodes().empty());
    EXPECT_EQ(modbus->holdingRegisters(20, 3), textRegisters);
    EXPECT_EQ(modbus->holdingRegisters(30, 2), byteRegisters);
    // 0x3412 is writeKnownValues' 0x1234 after swapBytes, still unchanged.
    EXPECT_EQ(modbus->holdingRegisters(1, 1), std::vector<std::uint16_t>{0x3412});  // swapBytes
    EXPECT_TRUE(modbus->coil(3));
}

// The device keeps no status: a value the client marks Bad or Uncertain would be taken as a good
// one. Timestamps are not kept either, but the value is what the client meant.
TEST_F(GatewayDataTest, ValueWrittenWithAStatusOtherThanGoodIsRefusedAndReachesNoDevice)
{
    DataValue value;
    readGood(stringNodeId("1_or00001"), value);
    writeKnownValues(*client);
    struct Case {
        const char* name;
        UA_StatusCode written;
        bool timestamped;
        UA_StatusCode expected;
    };
    const std::vector<Case> cases = {
        {"Bad", UA_STATUSCODE_BADSENSORFAILURE, false, UA_STATUSCODE_BADWRITENOTSUPPORTED},
        {"Uncertain", UA_STATUSCODE_UNCERTAININITIALVALUE, false, UA_STATUSCODE_BADWRITENOTSUPPORTED},
        {"Bad with timestamps", UA_STATUSCODE_BADSENSORFAILURE, true, UA_STATUSCODE_BADWRITENOTSUPPORTED},
        {"Good", UA_STATUSCODE_GOOD, false, UA_STATUSCODE_GOOD},
        {"Good with timestamps", UA_STATUSCODE_GOOD, true, UA_STATUSCODE_GOOD},
    };
    // number grows with each case, so a write that got through always differs from the register as
    // it was before.
    UA_UInt16 number = 0x0100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++number;
        UA_WriteValue item = scalarWrite("1_or00001", &number, UA_TYPES_UINT16);
        item.value.hasStatus = true;
        item.value.status = c.written;
        item.value.hasSourceTimestamp = item.value.hasServerTimestamp = c.timestamped;
        // Timestamps an hour in the past; with a good status they are accepted and dropped, and
        // the value is written.
        item.value.sourceTimestamp = item.value.serverTimestamp = UA_DateTime_now() - UA_DATETIME_SEC * 3600;
        const std::vector<std::uint16_t> before = modbus->holdingRegisters(1, 1);
        EXPECT_EQ(writeOne(client->get(), item), c.expected);
        // For a good write the register holds the byte-swapped number, and otherwise the value it
        // had before.
        const std::vector<std::uint16_t> written{HVK::rvx::ModbusClient::swapBytes(number)};  // swapBytes
        EXPECT_EQ(modbus->holdingRegisters(1, 1), c.expected == UA_STATUSCODE_GOOD ? written : before);
    }
}

TEST_F(GatewayDataTest, WritesAndReadsCoilsAndReadsDiscreteInputs)
{
    const UA_Boolean on = true, off = false;
    DataValue value;
    readGood(stringNodeId("1_oc00003"), value);
    EXPECT_EQ(client->write(stringNodeId("1_oc00003"), &on, UA_TYPES_BOOLEAN), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(modbus->coil(3));
    readGood(stringNodeId("1_oc00003"), value);
    ASSERT_TRUE(UA_Variant_hasScalarType(&value->value, &UA_TYPES[UA_TYPES_BOOLEAN]));
    EXPECT_TRUE(*static_cast<UA_Boolean*>(value->value.data));
    EXPECT_EQ(client->write(stringNodeId("1_oc00003"), &off, UA_TYPES_BOOLEAN), UA_STATUSCODE_GOOD);
    // The coil is written both on and off, so a gateway that only sets coils would fail here.
    EXPECT_FALSE(modbus->coil(3));

    modbus->setDiscreteInput(4, true);
    readGood(stringNodeId("1_ic00004"), value);
    ASSERT_TRUE(UA_Variant_hasScalarType(&value->value, &UA_TYPES[UA_TYPES_BOOLEAN]));
    EXPECT_TRUE(*static_cast<UA_Boolean*>(value->value.data));
}

TEST_F(GatewayDataTest, ReadOnlyItemsAndWrongTypesAreRefusedWithoutReachingTheDevice)
{
    DataValue value;
    readGood(stringNodeId("1_or00000"), value);
    // Only the number of requests is compared, so the warm-up read's requests do not count.
    const size_t requestsBefore = modbus->functionCodes().size();
    const UA_Boolean on = true;
    const UA_UInt32 number = 7;
    const UA_Int32 signedNumber = 7;
    EXPECT_EQ(client->write(stringNodeId("1_ic00004"), &on, UA_TYPES_BOOLEAN), UA_STATUSCODE_BADNOTWRITABLE);
    EXPECT_EQ(client->write(stringNodeId("1_ir00007"), &number, UA_TYPES_UINT32), UA_STATUSCODE_BADNOTWRITABLE);
    // 1_or00004 is UInt32, so an Int32 value is a type mismatch even though the sizes agree.
    EXPECT_EQ(client->write(stringNodeId("1_or00004"), &signedNumber, UA_TYPES_INT32),
              UA_STATUSCODE_BADTYPEMISMATCH);
    EXPECT_EQ(modbus->functionCodes().size(), requestsBefore);
}

TEST_F(GatewayDataTest, DeviceDownGivesCommunicationErrorInTheValueAndTheValueComesBack)
{
    modbus->setHoldingRegisters(0, {42});
    DataValue value;
    readGood(stringNodeId("1_or00000"), value);

    // goAway and comeBack act on the test Modbus server; the register value 42 set before must
    // survive them.
    modbus->goAway();
    ASSERT_TRUE(eventually([&] {
        client->read(stringNodeId("1_or00000"), value);
        return value->hasStatus && value->status == UA_STATUSCODE_BADCOMMUNICATIONERROR;
    }));
    // A communication error carries no stale value.
    EXPECT_TRUE(UA_Variant_isEmpty(&value->value));

    modbus->comeBack();
    readGood(stringNodeId("1_or00000"), value);
    ASSERT_TRUE(UA_Variant_hasScalarType(&value->value, &UA_TYPES[UA_TYPES_INT16]));
    EXPECT_EQ(*static_cast<UA_Int16*>(value->value.data), 42);
}

// context is the test's vector of seen values; only Int16 scalar values are recorded.
void recordDataChange(UA_Client*, UA_UInt32, void*, UA_UInt32, void* context, UA_DataValue* value)
{
    if (value->hasValue && UA_Variant_hasScalarType(&value->value, &UA_TYPES[UA_TYPES_INT16]))
        static_cast<std::vector<UA_Int16>*>(context)->push_back(*static_cast<UA_Int16*>(value->value.data));
}

// The subscription publishes every 100 ms. Each requested interval is revised to at least 50 ms,
// and a change made on the device itself must reach the client for every interval.
TEST_F(GatewayDataTest, SubscriptionSeesAChangeMadeOnTheDeviceWhateverSamplingIntervalIsAsked)
{
    DataValue value;
    readGood(stringNodeId("1_or00000"), value);
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = 100;
    UA_CreateSubscriptionResponse subscription =
        UA_Client_Subscriptions_create(client->get(), request, nullptr, nullptr, nullptr);
    ASSERT_EQ(subscription.responseHeader.serviceResult, UA_STATUSCODE_GOOD);

    // Asked for 0 ("as fast as practical") the stack would sample only on writes made through
    // OPC UA; the device's own changes must be sampled on the timer as for any other interval.
    for (const UA_Double interval : {0.0, -1.0, 10.0, 100.0}) {
        SCOPED_TRACE(interval);
        // The register is reset to 5 on each pass, so each new monitored item first reports 5 and
        // then the change.
        modbus->setHoldingRegisters(0, {5});
        std::vector<UA_Int16> seen;
        UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(stringNodeId("1_or00000"));
        item.requestedParameters.samplingInterval = interval;
        UA_MonitoredItemCreateResult monitored = UA_Client_MonitoredItems_createDataChange(
            client->get(), subscription.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH, item, &seen, recordDataChange,
            nullptr);
        ASSERT_EQ(monitored.statusCode, UA_STATUSCODE_GOOD);
        EXPECT_GE(monitored.revisedSamplingInterval, 50.0);

        const auto sawValue = [&](UA_Int16 wanted) {
            return eventually([&] {
                // Pumps the client for up to 50 ms per check, so that publish responses are
                // processed and the callback runs.
                UA_Client_run_iterate(client->get(), 50);
                return std::find(seen.begin(), seen.end(), wanted) != seen.end();
            });
        };
        EXPECT_TRUE(sawValue(5));
        // The register holds 0xFFF7, which the Int16 variable reads as -9.
        modbus->setHoldingRegisters(0, {-9 & 0xFFFF});
        EXPECT_TRUE(sawValue(-9));
        // The item is deleted before seen goes out of scope, so the callback never writes into a
        // destroyed vector.
        UA_Client_MonitoredItems_deleteSingle(client->get(), subscription.subscriptionId, monitored.monitoredItemId);
    }
}

TEST_F(GatewayDataTest, VariablesServeTheStacksShortestSamplingIntervalAsTheirMinimum)
{
    DataValue minimum;
    client->read(stringNodeId("1_or00000"), minimum, UA_ATTRIBUTEID_MINIMUMSAMPLINGINTERVAL);
    ASSERT_TRUE(UA_Variant_hasScalarType(&minimum->value, &UA_TYPES[UA_TYPES_DOUBLE]));
    // The served minimum equals the stack's own lower limit for sampling intervals.
    EXPECT_EQ(*static_cast<UA_Double*>(minimum->value.data),
              UA_Server_getConfig(gateway->server)->samplingIntervalLimits.min);
}

TEST_F(GatewayDataTest, TheStacksOwnSessionIsServedFromTheCacheAndNeverReachesTheDevice)
{
    modbus->setHoldingRegisters(0, {77});
    DataValue value;
    readGood(stringNodeId("1_or00000"), value);
    const size_t requestsBefore = modbus->functionCodes().size();

    UA_ReadValueId item;
    UA_ReadValueId_init(&item);
    item.nodeId = stringNodeId("1_or00000");
    item.attributeId = UA_ATTRIBUTEID_VALUE;
    // A read by the server itself comes back with an empty value, no bad status and a server
    // timestamp, and sends nothing to the device.
    UA_DataValue internal = UA_Server_read(gateway->server, &item, UA_TIMESTAMPSTORETURN_BOTH);
    EXPECT_TRUE(UA_Variant_isEmpty(&internal.value));
    EXPECT_FALSE(internal.hasStatus && internal.status != UA_STATUSCODE_GOOD);
    EXPECT_TRUE(internal.hasServerTimestamp);
    UA_DataValue_clear(&internal);

    UA_Variant newValue;
    const UA_Int16 number = 1;
    UA_Variant_setScalar(&newValue, const_cast<UA_Int16*>(&number), &UA_TYPES[UA_TYPES_INT16]);
    // The server's own write is answered Good but leaves the register at 77 and adds no request.
    EXPECT_EQ(UA_Server_writeValue(gateway->server, stringNodeId("1_or00000"), newValue), UA_STATUSCODE_GOOD);
    EXPECT_EQ(modbus->holdingRegisters(0, 1), std::vector<std::uint16_t>{77});
    EXPECT_EQ(modbus->functionCodes().size(), requestsBefore);
}

}  // namespace

namespace {

UA_NodeId guidSessionId(UA_UInt16 namespaceIndex, const char* guid)
{
    return UA_NODEID_GUID(namespaceIndex, UA_GUID(guid));
}

}  // namespace

// Calls the data source's read and write directly with five session ids. Only the administrator
// session counts as internal: its read gives an empty value without any request, and its write
// leaves the register alone. Every other session, and none at all, reaches the device.
TEST_F(GatewayDataTest, OnlyTheStacksAdministratorSessionIsTakenForTheInternalOne)
{
    modbus->setHoldingRegisters(0, {77});
    DataValue value;
    readGood(stringNodeId("1_or00000"), value);
    const UA_NodeId node = stringNodeId("1_or00000");
    // The context is the one the gateway's nodes carry, so the calls below route as a real request
    // would.
    void* context = gateway->nodeContext;

    // UA_Server_read above goes through the administrator session of open62541 1.4, which is
    // the internal one: ns=0;g=00000001-0000-0000-0000-000000000000. The stack passes no session
    // at all when it samples a subscription that no session holds.
    const UA_NodeId administrator = guidSessionId(0, "00000001-0000-0000-0000-000000000000");
    const UA_NodeId clientGuid = guidSessionId(1, "00000001-8a3c-4f21-9b6e-0c5d7e2f1a44");
    // Differs from the administrator id only in its last byte, so the match must take the whole
    // GUID into account, not only its start.
    const UA_NodeId otherBytes = guidSessionId(0, "00000001-0000-0000-0000-000000000001");
    const UA_NodeId numeric = UA_NODEID_NUMERIC(0, 1);
    struct Case {
        const char* name;
        const UA_NodeId* sessionId;
        bool internal;
    };
    const std::vector<Case> cases = {
        {"administrator session", &administrator, true},
        {"client GUID beginning with 1", &clientGuid, false},
        {"namespace 0, other bytes set", &otherBytes, false},
        {"numeric id 1", &numeric, false},
        {"no session", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modbus->clearRequests();
        DataValue read;
        ASSERT_EQ(gateway->dataSource.read(gateway->server, c.sessionId, nullptr, &node, context, true, nullptr,
                                           &read.value),
                  UA_STATUSCODE_GOOD);
        EXPECT_EQ(UA_Variant_isEmpty(&read->value), c.internal);
        EXPECT_EQ(modbus->functionCodes().empty(), c.internal);

        UA_DataValue written;
        UA_DataValue_init(&written);
        const UA_Int16 number = 12;
        UA_Variant_setScalar(&written.value, const_cast<UA_Int16*>(&number), &UA_TYPES[UA_TYPES_INT16]);
        // The register is reset to 77 before each write, so 12 appears only if this write reached
        // the device.
        modbus->setHoldingRegisters(0, {77});
        EXPECT_EQ(gateway->dataSource.write(gateway->server, c.sessionId, nullptr, &node, context, nullptr, &written),
                  UA_STATUSCODE_GOOD);
        const std::uint16_t expected = c.internal ? 77 : 12;
        EXPECT_EQ(modbus->holdingRegisters(0, 1), std::vector<std::uint16_t>{expected});
    }
}
