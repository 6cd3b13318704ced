#pragma once

// End-to-end set-up for gateway tests: a fresh working folder, a Modbus device of the test, the
// gateway in-process on a free loopback port and an open62541 client connected to it.

#include "ModbusTestServer.h"

#include "../FreeTcpPort.h"
#include "../LogCapture.h"
#include "../TempFolder.h"

#include "rvx/ModbusOpcUaServer.h"

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log_stdout.h>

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

// Owns one open62541 value and clears it when it goes.
template <typename T, int typeIndex>
struct Owned {
    T value;
    Owned() { UA_init(&value, &UA_TYPES[typeIndex]); }
    ~Owned() { UA_clear(&value, &UA_TYPES[typeIndex]); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T* operator->() { return &value; }
};
using DataValue = Owned<UA_DataValue, UA_TYPES_DATAVALUE>;
using Variant = Owned<UA_Variant, UA_TYPES_VARIANT>;

inline std::string toString(const UA_String& s)
{
    return std::string(reinterpret_cast<const char*>(s.data), s.length);
}

// A node id of namespace 1 that points into `id`, which must outlive it.
inline UA_NodeId stringNodeId(const char* id)
{
    return UA_NODEID_STRING(1, const_cast<char*>(id));
}
inline UA_NodeId stringNodeId(const std::string& id)
{
    return stringNodeId(id.c_str());
}

struct BrowsedNode {
    std::string nodeId;  // node-id text as the gateway keys it
    std::string browseName;
    std::uint16_t browseNamespace = 0;
    std::string displayName;
    std::string displayLocale;
    std::string typeDefinition;
    std::string referenceType;
};

class UaTestClient {
public:
    UaTestClient()
    {
        UA_ClientConfig config;
        std::memset(&config, 0, sizeof(config));
        config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_WARNING);
        UA_ClientConfig_setDefault(&config);
        config.timeout = 20000;
        config.securityMode = UA_MESSAGESECURITYMODE_NONE;
        config.securityPolicyUri = UA_STRING_ALLOC("http://opcfoundation.org/UA/SecurityPolicy#None");
        client = UA_Client_newWithConfig(&config);
    }
    ~UaTestClient()
    {
        UA_Client_disconnect(client);
        UA_Client_delete(client);
    }
    UaTestClient(const UaTestClient&) = delete;
    UaTestClient& operator=(const UaTestClient&) = delete;

    UA_StatusCode connect(std::uint16_t port)
    {
        const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
        return UA_Client_connect(client, url.c_str());
    }

    UA_Client* get() { return client; }

    // Reads one attribute through the Read service; the service result must be Good.
    void read(const UA_NodeId& nodeId, DataValue& result, UA_AttributeId attribute = UA_ATTRIBUTEID_VALUE)
    {
        UA_ReadValueId item;
        UA_ReadValueId_init(&item);
        item.nodeId = nodeId;
        item.attributeId = attribute;
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.nodesToRead = &item;
        request.nodesToReadSize = 1;
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
        UA_ReadResponse response = UA_Client_Service_read(client, request);
        ASSERT_EQ(response.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
        ASSERT_EQ(response.resultsSize, 1u);
        UA_DataValue_clear(&result.value);
        UA_DataValue_copy(&response.results[0], &result.value);
        UA_ReadResponse_clear(&response);
    }

    UA_StatusCode write(const UA_NodeId& nodeId, const void* value, int typeIndex)
    {
        UA_Variant variant;
        UA_Variant_setScalar(&variant, const_cast<void*>(value), &UA_TYPES[typeIndex]);
        return UA_Client_writeValueAttribute(client, nodeId, &variant);
    }

    std::vector<BrowsedNode> browse(const UA_NodeId& nodeId)
    {
        UA_BrowseDescription description;
        UA_BrowseDescription_init(&description);
        description.nodeId = nodeId;
        description.browseDirection = UA_BROWSEDIRECTION_FORWARD;
        description.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
        description.includeSubtypes = true;
        description.resultMask = UA_BROWSERESULTMASK_ALL;
        UA_BrowseRequest request;
        UA_BrowseRequest_init(&request);
        request.nodesToBrowse = &description;
        request.nodesToBrowseSize = 1;
        UA_BrowseResponse response = UA_Client_Service_browse(client, request);
        std::vector<BrowsedNode> nodes;
        if (response.responseHeader.serviceResult == UA_STATUSCODE_GOOD && response.resultsSize == 1) {
            const UA_BrowseResult& result = response.results[0];
            for (size_t i = 0; i < result.referencesSize; ++i) {
                const UA_ReferenceDescription& reference = result.references[i];
                BrowsedNode node;
                node.nodeId = HVK::rvx::UaServer::uaNodeIdToString(reference.nodeId.nodeId);
                node.browseName = toString(reference.browseName.name);
                node.browseNamespace = reference.browseName.namespaceIndex;
                node.displayName = toString(reference.displayName.text);
                node.displayLocale = toString(reference.displayName.locale);
                node.typeDefinition = HVK::rvx::UaServer::uaNodeIdToString(reference.typeDefinition.nodeId);
                node.referenceType = HVK::rvx::UaServer::uaNodeIdToString(reference.referenceTypeId);
                nodes.push_back(node);
            }
        }
        UA_BrowseResponse_clear(&response);
        return nodes;
    }

    // The child of `nodeId` with the given browse name; fails the test when there is none.
    BrowsedNode child(const UA_NodeId& nodeId, const std::string& browseName)
    {
        for (const BrowsedNode& node : browse(nodeId)) {
            if (node.browseName == browseName)
                return node;
        }
        ADD_FAILURE() << "no child " << browseName << " under " << HVK::rvx::UaServer::uaNodeIdToString(nodeId);
        return {};
    }

    // Calls a method of the Server object; `outputs` receives the output arguments.
    UA_StatusCode call(const std::string& method, const std::vector<UA_Variant>& inputs,
                       std::vector<std::string>* outputs = nullptr, bool* firstOutputIsNull = nullptr)
    {
        size_t outputSize = 0;
        UA_Variant* output = nullptr;
        const UA_StatusCode status =
            UA_Client_call(client, UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER), stringNodeId(method), inputs.size(),
                           inputs.data(), &outputSize, &output);
        for (size_t i = 0; i < outputSize; ++i) {
            const bool isString = UA_Variant_hasScalarType(&output[i], &UA_TYPES[UA_TYPES_STRING]);
            const auto* text = isString ? static_cast<const UA_String*>(output[i].data) : nullptr;
            if (outputs != nullptr)
                outputs->push_back(text != nullptr ? toString(*text) : std::string());
            if (firstOutputIsNull != nullptr && i == 0)
                *firstOutputIsNull = text != nullptr && text->data == nullptr;
        }
        UA_Array_delete(output, outputSize, &UA_TYPES[UA_TYPES_VARIANT]);
        return status;
    }

private:
    UA_Client* client = nullptr;
};

// Waits until `condition` holds, at most `timeout`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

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
