#pragma once

#include <fmt/format.h>

#include <string>

// fmt's own message for a format it rejects when given a number, whatever its version calls it
// (fmt 9 and 10 word the same fault differently); empty when the format is accepted.
inline std::string fmtRejection(const std::string& format)
{
    try {
        const std::string accepted = fmt::format(fmt::runtime(format), 0);
    } catch (const fmt::format_error& e) {
        return e.what();
    }
    return {};
}
