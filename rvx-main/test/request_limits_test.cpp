// What one request may ask of the gateway executable: the operation limits it announces and
// enforces, and the time budget for the device work of one Read or Write, against libmodbus
// devices that answer, answer late or never answer, while another client reads.

#include "RvxProcess.h"
#include "SanitizerSlowdown.h"
#include "support/ModbusTestServer.h"

#include <open62541/client_highlevel_async.h>
#include <open62541/client_subscriptions.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace rvxtest;
using modbustest::ModbusTestServer;

namespace {

// The device time one request may take, as the gateway announces it in its README.
const auto requestBudget = milliseconds(3000);

std::string variableId(int unit, int offset)
{
    char id[32];
    std::snprintf(id, sizeof id, "%d_or%05d", unit, offset);
    return id;
}

// Two TCP devices, units 1 and 2, with `count` holding registers each.
std::string twoDeviceConfiguration(int port, int firstPort, int secondPort, int count)
{
    const std::string registers = R"("holdingRegisters": {"variables": [{"name": "V", "number": )" +
                                  std::to_string(count) + "}]}";
    return R"({"server": {"port": )" + std::to_string(port) +
           R"(, "enableNoneSecureEndpoint": true}, "modbus": {"devices": [{"unitId": 1, "name": "First", )" +
           R"("hostName": "127.0.0.1", "port": )" + std::to_string(firstPort) + ", " + registers +
           R"(}, {"unitId": 2, "name": "Second", "hostName": "127.0.0.1", "port": )" +
           std::to_string(secondPort) + ", " + registers + "}]}}";
}

// The node ids stay alive as long as the request.
struct ReadRequest {
    std::vector<std::string> ids;
    std::vector<UA_ReadValueId> items;
    UA_ReadRequest request;

    explicit ReadRequest(std::vector<std::string> ids_) : ids(std::move(ids_)), items(ids.size())
    {
        for (size_t i = 0; i < ids.size(); ++i) {
            UA_ReadValueId_init(&items[i]);
            items[i].nodeId = UA_NODEID_STRING(1, ids[i].data());
            items[i].attributeId = UA_ATTRIBUTEID_VALUE;
        }
        UA_ReadRequest_init(&request);
        request.nodesToRead = items.data();
        request.nodesToReadSize = items.size();
    }
};

std::vector<std::string> unitIds(int unit, int count)
{
    std::vector<std::string> ids;
    for (int offset = 0; offset < count; ++offset)
        ids.push_back(variableId(unit, offset));
    return ids;
}

UA_UInt32 readUInt32(UA_Client* client, UA_UInt32 numericId)
{
    UA_Variant value;
    UA_Variant_init(&value);
    UA_UInt32 number = 0;
    if (UA_Client_readValueAttribute(client, UA_NODEID_NUMERIC(0, numericId), &value) == UA_STATUSCODE_GOOD &&
        UA_Variant_hasScalarType(&value, &UA_TYPES[UA_TYPES_UINT32]))
        number = *static_cast<UA_UInt32*>(value.data);
    UA_Variant_clear(&value);
    return number;
}

void expectAnsweredWithin(std::future<long long>& otherRead, long long boundMs)
{
    const long long took = otherRead.get();
    EXPECT_GE(took, 0) << "the other client's read failed";
    EXPECT_LE(took, boundMs * sanitizerSlowdown);
}

// One Read sent without waiting for its answer, which UA_Client_run_iterate delivers.
struct AsyncRead {
    bool done = false;
    UA_ReadResponse response{};

    ~AsyncRead() { UA_ReadResponse_clear(&response); }

    UA_StatusCode send(UA_Client* client, ReadRequest& read)
    {
        return UA_Client_sendAsyncReadRequest(client, &read.request, keep, this, nullptr);
    }

    static void keep(UA_Client*, void* userdata, UA_UInt32, UA_ReadResponse* response)
    {
        auto* self = static_cast<AsyncRead*>(userdata);
        UA_ReadResponse_copy(response, &self->response);
        self->done = true;
    }
};

class RequestLimits : public ::testing::Test {
protected:
    void SetUp() override
    {
        live = ModbusTestServer::startTcp();
        second = ModbusTestServer::startTcp();
        std::vector<std::uint16_t> values;
        for (int offset = 0; offset < ModbusTestServer::mapSize; ++offset)
            values.push_back(static_cast<std::uint16_t>(offset * 7 + 1));
        live->setHoldingRegisters(0, values);
    }

