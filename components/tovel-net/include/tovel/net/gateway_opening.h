#pragma once
// The openings of the gateway's two fronts as functions of the bytes a client
// has sent so far: the gateway reads what a step asks for and writes what it
// answers, and everything about what those bytes mean lives here, apart from
// the sockets (so it can be tried on any bytes at all).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovel/net/routing.h"

namespace tovel::net {

// The one destination a CONNECT client may reach, and the token it must show.
struct RelayTarget {
  std::string token;
  std::string host;
  std::uint16_t port = 0;
};

// What a front does next, given everything the client has sent so far (the
// caller may read more than a step asks for: bytes after the opening are the
// start of the client's stream).
struct OpeningStep {
  enum class Kind {
    Read,    // read at least `more` bytes and ask again
    Accept,  // the opening is complete: relay to `destination`
    Refuse,  // the client is refused (counted); close once `answer` is written
  };
  Kind kind = Kind::Read;
  // All the client must have been sent in answer to these bytes: it only
  // grows as bytes arrive, so the caller writes what it has not written yet.
  std::string answer;
  std::size_t more = 0;
  HostPort destination;
  // Accept: the bytes of the opening; any that follow belong to the stream.
  std::size_t consumed = 0;
};

// The SOCKS5 greeting and request (after the peer check).
OpeningStep socks5_opening(std::string_view got);

// The CONNECT head: a request line "CONNECT host:port ...", a header
// "x-tovel-relay" with the token, and a blank line, all within 8192 bytes.
// `target` is the relay target as it was when the client connected.
OpeningStep connect_opening(std::string_view got, const std::optional<RelayTarget>& target);

// The 10-byte SOCKS5 reply with the given code (bound address 0.0.0.0:0).
std::string socks_reply(std::uint8_t code);

// Byte-for-byte comparison that takes the same time wherever they differ.
bool same_token(std::string_view a, std::string_view b);

}  // namespace tovel::net
