// Server lives of the gateway, its connection thread and the test-mode markers.

#include "support/GatewayTestSupport.h"

#include "SanitizerSlowdown.h"
#include "rvx/Utils.h"

#include <future>

using namespace gatewaytest;

namespace {

// Gives every test a LogCapture next to the shared GatewayFixture, so a test can count the logged
// messages in the "rvx" or "console" channel that contain a given text.
class GatewayLifecycleTest : public GatewayFixture {
protected:
    // Kept as a member so that it captures the whole test, including the start, the connection
    // passes and the destruction of the gateway.
    LogCapture log;
};

// The texts of a variable of namespace 0 that holds one text or an array of them, as a client reads them.
std::vector<std::string> textsOf(UaTestClient& client, UA_UInt32 node)
{
    DataValue value;
    // The status of the read is not checked; only the type of the returned variant decides what
    // comes back.
    client.read(UA_NODEID_NUMERIC(0, node), value);
    std::vector<std::string> texts;
    // Any type other than String, including an empty variant, gives an empty vector, so a
    // comparison with the expected texts fails instead of reading the wrong data.
    if (value->value.type != &UA_TYPES[UA_TYPES_STRING])
        return texts;
    // A scalar String counts as one text and an array uses its arrayLength, so an empty array
    // gives no texts.
    const size_t count = UA_Variant_isScalar(&value->value) ? 1 : value->value.arrayLength;
    for (size_t i = 0; i < count; ++i)
        texts.push_back(toString(static_cast<const UA_String*>(value->value.data)[i]));
    return texts;
}

// The application name the gateway's endpoints offer to a client that looks for them.
std::string offeredApplicationName(std::uint16_t port)
{
    // A separate client is used for endpoint discovery, so the fixture's session is left as it is.
    UaTestClient discovery;
    size_t count = 0;
    UA_EndpointDescription* endpoints = nullptr;
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
    // The returned status is ignored; if discovery fails, count stays 0 and the function returns
    // an empty name.
    UA_Client_getEndpoints(discovery.get(), url.c_str(), &count, &endpoints);
    // Only the first offered endpoint is read.
    const std::string name = count > 0 ? toString(endpoints[0].server.applicationName.text) : "";
    // Frees the array that getEndpoints allocated for the caller.
    UA_Array_delete(endpoints, count, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
    return name;
}

// The product's names as a client reads them, and the application's name and URI (which is also
// the namespace of the gateway's nodes) naming the configured host or, without one, the machine.
TEST_F(GatewayLifecycleTest, ProductNamesAndUrisNameTheHost)
{
    // The machine's name is the expected value for the pass that has an empty host name.
    const std::string host = HVK::Utils::getHostName();
    // The first pass uses an explicit host name. The second uses an empty one, which must fall
    // back to the machine's name.
    for (const std::string& hostName : {std::string("plant-7"), std::string()}) {
        SCOPED_TRACE("host name \"" + hostName + "\"");
        const std::string named = hostName.empty() ? host : hostName;
        // The host name is pasted into the JSON as it is, so it must not contain a quote.
        startGateway(R"({"server": {"port": )" + std::to_string(uaPort) + R"(, "hostName": ")" + hostName +
                     R"(", "enableNoneSecureEndpoint": true}})");
        EXPECT_EQ(textsOf(*client, UA_NS0ID_SERVER_SERVERSTATUS_BUILDINFO_PRODUCTNAME),
                  std::vector<std::string>{"tarvel Modbus OPC UA  Server"});
        EXPECT_EQ(textsOf(*client, UA_NS0ID_SERVER_SERVERSTATUS_BUILDINFO_PRODUCTURI),
                  std::vector<std::string>{"urn:HVK:modbus:OpcUaServer"});
        EXPECT_EQ(textsOf(*client, UA_NS0ID_SERVER_SERVERSTATUS_BUILDINFO_MANUFACTURERNAME),
                  std::vector<std::string>{"Hallvik"});
        const std::vector<std::string> namespaces = textsOf(*client, UA_NS0ID_SERVER_NAMESPACEARRAY);
        // Index 0 of the namespace array is the standard namespace, so the gateway's URI is at
        // index 1 and at least two entries are required.
        ASSERT_GE(namespaces.size(), 2u);
        EXPECT_EQ(namespaces[1], "urn:HVK:modbus:OpcUaServer:" + named);
        EXPECT_EQ(offeredApplicationName(uaPort), "tarvel Modbus OPC UA  Server at " + named);
        // The session is released before the server stops, in the same order every test here uses
        // before Shutdown, so that the next pass can bind uaPort again.
        client.reset();
        gateway->Shutdown();
    }
}