    void startGateway(int count)
    {
        gateway.configuration = twoDeviceConfiguration(gateway.port, live->port(), second->port(), count);
        gateway.start();
        ASSERT_EQ(other.connect(gateway.port, seconds(30) * sanitizerSlowdown), UA_STATUSCODE_GOOD);
        ASSERT_EQ(readOnceConnected(gateway.client.get(), variableId(1, 0)), UA_STATUSCODE_GOOD);
    }

    // From another thread: the other client reads one variable of unit 1 after `delay`; the
    // milliseconds its answer took, or -1 when it failed.
    std::future<long long> otherReadsAfter(Clock::duration delay)
    {
        return std::async(std::launch::async, [this, delay] {
            std::this_thread::sleep_for(delay);
            const auto start = Clock::now();
            UA_Variant value;
            UA_Variant_init(&value);
            const std::string id = variableId(1, 0);
            const UA_StatusCode status =
                UA_Client_readValueAttribute(other.get(), UA_NODEID_STRING(1, const_cast<char*>(id.c_str())), &value);
            UA_Variant_clear(&value);
            return status == UA_STATUSCODE_GOOD
                       ? std::chrono::duration_cast<milliseconds>(Clock::now() - start).count()
                       : -1LL;
        });
    }

    void stopGateway()
    {
        other.disconnect();
        gateway.stop();
    }

    std::unique_ptr<ModbusTestServer> live;
    std::unique_ptr<ModbusTestServer> second;
    Gateway gateway;
    // Reads beside the gateway's own client.
    UaTestClient other;
};

}  // namespace

TEST_F(RequestLimits, AreAnnouncedInTheServerCapabilities)
{
    startGateway(1);
    const struct {
        UA_UInt32 node;
        UA_UInt32 limit;
    } limits[] = {
        {UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXNODESPERREAD, 10000},
        {UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXNODESPERWRITE, 10000},
        {UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXNODESPERBROWSE, 1000},
        {UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXNODESPERTRANSLATEBROWSEPATHSTONODEIDS, 1000},
        {UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXMONITOREDITEMSPERCALL, 10000},
        {UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXNODESPERMETHODCALL, 10},
    };
    for (const auto& limit : limits)
        EXPECT_EQ(readUInt32(gateway.client.get(), limit.node), limit.limit) << "node i=" << limit.node;
    stopGateway();
}

TEST_F(RequestLimits, ARequestBeyondTheLimitIsRefusedAndHoldsNoOneUp)
{
    startGateway(1);
    ReadRequest read(std::vector<std::string>(100000, variableId(1, 0)));
    auto otherRead = otherReadsAfter(milliseconds(500));
    UA_ReadResponse response = UA_Client_Service_read(gateway.client.get(), read.request);
    EXPECT_EQ(response.responseHeader.serviceResult, UA_STATUSCODE_BADTOOMANYOPERATIONS)
        << UA_StatusCode_name(response.responseHeader.serviceResult);
    UA_ReadResponse_clear(&response);
    expectAnsweredWithin(otherRead, 2000);
    stopGateway();
}

