#pragma once

// The Modbus device client, the records of a device and its variables, and the data types and
// data areas: the one table of the areas' spellings and the open62541 type of each data type.

#include "rvx/DateTime.h"

#include <open62541/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace HVK {
namespace rvx {

// Modbus data area of a register group and of its variables.
enum class ModbusType : std::uint8_t {
    OutputCoil = 0,
    InputCoil = 1,
    InputRegister = 3,
    OutputRegister = 4,
};

// OPC UA data type of a variable; each value is the data type's numeric id in namespace 0.
// A member of this type may hold a number that is no enumerator (the reader stores it unchecked).
enum class OpcUaType : std::uint8_t {
    Boolean = 1,
    Int16 = 4,
    UInt16 = 5,
    Int32 = 6,
    UInt32 = 7,
    Int64 = 8,
    UInt64 = 9,
    Float = 10,
    Double = 11,
    String = 12,
    ByteString = 15,
};

// The open62541 type of a value of the data type; null for a number that is no type a variable takes.
const UA_DataType* valueTypeOf(OpcUaType dataType);

// Every spelling of a data area, in files, node names and log lines: the key of its group in the
// configuration, the default name and browse name of the group record, the prefix of a variable's
// default name in the configuration, of its node id and of its node name, and its name in the log.
struct DataArea {
    ModbusType type;
    const char* groupKey;
    const char* groupName;
    const char* groupBrowseName;
    const char* defaultNamePrefix;
    const char* keyPrefix;
    const char* namePrefix;
    const char* logName;
    OpcUaType defaultDataType;
    bool writable;
};

// The data areas in the order the configuration reads and writes a device's groups.
// "Holding Register" and "holdingResisters" are spelt so in every file written.
inline constexpr std::array<DataArea, 4> dataAreas = {{
    {ModbusType::InputCoil, "inputCoils", "Input Coils", "inputCoils", "IC", "ic", "IC", "discrete input",
     OpcUaType::Boolean, false},
    {ModbusType::OutputCoil, "outputCoils", "Output Coils", "outputCoils", "OC", "oc", "OC", "coil", OpcUaType::Boolean,
     true},
    {ModbusType::InputRegister, "inputRegisters", "Input Registers", "inputRegisters", "IR", "ir", "IR",
     "input register", OpcUaType::UInt16, false},
    {ModbusType::OutputRegister, "holdingRegisters", "Holding Register", "holdingResisters", "HR", "or", "OR",
     "holding register", OpcUaType::UInt16, true},
}};

// The area of the type; null for a number that is no data area.
constexpr const DataArea* dataAreaOf(ModbusType type)
{
    for (const DataArea& area : dataAreas) {
        if (area.type == type)
            return &area;
    }
    return nullptr;
}

// One OPC UA variable mapped onto one or more consecutive Modbus items of one device.
struct ModbusVariableConfig {
    std::uint16_t unitId = 1;
    std::uint16_t namespaceIndex = 1;
    std::uint16_t offset = 0;
    std::string name;
    OpcUaType dataType = OpcUaType::UInt16;
    ModbusType modbusType = ModbusType::InputRegister;
    bool swapBytes = false;
    bool swapWords = false;
    std::int16_t arrayLength = -1;
    std::int16_t length = 2;
    std::uint16_t number = 1;
    std::uint32_t index = 0;
    std::string indexFormat;
    std::string offsetFormat;

    ModbusVariableConfig() = default;
    explicit ModbusVariableConfig(ModbusType type_);

    // The Modbus address that follows this variable (modulo 65536).
    std::uint16_t getNextOffset() const;
};

// One register group of a device.
struct ModbusRegisters {
    ModbusType type = ModbusType::InputRegister;
    std::string name = dataAreaOf(ModbusType::InputRegister)->groupName;
    std::string browseName = dataAreaOf(ModbusType::InputRegister)->groupBrowseName;
    std::vector<ModbusVariableConfig> variables;

