// ModbusOpcUaServer: the gateway. Builds the address space of the configured devices, routes each
// variable's read and write to its device's client, keeps the devices connected and serves the
// configuration and restart methods.

#include "rvx/ModbusOpcUaServer.h"

#include "rvx/AddressSpaceNames.h"
#include "rvx/RequestBudget.h"
#include "rvx/Utils.h"

#include <open62541/plugin/log.h>
#include <open62541/types.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <new>
#include <set>
#include <vector>

namespace HVK {
namespace rvx {

namespace {

const char* const testModeFileName = "./data/rvxuas-test-mode.txt";
const char* const delayReadStateFileName = "./data/rvxuas-delay-read-state.txt";
const unsigned int delayReadStateMilliseconds = 5000;
const std::chrono::milliseconds connectionPassInterval{100};
const unsigned int defaultRestartDelayMilliseconds = 1000;
char locale[] = "en-US";

// Threads that cannot be joined where they end. The process joins them when it exits, before the
// loggers they use are destroyed: the holder is made at its first use, after logging is set up,
// so it is destroyed before logging is.
class ThreadsJoinedAtExit {
public:
    static ThreadsJoinedAtExit& instance()
    {
        static ThreadsJoinedAtExit threads;
        return threads;
    }

    void keep(std::thread thread)
    {
        std::lock_guard<std::mutex> lock(mutex);
        threads.push_back(std::move(thread));
    }

    ~ThreadsJoinedAtExit()
    {
        std::vector<std::thread> ending;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ending.swap(threads);
        }
        for (std::thread& thread : ending)
            thread.join();
    }

private:
    ThreadsJoinedAtExit() = default;

    std::mutex mutex;
    std::vector<std::thread> threads;
};

// Logs a line on the file logger and then on the console logger; without a console logger (a
// library user that set up no logging) the line goes to the file logger alone.
template <typename... Args>
void logOnFileAndConsole(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args)
{
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    Utils::rvxLogger()->log(level, text);
    if (auto console = spdlog::get("console"))
        console->log(level, text);
}

template <typename... Args>
void logCriticalOnFileAndConsole(fmt::format_string<Args...> format, Args&&... args)
{
    logOnFileAndConsole(spdlog::level::critical, format, std::forward<Args>(args)...);
}

// The stack's own administrator session: ns=0;g=00000001-0000-0000-0000-000000000000. Client
// sessions have random GUIDs, any of which may begin with 1. A call without a session is not the
// stack's own: the stack samples a subscription that no session holds (its session closed without
// deleting it, before another session takes it over) that way, and those samples are the values
// the client gets when it takes the subscription over.
bool isInternalSession(const UA_NodeId* sessionId)
{
    if (sessionId == nullptr)
        return false;
    UA_Guid adminGuid = UA_GUID_NULL;
    adminGuid.data1 = 1;
    const UA_NodeId adminSessionId = UA_NODEID_GUID(0, adminGuid);
    return UA_NodeId_equal(sessionId, &adminSessionId);
}

bool isServerStateNode(const UA_NodeId& nodeId)
{
    const UA_NodeId serverState = UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERSTATUS_STATE);
    return UA_NodeId_equal(&nodeId, &serverState);
}

// Non-owning views of a std::string; the string must outlive the open62541 value.
UA_String stringView(const std::string& text)
{
    UA_String s;
    s.length = text.size();
    s.data = reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()));
    return s;
}

UA_NodeId stringNodeId(const std::string& id)
{
    UA_NodeId nodeId = UA_NODEID_NULL;
    nodeId.namespaceIndex = 1;
    nodeId.identifierType = UA_NODEIDTYPE_STRING;
    nodeId.identifier.string = stringView(id);
    return nodeId;
}

UA_QualifiedName qualifiedName(const std::string& name)
{
    UA_QualifiedName qn;
    qn.namespaceIndex = 1;
    qn.name = stringView(name);
    return qn;
}

UA_LocalizedText localizedText(const std::string& text)
{
    UA_LocalizedText lt;
    lt.locale = UA_STRING(locale);
    lt.text = stringView(text);
    return lt;
}

// A client needs the connection settings and, for the test read of a serial line, the first
// variable of each group; the expanded variables stay with the address space.
void cutToConnectionSettings(ModbusDeviceConfig& device)
{
    for (ModbusRegisters* group :
         {&device.inputCoils, &device.outputCoils, &device.inputRegisters, &device.outputRegisters}) {
        if (group->variables.size() > 1) {
            group->variables.resize(1);
            group->variables.shrink_to_fit();
        }
    }
}

ModbusDeviceConfig connectionSettings(const ModbusDeviceConfig& device)
{
    ModbusDeviceConfig settings = device;
    cutToConnectionSettings(settings);
    return settings;
}

