/*
 * Reads the first bytes of a client's connection as a SOCKS5 or an HTTP CONNECT opening and tells
 * the caller what to do next: read more, refuse, or accept a destination. Both parsers keep no
 * state: each call starts again at the first byte, so the caller must pass everything received so
 * far, not only the new part. Answers are worked out afresh too, so the SOCKS5 method choice comes
 * back in every step after an accepted greeting. On acceptance `consumed` marks where the opening
 * ends.
 */
#include "tovel/net/gateway_opening.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "tovel/core/text.h"

namespace tovel::net {

namespace {

constexpr std::size_t kConnectHeadLimit = 8192;

OpeningStep read_more(std::size_t n, std::string answer = {}) {
  OpeningStep s;
  s.kind = OpeningStep::Kind::Read;
  s.more = n;
  s.answer = std::move(answer);
  return s;
}

OpeningStep refuse(std::string answer = {}) {
  OpeningStep s;
  s.kind = OpeningStep::Kind::Refuse;
  s.answer = std::move(answer);
  return s;
}

OpeningStep accept(std::string host, std::uint16_t port, std::size_t consumed) {
  OpeningStep s;
  s.kind = OpeningStep::Kind::Accept;
  s.destination = HostPort{std::move(host), port};
  s.consumed = consumed;
  return s;
}

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

std::string address_text(int family, const char* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, bytes, text, sizeof text) == nullptr) return {};
  return text;
}

}  // namespace

// Ten bytes: version, code, reserved, address type 1 (IPv4), four of address and two of port; what
// is not set below stays zero.
std::string socks_reply(std::uint8_t code) {
  std::string r(10, '\0');
  r[0] = 0x05;
  r[1] = static_cast<char>(code);
  r[3] = 0x01;
  return r;
}

bool same_token(std::string_view a, std::string_view b) {
  // Zero padding alone would make a token equal to itself plus a NUL, so a length difference is
  // recorded first. The loop then runs over the longer length with no early exit, so its time does
  // not tell where the two differ.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// The greeting (version 05, a method count, the methods), answered 05 00 when
// "no authentication" is among them, then the request (version, command,
// reserved byte, address type, address, port).
OpeningStep socks5_opening(std::string_view got) {
  if (got.size() < 2) return read_more(2 - got.size());
  if (byte_at(got, 0) != 0x05) return refuse();  // not SOCKS5
  // For 05 02 00 02 this is 4: two fixed bytes and two methods.
  const std::size_t greeting = 2 + std::size_t{byte_at(got, 1)};
  if (got.size() < greeting) return read_more(greeting - got.size());
  const std::string_view methods = got.substr(2, greeting - 2);
  if (methods.find('\0') == std::string_view::npos) return refuse(std::string("\x05\xFF", 2));
  // The explicit length keeps the NUL, at which a plain literal would end.
  const std::string chosen("\x05\x00", 2);

  const std::string_view req = got.substr(greeting);
  if (req.size() < 4) return read_more(4 - req.size(), chosen);
  if (byte_at(req, 0) != 0x05) return refuse(chosen);  // bad request, no reply
  std::size_t address_end = 0;
  switch (byte_at(req, 3)) {
    case 0x01: address_end = 4 + 4; break;
    case 0x04: address_end = 4 + 16; break;
    case 0x03:
      // A host name's length is the fifth byte, needed before the end is known. For a name of 11
      // bytes the end is 16, and the port takes bytes 16 and 17.
      if (req.size() < 5) return read_more(1, chosen);
      address_end = 5 + std::size_t{byte_at(req, 4)};
      break;
    default:
      return refuse(chosen + socks_reply(0x08));
  }
  if (req.size() < address_end) return read_more(address_end - req.size(), chosen);
  std::string host;
  switch (byte_at(req, 3)) {
    case 0x01: host = address_text(AF_INET, req.data() + 4); break;
    case 0x04: host = address_text(AF_INET6, req.data() + 4); break;
    default:
      host.assign(req.substr(5, address_end - 5));
      if (!is_valid_utf8(host)) return refuse(chosen);  // bad host name
  }
  if (req.size() < address_end + 2) return read_more(address_end + 2 - req.size(), chosen);
  if (byte_at(req, 1) != 0x01) return refuse(chosen + socks_reply(0x07));  // only CONNECT
  // High byte first: 01 BB gives 256 + 187 = 443.
  const auto port = static_cast<std::uint16_t>((byte_at(req, address_end) << 8) | byte_at(req, address_end + 1));
  OpeningStep done = accept(std::move(host), port, greeting + address_end + 2);
  done.answer = chosen;
  return done;
}

OpeningStep connect_opening(std::string_view got, const std::optional<RelayTarget>& target) {
  const auto blank = got.find("\r\n\r\n");
  if (blank == std::string_view::npos) {
    if (got.size() > kConnectHeadLimit) return refuse();  // oversized head
    // How much is still to come can't be known before the blank line, so one byte is the least to
    // wait for.
    return read_more(1);
  }
  // The repair may change the length, so `blank` counts in `got` and must not be used on `text`.
  // The views below point into `text`.
  const std::string text = replace_invalid_utf8(got.substr(0, blank));
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (;;) {
    auto at = rest.find("\r\n");
    lines.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 2);
  }
  // The request line: "CONNECT" then the target, split at white space.
  std::vector<std::string_view> words;
  {
    std::string_view l = lines.front();
    std::size_t i = 0;
    while (i < l.size()) {
      while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < l.size() && l[j] != ' ' && l[j] != '\t') ++j;
      if (j > i) words.push_back(l.substr(i, j - i));
      i = j;
    }
  }
  if (words.size() < 2 || words[0] != "CONNECT") return refuse();  // not CONNECT
  std::optional<std::string_view> token;
  for (std::size_t i = 1; i < lines.size() && !token; ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    if (iequals_ascii(trim_ascii_ws(lines[i].substr(0, colon)), "x-tovel-relay")) {
      token = trim_ascii_ws(lines[i].substr(colon + 1));
    }
  }
  auto hp = parse_connect_target(words[1]);
  // The three presence tests come first because the rest dereference them. Every mismatch gets the
  // same 403, whichever part was wrong.
  const bool ok = target && token && hp && same_token(*token, target->token) && iequals_ascii(hp->host, target->host) &&
                  hp->port == target->port;
  if (!ok) return refuse("HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n");
  return accept(std::move(hp->host), hp->port, blank + 4);
}

}  // namespace tovel::net
