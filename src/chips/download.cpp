/*
 * Downloads a package over HTTP or HTTPS into a string, making a new request for each redirect.
 * Before each request the URL's origin is compared with the first one's to decide whether the
 * token goes along. Callbacks see the status and then collect the body while send() runs, and
 * failures come back as text.
 */
#include "download.h"

#include "tovel/http/url.h"

namespace tovel::chips {

namespace {

// scheme://host[:port] of a URL that parse_url accepted.
std::string origin_of(const ParsedUrl& u) {
  std::string_view rest(u.text);
  std::size_t start = rest.find("://");
  if (start == std::string_view::npos) return u.text;
  rest.remove_prefix(start + 3);
  // Cut before the search for '@', so an '@' in the path or query is not taken for the end of user
  // information.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string authority(rest);
  // Host names ignore case. For https, "me@Host:443" ends up as "host", while "Host:8443" keeps
  // its port.
  for (auto& c : authority) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // An explicit default port names the same origin as none.
  if (u.scheme == "http" && authority.ends_with(":80")) authority.resize(authority.size() - 3);
  if (u.scheme == "https" && authority.ends_with(":443")) authority.resize(authority.size() - 4);
  return u.scheme + "://" + authority;
}

const char* reason(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return nullptr;
  }
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string status_with_reason(long status) {
  const char* phrase = reason(status);
  return std::to_string(status) + " " + (phrase != nullptr ? phrase : "<unknown status code>");
}

std::expected<std::string, std::string> download_package(const HttpClient& client, const std::string& url,
                                                         const std::optional<std::string>& token,
                                                         std::size_t max_bytes) {
  auto first = parse_url(url);
  if (!first) return std::unexpected("invalid URL: " + first.error());
  const std::string token_origin = origin_of(*first);
  std::string current = url;
  // Hop 0 is the first request, so six requests at most; a redirect answered to the sixth ends the
  // loop with the error below.
  for (int hop = 0; hop <= 5; ++hop) {
    auto here = parse_url(current);
    if (!here) return std::unexpected("invalid URL: " + here.error());
    // Checked on every hop, so a redirect cannot lead to another scheme either.
    if (here->scheme != "http" && here->scheme != "https") {
      return std::unexpected("refusing a URL of scheme " + here->scheme);
    }
    HttpRequest req;
    req.url = current;
    // Compared with the first URL, not the previous one: the token is dropped on a foreign origin
    // and sent again if the chain returns.
    if (token && origin_of(*here) == token_origin) with_bearer_header(req, *token);
    // The status comes first: only a 2xx body is the package and counts
    // against the cap (a refusal's page, however long, is its status). A
    // redirect's own body never reaches here.
    long status = 0;
    bool too_large = false;
    std::string body;
    req.on_status = [&status](long s) { status = s; };
    req.on_body = [&](const char* data, std::size_t len) {
      if (status < 200 || status > 299) return true;
      // The body never exceeds max_bytes, so the subtraction cannot wrap, as adding len could.
      // With a cap of 10 and 8 bytes held, 2 more fit and 3 end the transfer.
      if (len > max_bytes - body.size()) {
        too_large = true;
        return false;
      }
      body.append(data, len);
      return true;
    };
    auto resp = client.send(req);
    if (!resp) {
      // Stopping the transfer makes send() fail too, so the cap is reported ahead of the client's
      // own error.
      if (too_large) return std::unexpected("package is larger than " + std::to_string(max_bytes) + " bytes");
      return std::unexpected(resp.error().text);
    }
    if (is_redirect(resp->status)) {
      auto location = resp->header("location");
      if (!location) return std::unexpected("HTTP " + status_with_reason(resp->status) + " without a Location");
      // Resolved against the current URL, since a Location may be relative.
      auto next = resolve_url(current, *location);
      if (!next) return std::unexpected("invalid redirect: " + next.error());
      current = next->text;
      continue;
    }
    if (resp->status < 200 || resp->status > 299) {
      return std::unexpected("HTTP status " + status_with_reason(resp->status) + " for url (" + current + ")");
    }
    return body;
  }
  return std::unexpected(std::string("too many redirects"));
}

}  // namespace tovel::chips
