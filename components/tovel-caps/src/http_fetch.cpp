/*
 * Performs an HTTP request for a plugin, limited to the hosts granted to it. http_fetch turns the
 * JSON request into a FetchRequest, checks the grant for its host, and only then reads the
 * credential from the keychain and sends. send_granted follows redirects itself, so that each new
 * host passes the same check and credentials are dropped when the host changes. The answer comes
 * back as JSON with status, headers and a body that is text or parsed JSON.
 */
#include "tovel/caps/http_fetch.h"

#include <algorithm>
#include <map>

#include "tovel/core/base64.h"
#include "tovel/core/text.h"
#include "tovel/http/http_client.h"
#include "tovel/http/url.h"

namespace tovel::caps {

namespace {

ApiError invalid(std::string m) { return ApiError{ApiErrorCode::InvalidArgument, std::move(m), false}; }
ApiError internal(std::string m) { return ApiError{ApiErrorCode::Internal, std::move(m), false}; }

// Has three outcomes: absent or null gives an empty optional, a string gives its value, and any
// other type is an error, so a mistyped field is not mistaken for a missing one.
std::expected<std::optional<std::string>, std::string> opt_text(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

struct FetchRequest {
  std::string url;
  std::optional<std::string> method;
  std::map<std::string, std::string> headers;  // byte order of the names
  std::optional<std::string> body;
  bool json = false;
  std::optional<HttpAuth> auth;
};

// url is the one required field; the others keep their defaults when absent or null. Keys not
// looked up here are ignored.
std::expected<FetchRequest, std::string> fetch_request_from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct HttpRequest"));
  FetchRequest r;
  auto url = v.find("url");
  if (url == v.end()) return std::unexpected(missing_field("url"));
  auto u = read_string(*url);
  if (!u) return std::unexpected(u.error());
  r.url = *u;
  auto m = opt_text(v, "method");
  if (!m) return std::unexpected(m.error());
  r.method = *m;
  if (auto h = v.find("headers"); h != v.end() && !h->is_null()) {
    if (!h->is_object()) return std::unexpected(invalid_type(*h, "a map"));
    for (auto& [k, val] : h->items()) {
      auto t = read_string(val);
      if (!t) return std::unexpected(t.error());
      // Names are kept as written and compared by case, so "Accept" and "accept" would be two
      // entries.
      r.headers[k] = *t;
    }
  }
  auto body = opt_text(v, "body");
  if (!body) return std::unexpected(body.error());
  r.body = *body;
  if (auto j = v.find("json"); j != v.end() && !j->is_null()) {
    auto b = read_bool(*j);
    if (!b) return std::unexpected(b.error());
    r.json = *b;
  }
  if (auto a = v.find("auth"); a != v.end() && !a->is_null()) {
    auto auth = http_auth_from_json(*a);
    if (!auth) return std::unexpected(auth.error());
    r.auth = *auth;
  }
  return r;
}

bool printable_header_value(std::string_view v) {
  // The unsigned char parameter matters: bytes from 0x80 up would be negative as a signed char. An
  // empty value passes.
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Names the headers that are dropped on a change of host even when the plugin set them itself
// rather than through auth.
bool is_credential_header(std::string_view name) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  return n == "authorization" || n == "cookie" || n == "proxy-authorization";
}

std::expected<Json, std::string> parse_reply_json(const std::string& text) { return parse_json(text); }

}  // namespace

std::expected<HttpAuth, std::string> http_auth_from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct HttpAuth"));
  HttpAuth a;
  // Pairs each JSON key with a member's address, so one loop fills all four. None is required
  // here; auth_header_value decides which combination is usable.
  for (auto [key, field] : {std::pair{"secret", &a.secret}, std::pair{"oauth", &a.oauth},
                            std::pair{"scheme", &a.scheme}, std::pair{"header", &a.header}}) {
    auto t = opt_text(v, key);
    if (!t) return std::unexpected(t.error());
    *field = *t;
  }
  return a;
}

