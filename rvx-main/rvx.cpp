// The gateway's executable: start-up, logging, signals, environment overrides and the supervision
// loop that starts, watches, restarts and stops the server's lives.

#include "rvx.h"

#include "build-number.h"

#include "rvx/DateTime.h"
#include "rvx/ModbusOpcUaServer.h"
#include "rvx/ServerConfig.h"
#include "rvx/TcpConnectionGuard.h"
#include "rvx/Utils.h"

#include <boost/filesystem.hpp>
#include <fmt/format.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

std::atomic<bool> exitFlag{false};
size_t mainThreadId = 0;

// Sets up, once per process, the two loggers the whole system logs through: "rvx", a
// size-rotating file logger that is also the default logger, and "console", which shows only
// errors on standard output. Later calls do nothing. The process must not run on without its log,
// so when the log folder or file cannot be made it ends with a message on standard error.
void initLogger(const std::string& logFileName, spdlog::level::level_enum log_level, size_t maxFileSize,
                size_t maxfileNumber)
{
    static bool isInitialized = false;
    if (isInitialized)
        return;
    isInitialized = true;

    try {
        const boost::filesystem::path folder = boost::filesystem::path(logFileName).parent_path();
        if (!folder.empty() && !boost::filesystem::exists(folder))
            boost::filesystem::create_directories(folder);
        // Set before the loggers exist so that both take it.
        spdlog::set_pattern("[%D %H:%M:%S.%e] [%t] [%l] %v", spdlog::pattern_time_type::local);
        auto fileLogger = spdlog::rotating_logger_mt("rvx", logFileName, maxFileSize, maxfileNumber, false);
        auto consoleLogger = spdlog::stdout_color_mt("console", spdlog::color_mode::automatic);
        consoleLogger->set_level(spdlog::level::err);
        fileLogger->set_level(log_level);
        spdlog::set_default_logger(fileLogger);
        spdlog::flush_on(spdlog::level::critical);
    } catch (const std::exception& e) {
        fmt::print(stderr, "Failed to open log file {}: {}\n", logFileName, e.what());
        std::exit(EXIT_FAILURE);
    }
}

namespace {

// Written by the signal handler and by the callbacks of the OPC UA poll thread once they have set
// a flag or a due time, so that the supervision loop sleeps until there is something to do.
int wakeUpFd = -1;

// Safe in a signal handler: one write(2), and errno as it was.
void wakeUpSupervision()
{
    if (wakeUpFd < 0)
        return;
    const int savedErrno = errno;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeUpFd, &one, sizeof one);
    errno = savedErrno;
}

// File failures seen during supervision, keyed by file name, so that a lasting failure is logged
// once and not at every check.
using ReportedFailures = std::map<std::string, std::string>;

const std::string configFileName = "./data/config.json";
const std::string exitFileName = "./data/rvxuas-exit.txt";
const std::string restartFileName = "./data/rvxuas-restart.txt";

// The program's two loggers exist once initLogger has run; lines for them before then are
// dropped. (The library's stand-in for a missing "rvx", spdlog's default logger, writes to
// standard output, which carries the console logger's lines only.)
std::shared_ptr<spdlog::logger> fileLogger()
{
    return spdlog::get("rvx");
}

template <typename... Args>
void logOn(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
           fmt::format_string<Args...> format, Args&&... args)
{
    if (logger)
        logger->log(level, format, std::forward<Args>(args)...);
}

template <typename... Args>
void logOnFileThenConsole(fmt::format_string<Args...> format, Args&&... args)
{
    const std::string message = fmt::format(format, std::forward<Args>(args)...);
    logOn(fileLogger(), spdlog::level::critical, "{}", message);
    logOn(spdlog::get("console"), spdlog::level::critical, "{}", message);
}

template <typename... Args>
void logOnConsoleThenFile(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args)
{
    const std::string message = fmt::format(format, std::forward<Args>(args)...);
    logOn(spdlog::get("console"), level, "{}", message);
    logOn(fileLogger(), level, "{}", message);
}

void logFailureOnce(ReportedFailures& reported, const std::string& fileName, const std::string& message)
{
    std::string& last = reported[fileName];
    if (last != message) {
        last = message;
        logOnConsoleThenFile(spdlog::level::err, "{}", message);
    }
}

