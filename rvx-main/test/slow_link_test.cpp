// Clients on a slow link, against the gateway executable: a network namespace joined to the host by
// a veth pair shaped to 1 mbit each way (tbf). Answers of a megabyte reach their clients whole while
// other clients are served, and a peer that never reads is still cut off.

#include "RawPeer.h"
#include "RvxProcess.h"
#include "SanitizerSlowdown.h"
#include "rvx/TcpConnectionGuard.h"
#include "support/ModbusTestServer.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

using namespace rvxtest;

namespace {

// The namespace and its veth pair carry names of this test alone; runs of it at the same time (from
// other build folders) take turns on a lock, since each starts by removing what a killed run left.
// The host's end holds gatewayHost.
const char* const namespaceName = "rvx-slow-link";
const char* const hostEnd = "rvx-slow-h";
const char* const namespaceEnd = "rvx-slow-n";
const char* const gatewayHost = "10.30.11.1";

bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The namespace with the shaped link for as long as this lives; `ready` is false when namespaces
// cannot be made here (no privilege, no iproute2).
class SlowLink {
public:
    SlowLink() : turn(takeTurn())
    {
        removeLeftovers();
        const std::string inside = std::string("ip netns exec ") + namespaceName + " ";
        const std::string shape = " root tbf rate 1mbit burst 32kbit latency 400ms";
        ready = run(std::string("ip netns add ") + namespaceName) &&
                run(std::string("ip link add ") + hostEnd + " type veth peer name " + namespaceEnd) &&
                run(std::string("ip link set ") + namespaceEnd + " netns " + namespaceName) &&
                run(std::string("ip addr add ") + gatewayHost + "/30 dev " + hostEnd) &&
                run(std::string("ip link set ") + hostEnd + " up") &&
                run(inside + "ip addr add 10.30.11.2/30 dev " + namespaceEnd) &&
                run(inside + "ip link set " + namespaceEnd + " up") && run(inside + "ip link set lo up") &&
                run(std::string("tc qdisc add dev ") + hostEnd + shape) &&
                run(inside + "tc qdisc add dev " + namespaceEnd + shape);
    }

    ~SlowLink()
    {
        removeLeftovers();
        if (turn >= 0)
            ::close(turn);
    }

    SlowLink(const SlowLink&) = delete;
    SlowLink& operator=(const SlowLink&) = delete;

    // Runs `work` on a thread inside the namespace: the sockets it makes stay there, whichever
    // thread uses them later.
    template <typename Work>
    static auto inside(Work work) -> decltype(work())
    {
        return std::async(std::launch::async, [&work] {
                   const int ns = ::open((std::string("/run/netns/") + namespaceName).c_str(), O_RDONLY);
                   if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
                       throw std::runtime_error("cannot enter the network namespace");
                   ::close(ns);
                   return work();
               })
            .get();
    }

