#pragma once

// What the fuzz targets share: a broken property aborts like a crash, and the input as a text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A broken property is reported like a crash, so the fuzzer keeps the input that broke it.
inline void fuzzCheck(bool holds, const char* property)
{
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}

inline std::string fuzzText(const std::uint8_t* data, std::size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}
