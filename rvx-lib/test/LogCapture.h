#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

// Registers the logger "rvx" for as long as the object lives and keeps what is logged on it, one
// message per line without the time and level prefix.
class RvxLogCapture {
public:
    RvxLogCapture()
        : logger(std::make_shared<spdlog::logger>("rvx", std::make_shared<spdlog::sinks::ostream_sink_mt>(stream)))
    {
        logger->set_pattern("%v");
        spdlog::register_logger(logger);
    }

    ~RvxLogCapture() { spdlog::drop("rvx"); }

    RvxLogCapture(const RvxLogCapture&) = delete;
    RvxLogCapture& operator=(const RvxLogCapture&) = delete;

    std::string text() const { return stream.str(); }
    void clear() { stream.str(""); }

private:
    std::ostringstream stream;
    std::shared_ptr<spdlog::logger> logger;
};
