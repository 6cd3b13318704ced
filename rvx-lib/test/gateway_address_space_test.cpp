// The address space under DeviceSet as an OPC UA client browses it.

#include "support/GatewayTestSupport.h"

#include <set>

using namespace gatewaytest;

namespace {

// Starts the gateway from JSON device text or from device records, then browses and reads what a
// client sees under DeviceSet: node ids, browse and display names, reference types, type
// definitions, access levels and data types. childIds browses one node, and accessLevel and
// dataType each read one attribute of a variable. startFromRecords builds a fresh TestGateway,
// initialises it with records, starts it, and connects a client only if the start is good. Tests
// of failing starts call Shutdown on that life before starting the next one on the same fixture.
// Their expected log lines are counted through the fixture's LogCapture.
const char* const organizes = "ns=0;i=35";
const char* const hasComponent = "ns=0;i=47";
const char* const baseObjectType = "ns=0;i=58";
const char* const dataItemType = "ns=0;i=2365";

// A node of the gateway: its browse name is its display name, both in namespace 1 and "en-US".
void expectNode(const BrowsedNode& node, const std::string& nodeId, const std::string& name,
                const std::string& referenceType, const std::string& typeDefinition)
{
    // Tags every failure below with the node id, so a mismatch inside a loop or a repeated call
    // shows which node it came from.
    SCOPED_TRACE(nodeId);
    EXPECT_EQ(node.nodeId, nodeId);
    // Only the browse name is checked for namespace 1; the display name is checked for its locale
    // instead.
    EXPECT_EQ(node.browseNamespace, 1);
    EXPECT_EQ(node.browseName, name);
    EXPECT_EQ(node.displayName, name);
    EXPECT_EQ(node.displayLocale, "en-US");
    EXPECT_EQ(node.referenceType, referenceType);
    EXPECT_EQ(node.typeDefinition, typeDefinition);
}

class GatewayAddressSpaceTest : public GatewayFixture {
protected:
    // Returns a set, so the order of the browse result does not matter and repeated ids collapse
    // into one; a node with no children gives an empty set.
    std::set<std::string> childIds(const std::string& nodeId)
    {
        std::set<std::string> ids;
        for (const BrowsedNode& node : client->browse(stringNodeId(nodeId)))
            ids.insert(node.nodeId);
        return ids;
    }

    // Reads the AccessLevel attribute; 0xFF stands in for a read that did not return a Byte
    // scalar, so such a read fails against the expected 1 or 3.
    UA_Byte accessLevel(const std::string& nodeId)
    {
        DataValue value;
        client->read(stringNodeId(nodeId), value, UA_ATTRIBUTEID_ACCESSLEVEL);
        // The access-level byte is a bitmask where 1 is read and 2 is write, so 3 means read and
        // write.
        return UA_Variant_hasScalarType(&value->value, &UA_TYPES[UA_TYPES_BYTE])
                   ? *static_cast<UA_Byte*>(value->value.data)
                   : 0xFF;
    }

    // Returns the DataType attribute as text such as "ns=0;i=10", or an empty string when the read
    // gave no NodeId scalar.
    std::string dataType(const std::string& nodeId)
    {
        DataValue value;
        client->read(stringNodeId(nodeId), value, UA_ATTRIBUTEID_DATATYPE);
        return UA_Variant_hasScalarType(&value->value, &UA_TYPES[UA_TYPES_NODEID])
                   ? HVK::rvx::UaServer::uaNodeIdToString(*static_cast<UA_NodeId*>(value->value.data))
                   : "";
    }

    // A record-form device reaching the test's Modbus server.
    HVK::rvx::ModbusDeviceConfig recordDevice(std::uint16_t unitId, const std::string& name)
    {
        HVK::rvx::ModbusDeviceConfig device;
        device.unitId = unitId;
        device.name = name;
        // Only the port is taken from the test's Modbus server; every other field keeps the
        // record's defaults, so each group keeps its default key and name.
        device.portNumber = modbus->port();
        return device;
    }

    // An empty name leaves the variable unnamed, which makes the gateway name it after its area
    // and offset.
    static HVK::rvx::ModbusVariableConfig variable(std::uint16_t unitId, HVK::rvx::ModbusType type,
                                                   std::uint16_t offset, HVK::rvx::OpcUaType dataType,
                                                   const std::string& name = "")
    {
        HVK::rvx::ModbusVariableConfig vc;
        vc.unitId = unitId;
        vc.modbusType = type;
        vc.offset = offset;
        vc.dataType = dataType;
        vc.name = name;
        return vc;
    }

