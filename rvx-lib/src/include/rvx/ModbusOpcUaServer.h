#pragma once

// The gateway class: a UaServer whose variables are the configured Modbus items.

#include "rvx/ModbusClient.h"
#include "rvx/ServerConfig.h"
#include "rvx/open62541-Server.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace HVK {
namespace rvx {

// The Modbus gateway: one OPC UA variable per configured Modbus item under DeviceSet, one
// ModbusClient per unit id kept connected by a connection thread, and the configuration and
// restart methods on the Server object. Must be owned by a std::shared_ptr.
class ModbusOpcUaServer : public UaServer {
public:
    ModbusOpcUaServer();
    ~ModbusOpcUaServer() override;

    using UaServer::Init;
    // Starts a server life from a JSON configuration text.
    void Init(std::string config);
    // The same, where `config` carries the environment's overrides of `configWithoutOverrides`, the
    // text as the operator gave it: GetConfiguration hands that one out, so that a download saved
    // or uploaded again never keeps an override.
    void Init(std::string config, std::string configWithoutOverrides);
    void Init(const UaServerConfig& config, const ModbusConfig& modbusConfig_);

    // The text GetConfiguration hands out: the life's own, without the environment's overrides.
    std::string getConfigurationAsString();

    UA_StatusCode readFromDevice(const UA_NodeId& nodeId, UA_DataValue& dataValue) override;
    UA_StatusCode writeToDevice(const UA_NodeId& nodeId, const UA_DataValue& dataValue) override;

    // Answers an empty text when the uploaded configuration is accepted, else the error text.
    std::function<std::string(const std::string&)> onConfigurationChange;
    // Receives the restart delay in milliseconds.
    std::function<void(unsigned int)> onRestartMethodCalled;

protected:
    UA_StatusCode configure() override;
    void releaseLifeTables() override;

    UA_StatusCode createModbusObjects();
    UA_StatusCode createVariableNode(UA_NodeId& parentNodeId, const ModbusVariableConfig& vc,
                                     UA_NodeId& variableNodeId);
    UA_StatusCode createMethods();

    std::shared_ptr<ModbusClient> getModbusClient(std::uint16_t unitId);
    // A serial device's client shares `line` with the other units on its serial device.
    void addModbusClient(const ModbusDeviceConfig& config_, std::shared_ptr<ModbusClient::SerialLine> line = nullptr);

    ServerConfig serverConfig;
    UA_NodeId deviceSetNodeId = UA_NODEID_NUMERIC(0, 0);
    // Looked up at every read and write: hashed, since a sorted table compares the long common
    // beginnings of node ids at every step.
    std::unordered_map<std::string, ModbusVariableConfig> modbusVariables;
    std::map<std::uint16_t, std::shared_ptr<ModbusClient>> mapModbusClients;
    std::recursive_mutex mutex;
    std::shared_ptr<std::thread> connectionThread;
    std::uint32_t numberOfVariables = 0;

private:
    enum class ConnectionThreadState { Running, ShutdownRequested, GatewayGone };
    // Ends the connection thread's wait between passes when the thread is stopped.
    struct ConnectionThreadStop;

    static void runConnectionThread(std::weak_ptr<ModbusOpcUaServer> weakSelf,
                                    std::shared_ptr<ConnectionThreadStop> stop, bool hasDevices);
    static ConnectionThreadState stateOf(const std::weak_ptr<ModbusOpcUaServer>& weakSelf);
    static void connectClients(const std::map<std::uint16_t, std::shared_ptr<ModbusClient>>& clients);
    std::map<std::uint16_t, std::shared_ptr<ModbusClient>> copyClientTable();
    UA_StatusCode buildAddressSpace();
    void clearVariableTables();
    UA_StatusCode findVariable(const UA_NodeId& nodeId, ModbusVariableConfig& config,
                               std::shared_ptr<ModbusClient>& client);
    void stopConnectionThread();
    std::shared_ptr<ConnectionThreadStop> connectionThreadStop;
    // Unit ids the configuration no longer has lose their clients and connections.
    void dropClientsOfRemovedDevices();

    // Not Good when Init could not take the configuration; the start then fails with it.
    UA_StatusCode initStatus = UA_STATUSCODE_GOOD;
    // Empty when the overrides changed nothing of the life's text.
    std::string configurationWithoutOverrides;
};

}  // namespace rvx
}  // namespace HVK
