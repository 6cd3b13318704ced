#pragma once

// The bare open62541 server that the benchmark measures beside the gateway, and its node ids.

#include <string>

namespace rvxbench {

// Node ids of the bare server, all string ids in namespace 1: one in-memory UInt16 variable, 100
// more numbered 0 to 99, and the data-source variables.
std::string plainVariableId();
std::string plainVariableId(int number);
// The data-source variables, 0 to nodes - 1, carry the ids the gateway gives the holding registers
// of unit 1 at those offsets.
std::string holdingRegisterId(int offset);

// Runs the bare open62541 server (default configuration, security None) on `port` with the
// in-memory variables and `nodes` data-source variables until SIGINT or SIGTERM. Prints the time
// it took to add the data-source variables as "node-building-us <microseconds>".
int runBareServer(int port, int nodes);

}  // namespace rvxbench
