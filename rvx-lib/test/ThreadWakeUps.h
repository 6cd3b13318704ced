#pragma once

// How often a process's threads went to sleep, from /proc: what an idle process costs.

#include <boost/filesystem.hpp>

#include <sys/types.h>

#include <fstream>
#include <string>

// Voluntary context switches of all the process's threads so far. The process's own status
// counts its main thread only.
inline unsigned long long voluntarySwitches(pid_t pid)
{
    unsigned long long total = 0;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && task != end; task.increment(ec)) {
        std::ifstream status((task->path() / "status").string());
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                total += std::stoull(line.substr(24));
            }
        }
    }
    return total;
}
