// The benchmark's OPC UA client: connects with security None, reads and writes UInt16 variables
// one by one or all in one request.

#include "UaProbe.h"

#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>
#include <open62541/plugin/log_stdout.h>

#include <cstring>

namespace rvxbench {
namespace {

// Wraps one open62541 client for the benchmark, logging only fatal messages. Single reads and
// writes use the high-level value-attribute calls. readAll puts every id into one Read request and
// reduces the results to one status. subscribe creates one subscription with one monitored item
// per id, each registering this object as context, and onDataChange counts the notifications that
// arrive while runFor drives the client. connectAndRead remembers a successful connect, so later
// calls only repeat the Read.
UA_NodeId stringNodeId(const std::string& id)
{
    // Borrows the text: the id must outlive the request it is put into.
    return UA_NODEID_STRING(1, const_cast<char*>(id.c_str()));
}

}  // namespace

UaProbe::UaProbe()
{
    UA_ClientConfig config;
    // Zeroed before the defaults are filled in, and the logger is set first so the client logs
    // only fatal messages.
    std::memset(&config, 0, sizeof(config));
    config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
    UA_ClientConfig_setDefault(&config);
    client = UA_Client_newWithConfig(&config);
}

UaProbe::~UaProbe()
{
    // Disconnect is called even when no connection was made.
    UA_Client_disconnect(client);
    UA_Client_delete(client);
}

bool UaProbe::connect(const std::string& url)
{
    connected = UA_Client_connect(client, url.c_str()) == UA_STATUSCODE_GOOD;
    // A failed attempt is closed again, so the next connect starts from a disconnected client.
    if (!connected)
        UA_Client_disconnect(client);
    return connected;
}

bool UaProbe::connectAndRead(const std::string& url, const std::string& variableId)
{
    // Once connected it stays so: a failed Read is retried on the same connection without
    // reconnecting.
    connected = connected || connect(url);
    return connected && readUInt16(variableId) == UA_STATUSCODE_GOOD;
}

UA_StatusCode UaProbe::readUInt16(const std::string& variableId)
{
    UA_Variant value;
    UA_Variant_init(&value);
    UA_StatusCode status = UA_Client_readValueAttribute(client, stringNodeId(variableId), &value);
    // A Good read of any other type counts as BADTYPEMISMATCH; the value itself is not returned.
    if (status == UA_STATUSCODE_GOOD && !UA_Variant_hasScalarType(&value, &UA_TYPES[UA_TYPES_UINT16]))
        status = UA_STATUSCODE_BADTYPEMISMATCH;
    UA_Variant_clear(&value);
    return status;
}

UA_StatusCode UaProbe::writeUInt16(const std::string& variableId, UA_UInt16 value)
{
    UA_Variant variant;
    // Points at the local `value` without copying, which lives until the synchronous write
    // returns.
    UA_Variant_setScalar(&variant, &value, &UA_TYPES[UA_TYPES_UINT16]);
    return UA_Client_writeValueAttribute(client, stringNodeId(variableId), &variant);
}

UA_StatusCode UaProbe::readAll(const std::vector<std::string>& variableIds)
{
    std::vector<UA_ReadValueId> items(variableIds.size());
    for (size_t i = 0; i < items.size(); ++i) {
        UA_ReadValueId_init(&items[i]);
        // Each item borrows its string from `variableIds`, which outlives the request.
        items[i].nodeId = stringNodeId(variableIds[i]);
        items[i].attributeId = UA_ATTRIBUTEID_VALUE;
    }
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    // The request is never cleared because its item array belongs to the vector; clearing it would
    // free memory the vector owns.
    request.nodesToRead = items.data();
    request.nodesToReadSize = items.size();
    UA_ReadResponse response = UA_Client_Service_read(client, request);
    UA_StatusCode status = response.responseHeader.serviceResult;
    if (status == UA_STATUSCODE_GOOD && response.resultsSize != items.size())
        status = UA_STATUSCODE_BADUNEXPECTEDERROR;
    for (size_t i = 0; status == UA_STATUSCODE_GOOD && i < response.resultsSize; ++i)
        status = response.results[i].hasValue ? response.results[i].status : UA_STATUSCODE_BADNODATA;
    UA_ReadResponse_clear(&response);
    return status;
}

UA_StatusCode UaProbe::subscribe(const std::vector<std::string>& variableIds, double intervalMs)
{
    UA_CreateSubscriptionRequest subscriptionRequest = UA_CreateSubscriptionRequest_default();
    subscriptionRequest.requestedPublishingInterval = intervalMs;
    subscriptionRequest.maxNotificationsPerPublish = 0;  // no limit
    UA_CreateSubscriptionResponse subscription =
        UA_Client_Subscriptions_create(client, subscriptionRequest, nullptr, nullptr, nullptr);
    UA_StatusCode status = subscription.responseHeader.serviceResult;
    const UA_UInt32 subscriptionId = subscription.subscriptionId;
    // Only the id is needed; when creation failed the status is already bad and the monitored
    // items below are not requested.
    UA_CreateSubscriptionResponse_clear(&subscription);

    std::vector<UA_MonitoredItemCreateRequest> items;
    for (const std::string& id : variableIds) {
        items.push_back(UA_MonitoredItemCreateRequest_default(stringNodeId(id)));
        items.back().requestedParameters.samplingInterval = intervalMs;
        // A queue of one keeps only the newest value of each item between publishes.
        items.back().requestedParameters.queueSize = 1;
    }
    // Every item gets this probe as its context, so each notification lands in this object's
    // counter.
    std::vector<void*> contexts(items.size(), this);
    std::vector<UA_Client_DataChangeNotificationCallback> callbacks(items.size(), onDataChange);
    std::vector<UA_Client_DeleteMonitoredItemCallback> deleteCallbacks(items.size(), nullptr);
    UA_CreateMonitoredItemsRequest request;
    UA_CreateMonitoredItemsRequest_init(&request);
    request.subscriptionId = subscriptionId;
    request.timestampsToReturn = UA_TIMESTAMPSTORETURN_SERVER;
    request.itemsToCreate = items.data();
    request.itemsToCreateSize = items.size();
    if (status == UA_STATUSCODE_GOOD) {
        UA_CreateMonitoredItemsResponse response = UA_Client_MonitoredItems_createDataChanges(
            client, request, contexts.data(), callbacks.data(), deleteCallbacks.data());
        status = response.responseHeader.serviceResult;
        for (size_t i = 0; status == UA_STATUSCODE_GOOD && i < response.resultsSize; ++i)
            status = response.results[i].statusCode;
        UA_CreateMonitoredItemsResponse_clear(&response);
    }
    return status;
}

void UaProbe::runFor(std::chrono::milliseconds duration)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline)
        UA_Client_run_iterate(client, 10);
}

void UaProbe::onDataChange(UA_Client*, UA_UInt32, void*, UA_UInt32, void* context, UA_DataValue*)
{
    // Counts notifications, not values; the value is not looked at.
    ++static_cast<UaProbe*>(context)->changes;
}

}  // namespace rvxbench
