#pragma once

// Waiting for a condition in a test: polled every 20 ms, so that a test waits for the event it needs
// and not for a fixed time.

#include <chrono>
#include <functional>
#include <thread>

// Waits until `condition` holds, at most `timeout`; false when it never did.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration timeout = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
