#pragma once

// Timing of repeated operations and the table the benchmark prints.

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace rvxbench {

struct Timing {
    double medianUs = 0;
    double p99Us = 0;
    double perSecond = 0;
};

// Runs `operation` `iterations` times after a tenth as many unmeasured runs; `operation` answers
// false when it failed, which ends the measurement with an error naming `what`.
template <typename Operation>
Timing timeOperation(const std::string& what, int iterations, Operation operation)
{
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < iterations / 10; ++i) {
        if (!operation()) {
            throw std::runtime_error(what + " failed");
        }
    }
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(iterations));
    const auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) {
        const auto before = Clock::now();
        if (!operation()) {
            throw std::runtime_error(what + " failed");
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    const double totalSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(samples.begin(), samples.end());
    Timing timing;
    timing.medianUs = samples[samples.size() / 2];
    timing.p99Us = samples[samples.size() * 99 / 100];
    timing.perSecond = iterations / totalSeconds;
    return timing;
}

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
    void add(Row row) { rows.push_back(std::move(row)); }
    // A measurement that could not be made; listed under the table.
    void failed(const std::string& why) { failures.push_back(why); }
    bool complete() const { return failures.empty(); }
    void print() const;

private:
    std::vector<Row> rows;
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
