#include "rvx/open62541-Server.h"

namespace HVK {
namespace rvx {

namespace {

const std::string pkiRootFolder = "./data/pki";

}  // namespace

// Server life cycle, poll thread and log bridge.

// Server configuration, endpoints and URLs.

// Client certificate verification.

// Certificate store and application instance certificate.

// File, folder and text helpers.

}  // namespace rvx
}  // namespace HVK