    // Starts the gateway from records and connects the client; returns the start status.
    UA_StatusCode startFromRecords(const HVK::rvx::ModbusConfig& devices)
    {
        HVK::rvx::UaServerConfig ua;
        ua.portNumber = uaPort;
        ua.hostName = "localhost";
        ua.enableNoneSecureEndpoint = true;
        // A new gateway for each call, so the previous life, shut down by the test, is never
        // started again.
        gateway = std::make_shared<TestGateway>();
        gateway->Init(ua, devices);
        const UA_StatusCode status = gateway->Start();
        // The client exists only after a good start, so a test that expects a failing status never
        // touches a connection.
        if (status == UA_STATUSCODE_GOOD) {
            client = std::make_unique<UaTestClient>();
            EXPECT_EQ(client->connect(uaPort), UA_STATUSCODE_GOOD);
        }
        return status;
    }

    // Outlives the gateway, whose connection thread logs until TearDown stops it.
    LogCapture log;
};

// Node ids of variables are "<unit id>_<area><offset in five digits>"; for example, unit 7,
// holding register, offset 40 gives 7_or00040, and offset 65535 still fits as ir65535.
TEST_F(GatewayAddressSpaceTest, DeviceSetDevicesGroupsAndVariablesCarryTheirIdsNamesAndTypes)
{
    // "[unitId]" in a name is replaced by the unit id, so "Pump [unitId]" becomes "Pump 7".
    // Without a browse name, the device's node id is that resolved name.
    const std::string pump = device(7, modbus->port(), R"(
        "name": "Pump [unitId]",
        "holdingRegisters": {"name": "Regs [unitId]", "browseName": "Regs 1", "variables": [
            {"name": "Speed", "offset": 40, "dataType": "Float"}, {"offset": 0}]},
        "inputRegisters": {"variables": [{"name": "Level", "offset": 65535}]})");
    // With a browse name, the node id comes from it ("boiler-[unitId]" gives boiler-1), while the
    // display name stays "Boiler".
    const std::string boiler = device(1, modbus->port(), R"(
        "name": "Boiler", "browseName": "boiler-[unitId]",
        "holdingRegisters": {"name": "Holding", "browseName": "holding 1", "variables": [
            {"name": "T", "offset": 3, "dataType": "Int32"}]},
        "outputCoils": {"variables": [{"name": "Valve", "offset": 9}]},
        "inputCoils": {"variables": [{"name": "Alarm", "offset": 2}]})");
    // Both devices use the same Modbus server and are told apart by unit id.
    startGateway(gatewayConfiguration(uaPort, "[" + pump + ", " + boiler + "]"));

    // DeviceSet hangs under the standard Objects folder by Organizes, and each device hangs under
    // DeviceSet the same way.
    expectNode(client->child(UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER), "DeviceSet"), "ns=1;s=DeviceSet",
               "DeviceSet", organizes, baseObjectType);
    expectNode(client->child(stringNodeId("DeviceSet"), "Pump 7"), "ns=1;s=Pump 7", "Pump 7", organizes,
               baseObjectType);
    expectNode(client->child(stringNodeId("DeviceSet"), "Boiler"), "ns=1;s=boiler-1", "Boiler", organizes,
               baseObjectType);

    // Group keys get the unit id appended unless they already contain it; empty groups exist too.
    EXPECT_EQ(childIds("Pump 7"), (std::set<std::string>{"ns=1;s=outputCoils.7", "ns=1;s=Regs 1.7",
                                                         "ns=1;s=inputCoils.7", "ns=1;s=Input Registers.7"}));
    // The key "Regs 1" gets ".7" appended because it does not contain 7, while the display name
    // "Regs [unitId]" resolves to "Regs 7".
    expectNode(client->child(stringNodeId("Pump 7"), "Regs 7"), "ns=1;s=Regs 1.7", "Regs 7", hasComponent,
               baseObjectType);
    // A group given without a browse name takes its name; an absent group keeps its defaults.
    EXPECT_EQ(childIds("boiler-1"), (std::set<std::string>{"ns=1;s=Output Coils.1", "ns=1;s=holding 1",
                                                           "ns=1;s=Input Coils.1", "ns=1;s=inputRegisters.1"}));

