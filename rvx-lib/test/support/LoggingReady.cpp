// The code under test logs from its own threads through spdlog's registry, which spdlog makes on
// first use. The program makes it at start-up, before any thread; the tests make it here, before
// main, so that no test has its first use race between two threads.
#include <spdlog/spdlog.h>

namespace {

[[maybe_unused]] const bool registryReady = spdlog::default_logger_raw() != nullptr;

}  // namespace