// Text of a JSON string value as the configuration writer renders it, quotes included.
std::string jsonString(const std::string& value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Finds the member `key` of the top-level "server" object as the reader sees it: the first
// "server" member of the root and the first member of that name in it, so that a device's member
// of the same name is never taken for it. The reader stops at the member's key.
class ServerMemberFinder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ServerMemberFinder> {
public:
    explicit ServerMemberFinder(const char* key) : key_(key) {}

    bool found() const { return found_; }

    bool Default() { return endValue(); }
    bool StartObject()
    {
        if (depth_ == 1 && state_ == State::ServerValueNext)
            state_ = State::InServer;
        ++depth_;
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return leave(); }
    bool StartArray()
    {
        if (!endValue())
            return false;
        ++depth_;
        return true;
    }
    bool EndArray(rapidjson::SizeType) { return leave(); }
    bool Key(const char* text, rapidjson::SizeType length, bool)
    {
        const std::string name(text, length);
        if (depth_ == 1 && state_ == State::Searching && name == "server") {
            state_ = State::ServerValueNext;
        } else if (depth_ == 2 && state_ == State::InServer && name == key_) {
            found_ = true;
            return false;
        }
        return true;
    }

private:
    enum class State { Searching, ServerValueNext, InServer };

    // A "server" member that is no object has no members; the reader looks no further.
    bool endValue() const { return !(depth_ == 1 && state_ == State::ServerValueNext); }

    bool leave()
    {
        --depth_;
        return !(depth_ == 1 && state_ == State::InServer);
    }

    std::string key_;
    int depth_ = 0;
    State state_ = State::Searching;
    bool found_ = false;
};

// Offset of the opening quote of the server object's member `key`, or npos when there is none.
std::size_t serverMemberPosition(const std::string& configText, const char* key)
{
    rapidjson::StringStream stream(configText.c_str());
    ServerMemberFinder finder(key);
    rapidjson::Reader reader;
    reader.Parse<rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag |
                 rapidjson::kParseIterativeFlag>(stream, finder);
    // Stopped by the finder, the reader reports where it stood: just behind the key's closing quote.
    const std::size_t keyLength = std::strlen(key) + 2;
    if (!finder.found() || reader.GetErrorOffset() < keyLength)
        return std::string::npos;
    return reader.GetErrorOffset() - keyLength;
}

// Where the server object holds its member `key` with `value` in the form the configuration writer
// gives it: key, colon, one blank, value and the comma that follows every member but the last one;
// npos for a member in another form, or none.
std::size_t serverMemberInWriterForm(const std::string& configText, const char* key, const std::string& value)
{
    const std::size_t position = serverMemberPosition(configText, key);
    const std::string member = fmt::format("\"{}\": {},", key, value);
    if (position == std::string::npos || configText.compare(position, member.size(), member) != 0)
        return std::string::npos;
    return position;
}

// The override edits the server object's own member in the writer's form; a member in another
// form, or none, leaves the text as it is.
void replaceServerMember(std::string& configText, const char* key, const std::string& oldValue,
                         const std::string& newValue)
{
    const std::size_t position = serverMemberInWriterForm(configText, key, oldValue);
    if (position != std::string::npos) {
        configText.replace(position, fmt::format("\"{}\": {},", key, oldValue).size(),
                           fmt::format("\"{}\": {},", key, newValue));
    }
}

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

void overridePort(HVK::rvx::UaServerConfig& uaConfig, std::string& configText, bool announce)
{
    const char* optionName = "RVXUAS_PORT";
    const char* optionValue = std::getenv(optionName);
    if (optionValue == nullptr || *optionValue == '\0')
        return;
    int pn = 0;
    std::istringstream(optionValue) >> pn;
    // A port the reader would refuse would keep every life from starting.
    if (pn > 0 && pn <= 65535 && pn != uaConfig.portNumber) {
        replaceServerMember(configText, "port", std::to_string(uaConfig.portNumber), std::to_string(pn));
        uaConfig.portNumber = pn;
        if (announce)
            logOnFileThenConsole("Using port number {} defined by environment variable {}.", pn, optionName);
    }
}

void overrideHostName(HVK::rvx::UaServerConfig& uaConfig, std::string& configText, bool announce)
{
    const char* optionName = "RVXUAS_HOST";
    const char* optionValue = std::getenv(optionName);
    if (optionValue == nullptr || *optionValue == '\0' || uaConfig.hostName == optionValue)
        return;
    replaceServerMember(configText, "hostName", jsonString(uaConfig.hostName), jsonString(optionValue));
    uaConfig.hostName = optionValue;
    if (announce)
        logOnFileThenConsole("Using host name {} defined by environment variable {}.", optionValue, optionName);
}

void overrideSwitch(const char* optionName, const char* key, bool& member, std::string& configText, bool announce)
{
    const char* optionValue = std::getenv(optionName);
    if (optionValue == nullptr || *optionValue == '\0')
        return;
    const bool optionValueB = HVK::Utils::toLower(optionValue) == "true";
    if (optionValueB != member) {
        if (announce) {
            logOnFileThenConsole("Using value {} defined by environment variable {}.", boolText(optionValueB),
                                 optionName);
        }
        replaceServerMember(configText, key, boolText(member), boolText(optionValueB));
        member = optionValueB;
    }
}

// `announce` logs each override as it is applied; a check of what a life would run logs none.
void applyEnvironment(HVK::rvx::UaServerConfig& uaConfig, std::string& configText, bool announce)
{
    overridePort(uaConfig, configText, announce);
    overrideHostName(uaConfig, configText, announce);
    overrideSwitch("RVXUAS_ACCEPT_ANY_CERTIFICATE", "acceptAnyCertificate", uaConfig.acceptAnyCertificate,
                   configText, announce);
    overrideSwitch("RVXUAS_ENABLE_NONE_SECURE_ENDPOINT", "enableNoneSecureEndpoint",
                   uaConfig.enableNoneSecureEndpoint, configText, announce);
}

// The port a life started from `text` listens on: the environment's, when the override edits the
// text's member, else the text's own (`parsed` is the text's server settings).
int portOfLife(const HVK::rvx::UaServerConfig& parsed, std::string text)
{
    HVK::rvx::UaServerConfig overridden = parsed;
    applyEnvironment(overridden, text, false);
    const bool edited = overridden.portNumber != parsed.portNumber &&
                        serverMemberInWriterForm(text, "port", std::to_string(overridden.portNumber)) !=
                            std::string::npos;
    return edited ? overridden.portNumber : parsed.portNumber;
}

// A failure is logged once for as long as it lasts.
bool readConfigFileStamp(ConfigFileStamp& stamp, ReportedFailures& reported)
{
    const std::string error = readFileStamp(configFileName, stamp);
    if (!error.empty()) {
        logFailureOnce(reported, configFileName, error);
        return false;
    }
    reported.erase(configFileName);
    return true;
}

// Returns whether the marker was there. A marker that cannot be removed is still acted upon.
bool takeMarker(const std::string& fileName, const char* action, ReportedFailures& reported)
{
    if (!HVK::Utils::fileExists(fileName))
        return false;
    logOnFileThenConsole("Detected file {} - {}.", fileName, action);
    try {
        HVK::Utils::deleteFile(fileName);
        reported.erase(fileName);
    } catch (const std::exception& e) {
        logFailureOnce(reported, fileName, fmt::format("Failed to delete file {}, error: {}", fileName, e.what()));
    }
    return true;
}

void takeMarkers(RestartState& state, ReportedFailures& reported)
{
    if (takeMarker(exitFileName, "exiting", reported))
        exitFlag = true;
    if (takeMarker(restartFileName, "restarting", reported))
        state.restartFlag = true;
}

// A file that cannot be examined (removed for a moment, say) is no change: a life started from
// it could not load it. Nor is an empty one: a tool that empties the file before it writes the
// new text leaves it so for a moment, and the check after the write sees the text.
void checkFiles(RestartState& state, const ConfigFileStamp& watchedStamp, ReportedFailures& reported)
{
    takeMarkers(state, reported);
    ConfigFileStamp current;
    if (!readConfigFileStamp(current, reported) || current == watchedStamp)
        return;
    const std::string emptyFile = configFileName + " (empty)";
    if (current.size == 0) {
        logFailureOnce(reported, emptyFile,
                       fmt::format("Configuration file {} is empty: the server keeps its configuration until the "
                                   "file holds one.",
                                   configFileName));
        return;
    }
    reported.erase(emptyFile);
    logOnFileThenConsole("Detected newer configuration file {} - restarting.", configFileName);
    state.restartFlag = true;
}

using SteadyTime = std::chrono::steady_clock::time_point;

// Ends the life once a requested restart is due; otherwise gives the due time of a pending one.
std::optional<SteadyTime> checkRestartDue(RestartState& state)
{
    std::lock_guard<std::mutex> lock(state.restartStateMutex);
    if (!state.restartCalledFlag || !state.restartTime)
        return std::nullopt;
    if (*state.restartTime <= std::chrono::steady_clock::now()) {
        state.restartTime.reset();
        state.restartFlag = true;
        return std::nullopt;
    }
    return state.restartTime;
}

void drain(int fd)
{
    std::uint64_t count = 0;
    while (fd >= 0 && ::read(fd, &count, sizeof count) > 0) {
    }
}

// Milliseconds to wait for a time, rounded up so that the wait ends at or after it.
int millisecondsUntil(std::chrono::nanoseconds remaining)
{
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    return static_cast<int>(std::clamp<int64_t>(milliseconds, 0, 10000));
}

// The supervision loop sleeps until a wake-up (a flag set by a signal or a callback), the next file
// check or a step of the system clock (the checks keep to the system clock, which a step brings
// forward or puts back), or the due time of a requested restart, kept on the monotonic clock.
class SupervisionWait {
public:
    SupervisionWait() : timerFd_(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC)) {}
    ~SupervisionWait()
    {
        if (timerFd_ >= 0)
            ::close(timerFd_);
    }
    SupervisionWait(const SupervisionWait&) = delete;
    SupervisionWait& operator=(const SupervisionWait&) = delete;

    void until(const HVK::DateTime& fileCheckDue, const std::optional<SteadyTime>& restartDue)
    {
        int timeout = -1;
        if (wakeUpFd < 0) {
            timeout = 1;  // nothing would wake the loop: it looks at the flags every millisecond
        } else if (!arm(fileCheckDue)) {
            timeout = millisecondsUntil(HVK::DateTime::diffInMilliseconds(HVK::DateTime(true), fileCheckDue) +
                                        std::chrono::milliseconds(1));
        }
        if (restartDue) {
            const int restartTimeout = millisecondsUntil(*restartDue - std::chrono::steady_clock::now());
            timeout = timeout < 0 ? restartTimeout : std::min(timeout, restartTimeout);
        }
        pollfd fds[] = {{wakeUpFd, POLLIN, 0}, {timerFd_, POLLIN, 0}};
        ::poll(fds, 2, timeout);
        drain(wakeUpFd);
        drain(timerFd_);
    }

private:
    bool arm(const HVK::DateTime& due) const
    {
        if (timerFd_ < 0)
            return false;
        const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
            due.toChronoTimePoint().time_since_epoch());
        const int64_t seconds = sinceEpoch.count() / 1000000000;
        if (static_cast<int64_t>(static_cast<time_t>(seconds)) != seconds)
            return false;  // beyond a 32-bit time_t: the poll time-out waits instead
        itimerspec timer{};
        timer.it_value.tv_sec = static_cast<time_t>(seconds);
        timer.it_value.tv_nsec = static_cast<long>(sinceEpoch.count() % 1000000000);
        return ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &timer, nullptr) == 0;
    }

    int timerFd_;
};

