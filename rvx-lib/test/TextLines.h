#pragma once

// Splits a captured output or a file's text into lines for tests to compare.

#include <sstream>
#include <string>
#include <vector>

// The lines of a text without their line ends; a last line without one still counts.
inline std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}
