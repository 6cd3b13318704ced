#pragma once

// Runs the built gateway executable as a child process in a fresh temporary working folder, with
// standard output and standard error captured to files, and talks to it over OPC UA.

#include "Eventually.h"
#include "FreeTcpPort.h"
#include "SanitizerSlowdown.h"
#include "TempFolder.h"
#include "UaTestClient.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace rvxtest {

using uatest::UaTestClient;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits until the file holds exactly `content`; a file is saved some time after the log line
// that announces the life it belongs to.
inline bool waitForFileContent(const std::string& fileName, const std::string& content, Clock::duration timeout)
{
    return eventually([&] { return readTestFile(fileName) == content; }, timeout);
}

inline size_t countOccurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) {
        ++count;
    }
    return count;
}

// A number of a process's status text (/proc/<pid>/status), such as VmRSS in KiB; -1 when absent.
inline long statusField(const std::string& status, const std::string& name)
{
    const size_t at = status.find("\n" + name + ":");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + name.size() + 2));
}

// A configuration text in the form the gateway writes itself, without devices.
inline std::string configText(int port, bool enableNoneSecureEndpoint, const std::string& hostName = "")
{
    return "{\n"
           "    \"server\": {\n"
           "        \"port\": " + std::to_string(port) + ",\n"
           "        \"hostName\": \"" + hostName + "\",\n"
           "        \"endpointUrlPath\": \"\",\n"
           "        \"acceptAnyCertificate\": false,\n"
           "        \"enableNoneSecureEndpoint\": " + (enableNoneSecureEndpoint ? "true" : "false") + ",\n"
           "        \"receiveBufferSize\": 1048576,\n"
           "        \"sendBufferSize\": 1048576\n"
           "    },\n"
           "    \"modbus\": {\n"
           "        \"devices\": []\n"
           "    }\n"
           "}";
}

class RvxProcess {
public:
    explicit RvxProcess(std::map<std::string, std::string> environment = {})
        : environment_(std::move(environment))
    {
        char folderTemplate[] = "/tmp/rvx-main-test-XXXXXX";
        if (::mkdtemp(folderTemplate) == nullptr) {
            throw std::runtime_error("cannot make a temporary folder");
        }
        folder_ = folderTemplate;
        ::mkdir(path("data").c_str(), 0755);
    }

    ~RvxProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        boost::system::error_code ec;
        boost::filesystem::remove_all(folder_, ec);
    }

    RvxProcess(const RvxProcess&) = delete;
    RvxProcess& operator=(const RvxProcess&) = delete;

    // Runs the gateway through a launcher: the launcher's program and arguments come first and
    // the gateway's path last, so the launcher can prepare the process and then exec it.
    void launchThrough(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
    // The environment of the next start, beside the test's own.
    void setEnvironment(std::map<std::string, std::string> environment) { environment_ = std::move(environment); }

    std::string path(const std::string& relative) const { return folder_ + "/" + relative; }
    std::string configPath() const { return path("data/config.json"); }

    void start()
    {
        const std::string executable = RVX_EXECUTABLE;
        const std::string outName = path("stdout.txt");
        const std::string errName = path("stderr.txt");
        std::vector<std::string> environmentTexts;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "RVXUAS_", 7) != 0) {
                environmentTexts.emplace_back(*entry);
            }
        }
        for (const auto& [name, value] : environment_) {
            environmentTexts.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& text : environmentTexts) {
            envp.push_back(text.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> arguments = launcher_;
        arguments.push_back(executable);
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);

        startTime_ = Clock::now();
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            const int out = ::open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || ::chdir(folder_.c_str()) != 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
                ::dup2(err, STDERR_FILENO) < 0) {
                ::_exit(127);
            }
            // The gateway gets none of the test's sockets and files: an inherited listening
            // socket of a test device would outlive the device's own.
            ::close_range(3, ~0U, 0);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }

    pid_t pid() const { return pid_; }
    Clock::time_point startTime() const { return startTime_; }

    // Only while the child is ours: once reaped its pid is 0, and kill(0) would hit the whole
    // process group, test runner included.
    void signal(int signalNumber) const
    {
        if (pid_ > 0) {
            ::kill(pid_, signalNumber);
        }
    }

    // Exit status of the child, or -1 when it is still running at the deadline.
    // Ends the gateway as Ctrl-C does and expects the status of an orderly stop.
    void interruptAndExpectOrderlyStop()
    {
        signal(SIGINT);
        EXPECT_EQ(waitForExit(std::chrono::seconds(30)), 0) << standardError();
    }

    int waitForExit(Clock::duration timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = 0;
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (Clock::now() >= deadline) {
                return -1;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        return exitStatus_;
    }

    std::string standardOutput() const { return readTestFile(path("stdout.txt")); }
    std::string standardError() const { return readTestFile(path("stderr.txt")); }
    std::string logFile() const { return readTestFile(path("data/logs/rvx-log.txt")); }

    // Waits until standard output holds `text` at least `count` times; false at the deadline or
    // when the process has ended without it.
    bool waitForOutput(const std::string& text, Clock::duration timeout, size_t count = 1)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (countOccurrences(standardOutput(), text) >= count) {
                return true;
            }
            if (Clock::now() >= deadline || waitForExit(milliseconds(0)) != -1) {
                return countOccurrences(standardOutput(), text) >= count;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
    }

    long residentKiB() const { return statusField(readTestFile(procPath("status")), "VmRSS"); }
    // The highest resident size since the process started or since the last resetPeakResident.
    long peakResidentKiB() const { return statusField(readTestFile(procPath("status")), "VmHWM"); }
    bool resetPeakResident() const
    {
        std::ofstream clearRefs(procPath("clear_refs"));
        clearRefs << "5";
        clearRefs.flush();
        return static_cast<bool>(clearRefs);
    }

    // Ids of the child's threads other than its main thread.
    std::vector<pid_t> otherThreads() const
    {
        std::vector<pid_t> threads;
        boost::system::error_code ec;
        for (boost::filesystem::directory_iterator entry("/proc/" + std::to_string(pid_) + "/task", ec), end;
             !ec && entry != end; entry.increment(ec)) {
            const pid_t tid = std::stoi(entry->path().filename().string());
            if (tid != pid_) {
                threads.push_back(tid);
            }
        }
        return threads;
    }

private:
    std::string procPath(const std::string& entry) const { return "/proc/" + std::to_string(pid_) + "/" + entry; }

    std::map<std::string, std::string> environment_;
    std::vector<std::string> launcher_;
    std::string folder_;
    pid_t pid_ = 0;
    int exitStatus_ = -1;
    Clock::time_point startTime_;
};