void supervise(RestartState& state, const ConfigFileStamp& watchedStamp, ReportedFailures& reported)
{
    SupervisionWait wait;
    HVK::DateTime lastFileCheckTime(true);
    std::optional<SteadyTime> restartDue;
    do {
        wait.until(lastFileCheckTime + std::chrono::seconds(10), restartDue);
        const HVK::DateTime now(true);
        if (HVK::DateTime::diffInSeconds(lastFileCheckTime, now) > 9) {
            lastFileCheckTime = now;
            checkFiles(state, watchedStamp, reported);
        }
        restartDue = checkRestartDue(state);
    } while (!state.restartFlag && !exitFlag);
}

// The pending upload a life takes, with its place in the count of accepted uploads and the
// configuration file as it was when the upload was accepted.
struct TakenUpload {
    std::string text;
    std::uint64_t number = 0;
    ConfigFileStamp fileStamp;
    HVK::rvx::UaServerConfig server;
};

TakenUpload copyUploadedConfiguration(RestartState& state)
{
    std::lock_guard<std::mutex> lock(state.restartStateMutex);
    return {state.newConfiguration, state.acceptedUploads, state.newConfigurationFileStamp,
            state.newConfigurationServer};
}

// The gateway's own save is no change of the file: an upload accepted before it is saved over the
// saved file as over the one it saw.
void rebasePendingUpload(RestartState& state, const ConfigFileStamp& beforeSave, const ConfigFileStamp& afterSave)
{
    std::lock_guard<std::mutex> lock(state.restartStateMutex);
    if (!state.newConfiguration.empty() && state.newConfigurationFileStamp == beforeSave)
        state.newConfigurationFileStamp = afterSave;
}

