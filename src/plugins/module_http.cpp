/*
 * Checks a chip's HTTP request against its granted host patterns, sends it and turns the response
 * into JSON text. The address is first reduced to a host and a port, and each pattern is compared
 * with that pair, never with the raw URL. Nothing is sent until the URL and the optional fields
 * have been checked. Failures at any stage come back as error text, and the functions keep no
 * state between calls.
 */
#include "module_http.h"

#include <algorithm>

#include "tovel/core/base64.h"
#include "tovel/core/json.h"
#include "tovel/core/text.h"
#include "tovel/http/http_client.h"

namespace tovel {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Target {
  std::string host;  // lower case, without brackets
  std::string port;  // as written, or the scheme's default
};

std::optional<Target> parse_target(std::string_view url) {
  std::string_view scheme;
  if (url.size() > 7 && lower(url.substr(0, 7)) == "http://") {
    scheme = "http";
    url.remove_prefix(7);
  } else if (url.size() > 8 && lower(url.substr(0, 8)) == "https://") {
    scheme = "https";
    url.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  // The authority ends at the first slash, question mark or hash; with none of them, find_first_of
  // gives npos and the whole rest is taken.
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  // Credentials in the address would let "allowed@other" reach "other".
  if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
  Target t;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // "[::1]:8080" gives host "::1" and leaves ":8080" for the port. After the bracket only a
    // colon or the end is accepted.
    t.host = lower(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') return std::nullopt;
    if (!authority.empty()) t.port = std::string(authority.substr(1));
  } else {
    // Splits at the first colon, so an IPv6 address without brackets is not accepted: "::1" gives
    // an empty host, and "fe80::1" gives the port text ":1", which fails the digit check.
    auto colon = authority.find(':');
    t.host = lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) t.port = std::string(authority.substr(colon + 1));
  }
  if (t.host.empty()) return std::nullopt;
  if (t.port.empty()) t.port = scheme == "https" ? "443" : "80";
  if (!std::all_of(t.port.begin(), t.port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return t;
}

bool matches(const Target& t, std::string_view pattern) {
  std::string p = lower(pattern);
  if (p == "*") return true;
  std::string host_part = p, port_part;
  // A port is split off only when the pattern has exactly one colon and no closing bracket, so the
  // colons inside an IPv6 address aren't taken for a port separator. "example.com:8443" gives
  // "example.com" and "8443".
  if (auto colon = p.rfind(':'); colon != std::string::npos && p.find(']') == std::string::npos && p.find(':') == colon) {
    host_part = p.substr(0, colon);
    port_part = p.substr(colon + 1);
  }
  // A pattern without a port accepts every port. Ports are compared as text, so "0443" and "443"
  // differ.
  if (!port_part.empty() && port_part != t.port) return false;
  if (host_part.rfind("*.", 0) == 0) {
    std::string suffix = host_part.substr(1);  // ".example.com"
    // The suffix keeps its dot, and the host must be longer than it. For ".example.com",
    // "a.example.com" matches, while "example.com" is too short and "badexample.com" lacks the
    // dot.
    return t.host.size() > suffix.size() && t.host.compare(t.host.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  // Target::host carries no brackets, so they are taken off the pattern before comparing.
  if (host_part.size() > 2 && host_part.front() == '[' && host_part.back() == ']') {
    host_part = host_part.substr(1, host_part.size() - 2);
  }
  return host_part == t.host;
}

}  // namespace

// An unreadable URL and an empty pattern list are both refused.
bool host_allowed(std::string_view url, const std::vector<std::string>& patterns) {
  auto t = parse_target(url);
  if (!t) return false;
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return matches(*t, p); });
}

std::expected<std::string, std::string> module_http_request(std::string_view request_json,
                                                            const std::vector<std::string>& patterns,
                                                            std::uint64_t time_left_ms) {
  auto req = parse_json_strict(request_json);
  if (!req || !req->is_object()) return std::unexpected("bad request: " + (req ? std::string("expected an object") : req.error()));
  const Json& r = *req;
  if (!r.contains("url") || !r["url"].is_string()) return std::unexpected(std::string("bad request: missing field `url`"));
  HttpRequest out;
  out.url = r["url"].get<std::string>();
  // Parsed here only to tell a malformed address from a forbidden one in the error text;
  // host_allowed parses the URL again for itself.
  if (!parse_target(out.url)) return std::unexpected("bad request: not an http(s) URL: " + out.url);
  if (!host_allowed(out.url, patterns)) return std::unexpected("host of " + out.url + " is not allowed for this plugin");
  if (r.contains("method")) {
    if (!r["method"].is_string()) return std::unexpected(std::string("bad request: `method` must be a string"));
    out.method = r["method"].get<std::string>();
  }
  if (r.contains("headers")) {
    if (!r["headers"].is_object()) return std::unexpected(std::string("bad request: `headers` must be an object"));
    for (auto it = r["headers"].begin(); it != r["headers"].end(); ++it) {
      if (!it.value().is_string()) return std::unexpected("bad request: header " + it.key() + " must be a string");
      out.headers.emplace_back(it.key(), it.value().get<std::string>());
    }
  }
  // A text "body" wins when both forms are present. A body field that isn't a string is passed
  // over without an error, unlike a bad method or header.
  if (r.contains("body") && r["body"].is_string()) {
    out.body = r["body"].get<std::string>();
  } else if (r.contains("bodyBase64") && r["bodyBase64"].is_string()) {
    auto bytes = base64_decode(r["bodyBase64"].get<std::string>());
    if (!bytes) return std::unexpected("bad request: bodyBase64: " + bytes.error());
    out.body.assign(bytes->begin(), bytes->end());
  }
  out.follow_redirects = false;
  out.max_body = 64u * 1024 * 1024;
  // Rounds the remaining milliseconds up to whole seconds and keeps the result between 1 and 30:
  // 1500 gives 2, 0 gives 1, 60000 gives 30.
  std::uint64_t secs = std::clamp<std::uint64_t>((time_left_ms + 999) / 1000, 1, 30);
  auto client = make_http_client(secs);
  if (!client) return std::unexpected(client.error());
  auto resp = client->send(out);
  if (!resp) return std::unexpected(resp.error().text);
  Json reply = Json::object();
  reply["status"] = resp->status;
  Json headers = Json::object();
  for (const auto& [k, v] : resp->headers) {
    // A JSON object holds one value for each name, so repeated headers are joined: "a" followed by
    // "b" becomes "a, b".
    headers[k] = headers.contains(k) ? headers[k].get<std::string>() + ", " + v : v;
  }
  reply["headers"] = std::move(headers);
  // JSON text must be valid UTF-8, so other bytes travel as base64. The chip tells the two apart
  // by which field is present.
  if (is_valid_utf8(resp->body)) {
    reply["body"] = resp->body;
  } else {
    reply["bodyBase64"] = base64_encode(resp->body);
  }
  auto text = to_compact(reply);
  if (!text) return std::unexpected(text.error());
  return *text;
}

}  // namespace tovel
