/*
 * Reads a WireGuard configuration into a TunnelConfig and moves that config to and from the key
 * store as JSON. parse_wireguard_conf validates imported text and collects warnings for settings
 * it leaves out; save_tunnel_config and load_tunnel_config then round-trip the result through
 * tunnel_config_json and tunnel_config_from_stored. Those two must agree on field names, types and
 * which fields are optional. Both save and load register the private and preshared keys as
 * secrets. summarize_tunnel_config gives a reduced view without either of them.
 */
#include "tovel/net/tunnel_config.h"

#include <arpa/inet.h>

#include "tovel/core/base64.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"
#include "tovel/net/routing.h"

namespace tovel::net {

namespace {

std::string_view trim(std::string_view s) { return trim_ascii_ws(s); }

NetError invalid(std::string detail) { return net_error(NetErrorKind::ConfInvalid, std::move(detail)); }

// Adds to the list instead of replacing it, so repeated Address or AllowedIPs lines accumulate.
// Empty pieces are dropped: "a, ,b," adds a and b.
void append_list(std::vector<std::string>& out, std::string_view value) {
  while (true) {
    auto comma = value.find(',');
    std::string_view piece = trim(value.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// The buffer has 16 bytes because inet_pton writes that many for IPv6; IPv4 uses the first four.
// The bytes themselves are not used, only whether parsing worked.
bool is_ip_address(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Entries must be lower case, since they are compared with a key that has already been lowered.
constexpr std::string_view kIgnoredScripts[] = {"preup", "postup", "predown", "postdown",
                                                "table", "fwmark", "saveconfig", "listenport"};

}  // namespace

// A 32-byte key is 44 characters of base64: 43 that carry data and one "=". Those 43 hold 258
// bits, two more than the key needs, and the comparison below demands that the spare bits are
// zero. The error names the setting but does not repeat the value, which may be a private key.
std::expected<std::string, NetError> check_wireguard_key(std::string_view value, std::string_view name) {
  auto bytes = base64_decode(value);
  // Canonical padded form only: re-encoding must give the text back, which
  // also refuses stray trailing bits and missing padding.
  if (!bytes || bytes->size() != 32 || base64_encode(bytes->data(), bytes->size()) != value) {
    return std::unexpected(invalid(std::string(name) + " is not a valid WireGuard key"));
  }
  return std::string(value);
}

// Same number rules as parse_port, but a failure becomes an error that names the setting. "+25"
// gives 25, and "65536", "-1" and "" are refused.
std::expected<std::uint16_t, NetError> parse_u16_setting(std::string_view value, std::string_view name) {
  auto bad = [&] { return std::unexpected(invalid(std::string(name) + " is not a number")); };
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return bad();
  std::uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return bad();
  }
  return static_cast<std::uint16_t>(v);
}

// Works in two passes: the text is split into lines, then each line is read under the section last
// seen. Malformed lines and bad values end the parse at once, while unknown settings only add a
// warning. When a single-valued setting is repeated the last one wins. The required settings are
// checked at the end, because they may come in any order.
std::expected<ParsedConf, NetError> parse_wireguard_conf(std::string_view text) {
  // What is read here is stored as text (and the key goes to the key store
  // as text), so a file that is not UTF-8 is refused here, not at the save.
  if (!is_valid_utf8(text)) return std::unexpected(invalid("the file is not UTF-8 text"));
  enum class Section { None, Interface, Peer } section = Section::None;
  ParsedConf out;
  TunnelConfig& c = out.config;
  bool have_private = false, have_public = false, have_endpoint = false;
  std::size_t peers = 0;
  std::vector<std::string_view> lines;
  for (;;) {
    auto nl = text.find('\n');
    // The push comes before the npos test so that a last line without a newline is still read.
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  for (std::string_view line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A comment may start anywhere in a line, so everything from the first "#" on is cut before
    // the section and key tests.
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) continue;
    std::string lowered = lower_ascii(line);
    if (lowered == "[interface]") {
      section = Section::Interface;
      continue;
    }
    // Section names must match whole, ignoring case. Another bracketed header without "=" falls
    // through and is refused as unreadable, so its settings cannot be taken for those of the
    // section before it.
    if (lowered == "[peer]") {
      section = Section::Peer;
      ++peers;
      continue;
    }
    // Splitting at the first "=" keeps the padding at the end of a base64 key inside the value.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::unexpected(invalid("unreadable line " + std::string(line)));
    std::string key = lower_ascii(trim(line.substr(0, eq)));
    std::string_view value = trim(line.substr(eq + 1));
    bool script = false;
    for (auto k : kIgnoredScripts) script = script || key == k;
    // This comes before the section checks, so these settings get the same warning wherever they
    // appear, even above the first header.
    if (script) {
      out.warnings.push_back("ignored " + key + " (Tovel never runs scripts or changes Windows routing)");
      continue;
    }
    auto unknown = [&] { out.warnings.push_back("ignored unknown setting " + key); };
    // Settings before the first header belong to no section, so they are reported and not stored.
    if (section == Section::None) {
      unknown();
    } else if (section == Section::Interface) {
      if (key == "address") {
        append_list(c.addresses, value);
      } else if (key == "dns") {
        std::vector<std::string> pieces;
        append_list(pieces, value);
        for (auto& p : pieces) {
          // wg-quick lets DNS mix server addresses with search domains. Only the addresses are
          // kept, and each domain gets its own warning.
          if (is_ip_address(p)) {
            c.dns.push_back(p);
          } else {
            out.warnings.push_back("ignored DNS search domain " + p);
          }
        }
      } else if (key == "mtu") {
        auto v = parse_u16_setting(value, "MTU");
        if (!v) return std::unexpected(v.error());
        c.mtu = *v;
      } else if (key == "privatekey") {
        auto v = check_wireguard_key(value, "PrivateKey");
        if (!v) return std::unexpected(v.error());
        c.privateKey = *v;
        have_private = true;
      } else {
        unknown();
      }
    } else {
      if (key == "publickey") {
        auto v = check_wireguard_key(value, "PublicKey");
        if (!v) return std::unexpected(v.error());
        c.publicKey = *v;
        have_public = true;
      } else if (key == "presharedkey") {
        auto v = check_wireguard_key(value, "PresharedKey");
        if (!v) return std::unexpected(v.error());
        c.presharedKey = *v;
      } else if (key == "endpoint") {
        c.endpoint = std::string(value);
        have_endpoint = true;
      } else if (key == "allowedips") {
        append_list(c.allowedIPs, value);
      } else if (key == "persistentkeepalive") {
        auto v = parse_u16_setting(value, "PersistentKeepalive");
        if (!v) return std::unexpected(v.error());
        c.keepalive = *v;
      } else {
        unknown();
      }
    }
  }
  // Values from a second peer have by now overwritten or joined those of the first. The count
  // therefore has to fail the parse, or a mixture of two peers would be returned.
  if (peers != 1) return std::unexpected(invalid("expected exactly one [Peer] section, found " + std::to_string(peers)));
  if (!have_private) return std::unexpected(invalid("missing PrivateKey"));
  if (!have_public) return std::unexpected(invalid("missing peer PublicKey"));
  if (!have_endpoint) return std::unexpected(invalid("missing peer Endpoint"));
  // Empty pieces were dropped earlier, so "Address = ," counts as missing too. MTU, DNS,
  // PresharedKey and PersistentKeepalive are optional; when absent they keep whatever a new
  // TunnelConfig holds.
  if (c.addresses.empty()) return std::unexpected(invalid("missing Address"));
  if (c.allowedIPs.empty()) return std::unexpected(invalid("missing AllowedIPs"));
  return out;
}

// This form serves both the key store and the helper's "up" request, so renaming a field affects
// both. It contains the private key in full.
Json tunnel_config_json(const TunnelConfig& c) {
  Json j = Json::object();
  j["privateKey"] = c.privateKey;
  j["addresses"] = c.addresses;
  j["dns"] = c.dns;
  j["mtu"] = c.mtu;
  j["publicKey"] = c.publicKey;
  // An unset preshared key is left out altogether, and the reader takes a missing field as unset.
  if (c.presharedKey) j["presharedKey"] = *c.presharedKey;
  j["endpoint"] = c.endpoint;
  j["allowedIPs"] = c.allowedIPs;
  j["keepalive"] = c.keepalive;
  return j;
}

namespace {

// Stops at the first element that is not a string; the error names the field but not the position
// in the list.
std::expected<std::vector<std::string>, std::string> string_list(const Json& v, const char* key) {
  if (!v.is_array()) return std::unexpected(std::string("field `") + key + "`: " + invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (auto& e : v) {
    if (!e.is_string()) return std::unexpected(std::string("field `") + key + "`: " + invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::expected<std::uint16_t, std::string> u16_field(const Json& v, const char* key) {
  // Negative numbers and numbers written with a fraction, such as 25.0, fail the unsigned test.
  // The range is tested on the 64-bit value, because narrowing first would turn 65537 into 1.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 65535) {
    return std::unexpected(std::string("field `") + key + "`: " + invalid_type(v, "u16"));
  }
  return static_cast<std::uint16_t>(v.get<std::uint64_t>());
}

}  // namespace

// Checks that each field is there and has the right JSON type, in a fixed order, and reports the
// first problem. It does not repeat the key and address checks made at import.
std::expected<TunnelConfig, std::string> tunnel_config_from_stored(std::string_view text) {
  auto j = parse_json_strict(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(invalid_type(*j, "struct TunnelConfig"));
  TunnelConfig c;
  // The pointer refers into j, so it is good only while j lives; the field readers below copy the
  // value out.
  auto need = [&](const char* key) -> const Json* {
    auto it = j->find(key);
    return it == j->end() ? nullptr : &*it;
  };
  auto text_field = [&](const char* key, std::string& out) -> std::expected<void, std::string> {
    const Json* v = need(key);
    if (!v) return std::unexpected(missing_field(key));
    if (!v->is_string()) return std::unexpected(std::string("field `") + key + "`: " + invalid_type(*v, "a string"));
    out = v->get<std::string>();
    return {};
  };
  auto list_field = [&](const char* key, std::vector<std::string>& out) -> std::expected<void, std::string> {
    const Json* v = need(key);
    if (!v) return std::unexpected(missing_field(key));
    auto l = string_list(*v, key);
    if (!l) return std::unexpected(l.error());
    out = std::move(*l);
    return {};
  };
  auto num_field = [&](const char* key, std::uint16_t& out) -> std::expected<void, std::string> {
    const Json* v = need(key);
    if (!v) return std::unexpected(missing_field(key));
    auto n = u16_field(*v, key);
    if (!n) return std::unexpected(n.error());
    out = *n;
    return {};
  };
  if (auto r = text_field("privateKey", c.privateKey); !r) return std::unexpected(r.error());
  if (auto r = list_field("addresses", c.addresses); !r) return std::unexpected(r.error());
  if (auto r = list_field("dns", c.dns); !r) return std::unexpected(r.error());
  if (auto r = num_field("mtu", c.mtu); !r) return std::unexpected(r.error());
  if (auto r = text_field("publicKey", c.publicKey); !r) return std::unexpected(r.error());
  // Both a missing field and an explicit null mean no preshared key; another type is an error, not
  // a silent unset.
  if (const Json* p = need("presharedKey"); p && !p->is_null()) {
    if (!p->is_string()) return std::unexpected("field `presharedKey`: " + invalid_type(*p, "a string"));
    c.presharedKey = p->get<std::string>();
  }
  if (auto r = text_field("endpoint", c.endpoint); !r) return std::unexpected(r.error());
  if (auto r = list_field("allowedIPs", c.allowedIPs); !r) return std::unexpected(r.error());
  if (auto r = num_field("keepalive", c.keepalive); !r) return std::unexpected(r.error());
  return c;
}

Json summarize_tunnel_config(const TunnelConfig& c) {
  Json j = Json::object();
  j["addresses"] = c.addresses;
  j["endpoint"] = c.endpoint;
  j["allowedIPs"] = c.allowedIPs;
  j["dns"] = c.dns;
  // Eight characters are enough to tell servers apart on sight, and substr simply returns less if
  // the key is shorter.
  j["serverKeyFingerprint"] = c.publicKey.substr(0, 8);
  j["hasPresharedKey"] = c.presharedKey.has_value();
  return j;
}

// The keys are registered before the text that contains them is built, so this holds even if
// building or writing it fails.
std::expected<void, NetError> save_tunnel_config(TunnelKeyStore& store, const TunnelConfig& c) {
  register_secret(c.privateKey);
  if (c.presharedKey) register_secret(*c.presharedKey);
  auto text = to_compact(tunnel_config_json(c));
  if (!text) return std::unexpected(net_error(NetErrorKind::KeyStoreUnavailable, text.error()));
  return store.write(*text);
}

std::expected<TunnelConfig, NetError> load_tunnel_config(TunnelKeyStore& store) {
  auto text = store.read();
  if (!text) return std::unexpected(text.error());
  // Three outcomes are kept apart: a failed read passes on the store's own error, an empty store
  // means NotConfigured, and text that does not parse counts as KeyStoreUnavailable.
  if (!*text) return std::unexpected(net_error(NetErrorKind::NotConfigured));
  auto c = tunnel_config_from_stored(**text);
  // The parser's message is replaced by a fixed one, so no detail of the stored text reaches the
  // caller.
  if (!c) return std::unexpected(net_error(NetErrorKind::KeyStoreUnavailable, "stored VPN config is unreadable"));
  register_secret(c->privateKey);
  if (c->presharedKey) register_secret(*c->presharedKey);
  return std::move(*c);
}

}  // namespace tovel::net