// An upload accepted since the life took its own (the server serves before the start is over)
// stays pending for the next life.
void dropUploadedConfiguration(RestartState& state, const TakenUpload& taken)
{
    std::lock_guard<std::mutex> lock(state.restartStateMutex);
    if (state.acceptedUploads == taken.number)
        state.newConfiguration.clear();
}

void logTimes()
{
    const HVK::DateTime now(true);
    logOnFileThenConsole("Local time {}, UTC time {}",
                         now.toString(true, true, ' ', '\0', HVK::DateTime::Precision::HundredNanoseconds),
                         now.toString(false, true, ' ', '\0', HVK::DateTime::Precision::HundredNanoseconds));
}

// The kernel's id of the calling thread; usable inside a signal handler.
size_t osThreadId()
{
    return static_cast<size_t>(::syscall(SYS_gettid));
}

// One line of the signal handler's output, built without allocating and written with a single
// write(2), so that lines of handlers running at once on several threads stay whole.
class SignalLine {
public:
    SignalLine& operator<<(const char* text)
    {
        while (*text != '\0' && length_ < sizeof(buffer_))
            buffer_[length_++] = *text++;
        return *this;
    }

    SignalLine& operator<<(size_t number)
    {
        char digits[20];
        size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        while (count > 0 && length_ < sizeof(buffer_))
            buffer_[length_++] = digits[--count];
        return *this;
    }

