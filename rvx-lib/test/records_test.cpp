// The configuration records as constructed: their defaults and how they are copied.

#include "rvx/ServerConfig.h"

#include <gtest/gtest.h>

using namespace HVK::rvx;

// A default device carries four groups, each with its type, display name and browse name, compared
// literally. Holding registers start without variables, parity is 'N' and the TCP port is 502.
TEST(Records, DefaultDeviceHasFourGroupsSpeltAsInTheDefaultFile)
{
    ModbusDeviceConfig d;
    EXPECT_EQ(d.inputCoils.type, ModbusType::InputCoil);
    EXPECT_EQ(d.inputCoils.name, "Input Coils");
    EXPECT_EQ(d.inputCoils.browseName, "inputCoils");
    EXPECT_EQ(d.outputCoils.type, ModbusType::OutputCoil);
    EXPECT_EQ(d.outputCoils.name, "Output Coils");
    EXPECT_EQ(d.outputCoils.browseName, "outputCoils");
    EXPECT_EQ(d.inputRegisters.type, ModbusType::InputRegister);
    EXPECT_EQ(d.inputRegisters.name, "Input Registers");
    EXPECT_EQ(d.inputRegisters.browseName, "inputRegisters");
    EXPECT_EQ(d.outputRegisters.type, ModbusType::OutputRegister);
    EXPECT_EQ(d.outputRegisters.name, "Holding Register");
    EXPECT_EQ(d.outputRegisters.browseName, "holdingResisters");
    EXPECT_TRUE(d.outputRegisters.variables.empty());
    EXPECT_EQ(d.serialParity, 'N');
    EXPECT_EQ(d.portNumber, 502);
}

// ServerConfig sets id and name of its embedded UaServerConfig to "Modbus", while a plain
// UaServerConfig keeps "open62541". Both keep port 4840 and 1 MiB send and receive buffers.
TEST(Records, ServerConfigNamesTheServerModbus)
{
    ServerConfig sc;
    EXPECT_EQ(sc.uaConfig.id, "Modbus");
    EXPECT_EQ(sc.uaConfig.name, "Modbus");
    UaServerConfig ua;
    EXPECT_EQ(ua.id, "open62541");
    EXPECT_EQ(ua.name, "open62541");
    for (const UaServerConfig* c : {&sc.uaConfig, &ua}) {
        EXPECT_EQ(c->portNumber, 4840);
        EXPECT_EQ(c->sendBufferSize, 1048576u);
        EXPECT_EQ(c->receiveBufferSize, 1048576u);
    }
}

// Constructing a variable from a ModbusType picks Boolean for coils and UInt16 for registers. Its
// name is the group's prefix followed by "1", with offset 0 and unit 1. A value outside the four
// named types, 2 here, keeps UInt16 and gets an empty name.
TEST(Records, StandaloneVariableTakesNameAndTypeFromItsGroup)
{
    struct Case {
        ModbusType type;
        OpcUaType dataType;
        const char* name;
    } cases[] = {
        {ModbusType::OutputCoil, OpcUaType::Boolean, "OC1"},
        {ModbusType::InputCoil, OpcUaType::Boolean, "IC1"},
        {ModbusType::InputRegister, OpcUaType::UInt16, "IR1"},
        {ModbusType::OutputRegister, OpcUaType::UInt16, "HR1"},
        {static_cast<ModbusType>(2), OpcUaType::UInt16, ""},
    };
    for (const auto& c : cases) {
        ModbusVariableConfig v(c.type);
        EXPECT_EQ(v.modbusType, c.type);
        EXPECT_EQ(v.dataType, c.dataType);
        EXPECT_EQ(v.name, c.name);
        EXPECT_EQ(v.offset, 0);
        EXPECT_EQ(v.unitId, 1);
    }
}

// getNextOffset adds to the offset the number of 16-bit registers the value takes, in uint16
// arithmetic. A Float at 10 takes 2, giving 12. UInt64[3] takes 3 × 4 = 12, giving 22. A String of
// length 5 takes (5 + 1) / 2 = 3, giving 13. Length -3 gives (-3 + 1) / 2 = -1, hence 9. Int32 at
// 65535 wraps to 1. An arrayLength of 0 or -1 counts as one element.
TEST(Records, NextOffset)
{
    struct Case {
        int dataType;
        std::uint16_t offset;
        std::int16_t arrayLength;
        std::int16_t length;
        std::uint16_t expected;
    } cases[] = {
        {5, 10, -1, 2, 11},   // UInt16
        {10, 10, -1, 2, 12},  // Float
        {11, 10, -1, 2, 14},  // Double
        {9, 10, 3, 2, 22},    // UInt64[3]
        {12, 10, -1, 5, 13},  // String, 5 bytes
        {15, 10, -1, 0, 10},  // ByteString, no bytes
        {6, 65535, -1, 2, 1}, // Int32 wraps
        {3, 10, -1, 2, 11},   // no enumerator
        {1, 7, 0, 2, 8},      // Boolean, arrayLength 0 counts as 1
        {12, 10, -1, -3, 9},  // negative length truncates toward zero
    };
    for (const auto& c : cases) {
        ModbusVariableConfig v;
        v.dataType = static_cast<OpcUaType>(c.dataType);
        v.offset = c.offset;
        v.arrayLength = c.arrayLength;
        v.length = c.length;
        EXPECT_EQ(v.getNextOffset(), c.expected) << "type " << c.dataType << " at " << c.offset;
    }
}

// Copying a device deep-copies its variable vectors. Adding to and renaming in the copy leaves the
// original with one variable still named "HR1".
TEST(Records, CopyingADeviceSharesNothing)
{
    ModbusDeviceConfig original;
    original.outputRegisters.variables.emplace_back(ModbusType::OutputRegister);
    ModbusDeviceConfig copy = original;
    copy.outputRegisters.variables.emplace_back(ModbusType::OutputRegister);
    copy.outputRegisters.variables[0].name = "changed";
    ASSERT_EQ(original.outputRegisters.variables.size(), 1u);
    EXPECT_EQ(original.outputRegisters.variables[0].name, "HR1");
}