    bool ready = false;

private:
    // Held until the link is gone; the kernel lets go of it also when the run is killed.
    static int takeTurn()
    {
        const int fd = ::open("/tmp/rvx-slow-link.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::flock(fd, LOCK_EX);
        return fd;
    }

    static void removeLeftovers()
    {
        run(std::string("ip netns del ") + namespaceName);
        run(std::string("ip link del ") + hostEnd);
    }

    int turn = -1;
};

// Values of 200 bytes: a string at every offset of the device's holding and input registers.
constexpr int textLength = 200;
constexpr int textsPerGroup = modbustest::ModbusTestServer::mapSize - textLength / 2;

// Each register holds two letters that depend on its address.
std::uint16_t registerAt(int address)
{
    return static_cast<std::uint16_t>(('a' + address % 26) << 8 | ('A' + address / 26 % 26));
}

std::string textAt(int offset)
{
    std::string text;
    for (int address = offset; address < offset + textLength / 2; ++address) {
        text += static_cast<char>(registerAt(address) >> 8);
        text += static_cast<char>(registerAt(address) & 0xff);
    }
    return text;
}

std::string textEntries()
{
    std::string entries;
    for (int offset = 0; offset < textsPerGroup; ++offset) {
        entries += (offset ? ", " : "") + std::string(R"({"name": "T[offset]", "dataType": "String", "length": )") +
                   std::to_string(textLength) + R"(, "offset": )" + std::to_string(offset) + "}";
    }
    return R"({"variables": [)" + entries + "]}";
}

std::string textConfiguration(int port, std::uint16_t modbusPort)
{
    const std::string group = textEntries();
    return R"({"server": {"port": )" + std::to_string(port) +
           R"(, "enableNoneSecureEndpoint": true}, "modbus": {"devices": [{"unitId": 1, "hostName": "127.0.0.1", "port": )" +
           std::to_string(modbusPort) + R"(, "holdingRegisters": )" + group + R"(, "inputRegisters": )" + group + "}]}}";
}

// The node id text and expected value of the i-th text, going through both groups again and again.
std::pair<std::string, std::string> textNode(size_t i)
{
    const int offset = static_cast<int>(i % textsPerGroup);
    char key[16];
    std::snprintf(key, sizeof key, "1_%s%05d", i / textsPerGroup % 2 ? "ir" : "or", offset);
    return {key, textAt(offset)};
}

// Reads `count` texts in one request; empty when all came back right, else what went wrong.
std::string readTexts(UA_Client* client, size_t count)
{
    std::vector<std::string> keys(count);
    std::vector<UA_ReadValueId> items(count);
    for (size_t i = 0; i < count; ++i) {
        keys[i] = textNode(i).first;
        UA_ReadValueId_init(&items[i]);
        items[i].nodeId = UA_NODEID_STRING(1, keys[i].data());
        items[i].attributeId = UA_ATTRIBUTEID_VALUE;
    }
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.nodesToRead = items.data();
    request.nodesToReadSize = count;
    UA_ReadResponse response = UA_Client_Service_read(client, request);
    std::string fault;
    if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD)
        fault = std::string("the read failed: ") + UA_StatusCode_name(response.responseHeader.serviceResult);
    else if (response.resultsSize != count)
        fault = std::to_string(response.resultsSize) + " results";
    for (size_t i = 0; fault.empty() && i < count; ++i) {
        const UA_DataValue& result = response.results[i];
        const bool isText = result.hasValue && UA_Variant_hasScalarType(&result.value, &UA_TYPES[UA_TYPES_STRING]);
        const auto* text = isText ? static_cast<const UA_String*>(result.value.data) : nullptr;
        if (result.status != UA_STATUSCODE_GOOD || !text ||
            std::string(reinterpret_cast<const char*>(text->data), text->length) != textNode(i).second)
            fault = keys[i] + " came back wrong: " + UA_StatusCode_name(result.status);
    }
    UA_ReadResponse_clear(&response);
    return fault;
}

// A device whose registers hold registerAt(address) throughout.
std::unique_ptr<modbustest::ModbusTestServer> deviceWithTexts()
{
    auto device = modbustest::ModbusTestServer::startTcp();
    std::vector<std::uint16_t> registers(modbustest::ModbusTestServer::mapSize);
    for (int address = 0; address < modbustest::ModbusTestServer::mapSize; ++address)
        registers[address] = registerAt(address);
    device->setHoldingRegisters(0, registers);
    device->setInputRegisters(0, registers);
    return device;
}

// A client across the slow link; answers of a megabyte take about ten seconds there.
std::unique_ptr<UaTestClient> clientAcrossTheLink(int port)
{
    auto made = std::make_unique<UaTestClient>();
    UA_Client_getConfig(made->get())->timeout = 120000;
    const UA_StatusCode status =
        SlowLink::inside([&] { return made->connect(port, seconds(30) * sanitizerSlowdown, gatewayHost); });
    EXPECT_EQ(status, UA_STATUSCODE_GOOD);
    return made;
}

bool connected(UaTestClient& client)
{
    UA_SecureChannelState channel = UA_SECURECHANNELSTATE_CLOSED;
    UA_SessionState session = UA_SESSIONSTATE_CLOSED;
    UA_Client_getState(client.get(), &channel, &session, nullptr);
    return channel == UA_SECURECHANNELSTATE_OPEN && session == UA_SESSIONSTATE_ACTIVATED;
}

}  // namespace

