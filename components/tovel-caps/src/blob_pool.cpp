/*
 * Stores byte blobs under a content-derived id and turns such an id back into a file path. Storing
 * normalises the extension, lets the asset pool write the bytes and joins the returned digest and
 * extension into the id; resolving accepts nothing but that shape before it touches the disk.
 */
#include "tovel/caps/blob_pool.h"

#include <system_error>

#include "tovel/assets/pool.h"
#include "tovel/stores/store_io.h"

namespace tovel::caps {

namespace fs = std::filesystem;

namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool valid_ext(std::string_view ext) {
  if (ext.empty() || ext.size() > 8) return false;
  for (char c : ext) {
    if (!alnum(c)) return false;
  }
  return true;
}

}  // namespace

fs::path blobs_dir() { return plugins_data_dir() / "blobs"; }

std::expected<std::string, FsError> blob_put(const fs::path& pool, std::span<const std::uint8_t> bytes,
                                             std::string_view ext) {
  // Leading dots go and ASCII capitals are lowered, so ".PNG" gives "png"; an input of dots alone
  // becomes empty and is denied.
  std::size_t dots = ext.find_first_not_of('.');
  std::string norm(dots == std::string_view::npos ? std::string_view() : ext.substr(dots));
  for (char& c : norm) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!valid_ext(norm)) return std::unexpected(FsError::denied("invalid blob extension " + caps::quoted(norm)));
  auto digest = assets::pool_write_bytes(pool, bytes, norm);
  if (!digest) return std::unexpected(FsError::io(digest.error()));
  return *digest + "." + norm;
}

std::expected<fs::path, FsError> blob_resolve(const fs::path& pool, std::string_view id) {
  auto invalid = [&] { return std::unexpected(FsError::denied("invalid blob id " + caps::quoted(id))); };
  // Splitting at the first dot means "ab12.tar.gz" leaves "tar.gz", which fails because an
  // extension may not contain a dot.
  std::size_t dot = id.find('.');
  if (dot == std::string_view::npos) return invalid();
  std::string_view digest = id.substr(0, dot);
  std::string_view ext = id.substr(dot + 1);
  // The folder name below takes two digest characters.
  if (digest.size() < 2) return invalid();
  for (char c : digest) {
    if (!lower_hex(c)) return invalid();
  }
  if (!valid_ext(ext)) return invalid();
  fs::path p = pool / std::string(digest.substr(0, 2)) / std::string(id);
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::unexpected(FsError::io("blob '" + std::string(id) + "' not found"));
  return p;
}

}  // namespace tovel::caps
