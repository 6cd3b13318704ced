// Child processes of the benchmark, their memory and processor time from /proc, and loopback
// ports.

#include "Processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace rvxbench {

// Starts and stops the benchmark's child programs and reads process figures from /proc.
// ChildProcess forks, sends the child's standard output and error to a log file and execs the
// program. stop sends SIGINT, polls every 5 ms for up to 10 s, then sends SIGKILL and reaps;
// running reaps without blocking. The free functions parse per-pid files (VmRSS from status, user
// and system ticks from stat), the one-minute load from loadavg and the program's path from
// /proc/self/exe; tcpPortAccepts makes one connect to 127.0.0.1.
ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::string& logFile)
{
    // The pointers borrow `arguments`' strings and are built before the fork, so the child only
    // has to open, dup2 and exec.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    started = Clock::now();
    childPid = fork();
    if (childPid == 0) {
        const int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        // argv[0] is taken as a path, not searched in PATH; a relative one resolves against the
        // working directory.
        execv(argv[0], argv.data());
        // Reached only when exec fails; _exit skips the destructors and atexit handlers of the
        // parent's copied state.
        _exit(127);
    }
    if (childPid < 0)
        throw std::runtime_error("cannot start " + arguments.front());
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running()
{
    // A reaped child's pid may already belong to another process: forget it.
    if (childPid > 0 && waitpid(childPid, nullptr, WNOHANG) != 0)
        childPid = -1;
    // A pid that is reaped, or that waitpid rejects, is forgotten.
    return childPid > 0;
}

void ChildProcess::stop()
{
    // With no live child this does nothing, so an explicit stop followed by the destructor sends
    // one signal only.
    if (childPid <= 0)
        return;
    kill(childPid, SIGINT);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // waitpid answers 0 while the child still runs and nonzero once it is reaped or on error.
    while (waitpid(childPid, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(childPid, SIGKILL);
            // The blocking wait reaps the killed child, so no zombie is left.
            waitpid(childPid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    childPid = -1;
}

long residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    // Also the result when the process is gone and the file cannot be opened.
    return -1;
}

double cpuSeconds(pid_t pid)
{
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The command name may hold blanks; the fields counted here follow its closing parenthesis.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Counting starts at 3 because the first field after ") " is the state, field 3; utime and
    // stime are fields 14 and 15, in clock ticks.
    for (int number = 3; fields >> field; ++number) {
        if (number == 14) {
            utime = std::stoull(field);
        } else if (number == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    // Ticks over ticks per second, e.g. 250 ticks at 100 per second give 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double loadAverage()
{
    std::ifstream loadFile("/proc/loadavg");
    double load = 0;
    // The first number of /proc/loadavg is the one-minute average; 0 is returned when the file
    // cannot be read.
    loadFile >> load;
    return load;
}

namespace {

sockaddr_in loopbackAddress(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

bool tcpPortAccepts(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopbackAddress(port);
    // A refused connect returns at once; only a completed connection counts.
    const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return accepted;
}

std::string ownExecutable()
{
    char path[4096];
    // readlink does not terminate the text, so the returned length bounds the string; one byte is
    // kept back.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0)
        throw std::runtime_error("cannot find the benchmark program");
    return std::string(path, static_cast<size_t>(length));
}

}  // namespace rvxbench
