#pragma once

// Runs a shell command (openssl and the like) from a test and gathers what it prints.

#include <cstdio>
#include <string>
#include <sys/wait.h>

// Outcome of a shell command run by a test: its exit status and what it wrote to standard output.
struct CommandResult {
    int exitStatus = -1;
    std::string output;
};

// Runs a command through the shell and gathers its standard output; standard error is left alone
// unless the command redirects it.
inline CommandResult runCommand(const std::string& command)
{
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
