// The executable's loggers (initLogger): the console and the rotating log file, their line
// pattern, levels and rotation, each set up in a child process of its own.

#include "TempFolder.h"
#include "TextLines.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <regex>
#include <sstream>

void initLogger(const std::string& logFileName, spdlog::level::level_enum log_level, size_t maxFileSize,
                size_t maxfileNumber);

namespace fs = boost::filesystem;

// initLogger works once per process, so every test calls it only inside a death-test child,
// forked ("fast" style) so that it shares the test's working folder. The test process itself
// never sets the loggers up, so each child starts from a process without them.

namespace {

// Relative on purpose: each test runs inside its own TempFolder, so the path resolves there. The
// failure test also expects this exact spelling in its error message.
const char* const logFile = "./data/logs/rvx-log.txt";

// Ends the child after its loggers have written everything out.
[[noreturn]] void endChild()
{
    // Flushes and drops every registered logger. Without it, the error line, which stays buffered
    // until a critical line arrives, could be lost when the child ends.
    spdlog::shutdown();
    // Standard output may have been redirected to console.txt. Its stdio buffer is flushed by hand
    // because _Exit skips the normal stdio cleanup at exit.
    std::fflush(stdout);
    // _Exit runs no atexit handlers and no static destructors, so the forked child never runs the
    // test process's own teardown. Code 0 is what every EXPECT_EXIT here checks.
    std::_Exit(0);
}

// Group 1 is the stamp without its milliseconds, group 2 the lowercase level name, group 3 the
// message. The bracketed number between them is only required to be digits.
const std::regex linePattern(R"(\[(\d\d/\d\d/\d\d \d\d:\d\d:\d\d)\.\d{3}\] \[\d+\] \[([a-z]+)\] (.*))");

struct LogLine {
    std::time_t time = 0;  // the line's local date and time read as if it were UTC
    std::string level;
    std::string message;
};

// On a mismatch the test is marked failed but goes on; the empty LogLine then fails the callers'
// field checks rather than crashing them.
LogLine parseLine(const std::string& line)
{
    std::smatch match;
    if (!std::regex_match(line, match, linePattern)) {
        ADD_FAILURE() << "not in the log pattern: " << line;
        return {};
    }
    std::tm brokenDown{};
    std::istringstream in(match[1].str());
    in >> std::get_time(&brokenDown, "%m/%d/%y %H:%M:%S");
    // timegm treats the local fields as UTC. Under the child's five-hour zone the value is the
    // true instant plus 18000 seconds, which the first test checks.
    return {timegm(&brokenDown), match[2].str(), match[3].str()};
}

class InitLogger : public testing::Test {
protected:
    // The fast style forks without re-executing the binary, so the child keeps the parent's
    // working folder, the TempFolder. The flag is global, so it is set before each test.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    // Constructed before each test body runs, so ./data/logs is absent unless the test makes it.
    TempFolder temp;
};

}  // namespace

TEST_F(InitLogger, SetsUpFileAndConsoleLoggers)
{
    const std::time_t start = std::time(nullptr);
    EXPECT_EXIT(
        {
            setenv("TZ", "XXX-5", 1);  // five hours east of UTC, to see that local time is used
            tzset();
            if (std::freopen("console.txt", "w", stdout) == nullptr)
                std::_Exit(2);
            initLogger(logFile, spdlog::level::trace, 4194304, 10);
            spdlog::error("buffered error");
            fs::copy_file(logFile, "before-critical.txt");
            spdlog::get("rvx")->critical("UaServer: stopped");
            fs::copy_file(logFile, "after-critical.txt");

            initLogger("./other/second.txt", spdlog::level::off, 1, 1);
            spdlog::trace("trace after the second call");
            const auto console = spdlog::get("console");
            console->warn("hidden warning");
            console->error("shown error");
            console->critical("shown critical");
            endChild();
        },
        testing::ExitedWithCode(0), "");
    const std::time_t end = std::time(nullptr);

    // The error alone stays in the buffer, so the copy taken before the critical line is empty.
    // The copy taken after it holds both lines.
    EXPECT_EQ(readTestFile("before-critical.txt"), "") << "an error alone is not flushed";
    EXPECT_EQ(linesOf(readTestFile("after-critical.txt")).size(), 2u) << "a critical message flushes";

    const std::vector<std::string> lines = linesOf(readTestFile(logFile));
    // The third line is the trace written after the second initLogger call. It lands in the same
    // file at trace level, so the second call changed neither path nor level.
    ASSERT_EQ(lines.size(), 3u) << readTestFile(logFile);
    const std::pair<const char*, const char*> expected[] = {
        {"error", "buffered error"},
        {"critical", "UaServer: stopped"},
        {"trace", "trace after the second call"},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const LogLine line = parseLine(lines[i]);
        EXPECT_EQ(line.level, expected[i].first);
        EXPECT_EQ(line.message, expected[i].second);
        // Stamps have whole seconds, as do start and end. A local stamp must fall in [start +
        // 18000, end + 18000]; a stamp written in UTC would miss the lower bound by five hours.
        EXPECT_GE(line.time, start + 5 * 3600) << lines[i];
        EXPECT_LE(line.time, end + 5 * 3600) << lines[i];
    }
    EXPECT_FALSE(fs::exists("other")) << "the second call does nothing";

    const std::string console = readTestFile("console.txt");
    const std::vector<std::string> consoleLines = linesOf(console);
    // Only the error and the critical line reach the console, and the warning is dropped. So the
    // console's level sits above warn and at or below error, whatever level initLogger was given.
    ASSERT_EQ(consoleLines.size(), 2u) << console;
    EXPECT_EQ(parseLine(consoleLines[0]).message, "shown error");
    EXPECT_EQ(parseLine(consoleLines[1]).level, "critical");
    EXPECT_EQ(console.find('\x1b'), std::string::npos) << "no colours when standard output is no terminal";
}

