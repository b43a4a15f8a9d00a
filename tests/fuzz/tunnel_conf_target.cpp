// The tunnel configuration: a WireGuard ".conf" text as the user imports
// it, and the stored form read back from the key store. A configuration
// that imports is stored and must read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app_fuzz_support.h"
#include "tovel/net/tunnel_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto stored = net::tunnel_config_from_stored(text)) (void)net::summarize_tunnel_config(*stored);
  auto parsed = net::parse_wireguard_conf(text);
  if (!parsed) return 0;
  // Written as the key store gets it; a text that is not UTF-8 is refused there.
  auto once = to_compact(net::tunnel_config_json(parsed->config));
  if (!once) return 0;
  auto back = net::tunnel_config_from_stored(*once);
  if (!back) fuzz::round_trip_broken("tunnel configuration", back.error());
  auto twice = to_compact(net::tunnel_config_json(*back));
  if (!twice || *twice != *once) fuzz::round_trip_broken("tunnel configuration", "differs");
  (void)net::summarize_tunnel_config(parsed->config);
  return 0;
}
