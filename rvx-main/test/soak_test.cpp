// The gateway executable through many server lives under faults: restarts through the Restart
// method and uploads while a client reads without pause and the Modbus device drops and refuses
// its connections at random. Loopback only; bounded in lives and time.

#include "RvxProcess.h"
#include "SanitizerSlowdown.h"
#include "support/ModbusTestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>

using namespace rvxtest;

namespace {

constexpr int lives = 100;
constexpr int uploadEvery = 10;

// A read reaches the device with at most two requests and two reconnects, each bounded by the
// library's 0.5 s time-out, after waiting at most one connection attempt of the connection
// thread; the rest is a margin for a busy machine.
const auto modbusTimeoutsAllow = milliseconds(5 * 500);
const auto readBound = modbusTimeoutsAllow + milliseconds(1500) * sanitizerSlowdown;

std::string soakConfiguration(int uaPort, std::uint16_t modbusPort, const std::string& comment)
{
    return "// " + comment + "\n" + R"({"server": {"port": )" + std::to_string(uaPort) +
           R"(, "hostName": "localhost", "enableNoneSecureEndpoint": true},
 "modbus": {"devices": [{"unitId": 1, "hostName": "127.0.0.1", "port": )" +
           std::to_string(modbusPort) + R"(,
   "holdingRegisters": {"variables": [{"name": "Counter", "offset": 0, "dataType": "UInt16"},
                                      {"name": "Series", "offset": 10, "number": 20}]},
   "inputRegisters": {"variables": [{"name": "Level", "offset": 3, "dataType": "Int32"}]},
   "outputCoils": {"variables": [{"name": "Valve", "offset": 2}]}}]}}
)";
}

struct ProcessUsage {
    long threads = 0;
    long fileDescriptors = 0;
    long rssKiB = 0;
    std::string openFiles;  // what each descriptor refers to, for the report
};

ProcessUsage usageOf(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string status = readTestFile(proc + "/status");
    ProcessUsage usage;
    usage.threads = statusField(status, "Threads");
    usage.rssKiB = statusField(status, "VmRSS");
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator entry(proc + "/fd", ec), end; !ec && entry != end; entry.increment(ec)) {
        boost::system::error_code linkError;
        const std::string target = boost::filesystem::read_symlink(entry->path(), linkError).string();
#ifdef RVX_SANITIZED
        // The sanitizer talks to its symbolizer through pipes it opens at its first report.
        if (target.rfind("pipe:", 0) == 0)
            continue;
#endif
        ++usage.fileDescriptors;
        usage.openFiles += " " + entry->path().filename().string() + ":" + target;
    }
    return usage;
}

std::ostream& operator<<(std::ostream& out, const ProcessUsage& usage)
{
    return out << usage.threads << " threads, " << usage.fileDescriptors << " open files, " << usage.rssKiB
               << " KiB resident";
}

// Reads a holding register over and over, reconnecting whenever the server goes away, and keeps
// the longest time a single read took.
class ContinuousReader {
public:
    explicit ContinuousReader(int port) : port(port), thread([this] { run(); }) {}

    ~ContinuousReader() { stop(); }

    void stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }

    // Waits until `count` reads in a row have come back Good from the device.
    bool waitForGoodReads(int count, Clock::duration timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (goodInARow >= count)
                return true;
            std::this_thread::sleep_for(milliseconds(20));
        }
        return false;
    }

    Clock::duration longestRead() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return longest;
    }
    UA_StatusCode longestReadStatus() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return longestStatus;
    }
    long goodReads() const { return good; }
    long failedReads() const { return failed; }

