#pragma once

// End-to-end set-up for gateway tests: a fresh working folder, a Modbus device of the test, the
// gateway in-process on a free loopback port and an open62541 client connected to it.

#include "ModbusTestServer.h"

#include "../Eventually.h"
#include "../FreeTcpPort.h"
#include "../LogCapture.h"
#include "../TempFolder.h"
#include "../UaTestClient.h"

#include "rvx/ModbusOpcUaServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace gatewaytest {

using uatest::BrowsedNode;
using uatest::DataValue;
using uatest::stringNodeId;
using uatest::toString;
using uatest::UaTestClient;
using uatest::Variant;

// Gives tests the protected state they check.
class TestGateway : public HVK::rvx::ModbusOpcUaServer {
public:
    using ModbusOpcUaServer::dataSource;
    using ModbusOpcUaServer::mapModbusClients;
    using ModbusOpcUaServer::modbusVariables;
    using ModbusOpcUaServer::mutex;
    using ModbusOpcUaServer::nodeContext;
    using ModbusOpcUaServer::numberOfVariables;
    using ModbusOpcUaServer::server;
    using ModbusOpcUaServer::serverConfig;
    using ModbusOpcUaServer::shutdownFlag;
};

// The configuration text of a gateway on `uaPort` with the given JSON array of devices.
inline std::string gatewayConfiguration(std::uint16_t uaPort, const std::string& devices)
{
    return R"({"server": {"port": )" + std::to_string(uaPort) +
           R"(, "hostName": "localhost", "enableNoneSecureEndpoint": true}, "modbus": {"devices": )" + devices +
           "}}";
}

// One device object reaching the Modbus server of the test on `modbusPort`, with the given
// members added (for instance the groups).
inline std::string device(int unitId, std::uint16_t modbusPort, const std::string& members)
{
    return R"({"unitId": )" + std::to_string(unitId) + R"(, "hostName": "127.0.0.1", "port": )" +
           std::to_string(modbusPort) + (members.empty() ? "" : ", " + members) + "}";
}

class GatewayFixture : public ::testing::Test {
protected:
    GatewayFixture() { boost::filesystem::create_directories("data"); }

    void TearDown() override
    {
        client.reset();
        if (gateway) {
            gateway->Shutdown();
            gateway.reset();
        }
    }

    // Starts a life of the gateway (a new one unless the test made one) with the configuration
    // text and connects the client to it.
    void startGateway(const std::string& configuration)
    {
        if (!gateway)
            gateway = std::make_shared<TestGateway>();
        gateway->Init(configuration);
        ASSERT_EQ(gateway->Start(), UA_STATUSCODE_GOOD);
        client = std::make_unique<UaTestClient>();
        ASSERT_EQ(client->connect(uaPort), UA_STATUSCODE_GOOD);
    }

    // Starts the gateway with one device of unit 1 on the Modbus server of the test.
    void startGatewayWithDevice(const std::string& members)
    {
        startGateway(gatewayConfiguration(uaPort, "[" + device(1, modbus->port(), members) + "]"));
    }

    // Reads the value until the device answers with Good (the connection thread connects it).
    void readGood(const UA_NodeId& nodeId, DataValue& result)
    {
        ASSERT_TRUE(eventually([&] {
            client->read(nodeId, result);
            return result->hasStatus == false || result->status == UA_STATUSCODE_GOOD;
        })) << "last status " << UA_StatusCode_name(result->status);
    }

    TempFolder folder;  // ./data of the gateway lives in it
    std::unique_ptr<modbustest::ModbusTestServer> modbus = modbustest::ModbusTestServer::startTcp();
    std::uint16_t uaPort = freeTcpPort();
    std::shared_ptr<TestGateway> gateway;
    std::unique_ptr<UaTestClient> client;
};

}  // namespace gatewaytest
