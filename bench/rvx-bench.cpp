// Measures the gateway on loopback side by side with what it is built from: the same Modbus
// requests made directly with libmodbus and the same OPC UA requests answered by a bare
// open62541 server. Prints one table; `--quick` runs every figure briefly (for CI).

#include "BareServer.h"
#include "Processes.h"
#include "Report.h"
#include "UaProbe.h"

#include "rvx/ServerConfig.h"

#include "FreeTcpPort.h"
#include "TempFolder.h"
#include "ThreadWakeUps.h"
#include "support/ModbusTestServer.h"

#include <fmt/format.h>
#include <modbus.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

namespace rvxbench {
namespace {

// Drives the gateway benchmark. main either runs the bare server in this process, when started as
// "bare-server <port> <nodes>" as the benchmark starts its own children, or builds a Benchmark.
// Benchmark starts a Modbus test device, a bare server and the gateway, interleaves timed blocks
// of direct libmodbus requests with bare and gateway Reads and Writes, and measures subscription
// throughput. After stopping both servers it measures idle wake-ups and larger address spaces,
// then fills a Report whose ratios are checked against the bounds declared here. A figure that
// cannot be measured is recorded as a failure instead of ending the run.
constexpr double singleReadBound = 1.3;
constexpr double residentBound = 1.3;
constexpr double startBound = 2.0;
// With samplingMs 100 these items nominally give 1000 * 1000 / 100 = 10000 samples per second.
constexpr int subscribedItems = 1000;
constexpr double samplingMs = 100;
constexpr int manyVariables = 100;
constexpr double idleWakeUpBound = 50;
constexpr double idleCpuBound = 2.0;

struct Settings {
    // Split over 5 rounds: 1000 timed operations per block, each after 100 unmeasured ones.
    int iterations = 5000;
    int manyIterations = 300;
    std::chrono::milliseconds warmUp{1000};
    std::chrono::milliseconds subscriptionTime{5000};
    std::chrono::milliseconds idleTime{10000};
    std::chrono::milliseconds startTimeout{120000};
    std::vector<int> scales{1000, 10000, 65535};
};

Settings quickSettings()
{
    Settings settings;
    // 200 iterations make blocks of 40 with 4 warm-ups; 10 many-iterations make blocks of 2 with
    // none.
    settings.iterations = 200;
    settings.manyIterations = 10;
    settings.warmUp = std::chrono::milliseconds(300);
    settings.subscriptionTime = std::chrono::milliseconds(1000);
    settings.idleTime = std::chrono::milliseconds(1000);
    settings.startTimeout = std::chrono::milliseconds(30000);
    settings.scales = {1000};
    return settings;
}

std::string inputRegisterId(int offset) { return fmt::format("1_ir{:05}", offset); }

std::vector<std::string> numberedIds(int count, std::string (*id)(int))
{
    std::vector<std::string> ids;
    for (int number = 0; number < count; ++number)
        ids.push_back(id(number));
    return ids;
}

std::string serverUrl(std::uint16_t port) { return fmt::format("opc.tcp://127.0.0.1:{}", port); }

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool good(UA_StatusCode status) { return status == UA_STATUSCODE_GOOD; }

std::string lastLines(const std::string& fileName, size_t count)
{
    std::ifstream file(fileName);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    std::string text;
    // Keeps at most the last `count` lines, each indented by four spaces.
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        text += "    " + lines[i] + "\n";
    return text;
}

// An OPC UA server process that has answered its first Read.
struct RunningServer {
    std::unique_ptr<ChildProcess> process;
    std::uint16_t port = 0;
    double firstReadSeconds = 0;
    long residentKiB = 0;
};

// Starts the program and reads `variableId` until it answers; the process runs on when this
// returns. `logFile` gets the program's output.
RunningServer startServer(const std::vector<std::string>& arguments, std::uint16_t port,
                          const std::string& variableId, const std::string& logFile, const Settings& settings)
{
    RunningServer server;
    server.port = port;
    server.process = std::make_unique<ChildProcess>(arguments, logFile);
    UaProbe probe;
    const auto deadline = Clock::now() + settings.startTimeout;
    // A refused OPC UA connect takes the client long; so the port is watched until it listens.
    const auto attempt = [&] { return tcpPortAccepts(port) && probe.connectAndRead(serverUrl(port), variableId); };
    bool answered = false;
    // Polls every millisecond until a good Read, the child's exit or the deadline, whichever comes
    // first.
    while (!(answered = attempt()) && server.process->running() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!answered) {
        throw std::runtime_error(fmt::format("no good Read of {} from {}; its last output:\n{}", variableId,
                                             arguments.front(), lastLines(logFile, 10)));
    }
    // Measured from just before the fork, so it includes program start, node building and the
    // first Read.
    server.firstReadSeconds = secondsSince(server.process->startTime());
    // Taken right after the first Read, before any benchmark load.
    server.residentKiB = residentKiB(server.process->pid());
    return server;
}

// The bare server also reports how long adding its data-source variables took.
struct BareServer : RunningServer {
    double nodeBuildingSeconds = 0;
};

BareServer startBareServer(int nodes, const Settings& settings)
{
    const std::uint16_t port = freeTcpPort();
    const std::string logFile = fmt::format("bare-{}.txt", nodes);
    BareServer server;
    // Assigns only the RunningServer part, taking over the process from the returned temporary.
    static_cast<RunningServer&>(server) =
        startServer({ownExecutable(), "bare-server", std::to_string(port), std::to_string(nodes)}, port,
                    nodes > 0 ? holdingRegisterId(0) : plainVariableId(), logFile, settings);
    std::ifstream output(logFile);
    std::string word;
    long long microseconds = 0;
    while (output >> word && word != "node-building-us") {
    }
    // Reads the number after the marker; when the marker is missing this stays 0.
    output >> microseconds;
    server.nodeBuildingSeconds = microseconds / 1e6;
    return server;
}

// One device, unit 1, with holding registers at offsets 0 to `holdingRegisters` - 1 and input
// registers at 0 to `inputRegisters` - 1; security None open for sessions.
std::string gatewayConfiguration(std::uint16_t port, std::uint16_t modbusPort, int holdingRegisters,
                                 int inputRegisters)
{
    // Doubled braces are literal braces for fmt; only the four values are filled in.
    return fmt::format(R"({{
    "server": {{"port": {}, "hostName": "localhost", "enableNoneSecureEndpoint": true}},
    "modbus": {{"devices": [{{
        "unitId": 1, "name": "Bench", "hostName": "127.0.0.1", "port": {},
        "holdingRegisters": {{"variables": [{{"number": {}}}]}},
        "inputRegisters": {{"variables": [{{"number": {}}}]}}
    }}]}}
}}
)",
                       port, modbusPort, holdingRegisters, inputRegisters);
}