// A second Init with "{}" sets the port back to 4840 (the first text had 4841) and empties the
// device list. The host name and the endpoint path from the first text remain.
TEST_F(GatewayLifecycleTest, ANewTextKeepsUnsetSettingsButNotThePortOrTheDevices)
{
    // Only Init is called, never Start, so no port is bound and the fields can be checked
    // directly.
    gateway = std::make_shared<TestGateway>();
    gateway->Init(R"({"server": {"port": 4841, "hostName": "alpha", "endpointUrlPath": "gw"},
                      "modbus": {"devices": [{"unitId": 3}]}})");
    ASSERT_EQ(gateway->serverConfig.modbusConfig.devices.size(), 1u);
    gateway->Init("{}");
    EXPECT_EQ(gateway->config.portNumber, 4840);
    EXPECT_EQ(gateway->config.hostName, "alpha");
    EXPECT_EQ(gateway->config.path, "gw");
    EXPECT_TRUE(gateway->serverConfig.modbusConfig.devices.empty());
    // Init on its own leaves the gateway not shut down.
    EXPECT_FALSE(gateway->shutdownFlag);
}

TEST_F(GatewayLifecycleTest, TheConfigurationTextIsKeptEvenWhenItDoesNotParse)
{
    gateway = std::make_shared<TestGateway>();
    // Init is given text that is not valid JSON, and Start is never called.
    gateway->Init("{ not json");
    // The text comes back verbatim even though it could not be parsed.
    EXPECT_EQ(gateway->getConfigurationAsString(), "{ not json");
}

TEST_F(GatewayLifecycleTest, ATextThatIsNotReadToItsEndDoesNotStart)
{
    // The devices before the refused one would be served as if they were the whole configuration.
    gateway = std::make_shared<TestGateway>();
    // Device 2 has unit id 300, which parsing refuses, so device 1 would be the only device read.
    gateway->Init(gatewayConfiguration(uaPort, "[" + device(1, modbus->port(), "") + ", " +
                                                   device(300, modbus->port(), "") + "]"));
    // Start refuses the whole configuration with BadConfigurationError instead of serving device 1
    // alone.
    EXPECT_EQ(gateway->Start(), UA_STATUSCODE_BADCONFIGURATIONERROR);
    // The error is logged exactly once and names device 2 and the value 300.
    EXPECT_EQ(log.count("rvx", "ModbusOpcUaServer: the configuration cannot be started: Failed to parse "
                               "configuration settings, error: [device 2 \"Modbus Device\": unit id 300"),
              1);
    // No variables from device 1 were built.
    EXPECT_TRUE(gateway->modbusVariables.empty());
    // After a failed Start the same fixture starts again with a valid device and gets exactly its
    // single variable, so the failed start left nothing behind.
    gateway->Shutdown();

    startGatewayWithDevice(R"("holdingRegisters": {"variables": [{"offset": 2}]})");
    EXPECT_EQ(gateway->modbusVariables.size(), 1u);
}

