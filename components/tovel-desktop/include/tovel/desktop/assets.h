#pragma once
// A read-only table of files compiled into the program (each one Brotli
// stream) and the rule by which a content scheme serves it. Needs no window
// system.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovel::desktop {

struct AssetEntry {
  const char* key;              // "/index.html"
  const std::uint8_t* data;     // Brotli stream
  std::size_t size;             // compressed size
  std::size_t plain_size;       // decompressed size
};

class AssetTable {
 public:
  // `entries` sorted by key (the generator sorts them); `script_hashes` one
  // "'sha256-…'" text per JavaScript file, in key order.
  AssetTable(std::span<const AssetEntry> entries, std::span<const char* const> script_hashes)
      : entries_(entries), script_hashes_(script_hashes) {}

  const AssetEntry* find(std::string_view key) const;
  // The decompressed bytes of an entry, or nothing when the key is absent or
  // the stream does not decompress to the recorded size.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  std::span<const AssetEntry> list() const { return entries_; }
  std::span<const char* const> script_hashes() const { return script_hashes_; }

 private:
  std::span<const AssetEntry> entries_;
  std::span<const char* const> script_hashes_;
};

struct ServedAsset {
  std::string key;  // the entry served
  std::string mime;
  std::vector<std::uint8_t> body;
};

// Serves a request path: one trailing "/" removed, percent-escapes decoded,
// "" means "index.html"; then the path, the path + ".html", the path +
// "/index.html" and "index.html" are tried in that order. Fails with
// "asset not found: {path}" when not even "index.html" exists.
std::expected<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view request_path);

// The content type for a file name, "application/octet-stream" when its
// extension is not known.
std::string mime_for_path(std::string_view path);

// Percent-decoding where invalid UTF-8 becomes U+FFFD.
std::string percent_decode_lossy(std::string_view s);

bool brotli_decompress(std::span<const std::uint8_t> in, std::size_t plain_size, std::vector<std::uint8_t>& out);

}  // namespace tovel::desktop