// The units of one serial device share one line, run with the first unit's line settings; the
// units that name other settings are reported in one line per serial device.
class SerialLines {
public:
    std::shared_ptr<ModbusClient::SerialLine> lineOf(const ModbusDeviceConfig& device)
    {
        if (device.type != "RTU")
            return nullptr;
        // Two names of one device (a link and its target) are one line.
        std::error_code error;
        const std::filesystem::path path = std::filesystem::weakly_canonical(device.serialDeviceName, error);
        Line& line = lines[error ? device.serialDeviceName : path.string()];
        if (!line.first) {
            line.first = &device;
            line.line = ModbusClient::makeSerialLine(device);
        } else if (!ModbusClient::sameLineSettings(*line.first, device)) {
            line.differing.push_back(device.unitId);
        }
        return line.line;
    }

    void reportDifferences() const
    {
        for (const auto& entry : lines) {
            const Line& line = entry.second;
            if (line.differing.empty())
                continue;
            const ModbusDeviceConfig& first = *line.first;
            logOnFileAndConsole(spdlog::level::err,
                                "ModbusOpcUaServer: units {} on serial device {} name other line settings than unit "
                                "{}; the line runs with unit {}'s: {} baud, parity {}, {} data bits, {} stop bits, "
                                "mode {}",
                                fmt::join(line.differing, ", "), first.serialDeviceName, first.unitId, first.unitId,
                                first.serialBaud, first.serialParity, first.serialDataBits, first.serialStopBits,
                                first.mode);
        }
    }

private:
    struct Line {
        const ModbusDeviceConfig* first = nullptr;
        std::shared_ptr<ModbusClient::SerialLine> line;
        std::vector<std::uint16_t> differing;
    };
    std::map<std::string, Line> lines;
};

// Sets the value to a scalar zero (false, 0, 0.0 or a null string) of the given type.
UA_StatusCode setZeroValue(UA_Variant& value, const UA_DataType* type)
{
    if (type == nullptr)
        return UA_STATUSCODE_BADINTERNALERROR;
    void* zero = UA_new(type);
    if (zero == nullptr)
        return UA_STATUSCODE_BADOUTOFMEMORY;
    const UA_StatusCode status = UA_Variant_setScalarCopy(&value, zero, type);
    UA_delete(zero, type);
    return status;
}

// The node and everything after it in its device are left out of the address space.
void logRefusedNode(const std::string& key, const std::string& deviceName, UA_StatusCode status)
{
    spdlog::error("ModbusOpcUaServer: node ns=1;s={} refused: {}; it and the nodes after it in device {} are "
                  "not served",
                  key, UA_StatusCode_name(status), deviceName);
}

UA_StatusCode readFromValueCache(UaServer& server, const UA_NodeId& nodeId, UA_Boolean sourceTimeStamp,
                                 UA_DataValue& dataValue)
{
    auto& values = server.getValues();
    const auto entry = values.find(UaServer::uaNodeIdToString(nodeId));
    if (entry == values.end())
        return UA_STATUSCODE_BADINTERNALERROR;
    const UA_DataValue& cached = entry->second;
    dataValue.hasValue = cached.hasValue;
    if (cached.hasValue) {
        const UA_StatusCode status = UA_Variant_copy(&cached.value, &dataValue.value);
        if (status != UA_STATUSCODE_GOOD)
            return status;
    }
    dataValue.hasSourcePicoseconds = false;
    dataValue.hasServerPicoseconds = false;
    dataValue.hasStatus = cached.hasStatus;
    if (cached.hasStatus)
        dataValue.status = cached.status;
    dataValue.hasSourceTimestamp = sourceTimeStamp && cached.hasSourceTimestamp;
    if (dataValue.hasSourceTimestamp)
        dataValue.sourceTimestamp = cached.sourceTimestamp;
    dataValue.serverTimestamp = UA_DateTime_now();
    dataValue.hasServerTimestamp = true;
    return UA_STATUSCODE_GOOD;
}

// Test mode: the gateway itself reports the server as running.
UA_StatusCode readServerStateForTest(UA_DataValue& dataValue)
{
    const UA_Int32 running = UA_SERVERSTATE_RUNNING;
    const UA_StatusCode status = UA_Variant_setScalarCopy(&dataValue.value, &running, &UA_TYPES[UA_TYPES_INT32]);
    if (status != UA_STATUSCODE_GOOD)
        return status;
    dataValue.hasValue = true;
    dataValue.hasSourcePicoseconds = false;
    dataValue.hasServerPicoseconds = false;
    dataValue.status = UA_STATUSCODE_GOOD;
    dataValue.hasStatus = true;
    dataValue.sourceTimestamp = UA_DateTime_now();
    dataValue.hasSourceTimestamp = true;
    dataValue.serverTimestamp = UA_DateTime_now();
    dataValue.hasServerTimestamp = true;
    if (HVK::Utils::fileExists(delayReadStateFileName)) {
        logCriticalOnFileAndConsole("Detected file {}, read server state will be delayed for {} ms.",
                                    delayReadStateFileName, delayReadStateMilliseconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayReadStateMilliseconds));
    }
    return UA_STATUSCODE_GOOD;
}