    // Variables hang under their group by Organizes and take the data-item type definition, while
    // groups hang under devices by HasComponent.
    expectNode(client->child(stringNodeId("Regs 1.7"), "Speed"), "ns=1;s=7_or00040", "Speed", organizes,
               dataItemType);
    // The unnamed second holding-register variable is found under the browse name HR2, and its
    // node id still follows unit and offset.
    EXPECT_EQ(client->child(stringNodeId("Regs 1.7"), "HR2").nodeId, "ns=1;s=7_or00000");
    // Offset 65535, the largest 16-bit offset, is served like any other.
    EXPECT_EQ(client->child(stringNodeId("Input Registers.7"), "Level").nodeId, "ns=1;s=7_ir65535");
    EXPECT_EQ(client->child(stringNodeId("Output Coils.1"), "Valve").nodeId, "ns=1;s=1_oc00009");
    EXPECT_EQ(client->child(stringNodeId("Input Coils.1"), "Alarm").nodeId, "ns=1;s=1_ic00002");

    struct Expected {
        const char* nodeId;
        UA_Byte accessLevel;
        const char* dataType;
    };
    // Input registers and input coils are read-only (1), while holding registers and output coils
    // are readable and writable (3). Each data type follows the variable's configured type, and
    // the unconfigured register variables share one default type, as do the coils.
    for (const Expected& e : std::vector<Expected>{{"7_or00040", 3, "ns=0;i=10"},
                                                   {"7_or00000", 3, "ns=0;i=5"},
                                                   {"7_ir65535", 1, "ns=0;i=5"},
                                                   {"1_or00003", 3, "ns=0;i=6"},
                                                   {"1_oc00009", 3, "ns=0;i=1"},
                                                   {"1_ic00002", 1, "ns=0;i=1"}}) {
        SCOPED_TRACE(e.nodeId);
        EXPECT_EQ(accessLevel(e.nodeId), e.accessLevel);
        EXPECT_EQ(dataType(e.nodeId), e.dataType);
    }
    // Six variables were configured over the two devices, and every one of them was made.
    EXPECT_EQ(gateway->numberOfVariables, 6u);
}

// Records keep the default group keys such as "holdingResisters.3". Unnamed variables are named by
// area letters and the unpadded offset (OR40, IC1), while node ids keep the five-digit padding.
TEST_F(GatewayAddressSpaceTest, UnnamedVariablesAreNamedAfterTheirAreaAndOffset)
{
    HVK::rvx::ModbusConfig devices;
    HVK::rvx::ModbusDeviceConfig unit3 = recordDevice(3, "Unit [unitId]");
    unit3.outputRegisters.variables = {
        variable(3, HVK::rvx::ModbusType::OutputRegister, 0, HVK::rvx::OpcUaType::UInt16),
        variable(3, HVK::rvx::ModbusType::OutputRegister, 40, HVK::rvx::OpcUaType::String)};
    unit3.outputCoils.variables = {variable(3, HVK::rvx::ModbusType::OutputCoil, 12, HVK::rvx::OpcUaType::Boolean)};
    unit3.inputRegisters.variables = {
        variable(3, HVK::rvx::ModbusType::InputRegister, 65535, HVK::rvx::OpcUaType::ByteString)};
    unit3.inputCoils.variables = {variable(3, HVK::rvx::ModbusType::InputCoil, 1, HVK::rvx::OpcUaType::Boolean)};
    devices.devices.push_back(unit3);
    // ASSERT stops the test here on a failed start, because client would not exist.
    ASSERT_EQ(startFromRecords(devices), UA_STATUSCODE_GOOD);

    EXPECT_EQ(client->child(stringNodeId("holdingResisters.3"), "OR0").nodeId, "ns=1;s=3_or00000");
    EXPECT_EQ(client->child(stringNodeId("holdingResisters.3"), "OR40").displayName, "OR40");
    EXPECT_EQ(client->child(stringNodeId("outputCoils.3"), "OC12").nodeId, "ns=1;s=3_oc00012");
    EXPECT_EQ(client->child(stringNodeId("inputRegisters.3"), "IR65535").nodeId, "ns=1;s=3_ir65535");
    EXPECT_EQ(client->child(stringNodeId("inputCoils.3"), "IC1").nodeId, "ns=1;s=3_ic00001");
    // The String and ByteString variables get their own data types, not the default register type.
    EXPECT_EQ(dataType("3_or00040"), "ns=0;i=12");
    EXPECT_EQ(dataType("3_ir65535"), "ns=0;i=15");
    EXPECT_EQ(client->child(stringNodeId("DeviceSet"), "Unit 3").nodeId, "ns=1;s=Unit 3");
}

