#pragma once

// Child processes of the benchmark and what /proc tells about them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace rvxbench {

using Clock = std::chrono::steady_clock;

// A program started in the current working directory with its standard output and error going
// to `logFile`. Stopped with SIGINT (SIGKILL when it does not end within 10 s) at destruction.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& arguments, const std::string& logFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return childPid; }
    // Taken right before the fork.
    Clock::time_point startTime() const { return started; }
    bool running();
    void stop();

private:
    pid_t childPid = -1;
    Clock::time_point started;
};

// Resident set size of a process in KiB (VmRSS), or -1 when it cannot be read.
long residentKiB(pid_t pid);
// User plus system CPU time a process has used so far, in seconds.
double cpuSeconds(pid_t pid);
// True when a TCP connection to `port` on 127.0.0.1 is accepted now (it is closed again at once).
bool tcpPortAccepts(std::uint16_t port);
// The machine's load average over the last minute.
double loadAverage();
// The path of the running benchmark program.
std::string ownExecutable();

}  // namespace rvxbench
