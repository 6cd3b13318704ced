#pragma once

// The system clock of one gateway process stepped back or ahead through the preloaded library
// that RVX_CLOCK_STEP_SHIM names; the machine's clock stays as it is.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

namespace rvxtest {

class SteppedClock {
public:
    SteppedClock()
    {
        char name[] = "/tmp/rvx-clock-step-XXXXXX";
        fd_ = ::mkstemp(name);
        name_ = name;
        stepBack(std::chrono::seconds(0));
    }
    ~SteppedClock()
    {
        ::close(fd_);
        ::unlink(name_.c_str());
    }
    SteppedClock(const SteppedClock&) = delete;
    SteppedClock& operator=(const SteppedClock&) = delete;

    // To be given to the gateway's process.
    std::map<std::string, std::string> environment() const
    {
        return {{"LD_PRELOAD", RVX_CLOCK_STEP_SHIM}, {"RVX_TEST_CLOCK_STEP_FILE", name_}};
    }

    // A negative step puts the clock ahead.
    void stepBack(std::chrono::seconds step) const
    {
        const int64_t value = step.count();
        ASSERT_EQ(::pwrite(fd_, &value, sizeof value, 0), static_cast<ssize_t>(sizeof value));
    }

private:
    int fd_ = -1;
    std::string name_;
};

}  // namespace rvxtest
