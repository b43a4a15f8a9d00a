// Whole-file storage commands against the fake cloud's storage: company
// images and signed URLs, chip blobs, and the verified reads and sweeps of
// flow files and plug-in files.
#include <gtest/gtest.h>

#include "cloud/files.h"
#include "storage_fixture.h"
#include "tovel/assets/hash.h"
#include "tovel/core/base64.h"

namespace tovel {
namespace {

using testing_support::Answer;
using testing_support::expect_refusal;
using testing_support::StorageTest;

using StorageFiles = StorageTest;

// Gives the hex hash that blob ids are built from. Flow and plug-in paths use sha() instead, so
// the two are not interchangeable in these tests.
std::string b3(const std::string& s) {
  return assets::hash_bytes_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

TEST_F(StorageFiles, FlowAndPluginFilesComeDownRawAndVerified) {
  const std::string content = file_bytes(3000);
  const std::string h = sha(content);
  // A flow path may carry a user id between company and hash, while a plug-in path carries a chip
  // id there. In both, the last segment is the hash of the content, which is what the download is
  // checked against.
  const std::string flow = std::string(kOrg) + "/" + fake.user_id + "/" + h;
  const std::string plugin = std::string(kOrg) + "/Vault.Chip/" + h;
  storage.put_object("flow-files", flow, content);
  storage.put_object("plugin-files", plugin, content);

  // Upper-case ids and hash, spaces around the hash argument: the request
  // goes to the lower-case path (the chip keeps its case).
  std::string shouting = flow;
  for (auto& c : shouting) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Answer a = call("cloud_flow_file_download", {{"orgId", kOrg}, {"path", shouting}, {"sha256", " " + h + " "}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.bytes, content);
  auto got = fake.requests_to("GET", "/storage/v1/object/authenticated/flow-files/" + flow);
  ASSERT_EQ(got.size(), 1u);
  // Downloads send this accept header and no user-agent, whereas the sweep request further down
  // does name one.
  EXPECT_EQ(got[0].header("accept"), "image/webp,image/*;q=0.8,*/*;q=0.5");
  EXPECT_FALSE(got[0].header("user-agent"));

  Answer p = call("cloud_plugin_file_download", {{"orgId", kOrg}, {"path", plugin}, {"sha256", h}});
  ASSERT_TRUE(p.ok) << p.value.dump();
  EXPECT_EQ(p.bytes, content);

  // Stored bytes that do not hash to the path are refused, not answered.
  storage.serve_body(content + "!");
  // The path and the hash argument still agree, so the request passes the checks made beforehand.
  // Only hashing the received bytes, now one character longer, reveals the mismatch.
  expect_refusal(call("cloud_flow_file_download", {{"orgId", kOrg}, {"path", flow}, {"sha256", h}}), "invalidArgument",
                 "the stored file does not match its hash - refusing it", false);
  expect_refusal(call("cloud_plugin_file_download", {{"orgId", kOrg}, {"path", plugin}, {"sha256", h}}),
                 "invalidArgument", "the stored file does not match its hash - refusing it", false);
}

TEST_F(StorageFiles, FilePathChecks) {
  const std::string h = sha("x");
  const std::string other = "11111111-2222-4333-8444-555555555555";
  struct Case {
    const char* command;
    std::string org, path, sha;
    const char* message;
  };
  // Each row breaks one rule. The hash argument must equal the last path segment, even when it is
  // well formed itself. A flow path takes at most one segment between company and hash, and that
  // must be a user id; a plug-in path must have a chip segment. The company id needs its hyphens,
  // so 32 bare hex digits are refused. A path under another company's id is refused even if its
  // shape is right.
  const Case cases[] = {
      {"cloud_flow_file_download", kOrg, std::string(kOrg) + "/" + h, std::string(63, 'a') + "b", "file path does not match its hash"},
      {"cloud_flow_file_download", kOrg, std::string(kOrg) + "/a/b/" + h, h, "bad file path"},
      {"cloud_flow_file_download", kOrg, std::string(kOrg) + "/not-a-user/" + h, h, "bad file path"},
      {"cloud_flow_file_download", kOrg, other + "/" + h, h, "file path is not in this company"},
      {"cloud_flow_file_download", "0b1c2d3e4f5046178a9b0c1d2e3f4a5b", std::string(kOrg) + "/" + h, h, "bad company id"},
      {"cloud_plugin_file_download", kOrg, std::string(kOrg) + "/" + h, h, "bad file path"},
      {"cloud_plugin_file_download", kOrg, std::string(kOrg) + "/a b/" + h, h, "bad file path"},
      {"cloud_plugin_file_download", kOrg, other + "/vault/" + h, h, "file path is not in this company"},
  };
  for (const auto& c : cases) {
    expect_refusal(call(c.command, {{"orgId", c.org}, {"path", c.path}, {"sha256", c.sha}}), "invalidArgument",
                   c.message, false);
  }
  // Every row is refused before anything is sent, so a bad path never reaches storage.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(StorageFiles, FlowRenditionsFallBackToTheVerifiedOriginal) {
  const std::string content = file_bytes(500);
  const std::string flow = std::string(kOrg) + "/" + sha(content);
  storage.put_object("flow-files", flow, content);
  Json args = {{"orgId", kOrg}, {"path", flow}, {"sha256", sha(content)}};
  // The width is clamped to 64-2500, so 10 becomes 64 and 5000 becomes 2500. The array form passes
  // the width by position and is read like the object form.
  for (auto [given, used] : std::vector<std::pair<Json, std::string>>{
           {Json{{"width", 10}}, "64"}, {Json{{"width", 5000}}, "2500"}, {Json::array({300}), "300"}}) {
    args["transform"] = given;
    Answer a = call("cloud_flow_file_download", args);
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.bytes, "rendition " + used);
  }
  // The last round asked for width 300, so the latest request must carry it unchanged.
  EXPECT_EQ(fake.requests().back().target,
            "/storage/v1/render/image/authenticated/flow-files/" + flow + "?width=300&resize=contain");
  storage.render_status(400);
  args["transform"] = {{"width", 200}};
  // When the renderer answers 400, the command fetches the stored original and returns that, so
  // the caller sees success with full-size bytes instead of an error.
  Answer original = call("cloud_flow_file_download", args);
  ASSERT_TRUE(original.ok) << original.value.dump();
  EXPECT_EQ(original.bytes, content);
  // Clamping applies only to widths that parse. A negative, fractional or absent width, or a
  // transform that is a bare string, fails while the arguments are read, so -1 is not raised to
  // 64.
  for (Json bad : {Json{{"width", -1}}, Json{{"width", 1.5}}, Json::object(), Json("200")}) {
    args["transform"] = bad;
    Answer refused = call("cloud_flow_file_download", args);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.value.is_string()) << refused.value.dump();  // the argument reader's text
  }
}

TEST_F(StorageFiles, SweepsDeleteTheFirstHundredCheckedPaths) {
  std::vector<std::string> paths;
  for (int i = 0; i < 150; ++i) {
    std::string h = sha(std::to_string(i));
    paths.push_back(std::string(kOrg) + "/vault/" + h);
    storage.put_object("plugin-files", paths.back(), "x");
  }
  // This is entry 151. Paths beyond the first hundred are dropped before checking, so it does not
  // make the call fail.
  paths.push_back("not even a path");  // after the 100th: ignored
  Answer a = call("cloud_plugin_file_sweep", {{"orgId", kOrg}, {"paths", paths}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  // The answer counts what was deleted in this one call. A caller with 150 paths has to sweep
  // again for the other 50, which are still stored.
  EXPECT_EQ(a.value, 100);
  auto del = fake.requests_to("DELETE", "/storage/v1/object/plugin-files");
  // All hundred paths travel as prefixes of one request, not as one request each.
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].json()["prefixes"].size(), 100u);
  EXPECT_EQ(storage.object_count(), 50u);

  fake.clear_requests();
  // A bad path inside the first hundred refuses the whole sweep: nothing is sent, so the good
  // paths beside it are not deleted either.
  paths[3] = std::string(kOrg) + "/" + sha("3");  // no chip segment
  expect_refusal(call("cloud_plugin_file_sweep", {{"orgId", kOrg}, {"paths", paths}}), "invalidArgument",
                 "bad file path", false);
  // An empty list is answered with 0 before the company id is looked at, so even a malformed id
  // passes here.
  EXPECT_EQ(call("cloud_flow_file_sweep", {{"orgId", "not checked"}, {"paths", Json::array()}}).value, 0);
  EXPECT_TRUE(fake.requests().empty());
  Answer flow = call("cloud_flow_file_sweep", {{"orgId", kOrg}, {"paths", {std::string(kOrg) + "/" + sha("gone")}}});
  EXPECT_EQ(flow.value, 0);  // the storage reports nothing deleted
  EXPECT_EQ(fake.requests_to("DELETE", "/storage/v1/object/flow-files")[0].header("user-agent"), "Tovel-Desktop");
}

TEST_F(StorageFiles, BlobsRoundTripAndAreCheckedAgainstTheirId) {
  const std::string bytes = file_bytes(2048);
  // Every field needs tidying: the company id is upper-case, the extension has capitals and
  // spaces, and the base64 has white space around it. The stored path and the blob id below must
  // come out in normal form, or the same blob would get several names.
  Json up = {{"orgId", "0B1C2D3E-4F50-4617-8A9B-0C1D2E3F4A5B"}, {"pluginId", "vault"}, {"ext", " PNG "},
             {"data", "  " + base64_encode(bytes) + "\n"}};
  Answer a = call("cloud_blob_upload", up);
  ASSERT_TRUE(a.ok) << a.value.dump();
  const std::string id = b3(bytes) + ".png";
  EXPECT_EQ(a.value, (Json{{"blobId", id}, {"size", 2048}}));
  EXPECT_EQ(storage.object("plugin-blobs", std::string(kOrg) + "/vault/" + id), bytes);
  // The same blob again: the storage's duplicate answer is success.
  EXPECT_EQ(call("cloud_blob_upload", up).value, a.value);

  // The blob comes back as base64 text in the answer's value, unlike flow and plug-in files, which
  // arrive as raw bytes.
  Answer down = call("cloud_blob_download", {{"orgId", up["orgId"]}, {"pluginId", "vault"}, {"blobId", id}});
  ASSERT_TRUE(down.ok) << down.value.dump();
  EXPECT_EQ(down.value, base64_encode(bytes));
  // Dropping the first byte leaves the id valid but changes the hash, so the download must be
  // refused.
  storage.serve_body(bytes.substr(1));
  expect_refusal(call("cloud_blob_download", {{"orgId", kOrg}, {"pluginId", "vault"}, {"blobId", id}}),
                 "invalidArgument", "the stored file does not match its hash - refusing it", false);

  struct Case {
    Json args;
    const char* command;
    const char* message;
  };
  Json base = {{"orgId", kOrg}, {"pluginId", "vault"}, {"ext", "png"}, {"data", base64_encode("abc")}};
  // Copies the valid upload and replaces one field, so each row below fails for that field alone.
  auto with = [&](const char* k, Json v) {
    Json j = base;
    j[k] = std::move(v);
    return j;
  };
  // White space is trimmed around the base64 but refused inside it. Decoding is strict: "YWI"
  // lacks its padding, and "YWJ=" has non-zero leftover bits where "YWI=" would be the proper
  // form. The cap is checked on the decoded size, here one byte over 10485760. A blob id is not
  // lower-cased for the caller, so a single capital in the hash is refused, and only one extension
  // may follow it.
  const Case cases[] = {
      {with("data", "YWJj\nZGVm"), "cloud_blob_upload", "file data is not valid base64"},
      {with("data", "YWI"), "cloud_blob_upload", "file data is not valid base64"},
      {with("data", "YWJ="), "cloud_blob_upload", "file data is not valid base64"},
      {with("data", ""), "cloud_blob_upload", "empty upload body"},
      {with("data", base64_encode(std::string(10485761, 'a'))), "cloud_blob_upload",
       "file too large: 10485761 bytes (cap 10485760)"},
      {with("ext", "tar.gz"), "cloud_blob_upload", "ext must be 1-8 letters or digits"},
      {with("orgId", "nope"), "cloud_blob_upload", "bad company id"},
      {with("pluginId", ".."), "cloud_blob_upload", "bad chip id"},
      {Json{{"orgId", kOrg}, {"pluginId", "vault"}, {"blobId", b3("a").substr(0, 63) + "A.png"}}, "cloud_blob_download",
       "bad file id"},
      {Json{{"orgId", kOrg}, {"pluginId", "vault"}, {"blobId", b3("a") + ".tar.gz"}}, "cloud_blob_download",
       "bad file id"},
  };
  for (const auto& c : cases) expect_refusal(call(c.command, c.args), "invalidArgument", c.message, false);
}

TEST_F(StorageFiles, CompanyImagesKeepTheCompanyIdAsPassed) {
  // These bytes start like a PNG but are sent as JPG below. The file ending and content type
  // follow the data URL, not the content.
  const std::string png = "\x89PNG\r\n\x1a\nrest";
  const std::string braced = "{0B1C2D3E-4F50-4617-8A9B-0C1D2E3F4A5B}";
  Answer a = call("cloud_upload_asset", {{"orgId", braced}, {"kind", "logo"},
                                         {"dataUrl", "data:IMAGE/JPG;base64, " + base64_encode(png) + " "}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  const std::string path = a.value;
  // Only the start and the ending of the name are checked; the part between them is left open. The
  // braces and capitals of the id must survive, because the path uses the id exactly as the caller
  // wrote it.
  EXPECT_EQ(path.rfind(braced + "/logo/logo-", 0), 0u) << path;
  EXPECT_TRUE(path.ends_with(".jpg")) << path;
  auto put = fake.requests_to("POST", "/storage/v1/object/org-assets/" + path);
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].header("content-type"), "image/jpg");
  EXPECT_EQ(put[0].header("x-upsert"), "true");
  EXPECT_EQ(put[0].body, png);

  // The URN form of a company id is accepted and kept as well. A photo is filed under the
  // signed-in user's id, whereas a logo sits directly under the company.
  Answer photo = call("cloud_upload_asset", {{"orgId", "urn:uuid:" + std::string(kOrg)}, {"kind", "photo"},
                                             {"dataUrl", "data:image/webp;base64," + base64_encode(png)}});
  EXPECT_EQ(photo.value.get<std::string>().rfind("urn:uuid:" + std::string(kOrg) + "/people/" + fake.user_id + "/photo-", 0),
            0u)
      << photo.value.dump();
  // The kind is split here: the part after "letterhead_" becomes the file name inside the
  // letterhead folder.
  Answer letter = call("cloud_upload_asset", {{"orgId", kOrg}, {"kind", "letterhead_footer"},
                                              {"dataUrl", "data:image/png;base64," + base64_encode(png)}});
  EXPECT_NE(letter.value.get<std::string>().find("/letterhead/footer-"), std::string::npos) << letter.value.dump();

  const std::string ok = base64_encode(png);
  struct Case {
    std::string org, kind, url;
    const char* message;
  };
  // The image type may be written in capitals, as shown above, but the word "base64" and the kind
  // may not. The second row has no comma, so there is no point at which the data begins. An empty
  // image is refused with the same text as one that is too large; the large one is a single byte
  // over 5242880.
  const Case cases[] = {
      {kOrg, "logo", "image/png;base64," + ok, "image must be a data URL"},
      {kOrg, "logo", "data:image/png;base64" + ok, "malformed data URL"},
      {kOrg, "logo", "data:image/png;BASE64," + ok, "image must be base64"},
      {kOrg, "logo", "data:;base64," + ok, "use a PNG, JPEG or WebP image"},
      {kOrg, "logo", "data:image/gif;base64," + ok, "use a PNG, JPEG or WebP image"},
      {kOrg, "logo", "data:image/png;base64,a b", "image data is not valid base64"},
      {kOrg, "logo", "data:image/png;base64,", "image must be under 5 MB"},
      {kOrg, "logo", "data:image/png;base64," + base64_encode(std::string(5242881, 'a')), "image must be under 5 MB"},
      {"nope", "logo", "data:image/png;base64," + ok, "bad company id"},
      {kOrg, "Logo", "data:image/png;base64," + ok, "asset kind must be logo, photo or a letterhead part"},
  };
  for (const auto& c : cases) {
    expect_refusal(call("cloud_upload_asset", {{"orgId", c.org}, {"kind", c.kind}, {"dataUrl", c.url}}),
                   "invalidArgument", c.message, false);
  }
  // Exactly 5 MiB is taken.
  EXPECT_TRUE(call("cloud_upload_asset", {{"orgId", kOrg}, {"kind", "logo"},
                                          {"dataUrl", "data:image/png;base64," + base64_encode(std::string(5242880, 'a'))}})
                  .ok);
  call("cloud_sign_out");
  // Both the company id and the kind are bad too, so this message proves that the sign-in check
  // comes before them.
  expect_refusal(call("cloud_upload_asset", {{"orgId", "nope"}, {"kind", "x"}, {"dataUrl", "data:image/png;base64," + ok}}),
                 "invalidState", "cloud:not_signed_in: sign in to Tovel Cloud", true);
}

TEST_F(StorageFiles, SignedAssetUrls) {
  const std::string path = std::string(kOrg) + "/logo/logo-1.png";
  Answer a = call("cloud_asset_url", {{"path", path}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  // Storage returns a path relative to its own root, so the command puts the server address and
  // "/storage/v1" in front of it.
  EXPECT_EQ(a.value, fake.url() + "/storage/v1/object/sign/org-assets/" + path + "?token=signed-org-assets/" + path);
  EXPECT_EQ(fake.requests_to("POST", "/storage/v1/object/sign/org-assets/" + path)[0].body, R"({"expiresIn":3600})");

  // A null signedURL counts as an answer without a URL, even though signedUrl is filled in. The
  // second spelling is used only when the first is absent, as the next reply shows.
  fake.script_once("POST", "/storage/v1/object/sign/org-assets/" + path,
                   testing_support::FakeCloud::json_reply(200, {{"signedURL", nullptr}, {"signedUrl", "/x"}}));
  expect_refusal(call("cloud_asset_url", {{"path", path}}), "internal", "cloud: no signed URL returned", false);
  fake.script_once("POST", "/storage/v1/object/sign/org-assets/" + path, testing_support::FakeCloud::json_reply(200, {{"signedUrl", "/y"}}));
  EXPECT_EQ(call("cloud_asset_url", {{"path", path}}).value, fake.url() + "/storage/v1/y");

  // This is the largest path allowed: eight segments after the company id, each 128 characters
  // long. The list below goes one past each limit, with a ninth segment and a segment of 129, and
  // adds empty segments, a leading dot, a space and a company id with nothing after it.
  std::string eight = std::string(kOrg);
  for (int i = 0; i < 8; ++i) eight += "/" + std::string(128, 'a');
  EXPECT_TRUE(is_asset_path(eight));
  for (const std::string& bad : {eight + "/a", std::string(kOrg) + "//a", std::string(kOrg) + "/a/",
                                 std::string(kOrg) + "/" + std::string(129, 'a'), std::string(kOrg) + "/.a",
                                 std::string(kOrg) + "/a b", std::string(kOrg)}) {
    expect_refusal(call("cloud_asset_url", {{"path", bad}}), "invalidArgument", "cloud: bad asset path", false);
  }
  // No renewal after a 401 here.
  fake.revoke_access(current_cloud_session(app())->access);
  fake.clear_requests();
  expect_refusal(call("cloud_asset_url", {{"path", path}}), "permissionDenied", "storage:401: invalid JWT", false);
  EXPECT_EQ(fake.count("POST", "/auth/v1/token"), 0u);
}

}  // namespace
}  // namespace tovel
