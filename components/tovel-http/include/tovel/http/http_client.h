#pragma once
// A blocking HTTP client on libcurl. Every call site builds its own client
// with a time limit chosen by the kind of call; the application's proxy (the
// studio gateway, when it runs) applies to all of them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovel {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  bool follow_redirects = false;  // callers that must vet every hop follow them themselves
  // When set, the body is handed over in chunks instead of being collected;
  // returning false aborts the transfer.
  std::function<bool(const char* data, std::size_t len)> on_body;
  // With on_body: called once with the response's headers before its first
  // body chunk (a redirect's own headers are not reported).
  std::function<void(const HttpHeaders& headers)> on_headers;
  // Collected bodies longer than this abort the transfer (HttpError::TooLarge).
  std::optional<std::size_t> max_body;
  // With max_body: a longer body is read to its end instead, keeping only its
  // first max_body bytes; HttpResponse::body_bytes tells its whole length.
  bool count_past_max = false;
  // When set, the request body is read from here in pieces instead of from
  // `body`, `body_length` bytes in all (sent as the content length): each call
  // fills up to `cap` bytes and answers the count, or nullopt to abort.
  std::function<std::optional<std::size_t>(char* buf, std::size_t cap)> body_source;
  std::uint64_t body_length = 0;
  // With on_body: called once with the status before the headers and the
  // first body chunk, so a caller can tell an error reply from content.
  std::function<void(long status)> on_status;
};

struct HttpResponse {
  long status = 0;
  std::string reason;   // the status line's reason phrase, as the server wrote it
  HttpHeaders headers;  // names in lower case, in arrival order (the last response's only)
  std::string body;
  std::uint64_t body_bytes = 0;  // the body's whole length as received
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
  enum class Kind { Timeout, Connect, TooLarge, Aborted, Other } kind = Kind::Other;
  std::string text;
  // The failure came while the body was read, after the final response's
  // head had arrived whole.
  bool in_body = false;
};

// A request header the protocol cannot carry: a name that is not a token, or
// a value holding a control character other than tab (CR, LF and NUL among
// them, which would end the header or the request early). Such a request is
// refused before anything is sent; the text names the header.
std::optional<std::string> bad_request_header(const HttpHeaders& headers);

// Open connections kept between requests: the clients that hold the same
// cache send their next request to a host over a connection an earlier one
// left open, instead of connecting again (a long transfer made of many
// requests). Safe to share between threads.
class HttpConnectionCache {
 public:
  HttpConnectionCache();
  ~HttpConnectionCache();
  HttpConnectionCache(const HttpConnectionCache&) = delete;
  HttpConnectionCache& operator=(const HttpConnectionCache&) = delete;
  struct State;
  State* state() const { return state_.get(); }

 private:
  std::unique_ptr<State> state_;
};

struct HttpClientOptions {
  std::uint64_t timeout_secs = 30;         // the whole request
  std::uint64_t connect_timeout_secs = 20; // establishing each connection (TLS included)
  // When set, the whole-request limit is off and a transfer that moves no
  // byte for this long ends instead (downloads of any size).
  std::optional<std::uint64_t> stall_timeout_secs;
  std::optional<std::string> proxy;        // e.g. "socks5h://127.0.0.1:5000"
  std::string no_proxy = "localhost,127.0.0.1,::1,.localhost";
  // Sent as "User-Agent" on every request of this client; none when unset.
  std::optional<std::string> user_agent;
  // Certificates to trust in place of the system's (a test's own CA).
  std::optional<std::string> ca_file;
  // When set, connections are kept open in this cache for the next request;
  // without it every request connects afresh.
  std::shared_ptr<HttpConnectionCache> connections;
  // The size of the library's receive buffer (how many bytes reach on_body
  // at most per call); the library's default when unset.
  std::optional<std::size_t> receive_buffer_bytes;
  // Limits by phase, in place of the whole-request limit when head_timeout
  // is set: the wait for the final response's head, then the reading of the
  // whole body, and the wait for each further piece of the body.
  std::optional<std::uint64_t> head_timeout_secs;
  std::optional<std::uint64_t> body_timeout_secs;
  std::optional<std::uint64_t> read_timeout_secs;
  // Offers the library's compressed encodings (and decodes the answer);
  // off, no Accept-Encoding is sent that the caller did not set.
  bool accept_encoding = true;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
  HttpClientOptions& options() { return options_; }
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;
  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

// The application-wide proxy address: set while the studio network's local
// gateway runs ("socks5h://127.0.0.1:{port}"), cleared when it stops.
void set_app_proxy(std::optional<std::string> proxy_url);
std::optional<std::string> app_proxy();

// A client with the given time limit and the application's proxy; fails only
// when the HTTP library cannot start ("http client: {}").
std::expected<HttpClient, std::string> make_http_client(std::uint64_t timeout_secs);

// Adds "Authorization: Bearer {token}"; the value never appears in logs.
void with_bearer_header(HttpRequest& request, std::string_view token);

}  // namespace tovel