// A read with an index range gets that part of the value, cut as the stack cuts the values of its
// own variables: a String or ByteString to the bytes in the range. A range the value does not have
// (any range of a number or a Boolean, or one past the end of a text) leaves no value and the
// stack's status for it.
void keepIndexRange(const UA_NumericRange& range, UA_DataValue& dataValue)
{
    // The stack takes a value that is there as read, whatever the has-value flag says.
    if (UA_Variant_isEmpty(&dataValue.value))
        return;
    UA_Variant part;
    UA_Variant_init(&part);
    const UA_StatusCode status = UA_Variant_copyRange(&dataValue.value, &part, range);
    UA_Variant_clear(&dataValue.value);
    dataValue.value = part;
    if (status != UA_STATUSCODE_GOOD) {
        dataValue.hasValue = false;
        dataValue.hasStatus = true;
        dataValue.status = status;
    }
}

UA_StatusCode readVariable(const UA_NodeId* sessionId, const UA_NodeId& nodeId, void* nodeContext,
                           UA_Boolean sourceTimeStamp, UA_DataValue& dataValue)
{
    if (nodeContext != nullptr) {
        auto* server = static_cast<UaServer*>(nodeContext);
        const UA_StatusCode status = isInternalSession(sessionId) ? UA_STATUSCODE_BADNOTIMPLEMENTED
                                                                  : server->readFromDevice(nodeId, dataValue);
        if (status != UA_STATUSCODE_BADNOTIMPLEMENTED)
            return status;
        return readFromValueCache(*server, nodeId, sourceTimeStamp, dataValue);
    }
    if (isServerStateNode(nodeId))
        return readServerStateForTest(dataValue);
    return UA_STATUSCODE_BADINTERNALERROR;
}

UA_StatusCode writeVariable(const UA_NodeId* sessionId, const UA_NodeId& nodeId, void* nodeContext,
                            const UA_NumericRange* range, const UA_DataValue* data)
{
    if (nodeContext == nullptr) {
        Utils::rvxLogger()->critical("ModbusOpcUaServer: Critical error in function 'onWriteCallback': "
                                     "argument 'nodeContext' is invalid");
        return UA_STATUSCODE_BADINVALIDARGUMENT;
    }
    auto* server = static_cast<UaServer*>(nodeContext);
    const bool internalSession = isInternalSession(sessionId);
    const UA_Logger* logger = server->getLogger();
    if (logger == nullptr)
        std::cerr << "writeValue: Logger is not initialized." << std::endl;
    if (data == nullptr) {
        if (logger != nullptr)
            UA_LOG_ERROR(logger, UA_LOGCATEGORY_USERLAND, "writeValue: argument 'data' is null");
        return UA_STATUSCODE_BADINVALIDARGUMENT;
    }
    // Values are written whole: a part would need the rest read from the device first, and the
    // device may change it in between.
    if (range != nullptr)
        return UA_STATUSCODE_BADWRITENOTSUPPORTED;
    // A device keeps the value alone: a value the client marks Bad or Uncertain would become the
    // device's own value, read back as Good. Timestamps only describe the value, and are dropped.
    if (data->hasStatus && !UA_StatusCode_isGood(data->status))
        return UA_STATUSCODE_BADWRITENOTSUPPORTED;
    // The stack's own writes (default values while nodes are added) are accepted and go nowhere;
    // a client's write gets the device's answer, a refusal included.
    return internalSession ? UA_STATUSCODE_GOOD : server->writeToDevice(nodeId, *data);
}

UA_StatusCode readValue(UA_Server*, const UA_NodeId* sessionId, void*, const UA_NodeId* nodeId, void* nodeContext,
                        UA_Boolean sourceTimeStamp, const UA_NumericRange* range, UA_DataValue* dataValue)
{
    return answerWithoutThrowing("ModbusOpcUaServer: readValue", [&] {
        const UA_StatusCode status = readVariable(sessionId, *nodeId, nodeContext, sourceTimeStamp, *dataValue);
        if (status == UA_STATUSCODE_GOOD && range != nullptr)
            keepIndexRange(*range, *dataValue);
        return status;
    });
}

UA_StatusCode writeValue(UA_Server*, const UA_NodeId* sessionId, void*, const UA_NodeId* nodeId, void* nodeContext,
                         const UA_NumericRange* range, const UA_DataValue* data)
{
    return answerWithoutThrowing("ModbusOpcUaServer: writeValue",
                                 [&] { return writeVariable(sessionId, *nodeId, nodeContext, range, data); });
}

ModbusOpcUaServer* gatewayOf(void* methodContext)
{
    return static_cast<ModbusOpcUaServer*>(methodContext);
}

// The application's answer; whatever it throws becomes the reply, since the upload call itself
// always succeeds.
std::string askToChangeConfiguration(ModbusOpcUaServer& gateway, const std::string& newConfiguration)
{
    if (!gateway.onConfigurationChange)
        return "Internal error: configuration change is not supported.";
    try {
        return gateway.onConfigurationChange(newConfiguration);
    } catch (const std::exception& e) {
        return fmt::format("Internal error: {}", e.what());
    } catch (...) {
        return "Internal error: unknown exception.";
    }
}