TEST_F(GatewayLifecycleTest, ASmallerConfigurationRebuildsTheTables)
{
    // "number": 1000 creates 1000 variables from one entry. Both modbusVariables and getValues
    // hold one entry per variable.
    startGatewayWithDevice(R"("holdingRegisters": {"variables": [{"number": 1000}]})");
    EXPECT_EQ(gateway->modbusVariables.size(), 1000u);
    EXPECT_EQ(gateway->getValues().size(), 1000u);
    client.reset();
    gateway->Shutdown();

    // The next life has only 3 input registers, and both tables hold 3, so none of the earlier
    // 1000 remain.
    startGatewayWithDevice(R"("inputRegisters": {"variables": [{"number": 3}]})");
    EXPECT_EQ(gateway->modbusVariables.size(), 3u);
    EXPECT_EQ(gateway->getValues().size(), 3u);
}

TEST_F(GatewayLifecycleTest, EachLifeGetsAWorkingConnectionThread)
{
    const std::string groups = R"("holdingRegisters": {"variables": [{"name": "H", "offset": 2}]})";
    // Register 2 holds 11 for the first life.
    modbus->setHoldingRegisters(2, {11});
    startGatewayWithDevice(groups);
    DataValue value;
    readGood(stringNodeId("1_or00002"), value);
    client.reset();
    gateway->Shutdown();

    // The new life replaces the client of unit 1; only the new connection thread connects it.
    modbus->setHoldingRegisters(2, {12});
    startGatewayWithDevice(groups);
    // A new start clears the shutdown flag that the earlier Shutdown set.
    EXPECT_FALSE(gateway->shutdownFlag);
    readGood(stringNodeId("1_or00002"), value);
    EXPECT_EQ(*static_cast<UA_UInt16*>(value->value.data), 12);
}

TEST_F(GatewayLifecycleTest, AFailingHostConfigurationBuildsNothing)
{
    // One device with one variable, so a successful start builds exactly one.
    const std::string configuration = gatewayConfiguration(
        uaPort, "[" + device(1, modbus->port(), R"("holdingRegisters": {"variables": [{"offset": 2}]})") + "]");
    startGateway(configuration);
    ASSERT_EQ(gateway->modbusVariables.size(), 1u);
    client.reset();
    gateway->Shutdown();

    // A certificate that cannot be read makes every start fail.
    writeTestFile("./data/pki/own/certs/cert-public-key.der", "not a certificate");
    gateway->Init(configuration);
    // Any status other than Good is accepted for the failed start.
    EXPECT_NE(gateway->Start(), UA_STATUSCODE_GOOD);
    // The previous life had one variable. After the failed start both tables are empty and the
    // count is 0.
    EXPECT_TRUE(gateway->modbusVariables.empty());
    EXPECT_EQ(gateway->numberOfVariables, 0u);
}

