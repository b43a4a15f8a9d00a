/*
 * Extracts plain text from a document, choosing the reader by file extension: poppler for PDF, a
 * whole-file read for text and Markdown. Both readers check the size first, so an oversized file
 * is refused before its content is loaded. Errors carry a code that decides their wording: only Io
 * failures of a PDF receive the extraction prefix.
 */
#include "document_text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include "tovel/core/text.h"

namespace tovel {

namespace {

// For error 2 this gives "No such file or directory (os error 2)".
std::string errno_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// The cast matters: tolower on a negative char, as bytes above 0x7F can be, is undefined.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The part of the last component after its last ".", none for "name" and ".name".
std::optional<std::string> extension_of(std::string_view path) {
  std::string name = std::filesystem::path(std::string(path)).filename().string();
  auto dot = name.rfind('.');
  // "a.tar.gz" gives "gz" and "name." gives an empty extension, which later counts as unsupported.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

// A file that cannot be examined fails with the caller's code and prefix, one that is too large
// with InvalidArgument. The limit itself is allowed: 268435456 bytes pass, one more is refused.
std::expected<void, ApiError> check_size(const std::string& path, ApiErrorCode code_on_stat, const char* prefix) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(command_error(code_on_stat, std::string(prefix) + errno_text(errno)));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kDocumentTextMaxBytes) {
    return std::unexpected(command_error(ApiErrorCode::InvalidArgument,
                                         "document too large for text extraction (" + std::to_string(st.st_size) +
                                             " bytes; the limit is " + std::to_string(kDocumentTextMaxBytes) + ")"));
  }
  return {};
}

// Returns the bare reason, without a prefix, so that each caller can word its own. One unreadable
// page fails the whole document; no partial text is returned.
std::expected<std::string, ApiError> pdf_text_or_reason(const std::string& path) {
  if (auto s = check_size(path, ApiErrorCode::Io, ""); !s) return std::unexpected(s.error());
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  if (!doc) return std::unexpected(command_error(ApiErrorCode::Io, "the file is not a readable PDF"));
  if (doc->is_locked()) return std::unexpected(command_error(ApiErrorCode::Io, "the document is encrypted"));
  std::string out;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) {
      // Pages are indexed from 0 but reported from 1.
      return std::unexpected(command_error(ApiErrorCode::Io, "page " + std::to_string(i + 1) + " cannot be read"));
    }
    auto bytes = page->text().to_utf8();
    out.append(bytes.begin(), bytes.end());
    // Three pages give two form feeds. A page without text still gets its separator, so counting
    // form feeds finds the page number.
    if (i + 1 < pages) out.push_back('\f');
  }
  return out;
}

// The size refusal is InvalidArgument and passes through unchanged, since it says nothing about
// the PDF itself.
std::expected<std::string, ApiError> pdf_text(const std::string& path) {
  auto text = pdf_text_or_reason(path);
  if (!text && text.error().code == ApiErrorCode::Io) {
    return std::unexpected(command_error(ApiErrorCode::Io, "PDF extraction failed: " + text.error().message));
  }
  return text;
}

std::expected<std::string, ApiError> utf8_text(const std::string& path) {
  if (auto s = check_size(path, ApiErrorCode::Io, ""); !s) return std::unexpected(s.error());
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(command_error(ApiErrorCode::Io, errno_text(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  // An empty file sets the fail bit on ss, not on the input, so it passes this check and yields an
  // empty text.
  if (in.bad()) return std::unexpected(command_error(ApiErrorCode::Io, errno_text(errno)));
  std::string text = ss.str();
  if (!is_valid_utf8(text)) return std::unexpected(command_error(ApiErrorCode::Io, "stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

std::expected<std::string, ApiError> extract_pdf_text(std::string_view path) {
  return pdf_text_or_reason(std::string(path));
}

// The comparison ignores case, so "Notes.MD" is read as Markdown. The content is not examined to
// choose the reader.
std::expected<std::string, ApiError> extract_document_text(std::string_view path) {
  auto ext = extension_of(path);
  std::string e = ext ? lower(*ext) : "";
  if (e == "pdf") return pdf_text(std::string(path));
  if (e == "txt" || e == "md" || e == "markdown") return utf8_text(std::string(path));
  return std::unexpected(command_error(ApiErrorCode::InvalidArgument, "unsupported file type (expected pdf, txt, or md)"));
}

}  // namespace tovel