// The device that never answers costs its time-out once per request, not once per item: the
// request ends in a few seconds, and every value of the live device is read.
TEST_F(RequestLimits, ADeviceThatNeverAnswersCostsARequestOneTimeOut)
{
    second->setMute(true);
    startGateway(ModbusTestServer::mapSize);
    std::vector<std::string> ids = unitIds(1, 1000);
    for (const std::string& id : unitIds(2, 250))
        ids.push_back(id);
    ReadRequest read(ids);
    auto otherRead = otherReadsAfter(milliseconds(200));
    const auto start = Clock::now();
    UA_ReadResponse response = UA_Client_Service_read(gateway.client.get(), read.request);
    const auto took = Clock::now() - start;
    ASSERT_EQ(response.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    ASSERT_EQ(response.resultsSize, ids.size());
    EXPECT_LE(took, seconds(15) * sanitizerSlowdown);
    for (size_t i = 0; i < 1000; ++i) {
        const UA_DataValue& result = response.results[i];
        ASSERT_EQ(result.status, UA_STATUSCODE_GOOD) << ids[i] << ": " << UA_StatusCode_name(result.status);
        ASSERT_TRUE(UA_Variant_hasScalarType(&result.value, &UA_TYPES[UA_TYPES_UINT16])) << ids[i];
        EXPECT_EQ(*static_cast<UA_UInt16*>(result.value.data), i * 7 + 1) << ids[i];
    }
    for (size_t i = 1000; i < ids.size(); ++i)
        EXPECT_EQ(response.results[i].status, UA_STATUSCODE_BADCOMMUNICATIONERROR) << ids[i];
    UA_ReadResponse_clear(&response);
    expectAnsweredWithin(otherRead, 5000);
    stopGateway();
}

// A device 20 ms late would hold a Read of 1,000 of its items 20 s: the request asks it only
// for as long as its budget lasts and answers the rest BadTimeout. The budget is per request: a
// second request sent at once on the same connection is served in full, also when the server
// takes both in at once (they wait while the other client's request holds the server).
TEST_F(RequestLimits, ASlowDeviceIsAskedForAsLongAsEachRequestsBudgetLasts)
{
    startGateway(ModbusTestServer::mapSize);
    ASSERT_EQ(readOnceConnected(gateway.client.get(), variableId(2, 0)), UA_STATUSCODE_GOOD);
    second->setAnswerDelay(milliseconds(20));

    ReadRequest holding(unitIds(2, 25));
    ReadRequest slow(unitIds(2, 1000));
    ReadRequest single({variableId(2, 0)});
    AsyncRead answers[3];
    const auto start = Clock::now();
    ASSERT_EQ(answers[0].send(other.get(), holding), UA_STATUSCODE_GOOD);
    std::this_thread::sleep_for(milliseconds(100));
    second->clearRequests();
    ASSERT_EQ(answers[1].send(gateway.client.get(), slow), UA_STATUSCODE_GOOD);
    ASSERT_EQ(answers[2].send(gateway.client.get(), single), UA_STATUSCODE_GOOD);
    while (!(answers[0].done && answers[1].done && answers[2].done) &&
           Clock::now() - start < seconds(60) * sanitizerSlowdown) {
        UA_Client_run_iterate(gateway.client.get(), 10);
        UA_Client_run_iterate(other.get(), 10);
    }
    const auto took = Clock::now() - start;
    ASSERT_TRUE(answers[0].done && answers[1].done && answers[2].done);

    const UA_ReadResponse& first = answers[1].response;
    ASSERT_EQ(first.resultsSize, 1000u);
    size_t good = 0;
    while (good < first.resultsSize && first.results[good].status == UA_STATUSCODE_GOOD)
        ++good;
    for (size_t i = good; i < first.resultsSize; ++i) {
        ASSERT_EQ(first.results[i].status, UA_STATUSCODE_BADTIMEOUT)
            << i << ": " << UA_StatusCode_name(first.results[i].status);
    }
    // At 20 ms and more a request, 150 items at most fit the budget; a loaded machine fits fewer.
    EXPECT_GE(good, 10u);
    EXPECT_LE(good, 151u);
    EXPECT_LE(took, (requestBudget + seconds(5)) * sanitizerSlowdown);
    // Items left out were not asked of the device: what remained of the other client's request,
    // the items read and the single one.
    EXPECT_LE(second->requests().size(), 25 + good + 1);
    ASSERT_EQ(answers[2].response.resultsSize, 1u);
    EXPECT_EQ(answers[2].response.results[0].status, UA_STATUSCODE_GOOD)
        << UA_StatusCode_name(answers[2].response.results[0].status);
    stopGateway();
}

namespace {

// What one monitored item reported, in order.
using Reports = std::vector<std::pair<UA_StatusCode, int>>;

void noteReport(UA_Client*, UA_UInt32, void*, UA_UInt32, void* itemContext, UA_DataValue* value)
{
    const bool isNumber = value->hasValue && UA_Variant_hasScalarType(&value->value, &UA_TYPES[UA_TYPES_UINT16]);
    static_cast<Reports*>(itemContext)
        ->emplace_back(value->hasStatus ? value->status : UA_STATUSCODE_GOOD,
                       isNumber ? *static_cast<UA_UInt16*>(value->value.data) : -1);
}

}  // namespace

// Items of a slow device monitored in one call: the call's first samples are bounded by the
// request's budget like a Read, so the items sampled after it report BadTimeout first and their
// device's value at their next sample; no item ever reports a wrong value as Good.
TEST_F(RequestLimits, MonitoredItemsOfASlowDeviceReportBadTimeoutFirstAndNeverAWrongGoodValue)
{
    constexpr int count = 250;
    std::vector<std::uint16_t> values;
    for (int offset = 0; offset < count; ++offset)
        values.push_back(static_cast<std::uint16_t>(offset * 7 + 1));
    second->setHoldingRegisters(0, values);
    startGateway(count);
    ASSERT_EQ(readOnceConnected(gateway.client.get(), variableId(2, 0)), UA_STATUSCODE_GOOD);
    second->setAnswerDelay(milliseconds(20));

    UA_Client* client = gateway.client.get();
    UA_CreateSubscriptionResponse subscription =
        UA_Client_Subscriptions_create(client, UA_CreateSubscriptionRequest_default(), nullptr, nullptr, nullptr);
    ASSERT_EQ(subscription.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    const std::vector<std::string> ids = unitIds(2, count);
    std::vector<Reports> reports(count);
    std::vector<UA_MonitoredItemCreateRequest> items(count);
    std::vector<void*> contexts(count);
    std::vector<UA_Client_DataChangeNotificationCallback> callbacks(count, noteReport);
    for (int i = 0; i < count; ++i) {
        items[i] = UA_MonitoredItemCreateRequest_default(UA_NODEID_STRING(1, const_cast<char*>(ids[i].c_str())));
        // Sampling all of them takes 5 s; they are sampled again after 10 s.
        items[i].requestedParameters.samplingInterval = 10000;
        contexts[i] = &reports[i];
    }
    UA_CreateMonitoredItemsRequest create;
    UA_CreateMonitoredItemsRequest_init(&create);
    create.subscriptionId = subscription.subscriptionId;
    create.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
    create.itemsToCreate = items.data();
    create.itemsToCreateSize = items.size();
    const auto start = Clock::now();
    UA_CreateMonitoredItemsResponse created = UA_Client_MonitoredItems_createDataChanges(
        client, create, contexts.data(), callbacks.data(), nullptr);
    const auto createTookMs = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    ASSERT_EQ(created.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    UA_CreateMonitoredItemsResponse_clear(&created);

    const auto allGood = [&] {
        for (const Reports& item : reports) {
            if (item.empty() || item.back().first != UA_STATUSCODE_GOOD)
                return false;
        }
        return true;
    };
    const auto until = Clock::now() + seconds(40) * sanitizerSlowdown;
    while (!allGood() && Clock::now() < until)
        UA_Client_run_iterate(client, 50);
    size_t badFirst = 0;
    for (int i = 0; i < count; ++i) {
        ASSERT_FALSE(reports[i].empty()) << ids[i];
        badFirst += reports[i].front().first != UA_STATUSCODE_GOOD;
        for (const auto& [status, value] : reports[i]) {
            EXPECT_TRUE(status == UA_STATUSCODE_GOOD || status == UA_STATUSCODE_BADTIMEOUT)
                << ids[i] << ": " << UA_StatusCode_name(status);
            if (status == UA_STATUSCODE_GOOD) {
                EXPECT_EQ(value, i * 7 + 1) << ids[i];
            }
        }
    }
    std::cout << "creating " << count << " monitored items of a device 20 ms late took " << createTookMs
              << " ms; " << badFirst << " reported BadTimeout first" << std::endl;
    EXPECT_TRUE(allGood()) << "not every item reported its value at its next sample";
    stopGateway();
}
