// The bare open62541 server the benchmark compares the gateway with: the stack's default
// configuration, in-memory variables and data-source variables, nothing of the gateway.

#include "BareServer.h"

#include "Processes.h"

#include <open62541/plugin/log_stdout.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace rvxbench {
namespace {

// Runs a plain open62541 server in its own process as the benchmark's point of comparison.
// runBareServer builds a minimal configuration with security None and adds 101 in-memory UInt16
// variables ("plain" and "plain.0" to "plain.99"). When `nodes` is above zero it then adds that
// many data-source variables under one object, timing only that step and printing the time before
// startup. It then iterates the server until a signal sets the stop flag. All data-source
// variables share one read callback whose counter gives a new value on every read, and their
// writes are accepted and dropped.
volatile std::sig_atomic_t stopRequested = 0;

// The handler only sets the sig_atomic_t flag; the run loop polls it between iterations.
void requestStop(int) { stopRequested = 1; }

// Every read gives a new value, so that every sample of a subscription is a change.
UA_StatusCode readCounter(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void*, UA_Boolean,
                          const UA_NumericRange*, UA_DataValue* value)
{
    // One counter for every data-source variable: any read of any of them, by a client or by
    // sampling, increments it, so two samples of one item always differ (it wraps from 65535 to
    // 0).
    static UA_UInt16 counter = 0;
    ++counter;
    value->hasServerTimestamp = true;
    value->serverTimestamp = UA_DateTime_now();
    value->hasValue = true;
    // The value is copied because the static counter keeps changing; a failed allocation makes
    // this status the result of the read.
    return UA_Variant_setScalarCopy(&value->value, &counter, &UA_TYPES[UA_TYPES_UINT16]);
}

// The written value is ignored and Good is reported, so a Write goes through the server's handling
// but the next read still comes from the counter.
UA_StatusCode acceptWrite(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void*, const UA_NumericRange*,
                          const UA_DataValue*)
{
    return UA_STATUSCODE_GOOD;
}

UA_VariableAttributes uint16Attributes(const std::string& name)
{
    // Static because UA_Variant_setScalar stores the pointer without copying, and the returned
    // attributes still point at it after this function returns.
    static UA_UInt16 zero = 0;
    UA_VariableAttributes attributes = UA_VariableAttributes_default;
    attributes.accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
    // The display name borrows `name`'s buffer, so the attributes must be used while the caller's
    // string lives, as both callers do within the same statement.
    attributes.displayName = UA_LOCALIZEDTEXT(const_cast<char*>("en-US"), const_cast<char*>(name.c_str()));
    attributes.dataType = UA_TYPES[UA_TYPES_UINT16].typeId;
    UA_Variant_setScalar(&attributes.value, &zero, &UA_TYPES[UA_TYPES_UINT16]);
    return attributes;
}

UA_StatusCode addPlainVariable(UA_Server* server, const std::string& id)
{
    // Node id and browse name both come from `id`, under the Objects folder with
    // BaseDataVariableType; the server holds the value, starting at 0.
    return UA_Server_addVariableNode(server, UA_NODEID_STRING(1, const_cast<char*>(id.c_str())),
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                     UA_QUALIFIEDNAME(1, const_cast<char*>(id.c_str())),
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), uint16Attributes(id),
                                     nullptr, nullptr);
}

// Laid out like the gateway's variables: string ids, DataItemType, organised by one object.
UA_StatusCode addDataSourceVariables(UA_Server* server, int nodes)
{
    const UA_NodeId parent = UA_NODEID_STRING(1, const_cast<char*>("Nodes"));
    UA_ObjectAttributes objectAttributes = UA_ObjectAttributes_default;
    objectAttributes.displayName = UA_LOCALIZEDTEXT(const_cast<char*>("en-US"), const_cast<char*>("Nodes"));
    UA_StatusCode status = UA_Server_addObjectNode(
        server, parent, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
        UA_QUALIFIEDNAME(1, const_cast<char*>("Nodes")), UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE),
        objectAttributes, nullptr, nullptr);
    // One read/write pair serves every variable; the null node context means the callbacks cannot
    // tell the variables apart.
    const UA_DataSource dataSource{readCounter, acceptWrite};
    // The loop stops at the first failure, and a failed object creation skips it entirely; with
    // `nodes` 0 only the "Nodes" object is added.
    for (int number = 0; number < nodes && status == UA_STATUSCODE_GOOD; ++number) {
        const std::string id = holdingRegisterId(number);
        // Browse and display names count from 1 while ids count from 0: number 0 gets "HR1" and
        // the id "1_or00000".
        const std::string name = fmt::format("HR{}", number + 1);
        status = UA_Server_addDataSourceVariableNode(
            server, UA_NODEID_STRING(1, const_cast<char*>(id.c_str())), parent,
            UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), UA_QUALIFIEDNAME(1, const_cast<char*>(name.c_str())),
            UA_NODEID_NUMERIC(0, UA_NS0ID_DATAITEMTYPE), uint16Attributes(name), dataSource, nullptr, nullptr);
    }
    return status;
}

}  // namespace

std::string plainVariableId() { return "plain"; }
std::string plainVariableId(int number) { return fmt::format("plain.{}", number); }
// Zero-padded to five digits, e.g. offset 42 gives "1_or00042".
std::string holdingRegisterId(int offset) { return fmt::format("1_or{:05}", offset); }

int runBareServer(int port, int nodes)
{
    // Installed first, so a signal that arrives while nodes are being built stops the server
    // before its loop runs.
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    UA_ServerConfig config;
    std::memset(&config, 0, sizeof(config));
    config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_ERROR);
    // Listens on `port` with no certificate; on failure the process ends with 1 before any server
    // exists.
    if (UA_ServerConfig_setMinimal(&config, static_cast<UA_UInt16>(port), nullptr) != UA_STATUSCODE_GOOD)
        return 1;
    UA_Server* server = UA_Server_newWithConfig(&config);
    UA_StatusCode status = addPlainVariable(server, plainVariableId());
    for (int number = 0; number < 100 && status == UA_STATUSCODE_GOOD; ++number)
        status = addPlainVariable(server, plainVariableId(number));
    // The clock starts after the plain variables, so "node-building-us" covers only the
    // data-source variables.
    const auto buildStart = Clock::now();
    if (status == UA_STATUSCODE_GOOD)
        status = addDataSourceVariables(server, nodes);
    const auto buildTime = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - buildStart);
    std::printf("node-building-us %lld\n", static_cast<long long>(buildTime.count()));
    // Standard output goes to a log file, where it is block buffered; the benchmark reads this
    // line right after its first good Read, which only comes after the startup below, so it must
    // be flushed first.
    std::fflush(stdout);
    if (status == UA_STATUSCODE_GOOD)
        status = UA_Server_run_startup(server);
    while (status == UA_STATUSCODE_GOOD && !stopRequested)
        UA_Server_run_iterate(server, true);
    if (status != UA_STATUSCODE_GOOD)
        std::fprintf(stderr, "bare server failed: %s\n", UA_StatusCode_name(status));
    // Shutdown and delete run whether startup succeeded or not; the exit code is 0 only when every
    // step gave Good.
    UA_Server_run_shutdown(server);
    UA_Server_delete(server);
    return status == UA_STATUSCODE_GOOD ? 0 : 1;
}

}  // namespace rvxbench
