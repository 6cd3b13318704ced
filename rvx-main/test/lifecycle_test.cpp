// The gateway executable end to end: start-up, server lives, markers, uploads, restarts and
// signals. Each test runs its own process in its own temporary folder on its own port.

#include "BusyPort.h"
#include "ChildCheck.h"
#include "RvxProcess.h"
#include "SanitizerSlowdown.h"
#include "SteppedClock.h"
#include "ThreadWakeUps.h"
#include "rvx/Utils.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/time.h>

#include <iomanip>
#include <regex>
#include <sstream>

using namespace rvxtest;

namespace {

const char* const banner = "Modbus OPC UA Server 1.0.1.217\n";

// Each slow test waits for at least one 10-second file check; bounds that only a hang breaks.
const auto startTimeout = seconds(60) * sanitizerSlowdown;
const auto checkTimeout = seconds(25) * sanitizerSlowdown;

// Console lines carry the log pattern, so the message ends the last line.
bool lastLineIs(const std::string& text, const std::string& message)
{
    const size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos)
        return false;
    const size_t begin = text.rfind('\n', end) + 1;  // 0 when there is a single line
    const std::string line = text.substr(begin, end - begin + 1);
    const std::string ending = "] " + message;
    return line.size() >= ending.size() && line.compare(line.size() - ending.size(), ending.size(), ending) == 0;
}

void expectInOrder(const std::string& text, const std::vector<std::string>& parts)
{
    size_t pos = 0;
    for (const auto& part : parts) {
        const size_t found = text.find(part, pos);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\nin:\n" << text;
        pos = found + part.size();
    }
}

// What a new client gets from GetConfiguration of the gateway on `port`.
void expectServedConfiguration(int port, const std::string& expected)
{
    UaTestClient client;
    ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
    std::string configuration;
    ASSERT_EQ(client.getConfiguration(configuration), UA_STATUSCODE_GOOD);
    EXPECT_EQ(configuration, expected);
    client.disconnect();
}

const char* const startFailed = "Failed to start the server, error code = ";

void setFileTime(const std::string& fileName, std::time_t time, long nanoseconds = 0)
{
    const timespec times[2] = {{time, nanoseconds}, {time, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, fileName.c_str(), times, 0), 0);
}

// A gateway on a free port whose None endpoint accepts sessions.
struct RunningGateway {
    int port = freeTcpPort();
    RvxProcess process;

    explicit RunningGateway(std::map<std::string, std::string> environment = {})
        : process(std::move(environment))
    {
        writeTestFile(process.configPath(), configText(port, true));
    }

    void start()
    {
        process.start();
        ASSERT_TRUE(process.waitForOutput(started, startTimeout)) << process.standardOutput();
    }

    void stopWithInterrupt()
    {
        process.signal(SIGINT);
        EXPECT_EQ(process.waitForExit(seconds(20) * sanitizerSlowdown), 0) << process.standardError();
        EXPECT_TRUE(lastLineIs(process.standardOutput(), stopped)) << process.standardOutput();
    }
};

