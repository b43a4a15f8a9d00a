// The embedded asset table: the serving rule (fallbacks, decoding, types)
// on a small fixture packed by the build, and the real web interface table.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tovel/desktop/assets.h"
#include "web_assets.h"

// Declared here by hand, in the global namespace; moving them into the unnamed namespace below
// would declare different functions.
const tovel::desktop::AssetTable& fixture_site_assets();
const tovel::desktop::AssetTable& fixture_bare_assets();

using namespace tovel::desktop;

namespace {

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Binary mode keeps the bytes as they are on disk, since the result is compared with the embedded
// data.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the form a Content-Security-Policy uses for a script hash, single quotes included.
std::string sha256_source(const std::vector<std::uint8_t>& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), d);
  // Base64 turns the 32 hash bytes into 44 characters plus a closing zero byte, which fits in 64.
  // The returned length leaves out the zero.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, d, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

}  // namespace

TEST(EmbeddedAssets, ServingRuleFallsBackToTheBootPage) {
  const AssetTable& t = fixture_site_assets();
  struct Case {
    const char* path;
    const char* key;
    const char* mime;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/genie", "/genie.html", "text/html"},          // ".html" fallback
      {"/docs", "/docs/index.html", "text/html"},      // "/index.html" fallback
      {"/docs/", "/docs/index.html", "text/html"},     // one trailing "/" removed
      {"/chips/vault/42", "/index.html", "text/html"}, // an interface route
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/assets/a%20b.css", "/assets/a b.css", "text/css"},
      {"/assets/d.wasm", "/assets/d.wasm", "application/wasm"},
      {"/assets/%FF", "/index.html", "text/html"},     // invalid UTF-8 decodes lossily, then falls back
  };
  // The key tells which entry answered, so a fallback can be told from a direct hit. The type
  // belongs to that entry, not to the path asked for: "/genie" has no extension but gives
  // text/html.
  for (const auto& c : cases) {
    auto r = serve_asset(t, c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_EQ(r->key, c.key) << c.path;
    EXPECT_EQ(r->mime, c.mime) << c.path;
  }
  EXPECT_EQ(text(serve_asset(t, "/genie")->body), "<!doctype html><title>overlay</title>");
  EXPECT_EQ(text(serve_asset(t, "/assets/app.js")->body), "export const x = 1;\n");
}

TEST(EmbeddedAssets, WithoutABootPageTheRequestFails) {
  auto r = serve_asset(fixture_bare_assets(), "/missing/page");
  ASSERT_FALSE(r);
  // The message names the path without its leading slash.
  EXPECT_EQ(r.error(), "asset not found: missing/page");
  EXPECT_TRUE(serve_asset(fixture_bare_assets(), "/only.txt"));
}

TEST(EmbeddedAssets, TypesByExtension) {
  struct Case {
    const char* name;
    const char* mime;
  } cases[] = {{"a.html", "text/html"},   {"a.js", "text/javascript"},  {"a.css", "text/css"},
               {"a.svg", "image/svg+xml"}, {"a.PNG", "image/png"},       {"a.jpg", "image/jpeg"},
               {"a.webm", "video/webm"},   {"a.woff", "font/woff"},      {"a.woff2", "font/woff2"},
               {"a.wasm", "application/wasm"}, {"README", "application/octet-stream"},
               {"dir.d/file", "application/octet-stream"}, {"a.unknownext", "application/octet-stream"}};
  // The extension is matched in any letter case and taken from the last path segment, so the dot
  // in "dir.d/file" doesn't count. Unknown or absent extensions get the general binary type.
  for (const auto& c : cases) EXPECT_EQ(mime_for_path(c.name), c.mime) << c.name;
}

TEST(EmbeddedAssets, TheBuiltInterfaceIsEmbeddedWhole) {
  const AssetTable& t = tovel_web_assets();
  // A path set by the build. The folder must hold the same build that was embedded, or the
  // comparisons below fail.
  const std::filesystem::path out = TOVEL_WEB_OUT;
  std::size_t files = 0, scripts = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(out)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Table keys start with a slash and use forward slashes on every platform, hence
    // generic_string().
    std::string key = "/" + std::filesystem::relative(e.path(), out).generic_string();
    auto data = t.get(key);
    ASSERT_TRUE(data) << key;
    EXPECT_EQ(text(*data), read_file(e.path())) << key;
    if (key.ends_with(".js")) ++scripts;
  }
  // The loop showed that each file on disk is in the table; equal counts then rule out extra
  // entries.
  EXPECT_EQ(t.list().size(), files);
  // Must stop the test on a mismatch, because the loop below indexes the hashes without a bounds
  // check.
  ASSERT_EQ(t.script_hashes().size(), scripts);
  // Each script hash is taken over the file itself, not its stored stream.
  std::size_t i = 0;
  for (const auto& e : t.list()) {
    std::string key = e.key;
    if (!key.ends_with(".js")) continue;
    // Hashes exist for scripts alone, in list order, so the index moves on only for a ".js" entry.
    // With a page, a script, a style sheet and a script, the second script uses hash 1.
    EXPECT_EQ(t.script_hashes()[i++], sha256_source(*t.get(key))) << key;
  }
  auto boot = serve_asset(t, "/");
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->key, "/index.html");
  EXPECT_NE(text(boot->body).find("tovel-splash__spinner"), std::string::npos);
  EXPECT_TRUE(t.find("/vite.svg"));
  // The browser version's push worker travels with the build, as a script.
  auto worker = serve_asset(t, "/sw.js");
  ASSERT_TRUE(worker);
  // Success alone would prove little: a missing worker would fall back to the boot page and still
  // be served. The key and type rule that out.
  EXPECT_EQ(worker->key, "/sw.js");
  EXPECT_EQ(worker->mime, "text/javascript");
  EXPECT_NE(text(worker->body).find("tovel-open-target"), std::string::npos);
}
