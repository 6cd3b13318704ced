#pragma once

// The time one OPC UA request may spend on device work, and the devices that failed during it:
// the rest of a request that would hold the server too long is answered without asking a device.

#include <open62541/types.h>

#include <chrono>

namespace HVK {
namespace rvx {

// The stack answers every request on one thread, one after the other, and a data-source read or
// write does not say which request it serves. The thread that processes what a peer sent marks
// it with a `Processing` object, and every answer it sends ends one request, so the device work
// between two answers belongs to one request. Device work outside a peer's message (a
// subscription's sampling, a call from another thread) has no request and no budget.
class RequestBudget {
public:
    using Clock = std::chrono::steady_clock;

    // What the device work of one request may take in all. Once spent, its remaining items are
    // answered BadTimeout without asking a device.
    static constexpr std::chrono::milliseconds deviceTime{3000};

    // While it lives, the calling thread processes what one peer sent.
    class Processing {
    public:
        Processing();
        ~Processing();
        Processing(const Processing&) = delete;
        Processing& operator=(const Processing&) = delete;
    };

    // The calling thread sent an answer: the device work that follows belongs to the next request.
    static void answered();

    // Whether an item of `device` may be asked of it within the calling thread's request: Good,
    // or the status to answer the item with instead.
    static UA_StatusCode admit(const void* device);

    // The item's device work took `took` and ended with `outcome`. A device that did not answer
    // (BadCommunicationError) is not asked again within the request: each further try would cost
    // its whole time-out again.
    static void spent(const void* device, Clock::duration took, UA_StatusCode outcome);
};

}  // namespace rvx
}  // namespace HVK
