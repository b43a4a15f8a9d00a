// The window's one policy table: how an address is told apart, the rules the
// table must keep for every row, the same table written in docs/security.md,
// and the policy of the interface's own pages.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tovel/desktop/window_policy.h"
#include "web_assets.h"

using namespace tovel::desktop;

namespace {

std::string sha256_source(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, d, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string verdict_word(Verdict v) {
  switch (v) {
    case Verdict::Follow: return "follow";
    case Verdict::Refuse: return "refuse";
    case Verdict::Opener: return "opener";
  }
  return "?";
}

// The script sources of a policy, in order.
std::vector<std::string> hashes_in(const std::string& policy) {
  std::vector<std::string> out;
  std::regex hash("'sha256-[A-Za-z0-9+/=]+'");
  for (std::sregex_iterator it(policy.begin(), policy.end(), hash), end; it != end; ++it) out.push_back(it->str());
  return out;
}

}  // namespace

TEST(WindowPolicy, AddressesAreToldApartAsTheSchemesServeThem) {
  const std::pair<const char*, Origin> cases[] = {
      {"tovel://localhost/index.html", Origin::Interface},
      {"tovel://localhost/index.html?_tvServer=x#anything", Origin::Interface},
      {"TOVEL://localhost/", Origin::Interface},
      {"blob:tovel://localhost/5d0c", Origin::InterfaceBlob},
      // A blob made by a person's file, a sandboxed document or a web page.
      {"blob:tovel-plugin://localhost/5d0c", Origin::ContentBlob},
      {"blob:null/5d0c", Origin::ContentBlob},
      {"blob:https://elsewhere.test/5d0c", Origin::ContentBlob},
      {"tovel-plugin://localhost/notes/1.0.0/ui.js", Origin::ChipPackage},
      {"tovel-plugin://localhost/notes/__dev__/art/logo.svg", Origin::ChipPackage},
      {"tovel-plugin://localhost/blob/ab12.svg", Origin::BlobPool},
      {"tovel-plugin://localhost//blob//ab12.svg?x=1", Origin::BlobPool},
      {"tovel-plugin://localhost/%62lob/ab12.svg", Origin::BlobPool},
      // Three segments: the package of a chip whose id is "blob".
      {"tovel-plugin://localhost/blob/1.0.0/ui.js", Origin::ChipPackage},
      {"tovel-plugin://localhost/__fs__/notes/refs/a.svg", Origin::BoundFolder},
      {"tovel-plugin://elsewhere/__fs__/notes/refs/a.svg", Origin::BoundFolder},
      {"tovel-plugin://asset/home/me/vault/a.svg", Origin::VaultAsset},
      {"tovel-file://localhost/stream/1", Origin::StreamedFile},
      {"https://studio.test/", Origin::Web},
      {"HTTP://studio.test/", Origin::Web},
      {"data:text/html,<p>x</p>", Origin::Data},
      {"about:srcdoc", Origin::Srcdoc},
      {"about:blank", Origin::About},
      {"about:blank#srcdoc", Origin::About},
      {"mailto:desk@studio.test", Origin::OutsideApp},
      {"tel:+18685550100", Origin::OutsideApp},
      {"file:///etc/hostname", Origin::Other},
      {"ftp://127.0.0.1/file", Origin::Other},
      {"javascript:alert(1)", Origin::Other},
      {"", Origin::Other},
      {"index.html", Origin::Other},
  };
  for (const auto& [uri, want] : cases) {
    EXPECT_EQ(origin_name(classify_address(uri, "tovel")), origin_name(want)) << uri;
  }
}

TEST(WindowPolicy, EveryRowKeepsTheMapsRules) {
  auto rows = window_policy();
  ASSERT_EQ(rows.size(), kOrigins);
  std::set<std::string_view> names;
  const std::set<Origin> window_documents = {Origin::Interface, Origin::InterfaceBlob};
  const std::set<Origin> program_content = {Origin::Interface,   Origin::InterfaceBlob, Origin::ChipPackage,
                                            Origin::BlobPool,    Origin::BoundFolder,   Origin::VaultAsset,
                                            Origin::StreamedFile};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PolicyRow& row = rows[i];
    const Origin o = row.origin;
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(static_cast<std::size_t>(o), i) << "rows are in the enum's order";
    EXPECT_TRUE(names.insert(row.name).second) << "one row per kind";
    auto v = [&](Road r) { return decide(o, r); };
    // Only the interface's own documents and the blobs it made become the
    // window's document; a web page's answer goes to the opener.
    EXPECT_EQ(v(Road::MainFrameAnswer) == Verdict::Follow, window_documents.contains(o));
    EXPECT_EQ(v(Road::MainFrameAnswer) == Verdict::Opener, o == Origin::Web);
    // The interface shows only where the program, a reload or its own
    // document put it: never in a frame, never by another page's navigation.
    if (o == Origin::Interface) {
      for (Road r : {Road::ProgramLoad, Road::Reload, Road::SameDocument}) EXPECT_EQ(v(r), Verdict::Follow);
      for (Road r : {Road::Navigation, Road::FrameAnswer}) EXPECT_EQ(v(r), Verdict::Refuse);
    }
    // A redirect leads only to web pages; a drop is never followed; no new
    // window opens in the program.
    EXPECT_EQ(v(Road::Redirect) == Verdict::Follow, o == Origin::Web);
    EXPECT_EQ(v(Road::AfterDrop), Verdict::Refuse);
    EXPECT_NE(v(Road::NewWindow), Verdict::Follow);
    // Downloads: the program's own content needs no click; a click never
    // makes a download stricter.
    EXPECT_EQ(v(Road::Download) == Verdict::Follow, program_content.contains(o));
    if (v(Road::Download) == Verdict::Follow) {
      EXPECT_EQ(v(Road::ClickedDownload), Verdict::Follow);
    }
    // The opener takes only what it can open.
    for (std::size_t r = 0; r < kRoads; ++r) {
      if (row.verdicts[r] == Verdict::Opener) {
        EXPECT_TRUE(o == Origin::Web || o == Origin::OutsideApp) << road_name(static_cast<Road>(r));
      }
    }
  }
}

