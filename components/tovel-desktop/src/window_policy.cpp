#include "tovel/desktop/window_policy.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "tovel/desktop/assets.h"

namespace tovel::desktop {

namespace {

constexpr Verdict F = Verdict::Follow;
constexpr Verdict R = Verdict::Refuse;
constexpr Verdict O = Verdict::Opener;

// Columns, by Road: program load, reload, same document, navigation,
// redirect, after a drop, main-frame answer, frame answer, download,
// clicked download, new window.
//
// - The interface's documents come only from the program itself, a reload
//   or a move within the shown document; an answer of theirs for a frame is
//   refused, so the interface never starts inside a frame whatever its
//   parent and its fragment (WebKit does not say which frame a navigation is
//   for, only which one an answer is for).
// - The main frame shows only the interface's documents and the blobs the
//   interface made; a web page's answer goes to the opener instead.
// - Everything else of the program's schemes, web pages and data documents
//   may show in frames (chips frame their files and web pages).
// - A redirect leads only to web pages; nothing is followed right after a
//   drop; about: addresses other than a frame's srcdoc are refused (about:
//   blank never gets an answer to refuse).
// - A download of the program's own content needs no click; one of a blob
//   some other document made, a web page's or a data address needs one.
// - A new window is never opened in the program: the opener gets web, mail
//   and phone addresses.
constexpr PolicyRow kRows[] = {
    {Origin::Interface, "interface", {F, F, F, R, R, R, F, R, F, F, R}},
    {Origin::InterfaceBlob, "interface blob", {F, F, F, F, R, R, F, F, F, F, R}},
    {Origin::ChipPackage, "chip package", {F, F, F, F, R, R, R, F, F, F, R}},
    {Origin::BlobPool, "blob pool", {F, F, F, F, R, R, R, F, F, F, R}},
    {Origin::BoundFolder, "bound folder", {F, F, F, F, R, R, R, F, F, F, R}},
    {Origin::VaultAsset, "vault asset", {F, F, F, F, R, R, R, F, F, F, R}},
    {Origin::StreamedFile, "streamed file", {F, F, F, F, R, R, R, F, F, F, R}},
    {Origin::ContentBlob, "content blob", {F, F, F, F, R, R, R, F, R, F, R}},
    {Origin::Web, "web page", {F, F, F, F, F, R, O, F, R, F, O}},
    {Origin::Data, "data", {F, F, F, F, R, R, R, F, R, F, R}},
    {Origin::Srcdoc, "srcdoc", {F, F, F, F, R, R, R, F, R, R, R}},
    {Origin::About, "about", {R, R, R, R, R, R, R, R, R, R, R}},
    {Origin::OutsideApp, "mail and phone", {O, O, O, O, R, R, R, R, R, R, O}},
    {Origin::Other, "other", {R, R, R, R, R, R, R, R, R, R, R}},
};
static_assert(std::size(kRows) == kOrigins);

constexpr std::string_view kRoadNames[] = {
    "program load", "reload",   "same document",    "navigation",      "redirect",  "after drop",
    "main-frame answer", "frame answer", "download", "clicked download", "new window",
};
static_assert(std::size(kRoadNames) == kRoads);

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The scheme of an address, lower case; empty when it has none.
std::string scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view s = uri.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return {};
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return lower(s);
}

// The plug-in scheme's path forms, read as its handler reads them: the path
// without query or fragment, split at "/", empty pieces dropped, each piece
// percent-decoded.
Origin plugin_origin(std::string_view rest) {
  // rest: what follows "tovel-plugin:".
  if (!rest.starts_with("//")) return Origin::ChipPackage;
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view host = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  if (lower(host) == "asset") return Origin::VaultAsset;
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  std::vector<std::string> segments;
  for (std::size_t at = 0; at <= path.size();) {
    auto next = path.find('/', at);
    if (next == std::string_view::npos) next = path.size();
    if (next > at) segments.push_back(percent_decode_lossy(path.substr(at, next - at)));
    at = next + 1;
  }
  if (segments.size() == 2 && segments[0] == "blob") return Origin::BlobPool;
  if (!segments.empty() && segments[0] == "__fs__") return Origin::BoundFolder;
  return Origin::ChipPackage;
}

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Finds `needle` (lower case) in `s` from `from` on, ignoring case.
std::size_t find_nocase(std::string_view s, std::string_view needle, std::size_t from) {
  if (needle.size() > s.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= s.size(); ++i) {
    bool hit = true;
    for (std::size_t k = 0; hit && k < needle.size(); ++k) {
      hit = std::tolower(static_cast<unsigned char>(s[i + k])) == needle[k];
    }
    if (hit) return i;
  }
  return std::string_view::npos;
}

// Whether a start tag's attribute text names a `src` attribute.
bool has_src(std::string_view attributes) {
  std::string a = lower(attributes);
  for (std::size_t at = a.find("src"); at != std::string::npos; at = a.find("src", at + 3)) {
    const bool starts = at == 0 || std::isspace(static_cast<unsigned char>(a[at - 1]));
    std::size_t after = at + 3;
    while (after < a.size() && std::isspace(static_cast<unsigned char>(a[after]))) ++after;
    if (starts && (after == a.size() || a[after] == '=' || a[after] == '/' || a[after] == '>')) return true;
  }
  return false;
}

// "'sha256-…'" of every inline script of a page, in document order.
std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> out;
  for (std::size_t at = find_nocase(html, "<script", 0); at != std::string_view::npos;) {
    std::size_t name_end = at + 7;
    if (name_end < html.size() && !std::isspace(static_cast<unsigned char>(html[name_end])) && html[name_end] != '>') {
      at = find_nocase(html, "<script", name_end);
      continue;
    }
    std::size_t tag_end = html.find('>', name_end);
    if (tag_end == std::string_view::npos) break;
    std::size_t close = find_nocase(html, "</script", tag_end + 1);
    if (close == std::string_view::npos) break;
    if (!has_src(html.substr(name_end, tag_end - name_end))) {
      std::string_view body = html.substr(tag_end + 1, close - tag_end - 1);
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
      out.push_back("'sha256-" + base64(digest, sizeof digest) + "'");
    }
    at = find_nocase(html, "<script", close + 8);
  }
  return out;
}

}  // namespace

