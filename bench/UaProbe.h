#pragma once

// The OPC UA client side of the benchmark: one open62541 client with security None.

#include <open62541/client.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace rvxbench {

class UaProbe {
public:
    UaProbe();
    ~UaProbe();
    UaProbe(const UaProbe&) = delete;
    UaProbe& operator=(const UaProbe&) = delete;

    // One attempt.
    bool connect(const std::string& url);
    // Connects unless connected already, then reads `variableId`: true when it gives a good value.
    bool connectAndRead(const std::string& url, const std::string& variableId);

    // The ids name string node ids in namespace 1. Each returns the status of the value.
    UA_StatusCode readUInt16(const std::string& variableId);
    UA_StatusCode writeUInt16(const std::string& variableId, UA_UInt16 value);
    // One Read request for all of `variableIds`: Good when every value is good.
    UA_StatusCode readAll(const std::vector<std::string>& variableIds);

    // One subscription with one monitored item per variable, sampled and published every
    // `intervalMs`; counts the data changes delivered.
    UA_StatusCode subscribe(const std::vector<std::string>& variableIds, double intervalMs);
    void runFor(std::chrono::milliseconds duration);
    std::uint64_t dataChanges() const { return changes; }

private:
    static void onDataChange(UA_Client*, UA_UInt32, void*, UA_UInt32, void* context, UA_DataValue*);

    UA_Client* client;
    bool connected = false;
    std::uint64_t changes = 0;
};

}  // namespace rvxbench