TEST(WindowPolicy, TheMapInTheDocsIsTheTable) {
  std::ifstream in(std::string(TOVEL_SOURCE_DIR) + "/docs/security.md");
  ASSERT_TRUE(in) << "docs/security.md";
  std::stringstream doc;
  doc << in.rdbuf();
  std::string header = "| address |";
  for (std::size_t r = 0; r < kRoads; ++r) header += " " + std::string(road_name(static_cast<Road>(r))) + " |";
  EXPECT_NE(doc.str().find(header + "\n"), std::string::npos) << header;
  for (const PolicyRow& row : window_policy()) {
    std::string line = "| " + std::string(row.name) + " |";
    for (Verdict v : row.verdicts) line += " " + verdict_word(v) + " |";
    EXPECT_NE(doc.str().find(line + "\n"), std::string::npos) << "docs/security.md lacks the row\n" << line;
  }
}

TEST(WindowPolicy, InterfacePagesAllowOnlyTheirOwnScriptsAndNoFrame) {
  // Inline scripts go by their hashes, whatever the case of the tag; those
  // with a source and elements that only look alike do not.
  const std::string page =
      "<!doctype html><SCRIPT>one()</SCRIPT><script type=\"module\">two()</script>"
      "<script type=\"module\" crossorigin src=\"/assets/main.js\"></script><scripts>x</scripts>"
      "<script data-src=\"x\">three()</script>";
  const std::string policy = interface_page_policy(page);
  EXPECT_EQ(hashes_in(policy),
            (std::vector<std::string>{sha256_source("one()"), sha256_source("two()"), sha256_source("three()")}));
  EXPECT_NE(policy.find("script-src 'self' tovel://localhost tovel-plugin://localhost 'wasm-unsafe-eval' "),
            std::string::npos)
      << policy;
  for (const char* part : {"frame-ancestors 'none'", "object-src 'none'", "worker-src 'self' tovel://localhost blob:"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
  }
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(policy.find("'unsafe-eval'"), std::string::npos);
  // A vault file's host is not a chip package's.
  EXPECT_EQ(policy.find("tovel-plugin://asset"), std::string::npos);

  // The boot page: each of its inline scripts by its hash.
  auto boot = tovel_web_assets().get("/index.html");
  ASSERT_TRUE(boot);
  const std::string html(boot->begin(), boot->end());
  std::vector<std::string> want;
  std::regex inline_script("<script>([\\s\\S]*?)</script>");
  for (std::sregex_iterator it(html.begin(), html.end(), inline_script), end; it != end; ++it) {
    want.push_back(sha256_source((*it)[1].str()));
  }
  ASSERT_FALSE(want.empty()) << "the boot page sets its theme before the first paint";
  EXPECT_EQ(hashes_in(interface_page_policy(html)), want);
}
