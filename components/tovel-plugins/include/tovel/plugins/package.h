#pragma once
// Chip packages (gzip-compressed tar held in memory) installed into a
// plug-ins root: <root>/<id>/<version>/, staged in <version>.staging, with
// <root>/<id>/current naming the version in use.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovel::plugins {

struct InstallError {
  enum class Kind { Sha256Mismatch, Extract, Invalid, Io } kind = Kind::Io;
  std::string text;      // Extract, Invalid, Io
  std::string expected;  // Sha256Mismatch
  std::string got;       // Sha256Mismatch
};
std::string to_text(const InstallError& e);

// Checks the digest, unpacks into the staging folder (only plain files and
// folders; absolute paths, ".." and links refuse the package), checks the
// staged manifest, moves the version into place without ever removing an
// installed copy before its replacement is there, writes "current" and
// prunes older versions. Gives the installed version folder.
std::expected<std::filesystem::path, InstallError> install_package(const std::filesystem::path& root,
                                                                   std::string_view id, std::string_view version,
                                                                   std::string_view expected_sha256,
                                                                   std::string_view package);

std::expected<void, InstallError> remove_plugin_dir(const std::filesystem::path& root, std::string_view id);

// Removes <root>/.tmp and every <root>/<id>/*.staging folder; never fails.
void sweep_tmp_leftovers(const std::filesystem::path& root);

// Trims, decodes padded standard Base64 and checks the result is UTF-8.
std::expected<std::string, std::string> decode_base64_text(std::string_view text);

}  // namespace tovel::plugins