// Runs the gateway program in the current folder, which keeps its ./data between runs.
RunningServer startGateway(std::uint16_t modbusPort, int holdingRegisters, int inputRegisters,
                           const Settings& settings)
{
    const std::uint16_t port = freeTcpPort();
    // The same folder is used each time, so later starts reuse what the first start stored there.
    boost::filesystem::create_directories("data");
    writeTestFile("data/config.json", gatewayConfiguration(port, modbusPort, holdingRegisters, inputRegisters));
    return startServer({RVX_EXECUTABLE}, port, holdingRegisterId(0),
                       fmt::format("rvx-{}-{}.txt", holdingRegisters, inputRegisters), settings);
}

// What an idle process costs: how often its threads wake up, and its CPU share.
struct IdleFigures {
    double wakeUpsPerSecond = 0;
    double cpuPercent = 0;
};

IdleFigures measureIdle(pid_t pid, const Settings& settings)
{
    std::this_thread::sleep_for(settings.warmUp);
    const unsigned long long switchesBefore = voluntarySwitches(pid);
    const double cpuBefore = runSeconds(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(settings.idleTime);
    const double seconds = secondsSince(start);
    IdleFigures figures;
    // Difference over the interval, e.g. 500 switches in 10 s give 50 wake-ups per second.
    figures.wakeUpsPerSecond = static_cast<double>(voluntarySwitches(pid) - switchesBefore) / seconds;
    // e.g. 0.1 s of run time in 10 s gives 1 %.
    figures.cpuPercent = 100 * (runSeconds(pid) - cpuBefore) / seconds;
    return figures;
}

// The gateway without devices and without clients, once its port listens.
IdleFigures measureIdleGateway(const Settings& settings)
{
    const std::uint16_t port = freeTcpPort();
    boost::filesystem::create_directories("data");
    writeTestFile("data/config.json",
                  fmt::format(R"({{ "server": {{"port": {}, "hostName": "localhost"}}, "modbus": {{"devices": []}} }})",
                              port));
    // The local ChildProcess stops the gateway when this function returns, after the measurement.
    ChildProcess gateway({RVX_EXECUTABLE}, "rvx-idle.txt");
    const auto deadline = Clock::now() + settings.startTimeout;
    // Only the TCP port is awaited; no OPC UA session is opened, so no client is connected while
    // idle.
    while (!tcpPortAccepts(port)) {
        if (!gateway.running() || Clock::now() >= deadline) {
            throw std::runtime_error("the idle gateway did not listen; its last output:\n" +
                                     lastLines("rvx-idle.txt", 10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return measureIdle(gateway.pid(), settings);
}

// Keeps the device's input registers changing, so that every sample is a change to deliver.
class InputRegisterTicker {
public:
    explicit InputRegisterTicker(modbustest::ModbusTestServer& device_)
        : device(device_), thread([this] { tick(); })
    {
    }
    ~InputRegisterTicker()
    {
        stopping = true;
        // Join waits for the current 10 ms pause, so destruction can take that long.
        thread.join();
    }

private:
    void tick()
    {
        std::vector<std::uint16_t> values(subscribedItems);
        // Every 10 ms, ten times faster than the 100 ms sampling, so each sample sees a new value;
        // the UInt16 counter wraps from 65535 to 0.
        for (std::uint16_t counter = 0; !stopping; ++counter) {
            std::fill(values.begin(), values.end(), counter);
            device.setInputRegisters(0, values);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    modbustest::ModbusTestServer& device;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// A libmodbus connection to the device, made the way the gateway's client makes it.
class DirectModbus {
public:
    explicit DirectModbus(std::uint16_t port) : modbus(modbus_new_tcp("127.0.0.1", port))
    {
        if (modbus == nullptr || modbus_connect(modbus) != 0)
            throw std::runtime_error("cannot reach the Modbus device");
    }
    ~DirectModbus()
    {
        modbus_close(modbus);
        modbus_free(modbus);
    }
    DirectModbus(const DirectModbus&) = delete;
    DirectModbus& operator=(const DirectModbus&) = delete;

    // Success only when all `count` registers arrived; values go to `registers`, which holds up to
    // MODBUS_MAX_READ_REGISTERS.
    bool read(int offset, int count) { return modbus_read_registers(modbus, offset, count, registers) == count; }
    // Writes registers[0], whatever the last read left there, with function 16.
    bool write(int offset) { return modbus_write_registers(modbus, offset, 1, registers) == 1; }

private:
    modbus_t* modbus;
    std::uint16_t registers[MODBUS_MAX_READ_REGISTERS] = {};
};

// One kind of request: (a) made directly on the device, (b) answered by the bare server, and
// through the gateway.
struct Comparison {
    Samples direct;
    Samples bare;
    Samples gateway;
};

struct SubscriptionFigures {
    double samplesPerSecond = 0;
    double cpuPercent = 0;
};

struct ScaleFigures {
    int variables = 0;
    BareServer bare;
    double parseSeconds = 0;
    RunningServer gateway;
};

class Benchmark {
public:
    explicit Benchmark(Settings settings_) : settings(std::move(settings_)) {}

    // False when a figure could not be measured.
    bool run()
    {
        const double loadAtStart = loadAverage();
        device = modbustest::ModbusTestServer::startTcp();
        startServers();
        // Each measurement has its own try, so a failed comparison still lets the subscriptions be
        // measured.
        for (void (Benchmark::*measure)() : {&Benchmark::compareRequests, &Benchmark::measureSubscriptions}) {
            try {
                (this->*measure)();
            } catch (const std::exception& e) {
                report.failed(e.what());
            }
        }
        // Both servers are stopped here so the idle and scale measurements run without them.
        bare.process.reset();
        gateway.process.reset();
        measureIdleProcesses();
        measureScale();
        // Each gateway request wakes four threads in turn, a direct one two: on a busy machine the
        // waits for a free CPU grow the gateway's figures most.
        report.note(fmt::format("{} CPUs, load average {:.1f} at the start and {:.1f} at the end; figures taken "
                                "under load are not comparable.",
                                std::thread::hardware_concurrency(), loadAtStart, loadAverage()));
        printReport();
        return report.complete();
    }

private:
    void startServers()
    {
        // Not caught here: a bare server that does not start ends the whole run through main's
        // handler.
        bare = startBareServer(subscribedItems, settings);
        try {
            // The folder is new, so the first start makes the key and certificate.
            RunningServer first = startGateway(device->port(), manyVariables, subscribedItems, settings);
            // Includes making the key and certificate, which the next start finds in ./data.
            firstStartSeconds = first.firstReadSeconds;
            // Stopped first because the second start uses the same data folder.
            first.process->stop();
            gateway = startGateway(device->port(), manyVariables, subscribedItems, settings);
            gatewayStarted = true;
        } catch (const std::exception& e) {
            report.failed(e.what());
        }
    }

    // The three ways of each request take turns, block by block.
    void compareRequests()
    {
        DirectModbus direct(device->port());
        UaProbe bareProbe;
        UaProbe gatewayProbe;
        // A failed connect is not checked here; the Reads that follow fail and end this comparison
        // with an error.
        bareProbe.connect(serverUrl(bare.port));
        if (gatewayStarted)
            gatewayProbe.connect(serverUrl(gateway.port));
        const std::vector<std::string> plainIds = numberedIds(manyVariables, plainVariableId);
        const std::vector<std::string> gatewayIds = numberedIds(manyVariables, holdingRegisterId);
        constexpr int rounds = 5;
        const int iterations = settings.iterations / rounds;
        const int manyIterations = settings.manyIterations / rounds;
        // Each block of every kind runs once per round, so slow phases of the machine fall on all
        // kinds alike.
        for (int round = 0; round < rounds; ++round) {
            read.direct.run("Modbus read", iterations, [&] { return direct.read(0, 1); });
            read.bare.run("bare Read", iterations, [&] { return good(bareProbe.readUInt16(plainVariableId())); });
            write.direct.run("Modbus write", iterations, [&] { return direct.write(0); });
            write.bare.run("bare Write", iterations, [&] { return good(bareProbe.writeUInt16(plainVariableId(), 7)); });
            readMany.direct.run("Modbus reads of 100 registers", manyIterations, [&] {
                for (int offset = 0; offset < manyVariables; ++offset) {
                    if (!direct.read(offset, 1))
                        return false;
                }
                return true;
            });
            readMany.bare.run("bare Read of 100", iterations, [&] { return good(bareProbe.readAll(plainIds)); });
            blockRead.run("Modbus read of 100 registers", iterations, [&] { return direct.read(0, manyVariables); });
            if (gatewayStarted) {
                read.gateway.run("gateway Read", iterations,
                                 [&] { return good(gatewayProbe.readUInt16(holdingRegisterId(0))); });
                write.gateway.run("gateway Write", iterations,
                                  [&] { return good(gatewayProbe.writeUInt16(holdingRegisterId(0), 7)); });
                readMany.gateway.run("gateway Read of 100", manyIterations,
                                     [&] { return good(gatewayProbe.readAll(gatewayIds)); });
            }
        }
    }

    void measureSubscriptions()
    {
        // The bare server's data-source variables carry holding-register ids, and its counter
        // changes on every sample.
        bareSubscription = measureSubscription(bare, numberedIds(subscribedItems, holdingRegisterId));
        if (gatewayStarted) {
            // Lives only for the gateway measurement; its destructor joins the ticking thread.
            InputRegisterTicker ticker(*device);
            gatewaySubscription = measureSubscription(gateway, numberedIds(subscribedItems, inputRegisterId));
        }
    }

    SubscriptionFigures measureSubscription(RunningServer& server, const std::vector<std::string>& ids)
    {
        UaProbe probe;
        probe.connect(serverUrl(server.port));
        if (!good(probe.subscribe(ids, samplingMs)))
            throw std::runtime_error("cannot create the subscription");
        // Notifications during the warm-up are left out of the count.
        probe.runFor(settings.warmUp);
        const std::uint64_t changesBefore = probe.dataChanges();
        const double cpuBefore = cpuSeconds(server.process->pid());
        const auto start = Clock::now();
        probe.runFor(settings.subscriptionTime);
        const double seconds = secondsSince(start);
        SubscriptionFigures figures;
        figures.samplesPerSecond = static_cast<double>(probe.dataChanges() - changesBefore) / seconds;
        // CPU share of the server process only, not of the probe.
        figures.cpuPercent = 100 * (cpuSeconds(server.process->pid()) - cpuBefore) / seconds;
        return figures;
    }

    // One at a time, so that neither wakes the other's CPU.
    void measureIdleProcesses()
    {
        try {
            BareServer idleBare = startBareServer(0, settings);
            bareIdle = measureIdle(idleBare.process->pid(), settings);
            // Stopped before the gateway starts, so the two idle figures never overlap.
            idleBare.process.reset();
            gatewayIdle = measureIdleGateway(settings);
            idleMeasured = true;
        } catch (const std::exception& e) {
            report.failed(e.what());
        }
    }

    void measureScale()
    {
        try {
            // Only its resident size is kept, as the baseline for memory per node.
            emptyBare = startBareServer(0, settings);
            emptyBare.process.reset();
            for (const int variables : settings.scales) {
                ScaleFigures figures;
                figures.variables = variables;
                figures.bare = startBareServer(variables, settings);
                figures.bare.process.reset();
                figures.parseSeconds = parseSeconds(variables);
                // No input registers; the gateway starts in the same data folder and reuses its
                // certificate.
                figures.gateway = startGateway(device->port(), variables, 0, settings);
                figures.gateway.process.reset();
                scale.push_back(std::move(figures));
            }
        } catch (const std::exception& e) {
            report.failed(e.what());
        }
    }

    // Parsing includes the expansion of the numbered series into its variables.
    double parseSeconds(int variables) const
    {
        // The text is only read, never served: any valid port does.
        const std::string text = gatewayConfiguration(4840, device->port(), variables, 0);
        Samples samples;
        samples.run("configuration parse", 3, [&] {
            // Success is an empty result from Parse.
            HVK::rvx::ServerConfig config;
            return config.Parse(text).empty();
        });
        // Three runs and no warm-up (3 / 10 is 0); the median is the middle one of the three.
        return samples.timing().medianUs / 1e6;
    }

    void printReport()
    {
        addComparison("1. Read of one UInt16 holding register", read, "one request",
                      "(b) bare open62541, in-memory variable", singleReadBound);
        // A bound of 0 shows the ratio without a verdict.
        addComparison("2. Write of one UInt16 holding register (function 16)", write, "one request",
                      "(b) bare open62541, in-memory variable", 0);
        addComparison("2. Read of 100 variables in one request", readMany, "one request per variable",
                      "(b) bare open62541, 100 in-memory variables", 0);
        // One multi-register request, for comparison with the hundred single reads above.
        report.add({"   libmodbus, one read of a block of 100 registers", formatTiming(blockRead.timing()), "", "", ""});
        addSubscription();
        addScale();
        addCertificate();
        addIdle();
        report.print();
    }

    void addIdle()
    {
        if (!idleMeasured)
            return;
        report.heading("6. Idle, no device and no client (voluntary context switches of all threads)");
        const auto figures = [](const IdleFigures& idle) {
            return fmt::format("{:.0f} wake-ups/s, CPU {:.2f} %", idle.wakeUpsPerSecond, idle.cpuPercent);
        };
        report.add({"   bare open62541, no variables", figures(bareIdle), "", "", ""});
        report.add({"   gateway, no device", figures(gatewayIdle), fmt::format("{:.0f} wake-ups/s", idleWakeUpBound),
                    formatRatio(gatewayIdle.wakeUpsPerSecond / idleWakeUpBound),
                    verdict(gatewayIdle.wakeUpsPerSecond / idleWakeUpBound, 1.0)});
        const double cpuRatio = gatewayIdle.cpuPercent / bareIdle.cpuPercent;
        report.add({"   gateway CPU share next to the bare server's", fmt::format("CPU {:.2f} %", gatewayIdle.cpuPercent),
                    fmt::format("CPU {:.2f} %", bareIdle.cpuPercent), formatRatio(cpuRatio),
                    verdict(cpuRatio, idleCpuBound)});
    }

    void addComparison(const std::string& title, const Comparison& comparison, const std::string& directName,
                       const std::string& bareName, double bound)
    {
        report.heading(title);
        const Timing direct = comparison.direct.timing();
        const Timing bareTiming = comparison.bare.timing();
        report.add({"   (a) libmodbus, " + directName, formatTiming(direct), "", "", ""});
        report.add({"   " + bareName, formatTiming(bareTiming), "", "", ""});
        if (comparison.gateway.empty())
            return;
        const Timing gatewayTiming = comparison.gateway.timing();
        // The sum of the two medians, e.g. 40 µs direct plus 60 µs bare give 100 µs; a gateway
        // median of 120 µs gives 1.20 and "<= 1.3 ok".
        const double limit = direct.medianUs + bareTiming.medianUs;
        const double ratio = gatewayTiming.medianUs / limit;
        report.add({"   gateway", formatTiming(gatewayTiming), "a + b = " + formatMicroseconds(limit),
                    formatRatio(ratio), bound > 0 ? verdict(ratio, bound) : ""});
    }

    void addSubscription()
    {
        const double nominal = subscribedItems * 1000 / samplingMs;
        report.heading(fmt::format("3. Subscription: {} items sampled every {:.0f} ms", subscribedItems, samplingMs));
        const auto addRow = [&](const std::string& name, const SubscriptionFigures& figures, const std::string& cpuLimit) {
            report.add({name, fmt::format("{:.0f} samples/s, CPU {:.1f} %", figures.samplesPerSecond, figures.cpuPercent),
                        fmt::format("{:.0f} samples/s{}", nominal, cpuLimit),
                        formatRatio(figures.samplesPerSecond / nominal), ""});
        };
        addRow("   bare open62541, data-source variables", bareSubscription, "");
        if (!gatewayStarted)
            return;
        // What the samples cost at the least: the bare server's sampling plus one direct Modbus
        // request per sample, as the Modbus client spends it.
        const double cpuLimit = bareSubscription.cpuPercent + nominal * read.direct.timing().cpuUs / 1e4;
        addRow("   gateway, input registers", gatewaySubscription, fmt::format(", CPU {:.1f} %", cpuLimit));
    }

    void addScale()
    {
        report.heading("4. Address space at scale (process start to first good Read; RSS after it)");
        report.add({"   bare open62541, no variables: RSS", formatMegabytes(emptyBare.residentKiB), "about 15 MB", "", ""});
        for (const ScaleFigures& figures : scale) {
            const std::string prefix = fmt::format("   {} variables: ", figures.variables);
            const double perNodeKiB =
                static_cast<double>(figures.bare.residentKiB - emptyBare.residentKiB) / figures.variables;
            report.add({prefix + "bare RSS", formatMegabytes(figures.bare.residentKiB),
                        fmt::format("{:.2f} KB per node", perNodeKiB), "", "about 1 KB per node"});
            const double residentRatio =
                static_cast<double>(figures.gateway.residentKiB) / static_cast<double>(figures.bare.residentKiB);
            report.add({prefix + "gateway RSS", formatMegabytes(figures.gateway.residentKiB),
                        "bare " + formatMegabytes(figures.bare.residentKiB), formatRatio(residentRatio),
                        figures.variables >= 10000 ? verdict(residentRatio, residentBound) : ""});
            report.add({prefix + "bare node building", formatSeconds(figures.bare.nodeBuildingSeconds),
                        figures.variables == 65535 ? "about 0.5 s" : "", "", ""});
            report.add({prefix + "configuration parse", formatSeconds(figures.parseSeconds), "", "", ""});
            report.add({prefix + "bare start to first Read", formatSeconds(figures.bare.firstReadSeconds), "", "", ""});
            // The gateway's start is compared with the bare server's node building plus the
            // configuration parse; only 65535 variables get a verdict.
            const double limit = figures.bare.nodeBuildingSeconds + figures.parseSeconds;
            const double startRatio = figures.gateway.firstReadSeconds / limit;
            report.add({prefix + "gateway start to first Read", formatSeconds(figures.gateway.firstReadSeconds),
                        "building + parse = " + formatSeconds(limit), formatRatio(startRatio),
                        figures.variables == 65535 ? verdict(startRatio, startBound) : ""});
        }
    }

    void addCertificate()
    {
        if (!gatewayStarted)
            return;
        report.heading("5. Certificate (gateway start to first good Read)");
        report.add({"   first start, empty store", formatSeconds(firstStartSeconds), "", "", ""});
        report.add({"   start with the existing store", formatSeconds(gateway.firstReadSeconds), "", "", ""});
    }

    Settings settings;
    TempFolder folder;
    Report report;
    // Declared before the servers, so at destruction the server processes are stopped before the
    // device goes.
    std::unique_ptr<modbustest::ModbusTestServer> device;
    BareServer bare;
    RunningServer gateway;
    bool gatewayStarted = false;
    double firstStartSeconds = 0;
    Comparison read;
    Comparison write;
    Comparison readMany;
    Samples blockRead;
    SubscriptionFigures bareSubscription;
    SubscriptionFigures gatewaySubscription;
    BareServer emptyBare;
    std::vector<ScaleFigures> scale;
    bool idleMeasured = false;
    IdleFigures bareIdle;
    IdleFigures gatewayIdle;
};

}  // namespace
}  // namespace rvxbench

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "bare-server") == 0)
        return rvxbench::runBareServer(std::atoi(argv[2]), std::atoi(argv[3]));
    // Any other argument list than none or exactly "--quick" prints the usage and returns 2.
    const bool quick = argc == 2 && std::strcmp(argv[1], "--quick") == 0;
    if (argc > 1 && !quick) {
        std::fprintf(stderr, "usage: %s [--quick]\n", argv[0]);
        return 2;
    }
    try {
        rvxbench::Benchmark benchmark(quick ? rvxbench::quickSettings() : rvxbench::Settings());
        return benchmark.run() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rvx-bench: %s\n", e.what());
        return 1;
    }
}
