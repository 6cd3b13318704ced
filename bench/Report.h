#pragma once

// Timing of repeated operations and the table the benchmark prints.

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace rvxbench {

struct Timing {
    double medianUs = 0;
    double p99Us = 0;
    double perSecond = 0;
    // CPU time of the measuring thread per operation.
    double cpuUs = 0;
};

// Latencies of one kind of operation, gathered in blocks so that blocks of different kinds can
// take turns and share whatever else the machine is doing.
class Samples {
public:
    // Runs `operation` `iterations` times after a tenth as many unmeasured runs; `operation` answers
    // false when it failed, which ends the measurement with an error naming `what`.
    template <typename Operation>
    void run(const std::string& what, int iterations, Operation operation)
    {
        for (int i = 0; i < iterations / 10; ++i)
            check(what, operation());
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = threadCpuSeconds();
        for (int i = 0; i < iterations; ++i) {
            const auto before = std::chrono::steady_clock::now();
            check(what, operation());
            microseconds.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count());
        }
        cpuSeconds += threadCpuSeconds() - cpuStart;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    bool empty() const { return microseconds.empty(); }
    Timing timing() const;

private:
    static void check(const std::string& what, bool succeeded)
    {
        if (!succeeded)
            throw std::runtime_error(what + " failed");
    }
    static double threadCpuSeconds();

    std::vector<double> microseconds;
    double seconds = 0;
    double cpuSeconds = 0;
};

// One line of the table. A row with only `figure` is a heading.
struct Row {
    std::string figure;
    std::string measured;
    std::string limit;
    std::string ratio;
    std::string target;
};

class Report {
public:
    void heading(const std::string& text) { rows.push_back({text, "", "", "", ""}); }
    // A line under the table.
    void note(const std::string& text) { notes.push_back(text); }
    void add(Row row) { rows.push_back(std::move(row)); }
    // A measurement that could not be made; listed under the table.
    void failed(const std::string& why) { failures.push_back(why); }
    bool complete() const { return failures.empty(); }
    void print() const;

private:
    std::vector<Row> rows;
    std::vector<std::string> notes;
    std::vector<std::string> failures;
};

std::string formatMicroseconds(double us);
std::string formatTiming(const Timing& timing);
std::string formatMegabytes(long kib);
std::string formatSeconds(double seconds);
std::string formatRatio(double ratio);
// "<= 1.3 ok" or "<= 1.3 MISSED".
std::string verdict(double ratio, double bound);

}  // namespace rvxbench
