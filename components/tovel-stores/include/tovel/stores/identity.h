#pragma once
#include <string>

namespace tovel {

// A stable text naming this machine: "linux:{machine-id}" from the systemd or
// D-Bus machine id; otherwise "fallback:{host}:{user}:{install id}", where the
// install id is random and kept in the data directory so that two machines with
// the same host and user names never share an id.
std::string machine_id();
// USERNAME, else USER, else "unknown" (a set but empty variable gives "").
std::string user_name();

}  // namespace tovel