// ---- A gateway on a free port, as most tests of the executable run it ----

// The lines that begin and end a life of the server.
inline const char* const started = "UaServer: successfully started";
inline const char* const stopped = "UaServer: stopped";
inline const char* const uploadAccepted = "Server configuration changed, restarting...";

// Seconds since 1970 of a "YYYY-MM-DD hh:mm:ss" or "MM/DD/YY hh:mm:ss" text, read as UTC.
inline std::time_t secondsOf(const std::string& text, const char* format)
{
    std::tm brokenDown{};
    std::istringstream in(text);
    in >> std::get_time(&brokenDown, format);
    return in.fail() ? -1 : timegm(&brokenDown);
}

// Milliseconds, from the console pattern's time stamp, of the first console line from `pos` on
// that holds `message`, and `pos` moved past that line; -1 when there is none.
inline int64_t nextLineTime(const std::string& out, const std::string& message, size_t& pos)
{
    static const std::regex stamp(R"(^\[(\d\d/\d\d/\d\d \d\d:\d\d:\d\d)\.(\d{3})\] )");
    const size_t found = out.find("] " + message, pos);
    if (found == std::string::npos)
        return -1;
    const size_t begin = out.rfind('\n', found) == std::string::npos ? 0 : out.rfind('\n', found) + 1;
    pos = out.find('\n', found);
    std::smatch match;
    const std::string line = out.substr(begin, pos - begin);
    if (!std::regex_search(line, match, stamp))
        return -1;
    return secondsOf(match[1].str(), "%m/%d/%y %H:%M:%S") * 1000 + std::stoi(match[2].str());
}

// The system clock now in the form nextLineTime gives a console line's stamp: milliseconds of the
// local time read as UTC.
inline int64_t consoleStampNow()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return timegm(&local) * 1000 +
           std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
}

// Every cause but the Restart method waits 1000 ms between the line that ends the life (its
// `occurrence`-th one) and Shutdown; the stamps are cut to whole milliseconds.
inline void expectPauseBeforeStop(const std::string& out, const std::string& cause, size_t occurrence = 0)
{
    size_t pos = 0;
    int64_t causeTime = -1;
    for (size_t i = 0; i <= occurrence; ++i)
        causeTime = nextLineTime(out, cause, pos);
    const int64_t stopTime = nextLineTime(out, stopped, pos);
    ASSERT_NE(causeTime, -1) << cause << "\n" << out;
    ASSERT_NE(stopTime, -1) << out;
    EXPECT_GE(stopTime - causeTime, 999) << cause << "\n" << out;
}

