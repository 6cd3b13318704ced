#include "build-number.h"

#include <boost/filesystem.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

int main()
{
    std::printf("Modbus OPC UA Server 1.0.1.%d\n", RVX_BUILD_NUMBER);
    return 0;
}
