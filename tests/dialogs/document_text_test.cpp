/*
 * Checks extract_document_text against files on disk: PDF, plain text and Markdown, and the error
 * that bad input gives. The fixture makes a fresh directory under /tmp for each test and removes
 * it afterwards, and put() writes the samples there. The PDF is assembled in memory by make_pdf,
 * and its extracted text is compared with what pdftotext prints, so that test needs pdftotext on
 * PATH.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dialogs/document_text.h"

using namespace tovel;
namespace fs = std::filesystem;

namespace {

// A one-page PDF showing `text` in Helvetica, with a correct cross-reference table.
std::string make_pdf(const std::string& text) {
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 144] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  // The text goes into a PDF string literal unescaped, so it must hold no backslash or unbalanced
  // parenthesis. The stream is built before its object because /Length states its byte count: 30
  // bytes of operators plus 20 for "Studio handbook 2026" give 50.
  std::string stream = "BT /F1 18 Tf 20 60 Td (" + text + ") Tj ET";
  objs[3] = "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream";
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objs.size(); ++i) {
    // Taken before the object is appended, so it points at the object's number line; the first is
    // 9, the length of the header line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (auto o : offsets) {
    char line[32];
    // A cross-reference entry is exactly 20 bytes long, counting the space before the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

class DocumentText : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/tovel-doc-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path put(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the caller gets the path.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  fs::path dir_;
};

// Returns what the command writes to standard output. The exit status is dropped, so a command
// that cannot be started gives an empty string.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

TEST_F(DocumentText, PdfTextMatchesTheReferenceExtractor) {
  fs::path pdf = put("Policy.PDF", make_pdf("Studio handbook 2026"));
  auto text = extract_document_text(pdf.string());
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_NE(text->find("Studio handbook 2026"), std::string::npos) << *text;
  std::string reference = run("pdftotext '" + pdf.string() + "' - 2>/dev/null");
  // The two extractors may break lines differently, and pdftotext ends a page with a form feed, so
  // the comparison leaves out all whitespace.
  auto squash = [](std::string s) {
    std::erase_if(s, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    return s;
  };
  EXPECT_EQ(squash(*text), squash(reference));
}

TEST_F(DocumentText, TextFilesByExtensionAndTheirErrors) {
  put("A.MD", "# Title\n\nbody \xE2\x82\xAC\n");
  put("notes.markdown", "m");
  put("plain.txt", "");
  put("bad.txt", "ok \xFF\xFE");
  put("letter.doc", "x");
  put("README", "x");
  // A leading dot starts a file name, not an extension, so this counts as having none and is
  // refused like README.
  put(".md", "x");
  put("damaged.pdf", "%PDF-1.4\nthis is not a pdf");
  EXPECT_EQ(extract_document_text((dir_ / "A.MD").string()).value(), "# Title\n\nbody \xE2\x82\xAC\n");
  EXPECT_EQ(extract_document_text((dir_ / "notes.markdown").string()).value(), "m");
  EXPECT_EQ(extract_document_text((dir_ / "plain.txt").string()).value(), "");

  struct Case {
    const char* name;
    ApiErrorCode code;
    // A prefix, because the text after "PDF extraction failed: " depends on the PDF reader.
    std::string message_start;
  } cases[] = {
      {"bad.txt", ApiErrorCode::Io, "stream did not contain valid UTF-8"},
      {"missing.txt", ApiErrorCode::Io, "No such file or directory"},
      {"letter.doc", ApiErrorCode::InvalidArgument, "unsupported file type (expected pdf, txt, or md)"},
      {"README", ApiErrorCode::InvalidArgument, "unsupported file type (expected pdf, txt, or md)"},
      {".md", ApiErrorCode::InvalidArgument, "unsupported file type (expected pdf, txt, or md)"},
      {"damaged.pdf", ApiErrorCode::Io, "PDF extraction failed: "},
  };
  for (const auto& c : cases) {
    auto r = extract_document_text((dir_ / c.name).string());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << c.name << ": " << r.error().message;
    EXPECT_FALSE(r.error().retryable) << c.name;
  }
}

TEST_F(DocumentText, OversizedFilesAreRefusedWithoutReadingThem) {
  fs::path big = put("huge.txt", "");
  // One byte over the limit is the smallest size to refuse. The hole reads as zero bytes, which
  // are valid UTF-8, so the encoding check cannot be what refuses the file.
  fs::resize_file(big, kDocumentTextMaxBytes + 1);  // sparse: nothing is written
  auto r = extract_document_text(big.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ApiErrorCode::InvalidArgument);
  EXPECT_TRUE(r.error().message.starts_with("document too large")) << r.error().message;
}