TEST_F(GatewayLifecycleTest, AnUnreachableDeviceIsRetriedUntilTheGatewayIsDestroyedAndLoggedOncePerOutage)
{
    // Both devices refuse connections until they come back.
    auto returning = modbustest::ModbusTestServer::startTcp();
    auto left = modbustest::ModbusTestServer::startTcp();
    returning->goAway();
    left->goAway();
    startGateway(gatewayConfiguration(uaPort, "[" + device(1, returning->port(), R"("name": "Returning")") + ", " +
                                                  device(2, left->port(), R"("name": "Left")") + "]"));
    const std::string attempt = "ModbusClient: Connecting to 127.0.0.1:" + std::to_string(returning->port());
    const std::string refused = "ModbusClient: Failed to connect to the Modbus server, error: [Connection refused]";
    // Waits for one refusal per device, then lets 500 ms of further passes run. The later counts
    // show that repeated refusals are not logged again.
    ASSERT_TRUE(eventually([&] { return log.count("rvx", refused) == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // several passes

    // Once the first device accepts again, exactly one connection arrives and "Connected" is
    // logged once.
    returning->comeBack();
    ASSERT_TRUE(eventually([&] { return returning->connectionsAccepted() == 1; }));
    EXPECT_TRUE(eventually([&] { return log.count("rvx", "ModbusClient: Connected to 127.0.0.1:" +
                                                              std::to_string(returning->port())) == 1; }));
    // "Connecting to" is logged only once for this device across all the passes of the outage.
    EXPECT_EQ(log.count("rvx", attempt), 1);
    // The retries during the outage added no new refusal messages.
    EXPECT_EQ(log.count("rvx", refused), 2);

    client.reset();
    gateway->Shutdown();
    // Drops the test's reference, which destroys the gateway.
    gateway.reset();
    // The second device comes back only after destruction and receives no connection, so retrying
    // ended with the gateway.
    left->comeBack();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(left->connectionsAccepted(), 0);
    // Over the whole test the connection thread is started exactly once and stopped exactly once.
    EXPECT_EQ(log.count("rvx", "ModbusOpcUaServer: Connection thread stopped."), 1);
    EXPECT_EQ(log.count("rvx", "ModbusOpcUaServer: Starting connection thread."), 1);
}

TEST_F(GatewayLifecycleTest, ANewLifeDropsTheClientsOfUnitIdsItNoLongerHas)
{
    // The device for unit 3 refuses connections.
    auto removed = modbustest::ModbusTestServer::startTcp();
    removed->goAway();
    startGateway(gatewayConfiguration(uaPort, "[" + device(1, modbus->port(), R"("name": "Moved")") + ", " +
                                                  device(3, removed->port(), R"("name": "Removed")") + "]"));
    // Waits until unit 3 has been refused once and unit 1 has connected once.
    ASSERT_TRUE(eventually([&] {
        return log.count("rvx", "Failed to connect to the Modbus server") == 1 && modbus->connectionsAccepted() == 1;
    }));
    client.reset();
    gateway->Shutdown();

    // Unit 1 moves to unit 4, unit 3 is gone.
    startGateway(gatewayConfiguration(uaPort, "[" + device(4, modbus->port(), "") + "]"));
    {
        // The gateway's recursive mutex is held while the test reads mapModbusClients, since the
        // connection thread runs at the same time.
        std::lock_guard<std::recursive_mutex> lock(gateway->mutex);
        // Only unit 4 has a client; the clients of units 1 and 3 were dropped.
        ASSERT_EQ(gateway->mapModbusClients.size(), 1u);
        EXPECT_EQ(gateway->mapModbusClients.begin()->first, 4);
    }
    // The client of unit 4 makes a second connection to the same test server.
    ASSERT_TRUE(eventually([&] { return modbus->connectionsAccepted() == 2; }));
    // A pass that began before the new address space may still try the old device once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The removed device comes back only after the 300 ms grace, and in the next 500 ms it
    // receives no connection, so no client for unit 3 remains.
    removed->comeBack();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(removed->connectionsAccepted(), 0);
}

// Records on which thread the gateway was destroyed.
class WatchedGateway : public TestGateway {
public:
    // Stores a reference to the promise, so the promise must outlive the object.
    explicit WatchedGateway(std::promise<std::thread::id>& destroyedOn_) : destroyedOn(destroyedOn_) {}
    // Fulfils the promise with the id of the thread that runs the destructor.
    ~WatchedGateway() override { destroyedOn.set_value(std::this_thread::get_id()); }

private:
    // The promise is owned by the test.
    std::promise<std::thread::id>& destroyedOn;
};

TEST_F(GatewayLifecycleTest, DroppingTheLastReferenceDuringAConnectionPassDestroysTheGatewaySafely)
{
    std::promise<std::thread::id> destroyedOn;
    auto destroyed = destroyedOn.get_future();
    auto watched = std::make_shared<WatchedGateway>(destroyedOn);

    // Holding the gateway's lock from before the connection thread starts stops the thread in
    // its first pass, where it holds a reference of its own: once it does, the test's reference
    // is not the last one.
    std::unique_lock<std::recursive_mutex> lock(watched->mutex);
    // Init on its own starts the connection thread here, and its pass then blocks on the held
    // mutex.
    watched->Init(R"({"server": {"hostName": "localhost"}, "modbus": {"devices": [{"unitId": 3}]}})");
    // A use count of 2 is the test's reference plus the thread's. The timeout is scaled by
    // sanitizerSlowdown.
    ASSERT_TRUE(eventually([&] { return watched.use_count() == 2; }, std::chrono::seconds(10) * sanitizerSlowdown));
    // After this the thread holds the only reference.
    watched.reset();
    // The mutex is still valid because the thread's reference keeps the object alive. Unlocking
    // lets the pass finish and drop the last reference.
    lock.unlock();

    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(10) * sanitizerSlowdown), std::future_status::ready);
    // The gateway was destroyed on a thread other than the test's.
    EXPECT_NE(destroyed.get(), std::this_thread::get_id());
    EXPECT_TRUE(eventually([&] { return log.count("rvx", "ModbusOpcUaServer: Connection thread stopped.") == 1; }));
}

TEST_F(GatewayLifecycleTest, TestModeMarkerLetsTheGatewayAnswerTheServerState)
{
    // The empty marker file is written before the start, where it is detected.
    writeTestFile("./data/rvxuas-test-mode.txt", "");
    startGatewayWithDevice("");
    // The detection is logged once to each of the two channels.
    EXPECT_EQ(log.count("rvx", "Detected file ./data/rvxuas-test-mode.txt, running in test mode"), 1);
    EXPECT_EQ(log.count("console", "Detected file ./data/rvxuas-test-mode.txt, running in test mode"), 1);

    DataValue state;
    // The source timestamp must lie within one second of the interval around the read.
    const UA_DateTime before = UA_DateTime_now();
    client->read(UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERSTATUS_STATE), state);
    ASSERT_TRUE(UA_Variant_hasScalarType(&state->value, &UA_TYPES[UA_TYPES_INT32]));
    EXPECT_EQ(*static_cast<UA_Int32*>(state->value.data), UA_SERVERSTATE_RUNNING);
    EXPECT_EQ(state->status, UA_STATUSCODE_GOOD);
    ASSERT_TRUE(state->hasSourceTimestamp);
    EXPECT_GE(state->sourceTimestamp, before - UA_DATETIME_SEC);
    EXPECT_LE(state->sourceTimestamp, UA_DateTime_now() + UA_DATETIME_SEC);

    // The delay marker is written after the start and still affects the next read, so it is looked
    // for at read time.
    writeTestFile("./data/rvxuas-delay-read-state.txt", "");
    const auto started = std::chrono::steady_clock::now();
    client->read(UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERSTATUS_STATE), state);
    // The 4900 ms lower bound leaves slack under the 5000 ms that the log names.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
    ASSERT_TRUE(UA_Variant_hasScalarType(&state->value, &UA_TYPES[UA_TYPES_INT32]));
    const std::string delayed =
        "Detected file ./data/rvxuas-delay-read-state.txt, read server state will be delayed for 5000 ms.";
    EXPECT_EQ(log.count("rvx", delayed), 1);
    EXPECT_EQ(log.count("console", delayed), 1);
}

TEST_F(GatewayLifecycleTest, WithoutTheTestModeMarkerTheDelayMarkerIsIgnored)
{
    // Only the delay marker is present, without the test-mode marker.
    writeTestFile("./data/rvxuas-delay-read-state.txt", "");
    startGatewayWithDevice("");
    const auto started = std::chrono::steady_clock::now();
    DataValue state;
    client->read(UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERSTATUS_STATE), state);
    // The read must finish well under the 5000 ms delay.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4000));
    EXPECT_TRUE(state->hasValue);
    // These counts match on part of a message, so no form of either message may appear.
    EXPECT_EQ(log.count("rvx", "running in test mode"), 0);
    EXPECT_EQ(log.count("rvx", "read server state will be delayed"), 0);
}

}  // namespace
