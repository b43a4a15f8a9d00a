#pragma once
// What the scanner reads from a file's name: the stored relative path, the
// extension, the placeholder id of files that are not hashed, and the
// material channel a texture serves.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovel::vault {

// Backslashes become "/", then Normalization Form C.
std::string normalize_rel_path(std::string_view rel);

// The relPath stored for a file: its path below the root as text (invalid
// UTF-8 replaced by U+FFFD), composed (NFC). A backslash stays: on Linux it
// is a character of the name, and turning it into "/" would make "a\b.png"
// collide with "a/b.png" and let such names resolve outside their root.
std::string stored_rel_path(std::string_view raw_rel);

// The text after the last "." of the relative path, in full lower case.
std::string ext_of_rel_path(std::string_view rel);

// "pv1:" and the 64-bit FNV-1a hash, as 16 lower-case hex digits, of the
// lower-cased normalize_rel_path text, a 0x01 byte and the size as eight
// little-endian bytes.
std::string placeholder_asset_id(std::string_view rel, std::uint64_t size);

// "ino:{device}/{inode}"; the device number is taken as a signed 32-bit
// value, widened and printed unsigned.
std::string file_identity(std::uint64_t dev, std::uint64_t ino);

struct ChannelGuess {
  std::string role;         // "baseColor", "normal", ...
  std::string materialKey;  // "{folder in lower case}/{other tokens joined by _}"
};

// The channel role of the last token of the file's stem that names one, and
// the material key of the remaining tokens; nothing when no token matches.
std::optional<ChannelGuess> guess_channel(std::string_view rel);

}  // namespace tovel::vault
