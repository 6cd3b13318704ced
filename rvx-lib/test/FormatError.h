#pragma once

// What the installed fmt says of a format it rejects, for tests whose expected texts depend on
// the fmt version.

#include <fmt/format.h>

#include <string>

// fmt's own message for a format it rejects when given a number (an int unless said otherwise),
// whatever its version calls it (fmt 9 and 10 word the same fault differently); empty when the
// format is accepted.
template <typename T = int>
std::string fmtRejection(const std::string& format, T number = 0)
{
    try {
        const std::string accepted = fmt::format(fmt::runtime(format), number);
    } catch (const fmt::format_error& e) {
        return e.what();
    }
    return {};
}

// Whether the installed fmt takes "}" for a fill: fmt 9 does when an alignment follows; fmt 10 ends
// the field there, and then refuses the lone "}" that closed it.
inline bool fmtTakesClosingBraceFill()
{
    return fmtRejection("{:}>2}").empty();
}