    ModbusRegisters() = default;
    ModbusRegisters(ModbusType type_, const std::string& name_, const std::string& browseName_);
    // The group of a data area under the area's default name and browse name.
    explicit ModbusRegisters(const DataArea& area);
};

// One Modbus device and how to reach it.
struct ModbusDeviceConfig {
    std::uint16_t unitId = 1;
    std::string name = "Modbus Device";
    std::string description;
    std::string browseName;
    std::string type = "TCP";
    std::string mode = "RS232";
    std::string hostName = "127.0.0.1";
    std::uint16_t portNumber = 502;
    std::string serialDeviceName = "/dev/ttyS0";
    int serialBaud = 9600;
    char serialParity = 'N';
    int serialDataBits = 8;
    int serialStopBits = 1;
    ModbusRegisters inputCoils{*dataAreaOf(ModbusType::InputCoil)};
    ModbusRegisters outputCoils{*dataAreaOf(ModbusType::OutputCoil)};
    ModbusRegisters inputRegisters{*dataAreaOf(ModbusType::InputRegister)};
    ModbusRegisters outputRegisters{*dataAreaOf(ModbusType::OutputRegister)};
};

// The Modbus part of the configuration.
struct ModbusConfig {
    std::vector<ModbusDeviceConfig> devices;
};

// One connection to one Modbus device over TCP or serial RTU. Every use of the connection is
// serialised by the client's own lock, or on a serial line by the line's; one request and its
// answer are bounded by a deadline that counts the frames' time on a serial line. An exception
// answer is the device's answer: it is neither retried nor a reason to reconnect. A device that
// does not answer is taken as silent: its connection is closed and it is connected again once it
// answers a test read. Other failures are tried once more, reconnecting in between at most once per
// second. A variable or value refused before the device is asked is answered at once and leaves the
// connection as it is; so is a read or write while the client is not connected. Owned through
// std::shared_ptr, never copied.
class ModbusClient {
public:
    // A serial line that the units on it share: one connection, and one lock held for every
    // request and its answer, so that one request at a time is on the line whichever unit and
    // thread makes it. It runs with the line settings it was made with.
    struct SerialLine;

    // A serial device's client gets a line of its own.
    explicit ModbusClient(ModbusDeviceConfig config_);
    // A serial device's client shares `line_` with the other units on it; a TCP client has none.
    ModbusClient(ModbusDeviceConfig config_, std::shared_ptr<SerialLine> line_);
    ~ModbusClient();
    ModbusClient(const ModbusClient&) = delete;
    ModbusClient& operator=(const ModbusClient&) = delete;

    // A line run with `settings`' serial device name, baud rate, parity, data and stop bits and mode.
    static std::shared_ptr<SerialLine> makeSerialLine(const ModbusDeviceConfig& settings);
    static bool sameLineSettings(const ModbusDeviceConfig& a, const ModbusDeviceConfig& b);

    UA_StatusCode connect();
    UA_StatusCode connectIfNotConnected();
    void disconnect();

    // Always returns Good; the outcome is the status of `dataValue`.
    UA_StatusCode read(const ModbusVariableConfig& variable, UA_DataValue& dataValue);
    UA_StatusCode write(const ModbusVariableConfig& variable, const UA_DataValue& dataValue);

    static std::uint16_t swapBytes(std::uint16_t word);

protected:
    UA_StatusCode connectTcp();
    UA_StatusCode connectRtu();
    // Opens the serial line, or opens it again when it broke; the line's lock is held.
    UA_StatusCode openLine();
    // Reconnects when the last reconnect made by a read or write is more than 999 ms old and
    // writes the outcome to standard output after `resultPrefix`.
    void reconnectIfDue(const char* resultPrefix);
    // Reads from the device, trying once more after a failure; a failure leaves the client
    // disconnected.
    UA_StatusCode readWithRetry(const ModbusVariableConfig& variable, UA_Variant& value);
    // The lock every use of the connection holds: the serial line's, or the client's own.
    std::recursive_mutex& connectionMutex();
    // Makes one request of this unit on the open connection (`request` takes the modbus_t*), with
    // a deadline for the request of `requestBytes` and its answer of `answerBytes`; `error` gets
    // the library's error code of a failed request.
    template <typename Request>
    UA_StatusCode exchange(Request request, int requestBytes, int answerBytes, int& error);
    std::chrono::steady_clock::duration exchangeDeadline(int requestBytes, int answerBytes) const;
    // Reads one item of the device; an exception answer passes. The lock is held.
    bool answersTestRead();
    // Opens the TCP connection again when the device has closed it; the lock is held.
    void reopenIfClosedByDevice();
    // The device did not answer; the lock is held.
    void markSilent();
    // The outcome of an answered request: Good, or the status the device's exception maps to.
    UA_StatusCode takeAnswer(const ModbusVariableConfig& variable, UA_StatusCode status, int error);
    // Closes the connection; the lock is held.
    void closeConnection();

    ModbusDeviceConfig config;
    std::recursive_mutex mutex;
    void* modbusConnection = nullptr;  // modbus_t*
    std::atomic<bool> isConnected{false};
    std::string lastError;
    HVK::DateTime lastConnectionTime;
    std::shared_ptr<SerialLine> line;
    // False while the device has not answered since its last logged connection attempt: the
    // attempts of an outage are logged once.
    bool logNextAttempt = true;
    // A unit that does not answer is tried again no earlier than this.
    std::chrono::steady_clock::time_point nextAttempt;
    // The device went silent: a new connection to it counts once it answers a test read.
    bool answerUnproven = false;
    // The exception last logged for an item (its area and address) that has not been answered since.
    std::map<std::pair<int, int>, int> loggedExceptions;
};

}  // namespace rvx
}  // namespace HVK