    void writeToStandardError() const
    {
        size_t written = 0;
        while (written < length_) {
            const ssize_t result = ::write(STDERR_FILENO, buffer_ + written, length_ - written);
            if (result <= 0)
                return;
            written += static_cast<size_t>(result);
        }
    }

private:
    char buffer_[256];
    size_t length_ = 0;
};

const char* nameOfSignal(int signal)
{
    switch (signal) {
    case SIGINT:
        return "interrupt (Ctrl+C)";
    case SIGILL:
        return "illegal instruction - invalid function image";
    case SIGABRT:
        return "abnormal termination triggered by abort call";
    case SIGFPE:
        return "floating point exception";
    case SIGSEGV:
        return "segment violation";
    case SIGTERM:
        return "Software termination signal from kill";
    default:
        return "";
    }
}

// An upload is answered "accepted" only when it runs as sent: the reader passes over none of its
// keys, and the port its life listens on (the environment's override counts) is not one another
// process listens on (the start would fail and the gateway go back to the file). The port the
// running server listens on itself is free for it.
std::string checkUploadRunsAsSent(const HVK::rvx::ServerConfig& parsed, const std::string& text, int servingPort)
{
    std::string result = HVK::rvx::ServerConfig::checkKeys(text);
    if (!result.empty())
        return result;
    const int port = portOfLife(parsed.uaConfig, text);
    if (port != servingPort && HVK::rvx::tcpPortHasListener(static_cast<std::uint16_t>(port))) {
        result = fmt::format("The server cannot listen on port {}{}: another process listens on it.", port,
                             port == parsed.uaConfig.portNumber ? "" : " (set by environment variable RVXUAS_PORT)");
    }
    return result;
}

}  // namespace

bool ConfigFileStamp::operator==(const ConfigFileStamp& other) const
{
    return known == other.known && device == other.device && inode == other.inode && size == other.size &&
           modifiedSeconds == other.modifiedSeconds && modifiedNanoseconds == other.modifiedNanoseconds &&
           linkTarget == other.linkTarget;
}

