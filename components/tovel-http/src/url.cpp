/*
 * Parses absolute URLs and resolves references with curl's URL API, giving both results the same
 * normalised form. parse_url and resolve_url each load a CURLU handle and pass it to finish, which
 * reads the parts and frees the handle. On failure they free it themselves and return curl's error
 * text, except that parse_url accepts URLs such as "mailto:" ones without a host.
 */
#include "tovel/http/url.h"

#include <curl/curl.h>

#include <algorithm>

namespace tovel {

namespace {

// Copies one part out and frees curl's string. A missing part and a failed read both give an empty
// string.
std::string take(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, flags) != CURLUE_OK || s == nullptr) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

// Takes over the handle and frees it, so callers must not touch `u` afterwards.
std::expected<ParsedUrl, std::string> finish(CURLU* u) {
  ParsedUrl p;
  p.text = take(u, CURLUPART_URL);
  p.scheme = take(u, CURLUPART_SCHEME);
  p.host = take(u, CURLUPART_HOST, CURLU_PUNYCODE);
  // When the ASCII form cannot be produced, the host is kept as curl holds it.
  if (p.host.empty()) p.host = take(u, CURLUPART_HOST);
  // The flag fills in the scheme's port, so an https URL without one gives 443; an unknown scheme
  // gives nothing and leaves 0.
  const std::string port = take(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) && std::stoul(port) <= 65535)
    p.port = static_cast<std::uint16_t>(std::stoul(port));
  std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::transform(p.host.begin(), p.host.end(), p.host.begin(), [](unsigned char c) { return std::tolower(c); });
  curl_url_cleanup(u);
  return p;
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
  CURLU* u = curl_url();
  std::string t(text);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, t.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    // "data:…", "mailto:…": an absolute URL without an authority has no host.
    auto colon = t.find(':');
    bool scheme_ok = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(t[0])) &&
                     std::all_of(t.begin(), t.begin() + static_cast<long>(colon), [](unsigned char c) {
                       return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                     });
    // "mailto:x" passes with scheme "mailto", whereas text with "//" after the colon claims an
    // authority, so curl's error stands.
    if (scheme_ok && t.compare(colon + 1, 2, "//") != 0) {
      ParsedUrl p;
      p.text = t;
      p.scheme = t.substr(0, colon);
      std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
      return p;
    }
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  return finish(u);
}

std::expected<ParsedUrl, std::string> resolve_url(std::string_view base, std::string_view reference) {
  CURLU* u = curl_url();
  std::string b(base), r(reference);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // Setting a URL on a handle that already holds one makes curl resolve it: base path /x/y with
  // reference "z" gives /x/z, and an absolute reference replaces the base.
  if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  return finish(u);
}

}  // namespace tovel
