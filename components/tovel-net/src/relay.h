#pragma once
// The gateway's relay: a client's connection and its upstream, both ways.
#include <cstdint>
#include <memory>

#include "tovel/net/gateway.h"

namespace tovel::net {

// Relays both ways between two connected sockets on the strand `ex` (both
// sockets' executor), from which it must be called: the end of one side's
// stream shuts the other's write side; the relay ends when both ways have
// ended or either fails, and closes both sockets. A watched relay also ends as soon as the generation moves on
// from `generation`.
void relay_both_ways(const asio::any_io_executor& ex, std::shared_ptr<GatewayShared> shared,
                     std::shared_ptr<tcp::socket> client, std::shared_ptr<tcp::socket> upstream, bool watched,
                     std::uint64_t generation);

}  // namespace tovel::net