std::expected<std::string, ApiError> auth_header_value(const PluginKeychain& kc, std::string_view plugin_id,
                                                       const HttpAuth& auth) {
  // oauth wins when both it and secret are given, and scheme is then not looked at.
  if (auth.oauth) {
    auto token = oauth_access_token(kc, plugin_id, *auth.oauth);
    if (!token) return std::unexpected(token.error());
    return "Bearer " + *token;
  }
  if (!auth.secret) return std::unexpected(invalid("auth requires either `secret` or `oauth`"));
  auto value = plugin_keychain_read(kc, plugin_id, *auth.secret);
  if (!value) {
    return std::unexpected(ApiError{ApiErrorCode::NotFound, "secret '" + *auth.secret + "' is not set", false});
  }
  // The scheme is matched by exact case, so "bearer" is an error.
  const std::string scheme = auth.scheme.value_or("Bearer");
  if (scheme == "Bearer") return "Bearer " + *value;
  if (scheme == "Token") return "Token " + *value;
  // The stored secret must already be in user:password form, since it is encoded as a whole:
  // "user:pw" becomes "dXNlcjpwdw==".
  if (scheme == "Basic") return "Basic " + base64_encode(*value);
  if (scheme == "raw") return *value;
  return std::unexpected(invalid("unknown auth scheme '" + scheme + "'"));
}

// Gives the host that grants are checked against. An empty host is refused, as it would otherwise
// yield the bare capability "http:".
std::expected<std::string, ApiError> url_host(std::string_view url) {
  auto p = parse_url(url);
  if (!p) return std::unexpected(invalid("bad url: " + p.error()));
  if (p->host.empty()) return std::unexpected(invalid("url has no host"));
  return p->host;
}

std::expected<HttpResponse, HttpError> send_granted(const GrantSource& grants, std::string_view plugin_id,
                                                   const HttpClient& client, HttpRequest out,
                                                   const std::optional<std::string>& credential_header) {
  // The host of the first URL is not checked here: the caller must have done that. This function
  // checks the redirect targets.
  auto first = parse_url(out.url);
  if (!first) return std::unexpected(HttpError{HttpError::Kind::Other, first.error()});
  std::string current_host = first->host;
  // Ten redirects are followed, with hops at 0 to 9. If the eleventh response redirects as well,
  // hops is 10 and the call fails.
  for (int hops = 0;; ++hops) {
    auto resp = client.send(out);
    if (!resp) return resp;
    long s = resp->status;
    auto location = resp->header("location");
    // A redirect status without a Location header cannot be followed and is returned as an
    // ordinary response.
    if (!(s == 301 || s == 302 || s == 303 || s == 307 || s == 308) || !location) return resp;
    if (hops >= 10) return std::unexpected(HttpError{HttpError::Kind::Other, "too many redirects"});
    // A relative location is resolved against the URL just requested, not the first one, so a
    // chain of relative redirects works.
    auto next = resolve_url(out.url, *location);
    if (!next || next->host.empty()) return std::unexpected(HttpError{HttpError::Kind::Other, "bad redirect location"});
    if (!check_capability(grants, plugin_id, "http:" + next->host)) {
      return std::unexpected(
          HttpError{HttpError::Kind::Other, "redirect to a host that is not granted: " + next->host});
    }
    if (next->host != current_host) {
      // The credential goes to the host it was meant for only, whatever the
      // header that carries it is called.
      std::string custom = credential_header.value_or("");
      std::transform(custom.begin(), custom.end(), custom.begin(), [](unsigned char c) { return std::tolower(c); });
      // The headers are removed from out itself, so they stay gone for the rest of the chain, even
      // if a later redirect returns to the first host.
      std::erase_if(out.headers, [&custom](const auto& h) {
        std::string n = h.first;
        std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
        return is_credential_header(n) || (!custom.empty() && n == custom);
      });
    }
    // 303 turns any method into a GET without a body; 301 and 302 do so for POST. A PUT answered
    // with 302 stays a PUT, and 307 and 308 repeat method and body unchanged.
    if (s == 303 || ((s == 301 || s == 302) && out.method == "POST")) {
      out.method = "GET";
      out.body.clear();
    }
    out.url = next->text;
    current_host = next->host;
  }
}

