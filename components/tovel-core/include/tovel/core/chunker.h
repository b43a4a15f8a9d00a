#pragma once
// Cuts the text of a document into overlapping chunks of at most 2000
// characters, and reads a Markdown note's front-matter tags and heading
// sections. Lengths and positions count characters, never bytes. No I/O.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovel::chunker {

inline constexpr std::size_t kWindow = 2000;
inline constexpr std::size_t kCutSearch = 400;  // the cut is looked for in the window's last 400 characters
inline constexpr std::size_t kOverlap = 400;
inline constexpr std::size_t kMinChunk = 40;

struct TextChunk {
  std::string text;  // trimmed, at least kMinChunk characters
  std::optional<std::string> section;
  std::optional<std::uint32_t> page;
  friend bool operator==(const TextChunk&, const TextChunk&) = default;
};

struct MarkdownSection {
  std::optional<std::string> heading;
  std::string text;
};

struct MarkdownChunks {
  std::optional<std::vector<std::string>> tags;
  std::vector<TextChunk> chunks;
};

// CR LF becomes LF, runs of three or more LF become two, white space is
// trimmed at both ends.
std::string normalize_text(std::string_view text);
// The window cutter; an empty text gives no chunks.
std::vector<TextChunk> chunk_text(std::string_view text);
std::vector<TextChunk> chunk_normalized(std::string_view text);
MarkdownChunks chunk_markdown(std::string_view file_text);

// Parts of the Markdown reader, for callers and tests.
std::string clean_tag(std::string_view raw);
std::vector<MarkdownSection> markdown_sections(std::string_view body);

}  // namespace tovel::chunker