UA_StatusCode setConfiguration(void* methodContext, size_t inputSize, const UA_Variant* input, UA_Variant* output)
{
    std::string reply;
    if (methodContext == nullptr) {
        reply = "Internal error: method context is null.";
    } else if (inputSize != 0 && input != nullptr && input[0].data != nullptr) {
        const auto* text = static_cast<const UA_String*>(input[0].data);
        const std::string newConfiguration(reinterpret_cast<const char*>(text->data), text->length);
        reply = askToChangeConfiguration(*gatewayOf(methodContext), newConfiguration);
    } else {
        reply = "Invalid argument: new configuration is empty.";
    }
    // The call itself always succeeds; an accepted configuration is answered with a null String.
    UA_String result = reply.empty() ? UA_STRING_NULL : stringView(reply);
    return UA_Variant_setScalarCopy(&output[0], &result, &UA_TYPES[UA_TYPES_STRING]);
}

UA_StatusCode getConfiguration(void* methodContext, UA_Variant* output)
{
    if (methodContext == nullptr)
        return UA_STATUSCODE_BADINVALIDARGUMENT;
    const std::string configuration = gatewayOf(methodContext)->getConfigurationAsString();
    UA_String text = UA_STRING(const_cast<char*>(configuration.c_str()));
    return UA_Variant_setScalarCopy(&output[0], &text, &UA_TYPES[UA_TYPES_STRING]);
}

UA_StatusCode restart(void* methodContext, size_t inputSize, const UA_Variant* input)
{
    if (methodContext == nullptr)
        return UA_STATUSCODE_BADINVALIDARGUMENT;
    unsigned int delay = defaultRestartDelayMilliseconds;
    if (inputSize != 0 && input != nullptr && input[0].data != nullptr && input[0].type != nullptr &&
        input[0].type->typeId.identifierType == UA_NODEIDTYPE_NUMERIC &&
        input[0].type->typeId.identifier.numeric == UA_NS0ID_UINT32)
        delay = *static_cast<const UA_UInt32*>(input[0].data);
    auto& onRestartMethodCalled = gatewayOf(methodContext)->onRestartMethodCalled;
    if (!onRestartMethodCalled)
        return UA_STATUSCODE_BADNOTIMPLEMENTED;
    onRestartMethodCalled(delay);
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode setConfigurationMethodCallback(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*,
                                             void* methodContext, const UA_NodeId*, void*, size_t inputSize,
                                             const UA_Variant* input, size_t, UA_Variant* output)
{
    return answerWithoutThrowing("ModbusOpcUaServer: SetConfiguration",
                                 [&] { return setConfiguration(methodContext, inputSize, input, output); });
}

UA_StatusCode getConfigurationMethodCallback(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*,
                                             void* methodContext, const UA_NodeId*, void*, size_t,
                                             const UA_Variant*, size_t, UA_Variant* output)
{
    return answerWithoutThrowing("ModbusOpcUaServer: GetConfiguration",
                                 [&] { return getConfiguration(methodContext, output); });
}

UA_StatusCode restartMethodCallback(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* methodContext,
                                    const UA_NodeId*, void*, size_t inputSize, const UA_Variant* input, size_t,
                                    UA_Variant*)
{
    return answerWithoutThrowing("ModbusOpcUaServer: Restart",
                                 [&] { return restart(methodContext, inputSize, input); });
}

struct ArgumentDescription {
    const char* name;
    UA_UInt32 dataType;
    const char* description;
};

UA_Argument makeArgument(const ArgumentDescription& description)
{
    UA_Argument argument;
    UA_Argument_init(&argument);
    argument.name = UA_STRING(const_cast<char*>(description.name));
    argument.dataType = UA_NODEID_NUMERIC(0, description.dataType);
    argument.valueRank = UA_VALUERANK_SCALAR;
    argument.description = UA_LOCALIZEDTEXT(locale, const_cast<char*>(description.description));
    return argument;
}

struct MethodDescription {
    std::string browseName;
    std::string displayName;
    std::string description;
    std::vector<ArgumentDescription> inputs;
    std::vector<ArgumentDescription> outputs;
    UA_MethodCallback callback;
};

UA_StatusCode addMethod(UA_Server* server, const MethodDescription& method, void* methodContext)
{
    UA_MethodAttributes attributes = UA_MethodAttributes_default;
    attributes.displayName = localizedText(method.displayName);
    attributes.description = localizedText(method.description);
    attributes.executable = true;
    attributes.userExecutable = true;
    std::vector<UA_Argument> inputs, outputs;
    for (const auto& input : method.inputs)
        inputs.push_back(makeArgument(input));
    for (const auto& output : method.outputs)
        outputs.push_back(makeArgument(output));
    return UA_Server_addMethodNode(server, stringNodeId(method.browseName),
                                   UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER),
                                   UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT), qualifiedName(method.browseName),
                                   attributes, method.callback, inputs.size(), inputs.data(), outputs.size(),
                                   outputs.data(), methodContext, nullptr);
}

}  // namespace

ModbusOpcUaServer::ModbusOpcUaServer() = default;

struct ModbusOpcUaServer::ConnectionThreadStop {
    std::mutex mutex;
    std::condition_variable requested;
    bool isRequested = false;