std::string readFileStamp(const std::string& fileName, ConfigFileStamp& stamp)
{
    struct stat file {};
    if (::stat(fileName.c_str(), &file) != 0) {
        return fmt::format("Failed to read the modification time of file {}, error: {}", fileName,
                           std::strerror(errno));
    }
    ConfigFileStamp read;
    read.known = true;
    read.device = static_cast<std::uint64_t>(file.st_dev);
    read.inode = static_cast<std::uint64_t>(file.st_ino);
    read.size = static_cast<std::int64_t>(file.st_size);
    read.modifiedSeconds = static_cast<std::int64_t>(file.st_mtim.tv_sec);
    read.modifiedNanoseconds = static_cast<std::int64_t>(file.st_mtim.tv_nsec);
    boost::system::error_code ec;
    read.linkTarget = boost::filesystem::read_symlink(fileName, ec).string();
    stamp = read;
    return {};
}

std::string readServerConfiguration(HVK::rvx::ServerConfig& sc, std::string& serverConfigurationString)
{
    // Every read parses into the same record without clearing it: a server member the file lacks
    // keeps the value an earlier read or override left, so an override is announced once and not
    // in every life. Only the devices must not pile up; they are dropped after each read.
    const std::string loadConfigResult = sc.loadFromFile(configFileName);
    if (!loadConfigResult.empty()) {
        std::cerr << fmt::format("Failed to load server configuration from file {}, error: [{}]", configFileName,
                                 loadConfigResult)
                  << std::endl;
        return loadConfigResult;
    }
    serverConfigurationString = sc.configurationJsonString;
    // A file is read leniently; what the reader passes over is named, so that the operator sees why
    // a value has no effect.
    for (const std::string& key : HVK::rvx::ServerConfig::keysReadAsAbsent(serverConfigurationString)) {
        logOn(fileLogger(), spdlog::level::warn,
              "Configuration file {}: {}; it is read as if the key were absent.", configFileName, key);
    }
    // The gateway parses the text into its own devices; the expanded copy here would only hold
    // memory for the whole life and grow with every read.
    std::vector<HVK::rvx::ModbusDeviceConfig>().swap(sc.modbusConfig.devices);
    return {};
}

void readEnvironmentVariables(HVK::rvx::UaServerConfig& uaConfig, std::string& serverConfigurationString)
{
    applyEnvironment(uaConfig, serverConfigurationString, true);
}

std::string applyNewConfiguration(RestartState& state, const std::string& newConfig_, int servingPort)
{
    HVK::rvx::ServerConfig tmpConfig;
    const std::string newConfig = newConfig_;
    std::string result;
    try {
        result = tmpConfig.Parse(newConfig);
        // A file may go on serving a part of its devices; an upload is served whole or refused.
        if (result.empty())
            result = tmpConfig.checkNodeIds();
        if (result.empty())
            result = checkUploadRunsAsSent(tmpConfig, newConfig, servingPort);
    } catch (const std::exception& e) {
        result = fmt::format("onConfigurationChange: failed to parse new configuration, error: {}.", e.what());
    }
    // Accepted means saved as well: what keeps the save from being made is known now.
    const std::string saveBlocker = result.empty() ? HVK::Utils::checkFileCanBeSaved(configFileName) : "";
    if (!saveBlocker.empty())
        result = fmt::format("The configuration cannot be saved: {}", saveBlocker);
    if (result.empty()) {
        ConfigFileStamp fileStamp;
        readFileStamp(configFileName, fileStamp);
        {
            std::lock_guard<std::mutex> lock(state.restartStateMutex);
            state.newConfiguration = newConfig;
            state.newConfigurationServer = tmpConfig.uaConfig;
            state.newConfigurationFileStamp = fileStamp;
            ++state.acceptedUploads;
        }
        logOnFileThenConsole("Server configuration changed, restarting...");
        state.restartFlag = true;
        wakeUpSupervision();
    } else {
        logOnFileThenConsole("New Server configuration is invalid, error: [{}].", result);
    }
    return result;
}

