/*
 * Builds repeatable synthetic prose, Markdown notes and PDFs for a benchmark from fixed random
 * seeds. write_corpus picks headings and lengths with one generator of its own and has
 * corpus_prose fill each section or PDF page under a separate seed, joining sentences until the
 * size is reached. Each generator is drawn from in sequence, so adding or removing one rng() call
 * changes the text that follows from it.
 */
#include "corpus.h"

#include <fstream>
#include <random>

#include "cairo_pdf.h"

namespace tovel::bench {

namespace {

const char* const kWords[] = {
    "studio",  "review",  "asset",     "render",  "texture", "pipeline", "schedule", "budget",  "camera",
    "layout",  "shader",  "material",  "lighting", "the",    "and",      "of",       "to",      "a",
    "in",      "for",     "with",      "on",      "is",      "that",     "Überblick", "café",   "naïve",
    "Straße",  "ёлка",    "日本語",     "façade",  "Ærø",     "πλάνο",    "crème",    "brûlée",  "déjà",
    "storyboard", "rig",  "animation", "compositing", "deadline", "feedback", "approval", "version", "export",
};

std::string sentence(std::mt19937& rng, const std::vector<std::string>& titles) {
  std::string s;
  int n = 6 + static_cast<int>(rng() % 14);
  for (int i = 0; i < n; ++i) {
    if (i > 0) s.push_back(' ');
    // With no titles the test stops early and draws no number.
    if (!titles.empty() && rng() % 40 == 0) {
      const std::string& t = titles[rng() % titles.size()];
      s += rng() % 2 ? "[[" + t + "]]" : t;
    } else {
      s += kWords[rng() % std::size(kWords)];
    }
  }
  s += rng() % 5 == 0 ? "?" : ".";
  return s;
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

std::string corpus_prose(std::size_t bytes, unsigned seed, const std::vector<std::string>& titles) {
  std::mt19937 rng(seed);
  std::string out;
  // Sizes count UTF-8 bytes; the last sentence is kept whole, so the result may run past the
  // target, and zero gives an empty string.
  while (out.size() < bytes) {
    out += sentence(rng, titles);
    out += rng() % 6 == 0 ? "\n\n" : " ";
  }
  return out;
}

std::vector<CorpusFile> write_corpus(const std::filesystem::path& dir, const CorpusShape& shape) {
  std::vector<CorpusFile> files;
  std::mt19937 rng(2026);
  for (std::size_t i = 0; i < shape.markdown_files; ++i) {
    // Tags depend on the order of kWords: entries 0 to 12 are ASCII, 24 to 35 the non-ASCII words.
    std::string md = "---\ntitle: Note " + std::to_string(i) + "\ntags: [" + kWords[rng() % 13] + ", " +
                     kWords[24 + rng() % 12] + "]\n---\n";
    int sections = 2 + static_cast<int>(rng() % 6);
    for (int s = 0; s < sections; ++s) {
      md += std::string(1 + rng() % 3, '#') + " " + kWords[rng() % std::size(kWords)] + " " + std::to_string(s) + "\n\n";
      // At most 7 sections keep i * 31 + s distinct between notes: note 2, section 3 uses seed 65.
      md += corpus_prose(1500 + rng() % 6000, static_cast<unsigned>(i * 31 + s)) + "\n\n";
    }
    auto p = dir / "notes" / ("topic" + std::to_string(i % 12)) / ("note-" + std::to_string(i) + ".md");
    write_text(p, md);
    files.push_back({p, false});
  }
  for (std::size_t i = 0; i < shape.pdf_files; ++i) {
    std::vector<std::string> pages;
    for (std::size_t k = 0; k < shape.pdf_pages; ++k) {
      pages.push_back(corpus_prose(4500, static_cast<unsigned>(100000 + i * 17 + k)));
    }
    auto p = dir / "papers" / ("paper-" + std::to_string(i) + ".pdf");
    std::filesystem::create_directories(p.parent_path());
    testing_support::write_cairo_pdf(p.string(), pages);
    files.push_back({p, true});
  }
  return files;
}

}  // namespace tovel::bench