private:
    void run()
    {
        while (!stopping) {
            UaTestClient client;
            if (client.connect(port, seconds(1) * sanitizerSlowdown) != UA_STATUSCODE_GOOD)
                continue;
            // A short pause between reads keeps the gateway's request log, and with it the
            // machine, from being flooded while other tests run.
            while (!stopping && readOnce(client.get()))
                std::this_thread::sleep_for(milliseconds(2));
        }
    }

    // False when the service itself failed: the server has gone or is going, so the client
    // starts afresh.
    bool readOnce(UA_Client* client)
    {
        UA_ReadValueId item;
        UA_ReadValueId_init(&item);
        item.nodeId = UA_NODEID_STRING(1, const_cast<char*>("1_or00000"));
        item.attributeId = UA_ATTRIBUTEID_VALUE;
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.nodesToRead = &item;
        request.nodesToReadSize = 1;
        const auto begin = Clock::now();
        UA_ReadResponse response = UA_Client_Service_read(client, request);
        const auto took = Clock::now() - begin;
        const UA_StatusCode serviceResult = response.responseHeader.serviceResult;
        const bool answered = serviceResult == UA_STATUSCODE_GOOD && response.resultsSize == 1;
        note(took, answered ? response.results[0].status : serviceResult);
        UA_ReadResponse_clear(&response);
        return serviceResult == UA_STATUSCODE_GOOD;
    }

    void note(Clock::duration took, UA_StatusCode status)
    {
        if (status == UA_STATUSCODE_GOOD) {
            ++good;
            ++goodInARow;
        } else {
            ++failed;
            goodInARow = 0;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (took > longest) {
            longest = took;
            longestStatus = status;
        }
    }

    const int port;
    std::atomic<bool> stopping{false};
    std::atomic<long> good{0};
    std::atomic<long> failed{0};
    std::atomic<int> goodInARow{0};
    mutable std::mutex mutex;
    Clock::duration longest{0};
    UA_StatusCode longestStatus = UA_STATUSCODE_GOOD;
    std::thread thread;
};

// Drops the device's connections, refuses new ones or leaves requests unanswered for a while, at
// random moments.
class DeviceTrouble {
public:
    DeviceTrouble(modbustest::ModbusTestServer& device, std::uint32_t seed)
        : device(device), random(seed), thread([this] { run(); })
    {
    }

    ~DeviceTrouble()
    {
        stopping = true;
        thread.join();
        device.comeBack();
        device.setMute(false);
    }

    // While paused the device serves normally.
    void pause(bool paused_) { paused = paused_; }

private:
    void run()
    {
        while (!stopping) {
            std::this_thread::sleep_for(milliseconds(between(50, 400)));
            if (paused)
                continue;
            const int action = between(0, 9);
            if (action < 3) {
                device.dropConnections();
            } else if (action < 6) {
                device.goAway();
                std::this_thread::sleep_for(milliseconds(between(100, 700)));
                device.comeBack();
            } else if (action < 8) {
                // Requests go unanswered and run into the client's time-out.
                device.setMute(true);
                std::this_thread::sleep_for(milliseconds(between(300, 1500)));
                device.setMute(false);
            }
        }
    }

    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

    modbustest::ModbusTestServer& device;
    std::mt19937 random;
    std::atomic<bool> stopping{false};
    std::atomic<bool> paused{false};
    std::thread thread;
};

// Usage of the gateway while the device serves normally and the reader reads Good values.
ProcessUsage settledUsage(RvxProcess& process, ContinuousReader& reader, DeviceTrouble& trouble)
{
    trouble.pause(true);
    EXPECT_TRUE(reader.waitForGoodReads(20, seconds(30) * sanitizerSlowdown))
        << "the device serves again, yet reads fail";
    std::this_thread::sleep_for(milliseconds(300));
    const ProcessUsage usage = usageOf(process.pid());
    trouble.pause(false);
    return usage;
}

