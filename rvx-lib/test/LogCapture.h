#pragma once

// Keeps what the code under test logs: the loggers "rvx" and "console" and the default logger,
// each apart, for as long as the object lives; safe to read while other threads log.

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Where the default logger's lines go: to "rvx", as in the program, or to a logger of their own,
// `LogCapture::defaultLogger`, for tests that check what is logged on which logger.
enum class DefaultLogger { IsRvx, Apart };

class LogCapture {
public:
    static constexpr const char* defaultLogger = "";

    // Each line is formatted with the spdlog `pattern` (by default the message alone); every level
    // is kept.
    explicit LogCapture(const std::string& pattern = "%v", DefaultLogger defaultLogs = DefaultLogger::IsRvx)
        : sink(std::make_shared<Sink>()), previousDefault(spdlog::default_logger())
    {
        sink->set_pattern(pattern);
        for (const char* name : {"rvx", "console"})
            spdlog::register_logger(makeLogger(name));
        spdlog::set_default_logger(defaultLogs == DefaultLogger::IsRvx ? spdlog::get("rvx")
                                                                       : makeLogger(defaultLogger));
    }
    ~LogCapture()
    {
        spdlog::set_default_logger(previousDefault);
        spdlog::drop("rvx");
        spdlog::drop("console");
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines logged on `logger`, each formatted and ended.
    std::string text(const std::string& logger = "rvx") const { return sink->text(logger); }
    // Messages logged on `logger` that contain `text`.
    int count(const std::string& logger, const std::string& text) const { return sink->count(logger, text); }
    void clear() { sink->clear(); }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::string text(const std::string& logger)
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::string lines;
            for (const Line& line : logged) {
                if (line.logger == logger)
                    lines += line.formatted;
            }
            return lines;
        }
        int count(const std::string& logger, const std::string& text)
        {
            std::lock_guard<std::mutex> lock(mutex_);
            int n = 0;
            for (const Line& line : logged)
                n += line.logger == logger && line.message.find(text) != std::string::npos ? 1 : 0;
            return n;
        }
        void clear()
        {
            std::lock_guard<std::mutex> lock(mutex_);
            logged.clear();
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override
        {
            spdlog::memory_buf_t formatted;
            formatter_->format(msg, formatted);
            logged.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()),
                              std::string(msg.payload.data(), msg.payload.size()),
                              std::string(formatted.data(), formatted.size())});
        }
        void flush_() override {}

    private:
        struct Line {
            std::string logger;
            std::string message;
            std::string formatted;
        };
        std::vector<Line> logged;
    };

    std::shared_ptr<spdlog::logger> makeLogger(const std::string& name) const
    {
        auto logger = std::make_shared<spdlog::logger>(name, sink);
        logger->set_level(spdlog::level::trace);
        return logger;
    }

    std::shared_ptr<Sink> sink;
    std::shared_ptr<spdlog::logger> previousDefault;
};