// A variable whose unit id no device has still gets a node (9_or00000), but reads and writes of it
// answer BadNotFound. A node id that the address space lacks answers BadNodeIdUnknown from the
// gateway's own routing.
TEST_F(GatewayAddressSpaceTest, RoutingAnswersVariablesWithoutAnEntryOrAClient)
{
    HVK::rvx::ModbusConfig devices;
    HVK::rvx::ModbusDeviceConfig unit1 = recordDevice(1, "Unit");
    HVK::rvx::ModbusVariableConfig array = variable(1, HVK::rvx::ModbusType::OutputRegister, 4,
                                                    HVK::rvx::OpcUaType::UInt16, "Array");
    // An array length of 0 marks the variable as an array, which the gateway serves only with
    // BadNotImplemented.
    array.arrayLength = 0;
    // A variable naming a unit id that no device has.
    unit1.outputRegisters.variables = {array, variable(9, HVK::rvx::ModbusType::OutputRegister, 0,
                                                       HVK::rvx::OpcUaType::UInt16, "Orphan")};
    devices.devices.push_back(unit1);
    ASSERT_EQ(startFromRecords(devices), UA_STATUSCODE_GOOD);
    const UA_UInt16 number = 5;

    DataValue value;
    client->read(stringNodeId("9_or00000"), value);
    EXPECT_EQ(value->status, UA_STATUSCODE_BADNOTFOUND);
    EXPECT_EQ(client->write(stringNodeId("9_or00000"), &number, UA_TYPES_UINT16), UA_STATUSCODE_BADNOTFOUND);

    UA_DataValue direct;
    UA_DataValue_init(&direct);
    // readFromDevice and writeToDevice are called directly with a node that was never made, so the
    // stack's own lookup is bypassed.
    EXPECT_EQ(gateway->readFromDevice(stringNodeId("1_or00099"), direct), UA_STATUSCODE_BADNODEIDUNKNOWN);
    EXPECT_EQ(gateway->writeToDevice(stringNodeId("1_or00099"), direct), UA_STATUSCODE_BADNODEIDUNKNOWN);

    // Arrays are not served: the client learns it, the device is never asked.
    ASSERT_TRUE(eventually([&] { return modbus->connectionsAccepted() > 0; }));
    // The wait above makes sure the device connection exists, so the empty request list afterwards
    // shows that no request was sent, rather than that no connection was made.
    EXPECT_EQ(client->write(stringNodeId("1_or00004"), &number, UA_TYPES_UINT16), UA_STATUSCODE_BADNOTIMPLEMENTED);
    EXPECT_EQ(modbus->holdingRegisters(4, 1), std::vector<std::uint16_t>{0});
    EXPECT_TRUE(modbus->functionCodes().empty());
}

// A Boolean variable in a holding-register group makes a node whose reads fail with
// BadConfigurationError. Batching it with a good variable twenty times shows that the failure
// neither drops nor reconnects the device.
TEST_F(GatewayAddressSpaceTest, AVariableItsOwnConfigurationRefusesLeavesItsDeviceConnected)
{
    // The reader takes a Boolean in a holding-register group; reads of it are refused.
    startGatewayWithDevice(R"("holdingRegisters": {"variables": [
        {"name": "Flag", "offset": 0, "dataType": "Boolean"}, {"name": "Level", "offset": 1}]})");
    modbus->setHoldingRegisters(1, {4321});
    DataValue first;
    // The good read of Level sets up the single device connection that is counted at the end.
    readGood(stringNodeId("1_or00001"), first);

    UA_ReadValueId items[2];
    for (UA_ReadValueId& item : items) {
        UA_ReadValueId_init(&item);
        item.attributeId = UA_ATTRIBUTEID_VALUE;
    }
    items[0].nodeId = stringNodeId("1_or00000");
    items[1].nodeId = stringNodeId("1_or00001");
    // Each request reads both nodes in one batch, so a refusal of the first that cut the
    // connection would show in the second's status.
    for (int i = 0; i < 20; ++i) {
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.nodesToRead = items;
        request.nodesToReadSize = 2;
        UA_ReadResponse response = UA_Client_Service_read(client->get(), request);
        ASSERT_EQ(response.resultsSize, 2u);
        EXPECT_EQ(response.results[0].status, UA_STATUSCODE_BADCONFIGURATIONERROR) << i;
        EXPECT_EQ(response.results[1].status, UA_STATUSCODE_GOOD) << i;
        UA_ReadResponse_clear(&response);
    }
    // A refused read that dropped the connection would have made the device accept more than one
    // connection.
    EXPECT_EQ(modbus->connectionsAccepted(), 1);
    // Every request the device saw was function code 3, the Modbus read of holding registers, so
    // nothing else was attempted for the refused Boolean.
    EXPECT_EQ(modbus->functionCodes(), std::vector<int>(modbus->functionCodes().size(), 3));
}