    void request()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            isRequested = true;
        }
        requested.notify_all();
    }

    // A life without devices gives the thread nothing to do: it waits until it is stopped rather
    // than wake the process ten times a second.
    void waitBetweenPasses(bool hasDevices)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (hasDevices)
            requested.wait_for(lock, connectionPassInterval, [this] { return isRequested; });
        else
            requested.wait(lock, [this] { return isRequested; });
    }
};

ModbusOpcUaServer::~ModbusOpcUaServer()
{
    stopConnectionThread();
    UA_NodeId_clear(&deviceSetNodeId);
}

void ModbusOpcUaServer::Init(std::string config)
{
    configurationWithoutOverrides.clear();
    serverConfig.clear();
    serverConfig.configurationJsonString = std::move(config);
    const std::string readResult = serverConfig.Parse(serverConfig.configurationJsonString);
    Init(serverConfig.uaConfig, serverConfig.modbusConfig);
    // A text that was not read to its end (the memory ran out, or nobody checked it before) would
    // serve a part of its devices as if it were the whole configuration: the life does not start.
    if (!readResult.empty() && initStatus == UA_STATUSCODE_GOOD) {
        logOnFileAndConsole(spdlog::level::err, "ModbusOpcUaServer: the configuration cannot be started: {}",
                            readResult);
        initStatus = UA_STATUSCODE_BADCONFIGURATIONERROR;
    }
}

void ModbusOpcUaServer::Init(std::string config, std::string configWithoutOverrides)
{
    Init(std::move(config));
    if (configWithoutOverrides != serverConfig.configurationJsonString)
        configurationWithoutOverrides = std::move(configWithoutOverrides);
}

void ModbusOpcUaServer::Init(const UaServerConfig& config, const ModbusConfig& modbusConfig_)
{
    numberOfVariables = 0;
    initStatus = UA_STATUSCODE_GOOD;
    UaServer::Init(config);
    productName = "tarvel Modbus OPC UA  Server";
    productUri = "urn:HVK:modbus:OpcUaServer";
    manufacturerName = "Hallvik";
    applicationName = productName + " at " + getHostName();
    applicationUri = productUri + ":" + getHostName();
    typesNamespaceUri = applicationUri;
    try {
        serverConfig.modbusConfig = modbusConfig_;
    } catch (const std::bad_alloc&) {
        serverConfig.modbusConfig.devices.clear();
        initStatus = UA_STATUSCODE_BADOUTOFMEMORY;
        logOnFileAndConsole(spdlog::level::err, "ModbusOpcUaServer: out of memory while taking the configuration");
    }

    std::weak_ptr<ModbusOpcUaServer> weakSelf = std::static_pointer_cast<ModbusOpcUaServer>(shared_from_this());
    if (connectionThread) {
        stopConnectionThread();
        shutdownFlag = false;
    }
    try {
        connectionThreadStop = std::make_shared<ConnectionThreadStop>();
        connectionThread = std::make_shared<std::thread>(runConnectionThread, weakSelf, connectionThreadStop,
                                                         !serverConfig.modbusConfig.devices.empty());
    } catch (const std::exception& e) {  // no memory or no thread left
        connectionThread.reset();
        initStatus = UA_STATUSCODE_BADRESOURCEUNAVAILABLE;
        logOnFileAndConsole(spdlog::level::err, "ModbusOpcUaServer: cannot start the connection thread: {}", e.what());
    }
}

std::string ModbusOpcUaServer::getConfigurationAsString()
{
    return configurationWithoutOverrides.empty() ? serverConfig.configurationJsonString : configurationWithoutOverrides;
}

void ModbusOpcUaServer::stopConnectionThread()
{
    shutdownFlag = true;
    if (connectionThreadStop)
        connectionThreadStop->request();
    if (!connectionThread || !connectionThread->joinable())
        return;
    // Destroyed on the connection thread itself, which cannot join itself: it ends on its own and
    // is joined when the process exits.
    if (connectionThread->get_id() == std::this_thread::get_id())
        ThreadsJoinedAtExit::instance().keep(std::move(*connectionThread));
    else
        connectionThread->join();
}

// The thread holds the gateway only for moments, never while it connects or sleeps, so the
// owner's last reference nearly always destroys the gateway on the owner's thread. When the
// thread itself happens to drop the last one, the destructor runs here: the thread then never
// touches the gateway again (every look at it goes through the weak reference) and ends.
void ModbusOpcUaServer::runConnectionThread(std::weak_ptr<ModbusOpcUaServer> weakSelf,
                                            std::shared_ptr<ConnectionThreadStop> stop, bool hasDevices)
{
    spdlog::trace("ModbusOpcUaServer: Starting connection thread.");
    for (;;) {
        std::map<std::uint16_t, std::shared_ptr<ModbusClient>> clients;
        {
            std::shared_ptr<ModbusOpcUaServer> self = weakSelf.lock();
            if (!self)
                break;
            if (!self->shutdownFlag)
                clients = self->copyClientTable();
        }
        connectClients(clients);
        const ConnectionThreadState state = stateOf(weakSelf);
        if (state == ConnectionThreadState::GatewayGone)
            break;
        if (state == ConnectionThreadState::Running)
            stop->waitBetweenPasses(hasDevices);
        if (stateOf(weakSelf) != ConnectionThreadState::Running)
            break;
    }
    spdlog::trace("ModbusOpcUaServer: Connection thread stopped.");
}

