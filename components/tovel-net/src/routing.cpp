/*
 * Sorts a destination into local, studio or outside, and holds the small text parsers that this
 * needs. parse_address_ranges turns the configured IPv4 ranges and the server URL into a
 * StudioAddresses list, and classify_destination later tests a host name or address literal
 * against that list. Ranges are kept as host-order integers with the network already masked, so a
 * match is one AND and one compare. The parsers keep no state between calls and fold case for
 * ASCII letters only.
 */
#include "tovel/net/routing.h"

#include <arpa/inet.h>

#include <cstring>

namespace tovel::net {

namespace {

std::string_view trim(std::string_view s) { return trim_ascii_ws(s); }

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  std::string z(s);
  in_addr a{};
  if (::inet_pton(AF_INET, z.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

// The result is a view into the caller's buffer, so that buffer must outlive it. Text made only of
// whitespace gives an empty view.
std::string_view trim_ascii_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Folding is done by hand so that the locale plays no part; bytes outside A to Z must match
// exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Takes digits with one optional leading plus: "+443" gives 443, while "", "+" and "65536" give
// nothing. Testing the limit after each digit keeps v from overflowing, however long the text is.
// Port 0 is accepted.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// One malformed IPv4 entry fails the whole call, while a server URL that does not parse just adds
// no name to the list.
std::expected<StudioAddresses, NetError> parse_address_ranges(const std::vector<std::string>& allowed,
                                                              const std::optional<std::string>& server_url) {
  StudioAddresses out;
  for (const auto& entry : allowed) {
    // This test comes before parsing, so an IPv6 entry is passed over instead of being reported as
    // a bad range.
    if (entry.find(':') != std::string::npos) continue;
    auto bad = [&] { return std::unexpected(net_error(NetErrorKind::ConfInvalid, "bad address range " + entry)); };
    std::string_view t = trim(entry);
    auto slash = t.find('/');
    // Without a slash, substr takes the whole text and bits stays 32, so a bare address becomes a
    // range of one.
    auto addr = parse_ipv4(t.substr(0, slash));
    if (!addr) return bad();
    unsigned bits = 32;
    if (slash != std::string_view::npos) {
      std::string_view n = t.substr(slash + 1);
      if (!n.empty() && n.front() == '+') n.remove_prefix(1);
      // At most three digits get through, so bits cannot pass 999 before it is compared with 32.
      if (n.empty() || n.size() > 3) return bad();
      bits = 0;
      for (char c : n) {
        if (c < '0' || c > '9') return bad();
        bits = bits * 10 + static_cast<unsigned>(c - '0');
      }
      if (bits > 32) return bad();
    }
    std::uint32_t mask = bits == 0 ? 0 : (0xFFFFFFFFu << (32 - bits));
    out.ranges.push_back({*addr & mask, mask});
  }
  if (server_url) {
    if (auto hp = parse_server_address(*server_url)) {
      std::string_view h = trim(hp->host);
      while (!h.empty() && h.back() == '.') h.remove_suffix(1);
      std::string host = lower_ascii(h);
      if (host.size() > 1 && host.starts_with("*.")) {
        // The leading dot is kept so that matches fall on a label boundary: "*.example.com"
        // becomes ".example.com", which matches a.example.com but neither example.com nor
        // badexample.com.
        out.suffixes.push_back("." + host.substr(2));
      } else {
        out.hosts.push_back(host);
      }
    }
  }
  return out;
}

std::optional<HostPort> parse_server_address(std::string_view url) {
  url = trim(url);
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::uint16_t port = iequals_ascii(url.substr(0, sep), "https") ? 443 : 80;
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User info has to go before the port is looked for, because in "user:pw@host" the last colon
  // belongs to the user info.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() == ':') {
      if (auto p = parse_port(after.substr(1))) port = *p;
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    auto p = parse_port(authority.substr(colon + 1));
    if (!p) return std::nullopt;
    port = *p;
    host = authority.substr(0, colon);
  } else {
    host = authority;
  }
  if (host.empty()) return std::nullopt;
  return HostPort{lower_ascii(host), port};
}

// The port is mandatory here, and an IPv6 host needs brackets to keep its colons apart from the
// port's. In "[::1]:443" the bracket closes at index 4, the colon must be at 5, and the result is
// ::1 with 443. The host keeps its case.
std::optional<HostPort> parse_connect_target(std::string_view target) {
  std::string_view host, port;
  if (!target.empty() && target.front() == '[') {
    auto close = target.find(']');
    if (close == std::string_view::npos || close + 1 >= target.size() || target[close + 1] != ':') return std::nullopt;
    host = target.substr(1, close - 1);
    port = target.substr(close + 2);
  } else {
    auto colon = target.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  auto p = parse_port(port);
  if (!p) return std::nullopt;
  return HostPort{std::string(host), *p};
}

namespace {

DestinationClass classify_v4(const StudioAddresses& list, std::uint32_t a) {
  if (a == 0 || (a >> 24) == 127 || (a >> 16) == 0xA9FE) return DestinationClass::Local;
  for (const auto& r : list.ranges) {
    if ((a & r.mask) == r.network) return DestinationClass::Studio;
  }
  return DestinationClass::Outside;
}

}  // namespace

DestinationClass classify_destination(const StudioAddresses& list, std::string_view destination) {
  std::string_view d = trim(destination);
  if (!d.empty() && d.front() == '[') d.remove_prefix(1);
  if (!d.empty() && d.back() == ']') d.remove_suffix(1);
  while (!d.empty() && d.back() == '.') d.remove_suffix(1);
  std::string z(d);
  in_addr a4{};
  // Numeric addresses are settled by classify_v4 or the IPv6 branch and do not reach the name
  // lists below.
  if (::inet_pton(AF_INET, z.c_str(), &a4) == 1) return classify_v4(list, ntohl(a4.s_addr));
  in6_addr a6{};
  if (::inet_pton(AF_INET6, z.c_str(), &a6) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(a6.s6_addr, loop, 16) == 0) return DestinationClass::Local;
    // Link-local fe80::/10 fixes ten bits: the first byte and the top two of the second. So fe80
    // to febf match, and fec0 does not.
    if (a6.s6_addr[0] == 0xfe && (a6.s6_addr[1] & 0xc0) == 0x80) return DestinationClass::Local;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a6.s6_addr, mapped, 12) == 0) {
      std::uint32_t v = (std::uint32_t(a6.s6_addr[12]) << 24) | (std::uint32_t(a6.s6_addr[13]) << 16) |
                        (std::uint32_t(a6.s6_addr[14]) << 8) | a6.s6_addr[15];
      return classify_v4(list, v);
    }
    // IPv6 studio ranges are not read, so every other IPv6 address is outside.
    return DestinationClass::Outside;
  }
  if (iequals_ascii(z, "localhost") || ends_with_ci(z, ".localhost")) return DestinationClass::Local;
  for (const auto& h : list.hosts) {
    if (iequals_ascii(z, h)) return DestinationClass::Studio;
  }
  for (const auto& s : list.suffixes) {
    if (ends_with_ci(z, s)) return DestinationClass::Studio;
  }
  return DestinationClass::Outside;
}

}  // namespace tovel::net
