// The name each data area goes by in the log, where a device's exception answer is logged: taken
// from the one table of the areas' spellings, checked against a real device for all four areas.

#include "LogCapture.h"
#include "support/ModbusTestServer.h"

#include "rvx/ModbusClient.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using HVK::rvx::ModbusClient;
using HVK::rvx::ModbusDeviceConfig;
using HVK::rvx::ModbusType;
using HVK::rvx::ModbusVariableConfig;
using modbustest::ModbusTestServer;

TEST(DataAreaNames, AnExceptionAnswerIsLoggedUnderTheAreasName)
{
    struct Case {
        ModbusType type;
        const char* name;
    };
    const Case cases[] = {
        {ModbusType::OutputCoil, "coil"},
        {ModbusType::InputCoil, "discrete input"},
        {ModbusType::InputRegister, "input register"},
        {ModbusType::OutputRegister, "holding register"},
    };
    LogCapture log;
    const auto server = ModbusTestServer::startTcp();
    ModbusDeviceConfig device;
    device.portNumber = server->port();
    ModbusClient client(device);
    ASSERT_EQ(client.connect(), UA_STATUSCODE_GOOD);
    for (const Case& c : cases) {
        ModbusVariableConfig variable(c.type);
        variable.offset = ModbusTestServer::mapSize + 10;
        UA_DataValue value;
        UA_DataValue_init(&value);
        client.read(variable, value);
        EXPECT_EQ(value.status, UA_STATUSCODE_BADNOTFOUND) << c.name;
        UA_DataValue_clear(&value);
        const std::string line = fmt::format("ModbusClient [Modbus Device]: {} {} refused with exception 02 (Illegal "
                                             "data address), answered BadNotFound\n",
                                             c.name, variable.offset);
        EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    }
}

}  // namespace