TEST_F(InitLogger, AppendsToTheExistingFile)
{
    fs::create_directories("data/logs");
    // Existing content must survive: the test expects the new line to be appended after it, not
    // truncated and not rotated into rvx-log.1.txt.
    writeTestFile(logFile, "line of the previous run\n");
    EXPECT_EXIT(
        {
            initLogger(logFile, spdlog::level::trace, 4194304, 10);
            spdlog::critical("started again");
            endChild();
        },
        testing::ExitedWithCode(0), "");
    const std::vector<std::string> lines = linesOf(readTestFile(logFile));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "line of the previous run");
    EXPECT_EQ(parseLine(lines[1]).message, "started again");
    EXPECT_FALSE(fs::exists("data/logs/rvx-log.1.txt"));
}

TEST_F(InitLogger, RotatesBySizeKeepingTheGivenNumberOfFiles)
{
    // Each line is over 50 bytes (stamp 24, bracketed number at least 4, "[info] " 7, message 18,
    // newline). So 100 lines exceed 5000 bytes, more than three files of 1000 bytes can hold, and
    // old lines must be discarded.
    EXPECT_EXIT(
        {
            initLogger(logFile, spdlog::level::trace, 1000, 2);
            for (int i = 0; i < 100; ++i)
                spdlog::info("message number {:03}", i);
            endChild();
        },
        testing::ExitedWithCode(0), "");
    // A file count of 2 means the current file plus two rotated ones, .1 and .2. No file may
    // exceed the 1000-byte limit, and a .3 must never appear.
    for (const char* name : {"rvx-log.txt", "rvx-log.1.txt", "rvx-log.2.txt"}) {
        const fs::path file = fs::path("data/logs") / name;
        ASSERT_TRUE(fs::exists(file)) << name;
        EXPECT_GT(fs::file_size(file), 0u) << name;
        EXPECT_LE(fs::file_size(file), 1000u) << name;
    }
    EXPECT_FALSE(fs::exists("data/logs/rvx-log.3.txt"));
    const std::vector<std::string> newest = linesOf(readTestFile(logFile));
    ASSERT_FALSE(newest.empty());
    // The last message logged must be at the end of the unnumbered file, so rotation renames older
    // files away from it.
    EXPECT_EQ(parseLine(newest.back()).message, "message number 099");
}

TEST_F(InitLogger, EndsTheProcessWhenTheLogFileCannotBeOpened)
{
    struct Case {
        const char* obstacle;
        void (*makeObstacle)();
    } cases[] = {
        {"./data/logs is a file", [] {
             fs::create_directories("data");
             writeTestFile("data/logs", "");
         }},
        {"./data is a file", [] { writeTestFile("data", ""); }},
        {"the log file is a folder", [] { fs::create_directories(logFile); }},
    };
    for (const auto& c : cases) {
        // Each case gets its own TempFolder, so its obstacle is built without the earlier cases'
        // obstacles in the way.
        TempFolder own;
        c.makeObstacle();
        // The second argument is a regular expression, so its dots are escaped. It ends after the
        // colon, so any error text may follow; a failed open must end the process with code 1.
        EXPECT_EXIT(initLogger(logFile, spdlog::level::trace, 4194304, 10), testing::ExitedWithCode(1),
                    "Failed to open log file \\./data/logs/rvx-log\\.txt: ")
            << c.obstacle;
    }
}
