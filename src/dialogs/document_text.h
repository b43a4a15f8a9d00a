#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tovel/core/api_error.h"

namespace tovel {

// Documents larger than this are refused rather than read into memory whole.
inline constexpr std::uint64_t kDocumentTextMaxBytes = 256ull * 1024 * 1024;

// The text of every page of a PDF in page order (pages separated by a form
// feed), or the reason it cannot be had: too large, unreadable, damaged or
// encrypted. Callers put the reason after their own prefix.
std::expected<std::string, ApiError> extract_pdf_text(std::string_view path);

// The plain text of a PDF, text or Markdown file, chosen by extension.
std::expected<std::string, ApiError> extract_document_text(std::string_view path);

}  // namespace tovel
