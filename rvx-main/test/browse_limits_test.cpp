// What a Browse may cost the gateway executable: a group of 65,536 variables browsed many times in
// one request stays within a bounded memory, and a client that follows continuation points still
// browses the whole group.

#include "RvxProcess.h"
#include "SanitizerSlowdown.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace rvxtest;

namespace {

constexpr int groupSize = 65536;
// The nodes of the groups of unit 1.
char groupId[] = "Holding Register.1";
char smallGroupId[] = "Input Registers.1";

// One device (never reached: the browse needs no device) with a full group of holding registers (an
// entry's number is at most 65,535) and a group of 100 input registers, which one answer holds whole.
std::string fullGroupConfiguration(int port)
{
    return R"({"server": {"port": )" + std::to_string(port) +
           R"(, "enableNoneSecureEndpoint": true}, "modbus": {"devices": [{"unitId": 1, "type": "TCP", "hostName": "127.0.0.1", )" +
           R"("port": 1, "holdingRegisters": {"variables": [{"number": )" + std::to_string(groupSize - 1) +
           R"(}, {"number": 1}]}, "inputRegisters": {"variables": [{"number": 100}]}}]}})";
}

UA_BrowseDescription groupChildren(char* id = groupId)
{
    UA_BrowseDescription description;
    UA_BrowseDescription_init(&description);
    description.nodeId = UA_NODEID_STRING(1, id);
    description.browseDirection = UA_BROWSEDIRECTION_FORWARD;
    description.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
    description.includeSubtypes = true;
    description.resultMask = UA_BROWSERESULTMASK_ALL;
    return description;
}

// The node ids of the variables a browse result names, added to `seen`.
void noteVariables(const UA_BrowseResult& result, std::set<std::string>& seen)
{
    for (size_t i = 0; i < result.referencesSize; ++i) {
        const UA_NodeId& id = result.references[i].nodeId.nodeId;
        if (id.identifierType == UA_NODEIDTYPE_STRING && result.references[i].nodeClass == UA_NODECLASS_VARIABLE)
            seen.emplace(reinterpret_cast<const char*>(id.identifier.string.data), id.identifier.string.length);
    }
}

// The gateway started from the full group; a browse of it takes a while to answer.
void startWithTheFullGroup(Gateway& gateway)
{
    gateway.configuration = fullGroupConfiguration(gateway.port);
    UA_Client_getConfig(gateway.client.get())->timeout = 60000;
    gateway.start(seconds(120));
}

}  // namespace

// A Browse of as many copies of a group node as one request may name, of the large group and of one
// whose references one answer holds whole: what the gateway builds for it stays bounded (a generous
// bound only unbounded growth would break), and it keeps serving.
TEST(BrowseLimits, ABrowseOfManyCopiesOfAGroupStaysWithinBoundedMemory)
{
    Gateway gateway;
    startWithTheFullGroup(gateway);
    for (char* id : {groupId, smallGroupId}) {
        const long before = gateway.process.peakResidentKiB();
        std::vector<UA_BrowseDescription> descriptions(1000, groupChildren(id));
        UA_BrowseRequest request;
        UA_BrowseRequest_init(&request);
        request.nodesToBrowse = descriptions.data();
        request.nodesToBrowseSize = descriptions.size();
        const auto start = Clock::now();
        UA_BrowseResponse response = UA_Client_Service_browse(gateway.client.get(), request);
        const auto tookMs = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        const long grewKiB = gateway.process.peakResidentKiB() - before;
        size_t references = 0;
        for (size_t i = 0; i < response.resultsSize; ++i)
            references += response.results[i].referencesSize;
        std::cout << "a Browse of 1,000 copies of " << id << ": "
                  << UA_StatusCode_name(response.responseHeader.serviceResult) << ", " << references
                  << " references after " << tookMs << " ms; the gateway's peak resident size grew by "
                  << grewKiB / 1024 << " MiB" << std::endl;
        EXPECT_EQ(response.responseHeader.serviceResult, UA_STATUSCODE_GOOD) << id;
        EXPECT_GT(references, 0u) << id;
        UA_BrowseResponse_clear(&response);
        EXPECT_LT(grewKiB, 256 * 1024) << id;
        EXPECT_TRUE(gateway.process.resetPeakResident());
    }

    UA_Variant value;
    UA_Variant_init(&value);
    EXPECT_EQ(UA_Client_readValueAttribute(gateway.client.get(),
                                           UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERSTATUS_STATE), &value),
              UA_STATUSCODE_GOOD);
    UA_Variant_clear(&value);
    gateway.stop();
}

// A client that follows continuation points browses the group whole: every variable once.
TEST(BrowseLimits, AClientFollowingContinuationPointsBrowsesAWholeLargeGroup)
{
    Gateway gateway;
    startWithTheFullGroup(gateway);
    UA_BrowseDescription description = groupChildren();
    UA_BrowseRequest request;
    UA_BrowseRequest_init(&request);
    request.nodesToBrowse = &description;
    request.nodesToBrowseSize = 1;
    UA_BrowseResponse response = UA_Client_Service_browse(gateway.client.get(), request);
    ASSERT_EQ(response.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    ASSERT_EQ(response.resultsSize, 1u);
    EXPECT_EQ(response.results[0].statusCode, UA_STATUSCODE_GOOD);
    std::set<std::string> seen;
    noteVariables(response.results[0], seen);
    UA_ByteString continuation = UA_BYTESTRING_NULL;
    UA_ByteString_copy(&response.results[0].continuationPoint, &continuation);
    UA_BrowseResponse_clear(&response);
    int rounds = 1;
    while (continuation.length > 0 && rounds < 2 * groupSize) {
        UA_BrowseNextRequest next;
        UA_BrowseNextRequest_init(&next);
        next.continuationPoints = &continuation;
        next.continuationPointsSize = 1;
        UA_BrowseNextResponse answer = UA_Client_Service_browseNext(gateway.client.get(), next);
        UA_ByteString_clear(&continuation);
        ++rounds;
        if (answer.responseHeader.serviceResult != UA_STATUSCODE_GOOD || answer.resultsSize != 1 ||
            answer.results[0].statusCode != UA_STATUSCODE_GOOD) {
            ADD_FAILURE() << "BrowseNext failed: " << UA_StatusCode_name(answer.responseHeader.serviceResult);
            UA_BrowseNextResponse_clear(&answer);
            break;
        }
        noteVariables(answer.results[0], seen);
        UA_ByteString_copy(&answer.results[0].continuationPoint, &continuation);
        UA_BrowseNextResponse_clear(&answer);
    }
    UA_ByteString_clear(&continuation);
    std::cout << "the group was browsed in " << rounds << " requests" << std::endl;
    EXPECT_EQ(seen.size(), static_cast<size_t>(groupSize));
    gateway.stop();
}