ModbusOpcUaServer::ConnectionThreadState ModbusOpcUaServer::stateOf(const std::weak_ptr<ModbusOpcUaServer>& weakSelf)
{
    const std::shared_ptr<ModbusOpcUaServer> self = weakSelf.lock();
    if (!self)
        return ConnectionThreadState::GatewayGone;
    return self->shutdownFlag ? ConnectionThreadState::ShutdownRequested : ConnectionThreadState::Running;
}

std::map<std::uint16_t, std::shared_ptr<ModbusClient>> ModbusOpcUaServer::copyClientTable()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return mapModbusClients;
}

void ModbusOpcUaServer::connectClients(const std::map<std::uint16_t, std::shared_ptr<ModbusClient>>& clients)
{
    // A failed attempt is closed at once, so the next pass starts from a closed connection.
    for (const auto& entry : clients) {
        if (entry.second->connectIfNotConnected() != UA_STATUSCODE_GOOD)
            entry.second->disconnect();
    }
}

std::shared_ptr<ModbusClient> ModbusOpcUaServer::getModbusClient(std::uint16_t unitId)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const auto entry = mapModbusClients.find(unitId);
    return entry == mapModbusClients.end() ? nullptr : entry->second;
}

void ModbusOpcUaServer::addModbusClient(const ModbusDeviceConfig& config_,
                                        std::shared_ptr<ModbusClient::SerialLine> line)
{
    auto client = std::make_shared<ModbusClient>(connectionSettings(config_), std::move(line));
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        mapModbusClients[config_.unitId].swap(client);
    }
    // `client` now holds the replaced one, if any: it disconnects here, outside the lock.
}

UA_StatusCode ModbusOpcUaServer::configure()
{
    dataSource.read = readValue;
    dataSource.write = writeValue;
    UA_StatusCode status = initStatus;
    if (status == UA_STATUSCODE_GOOD)
        status = UaServer::configure();
    clearVariableTables();
    if (status == UA_STATUSCODE_GOOD)
        status = buildAddressSpace();
    if (status == UA_STATUSCODE_GOOD)
        status = createMethods();
    // A server that does not start serves nothing: what its address space took is given back.
    if (status != UA_STATUSCODE_GOOD)
        clearVariableTables();
    return status;
}

UA_StatusCode ModbusOpcUaServer::buildAddressSpace()
{
    UA_StatusCode status = UA_STATUSCODE_BADOUTOFMEMORY;
    try {
        status = createModbusObjects();
    } catch (const std::bad_alloc&) {
        clearVariableTables();  // first, so that there is memory to report it
    }
    // Every variable now lives in the variable table; with tens of thousands of variables the
    // expanded lists would be a large share of the memory, and nothing reads them again.
    for (ModbusDeviceConfig& device : serverConfig.modbusConfig.devices)
        cutToConnectionSettings(device);
    if (status == UA_STATUSCODE_BADOUTOFMEMORY)
        logOnFileAndConsole(spdlog::level::err, "ModbusOpcUaServer: out of memory while building the address space");
    return status;
}

void ModbusOpcUaServer::dropClientsOfRemovedDevices()
{
    std::set<std::uint16_t> configuredUnitIds;
    for (const ModbusDeviceConfig& device : serverConfig.modbusConfig.devices)
        configuredUnitIds.insert(device.unitId);
    std::vector<std::shared_ptr<ModbusClient>> dropped;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        for (auto entry = mapModbusClients.begin(); entry != mapModbusClients.end();) {
            if (configuredUnitIds.count(entry->first) != 0) {
                ++entry;
                continue;
            }
            dropped.push_back(std::move(entry->second));
            entry = mapModbusClients.erase(entry);
        }
    }
    // Closed outside the lock. A connection pass that copied the table before still holds the
    // client and may open it once more; the client closes for good when that pass lets it go.
    for (const auto& client : dropped)
        client->disconnect();
}

// The stack server is gone: no read or write looks a variable up any more.
void ModbusOpcUaServer::releaseLifeTables()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    clearVariableTables();
}

// Rebuilt for every life, so that a smaller configuration gives back what a larger one took.
void ModbusOpcUaServer::clearVariableTables()
{
    // Swapped out rather than cleared, so that the bucket array is given back as well.
    decltype(modbusVariables)().swap(modbusVariables);
    for (auto& entry : values)
        UA_DataValue_clear(&entry.second);
    values.clear();
}