void scheduleRestart(RestartState& state, unsigned int delay)
{
    if (delay == 0)
        delay = 1000;
    else if (delay > 10000)
        delay = 10000;
    const SteadyTime due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
    {
        std::lock_guard<std::mutex> lock(state.restartStateMutex);
        state.restartTime = due;
    }
    state.restartCalledFlag = true;
    wakeUpSupervision();
}

void signal_handler(int signal)
{
    static std::atomic<int> signal_counter{0};
    const char* signalName = nameOfSignal(signal);
    const bool ctrlC = signal == SIGINT;
    const int count = ++signal_counter;
    const size_t currentThreadId = osThreadId();
    const bool exitNow = currentThreadId == mainThreadId && !ctrlC;

    SignalLine line;
    line << "Received signal " << static_cast<size_t>(signal);
    if (*signalName != '\0')
        line << " [" << signalName << "]";
    if (exitNow) {
        line << " in main thread, exiting immediately.\n";
    } else {
        line << " in thread " << currentThreadId
             << ", set exit flag. Main thread should terminate process gracefully.\n";
    }
    line.writeToStandardError();
    exitFlag = true;
    wakeUpSupervision();
    if (exitNow)
        ::_exit(1);
    if (count > 2) {
        for (int counter = 0; counter < 30; ++counter) {
            const timespec wait{0, 100 * 1000 * 1000};
            ::nanosleep(&wait, nullptr);
        }
        (SignalLine() << "Main thread did not terminate process within expected time, exiting now.\n")
            .writeToStandardError();
        ::_exit(1);
    }
}

namespace {

// A save of the configuration cut short by a kill leaves its unfinished file beside the file; each
// would stay for good.
void removeUnfinishedConfigurationSaves()
{
    const std::string folder = boost::filesystem::path(configFileName).parent_path().string();
    for (const std::string& path : HVK::Utils::removeUnfinishedSaves(folder))
        logOnFileThenConsole("Removed {}, left unfinished by a save that was cut short.", path);
}

UA_StatusCode startServer(HVK::rvx::ModbusOpcUaServer& server)
{
    logOn(spdlog::get("console"), spdlog::level::critical, "UA Server: starting ...");
    const UA_StatusCode startResult = server.Start();
    if (startResult != UA_STATUSCODE_GOOD) {
        logOnConsoleThenFile(spdlog::level::err, "Failed to start the server, error code = {}", startResult);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        return startResult;
    }
    logOnConsoleThenFile(spdlog::level::critical, "UaServer: successfully started");
    return startResult;
}

// A life that starts from the file. Its stamp is taken before it is read, so that a change made
// while it is read shows at the next check; a missing file is stamped once the default one is
// written in its place.
bool loadConfigurationFile(HVK::rvx::ServerConfig& sc, std::string& serverConfigurationString,
                           ConfigFileStamp& watchedStamp, ReportedFailures& reported)
{
    ConfigFileStamp stamp;
    const bool stamped = readFileStamp(configFileName, stamp).empty();
    if (!readServerConfiguration(sc, serverConfigurationString).empty())
        return false;
    if (!stamped)
        readConfigFileStamp(stamp, reported);
    watchedStamp = stamp;
    return true;
}

bool fileHolds(HVK::rvx::ServerConfig& sc, const std::string& text)
{
    std::string content;
    return sc.loadConfigStringFromFile(configFileName, content).empty() && content == text;
}

// After a successful start from an uploaded text the file takes that text, so the next life that
// reads the file starts from it, and the save itself is no change to restart for. A file changed
// by hand since the upload was accepted is not overwritten: the hand edit wins at the next check.
// Returns the upload when its save failed: it stays in effect until the file changes.
std::optional<TakenUpload> saveUploadedConfiguration(HVK::rvx::ServerConfig& sc, const TakenUpload& upload,
                                                     ConfigFileStamp& watchedStamp, RestartState& state)
{
    ConfigFileStamp beforeSave;
    readFileStamp(configFileName, beforeSave);
    if (beforeSave != upload.fileStamp) {
        logOnFileThenConsole("The uploaded configuration was not saved: file {} changed after the upload was "
                             "accepted.",
                             configFileName);
        watchedStamp = upload.fileStamp;
        return std::nullopt;
    }
    sc.configurationJsonString = upload.text;
    const std::string saveResult = sc.saveToFile(configFileName);
    if (!saveResult.empty()) {
        logOnConsoleThenFile(spdlog::level::err, "Failed to save the uploaded configuration: {}", saveResult);
        watchedStamp = beforeSave;
        return upload;
    }
    ConfigFileStamp afterSave;
    readFileStamp(configFileName, afterSave);
    // A hand edit between the save and its stamp must not pass for the save.
    watchedStamp = fileHolds(sc, upload.text) ? afterSave : beforeSave;
    rebasePendingUpload(state, beforeSave, afterSave);
    return std::nullopt;
}

// The upload a life starts from: one accepted since the last life took one, or else one whose save
// failed, as long as the file is as it was then.
TakenUpload takeUpload(RestartState& state, std::optional<TakenUpload>& unsaved)
{
    TakenUpload taken = copyUploadedConfiguration(state);
    if (taken.text.empty() && unsaved) {
        ConfigFileStamp current;
        if (readFileStamp(configFileName, current).empty() && current == unsaved->fileStamp)
            taken = *unsaved;
    }
    unsaved.reset();
    return taken;
}

}  // namespace