// A numeric data type that the stack refuses ends the device where it stands: C is served, and Bad
// and every node after it in the device, including its whole holding-register group, are left out.
// The next device is still served.
TEST_F(GatewayAddressSpaceTest, UnsupportedDataTypeEndsItsDeviceButALaterCompleteDeviceStartsTheServer)
{
    const std::string broken = device(1, modbus->port(), R"(
        "name": "Broken",
        "outputCoils": {"variables": [{"name": "C", "offset": 0}, {"name": "Bad", "offset": 1, "dataType": 3}]},
        "holdingRegisters": {"variables": [{"name": "Never", "offset": 0}]})");
    const std::string good = device(2, modbus->port(), R"(
        "name": "Good", "holdingRegisters": {"variables": [{"name": "H", "offset": 5}]})");
    startGateway(gatewayConfiguration(uaPort, "[" + broken + ", " + good + "]"));

    // Only the output-coil group was made for Broken before the refusal, so its holding-register
    // group is absent.
    EXPECT_EQ(childIds("Broken"), std::set<std::string>{"ns=1;s=Output Coils.1"});
    EXPECT_EQ(childIds("Output Coils.1"), std::set<std::string>{"ns=1;s=1_oc00000"});
    EXPECT_EQ(client->child(stringNodeId("Holding Register.2"), "H").nodeId, "ns=1;s=2_or00005");
    // Two variables are counted: C of Broken and H of Good.
    EXPECT_EQ(gateway->numberOfVariables, 2u);
    EXPECT_EQ(log.count("rvx", "node ns=1;s=1_oc00001 refused: BadInternalError; it and the nodes after it in "
                               "device Broken are not served"),
              1);
    // Reading H proves that Good's device client works despite Broken having been cut short.
    modbus->setHoldingRegisters(5, {123});
    DataValue value;
    readGood(stringNodeId("2_or00005"), value);
    EXPECT_EQ(*static_cast<UA_UInt16*>(value->value.data), 123);
}

// The reader refuses a text whose nodes could never all be made, so such a life does not start;
// records reach the address space without it, and the stack refuses the node itself.
TEST_F(GatewayAddressSpaceTest, AFailingLastDeviceFailsTheStartAndTheNextLifeStartsCleanly)
{
    // From JSON, a variable that no node can take fails the whole start with BadConfigurationError
    // and one log line. From records, the same variable reaches the stack, which refuses it with
    // BadInternalError.
    const std::string broken = device(1, modbus->port(), R"(
        "name": "Broken", "holdingRegisters": {"variables": [{"name": "Bad", "offset": 1, "dataType": 14}]})");
    gateway = std::make_shared<TestGateway>();
    gateway->Init(gatewayConfiguration(uaPort, "[" + broken + "]"));
    EXPECT_EQ(gateway->Start(), UA_STATUSCODE_BADCONFIGURATIONERROR);
    // Shutdown after each failed start, so the following start begins a fresh life on the same
    // ports.
    gateway->Shutdown();
    EXPECT_EQ(log.count("rvx", "ModbusOpcUaServer: the configuration cannot be started: Failed to parse configuration "
                               "settings, error: [device 1 \"Broken\" variable \"Bad\" has data type 14, which no "
                               "node takes (node ns=1;s=1_or00001)]"),
              1);

    HVK::rvx::ModbusConfig devices;
    devices.devices = {recordDevice(1, "Broken")};
    devices.devices[0].outputRegisters.variables = {
        variable(1, HVK::rvx::ModbusType::OutputRegister, 1, static_cast<HVK::rvx::OpcUaType>(14), "Bad")};
    // With one device and its only variable refused, nothing is left to serve, so the start fails
    // instead of running empty.
    EXPECT_EQ(startFromRecords(devices), UA_STATUSCODE_BADINTERNALERROR);
    gateway->Shutdown();

    // A good device on the same unit and port then starts and is browsable, so the failed lives
    // left nothing behind.
    startGatewayWithDevice(R"("holdingRegisters": {"variables": [{"name": "H", "offset": 5}]})");
    EXPECT_EQ(client->child(stringNodeId("Holding Register.1"), "H").nodeId, "ns=1;s=1_or00005");
}

