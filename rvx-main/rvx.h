#pragma once

// The application's state shared with the OPC UA poll thread and the signal handler, and the
// operations on it that the executable's source defines.

#include "rvx/ServerConfig.h"

#include <spdlog/common.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

// What the gateway knows of the configuration file from its last look: the file counts as changed
// when any of it differs, whatever way its time moved (a restored backup, a copy that keeps the
// time, a clock set back, an edit within the same second) or where the name links to.
struct ConfigFileStamp {
    bool known = false;  // false until the file could be examined
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::string linkTarget;  // empty when the name is no link

    bool operator==(const ConfigFileStamp& other) const;
    bool operator!=(const ConfigFileStamp& other) const { return !(*this == other); }
};

// What the OPC UA poll thread hands to the main thread: an accepted upload and the due time of a
// requested restart (both under restartStateMutex), and the flags that end a server life.
struct RestartState {
    std::mutex restartStateMutex;
    std::string newConfiguration;
    // The server settings the upload holds, which the environment overrides of its life compare with.
    HVK::rvx::UaServerConfig newConfigurationServer;
    // The configuration file when the upload was accepted: a file changed since then is not
    // overwritten by the upload's save.
    ConfigFileStamp newConfigurationFileStamp;
    // Counts the accepted uploads, so that a life clears only the upload it took and never one
    // accepted while it was starting.
    std::uint64_t acceptedUploads = 0;
    // On the monotonic clock, so that a step of the system clock neither delays nor hastens it.
    std::optional<std::chrono::steady_clock::time_point> restartTime;
    std::atomic<bool> restartCalledFlag{false};
    std::atomic<bool> restartFlag{false};
};

extern std::atomic<bool> exitFlag;
extern size_t mainThreadId;

void initLogger(const std::string& logFileName, spdlog::level::level_enum log_level, size_t maxFileSize,
                size_t maxfileNumber);

// The stamp of the file as it is now (a link followed for all but its target); the error text when
// it cannot be examined, `stamp` then unchanged.
std::string readFileStamp(const std::string& fileName, ConfigFileStamp& stamp);
// Loads the configuration file into `sc` and takes its text; the error text on failure. `sc` keeps
// the server settings but no devices: the gateway parses its own from the text.
std::string readServerConfiguration(HVK::rvx::ServerConfig& sc, std::string& serverConfigurationString);
// Applies RVXUAS_PORT, RVXUAS_HOST, RVXUAS_ACCEPT_ANY_CERTIFICATE and
// RVXUAS_ENABLE_NONE_SECURE_ENDPOINT to the record and to the text the server gets, in a life from
// the file as in one from an upload; neither the file nor a download ever holds them.
void readEnvironmentVariables(HVK::rvx::UaServerConfig& uaConfig, std::string& serverConfigurationString);
// The gateway's configuration-change callback: empty when the text is accepted, else the error.
// `servingPort` is the port the running server listens on; the upload is judged on the port its life
// will listen on, the environment's override included.
std::string applyNewConfiguration(RestartState& state, const std::string& newConfig_, int servingPort);
// The gateway's restart callback; `delay` in milliseconds.
void scheduleRestart(RestartState& state, unsigned int delay);
void signal_handler(int signal);
