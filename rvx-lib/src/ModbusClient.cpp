// ModbusClient: one connection to one Modbus device over TCP or serial RTU, and the read and write
// of one configured variable per request, with the exchange's deadline and the device's down state.

#include "rvx/ModbusClient.h"
#include "rvx/Utils.h"

#include <modbus.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <utility>

namespace HVK {
namespace rvx {

namespace {

using Utils::rvxLogger;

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

void swapWords(std::uint16_t* v)
{
    if (v == nullptr)
        return;
    std::swap(v[0], v[1]);
}

// Brings a buffer of 1, 2 or 4 words between register order and the order the value is split into
// or assembled from: 32-bit values keep their low word first, 64-bit values their most
// significant word first. Its own inverse.
void swapWordsBytes(const ModbusVariableConfig& config, std::uint16_t* v, std::uint16_t length, bool is64bit)
{
    if (v == nullptr || length == 0)
        return;
    if (is64bit && length == 4) {
        if (config.swapWords) {
            swapWords(v);
            swapWords(v + 2);
        }
    } else if (!config.swapWords) {
        for (std::uint16_t i = 0; i + 1 < length; i += 2)
            swapWords(v + i);
    }
    if (config.swapBytes) {
        for (std::uint16_t i = 0; i < length; ++i)
            v[i] = ModbusClient::swapBytes(v[i]);
    }
}

bool isText(OpcUaType dataType)
{
    return dataType == OpcUaType::String || dataType == OpcUaType::ByteString;
}

// A number of 1, 2 or 4 registers; a single register only ever has its bytes swapped.
std::vector<std::uint16_t> numberToRegisters(const ModbusVariableConfig& config, std::uint64_t bits,
                                             std::uint16_t count)
{
    std::vector<std::uint16_t> registers(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        const int shift = count == 2 ? 16 * i : 16 * (count - 1 - i);
        registers[i] = static_cast<std::uint16_t>(bits >> shift);
    }
    swapWordsBytes(config, registers.data(), count, count == 4);
    return registers;
}

std::uint64_t registersToNumber(const ModbusVariableConfig& config, std::vector<std::uint16_t> registers)
{
    const auto count = static_cast<std::uint16_t>(registers.size());
    swapWordsBytes(config, registers.data(), count, count == 4);
    std::uint64_t bits = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        const int shift = count == 2 ? 16 * i : 16 * (count - 1 - i);
        bits |= static_cast<std::uint64_t>(registers[i]) << shift;
    }
    return bits;
}

// The bits of a 2-, 4- or 8-byte number held in memory.
std::uint64_t numberBits(const void* number, std::size_t size)
{
    switch (size) {
    case 2: { std::uint16_t bits; std::memcpy(&bits, number, size); return bits; }
    case 4: { std::uint32_t bits; std::memcpy(&bits, number, size); return bits; }
    default: { std::uint64_t bits; std::memcpy(&bits, number, size); return bits; }
    }
}

// Copies the bits into the variant as a number of the given 2-, 4- or 8-byte type.
UA_StatusCode setNumber(UA_Variant& value, std::uint64_t bits, const UA_DataType* type)
{
    const auto bits16 = static_cast<std::uint16_t>(bits);
    const auto bits32 = static_cast<std::uint32_t>(bits);
    switch (type->memSize) {
    case 2: return UA_Variant_setScalarCopy(&value, &bits16, type);
    case 4: return UA_Variant_setScalarCopy(&value, &bits32, type);
    default: return UA_Variant_setScalarCopy(&value, &bits, type);
    }
}

// Each register gives two characters, high byte first unless swapBytes is set.
std::vector<UA_Byte> registersToText(const ModbusVariableConfig& config, const std::vector<std::uint16_t>& registers)
{
    std::vector<UA_Byte> text;
    text.reserve(2 * registers.size());
    for (const std::uint16_t word : registers) {
        const std::uint16_t ordered = config.swapBytes ? ModbusClient::swapBytes(word) : word;
        text.push_back(static_cast<UA_Byte>(ordered >> 8));
        text.push_back(static_cast<UA_Byte>(ordered & 0xFF));
    }
    if (config.dataType == OpcUaType::ByteString)
        text.resize(std::min(text.size(), static_cast<std::size_t>(config.length)));
    return text;
}

std::vector<std::uint16_t> textToRegisters(const ModbusVariableConfig& config, const UA_String& text,
                                           std::uint16_t count)
{
    std::vector<std::uint16_t> registers(count, 0);
    for (std::size_t i = 0; i < text.length; ++i) {
        const bool highByte = (i % 2 == 0) != config.swapBytes;
        registers[i / 2] |= static_cast<std::uint16_t>(text.data[i]) << (highByte ? 8 : 0);
    }
    return registers;
}

int readRegisters(modbus_t* context, const ModbusVariableConfig& config, std::vector<std::uint16_t>& registers)
{
    const int count = static_cast<int>(registers.size());
    return config.modbusType == ModbusType::InputRegister
               ? modbus_read_input_registers(context, config.offset, count, registers.data())
               : modbus_read_registers(context, config.offset, count, registers.data());
}

// How a register variable is converted; a status other than Good refuses it before any request.
struct RegisterForm {
    UA_StatusCode status;
    const UA_DataType* type;
    std::uint16_t count;
};

// A value that needs more registers than one request carries at most (`maxCount`) is refused like any
// other configuration the device cannot serve: libmodbus would refuse the request before sending it.
RegisterForm registerForm(const ModbusVariableConfig& config, int maxCount)
{
    if (config.arrayLength >= 0)
        return {UA_STATUSCODE_BADNOTIMPLEMENTED, nullptr, 0};
    // A Boolean has no register form.
    const UA_DataType* type = config.dataType == OpcUaType::Boolean ? nullptr : valueTypeOf(config.dataType);
    const auto count = static_cast<std::uint16_t>(itemsPerValue(config.dataType, config.length));
    if (type == nullptr || count == 0 || count > maxCount)
        return {UA_STATUSCODE_BADCONFIGURATIONERROR, nullptr, 0};
    return {UA_STATUSCODE_GOOD, type, count};
}

// Reads a register variable that readRefusal let through.
UA_StatusCode readRegisterValue(modbus_t* context, const ModbusVariableConfig& config, UA_Variant& value)
{
    const RegisterForm form = registerForm(config, MODBUS_MAX_READ_REGISTERS);
    std::vector<std::uint16_t> registers(form.count, 0);
    if (readRegisters(context, config, registers) != form.count)
        return UA_STATUSCODE_BADCOMMUNICATIONERROR;
    if (!isText(config.dataType))
        return setNumber(value, registersToNumber(config, registers), form.type);
    std::vector<UA_Byte> text = registersToText(config, registers);
    const UA_String string{text.size(), text.data()};
    return UA_Variant_setScalarCopy(&value, &string, form.type);
}

UA_StatusCode readBitValue(modbus_t* context, const ModbusVariableConfig& config, UA_Variant& value)
{
    std::uint8_t bit = 0;
    const int count = config.modbusType == ModbusType::InputCoil ? modbus_read_input_bits(context, config.offset, 1, &bit)
                                                                 : modbus_read_bits(context, config.offset, 1, &bit);
    if (count != 1)
        return UA_STATUSCODE_BADCOMMUNICATIONERROR;
    const UA_Boolean boolean = bit != 0;
    return UA_Variant_setScalarCopy(&value, &boolean, &UA_TYPES[UA_TYPES_BOOLEAN]);
}

UA_StatusCode readValue(modbus_t* context, const ModbusVariableConfig& config, UA_Variant& value)
{
    switch (config.modbusType) {
    case ModbusType::OutputCoil:
    case ModbusType::InputCoil:
        return readBitValue(context, config, value);
    case ModbusType::InputRegister:
    case ModbusType::OutputRegister:
        return readRegisterValue(context, config, value);
    default:
        return UA_STATUSCODE_BADCONFIGURATIONERROR;
    }
}

// A coil is ON for a true Boolean, a non-zero number or a non-empty text; another value has
// no bit.
UA_StatusCode coilBit(const UA_Variant& value, std::uint8_t& bit)
{
    const UA_DataType* type = value.type;
    if (type == &UA_TYPES[UA_TYPES_FLOAT]) {
        bit = *static_cast<const UA_Float*>(value.data) != 0.0f;
    } else if (type == &UA_TYPES[UA_TYPES_DOUBLE]) {
        bit = *static_cast<const UA_Double*>(value.data) != 0.0;
    } else if (type == &UA_TYPES[UA_TYPES_STRING] || type == &UA_TYPES[UA_TYPES_BYTESTRING]) {
        bit = static_cast<const UA_String*>(value.data)->length > 0;
    } else if (type->typeKind <= UA_DATATYPEKIND_UINT64) {
        // Boolean and the integers: non-zero when any byte is.
        const auto* bytes = static_cast<const std::uint8_t*>(value.data);
        bit = std::any_of(bytes, bytes + type->memSize, [](std::uint8_t b) { return b != 0; });
    } else {
        return UA_STATUSCODE_BADTYPEMISMATCH;
    }
    return UA_STATUSCODE_GOOD;
}

// Why a value cannot be written to the variable without asking the device (the variable's own
// configuration, or a value it cannot hold); Good when nothing stands in the way.
UA_StatusCode writeRefusal(const ModbusVariableConfig& config, const UA_Variant& value)
{
    switch (config.modbusType) {
    case ModbusType::OutputCoil: {
        std::uint8_t bit = 0;
        return coilBit(value, bit);
    }
    case ModbusType::InputCoil:
    case ModbusType::InputRegister:
        return UA_STATUSCODE_BADNOTWRITABLE;
    case ModbusType::OutputRegister: {
        const RegisterForm form = registerForm(config, MODBUS_MAX_WRITE_REGISTERS);
        if (form.status != UA_STATUSCODE_GOOD || !isText(config.dataType))
            return form.status;
        // A negative length lets every value through the length test, so the registers' own
        // capacity bounds what is packed.
        const std::size_t capacity =
            config.length >= 0 ? static_cast<std::size_t>(config.length) : 2u * form.count;
        return static_cast<const UA_String*>(value.data)->length > capacity ? UA_STATUSCODE_BADOUTOFRANGE
                                                                            : UA_STATUSCODE_GOOD;
    }
    default:
        return UA_STATUSCODE_BADCONFIGURATIONERROR;
    }
}

// Why the variable cannot be read without asking the device; Good when nothing stands in the way.
UA_StatusCode readRefusal(const ModbusVariableConfig& config)
{
    switch (config.modbusType) {
    case ModbusType::OutputCoil:
    case ModbusType::InputCoil:
        return UA_STATUSCODE_GOOD;
    case ModbusType::InputRegister:
    case ModbusType::OutputRegister:
        return registerForm(config, MODBUS_MAX_READ_REGISTERS).status;
    default:
        return UA_STATUSCODE_BADCONFIGURATIONERROR;
    }
}

UA_StatusCode writeRegisters(modbus_t* context, const ModbusVariableConfig& config,
                             const std::vector<std::uint16_t>& registers)
{
    const int count = static_cast<int>(registers.size());
    return modbus_write_registers(context, config.offset, count, registers.data()) == count
               ? UA_STATUSCODE_GOOD
               : UA_STATUSCODE_BADCOMMUNICATIONERROR;
}

// Sends a value that writeRefusal let through.
UA_StatusCode writeValue(modbus_t* context, const ModbusVariableConfig& config, const UA_Variant& value)
{
    if (config.modbusType == ModbusType::OutputCoil) {
        std::uint8_t bit = 0;
        coilBit(value, bit);
        return modbus_write_bits(context, config.offset, 1, &bit) == 1 ? UA_STATUSCODE_GOOD
                                                                        : UA_STATUSCODE_BADCOMMUNICATIONERROR;
    }
    const RegisterForm form = registerForm(config, MODBUS_MAX_WRITE_REGISTERS);
    if (isText(config.dataType)) {
        return writeRegisters(context, config,
                              textToRegisters(config, *static_cast<const UA_String*>(value.data), form.count));
    }
    return writeRegisters(context, config,
                          numberToRegisters(config, numberBits(value.data, form.type->memSize), form.count));
}

// A device keeps failing the same way while it is away: each distinct error is logged once.
void logConnectionError(spdlog::logger& logger, std::string& lastError, const std::string& message)
{
    if (message == lastError)
        return;
    lastError = message;
    logger.error(message);
}

using Clock = std::chrono::steady_clock;

// How long a device may take to begin its answer once it has the whole request; the answer then
// has its own transfer time and a margin for the scheduling of both ends.
const Clock::duration answerTimeOut = std::chrono::milliseconds(500);
const Clock::duration transferMargin = std::chrono::milliseconds(100);

// An exception reply is a whole answer from the device to the request it names: codes 01 to 09, and
// over TCP, where the transaction id ties it to its request, a code the library does not name (0C
// and beyond). On a serial line such a reply may instead be a late answer to another request.
bool isExceptionAnswer(int error, bool overTcp)
{
    return (error >= EMBXILFUN && error < EMBXGPATH) || (overTcp && error == EMBBADEXC);
}

// The code of an exception reply as logged; the library names codes up to 0B only.
std::string exceptionCodeText(int error)
{
    return error == EMBBADEXC ? std::string("beyond 0B") : fmt::format("{:02X}", error - MODBUS_ENOBASE);
}

// A bridge that cannot reach the unit behind it (exceptions 0A and 0B) says the unit is silent,
// as a time-out does.
bool isSilence(int error)
{
    return error == ETIMEDOUT || error == EMBXGPATH || error == EMBXGTAR;
}

// What the device's exception says to an OPC UA client:
//   01 illegal function               BadNotSupported: the device does not offer that function
//   02 illegal data address           BadNotFound: the device has no item at that address
//   03 illegal data value             BadOutOfRange: the device refused the value or quantity
//   04 device failure, 07 negative acknowledge, 08 memory parity error, and a code no standard names
//                                     BadDeviceFailure: the device failed to do what it was asked
//   05 acknowledge, 06 device busy    BadResourceUnavailable: busy with a long operation, no answer now
UA_StatusCode exceptionStatus(int error)
{
    switch (error) {
    case EMBXILFUN: return UA_STATUSCODE_BADNOTSUPPORTED;
    case EMBXILADD: return UA_STATUSCODE_BADNOTFOUND;
    case EMBXILVAL: return UA_STATUSCODE_BADOUTOFRANGE;
    case EMBXACK:
    case EMBXSBUSY: return UA_STATUSCODE_BADRESOURCEUNAVAILABLE;
    default: return UA_STATUSCODE_BADDEVICEFAILURE;
    }
}

// An exception reply is a whole answer to the request it names; any other failure (a time-out, an
// answer of another unit or function, a frame cut short or with a bad check) may leave the answer,
// or the rest of it, still to come.
bool answerMayStillCome(int error)
{
    return error < EMBXILFUN || error > EMBXGTAR;
}

// A request that neither timed out nor got a wrong answer failed on the device behind the line
// (a serial adapter unplugged, a line hung up): no answer comes on it any more.
bool lineFailed(int error)
{
    return error != ETIMEDOUT && error < MODBUS_ENOBASE;
}

const char* areaName(ModbusType type)
{
    const DataArea* area = dataAreaOf(type);
    return area == nullptr ? "holding register" : area->logName;
}

// Bytes of a Modbus RTU request and of its answer (address, function, data, check); an exception
// answer is shorter than any.
struct FrameSizes {
    int request = 8;
    int answer = 8;
};

FrameSizes readFrameSizes(const ModbusVariableConfig& config, int registers)
{
    const bool bits = config.modbusType == ModbusType::OutputCoil || config.modbusType == ModbusType::InputCoil;
    return {8, 5 + (bits ? 1 : 2 * registers)};
}

FrameSizes writeFrameSizes(const ModbusVariableConfig& config, int registers)
{
    return {config.modbusType == ModbusType::OutputCoil ? 10 : 9 + 2 * registers, 8};
}

// The whole exchange, from handing the request over to the end of its answer, is bounded: the
// library's byte time-out is switched off, so its response time-out covers the whole answer.
// A device that sends its answer a byte at a time is cut there as one that sends nothing is.
void setExchangeDeadline(modbus_t* context, Clock::duration deadline)
{
    const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(deadline).count();
    modbus_set_response_timeout(context, static_cast<std::uint32_t>(microseconds / 1000000),
                                static_cast<std::uint32_t>(microseconds % 1000000));
    modbus_set_byte_timeout(context, 0, 0);
}

// A Modbus RTU answer names neither the request nor the register it answers, so an answer that
// comes after its request failed would be taken for the next one of the same unit. Nothing else
// goes on the line until it has been silent for two and a half answer time-outs: an answer up to
// three and a half time-outs after its request (1.75 s) is discarded with whatever else arrives,
// each byte restarting the wait. A line that never falls silent is given up on after ten time-outs.
void drainLine(modbus_t* context)
{
    const Clock::duration quiet = answerTimeOut * 5 / 2;
    const Clock::time_point limit = Clock::now() + 10 * answerTimeOut;
    Clock::time_point end = std::min(Clock::now() + quiet, limit);
    pollfd line{modbus_get_socket(context), POLLIN, 0};
    for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(end - now);
        const int ready = poll(&line, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR)
            return;
        if (ready > 0) {
            std::uint8_t discarded[256];
            const ssize_t count = ::read(line.fd, discarded, sizeof(discarded));
            if (count == 0 || (line.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                return;
            end = std::min(Clock::now() + quiet, limit);
        }
    }
}

// Whether the device has closed the TCP connection (or it was reset) since its last answer.
bool closedByDevice(modbus_t* context)
{
    pollfd connection{modbus_get_socket(context), POLLRDHUP, 0};
    return poll(&connection, 1, 0) > 0 && connection.revents != 0;
}

// A line, or a TCP device that went silent, gives no sign of a device until it answers, so one
// item of the first configured group is read; a device without variables passes without a request.
bool passesTestRead(modbus_t* context, const ModbusDeviceConfig& device)
{
    std::uint16_t word = 0;
    std::uint8_t bit = 0;
    if (!device.inputRegisters.variables.empty())
        return modbus_read_input_registers(context, device.inputRegisters.variables.front().offset, 1, &word) == 1;
    if (!device.inputCoils.variables.empty())
        return modbus_read_input_bits(context, device.inputCoils.variables.front().offset, 1, &bit) == 1;
    if (!device.outputRegisters.variables.empty())
        return modbus_read_registers(context, device.outputRegisters.variables.front().offset, 1, &word) == 1;
    if (!device.outputCoils.variables.empty())
        return modbus_read_bits(context, device.outputCoils.variables.front().offset, 1, &bit) == 1;
    return true;
}

// Only a value of the namespace-0 type the variable is configured with is taken.
bool hasDataType(const UA_Variant& value, OpcUaType dataType)
{
    return value.type != nullptr && value.type->typeId.namespaceIndex == 0 &&
           value.type->typeId.identifierType == UA_NODEIDTYPE_NUMERIC &&
           value.type->typeId.identifier.numeric == static_cast<UA_UInt32>(dataType);
}

// The outcome goes with the server timestamp; a failed read carries no value.
void setReadOutcome(UA_DataValue& dataValue, UA_StatusCode status)
{
    if (status != UA_STATUSCODE_GOOD)
        dataValue.hasValue = false;
    dataValue.hasStatus = true;
    dataValue.status = status;
    dataValue.hasServerTimestamp = true;
    dataValue.serverTimestamp = UA_DateTime_now();
    dataValue.hasSourceTimestamp = false;
    dataValue.hasSourcePicoseconds = false;
    dataValue.hasServerPicoseconds = false;
}

}  // namespace

const UA_DataType* valueTypeOf(OpcUaType dataType)
{
    switch (dataType) {
    case OpcUaType::Boolean: return &UA_TYPES[UA_TYPES_BOOLEAN];
    case OpcUaType::Int16: return &UA_TYPES[UA_TYPES_INT16];
    case OpcUaType::UInt16: return &UA_TYPES[UA_TYPES_UINT16];
    case OpcUaType::Int32: return &UA_TYPES[UA_TYPES_INT32];
    case OpcUaType::UInt32: return &UA_TYPES[UA_TYPES_UINT32];
    case OpcUaType::Int64: return &UA_TYPES[UA_TYPES_INT64];
    case OpcUaType::UInt64: return &UA_TYPES[UA_TYPES_UINT64];
    case OpcUaType::Float: return &UA_TYPES[UA_TYPES_FLOAT];
    case OpcUaType::Double: return &UA_TYPES[UA_TYPES_DOUBLE];
    case OpcUaType::String: return &UA_TYPES[UA_TYPES_STRING];
    case OpcUaType::ByteString: return &UA_TYPES[UA_TYPES_BYTESTRING];
    }
    return nullptr;
}

ModbusVariableConfig::ModbusVariableConfig(ModbusType type_) : modbusType(type_)
{
    if (const DataArea* area = dataAreaOf(type_)) {
        dataType = area->defaultDataType;
        name = std::string(area->defaultNamePrefix) + "1";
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

ModbusRegisters::ModbusRegisters(const DataArea& area) : ModbusRegisters(area.type, area.groupName, area.groupBrowseName)
{
}

struct ModbusClient::SerialLine {
    explicit SerialLine(const ModbusDeviceConfig& settings_)
        : deviceName(settings_.serialDeviceName),
          baud(settings_.serialBaud),
          parity(settings_.serialParity),
          dataBits(settings_.serialDataBits),
          stopBits(settings_.serialStopBits),
          mode(settings_.mode)
    {
    }
    ~SerialLine()
    {
        if (context != nullptr) {
            modbus_close(context);
            modbus_free(context);
        }
    }
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    const std::string deviceName;
    const int baud;
    const char parity;
    const int dataBits;
    const int stopBits;
    const std::string mode;
    // Guards the rest; held for every request and its answer on the line.
    std::recursive_mutex mutex;
    modbus_t* context = nullptr;
    int users = 0;  // units whose connection is the context; it is closed when the last one goes
    // The device behind the context failed (gone, hung up): the next unit to connect opens it
    // again, as the units still holding the context may never make a request that would close it.
    bool broken = false;
};

ModbusClient::ModbusClient(ModbusDeviceConfig config_) : ModbusClient(std::move(config_), nullptr)
{
}

ModbusClient::ModbusClient(ModbusDeviceConfig config_, std::shared_ptr<SerialLine> line_)
    : config(std::move(config_))
{
    if (config.type == "RTU")
        line = line_ ? std::move(line_) : makeSerialLine(config);
}

ModbusClient::~ModbusClient()
{
    disconnect();
}

std::shared_ptr<ModbusClient::SerialLine> ModbusClient::makeSerialLine(const ModbusDeviceConfig& settings)
{
    return std::make_shared<SerialLine>(settings);
}

bool ModbusClient::sameLineSettings(const ModbusDeviceConfig& a, const ModbusDeviceConfig& b)
{
    return a.serialBaud == b.serialBaud && a.serialParity == b.serialParity &&
           a.serialDataBits == b.serialDataBits && a.serialStopBits == b.serialStopBits && a.mode == b.mode;
}

std::recursive_mutex& ModbusClient::connectionMutex()
{
    return line ? line->mutex : mutex;
}

std::uint16_t ModbusClient::swapBytes(std::uint16_t word)
{
    return static_cast<std::uint16_t>((word << 8) | (word >> 8));
}

UA_StatusCode ModbusClient::connect()
{
    std::lock_guard<std::recursive_mutex> lock(connectionMutex());
    UA_StatusCode result = UA_STATUSCODE_BADUNEXPECTEDERROR;
    if (config.portNumber == 0)
        config.portNumber = 502;
    if (config.unitId == 0)
        config.unitId = 1;
    if (config.type == "TCP")
        result = connectTcp();
    else if (config.type == "RTU")
        result = connectRtu();
    if (result == UA_STATUSCODE_GOOD) {
        lastError.clear();
        isConnected = true;
        return result;
    }
    disconnect();
    return result;
}

UA_StatusCode ModbusClient::connectTcp()
{
    // The attempts of an outage are logged once: its first, and the one that reaches the device.
    const bool logAttempt = logNextAttempt;
    if (logAttempt) {
        rvxLogger()->info("ModbusClient: Connecting to {}:{}", config.hostName, config.portNumber);
        logNextAttempt = false;
    }
    auto* context = modbus_new_tcp(config.hostName.c_str(), config.portNumber);
    modbusConnection = context;
    if (context == nullptr || modbus_set_slave(context, config.unitId) != 0)
        return UA_STATUSCODE_BADUNEXPECTEDERROR;
    const Clock::time_point attemptStart = Clock::now();
    if (modbus_connect(context) != 0) {
        // The library leaves the non-blocking connect's own error behind when its wait runs out.
        const int error = errno == EINPROGRESS ? ETIMEDOUT : errno;
        logConnectionError(*rvxLogger(), lastError,
                           fmt::format("ModbusClient: Failed to connect to the Modbus server, error: [{}]",
                                       modbus_strerror(error)));
        return UA_STATUSCODE_BADCOMMUNICATIONERROR;
    }
    // A device that went silent may still take connections: it is back once it answers. Each
    // attempt holds the connection thread for a time-out, so it is tried again only after as long.
    if (answerUnproven && !answersTestRead()) {
        nextAttempt = Clock::now() + (Clock::now() - attemptStart);
        return UA_STATUSCODE_BADCOMMUNICATIONERROR;
    }
    answerUnproven = false;
    if (logAttempt || !lastError.empty())
        rvxLogger()->info("ModbusClient: Connected to {}:{}", config.hostName, config.portNumber);
    return UA_STATUSCODE_GOOD;
}

// The units of a line share its one connection: the first to connect opens it with the line's
// settings, the last to go closes it.
UA_StatusCode ModbusClient::connectRtu()
{
    if (line->context == nullptr || line->broken) {
        const UA_StatusCode opened = openLine();
        if (opened != UA_STATUSCODE_GOOD)
            return opened;
    }
    modbusConnection = line->context;
    ++line->users;
    if (modbus_set_slave(line->context, config.unitId) != 0)
        return UA_STATUSCODE_BADUNEXPECTEDERROR;
    const Clock::time_point attemptStart = Clock::now();
    if (!answersTestRead()) {
        // Each attempt holds the line for a time-out and a drain: while other units use the line
        // it is tried again only after four times as long, so they keep four fifths of it.
        if (line->users > 1)
            nextAttempt = Clock::now() + 4 * (Clock::now() - attemptStart);
        return UA_STATUSCODE_BADCOMMUNICATIONERROR;
    }
    answerUnproven = false;
    if (!lastError.empty())
        rvxLogger()->info("ModbusClient [{}]: test reading succeeded, the device answers again.", config.name);
    return UA_STATUSCODE_GOOD;
}

// An exception answer is an answer too: the device is there, whatever it thinks of the item.
bool ModbusClient::answersTestRead()
{
    const FrameSizes testReadSizes = readFrameSizes(ModbusVariableConfig(ModbusType::InputRegister), 1);
    int error = 0;
    const UA_StatusCode status = exchange(
        [this](modbus_t* context) {
            return passesTestRead(context, config) ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADCOMMUNICATIONERROR;
        },
        testReadSizes.request, testReadSizes.answer, error);
    if (status == UA_STATUSCODE_GOOD || isExceptionAnswer(error, !line))
        return true;
    logConnectionError(*rvxLogger(), lastError,
                       fmt::format("ModbusClient [{}]: failed to perform test reading, error {}: [{}].",
                                   config.name, error, modbus_strerror(error)));
    return false;
}

// A broken line is closed and opened again in the context the units share, so that none of them
// is left holding a context that is gone.
UA_StatusCode ModbusClient::openLine()
{
    auto* context = line->context != nullptr
                        ? line->context
                        : modbus_new_rtu(line->deviceName.c_str(), line->baud, line->parity, line->dataBits,
                                         line->stopBits);
    if (context == nullptr)
        return UA_STATUSCODE_BADUNEXPECTEDERROR;
    if (line->context != nullptr)
        modbus_close(context);
    if (modbus_connect(context) != 0) {
        const int error = errno;
        if (line->context == nullptr)
            modbus_free(context);
        logConnectionError(*rvxLogger(), lastError, fmt::format("Failed to connect to the Modbus server, error: [{}]",
                                                                modbus_strerror(error)));
        return UA_STATUSCODE_BADCOMMUNICATIONERROR;
    }
    if (line->mode == "RS232")
        modbus_rtu_set_serial_mode(context, MODBUS_RTU_RS232);
    else if (line->mode == "RS485")
        modbus_rtu_set_serial_mode(context, MODBUS_RTU_RS485);
    line->context = context;
    line->broken = false;
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode ModbusClient::connectIfNotConnected()
{
    std::lock_guard<std::recursive_mutex> lock(connectionMutex());
    if (modbusConnection != nullptr)
        return UA_STATUSCODE_GOOD;
    return Clock::now() < nextAttempt ? UA_STATUSCODE_BADCOMMUNICATIONERROR : connect();
}

void ModbusClient::disconnect()
{
    isConnected = false;
    std::lock_guard<std::recursive_mutex> lock(connectionMutex());
    closeConnection();
}

void ModbusClient::closeConnection()
{
    isConnected = false;
    auto* context = static_cast<modbus_t*>(modbusConnection);
    if (context == nullptr)
        return;
    modbusConnection = nullptr;
    if (line) {
        if (--line->users > 0)
            return;
        line->context = nullptr;
    }
    modbus_close(context);
    modbus_free(context);
}

// A request on a serial line counts its own time on the wire and its answer's at the line's speed:
// a long request answered in time is not taken for a silent device.
Clock::duration ModbusClient::exchangeDeadline(int requestBytes, int answerBytes) const
{
    Clock::duration deadline = answerTimeOut + transferMargin;
    if (line) {
        const int parityBits = line->parity == 'N' ? 0 : 1;
        const int bitsPerByte = 1 + line->dataBits + parityBits + line->stopBits;
        const auto wireBits = static_cast<std::int64_t>(requestBytes + answerBytes) * bitsPerByte;
        deadline += std::chrono::microseconds(wireBits * 1000000 / std::max(line->baud, 1));
    }
    return deadline;
}

template <typename Request>
UA_StatusCode ModbusClient::exchange(Request request, int requestBytes, int answerBytes, int& error)
{
    auto* context = static_cast<modbus_t*>(modbusConnection);
    setExchangeDeadline(context, exchangeDeadline(requestBytes, answerBytes));
    if (line) {
        // The line's connection serves every unit on it; what waits on it answers nothing asked now.
        modbus_set_slave(context, config.unitId);
        modbus_flush(context);
    }
    errno = 0;
    const UA_StatusCode status = request(context);
    error = status == UA_STATUSCODE_GOOD ? 0 : errno;
    if (line && status == UA_STATUSCODE_BADCOMMUNICATIONERROR) {
        if (lineFailed(error))
            line->broken = true;
        else if (answerMayStillCome(error))
            drainLine(context);
    }
    return status;
}

// Some devices close their TCP connection after each answer, others after a while without requests:
// such a connection is opened again before a request is sent on it, so that a device that answers
// is not taken for a broken link. A failed request still reconnects at most once a second.
void ModbusClient::reopenIfClosedByDevice()
{
    auto* context = static_cast<modbus_t*>(modbusConnection);
    if (line || !closedByDevice(context))
        return;
    modbus_close(context);
    modbus_connect(context);
}

// Later requests are answered at once, without waiting for a device that did not answer this one;
// the connection thread connects it again once it answers a test read, at its next pass.
void ModbusClient::markSilent()
{
    closeConnection();
    answerUnproven = true;
    logNextAttempt = true;
}

// An exception answer is logged once per item and exception, until the item is answered again.
UA_StatusCode ModbusClient::takeAnswer(const ModbusVariableConfig& variable, UA_StatusCode status, int error)
{
    const auto item = std::make_pair(static_cast<int>(variable.modbusType), static_cast<int>(variable.offset));
    if (status == UA_STATUSCODE_GOOD) {
        loggedExceptions.erase(item);
        return status;
    }
    const UA_StatusCode refusal = exceptionStatus(error);
    const int code = error - MODBUS_ENOBASE;
    const auto logged = loggedExceptions.find(item);
    if (logged == loggedExceptions.end() || logged->second != code) {
        loggedExceptions[item] = code;
        rvxLogger()->error("ModbusClient [{}]: {} {} refused with exception {} ({}), answered {}", config.name,
                           areaName(variable.modbusType), variable.offset, exceptionCodeText(error),
                           modbus_strerror(error), UA_StatusCode_name(refusal));
    }
    return refusal;
}

void ModbusClient::reconnectIfDue(const char* resultPrefix)
{
    if (lastConnectionTime.isSet() &&
        DateTime::diffInMilliseconds(lastConnectionTime, DateTime(true)).count() <= 999) {
        return;
    }
    disconnect();
    const UA_StatusCode result = connect();
    std::cout << resultPrefix << result << std::endl;
    lastConnectionTime.now();
}

UA_StatusCode ModbusClient::read(const ModbusVariableConfig& variable, UA_DataValue& dataValue)
{
    // A variable that cannot be read says nothing about the device: its link stays as it is.
    const UA_StatusCode refusal = readRefusal(variable);
    setReadOutcome(dataValue, refusal == UA_STATUSCODE_GOOD ? readWithRetry(variable, dataValue.value) : refusal);
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode ModbusClient::readWithRetry(const ModbusVariableConfig& variable, UA_Variant& value)
{
    const FrameSizes sizes = readFrameSizes(variable, registerForm(variable, MODBUS_MAX_READ_REGISTERS).count);
    for (int attempt = 0;; ++attempt) {
        // Not connected: answered at once, without waiting for a connection attempt in progress
        // and without touching a connection; the connection thread brings the device back.
        if (!isConnected)
            return UA_STATUSCODE_BADCOMMUNICATIONERROR;
        std::lock_guard<std::recursive_mutex> lock(connectionMutex());
        if (modbusConnection == nullptr)
            return UA_STATUSCODE_BADCOMMUNICATIONERROR;
        // A device that closes its connection right after an answer may close it while the next
        // request is on its way: it never took that request, which is asked again on a new one.
        reopenIfClosedByDevice();
        int error = 0;
        const UA_StatusCode status = exchange(
            [&variable, &value](modbus_t* context) { return readValue(context, variable, value); }, sizes.request,
            sizes.answer, error);
        // An answer, a refusal included, is the device's last word on this item.
        if (status == UA_STATUSCODE_GOOD || isExceptionAnswer(error, !line))
            return takeAnswer(variable, status, error);
        if (isSilence(error)) {
            markSilent();
            return status;
        }
        if (attempt == 1) {
            // Closed under the lock of the failed attempt: a connection that the connection
            // thread makes afterwards stays open.
            closeConnection();
            logNextAttempt = true;
            return status;
        }
        reconnectIfDue("Reconnect result = ");
    }
}

UA_StatusCode ModbusClient::write(const ModbusVariableConfig& variable, const UA_DataValue& dataValue)
{
    const UA_Variant& value = dataValue.value;
    if (value.data == nullptr)
        return UA_STATUSCODE_BADINVALIDARGUMENT;
    // A variable holds one value: an array (of one element or of none included) is no value of
    // its type, and only its first element would reach the device.
    if (!UA_Variant_isScalar(&value) || !hasDataType(value, variable.dataType))
        return UA_STATUSCODE_BADTYPEMISMATCH;
    // Refused before the device is asked: neither retried nor a reason to reconnect.
    const UA_StatusCode refusal = writeRefusal(variable, value);
    if (refusal != UA_STATUSCODE_GOOD)
        return refusal;
    // Not connected: answered at once, as a read is.
    if (!isConnected)
        return UA_STATUSCODE_BADCOMMUNICATIONERROR;
    std::lock_guard<std::recursive_mutex> lock(connectionMutex());
    if (modbusConnection == nullptr)
        return UA_STATUSCODE_BADCOMMUNICATIONERROR;
    const FrameSizes sizes = writeFrameSizes(variable, registerForm(variable, MODBUS_MAX_WRITE_REGISTERS).count);
    reopenIfClosedByDevice();
    UA_StatusCode status = UA_STATUSCODE_BADCOMMUNICATIONERROR;
    for (int attempt = 0; attempt < 2;) {
        // A failed reconnect leaves no context; the attempt then fails without a request.
        int error = 0;
        status = modbusConnection == nullptr
                     ? UA_STATUSCODE_BADCOMMUNICATIONERROR
                     : exchange([&variable, &value](modbus_t* context) { return writeValue(context, variable, value); },
                                sizes.request, sizes.answer, error);
        if (status == UA_STATUSCODE_GOOD || isExceptionAnswer(error, !line))
            return takeAnswer(variable, status, error);
        // A device that did not answer may have taken the write all the same: it is not sent again.
        if (isSilence(error)) {
            markSilent();
            break;
        }
        // Nor is a write whose connection was cut while its answer was awaited: the device may have
        // taken it before the connection went. The next request opens the connection again.
        if (!line && error == ECONNRESET)
            break;
        if (++attempt == 2)
            break;
        reconnectIfDue("Modbus Client: Reconnect result = ");
    }
    return status;
}

}  // namespace rvx
}  // namespace HVK
