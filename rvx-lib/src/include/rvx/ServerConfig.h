#pragma once

#include "rvx/ModbusClient.h"
#include "rvx/open62541-Server.h"

#include <string>

namespace HVK {
namespace rvx {

// The whole configuration: its records plus the JSON text last parsed or rendered.
class ServerConfig {
public:
    ServerConfig();

    UaServerConfig uaConfig;
    ModbusConfig modbusConfig;
    std::string configurationJsonString;
};

}  // namespace rvx
}  // namespace HVK
