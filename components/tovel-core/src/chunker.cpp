/*
 * Cuts text into overlapping chunks measured in code points, not bytes, and drops chunks that are
 * too short once trimmed. Plain text is normalised and passed through chunk_text. Markdown first
 * loses its front matter, from which the tags are read, and is then split at headings; each
 * section is normalised and chunked by itself, so no chunk or overlap crosses a heading. The line
 * helpers return views into their input, which must outlive them.
 */
#include "tovel/core/chunker.h"

#include "tovel/core/text.h"

namespace tovel::chunker {

namespace {

std::string trimmed(std::string_view s) { return std::string(trim_unicode_ws(s)); }

// Trims the window and keeps it when it is long enough.
void push_chunk(std::vector<TextChunk>& out, std::u32string_view window) {
  std::size_t a = 0, b = window.size();
  while (a < b && is_unicode_white_space(window[a])) ++a;
  while (b > a && is_unicode_white_space(window[b - 1])) --b;
  if (b - a < kMinChunk) return;
  out.push_back(TextChunk{u32_to_utf8(window.substr(a, b - a)), std::nullopt, std::nullopt});
}

// Yields at least one line, even for empty text, and "a\n" gives "a" and "". A CR before the LF
// stays on the line, so callers trim before comparing.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string_view trim_leading_ws(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    std::size_t n = decode_utf8_at(s, i, c);
    if (n == 0 || !is_unicode_white_space(c)) break;
    i += n;
  }
  return s.substr(i);
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// The heading text of a line "# ..." to "###### ...", or nothing.
std::optional<std::string> heading_of(std::string_view line) {
  std::string_view t = trim_unicode_ws(line);
  std::size_t hashes = 0;
  while (hashes < t.size() && t[hashes] == '#') ++hashes;
  // The space after the hashes is required, so "#tag" is no heading, and neither is a line with
  // seven hashes. A bare "# " has been trimmed to "#" by now and fails too.
  if (hashes < 1 || hashes > 6 || hashes >= t.size() || t[hashes] != ' ') return std::nullopt;
  return trimmed(t.substr(hashes));
}

}  // namespace

std::string normalize_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t lf_run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Skipped without resetting lf_run, so blank lines with CRLF endings collapse as well:
    // "a\r\n\r\n\r\nb" becomes "a\n\nb". A CR with no LF after it is kept and ends the run.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // the LF follows
    if (c == '\n') {
      if (++lf_run <= 2) out.push_back('\n');
      continue;
    }
    lf_run = 0;
    out.push_back(c);
  }
  return trimmed(out);
}

std::vector<TextChunk> chunk_text(std::string_view text) {
  std::vector<TextChunk> out;
  std::u32string chars = utf8_to_u32(text);
  const std::size_t n = chars.size();
  if (n == 0) return out;
  std::u32string_view all(chars);
  std::size_t start = 0;
  while (start < n) {
    if (n - start <= kWindow) {
      push_chunk(out, all.substr(start));
      break;
    }
    // Zero means that no cut was found, as a real one is at least 1. The search runs backwards
    // over the last kCutSearch characters of the window: any newline there wins over a sentence
    // end, even a later one, and the character found stays in the left chunk.
    std::size_t cut = 0;
    const std::size_t hi = start + kWindow - 1, lo = start + kWindow - kCutSearch;
    for (std::size_t p = hi + 1; p-- > lo;) {
      if (chars[p] == U'\n') {
        cut = p + 1;
        break;
      }
    }
    if (cut == 0) {
      for (std::size_t p = hi + 1; p-- > lo;) {
        char32_t c = chars[p];
        if (c == U'.' || c == U'!' || c == U'?') {
          cut = p + 1;
          break;
        }
      }
    }
    if (cut == 0) cut = start + kWindow;
    const std::size_t len = cut - start;
    push_chunk(out, all.substr(start, len));
    // The next window starts kOverlap characters before the cut. A piece no longer than the
    // overlap advances by one instead, so the loop moves forward every time.
    start += len > kOverlap ? len - kOverlap : 1;
  }
  return out;
}

std::vector<TextChunk> chunk_normalized(std::string_view text) {
  std::string norm = normalize_text(text);
  if (norm.empty()) return {};
  return chunk_text(norm);
}

std::string clean_tag(std::string_view raw) {
  std::string_view t = trim_unicode_ws(raw);
  // Quotes go before hashes, so '#jazz' in quotes comes out as jazz.
  auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!t.empty() && quote(t.front())) t.remove_prefix(1);
  while (!t.empty() && quote(t.back())) t.remove_suffix(1);
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  return std::string(t);
}

std::vector<MarkdownSection> markdown_sections(std::string_view body) {
  std::vector<MarkdownSection> out;
  std::optional<std::string> heading;
  std::vector<std::string_view> collected;
  auto flush = [&] {
    std::string joined = join_lines(collected, 0, collected.size());
    if (!is_blank(joined)) out.push_back(MarkdownSection{heading, std::move(joined)});
    collected.clear();
  };
  for (std::string_view line : split_lines(body)) {
    if (auto h = heading_of(line)) {
      // Must run before heading changes, because flush files the collected lines under the current
      // value. The heading line itself then opens the new section's text; lines before the first
      // heading form a section without one.
      flush();
      heading = std::move(h);
    }
    collected.push_back(line);
  }
  flush();
  return out;
}

MarkdownChunks chunk_markdown(std::string_view file_text) {
  MarkdownChunks result;
  std::vector<std::string_view> lines = split_lines(file_text);
  std::optional<std::size_t> close;
  // Front matter needs "---" on the very first line and a second one later; without the closing
  // line the whole file is body text.
  if (lines.size() >= 2 && trim_unicode_ws(lines[0]) == "---") {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (trim_unicode_ws(lines[i]) == "---") {
        close = i;
        break;
      }
    }
  }
  std::string body;
  if (close) {
    std::vector<std::string> tags;
    for (std::size_t i = 1; i < *close; ++i) {
      std::string_view lead = trim_leading_ws(lines[i]);
      if (!lead.starts_with("tags:") && !lead.starts_with("Tags:")) continue;
      std::string value = trimmed(lead.substr(5));
      if (!value.empty()) {
        std::string_view v = value;
        if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
        std::size_t from = 0;
        for (;;) {
          std::size_t comma = v.find(',', from);
          std::string tag = clean_tag(v.substr(from, comma == std::string_view::npos ? v.npos : comma - from));
          if (!tag.empty()) tags.push_back(std::move(tag));
          if (comma == std::string_view::npos) break;
          from = comma + 1;
        }
      } else {
        // No value on the tags line itself: the tags are read from the "- item" lines below it, up
        // to the first line that does not start with a dash.
        for (std::size_t k = i + 1; k < *close; ++k) {
          std::string_view item = trim_leading_ws(lines[k]);
          if (!item.starts_with('-')) break;
          while (!item.empty() && item.front() == '-') item.remove_prefix(1);
          std::string tag = clean_tag(item);
          if (!tag.empty()) tags.push_back(std::move(tag));
        }
      }
      // The first tags line settles the matter; later ones are not read.
      break;
    }
    if (!tags.empty()) result.tags = std::move(tags);
    body = trimmed(join_lines(lines, *close + 1, lines.size()));
  } else {
    body = trimmed(file_text);
  }
  for (auto& section : markdown_sections(body)) {
    std::string norm = normalize_text(section.text);
    if (norm.empty()) continue;
    for (auto& c : chunk_text(norm)) {
      c.section = section.heading;
      result.chunks.push_back(std::move(c));
    }
  }
  return result;
}

}  // namespace tovel::chunker