// Uploads `text` through `client`, which the gateway must accept, and waits until the next life has
// started from it and `client` is connected to that life.
inline void uploadAndWaitForTheNextLife(RvxProcess& process, UaTestClient& client, int port, const std::string& text,
                                        Clock::duration timeout = seconds(60))
{
    const size_t starts = countOccurrences(process.standardOutput(), started);
    std::string result;
    ASSERT_EQ(client.setConfiguration(text, result), UA_STATUSCODE_GOOD);
    ASSERT_EQ(result, "<null>");
    client.disconnect();
    ASSERT_TRUE(process.waitForOutput(started, timeout * sanitizerSlowdown, starts + 1))
        << process.standardOutput().substr(0, 20000);
    ASSERT_EQ(client.connect(port, seconds(30) * sanitizerSlowdown), UA_STATUSCODE_GOOD);
}

// What a test did to the first life left nothing behind that would end it: an upload of the text
// it runs, made afterwards, is the one cause that ends it, with the full pause (a Restart requested
// before would cut the pause short, a refused upload taken after all would show its own line), and
// the next life serves that text. A stand-in for waiting to see that nothing happens.
inline void expectOnlyALaterUploadEndsTheLife(RvxProcess& process, UaTestClient& client, int port,
                                              const std::string& runningText)
{
    ASSERT_EQ(countOccurrences(process.standardOutput(), stopped), 0u) << process.standardOutput();
    uploadAndWaitForTheNextLife(process, client, port, runningText);
    const std::string out = process.standardOutput();
    EXPECT_EQ(countOccurrences(out, uploadAccepted), 1u) << out;
    EXPECT_EQ(countOccurrences(out, stopped), 1u) << out;
    expectPauseBeforeStop(out, uploadAccepted);
    std::string configuration;
    ASSERT_EQ(client.getConfiguration(configuration), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(configuration == runningText) << "the next life serves " << configuration.size() << " bytes, not "
                                              << runningText.size();
}

// Reads one variable until its device's answer comes (the connection thread connects the devices
// shortly after the start); the last status, or the service's when the read itself fails.
inline UA_StatusCode readOnceConnected(UA_Client* client, const std::string& nodeId)
{
    const auto deadline = Clock::now() + seconds(20) * sanitizerSlowdown;
    for (;;) {
        UA_Variant value;
        UA_Variant_init(&value);
        const UA_StatusCode status =
            UA_Client_readValueAttribute(client, UA_NODEID_STRING(1, const_cast<char*>(nodeId.c_str())), &value);
        UA_Variant_clear(&value);
        if (status != UA_STATUSCODE_BADCOMMUNICATIONERROR || Clock::now() > deadline)
            return status;
        std::this_thread::sleep_for(milliseconds(100));
    }
}

// The gateway executable on a free port, started from `configuration` (set it before the start;
// by default a text without devices whose None endpoint accepts sessions), with a client of that
// endpoint. What a single test needs beyond this it keeps beside the test.
struct Gateway {
    int port = freeTcpPort();
    RvxProcess process;
    std::string configuration = configText(port, true);
    UaTestClient client;

    // Starts the gateway and waits for its server; a large address space may ask for a longer
    // `timeout`, a bound that only a start that hangs breaks.
    void launch(Clock::duration timeout = seconds(60))
    {
        writeTestFile(process.configPath(), configuration);
        process.start();
        ASSERT_TRUE(process.waitForOutput(started, timeout * sanitizerSlowdown)) << process.standardOutput();
    }

    // Starts the gateway and connects the client.
    void start(Clock::duration timeout = seconds(60))
    {
        launch(timeout);
        ASSERT_EQ(client.connect(port, seconds(30) * sanitizerSlowdown), UA_STATUSCODE_GOOD);
    }

    void uploadAndWaitForTheNextLife(const std::string& text, Clock::duration timeout = seconds(60))
    {
        rvxtest::uploadAndWaitForTheNextLife(process, client, port, text, timeout);
    }

    void expectConfiguration(const std::string& expected)
    {
        std::string current;
        ASSERT_EQ(client.getConfiguration(current), UA_STATUSCODE_GOOD);
        EXPECT_TRUE(current == expected) << "the server holds " << current.size() << " bytes, not "
                                         << expected.size();
    }

    // Nothing the test did to the first life is pending: see the free function of that name.
    void expectOnlyALaterUploadEndsTheLife()
    {
        rvxtest::expectOnlyALaterUploadEndsTheLife(process, client, port, configuration);
    }

    void stop()
    {
        client.disconnect();
        process.interruptAndExpectOrderlyStop();
    }
};

}  // namespace rvxtest
