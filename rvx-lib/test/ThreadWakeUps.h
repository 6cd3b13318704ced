#pragma once

// How often a process's threads went to sleep and how long they ran, from /proc: what an idle
// process costs.

#include <boost/filesystem.hpp>

#include <sys/types.h>

#include <fstream>
#include <string>

// Calls `count` with each live thread's folder under /proc and sums what it gives.
template <typename Count>
unsigned long long sumOverThreads(pid_t pid, Count count)
{
    unsigned long long total = 0;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && task != end; task.increment(ec))
        total += count(task->path());
    return total;
}

// Voluntary context switches of all the process's threads so far. The process's own status
// counts its main thread only.
inline unsigned long long voluntarySwitches(pid_t pid)
{
    return sumOverThreads(pid, [](const boost::filesystem::path& task) {
        std::ifstream status((task / "status").string());
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                return std::stoull(line.substr(24));
        }
        return 0ULL;
    });
}

// Seconds the live threads of the process have run on a CPU so far, to the nanosecond (the first
// figure of each thread's schedstat): an idle process runs for less than clock ticks tell apart.
inline double runSeconds(pid_t pid)
{
    const unsigned long long nanoseconds = sumOverThreads(pid, [](const boost::filesystem::path& task) {
        std::ifstream schedstat((task / "schedstat").string());
        unsigned long long onCpu = 0;
        schedstat >> onCpu;
        return onCpu;
    });
    return static_cast<double>(nanoseconds) / 1e9;
}
