#pragma once
// The benchmark's corpus, made the same way on every run: Markdown notes with
// front matter, headings and non-ASCII text, and multi-page PDFs drawn with
// cairo.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tovel::bench {

struct CorpusShape {
  std::size_t markdown_files = 400;
  std::size_t pdf_files = 100;
  std::size_t pdf_pages = 6;
};

struct CorpusFile {
  std::filesystem::path path;
  bool pdf = false;
};

// Writes the corpus below `dir` (created) and lists its files in no
// particular order.
std::vector<CorpusFile> write_corpus(const std::filesystem::path& dir, const CorpusShape& shape);

// Prose of about `bytes` bytes from the corpus vocabulary; `titles` are
// mixed in, some as [[links]].
std::string corpus_prose(std::size_t bytes, unsigned seed, const std::vector<std::string>& titles = {});

}  // namespace tovel::bench
