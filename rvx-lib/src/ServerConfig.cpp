#include "rvx/ServerConfig.h"

namespace HVK {
namespace rvx {

ServerConfig::ServerConfig()
{
    uaConfig.id = "Modbus";
    uaConfig.name = "Modbus";
}

}  // namespace rvx
}  // namespace HVK