std::expected<Json, ApiError> http_fetch(const GrantSource& grants, const PluginKeychain& kc,
                                         std::string_view plugin_id, const Json& raw) {
  auto req = fetch_request_from_json(raw);
  if (!req) return std::unexpected(invalid("bad http request: " + req.error()));
  auto host = url_host(req->url);
  if (!host) return std::unexpected(host.error());
  // Comes before the keychain is read and before anything is sent, so a plugin without the grant
  // causes neither. The "http:" prefix is the same for https URLs.
  if (auto g = check_capability(grants, plugin_id, "http:" + *host); !g) return std::unexpected(g.error());

  std::string method = req->method.value_or("GET");
  // Lower-case names such as "get" are accepted. The list below is closed, so HEAD, for one, is
  // refused.
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
  if (method != "GET" && method != "PUT" && method != "POST" && method != "PATCH" && method != "DELETE") {
    return std::unexpected(invalid("unsupported method " + method));
  }
  auto client = make_http_client(30);
  if (!client) return std::unexpected(internal("http client: " + client.error()));
  // 30 s for the head, then 30 s for the whole body; and no header the chip
  // did not ask for but the library's Accept.
  client->options().head_timeout_secs = 30;
  client->options().body_timeout_secs = 30;
  client->options().accept_encoding = false;

  HttpRequest out;
  out.method = method;
  out.url = req->url;
  for (const auto& [k, v] : req->headers) out.headers.emplace_back(k, v);
  if (req->auth) {
    auto value = auth_header_value(kc, plugin_id, *req->auth);
    if (!value) return std::unexpected(value.error());
    out.headers.emplace_back(req->auth->header.value_or("Authorization"), *value);
  }
  if (req->body) out.body = *req->body;
  // The whole body is read, so that the refusal names its length; no more
  // than the cap of it is kept.
  out.max_body = kFetchBodyCap;
  out.count_past_max = true;

  // The header name is passed along so that a custom one, such as X-Api-Key, is also dropped on a
  // change of host. With none given, the default Authorization is covered by is_credential_header.
  auto resp = send_granted(grants, plugin_id, *client, out, req->auth ? req->auth->header : std::nullopt);
  if (!resp && resp.error().in_body) return std::unexpected(internal("http body: " + resp.error().text));
  if (!resp) return std::unexpected(internal("http send: " + resp.error().text));
  // body_bytes is the full length, not the length kept, so a cut-off body is refused and not
  // returned as if whole. A body of exactly the cap passes.
  if (resp->body_bytes > kFetchBodyCap) {
    return std::unexpected(invalid("response body " + std::to_string(resp->body_bytes) + " bytes exceeds the " +
                                   std::to_string(kFetchBodyCap) + "-byte cap"));
  }
  // The map holds one value per name: for a repeated header the last printable value wins. Values
  // with control or non-ASCII bytes are left out.
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : resp->headers) {
    if (printable_header_value(v)) headers[k] = v;
  }
  Json reply = Json::object();
  reply["status"] = resp->status;
  Json h = Json::object();
  for (const auto& [k, v] : headers) h[k] = v;
  reply["headers"] = std::move(h);
  // Done before the parse as well, so a stray invalid byte inside a JSON string is replaced
  // instead of making the whole reply fail.
  std::string text = replace_invalid_utf8(resp->body);
  if (req->json) {
    auto j = parse_reply_json(text);
    // The status plays no part: with json set, an error page in HTML ends here as an error and its
    // status is not returned.
    if (!j) return std::unexpected(internal("response is not valid json: " + j.error()));
    reply["body"] = std::move(*j);
  } else {
    reply["body"] = std::move(text);
  }
  return reply;
}

}  // namespace tovel::caps
