/*
 * Connects a plugin to an OAuth provider through the user's browser, with the authorization code
 * flow and PKCE. oauth_connect checks grants and config, listens on a loopback port, opens the
 * provider's page and waits for the browser to come back with a code, which it trades for tokens
 * and saves in the keychain. The order matters: the port must be known before the URL is built,
 * and the listener must be ready before the browser opens. The redirect URI, verifier and state
 * made at the start are all needed again after the wait.
 */
#include "tovel/caps/oauth_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <curl/curl.h>

#include "tovel/core/accept_failure.h"
#include "tovel/core/base64.h"
#include "tovel/core/ids.h"
#include "tovel/core/text.h"
#include "tovel/core/time.h"
#include "tovel/core/unique_fd.h"
#include "tovel/http/http_client.h"
#include "tovel/http/url.h"

namespace tovel::caps {

namespace {

constexpr std::string_view kPage =
    "<!doctype html><html><body style=\"font-family:sans-serif\"><h3>Tovel</h3><p>You can close this window and "
    "return to the app.</p></body></html>";

ApiError err(ApiErrorCode code, std::string message) { return ApiError{code, std::move(message), false}; }

std::string errno_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// A UUID's text without its hyphens is 32 hex digits, which need no escaping in a URL.
std::string hex_uuid() {
  std::string u = new_uuid();
  std::erase(u, '-');
  return u;
}

// application/x-www-form-urlencoded: a space is "+".
std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps bytes from 0x80 up positive, as isalnum and the table index below require.
  // "/" is 0x2F, so it splits into 2 and 15 and becomes "%2F".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, which is "/". A "%" without two hex digits after it is not
      // an escape and is copied as it stands, so "100%" survives.
      out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  // Runs after the loop because the bytes of one UTF-8 character arrive as separate escapes and
  // can be judged only once joined.
  return replace_invalid_utf8(out);
}

struct Redirect {
  std::optional<std::string> code, state;
};

// From "GET /?code=abc&state=xyz HTTP/1.1" this takes code "abc" and state "xyz". It has no error
// result: an empty or malformed request leaves both fields unset.
Redirect parse_redirect(std::string_view request) {
  Redirect r;
  std::string_view line = request.substr(0, request.find('\n'));
  // The second word of the request line is the target.
  auto skip_ws = [](std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
  };
  std::string_view rest = skip_ws(line);
  // find_first_of gives npos when the line is a single word; min turns that into the size, because
  // substr would throw on a start beyond the end.
  rest = rest.substr(std::min(rest.size(), rest.find_first_of(" \t\r\n\f\v")));
  rest = skip_ws(rest);
  std::string_view target = rest.substr(0, rest.find_first_of(" \t\r\n\f\v"));
  auto q = target.find('?');
  if (q == std::string_view::npos) return r;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    std::string_view piece = query.substr(0, query.find('&'));
    // A piece shorter than query was ended by "&", which is stepped over; otherwise it was the
    // last. "a=1&b=2" gives a piece of 3 characters and goes on from index 4.
    query = piece.size() < query.size() ? query.substr(piece.size() + 1) : std::string_view{};
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = piece.substr(0, eq);
    // Keys are compared without decoding, and a repeated key keeps its last value. "code=" counts
    // as a code that is present but empty.
    if (key == "code") r.code = form_decode(piece.substr(eq + 1));
    if (key == "state") r.state = form_decode(piece.substr(eq + 1));
  }
  return r;
}

// The page is a courtesy, so the result of send is ignored. MSG_NOSIGNAL keeps a browser that has
// already hung up from killing the process with SIGPIPE.
void answer_browser(int fd) {
  std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(kPage.size()) +
                     "\r\nConnection: close\r\n\r\n" + std::string(kPage);
  (void)!::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
}


}  // namespace

std::expected<OAuthConfig, std::string> oauth_config_from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct OAuthConfig"));
  OAuthConfig c;
  // These three are required and must be strings. Their content is not judged here; oauth_connect
  // checks the URLs.
  for (auto [key, field] : {std::pair{"authUrl", &c.authUrl}, std::pair{"tokenUrl", &c.tokenUrl},
                            std::pair{"clientId", &c.clientId}}) {
    auto it = v.find(key);
    if (it == v.end()) return std::unexpected(missing_field(key));
    auto s = read_string(*it);
    if (!s) return std::unexpected(s.error());
    *field = *s;
  }
  // scopes may be absent but not null, since null is not an array. audience and redirect below
  // accept null as absent.
  if (auto s = v.find("scopes"); s != v.end()) {
    if (!s->is_array()) return std::unexpected(invalid_type(*s, "a sequence"));
    for (const auto& e : *s) {
      auto t = read_string(e);
      if (!t) return std::unexpected(t.error());
      c.scopes.push_back(*t);
    }
  }
  for (auto [key, field] : {std::pair{"audience", &c.audience}, std::pair{"redirect", &c.redirect}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    auto s = read_string(*it);
    if (!s) return std::unexpected(s.error());
    *field = *s;
  }
  return c;
}

