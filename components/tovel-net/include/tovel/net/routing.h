#pragma once
// Which destinations lie inside the studio network, and the text readers the
// routing is built from.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovel/net/net_error.h"

namespace tovel::net {

struct Ipv4Range {
  std::uint32_t network = 0;
  std::uint32_t mask = 0;
  bool operator==(const Ipv4Range&) const = default;
};

struct StudioAddresses {
  std::vector<Ipv4Range> ranges;
  std::vector<std::string> hosts;     // lower case
  std::vector<std::string> suffixes;  // lower case, each starting with "."
};

// IPv6 ranges (entries with ":") are skipped: IPv6 studio destinations go
// outside. confInvalid "bad address range {}" for any other unreadable entry.
std::expected<StudioAddresses, NetError> parse_address_ranges(const std::vector<std::string>& allowed,
                                                              const std::optional<std::string>& server_url);

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// "scheme://[user@]host[:port]/..." → lower-case host and port (443 for
// https, else 80); nullopt when unreadable.
std::optional<HostPort> parse_server_address(std::string_view url);
// "host:port" or "[v6]:port"; the host may be empty.
std::optional<HostPort> parse_connect_target(std::string_view target);
// Decimal u16 with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view s);

enum class DestinationClass { Local, Studio, Outside };
DestinationClass classify_destination(const StudioAddresses& list, std::string_view destination);

// ASCII helpers of the network's text readers.
bool iequals_ascii(std::string_view a, std::string_view b);
std::string lower_ascii(std::string_view s);
std::string_view trim_ascii_ws(std::string_view s);

}  // namespace tovel::net