// Whether something listens on the port; a probe of no cost to the gateway.
bool acceptsConnections(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

// Connects the moment the gateway listens, looking for it every millisecond; the client's own
// attempts take far longer to fail.
UA_StatusCode connectAtOnce(UaTestClient& client, int port, Clock::duration timeout)
{
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
    const auto deadline = Clock::now() + timeout;
    UA_StatusCode status = UA_STATUSCODE_BADNOTCONNECTED;
    while (Clock::now() < deadline) {
        if (acceptsConnections(port)) {
            status = UA_Client_connect(client.get(), url.c_str());
            if (status == UA_STATUSCODE_GOOD)
                break;
            UA_Client_disconnect(client.get());
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    return status;
}

}  // namespace

TEST(Startup, MissingConfigurationFileIsCreatedAndServerStarts)
{
    const int port = freeTcpPort();
    RvxProcess process({{"RVXUAS_PORT", std::to_string(port)}});
    process.start();
    ASSERT_TRUE(process.waitForOutput(started, startTimeout)) << process.standardOutput();

    const std::string out = process.standardOutput();
    EXPECT_EQ(out.rfind(banner, 0), 0u) << out;
    expectInOrder(out, {banner, "ServerConfig: configuration file ./data/config.json does not exist, creating.\n",
                        "Local time ", "UA Server: initializing ...",
                        "Using port number " + std::to_string(port) + " defined by environment variable RVXUAS_PORT.",
                        "UA Server: starting ...", started});
    // The default file is written as it is; the override only edits the text the server gets.
    const std::string config = readTestFile(process.configPath());
    EXPECT_NE(config.find("\"port\": 4840,"), std::string::npos) << config;
    EXPECT_NE(config.find("\"name\": \"Modbus Device\","), std::string::npos) << config;

    process.signal(SIGINT);
    ASSERT_EQ(process.waitForExit(seconds(20) * sanitizerSlowdown), 0) << process.standardError();
    EXPECT_TRUE(std::regex_search(process.standardError(),
                                  std::regex("^Received signal 2 \\[interrupt \\(Ctrl\\+C\\)\\] in thread [0-9]+, "
                                             "set exit flag\\. Main thread should terminate process gracefully\\.\n")))
        << process.standardError();
    EXPECT_TRUE(lastLineIs(process.standardOutput(), stopped)) << process.standardOutput();
}

// An empty file (what a save cut short by a power cut or a full disk leaves) is refused like a
// blank one, not retried for good nor replaced by the default file.
TEST(Startup, ConfigurationThatIsNotJsonEndsWithStatus255)
{
    for (const char* text : {"port = 4840\n", "", " "}) {
        SCOPED_TRACE(std::string("'") + text + "'");
        RvxProcess process;
        writeTestFile(process.configPath(), text);
        process.start();
        ASSERT_EQ(process.waitForExit(seconds(10) * sanitizerSlowdown), 255);
        EXPECT_EQ(process.standardOutput(), banner);
        EXPECT_NE(process.standardError().find("Failed to load server configuration from file ./data/config.json, "
                                               "error: [Failed to parse configuration string]\n"),
                  std::string::npos)
            << process.standardError();
        // Logging does not exist yet at that point.
        EXPECT_FALSE(std::ifstream(process.path("data/logs/rvx-log.txt")).good());
        EXPECT_EQ(readTestFile(process.configPath()), text);
    }
}

// Runs in a child that leads its own process group, so that a stray signal to the group ends
// only the child and shows as its exit status.
TEST(Startup, StoppingAGatewayThatHasAlreadyEndedSignalsNothingElse)
{
    const int status = runInChild([] { return ::setpgid(0, 0) == 0; },
                                  [] {
                                      RvxProcess process;
                                      writeTestFile(process.configPath(), "port = 4840\n");
                                      process.start();
                                      EXPECT_EQ(process.waitForExit(seconds(20) * sanitizerSlowdown), 255);
                                      process.signal(SIGINT);
                                      process.signal(SIGTERM);
                                      EXPECT_EQ(process.waitForExit(seconds(0)), 255);
                                  });
    EXPECT_EQ(status, 0);
}

TEST(Startup, LogFileHoldsTheStartUpLinesInThePattern)
{
    // Five and a half hours east of UTC, so that swapped or equal times show.
    RunningGateway gateway(std::map<std::string, std::string>{{"TZ", "XXX-5:30"}});
    gateway.start();
    gateway.stopWithInterrupt();

    const std::string log = gateway.process.logFile();
    const std::regex linePattern(
        "\\[[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\] \\[[0-9]+\\] "
        "\\[(trace|debug|info|warning|error|critical)\\] .*");
    std::istringstream lines(log);
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        EXPECT_TRUE(std::regex_match(line, linePattern)) << line;
    EXPECT_GT(count, 3u);
    EXPECT_TRUE(std::regex_search(
        log, std::regex("\\[critical\\] Hallvik Modbus OPC UA Server, version 1\\.0\\.1\\.217\\.\n")));
    const std::string time = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\.[0-9]{3}\\.[0-9]";
    std::smatch times;
    ASSERT_TRUE(std::regex_search(
        log, times, std::regex("\\[critical\\] Local time (" + time + "), UTC time (" + time + ")\n")));
    const std::string local = times[1].str();
    const std::string utc = times[2].str();
    EXPECT_EQ(secondsOf(local, "%Y-%m-%d %H:%M:%S") - secondsOf(utc, "%Y-%m-%d %H:%M:%S"), 5 * 3600 + 1800)
        << local << " / " << utc;
    EXPECT_EQ(local.substr(19), utc.substr(19)) << "one instant, so the same fraction";
    // Every line of the stack goes through the log, from the first one on, and the stack raises no
    // warning about user credentials without encryption.
    EXPECT_NE(log.find("] [info] Starting the EventLoop\n"), std::string::npos);
    EXPECT_EQ(log.find("x509 Certificate Authentication configured"), std::string::npos);
    const std::string out = gateway.process.standardOutput();
    EXPECT_EQ(out.find("EventLoop"), std::string::npos) << out;
    EXPECT_EQ(out.find("AccessControl"), std::string::npos) << out;
    expectInOrder(log, {"] [critical] UaServer: successfully started\n", "] [critical] UaServer: stopped\n"});
    // Lines logged on the console only stay out of the file.
    EXPECT_EQ(log.find("UA Server: initializing ..."), std::string::npos);
}

// The configuration is read once before logging is set up (to learn where it goes) and again for
// each life: a key the reader passes over is warned of in the log file, once a life, and standard
// output, which carries the console logger's lines only, stays free of it.
TEST(Startup, KeyReadAsAbsentIsWarnedOfInTheLogFileOnlyOnceALife)
{
    RunningGateway gateway;
    std::string text = configText(gateway.port, true);
    text.replace(text.find("\"server\": {"), 11, "\"server\": {\"Port\": 1, ");
    writeTestFile(gateway.process.configPath(), text);
    gateway.start();
    gateway.stopWithInterrupt();

    const std::string warning = R"(Configuration file ./data/config.json: server: "Port" differs from "port" only in )"
                                "case; it is read as if the key were absent.";
    EXPECT_EQ(countOccurrences(gateway.process.logFile(), warning), 1u) << gateway.process.logFile();
    const std::string out = gateway.process.standardOutput();
    EXPECT_EQ(out.find("read as if the key were absent"), std::string::npos) << out;
    EXPECT_EQ(out.rfind(std::string(banner) + "[", 0), 0u) << out;
}

TEST(Environment, OverridesReachTheServer)
{
    const int port = freeTcpPort();
    RvxProcess process({{"RVXUAS_PORT", std::to_string(port)},
                        {"RVXUAS_HOST", "rvx-test-host"},
                        {"RVXUAS_ACCEPT_ANY_CERTIFICATE", "TRUE"},
                        {"RVXUAS_ENABLE_NONE_SECURE_ENDPOINT", "True"}});
    // The file's port is not listened on; the client reaches the server only through the overrides.
    const int filePort = freeTcpPort();
    writeTestFile(process.configPath(), configText(filePort, false));
    process.start();
    ASSERT_TRUE(process.waitForOutput(started, startTimeout)) << process.standardOutput();

    // A session over None: the port and the None switch reached the server. The download is the
    // file's own text.
    UaTestClient client;
    ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
    size_t endpointCount = 0;
    UA_EndpointDescription* endpoints = nullptr;
    UaTestClient probe;
    ASSERT_EQ(UA_Client_getEndpoints(probe.get(), ("opc.tcp://127.0.0.1:" + std::to_string(port)).c_str(),
                                     &endpointCount, &endpoints),
              UA_STATUSCODE_GOOD);
    ASSERT_GT(endpointCount, 0u);
    // The application URI is made of the host name.
    const UA_String& uri = endpoints[0].server.applicationUri;
    const std::string applicationUri(reinterpret_cast<const char*>(uri.data), uri.length);
    UA_Array_delete(endpoints, endpointCount, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
    EXPECT_EQ(applicationUri, "urn:HVK:modbus:OpcUaServer:rvx-test-host");
    std::string configuration;
    ASSERT_EQ(client.getConfiguration(configuration), UA_STATUSCODE_GOOD);
    EXPECT_EQ(configuration, configText(filePort, false));

    expectInOrder(process.standardOutput(),
                  {"Using port number " + std::to_string(port) + " defined by environment variable RVXUAS_PORT.",
                   "Using host name rvx-test-host defined by environment variable RVXUAS_HOST.",
                   "Using value true defined by environment variable RVXUAS_ACCEPT_ANY_CERTIFICATE.",
                   "Using value true defined by environment variable RVXUAS_ENABLE_NONE_SECURE_ENDPOINT."});
    // The file itself keeps its values.
    EXPECT_EQ(readTestFile(process.configPath()).find("rvx-test-host"), std::string::npos);
}

// A download is the text as the operator gave it: saved or uploaded again, it never keeps an
// override, which would then hold in every later life without the variable. The life started from
// the upload still runs under the operator's environment: under RVXUAS_PORT it serves on the
// override's port, while the saved file keeps its own.
TEST(Environment, AnUploadedDownloadCarriesNoOverrideAndItsLifeRunsUnderTheOverrides)
{
    const struct {
        const char* label;
        bool portOverridden;
    } cases[] = {{"the port from the file", false}, {"the port from RVXUAS_PORT", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const int port = freeTcpPort();
        const int filePort = c.portOverridden ? freeTcpPort() : port;
        std::map<std::string, std::string> environment{{"RVXUAS_ACCEPT_ANY_CERTIFICATE", "true"}};
        if (c.portOverridden)
            environment["RVXUAS_PORT"] = std::to_string(port);
        RvxProcess process(environment);
        const std::string fileText = configText(filePort, true);
        ASSERT_NE(fileText.find("\"acceptAnyCertificate\": false,"), std::string::npos);
        writeTestFile(process.configPath(), fileText);
        process.start();
        ASSERT_TRUE(process.waitForOutput(started, startTimeout)) << process.standardOutput();

        UaTestClient client;
        ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
        std::string downloaded;
        ASSERT_EQ(client.getConfiguration(downloaded), UA_STATUSCODE_GOOD);
        EXPECT_EQ(downloaded, fileText);

        // One more line, so that the save shows in the file.
        const std::string uploaded = downloaded + "\n";
        std::string result;
        ASSERT_EQ(client.setConfiguration(uploaded, result), UA_STATUSCODE_GOOD);
        EXPECT_EQ(result, "<null>");
        client.disconnect();
        ASSERT_TRUE(process.waitForOutput(started, startTimeout, 2)) << process.standardOutput();
        EXPECT_TRUE(waitForFileContent(process.configPath(), uploaded, seconds(30) * sanitizerSlowdown))
            << readTestFile(process.configPath());
        expectServedConfiguration(port, uploaded);
        EXPECT_EQ(acceptsConnections(filePort), !c.portOverridden);
        const std::string out = process.standardOutput();
        EXPECT_EQ(countOccurrences(out, "Using port number " + std::to_string(port) +
                                            " defined by environment variable RVXUAS_PORT."),
                  c.portOverridden ? 2u : 0u);
        EXPECT_EQ(
            countOccurrences(out, "Using value true defined by environment variable RVXUAS_ACCEPT_ANY_CERTIFICATE."),
            2u);
        process.signal(SIGINT);
        EXPECT_EQ(process.waitForExit(seconds(20) * sanitizerSlowdown), 0);
    }
}

TEST(Environment, UnusableOrEqualValuesChangeNothing)
{
    const int port = freeTcpPort();
    RvxProcess process({{"RVXUAS_PORT", "-4841"},
                        {"RVXUAS_HOST", "plant-gw"},
                        {"RVXUAS_ACCEPT_ANY_CERTIFICATE", "yes"},
                        {"RVXUAS_ENABLE_NONE_SECURE_ENDPOINT", "TRUE"}});
    const std::string fileText = configText(port, true, "plant-gw");
    writeTestFile(process.configPath(), fileText);
    process.start();
    ASSERT_TRUE(process.waitForOutput(started, startTimeout)) << process.standardOutput();

    UaTestClient client;
    ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
    std::string configuration;
    ASSERT_EQ(client.getConfiguration(configuration), UA_STATUSCODE_GOOD);
    EXPECT_EQ(configuration, fileText);
    EXPECT_EQ(process.standardOutput().find("defined by environment variable"), std::string::npos);
}

// The supervision loop sleeps until it has something to do; a loop that looks at its flags every
// millisecond wakes the process about a thousand times a second. (The benchmark measures the
// figure; the bound here only catches such a loop.)
TEST(Supervision, IdleGatewaySleeps)
{
    RunningGateway gateway;
    gateway.start();
    std::this_thread::sleep_for(seconds(1));
    const unsigned long long before = voluntarySwitches(gateway.process.pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(seconds(3));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double wakeUps = static_cast<double>(voluntarySwitches(gateway.process.pid()) - before) / seconds;
    EXPECT_LT(wakeUps, 300) << "wake-ups per second";
    gateway.stopWithInterrupt();
}

TEST(Supervision, ExitMarkerEndsWithStatusZeroAfterTheCheck)
{
    RunningGateway gateway;
    gateway.start();
    const auto startedAt = Clock::now();
    // Both markers at one check: both are taken, and the exit wins.
    writeTestFile(gateway.process.path("data/rvxuas-exit.txt"), "");
    writeTestFile(gateway.process.path("data/rvxuas-restart.txt"), "");

    ASSERT_EQ(gateway.process.waitForExit(checkTimeout), 0) << gateway.process.standardOutput();
    EXPECT_GE(Clock::now() - startedAt, seconds(9));
    const std::string out = gateway.process.standardOutput();
    expectInOrder(out, {"Detected file ./data/rvxuas-exit.txt - exiting.",
                        "Detected file ./data/rvxuas-restart.txt - restarting.", stopped});
    EXPECT_EQ(countOccurrences(out, started), 1u);
    expectPauseBeforeStop(out, "Detected file ./data/rvxuas-restart.txt - restarting.");
    EXPECT_FALSE(std::ifstream(gateway.process.path("data/rvxuas-exit.txt")).good());
    EXPECT_FALSE(std::ifstream(gateway.process.path("data/rvxuas-restart.txt")).good());
}

TEST(Supervision, RestartMarkerStartsANewLife)
{
    RunningGateway gateway;
    gateway.start();
    writeTestFile(gateway.process.path("data/rvxuas-restart.txt"), "");

    ASSERT_TRUE(gateway.process.waitForOutput(started, checkTimeout, 2)) << gateway.process.standardOutput();
    expectInOrder(gateway.process.standardOutput(),
                  {started, "Detected file ./data/rvxuas-restart.txt - restarting.", stopped,
                   "UA Server: initializing ...", started});
    expectPauseBeforeStop(gateway.process.standardOutput(), "Detected file ./data/rvxuas-restart.txt - restarting.");
    EXPECT_FALSE(std::ifstream(gateway.process.path("data/rvxuas-restart.txt")).good());
    gateway.stopWithInterrupt();
}

TEST(Supervision, NewerConfigurationFileStartsANewLifeAndAnUnreadableOneEndsWith255)
{
    RunningGateway gateway;
    gateway.start();
    const std::string config = gateway.process.configPath();
    setFileTime(config, std::time(nullptr) + 3);

    ASSERT_TRUE(gateway.process.waitForOutput(started, checkTimeout, 2)) << gateway.process.standardOutput();
    expectInOrder(gateway.process.standardOutput(),
                  {"Detected newer configuration file ./data/config.json - restarting.", stopped, started});
    expectPauseBeforeStop(gateway.process.standardOutput(),
                          "Detected newer configuration file ./data/config.json - restarting.");

    // The next life that reads the file cannot load it.
    writeTestFile(config, "{ broken");
    setFileTime(config, std::time(nullptr) + 6);
    ASSERT_EQ(gateway.process.waitForExit(checkTimeout), 255) << gateway.process.standardOutput();
    EXPECT_NE(gateway.process.standardError().find(
                  "Failed to load server configuration from file ./data/config.json, error: ["),
              std::string::npos);
    EXPECT_EQ(countOccurrences(gateway.process.standardOutput(), stopped), 2u);
}

TEST(Supervision, UnreadableConfigurationFileTimeIsLoggedOnceAndTheServerRuns)
{
    RunningGateway gateway;
    gateway.start();
    ASSERT_EQ(std::remove(gateway.process.configPath().c_str()), 0);
    const std::string failure = "Failed to read the modification time of file ./data/config.json";
    ASSERT_TRUE(gateway.process.waitForOutput(failure, checkTimeout)) << gateway.process.standardOutput();

    writeTestFile(gateway.process.path("data/rvxuas-exit.txt"), "");
    ASSERT_EQ(gateway.process.waitForExit(checkTimeout), 0) << gateway.process.standardOutput();
    EXPECT_EQ(countOccurrences(gateway.process.standardOutput(), failure), 1u);
    EXPECT_EQ(countOccurrences(gateway.process.standardOutput(), started), 1u);
}

// The first check of the last life comes 10 s after its start. An exit marker dropped now is taken
// at that check, which would also see a change still taken for new (its line would come before the
// stop), and the process ends in order there without a further life.
void expectNoFurtherLifeAfterTheNextCheck(RvxProcess& process, size_t lives)
{
    ASSERT_TRUE(process.waitForOutput(started, seconds(0), lives)) << process.standardOutput();
    writeTestFile(process.path("data/rvxuas-exit.txt"), "");
    ASSERT_EQ(process.waitForExit(checkTimeout), 0) << process.standardOutput();
    const std::string out = process.standardOutput();
    EXPECT_EQ(countOccurrences(out, started), lives) << out;
    EXPECT_EQ(countOccurrences(out, "Detected file ./data/rvxuas-exit.txt - exiting."), 1u) << out;
    EXPECT_TRUE(lastLineIs(out, stopped)) << out;
}

const char* const fileChanged = "Detected newer configuration file ./data/config.json - restarting.";

// Two texts of one size that the download tells apart.
std::string versionText(int port, const char* version)
{
    return configText(port, true) + "\n// " + version + "\n";
}

void runShell(const std::string& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

struct FileChangeCase {
    const char* name;
    // Sets the folder up once config.json holds V1, before the start.
    std::function<void(RvxProcess&, const std::string& v2)> prepare;
    // Puts V2 in place while the gateway runs V1, as an operator or a tool would.
    std::function<void(RvxProcess&, const SteppedClock&, const std::string& v2)> change;
};

void PrintTo(const FileChangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class FileChange : public ::testing::TestWithParam<FileChangeCase> {};

// However the file's time moved, each change of the file starts one life that runs it.
TEST_P(FileChange, RunsTheNewTextInOneNewLife)
{
    SteppedClock clock;
    RunningGateway gateway(clock.environment());
    RvxProcess& process = gateway.process;
    const std::string v2 = versionText(gateway.port, "V2");
    writeTestFile(process.configPath(), versionText(gateway.port, "V1"));
    GetParam().prepare(process, v2);
    gateway.start();
    expectServedConfiguration(gateway.port, versionText(gateway.port, "V1"));

    GetParam().change(process, clock, v2);
    ASSERT_TRUE(process.waitForOutput(started, checkTimeout, 2)) << process.standardOutput();
    expectServedConfiguration(gateway.port, v2);
    expectInOrder(process.standardOutput(), {started, fileChanged, stopped, started});
    expectNoFurtherLifeAfterTheNextCheck(process, 2);
    EXPECT_EQ(countOccurrences(process.standardOutput(), fileChanged), 1u);
}

// Writes `text` to `source` dated five minutes back, then puts it in place of config.json with
// `command` (mv or cp -p).
void putOlderFileInPlace(RvxProcess& process, const std::string& text, const std::string& source, const char* command)
{
    const std::time_t fiveMinutesAgo = std::time(nullptr) - 300;
    writeTestFile(process.path(source), text);
    setFileTime(process.path(source), fiveMinutesAgo);
    runShell(std::string(command) + " " + process.path(source) + " " + process.configPath());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FileChange,
    ::testing::Values(
        FileChangeCase{"OlderBackupMovedOverTheFile", [](RvxProcess&, const std::string&) {},
                       [](RvxProcess& process, const SteppedClock&, const std::string& v2) {
                           putOlderFileInPlace(process, v2, "data/config.json.bak", "mv");
                       }},
        // cp writes into the file itself: only its time, set five minutes back, tells the change.
        FileChangeCase{"CopyKeepingAnOlderTime", [](RvxProcess&, const std::string&) {},
                       [](RvxProcess& process, const SteppedClock&, const std::string& v2) {
                           putOlderFileInPlace(process, v2, "v2.json", "cp -p");
                       }},
        // Both targets alike in size and time: only the link tells them apart.
        FileChangeCase{"LinkSwitchedToAnotherFile",
                       [](RvxProcess& process, const std::string& v2) {
                           runShell("mv " + process.configPath() + " " + process.path("v1.json"));
                           writeTestFile(process.path("v2.json"), v2);
                           const std::time_t now = std::time(nullptr);
                           setFileTime(process.path("v1.json"), now);
                           setFileTime(process.path("v2.json"), now);
                           runShell("ln -s ../v1.json " + process.configPath());
                       },
                       [](RvxProcess& process, const SteppedClock&, const std::string&) {
                           runShell("ln -sfn ../v2.json " + process.configPath());
                       }},
        // Written in place within the whole second of the text that was read, at the same size.
        FileChangeCase{"EditInTheSameSecond",
                       [](RvxProcess& process, const std::string&) {
                           setFileTime(process.configPath(), std::time(nullptr), 100000000);
                       },
                       [](RvxProcess& process, const SteppedClock&, const std::string& v2) {
                           const std::time_t second = boost::filesystem::last_write_time(process.configPath());
                           writeTestFile(process.configPath(), v2);
                           setFileTime(process.configPath(), second, 600000000);
                       }},
        // The machine's clock was an hour ahead when the file was written and has been set right
        // since: every later edit is older than the text that was read.
        FileChangeCase{"EditAfterTheClockWasSteppedBack",
                       [](RvxProcess& process, const std::string&) {
                           setFileTime(process.configPath(), std::time(nullptr) + 3600);
                       },
                       [](RvxProcess& process, const SteppedClock& clock, const std::string&) {
                           clock.stepBack(seconds(3600));
                           runShell("sed -i 's|// V1|// V2|' " + process.configPath());
                       }},
        // Emptied first and written only after a check has seen it empty, as a tool that
        // truncates the file before writing may leave it: the empty file is no configuration.
        FileChangeCase{"EmptiedThenWrittenAfterACheck", [](RvxProcess&, const std::string&) {},
                       [](RvxProcess& process, const SteppedClock&, const std::string& v2) {
                           writeTestFile(process.configPath(), "");
                           ASSERT_TRUE(process.waitForOutput("Configuration file ./data/config.json is empty",
                                                             checkTimeout))
                               << process.standardOutput();
                           writeTestFile(process.configPath(), v2);
                       }},
        FileChangeCase{"PlainEditWithANewerTime", [](RvxProcess&, const std::string&) {},
                       [](RvxProcess& process, const SteppedClock&, const std::string& v2) {
                           writeTestFile(process.configPath(), v2);
                           setFileTime(process.configPath(), std::time(nullptr) + 2);
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Upload, AcceptedConfigurationStartsOneLifeAndIsSavedUnchanged)
{
    RunningGateway gateway;
    gateway.start();
    UaTestClient client;
    ASSERT_EQ(client.connect(gateway.port), UA_STATUSCODE_GOOD);
    // The save is newer than the read at the start of the life, in whole seconds too.
    std::this_thread::sleep_until(gateway.process.startTime() + milliseconds(2100));

    const std::string uploaded = "// uploaded by a client\n" + configText(gateway.port, true, "") + "\n";
    std::string result;
    ASSERT_EQ(client.setConfiguration(uploaded, result), UA_STATUSCODE_GOOD);
    EXPECT_EQ(result, "<null>");
    client.disconnect();
    ASSERT_TRUE(gateway.process.waitForOutput(started, seconds(30) * sanitizerSlowdown, 2))
        << gateway.process.standardOutput();
    expectInOrder(gateway.process.standardOutput(), {"Server configuration changed, restarting...", stopped, started});
    EXPECT_TRUE(waitForFileContent(gateway.process.configPath(), uploaded, seconds(10) * sanitizerSlowdown))
        << readTestFile(gateway.process.configPath());
    expectServedConfiguration(gateway.port, uploaded);

    // The gateway's own save is no change of the operator's.
    expectNoFurtherLifeAfterTheNextCheck(gateway.process, 2);
    EXPECT_EQ(countOccurrences(gateway.process.standardOutput(), fileChanged), 0u);
}

// An operator who edits the file right after a client's upload was accepted has the last word:
// the upload runs, is not saved over the edit, and the edit runs from the next check on.
TEST(Upload, HandEditMadeAfterTheUploadWasAcceptedWins)
{
    RunningGateway gateway;
    gateway.start();
    UaTestClient client;
    ASSERT_EQ(client.connect(gateway.port), UA_STATUSCODE_GOOD);
    const std::string uploaded = configText(gateway.port, true) + "\n// uploaded\n";
    const std::string edited = configText(gateway.port, true) + "\n// by hand\n";
    std::string result;
    ASSERT_EQ(client.setConfiguration(uploaded, result), UA_STATUSCODE_GOOD);
    ASSERT_EQ(result, "<null>");
    client.disconnect();
    // The upload is accepted by now; the next life saves it only after the pause.
    ASSERT_EQ(countOccurrences(gateway.process.standardOutput(), uploadAccepted), 1u);
    writeTestFile(gateway.process.configPath(), edited);

    ASSERT_TRUE(gateway.process.waitForOutput(started, checkTimeout, 3))
        << gateway.process.standardOutput();
    expectInOrder(gateway.process.standardOutput(),
                  {"Server configuration changed, restarting...", started,
                   "The uploaded configuration was not saved: file ./data/config.json changed after the upload was "
                   "accepted.",
                   fileChanged, stopped, started});
    EXPECT_EQ(readTestFile(gateway.process.configPath()), edited);
    expectServedConfiguration(gateway.port, edited);
    EXPECT_NE(gateway.process.logFile().find("The uploaded configuration was not saved"), std::string::npos);
    gateway.stopWithInterrupt();
}

// Each save of an upload that a kill cuts short would leave a file of up to the upload's size in
// the configuration's folder for good.
TEST(Upload, SaveKilledBeforeItsRenameLeavesTheFileAndNothingBesideItAtTheNextStart)
{
    RunningGateway gateway({{"LD_PRELOAD", RVX_PAUSE_AT_WRITE}, {"RVX_TEST_PAUSE_AT_RENAME", "config.json"}});
    const std::string original = readTestFile(gateway.process.configPath());
    gateway.start();
    UaTestClient client;
    ASSERT_EQ(client.connect(gateway.port), UA_STATUSCODE_GOOD);
    std::string result;
    ASSERT_EQ(client.setConfiguration(configText(gateway.port, true) + "\n", result), UA_STATUSCODE_GOOD);
    ASSERT_EQ(result, "<null>");
    ASSERT_TRUE(eventually([&] { return gateway.process.standardError().find("paused") != std::string::npos; },
                          startTimeout))
        << gateway.process.standardOutput();
    client.disconnect();
    gateway.process.signal(SIGKILL);
    ASSERT_EQ(gateway.process.waitForExit(seconds(20) * sanitizerSlowdown), 128 + SIGKILL);
    std::vector<std::string> beside;
    ASSERT_EQ(HVK::Utils::getFilesInFolder(gateway.process.path("data"), beside), "");
    ASSERT_EQ(std::count_if(beside.begin(), beside.end(),
                            [](const std::string& name) { return name.find(".tmp") != std::string::npos; }),
              1);

    gateway.process.setEnvironment({});
    boost::filesystem::remove(gateway.process.path("stdout.txt"));  // holds "started" of the killed process
    gateway.start();
    EXPECT_EQ(readTestFile(gateway.process.configPath()), original);
    std::vector<std::string> after;
    ASSERT_EQ(HVK::Utils::getFilesInFolder(gateway.process.path("data"), after), "");
    std::sort(after.begin(), after.end());
    const std::vector<std::string> expected = {gateway.process.path("data/config.json"),
                                               gateway.process.path("data/logs"), gateway.process.path("data/pki")};
    EXPECT_EQ(after, expected);
    EXPECT_EQ(countOccurrences(gateway.process.standardOutput(), "left unfinished by a save that was cut short."), 1u);
    gateway.stopWithInterrupt();
}

// Another process takes the uploaded text's port after the upload was accepted, before the next
// life listens on it.
TEST(Upload, ConfigurationThatFailsToStartIsDroppedAndTheFileServesTheNextLife)
{
    RunningGateway gateway;
    gateway.start();
    const std::string fileText = readTestFile(gateway.process.configPath());
    const int uploadedPort = freeTcpPort();
    UaTestClient client;
    ASSERT_EQ(client.connect(gateway.port), UA_STATUSCODE_GOOD);
    std::string result;
    ASSERT_EQ(client.setConfiguration(configText(uploadedPort, true), result), UA_STATUSCODE_GOOD);
    EXPECT_EQ(result, "<null>");
    BusyPort busy(uploadedPort);
    client.disconnect();

    ASSERT_TRUE(gateway.process.waitForOutput(started, startTimeout, 2)) << gateway.process.standardOutput();
    const std::string out = gateway.process.standardOutput();
    expectInOrder(out, {"Server configuration changed, restarting...", stopped, startFailed, stopped, started});
    expectPauseBeforeStop(out, "Server configuration changed, restarting...");
    expectPauseBeforeStop(out, startFailed);
    EXPECT_EQ(readTestFile(gateway.process.configPath()), fileText);

    expectServedConfiguration(gateway.port, fileText);
    gateway.stopWithInterrupt();
}

// An upload is answered "accepted" only when it runs as sent: one that holds a key the reader
// would pass over, or names a port another process listens on, is refused at once, and the server
// serves on as before (never on the default port 4840 that such a text would give it).
TEST(Upload, ConfigurationThatWouldNotRunAsSentIsRefusedNamingWhy)
{
    RunningGateway gateway;
    gateway.start();
    const std::string fileText = readTestFile(gateway.process.configPath());
    const std::string port = std::to_string(gateway.port);
    BusyPort busy;
    std::string withFraction = fileText;
    withFraction.replace(withFraction.find("\"port\": " + port), 8 + port.size(), "\"port\": " + port + ".0");
    std::string capitalised = fileText;
    capitalised.replace(capitalised.find("\"server\""), 8, "\"Server\"");
    const std::string settings = "Failed to parse configuration settings, error: [";
    const struct {
        const char* label;
        std::string text;
        std::string refusal;
    } refused[] = {
        {"a port with a fraction", withFraction,
         settings + R"(server: "port" holds a number with a fraction or an exponent, not an unsigned integer])"},
        {"a root key in another case", capitalised,
         settings + R"(the root object: "Server" differs from "server" only in case])"},
        {"a port another process listens on", configText(busy.port(), true),
         "The server cannot listen on port " + std::to_string(busy.port()) + ": another process listens on it."},
    };
    UaTestClient client;
    ASSERT_EQ(client.connect(gateway.port), UA_STATUSCODE_GOOD);
    for (const auto& upload : refused) {
        SCOPED_TRACE(upload.label);
        std::string result;
        ASSERT_EQ(client.setConfiguration(upload.text, result), UA_STATUSCODE_GOOD);
        EXPECT_EQ(result, upload.refusal);
        EXPECT_TRUE(gateway.process.waitForOutput("New Server configuration is invalid, error: [" + upload.refusal +
                                                      "].",
                                                  seconds(5)));
    }
    EXPECT_EQ(countOccurrences(gateway.process.standardOutput(), stopped), 0u);
    std::string configuration;
    ASSERT_EQ(client.getConfiguration(configuration), UA_STATUSCODE_GOOD);
    EXPECT_EQ(configuration, fileText);
    EXPECT_EQ(readTestFile(gateway.process.configPath()), fileText);
    expectOnlyALaterUploadEndsTheLife(gateway.process, client, gateway.port, fileText);
    client.disconnect();
    gateway.stopWithInterrupt();
}

struct UploadRounds {
    const char* name;
    size_t padding;
    int rounds;
};

// A client that uploads the moment a new life accepts sessions reaches the gateway while that
// life is still finishing its start, saving the text it started with. Every upload answered as
// accepted must be the text the next life runs and the one the file then holds.
TEST(Upload, EveryUploadAcceptedWhileALifeStartsRunsNextAndIsSaved)
{
    for (const UploadRounds& c : {UploadRounds{"300 bytes", 0, 12}, UploadRounds{"4 MB", 4 << 20, 5}}) {
        SCOPED_TRACE(c.name);
        RunningGateway gateway;
        gateway.start();
        std::string running = readTestFile(gateway.process.configPath());
        UaTestClient client;
        ASSERT_EQ(connectAtOnce(client, gateway.port, startTimeout), UA_STATUSCODE_GOOD);
        for (int round = 1; round <= c.rounds; ++round) {
            // Texts of one form, told apart by one more blank at the end in every round.
            const std::string uploaded = configText(gateway.port, true) + std::string(c.padding + round, ' ');
            const size_t lives = countOccurrences(gateway.process.standardOutput(), stopped);
            std::string result;
            ASSERT_EQ(client.setConfiguration(uploaded, result), UA_STATUSCODE_GOOD) << "round " << round;
            ASSERT_EQ(result, "<null>") << "round " << round;
            // Both are looked at while the life still serves, in its pause before it stops.
            EXPECT_TRUE(waitForFileContent(gateway.process.configPath(), running, seconds(10) * sanitizerSlowdown))
                << "round " << round;
            // A slow machine (a sanitizer build under load) may end the pause before a large text
            // has come back; the file has shown the same already.
            std::string served;
            const UA_StatusCode got = client.getConfiguration(served);
            if (got == UA_STATUSCODE_GOOD) {
                EXPECT_TRUE(served == running) << "round " << round << ": the life runs a text of " << served.size()
                                               << " bytes, not the one of " << running.size();
            } else {
                EXPECT_TRUE(got == UA_STATUSCODE_BADSECURECHANNELCLOSED || got == UA_STATUSCODE_BADCONNECTIONCLOSED ||
                            got == UA_STATUSCODE_BADSESSIONCLOSED)
                    << "round " << round << ": " << UA_StatusCode_name(got);
            }
            // Leaving while the life serves spares the client the wait for a server that is gone.
            client.disconnect();
            ASSERT_TRUE(gateway.process.waitForOutput(stopped, startTimeout, lives + 1)) << "round " << round;
            ASSERT_EQ(connectAtOnce(client, gateway.port, startTimeout), UA_STATUSCODE_GOOD) << "round " << round;
            running = uploaded;
        }
        std::string served;
        ASSERT_EQ(client.getConfiguration(served), UA_STATUSCODE_GOOD);
        EXPECT_TRUE(served == running) << "the last life runs a text of " << served.size() << " bytes";
        EXPECT_TRUE(waitForFileContent(gateway.process.configPath(), running, seconds(10) * sanitizerSlowdown));
        client.disconnect();
        gateway.stopWithInterrupt();
    }
}

TEST(Upload, InvalidConfigurationIsAnsweredAndTheServerKeepsRunning)
{
    RunningGateway gateway;
    gateway.start();
    UaTestClient client;
    ASSERT_EQ(client.connect(gateway.port), UA_STATUSCODE_GOOD);

    std::string result;
    ASSERT_EQ(client.setConfiguration("{ \"server\": ", result), UA_STATUSCODE_GOOD);
    EXPECT_EQ(result, "Failed to parse configuration string");
    EXPECT_TRUE(gateway.process.waitForOutput(
        "New Server configuration is invalid, error: [Failed to parse configuration string].", seconds(5)));

    std::string configuration;
    ASSERT_EQ(client.getConfiguration(configuration), UA_STATUSCODE_GOOD);
    EXPECT_EQ(configuration, configText(gateway.port, true));
    EXPECT_EQ(countOccurrences(gateway.process.standardOutput(), stopped), 0u);
    expectOnlyALaterUploadEndsTheLife(gateway.process, client, gateway.port, configText(gateway.port, true));
    client.disconnect();
    gateway.stopWithInterrupt();
}

struct RestartCase {
    UA_UInt32 requested;
    int effectiveMs;
};

void PrintTo(const RestartCase& c, std::ostream* os)
{
    *os << c.requested << " ms";
}

class RestartMethod : public ::testing::TestWithParam<RestartCase> {};

// The life ends when the due time has passed, and Shutdown follows without the 1000 ms pause
// that every other cause takes.
TEST_P(RestartMethod, EndsTheLifeAtTheLimitedDelayWithoutThePause)
{
    RunningGateway gateway;
    gateway.start();
    UaTestClient client;
    ASSERT_EQ(client.connect(gateway.port), UA_STATUSCODE_GOOD);

    // Measured on the stamps of the gateway's own lines, so that a test thread that a loaded
    // machine lets run late does not see the stop late.
    const int64_t before = consoleStampNow();
    ASSERT_EQ(client.restart(GetParam().requested), UA_STATUSCODE_GOOD);
    const int64_t after = consoleStampNow();
    ASSERT_TRUE(gateway.process.waitForOutput(stopped, seconds(30) * sanitizerSlowdown))
        << gateway.process.standardOutput();
    const std::string out = gateway.process.standardOutput();
    size_t pos = 0;
    const int64_t stoppedAt = nextLineTime(out, stopped, pos);

    const int64_t effective = GetParam().effectiveMs;
    EXPECT_GE(stoppedAt - before, effective - 20) << out;
    // The due time is at most `effective` after the answer; the 1000 ms pause that every other
    // cause takes before Shutdown would put the stop a whole second and Shutdown's own time after
    // it. A bound of the gateway's own, which no slowdown stretches.
    EXPECT_LT(stoppedAt - after, effective + 999) << out;
    client.disconnect();
    ASSERT_TRUE(gateway.process.waitForOutput(started, startTimeout, 2)) << gateway.process.standardOutput();
    gateway.stopWithInterrupt();
}

INSTANTIATE_TEST_SUITE_P(Delays, RestartMethod,
                         ::testing::Values(RestartCase{0, 1000}, RestartCase{5000, 5000}, RestartCase{60000, 10000}),
                         [](const auto& info) { return "Requested" + std::to_string(info.param.requested); });

// A Restart's due time keeps to the monotonic clock: the system clock stepped back by an hour
// while the restart is pending does not delay it.
TEST(ClockStep, SystemClockSteppedBackDoesNotDelayAPendingRestart)
{
    SteppedClock clock;
    RunningGateway gateway(clock.environment());
    gateway.start();
    const std::string maps = readTestFile("/proc/" + std::to_string(gateway.process.pid()) + "/maps");
    ASSERT_NE(maps.find("clock-step-shim"), std::string::npos) << "the clock cannot be stepped";
    UaTestClient client;
    ASSERT_EQ(client.connect(gateway.port), UA_STATUSCODE_GOOD);

    const auto before = Clock::now();
    ASSERT_EQ(client.restart(3000), UA_STATUSCODE_GOOD);
    clock.stepBack(seconds(3600));
    ASSERT_TRUE(gateway.process.waitForOutput(stopped, seconds(30) * sanitizerSlowdown))
        << gateway.process.standardOutput();
    const auto stoppedAfter = Clock::now() - before;

    EXPECT_GE(stoppedAfter, milliseconds(3000));
    EXPECT_LT(stoppedAfter, milliseconds(3000 + 2000 * sanitizerSlowdown));
    client.disconnect();
    ASSERT_TRUE(gateway.process.waitForOutput(started, startTimeout, 2)) << gateway.process.standardOutput();
    gateway.stopWithInterrupt();
}

// A server that cannot listen on its port fails to start; after a pause the process tries again
// with the file as it is then.
TEST(FailedStart, BusyPortIsRetriedFromTheFileAfterAPause)
{
    BusyPort busy;
    RvxProcess process;
    writeTestFile(process.configPath(), configText(busy.port(), true));
    process.start();
    ASSERT_TRUE(process.waitForOutput(stopped, startTimeout, 2)) << process.standardOutput();

    const std::string out = process.standardOutput();
    expectInOrder(out, {"UA Server: starting ...", startFailed, stopped, "UA Server: initializing ...",
                        "UA Server: starting ...", startFailed, stopped});
    EXPECT_TRUE(std::regex_search(out, std::regex("\\[error\\] Failed to start the server, error code = [0-9]+\n")))
        << out;
    EXPECT_EQ(countOccurrences(out, started), 0u);
    expectPauseBeforeStop(out, startFailed);
    expectPauseBeforeStop(out, startFailed, 1);
    EXPECT_NE(process.logFile().find("] [error] Failed to start the server, error code = "), std::string::npos);

    const int port = freeTcpPort();
    writeTestFile(process.configPath(), configText(port, true));
    ASSERT_TRUE(process.waitForOutput(started, startTimeout)) << process.standardOutput();
    UaTestClient client;
    EXPECT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
    client.disconnect();
    process.signal(SIGINT);
    EXPECT_EQ(process.waitForExit(seconds(20) * sanitizerSlowdown), 0) << process.standardError();
}

// Listening sockets of one user may share a port in the stack; a second gateway on the port the
// first serves fails to start as on any busy port, instead of taking a share of its clients.
TEST(FailedStart, SecondGatewayOnTheSamePortFailsAndEveryClientReachesTheFirst)
{
    RunningGateway first;
    first.start();
    RvxProcess second;
    writeTestFile(second.configPath(), configText(first.port, true));
    second.start();
    ASSERT_TRUE(second.waitForOutput(stopped, startTimeout)) << second.standardOutput();
    expectInOrder(second.standardOutput(), {"UA Server: starting ...", startFailed, stopped});
    EXPECT_EQ(countOccurrences(second.standardOutput(), started), 0u);

    const std::string own = readTestFile(first.process.path("data/pki/own/certs/cert-public-key.der"));
    ASSERT_FALSE(own.empty());
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(first.port);
    for (int client = 0; client < 20; ++client) {
        UaTestClient probe;
        size_t count = 0;
        UA_EndpointDescription* endpoints = nullptr;
        ASSERT_EQ(UA_Client_getEndpoints(probe.get(), url.c_str(), &count, &endpoints), UA_STATUSCODE_GOOD);
        ASSERT_GT(count, 0u);
        const UA_ByteString& certificate = endpoints[0].serverCertificate;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(certificate.data), certificate.length), own)
            << "client " << client << " reached another server";
        UA_Array_delete(endpoints, count, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
    }
    second.signal(SIGINT);
    EXPECT_EQ(second.waitForExit(seconds(20) * sanitizerSlowdown), 0) << second.standardError();
    const std::string log = second.logFile();
    expectInOrder(log,
                  {"[error] UaServer: cannot listen on port " + std::to_string(first.port) + ": it is already in use.",
                   "UaServer: failed to start, status code = 2147614720",
                   "[error] Failed to start the server, error code = 2147614720"});
    first.stopWithInterrupt();
}

// A signal to one of the process's threads other than the main one; the gateway's threads come and
// go with its lives, so another is tried when the one picked has ended.
bool signalAnotherThread(const RvxProcess& process, int signalNumber)
{
    return eventually(
        [&] {
            const std::vector<pid_t> threads = process.otherThreads();
            return !threads.empty() && ::syscall(SYS_tgkill, process.pid(), threads.front(), signalNumber) == 0;
        },
        seconds(10));
}

struct RetryStop {
    const char* name;
    std::function<void(RvxProcess&)> stop;
};

// While the server cannot start, each way of stopping a running life still ends the process in
// order with status 0, the exit marker within about one pass of the retries.
void expectRetriesEndWithStatusZero(const std::vector<RetryStop>& stops)
{
    BusyPort busy;
    for (const RetryStop& c : stops) {
        SCOPED_TRACE(c.name);
        RvxProcess process;
        writeTestFile(process.configPath(), configText(busy.port(), true));
        process.start();
        ASSERT_TRUE(process.waitForOutput(startFailed, startTimeout, 2)) << process.standardOutput();
        c.stop(process);
        ASSERT_EQ(process.waitForExit(seconds(15) * sanitizerSlowdown), 0) << process.standardError();
        EXPECT_TRUE(lastLineIs(process.standardOutput(), stopped)) << process.standardOutput();
        EXPECT_EQ(countOccurrences(process.standardOutput(), started), 0u);
    }
}

TEST(FailedStart, InterruptOrExitMarkerEndsTheRetriesWithStatusZero)
{
    expectRetriesEndWithStatusZero(
        {{"interrupt", [](RvxProcess& process) { process.signal(SIGINT); }},
         {"exit marker", [](RvxProcess& process) { writeTestFile(process.path("data/rvxuas-exit.txt"), ""); }}});
}

// Among the signal tests, which ThreadSanitizer builds leave out: the sanitizer defers signals and
// keeps a thread of its own, which may be the one picked.
TEST(Signals, TerminationTakenByAnotherThreadEndsTheRetriesWithStatusZero)
{
    expectRetriesEndWithStatusZero({{"termination taken by another thread", [](RvxProcess& process) {
                                         ASSERT_TRUE(signalAnotherThread(process, SIGTERM));
                                     }}});
}

// A restart marker dropped while the starts fail is taken then (the next start is a new life
// already), so that it does not restart the server once a start succeeds.
TEST(FailedStart, RestartMarkerIsTakenDuringTheRetries)
{
    BusyPort busy;
    RvxProcess process;
    writeTestFile(process.configPath(), configText(busy.port(), true));
    process.start();
    ASSERT_TRUE(process.waitForOutput(startFailed, startTimeout)) << process.standardOutput();
    writeTestFile(process.path("data/rvxuas-restart.txt"), "");
    ASSERT_TRUE(process.waitForOutput("Detected file ./data/rvxuas-restart.txt - restarting.",
                                      seconds(15) * sanitizerSlowdown))
        << process.standardOutput();
    EXPECT_FALSE(std::ifstream(process.path("data/rvxuas-restart.txt")).good());
    process.signal(SIGINT);
    EXPECT_EQ(process.waitForExit(seconds(20) * sanitizerSlowdown), 0) << process.standardError();
}

TEST(Signals, TerminationTakenByTheMainThreadEndsAtOnceWithStatusOne)
{
    RunningGateway gateway;
    gateway.start();
    // Directed at the main thread: a signal sent to the process may go to any thread that does not
    // block it, and the kernel passes over a thread that has a signal pending already.
    ASSERT_EQ(::syscall(SYS_tgkill, gateway.process.pid(), gateway.process.pid(), SIGTERM), 0);
    ASSERT_EQ(gateway.process.waitForExit(seconds(10) * sanitizerSlowdown), 1);
    EXPECT_EQ(gateway.process.standardError(),
              "Received signal 15 [Software termination signal from kill] in main thread, exiting immediately.\n");
    EXPECT_EQ(countOccurrences(gateway.process.standardOutput(), stopped), 0u);
}

TEST(Signals, TerminationTakenByAnotherThreadStopsInOrder)
{
    RunningGateway gateway;
    gateway.start();
    const std::vector<pid_t> threads = gateway.process.otherThreads();
    ASSERT_FALSE(threads.empty());
    ASSERT_EQ(::syscall(SYS_tgkill, gateway.process.pid(), threads.front(), SIGTERM), 0);

    ASSERT_EQ(gateway.process.waitForExit(seconds(20) * sanitizerSlowdown), 0) << gateway.process.standardError();
    EXPECT_EQ(gateway.process.standardError(),
              "Received signal 15 [Software termination signal from kill] in thread " +
                  std::to_string(threads.front()) +
                  ", set exit flag. Main thread should terminate process gracefully.\n");
    EXPECT_TRUE(lastLineIs(gateway.process.standardOutput(), stopped)) << gateway.process.standardOutput();
}

TEST(Signals, ThirdInterruptDuringASlowStopEndsWithStatusOne)
{
    RunningGateway gateway;
    writeTestFile(gateway.process.path("data/rvxuas-test-mode.txt"), "");
    gateway.start();
    UaTestClient client;
    ASSERT_EQ(client.connect(gateway.port), UA_STATUSCODE_GOOD);

    // A read of the server state that holds the poll thread for 5 s keeps Shutdown waiting.
    writeTestFile(gateway.process.path("data/rvxuas-delay-read-state.txt"), "");
    std::thread reader([&client] {
        UA_Variant value;
        UA_Variant_init(&value);
        UA_Client_readValueAttribute(client.get(), UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERSTATUS_STATE),
                                     &value);
        UA_Variant_clear(&value);
    });
    const bool delayed = gateway.process.waitForOutput("read server state will be delayed for 5000 ms.",
                                                       seconds(10) * sanitizerSlowdown);

    // Each signal is sent once the one before has been taken: two pending at once would merge.
    const char* const taken = "Received signal 2 [interrupt (Ctrl+C)] in thread ";
    bool allTaken = delayed;
    Clock::time_point thirdSignal;
    for (size_t i = 1; allTaken && i <= 3; ++i) {
        thirdSignal = Clock::now();
        gateway.process.signal(SIGINT);
        allTaken = eventually([&] { return countOccurrences(gateway.process.standardError(), taken) >= i; },
                             seconds(5) * sanitizerSlowdown);
    }
    const int status = gateway.process.waitForExit(seconds(20) * sanitizerSlowdown);
    const auto elapsed = Clock::now() - thirdSignal;
    reader.join();

    ASSERT_TRUE(delayed) << gateway.process.standardOutput();
    ASSERT_TRUE(allTaken) << gateway.process.standardError();
    ASSERT_EQ(status, 1) << gateway.process.standardError();
    // The third waits 3 s for the main thread and then ends the process, well before the delayed
    // read would have let Shutdown finish.
    EXPECT_GE(elapsed, milliseconds(3000));
    EXPECT_LT(elapsed, milliseconds(3000 + 1900 * sanitizerSlowdown));
    const std::string err = gateway.process.standardError();
    EXPECT_EQ(countOccurrences(err, "Received signal 2 [interrupt (Ctrl+C)] in thread "), 3u) << err;
    EXPECT_NE(err.find("Main thread did not terminate process within expected time, exiting now.\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(countOccurrences(gateway.process.standardOutput(), stopped), 0u);
}