Pkce make_pkce() {
  Pkce p;
  // Two UUIDs give 64 characters, within the 43 to 128 that PKCE allows for a verifier.
  p.verifier = hex_uuid() + hex_uuid();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(p.verifier.data(), p.verifier.size(), digest, &len, EVP_sha256(), nullptr);
  // The S256 challenge is the SHA-256 of the verifier in URL-safe base64 without padding: 32 bytes
  // make 44 characters, and 43 once the "=" is removed.
  std::string b64 = base64_encode(digest, len);
  for (auto& ch : b64) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  p.challenge = b64;
  p.state = hex_uuid();
  return p;
}

std::expected<std::string, std::string> authorization_url(const OAuthConfig& c, const std::string& redirect_uri,
                                                          const Pkce& p) {
  CURLU* u = curl_url();
  // libcurl's parser is used to reject a malformed authUrl and to learn whether it has a query.
  // Its own rendering of the URL is not used.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, c.authUrl.c_str(), 0);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  // Each variable value is form-encoded, so an "&" or "=" inside one cannot start a new parameter.
  std::string pairs = "client_id=" + form_encode(c.clientId) + "&response_type=code&redirect_uri=" +
                      form_encode(redirect_uri) + "&state=" + form_encode(p.state) +
                      "&code_challenge=" + form_encode(p.challenge) + "&code_challenge_method=S256";
  if (!c.scopes.empty()) {
    std::string scope;
    // Scopes travel as one value joined by spaces: "read" and "write" become "read write", then
    // "read+write" once encoded.
    for (const auto& s : c.scopes) scope += (scope.empty() ? "" : " ") + s;
    pairs += "&scope=" + form_encode(scope);
  }
  if (c.audience) pairs += "&audience=" + form_encode(*c.audience);
  char* existing = nullptr;
  bool has_query = curl_url_get(u, CURLUPART_QUERY, &existing, 0) == CURLUE_OK && existing != nullptr;
  curl_free(existing);
  curl_url_cleanup(u);
  // Appended to the text as given, so the provider's own parameters stay
  // exactly as they were written.
  std::string url = c.authUrl;
  std::string fragment;
  // A fragment ends a URL, so it is set aside and put back last; parameters added after "#" would
  // not reach the provider. "auth?x=1#top" becomes "auth?x=1&client_id=...#top".
  if (auto hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  if (!has_query) {
    url += "?";
  } else if (!url.ends_with("?") && !url.ends_with("&")) {
    url += "&";
  }
  url += pairs + fragment;
  return url;
}

std::expected<Json, ApiError> oauth_connect(const GrantSource& grants, const PluginKeychain& kc,
                                            std::string_view plugin_id, std::string_view provider,
                                            const Json& config, const ConnectOptions& options) {
  // The length is counted in bytes, so a name with non-ASCII characters reaches the limit sooner.
  if (provider.empty() || provider.size() > 128) {
    return std::unexpected(err(ApiErrorCode::InvalidArgument, "provider must be 1..=128 chars"));
  }
  if (auto g = check_capability(grants, plugin_id, "oauth:" + std::string(provider)); !g) {
    return std::unexpected(g.error());
  }
  auto cfg = oauth_config_from_json(config);
  if (!cfg) return std::unexpected(err(ApiErrorCode::InvalidArgument, "bad oauth config: " + cfg.error()));
  // The host posts the chip's codes and refresh tokens to the token URL for
  // as long as the bundle lives: it must be web and one of the chip's grants.
  for (auto [name, url] : {std::pair{"authUrl", &cfg->authUrl}, std::pair{"tokenUrl", &cfg->tokenUrl}}) {
    auto parsed = parse_url(*url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
      return std::unexpected(
          err(ApiErrorCode::InvalidArgument, std::string("bad ") + name + ": an http or https URL is required"));
    }
    // tokenUrl needs an "http:" grant because this host sends requests to it. authUrl is opened by
    // the browser and is checked for form alone.
    if (std::string_view(name) == "tokenUrl") {
      if (auto g = check_capability(grants, plugin_id, "http:" + parsed->host); !g) return std::unexpected(g.error());
    }
  }
  // Leaving redirect out means the same as "loopback".
  if (cfg->redirect && *cfg->redirect != "loopback") {
    return std::unexpected(err(ApiErrorCode::InvalidArgument,
                               "unsupported redirect '" + *cfg->redirect + "' (only 'loopback' is supported)"));
  }
  Pkce pkce = make_pkce();

  UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (listener.get() < 0) return std::unexpected(err(ApiErrorCode::Internal, "loopback bind: " + errno_text(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back into addr.
  // INADDR_LOOPBACK keeps the listener out of reach of other machines.
  addr.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.get(), 16) != 0) {
    return std::unexpected(err(ApiErrorCode::Internal, "loopback bind: " + errno_text(errno)));
  }
  socklen_t alen = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
    return std::unexpected(err(ApiErrorCode::Internal, errno_text(errno)));
  }
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto url = authorization_url(*cfg, redirect_uri, pkce);
  if (!url) return std::unexpected(err(ApiErrorCode::InvalidArgument, "bad authUrl: " + url.error()));
  // The socket is already listening, so a redirect that arrives before the first accept waits in
  // the backlog.
  if (auto o = options.open_url(*url); !o) {
    return std::unexpected(err(ApiErrorCode::Internal, "open browser: " + o.error()));
  }
  // Accepting must not block, or the deadline would go unchecked while no browser connects. On
  // Linux the accepted connection does not inherit the flag, so its recv still waits.
  if (::fcntl(listener.get(), F_SETFL, ::fcntl(listener.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return std::unexpected(err(ApiErrorCode::Internal, errno_text(errno)));
  }
  // The steady clock keeps the timeout right when the wall clock is changed. The deadline is
  // tested once per turn, so a slow read may run a few seconds past it.
  const auto deadline = std::chrono::steady_clock::now() + options.redirect_timeout;
  Redirect got;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(err(ApiErrorCode::Busy, "oauth redirect timed out"));
    }
    UniqueFd conn{::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)};
    if (conn.get() < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // Retry goes straight back to accept and Backoff pauses first; both still end at the
      // deadline. Fatal gives up at once.
      switch (classify_accept_failure(e)) {
        case AcceptFailure::Retry:
          continue;
        case AcceptFailure::Backoff:
          std::this_thread::sleep_for(kAcceptBackoff);
          continue;
        case AcceptFailure::Fatal:
          return std::unexpected(err(ApiErrorCode::Internal, "loopback accept: " + errno_text(e)));
      }
    }
    // One read, waiting at most a few seconds for the browser to send.
    timeval tv{5, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[8192];
    ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    // A closed connection gives n = 0 and a timeout gives -1. Both become an empty request, which
    // holds no code, so the wait goes on.
    std::string request = n > 0 ? replace_invalid_utf8(std::string_view(buf, static_cast<std::size_t>(n))) : "";
    Redirect r = parse_redirect(request);
    answer_browser(conn.get());
    // Browsers also ask for things such as a page icon. Requests without a code get the page too,
    // but do not end the wait.
    if (!r.code) continue;
    got = std::move(r);
    break;
  }
  // state ties the redirect to this attempt. A code that arrives with another state, or none, ends
  // the call before anything is sent to the token URL.
  if (!got.state || *got.state != pkce.state) {
    return std::unexpected(err(ApiErrorCode::PermissionDenied, "oauth state mismatch"));
  }

  auto client = make_http_client(30);
  if (!client) return std::unexpected(err(ApiErrorCode::Internal, client.error()));
  client->options().accept_encoding = false;  // the token request sends only its own headers
  HttpRequest tr;
  tr.method = "POST";
  tr.url = cfg->tokenUrl;
  tr.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  tr.headers.emplace_back("Accept", "application/json");
  // redirect_uri must be the same text as in the authorization URL, or the provider refuses the
  // code. The verifier shows that the sender is the one who made the challenge.
  tr.body = "grant_type=authorization_code&code=" + form_encode(*got.code) + "&redirect_uri=" +
            form_encode(redirect_uri) + "&client_id=" + form_encode(cfg->clientId) +
            "&code_verifier=" + form_encode(pkce.verifier);
  tr.max_body = 1 << 20;
  auto resp = client->send(tr);
  if (!resp) return std::unexpected(err(ApiErrorCode::Internal, "token exchange: " + resp.error().text));
  // Other statuses are not refused here; they succeed or fail by whether the body parses as a
  // token response.
  if (resp->status >= 400 && resp->status <= 599) {
    return std::unexpected(err(ApiErrorCode::Internal, "token exchange: status " + std::to_string(resp->status)));
  }
  auto j = parse_json_strict(resp->body);
  if (!j) return std::unexpected(err(ApiErrorCode::Internal, "token json: " + j.error()));
  auto token = token_response_from_json(*j);
  if (!token) return std::unexpected(err(ApiErrorCode::Internal, "token json: " + token.error()));
  TokenBundle b;
  b.access = token->access_token;
  b.refresh = token->refresh_token;
  // The provider sends a lifetime, while the bundle stores a moment in seconds: at 1,000,000 with
  // no expires_in, the expiry is 1,003,600.
  b.expiry = now_secs() + token->expires_in.value_or(3600);
  b.token_url = cfg->tokenUrl;
  b.client_id = cfg->clientId;
  b.scopes = cfg->scopes;
  {
    // The lock is taken for the save alone, not during the browser wait or the exchange, so a slow
    // login does not hold up others using this bundle. lock is declared before guard and so
    // outlives it.
    auto lock = bundle_lock(plugin_id, provider);
    std::lock_guard guard(*lock);
    if (auto s = save_token_bundle(kc, plugin_id, provider, b); !s) return std::unexpected(s.error());
  }
  // The tokens themselves are not in the answer; the plugin learns that it is connected and when
  // the access token expires.
  Json out = Json::object();
  out["connected"] = true;
  out["expiresAt"] = b.expiry;
  return out;
}

}  // namespace tovel::caps