int main(int, char**)
{
    const std::string versionString = "1.0.1." RVX_BUILD_NUMBER_STRING;
    std::cout << "Modbus OPC UA Server " << versionString << std::endl;

    HVK::rvx::ServerConfig sc;
    std::string serverConfigurationString;
    RestartState restartState;
    ConfigFileStamp watchedStamp;
    std::optional<TakenUpload> unsavedUpload;
    ReportedFailures reportedFailures;

    if (!readServerConfiguration(sc, serverConfigurationString).empty())
        return -1;
    initLogger("./data/logs/rvx-log.txt", spdlog::level::trace, 4194304, 10);
    removeUnfinishedConfigurationSaves();
    mainThreadId = osThreadId();
    wakeUpFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    for (int signal : {SIGINT, SIGILL, SIGFPE, SIGSEGV, SIGTERM, SIGABRT})
        std::signal(signal, signal_handler);

    auto server = std::make_shared<HVK::rvx::ModbusOpcUaServer>();
    spdlog::critical("Hallvik Modbus OPC UA Server, version {}.", versionString);
    logTimes();
    server->onConfigurationChange = [&restartState, gateway = server.get()](const std::string& newConfig) {
        return applyNewConfiguration(restartState, newConfig, gateway->config.portNumber);
    };
    server->onRestartMethodCalled = [&restartState](unsigned int delay) { scheduleRestart(restartState, delay); };

    for (;;) {
        logOn(spdlog::get("console"), spdlog::level::critical, "UA Server: initializing ...");
        const TakenUpload uploaded = takeUpload(restartState, unsavedUpload);
        if (!uploaded.text.empty()) {
            // The operator's environment holds for an uploaded text as for the file, in memory only:
            // the save and a download keep the text as it was sent.
            HVK::rvx::UaServerConfig uploadedServer = uploaded.server;
            std::string runningText = uploaded.text;
            readEnvironmentVariables(uploadedServer, runningText);
            server->Init(std::move(runningText), uploaded.text);
        } else {
            if (!loadConfigurationFile(sc, serverConfigurationString, watchedStamp, reportedFailures))
                return -1;
            readEnvironmentVariables(sc.uaConfig, serverConfigurationString);
            server->Init(serverConfigurationString, sc.configurationJsonString);
        }

        const UA_StatusCode startResult = startServer(*server);
        dropUploadedConfiguration(restartState, uploaded);
        if (startResult != UA_STATUSCODE_GOOD) {
            // Starts that keep failing still end on the exit marker, as a running life does.
            takeMarkers(restartState, reportedFailures);
        } else {
            if (!uploaded.text.empty())
                unsavedUpload = saveUploadedConfiguration(sc, uploaded, watchedStamp, restartState);
            supervise(restartState, watchedStamp, reportedFailures);
            // A restart through the Restart method keeps to its due time.
            if (!restartState.restartCalledFlag)
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            restartState.restartCalledFlag = false;
        }
        server->Shutdown();
        restartState.restartFlag = false;
        logOnConsoleThenFile(spdlog::level::critical, "UaServer: stopped");
        if (exitFlag)
            return 0;
    }
}