// Ends one life through the Restart method (a short delay) or through an upload.
void endLife(int port, int life, const std::string& uploaded, std::mt19937& random)
{
    UaTestClient control;
    ASSERT_EQ(control.connect(port), UA_STATUSCODE_GOOD) << "life " << life;
    if (uploaded.empty()) {
        const auto delay = static_cast<UA_UInt32>(std::uniform_int_distribution<int>(1, 300)(random));
        EXPECT_EQ(control.restart(delay), UA_STATUSCODE_GOOD) << "life " << life;
    } else {
        std::string result;
        EXPECT_EQ(control.setConfiguration(uploaded, result), UA_STATUSCODE_GOOD) << "life " << life;
        EXPECT_EQ(result, "<null>") << "life " << life;
    }
    control.disconnect();
}

}  // namespace

TEST(Soak, HundredLivesUnderDeviceFaultsLeakNothingAndNoReadHangs)
{
    const std::uint32_t seed = std::random_device()();
    SCOPED_TRACE("random seed " + std::to_string(seed));
    std::mt19937 random(seed);

    auto device = modbustest::ModbusTestServer::startTcp();
    device->setHoldingRegisters(0, {4242});
    const int port = freeTcpPort();
    RvxProcess process;
    std::string lastUpload = soakConfiguration(port, device->port(), "first");
    writeTestFile(process.configPath(), lastUpload);
    process.start();
    ASSERT_TRUE(process.waitForOutput(started, seconds(60) * sanitizerSlowdown)) << process.standardOutput();

    ContinuousReader reader(port);
    DeviceTrouble trouble(*device, seed);
    const ProcessUsage afterFirstLife = settledUsage(process, reader, trouble);

    for (int life = 2; life <= lives; ++life) {
        const bool upload = life % uploadEvery == 0;
        if (upload)
            lastUpload = soakConfiguration(port, device->port(), "upload for life " + std::to_string(life));
        endLife(port, life - 1, upload ? lastUpload : std::string(), random);
        ASSERT_TRUE(process.waitForOutput(started, seconds(60) * sanitizerSlowdown, static_cast<size_t>(life)))
            << "life " << life << "\n" << process.standardOutput().substr(0, 20000);
    }
    const ProcessUsage afterLastLife = settledUsage(process, reader, trouble);
    reader.stop();

    EXPECT_EQ(countOccurrences(process.standardOutput(), "Failed to start the server"), 0u);
    EXPECT_TRUE(waitForFileContent(process.configPath(), lastUpload, seconds(10) * sanitizerSlowdown))
        << "the last upload was saved unchanged";
    EXPECT_GT(reader.goodReads(), 0);
    EXPECT_GT(reader.failedReads(), 0) << "the device faults reached the reads";
    EXPECT_LE(reader.longestRead(), readBound)
        << "longest read " << std::chrono::duration_cast<milliseconds>(reader.longestRead()).count()
        << " ms, status " << UA_StatusCode_name(reader.longestReadStatus());

    const std::string usage = ::testing::PrintToString(afterFirstLife) + " after the first life, " +
                              ::testing::PrintToString(afterLastLife) + " after the last";
    std::cout << "reads: " << reader.goodReads() << " good, " << reader.failedReads() << " failed, longest "
              << std::chrono::duration_cast<milliseconds>(reader.longestRead()).count() << " ms; " << usage
              << std::endl;
    SCOPED_TRACE(usage);
    EXPECT_EQ(afterLastLife.threads, afterFirstLife.threads);
    EXPECT_LE(afterLastLife.fileDescriptors, afterFirstLife.fileDescriptors)
        << "first:" << afterFirstLife.openFiles << "\nlast:" << afterLastLife.openFiles;
#ifndef RVX_SANITIZED
    // AddressSanitizer keeps freed memory in quarantine; leaks there are its own report at exit.
    EXPECT_LE(afterLastLife.rssKiB, afterFirstLife.rssKiB + afterFirstLife.rssKiB / 4);
#endif

    process.signal(SIGINT);
    EXPECT_EQ(process.waitForExit(seconds(30) * sanitizerSlowdown), 0) << process.standardError();
}
