// The device-time budget of one OPC UA request, kept per thread for the request that thread
// processes.

#include "rvx/RequestBudget.h"

#include <algorithm>
#include <vector>

namespace HVK {
namespace rvx {

namespace {

struct CurrentRequest {
    bool processing = false;
    RequestBudget::Clock::duration spent{};
    // The few devices that failed within the request.
    std::vector<const void*> failedDevices;

    void restart()
    {
        spent = {};
        failedDevices.clear();
    }
};

thread_local CurrentRequest current;

}  // namespace

RequestBudget::Processing::Processing()
{
    current.processing = true;
    current.restart();
}

RequestBudget::Processing::~Processing()
{
    current.processing = false;
    current.restart();
}

void RequestBudget::answered()
{
    current.restart();
}

UA_StatusCode RequestBudget::admit(const void* device)
{
    if (!current.processing)
        return UA_STATUSCODE_GOOD;
    if (std::find(current.failedDevices.begin(), current.failedDevices.end(), device) != current.failedDevices.end())
        return UA_STATUSCODE_BADCOMMUNICATIONERROR;
    return current.spent < deviceTime ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADTIMEOUT;
}

void RequestBudget::spent(const void* device, Clock::duration took, UA_StatusCode outcome)
{
    if (!current.processing)
        return;
    current.spent += took;
    if (outcome == UA_STATUSCODE_BADCOMMUNICATIONERROR)
        current.failedDevices.push_back(device);
}

}  // namespace rvx
}  // namespace HVK
