#include "rvx/ModbusClient.h"

namespace HVK {
namespace rvx {

namespace {

// Modbus items (bits or 16-bit registers) one value of the type occupies.
int itemsPerValue(OpcUaType dataType, std::int16_t length)
{
    switch (dataType) {
    case OpcUaType::Int32:
    case OpcUaType::UInt32:
    case OpcUaType::Float:
        return 2;
    case OpcUaType::Int64:
    case OpcUaType::UInt64:
    case OpcUaType::Double:
        return 4;
    case OpcUaType::String:
    case OpcUaType::ByteString:
        // Rounds up for positive lengths; a negative one truncates toward zero.
        return length >= 0 ? (length + 1) / 2 : length / 2;
    default:
        return 1;
    }
}

}  // namespace

ModbusVariableConfig::ModbusVariableConfig(ModbusType type_) : modbusType(type_)
{
    switch (type_) {
    case ModbusType::OutputCoil:
        dataType = OpcUaType::Boolean;
        name = "OC1";
        break;
    case ModbusType::InputCoil:
        dataType = OpcUaType::Boolean;
        name = "IC1";
        break;
    case ModbusType::InputRegister:
        name = "IR1";
        break;
    case ModbusType::OutputRegister:
        name = "HR1";
        break;
    }
}

std::uint16_t ModbusVariableConfig::getNextOffset() const
{
    const int count = arrayLength > 0 ? arrayLength : 1;
    return static_cast<std::uint16_t>(offset + count * itemsPerValue(dataType, length));
}

ModbusRegisters::ModbusRegisters(ModbusType type_, const std::string& name_, const std::string& browseName_)
    : type(type_), name(name_), browseName(browseName_)
{
}

}  // namespace rvx
}  // namespace HVK