// Two devices resolving to the same key "Same" fail the start: the JSON reader answers
// BadConfigurationError, and records reach the stack, which answers BadNodeIdExists for the second
// DeviceSet node.
TEST_F(GatewayAddressSpaceTest, TwoDevicesWithOneDeviceKeyFailTheStart)
{
    const std::string first = device(1, modbus->port(), R"("name": "Same")");
    const std::string second = device(2, modbus->port(), R"("name": "Same")");
    gateway = std::make_shared<TestGateway>();
    gateway->Init(gatewayConfiguration(uaPort, "[" + first + ", " + second + "]"));
    EXPECT_EQ(gateway->Start(), UA_STATUSCODE_BADCONFIGURATIONERROR);
    gateway->Shutdown();

    HVK::rvx::ModbusConfig devices;
    devices.devices = {recordDevice(1, "Same"), recordDevice(2, "Same")};
    EXPECT_EQ(startFromRecords(devices), UA_STATUSCODE_BADNODEIDEXISTS);
    gateway->Shutdown();

    startGatewayWithDevice(R"("name": "Once")");
    EXPECT_EQ(client->child(stringNodeId("DeviceSet"), "Once").nodeId, "ns=1;s=Once");
}

// The second device on unit id 1 points at its own Modbus server holding 222, while the first's
// holds 111. Every read of 1_or00000 must give 111, and the second server must never be connected.
TEST_F(GatewayAddressSpaceTest, ASecondDeviceOnAUnitIdIsLeftOutAndNeverAnswersForTheFirst)
{
    // The reader refuses such a text; records reach the gateway without it.
    auto second = modbustest::ModbusTestServer::startTcp();
    modbus->setHoldingRegisters(0, {111});
    second->setHoldingRegisters(0, {222});
    HVK::rvx::ModbusConfig devices;
    devices.devices = {recordDevice(1, "First"), recordDevice(1, "Second"), recordDevice(2, "Last")};
    devices.devices[1].portNumber = second->port();
    devices.devices[0].outputRegisters.variables = {variable(1, HVK::rvx::ModbusType::OutputRegister, 0,
                                                             HVK::rvx::OpcUaType::UInt16, "A")};
    // Distinct browse names keep the group keys of Second and Last from clashing with First's
    // default ones, so only the unit id decides what is left out.
    devices.devices[1].outputRegisters.browseName = "h-second";
    devices.devices[1].outputRegisters.variables = {variable(1, HVK::rvx::ModbusType::OutputRegister, 0,
                                                             HVK::rvx::OpcUaType::UInt16, "B")};
    devices.devices[2].outputRegisters.browseName = "h-last";
    ASSERT_EQ(startFromRecords(devices), UA_STATUSCODE_GOOD);

    // Last, on unit 2, is served even though it comes after the device that was left out.
    EXPECT_EQ(childIds("DeviceSet"), (std::set<std::string>{"ns=1;s=First", "ns=1;s=Last"}));
    EXPECT_EQ(log.count("rvx", "ModbusOpcUaServer: device \"Second\" is left out, its unit id 1 is the unit id of "
                               "device \"First\""),
              1);
    // Repeated reads make sure that no read is ever routed to the second device's client.
    for (int i = 0; i < 5; ++i) {
        DataValue value;
        readGood(stringNodeId("1_or00000"), value);
        ASSERT_TRUE(UA_Variant_hasScalarType(&value->value, &UA_TYPES[UA_TYPES_UINT16]));
        EXPECT_EQ(*static_cast<UA_UInt16*>(value->value.data), 111);
    }
    EXPECT_EQ(second->connectionsAccepted(), 0) << "no client was made for the second device";
}

}  // namespace
