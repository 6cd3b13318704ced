// The benchmark's timings and the table it prints: columns, units and the verdict of a ratio
// against its bound.

#include "Report.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

namespace rvxbench {
namespace {

// Characters as the terminal shows them: UTF-8 continuation bytes take no column.
size_t columns(const std::string& text)
{
    // Turns latencies into summary figures and lays out the benchmark's table. Samples collects
    // one duration per operation and adds the wall and thread CPU time of every run; timing sorts
    // a copy to take the median, the 99th percentile, the rate and the CPU time per operation.
    // Report keeps rows, notes and failures, and print pads each column to its widest non-heading
    // cell, counted in terminal columns so that the two-byte "µ" of microsecond figures does not
    // push later columns out of line. The format functions make the cell texts.
    return static_cast<size_t>(std::count_if(text.begin(), text.end(),
                                             [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string padded(const std::string& text, size_t width)
{
    // Pads to `width` columns and never truncates, e.g. "1.0 µs" is 7 bytes but 6 columns, so a
    // width of 10 adds 4 spaces.
    return text + std::string(width > columns(text) ? width - columns(text) : 0, ' ');
}

}  // namespace

Timing Samples::timing() const
{
    std::vector<double> sorted = microseconds;
    std::sort(sorted.begin(), sorted.end());
    Timing timing;
    if (!sorted.empty()) {
        // Upper median: with 5 samples index 2, with 4 samples index 2 as well.
        timing.medianUs = sorted[sorted.size() / 2];
        // Index size * 99 / 100 in integer steps, e.g. 200 samples give index 198; with fewer than
        // 100 samples it falls on the last one or the one before.
        timing.p99Us = sorted[sorted.size() * 99 / 100];
        // `seconds` spans whole runs including the loop's own timing, so the rate includes that
        // overhead; it is only computed when samples exist.
        timing.perSecond = static_cast<double>(sorted.size()) / seconds;
        // Thread CPU divided over the operations, e.g. 0.02 s for 1000 operations gives 20 µs.
        timing.cpuUs = cpuSeconds * 1e6 / static_cast<double>(sorted.size());
    }
    return timing;
}

double Samples::threadCpuSeconds()
{
    timespec now{};
    // CPU time of the calling thread only, so the measured operation must run on the thread that
    // calls Samples::run.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void Report::print() const
{
    const Row titles{"Figure", "Measured", "Limit", "Ratio", "Target"};
    // Headings are rows with empty measured and limit cells; they are left out of the widths and
    // printed on their own line.
    const auto isHeading = [](const Row& row) { return row.measured.empty() && row.limit.empty(); };
    std::array<size_t, 4> widths{columns(titles.figure), columns(titles.measured), columns(titles.limit),
                                 columns(titles.ratio)};
    for (const Row& row : rows) {
        if (!isHeading(row)) {
            widths = {std::max(widths[0], columns(row.figure)), std::max(widths[1], columns(row.measured)),
                      std::max(widths[2], columns(row.limit)), std::max(widths[3], columns(row.ratio))};
        }
    }
    const auto printRow = [&](const Row& row) {
        const std::string line = padded(row.figure, widths[0] + 2) + padded(row.measured, widths[1] + 2) +
                                 padded(row.limit, widths[2] + 2) + padded(row.ratio, widths[3] + 2) + row.target;
        std::printf("%s\n", line.substr(0, line.find_last_not_of(' ') + 1).c_str());
    };
    printRow(titles);
    for (const Row& row : rows) {
        if (isHeading(row)) {
            std::printf("\n%s\n", row.figure.c_str());
        } else {
            printRow(row);
        }
    }
    if (!notes.empty())
        std::printf("\n");
    for (const std::string& note : notes)
        std::printf("%s\n", note.c_str());
    for (const std::string& failure : failures)
        std::printf("\nNot measured: %s\n", failure.c_str());
    std::fflush(stdout);
}

std::string formatMicroseconds(double us)
{
    // 12345 µs gives "12.3 ms", 950 µs gives "950.0 µs".
    return us >= 10000 ? fmt::format("{:.1f} ms", us / 1000) : fmt::format("{:.1f} µs", us);
}

std::string formatTiming(const Timing& timing)
{
    return fmt::format("{} (p99 {}, {:.0f}/s)", formatMicroseconds(timing.medianUs),
                       formatMicroseconds(timing.p99Us), timing.perSecond);
}

std::string formatMegabytes(long kib) { return fmt::format("{:.1f} MB", kib / 1024.0); }

std::string formatSeconds(double seconds)
{
    if (seconds >= 1)
        return fmt::format("{:.2f} s", seconds);
    // 1.234 s gives "1.23 s", 0.05 s gives "50 ms", 0.005 s gives "5.0 ms".
    return seconds >= 0.01 ? fmt::format("{:.0f} ms", seconds * 1000) : fmt::format("{:.1f} ms", seconds * 1000);
}

std::string formatRatio(double ratio) { return fmt::format("{:.2f}", ratio); }

std::string verdict(double ratio, double bound)
{
    // A ratio equal to the bound passes, e.g. (1.3, 1.3) gives "<= 1.3 ok".
    return fmt::format("<= {:.1f} {}", bound, ratio <= bound ? "ok" : "MISSED");
}

}  // namespace rvxbench