UA_StatusCode ModbusOpcUaServer::createModbusObjects()
{
    dropClientsOfRemovedDevices();
    UA_ObjectAttributes deviceSetAttributes = UA_ObjectAttributes_default;
    const std::string deviceSetName = AddressSpaceNames::deviceSet;
    deviceSetAttributes.displayName = localizedText(deviceSetName);
    UA_NodeId_clear(&deviceSetNodeId);
    UA_StatusCode status = UA_Server_addObjectNode(
        server, stringNodeId(deviceSetName), UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
        UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), qualifiedName(deviceSetName),
        UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE), deviceSetAttributes, nullptr, &deviceSetNodeId);
    if (status != UA_STATUSCODE_GOOD)
        return status;

    numberOfVariables = 0;
    std::map<std::uint16_t, const ModbusDeviceConfig*> deviceOfUnitId;
    SerialLines serialLines;
    for (ModbusDeviceConfig& device : serverConfig.modbusConfig.devices) {
        // One unit id has one client: a second device on it would answer for the first one's
        // variables with its own registers.
        const auto taken = deviceOfUnitId.emplace(device.unitId, &device);
        if (!taken.second) {
            logOnFileAndConsole(spdlog::level::err,
                                "ModbusOpcUaServer: device \"{}\" is left out, its unit id {} is the unit id of "
                                "device \"{}\"",
                                device.name, device.unitId, taken.first->second->name);
            continue;
        }
        const std::string unitIdText = std::to_string(device.unitId);
        addModbusClient(device, serialLines.lineOf(device));

        const std::string deviceName = AddressSpaceNames::deviceName(device);
        const std::string deviceKey = AddressSpaceNames::deviceKey(device);
        UA_ObjectAttributes deviceAttributes = UA_ObjectAttributes_default;
        deviceAttributes.displayName = localizedText(deviceName);
        UA_NodeId deviceNodeId = UA_NODEID_NULL;
        status = UA_Server_addObjectNode(server, stringNodeId(deviceKey), deviceSetNodeId,
                                         UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), qualifiedName(deviceName),
                                         UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE), deviceAttributes, nullptr,
                                         &deviceNodeId);
        if (status != UA_STATUSCODE_GOOD) {
            logRefusedNode(deviceKey, deviceName, status);
            return status;
        }

        auto createNodesFunction = [&unitIdText, &deviceName, this,
                                    &deviceNodeId](ModbusRegisters& group) -> UA_StatusCode {
            const std::string groupName = AddressSpaceNames::groupName(group, unitIdText);
            UA_ObjectAttributes groupAttributes = UA_ObjectAttributes_default;
            groupAttributes.displayName = localizedText(groupName);
            UA_NodeId groupNodeId = UA_NODEID_NULL;
            const std::string key = AddressSpaceNames::groupKey(group, unitIdText);
            UA_StatusCode groupStatus = UA_Server_addObjectNode(
                server, stringNodeId(key), deviceNodeId, UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT),
                qualifiedName(groupName), UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE), groupAttributes, nullptr,
                &groupNodeId);
            if (groupStatus != UA_STATUSCODE_GOOD) {
                logRefusedNode(key, deviceName, groupStatus);
                return groupStatus;
            }
            for (const ModbusVariableConfig& variable : group.variables) {
                UA_NodeId variableNodeId = UA_NODEID_NULL;
                groupStatus = createVariableNode(groupNodeId, variable, variableNodeId);
                UA_NodeId_clear(&variableNodeId);
                if (groupStatus != UA_STATUSCODE_GOOD) {
                    logRefusedNode(AddressSpaceNames::variableKey(variable), deviceName, groupStatus);
                    break;
                }
                ++numberOfVariables;
            }
            UA_NodeId_clear(&groupNodeId);
            return groupStatus;
        };

        for (ModbusRegisters* group : AddressSpaceNames::groupsInBuildOrder(device)) {
            status = createNodesFunction(*group);
            if (status != UA_STATUSCODE_GOOD)
                break;
        }
        UA_NodeId_clear(&deviceNodeId);
    }

    serialLines.reportDifferences();
    if (HVK::Utils::fileExists(testModeFileName)) {
        logCriticalOnFileAndConsole("Detected file {}, running in test mode", testModeFileName);
        const UA_NodeId serverStateNodeId = UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERSTATUS_STATE);
        UA_Server_setNodeContext(server, serverStateNodeId, nullptr);
        UA_Server_setVariableNode_dataSource(server, serverStateNodeId, dataSource);
    }
    return status;
}