// Two clients on the slow link each read 3,000 texts (600 KB of answer) at once, four rounds, and
// one reads 6,000 (1.3 MB): every read comes back whole and right, and no client is disconnected.
// Meanwhile a peer on the same link that never reads is cut off within seconds.
TEST(SlowLink, ClientsThatTakeTheirDataGetLargeAnswersWholeAndANonReaderIsCutOff)
{
    SlowLink link;
    if (!link.ready)
        GTEST_SKIP() << "network namespaces cannot be made here";
    const auto device = deviceWithTexts();
    Gateway gateway;
    gateway.configuration = textConfiguration(gateway.port, device->port());
    gateway.launch(seconds(120));
    auto first = clientAcrossTheLink(gateway.port);
    auto second = clientAcrossTheLink(gateway.port);
    ASSERT_TRUE(connected(*first) && connected(*second));
    // The device is connected shortly after the start.
    ASSERT_TRUE(eventually([&] { return readTexts(first->get(), 1).empty(); }, seconds(20) * sanitizerSlowdown));

    int succeeded = 0;
    for (int round = 0; round < 4; ++round) {
        const auto start = Clock::now();
        auto other = std::async(std::launch::async, [&] { return readTexts(second->get(), 3000); });
        const std::string firstFault = readTexts(first->get(), 3000);
        const std::string secondFault = other.get();
        EXPECT_EQ(firstFault, "") << "round " << round;
        EXPECT_EQ(secondFault, "") << "round " << round;
        succeeded += firstFault.empty() + secondFault.empty();
        std::cout << "round " << round << ": two reads of 3,000 texts took "
                  << std::chrono::duration_cast<milliseconds>(Clock::now() - start).count() << " ms" << std::endl;
    }
    EXPECT_EQ(succeeded, 8);
    EXPECT_TRUE(connected(*first) && connected(*second));

    const auto start = Clock::now();
    EXPECT_EQ(readTexts(first->get(), 6000), "");
    std::cout << "one read of 6,000 texts took "
              << std::chrono::duration_cast<milliseconds>(Clock::now() - start).count() << " ms" << std::endl;
    EXPECT_TRUE(connected(*first));

    // The peer takes nothing; the other client's read goes on meanwhile, and then the peer finds
    // its connection closed.
    const auto stalledFrom = Clock::now();
    auto stalled = SlowLink::inside([&] { return std::make_unique<StalledPeer>(gateway.port, 5000, gatewayHost); });
    ASSERT_TRUE(stalled->channel.isOpen());
    EXPECT_EQ(readTexts(second->get(), 1000), "");
    // It reads only once the server must have given up on it.
    std::this_thread::sleep_until(stalledFrom + HVK::rvx::TcpConnectionGuard::stallLimit +
                                  seconds(1) * sanitizerSlowdown);
    EXPECT_TRUE(stalled->connection.closedByServer());
    const auto tookMs = std::chrono::duration_cast<milliseconds>(Clock::now() - stalledFrom).count();
    std::cout << "the peer that never reads was cut off after at most " << tookMs << " ms" << std::endl;
    EXPECT_LE(tookMs, 10000 * sanitizerSlowdown);
    EXPECT_TRUE(connected(*second));
    gateway.stop();
    EXPECT_EQ(countOccurrences(gateway.process.logFile(), "] [warning] UaServer: TCP "), 1u);
}
