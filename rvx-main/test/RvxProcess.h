#pragma once

// Runs the built gateway executable as a child process in a fresh temporary working folder, with
// standard output and standard error captured to files, and talks to it over OPC UA.

#include "FreeTcpPort.h"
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
#include <fstream>
#include <functional>
#include <map>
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

inline std::string readWholeFile(const std::string& fileName)
{
    std::ifstream in(fileName, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void writeWholeFile(const std::string& fileName, const std::string& content)
{
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    out << content;
}

// Waits until the file holds exactly `content`; a file is saved some time after the log line
// that announces the life it belongs to.
inline bool waitForFileContent(const std::string& fileName, const std::string& content, Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (readWholeFile(fileName) != content) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

inline bool waitUntil(const std::function<bool()>& condition, Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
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

    std::string standardOutput() const { return readWholeFile(path("stdout.txt")); }
    std::string standardError() const { return readWholeFile(path("stderr.txt")); }
    std::string logFile() const { return readWholeFile(path("data/logs/rvx-log.txt")); }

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

    long residentKiB() const { return statusField(readWholeFile(procPath("status")), "VmRSS"); }
    // The highest resident size since the process started or since the last resetPeakResident.
    long peakResidentKiB() const { return statusField(readWholeFile(procPath("status")), "VmHWM"); }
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

}  // namespace rvxtest