UA_StatusCode ModbusOpcUaServer::createVariableNode(UA_NodeId& parentNodeId, const ModbusVariableConfig& vc,
                                                    UA_NodeId& variableNodeId)
{
    UA_VariableAttributes attributes = UA_VariableAttributes_default;
    const std::string name = AddressSpaceNames::variableName(vc);
    attributes.accessLevel = AddressSpaceNames::namingOf(vc.modbusType).accessLevel;
    attributes.displayName = localizedText(name);

    const std::string key = AddressSpaceNames::variableKey(vc);
    UA_NodeId_clear(&variableNodeId);
    const UA_NodeId requestedNodeId = stringNodeId(key);
    UA_StatusCode status = UA_NodeId_copy(&requestedNodeId, &variableNodeId);
    if (status != UA_STATUSCODE_GOOD)
        return status;

    const UA_DataType* type = valueTypeOf(vc.dataType);
    status = setZeroValue(attributes.value, type);
    if (status != UA_STATUSCODE_GOOD)
        return status;
    attributes.dataType = type->typeId;
    // Every value lives in a device and is sampled on the timer. open62541 1.4 keeps a requested
    // sampling interval of 0 as "sample when the value is written", which a device's own
    // changes never are; a node minimum raises 0 (and any shorter interval) to the stack's
    // shortest sampling interval.
    attributes.minimumSamplingInterval = UA_Server_getConfig(server)->samplingIntervalLimits.min;

    // While the node is added the stack reads its value with its own session; that read is
    // answered from the value cache, so the entry must exist first.
    const std::string nodeIdText = uaNodeIdToString(variableNodeId);
    UA_DataValue& cached = values[nodeIdText];
    UA_DataValue_clear(&cached);
    status = UA_Server_addDataSourceVariableNode(
        server, variableNodeId, parentNodeId, UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), qualifiedName(name),
        UA_NODEID_NUMERIC(0, UA_NS0ID_DATAITEMTYPE), attributes, dataSource, nodeContext, nullptr);
    UA_Variant_clear(&attributes.value);
    // A refused node (an id that exists already) must not take over the routing of the node
    // that holds the id.
    if (status == UA_STATUSCODE_GOOD)
        modbusVariables[nodeIdText] = vc;
    return status;
}

UA_StatusCode ModbusOpcUaServer::createMethods()
{
    const std::vector<MethodDescription> methods = {
        {AddressSpaceNames::methods[0],
         "Set Configuration",
         "Set new configuration.",
         {{"NewConfiguration", UA_NS0ID_STRING, "New configuration in JSON format"}},
         {{"Result", UA_NS0ID_STRING, "Result of uploading of the new configuration. Empty in case of success."}},
         setConfigurationMethodCallback},
        {AddressSpaceNames::methods[1],
         "Get Configuration",
         "Get server configuration.",
         {},
         {{"Configuration", UA_NS0ID_STRING, "Server configuration settings in JSON format"}},
         getConfigurationMethodCallback},
        {AddressSpaceNames::methods[2],
         "Restart",
         "Restart",
         {{"RestartDelay", UA_NS0ID_UINT32, "Restart delay in milliseconds."}},
         {},
         restartMethodCallback},
    };
    UA_StatusCode status = UA_STATUSCODE_BADUNEXPECTEDERROR;
    for (const MethodDescription& method : methods) {
        status = addMethod(server, method, this);
        if (status != UA_STATUSCODE_GOOD)
            break;
    }
    return status;
}

UA_StatusCode ModbusOpcUaServer::findVariable(const UA_NodeId& nodeId, ModbusVariableConfig& config,
                                              std::shared_ptr<ModbusClient>& client)
{
    thread_local std::string nodeIdText;
    uaNodeIdToString(nodeId, nodeIdText);
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const auto entry = modbusVariables.find(nodeIdText);
    if (entry == modbusVariables.end())
        return UA_STATUSCODE_BADNODEIDUNKNOWN;
    config = entry->second;
    client = getModbusClient(config.unitId);
    return client ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADNOTFOUND;
}

// The device request runs outside the gateway's lock: the copies stay valid whatever happens to
// the tables meanwhile, and the connection thread is not held up by a slow device. An item that
// the request's budget leaves out is answered without asking the device.
UA_StatusCode ModbusOpcUaServer::readFromDevice(const UA_NodeId& nodeId, UA_DataValue& dataValue)
{
    ModbusVariableConfig config;
    std::shared_ptr<ModbusClient> client;
    UA_StatusCode status = findVariable(nodeId, config, client);
    if (status != UA_STATUSCODE_GOOD)
        return status;
    const UA_StatusCode refusal = RequestBudget::admit(client.get());
    if (refusal != UA_STATUSCODE_GOOD) {
        // As a device failure is answered: the status in the value, the call itself succeeds.
        dataValue.hasStatus = true;
        dataValue.status = refusal;
        dataValue.serverTimestamp = UA_DateTime_now();
        dataValue.hasServerTimestamp = true;
        return UA_STATUSCODE_GOOD;
    }
    const auto started = RequestBudget::Clock::now();
    status = client->read(config, dataValue);
    RequestBudget::spent(client.get(), RequestBudget::Clock::now() - started,
                         dataValue.hasStatus ? dataValue.status : status);
    return status;
}

UA_StatusCode ModbusOpcUaServer::writeToDevice(const UA_NodeId& nodeId, const UA_DataValue& dataValue)
{
    ModbusVariableConfig config;
    std::shared_ptr<ModbusClient> client;
    UA_StatusCode status = findVariable(nodeId, config, client);
    if (status == UA_STATUSCODE_GOOD)
        status = RequestBudget::admit(client.get());
    if (status != UA_STATUSCODE_GOOD)
        return status;
    const auto started = RequestBudget::Clock::now();
    status = client->write(config, dataValue);
    RequestBudget::spent(client.get(), RequestBudget::Clock::now() - started, status);
    return status;
}

}  // namespace rvx
}  // namespace HVK
