#pragma once
// The studio tunnel's configuration: reading a WireGuard ".conf" text, the
// stored form kept in the tunnel key store, and the summary the user sees.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/core/json.h"
#include "tovel/net/net_error.h"

namespace tovel::net {

struct TunnelConfig {
  std::string privateKey;
  std::vector<std::string> addresses;
  std::vector<std::string> dns;
  std::uint16_t mtu = 1420;
  std::string publicKey;
  std::optional<std::string> presharedKey;
  std::string endpoint;
  std::vector<std::string> allowedIPs;
  std::uint16_t keepalive = 0;
};

struct ParsedConf {
  TunnelConfig config;
  std::vector<std::string> warnings;
};

std::expected<ParsedConf, NetError> parse_wireguard_conf(std::string_view text);
// The value unchanged, or confInvalid "{name} is not a valid WireGuard key".
std::expected<std::string, NetError> check_wireguard_key(std::string_view value, std::string_view name);
// Decimal 0..65535 with an optional "+", or confInvalid "{name} is not a number".
std::expected<std::uint16_t, NetError> parse_u16_setting(std::string_view value, std::string_view name);

// The stored form's object (also the helper's "config"): keys in field
// order, presharedKey left out when absent.
Json tunnel_config_json(const TunnelConfig& c);
// Reads the stored text strictly (repeated keys refused, unknown keys
// skipped); the error is the reader's message.
std::expected<TunnelConfig, std::string> tunnel_config_from_stored(std::string_view text);

// What the user sees; never the private key.
Json summarize_tunnel_config(const TunnelConfig& c);

// The tunnel key store: one text, the stored form. Every failure is
// keyStoreUnavailable with a detail; read gives nullopt when nothing is stored.
class TunnelKeyStore {
 public:
  virtual ~TunnelKeyStore() = default;
  virtual std::expected<void, NetError> write(std::string_view text) = 0;
  virtual std::expected<std::optional<std::string>, NetError> read() = 0;
  virtual std::expected<void, NetError> remove() = 0;
};

std::expected<void, NetError> save_tunnel_config(TunnelKeyStore& store, const TunnelConfig& c);
// notConfigured when nothing is stored; keyStoreUnavailable "stored VPN config
// is unreadable" for a text that is not the stored form.
std::expected<TunnelConfig, NetError> load_tunnel_config(TunnelKeyStore& store);

}  // namespace tovel::net
