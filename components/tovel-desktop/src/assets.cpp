/*
 * Turns a request path into an uncompressed asset body with a MIME type, from a table of
 * brotli-compressed entries. serve_asset percent-decodes the path, tries a fixed list of candidate
 * keys through AssetTable::find, and unpacks the first match. AssetTable::get takes the same
 * lookup and unpacking steps for an exact key, without decoding or fallbacks. The binary search in
 * find needs the entries sorted by key in ascending byte order.
 */
#include "tovel/desktop/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

namespace tovel::desktop {

const AssetEntry* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return std::string_view(e.key) < k; });
  // lower_bound yields the first key not less than the requested one, so equality must still be
  // checked.
  if (it == entries_.end() || std::string_view(it->key) != key) return nullptr;
  return &*it;
}

bool brotli_decompress(std::span<const std::uint8_t> in, std::size_t plain_size, std::vector<std::uint8_t>& out) {
  out.resize(plain_size);
  // On input this is the buffer capacity, on return the bytes written. Output larger than
  // plain_size makes the decoder fail, and shorter output is caught by the final comparison. After
  // a failure, out still holds plain_size bytes that must not be used.
  std::size_t decoded = plain_size;
  if (BrotliDecoderDecompress(in.size(), in.data(), &decoded, out.data()) != BROTLI_DECODER_RESULT_SUCCESS) {
    return false;
  }
  return decoded == plain_size;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (e == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  if (!brotli_decompress({e->data, e->size}, e->plain_size, out)) return std::nullopt;
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every ill-formed UTF-8 sequence with U+FFFD.
std::string utf8_lossy(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = b[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    // A stray continuation byte leaves len at 0, and a sequence cut off by the end of the string
    // fails here before any read past it.
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    if (ok) {
      // Rejects overlong forms, surrogates and values above U+10FFFF. For example, C0 AF decodes
      // to 0x2F, which is below 0x80 and so is refused.
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF)) {
        ok = false;
      }
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Advancing one byte resynchronises on the next one, so a truncated E2 82 yields two
      // replacement characters.
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string percent_decode_lossy(std::string_view s) {
  std::string raw;
  raw.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must exist. "%2F" becomes 2 * 16 + 15 = 47, a slash, while "%4" at the end
    // or "%zz" is copied literally.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    raw += s[i];
  }
  return utf8_lossy(raw);
}

std::string mime_for_path(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},           {".json", "application/json"},
      {".map", "application/json"},  {".svg", "image/svg+xml"},      {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
      {".webp", "image/webp"},       {".avif", "image/avif"},        {".ico", "image/x-icon"},
      {".webm", "video/webm"},       {".mp4", "video/mp4"},          {".woff", "font/woff"},
      {".woff2", "font/woff2"},      {".ttf", "font/ttf"},           {".otf", "font/otf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},         {".md", "text/markdown"},
      {".xml", "application/xml"},   {".pdf", "application/pdf"},    {".fbx", "application/octet-stream"},
      {".glb", "model/gltf-binary"}, {".gltf", "model/gltf+json"},   {".ktx2", "image/ktx2"},
  };
  // Searching only the last segment keeps a dot in a directory name from counting as an extension.
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return std::string(t);
  }
  return "application/octet-stream";
}

std::expected<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode_lossy(p);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // "/docs/" tries "/docs", "/docs.html", "/docs/index.html", then "/index.html". Unknown paths
  // therefore get the root page, and the not-found error arises only when that is absent too.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    const AssetEntry* e = table.find(key);
    if (e == nullptr) continue;
    ServedAsset out;
    out.key = key;
    // The type comes from the matched key, so "/about" served from "/about.html" is text/html.
    out.mime = mime_for_path(key);
    if (!brotli_decompress({e->data, e->size}, e->plain_size, out.body)) {
      // A match that fails to unpack ends the search rather than falling through to another
      // candidate.
      return std::unexpected("asset " + key + " is damaged");
    }
    return out;
  }
  return std::unexpected("asset not found: " + path);
}

}  // namespace tovel::desktop
