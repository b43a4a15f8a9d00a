#pragma once
// The realtime service's WebSocket: TLS trusting only the built-in roots
// (with SNI and host-name verification), or plain ws to a loopback host.
// Every operation runs on the socket's own io_context on the calling thread;
// one asynchronous read stays pending and is driven with a deadline, because
// a timed-out synchronous read would spoil the stream.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "cloud/config.h"

namespace tovel {

struct RealtimeEndpoint {
  bool tls = true;
  std::string host;    // without brackets or port
  std::string port;    // "443" unless the URL names one
  std::string target;  // "/realtime/v1/websocket?apikey={key}&vsn=1.0.0"
  std::string host_header;
};

// From the base URL: https gives wss (port 443 or the URL's own), http to a
// loopback host gives ws; anything else is refused.
std::expected<RealtimeEndpoint, std::string> realtime_endpoint(const CloudConfig& config);

struct RealtimeRead {
  enum class Kind { Nothing, Text, Close, Error } kind = Kind::Nothing;
  std::string text;  // the message, or the error's description
};

class RealtimeSocket {
 public:
  virtual ~RealtimeSocket() = default;
  // Waits at most `wait` for one message; binary, ping and pong messages
  // count as nothing.
  virtual RealtimeRead read_for(std::chrono::milliseconds wait) = 0;
  // One text message; false when the socket is closed or the write fails.
  virtual bool send_text(const std::string& text) = 0;
  // A WebSocket close, best effort, then the connection ends.
  virtual void close() = 0;
};

// "connect: {}", "invalid dns name", "tls: {}" or "handshake: {}" on failure.
std::expected<std::unique_ptr<RealtimeSocket>, std::string> open_realtime_socket(const RealtimeEndpoint& endpoint);

// Tests only: trusts one more root (PEM) for the TLS connections made after.
void trust_realtime_root_for_tests(std::string pem);

}  // namespace tovel