std::span<const PolicyRow> window_policy() { return kRows; }

Verdict decide(Origin origin, Road road) {
  return kRows[static_cast<std::size_t>(origin)].verdicts[static_cast<std::size_t>(road)];
}

std::string_view origin_name(Origin origin) { return kRows[static_cast<std::size_t>(origin)].name; }
std::string_view road_name(Road road) { return kRoadNames[static_cast<std::size_t>(road)]; }

Origin classify_address(std::string_view uri, std::string_view home_scheme) {
  const std::string scheme = scheme_of(uri);
  if (scheme.empty()) return Origin::Other;
  const std::string home = lower(home_scheme);
  std::string_view rest = uri.substr(scheme.size() + 1);
  if (scheme == home) return Origin::Interface;
  if (scheme == "blob") {
    // A blob's address carries the origin of the document that made it.
    return !home.empty() && scheme_of(rest) == home ? Origin::InterfaceBlob : Origin::ContentBlob;
  }
  if (scheme == kPluginScheme) return plugin_origin(rest);
  if (scheme == kFileStreamScheme) return Origin::StreamedFile;
  if (scheme == "http" || scheme == "https") return Origin::Web;
  if (scheme == "data") return Origin::Data;
  if (scheme == "about") {
    return lower(rest.substr(0, rest.find_first_of("?#"))) == "srcdoc" ? Origin::Srcdoc : Origin::About;
  }
  if (scheme == "mailto" || scheme == "tel") return Origin::OutsideApp;
  return Origin::Other;
}

std::string interface_page_policy(std::string_view html) {
  const std::string own = "'self' " + std::string(kInterfaceOrigin);
  std::string scripts = own + " " + std::string(kPluginScheme) + "://localhost 'wasm-unsafe-eval'";
  for (const auto& h : inline_script_hashes(html)) scripts += " " + h;
  return "script-src " + scripts + "; worker-src " + own + " blob:; object-src 'none'; base-uri 'self'; " +
         "frame-ancestors 'none'";
}

}  // namespace tovel::desktop
