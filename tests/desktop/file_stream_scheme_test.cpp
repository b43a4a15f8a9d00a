// The "tovel-file" scheme in a real WebKitGTK webview: a page reads a byte
// range of a cloud file through its stream URL, served from the loopback
// fake cloud's storage.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app_context.h"
#include "cloud/file_stream.h"
#include "cloud/sha256.h"
#include "cloud/sign_in.h"
#include "desktop_bridge.h"
#include "fake_cloud.h"
#include "file_scheme.h"
#include "startup.h"
#include "tovel/desktop/application.h"
#include "tovel/keystore/key_store.h"
#include "test_window.h"
#include "test_page.h"

using namespace tovel;
namespace fs = std::filesystem;

TEST(FileStreamScheme, APageReadsARangeThroughTheStreamUrl) {
  char tmpl[] = "/tmp/tovel-file-scheme-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  setenv("TOVEL_DATA_DIR", dir.c_str(), 1);

  testing_support::FakeCloud cloud;
  testing_support::FakeStorage storage{cloud};
  std::string bytes;
  // The byte at i is i * 7 modulo 256, so neighbours differ and a range read from a slightly wrong
  // offset cannot match. Offset 1000 holds 7000 - 27 * 256 = 88.
  for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>(i * 7));
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  const std::string org = "3f0c9d2e-8b1a-4c5d-9e7f-a1b2c3d4e5f6";
  // The object is stored under its organisation and the SHA-256 of its content; the same digest
  // and size go into the stream URL below.
  const std::string path = org + "/" + h.hex();
  storage.put_object("flow-files", path, bytes);

  auto created = tovel::testing::make_test_application("file_scheme_test");
  ASSERT_TRUE(created) << created.error();
  desktop::Application& d = **created;
  d.set_permissions(app_permissions());

  auto state = std::make_shared<AppState>();
  state->core = std::make_shared<AppCore>();
  state->core->settings.value.cloudUrl = cloud.url();
  state->core->settings.value.cloudPublishableKey = testing_support::FakeCloud::kKey;
  App app(state, std::make_shared<DesktopEventSink>(d), std::make_shared<DesktopMainThread>(d),
          std::make_shared<Runtime>(2, 2));
  app.manage<KeyStore>(make_memory_key_store());
  // Signing in comes before the page runs, because the object is fetched from the storage's
  // authenticated path.
  ASSERT_TRUE(verify_sign_in_code(app, cloud.email, testing_support::FakeCloud::kSignInCode));
  auto url = cloud_file_stream_url(app, org, "flow-files", path, h.hex(), bytes.size(), "application/x-test");
  ASSERT_TRUE(url) << url.error().message;
  register_file_stream_scheme(d, app);

  // Dumping the URL as JSON turns it into a quoted, escaped string literal inside the script. A
  // failed fetch is caught and put in the results, so the page still reports instead of running
  // into the timeout.
  const std::string page = R"HTML(<!doctype html><html><body><script>
(async () => {
  const out = {};
  try {
    const r = await fetch()HTML" + Json(*url).dump() + R"HTML(, { headers: { Range: "bytes=1000-1009" } });
    out.status = r.status;
    out.range = r.headers.get("content-range");
    out.type = r.headers.get("content-type");
    out.bytes = Array.from(new Uint8Array(await r.arrayBuffer()));
  } catch (e) { out.error = String(e); }
  await window.__TOVEL__.invoke("test_report", { results: out });
})();
</script></body></html>)HTML";
  // The handler ignores the request, so any address under this scheme gets the page. It holds the
  // page by reference, so the string has to outlive the window's run.
  d.register_scheme(kAppScheme, [&page](const desktop::SchemeRequest&, std::shared_ptr<desktop::SchemeResponder> out) {
    out->respond(200, "text/html", {}, std::vector<std::uint8_t>(page.begin(), page.end()));
  });
  auto table = std::make_shared<CommandTable>();
  Json results;
  tovel::testing::add_page_report(*table, d, results);
  d.set_invoke_handler(make_invoke_handler(table, app));

  desktop::WindowSpec spec;
  spec.label = "main";
  spec.url = std::string(kAppScheme) + "://localhost/stream-test.html";
  int code = tovel::testing::run_test_window(d, spec, 90);
  ASSERT_EQ(code, 0) << "the page did not report in time";
  ASSERT_FALSE(results.contains("error")) << results << " requests: " << cloud.requests().size();
  EXPECT_EQ(results["status"], 206);
  EXPECT_EQ(results["range"], "bytes 1000-1009/4096");
  EXPECT_EQ(results["type"], "application/x-test");
  Json expected = Json::array();
  // Where char is signed, bytes above 127 would turn negative and not match the page's Uint8Array:
  // offset 1006 holds 130, which would read as -126.
  for (int i = 1000; i <= 1009; ++i) expected.push_back(static_cast<unsigned char>(bytes[i]));
  EXPECT_EQ(results["bytes"], expected);
  auto asked = cloud.requests_to("GET", "/storage/v1/object/authenticated/flow-files/" + path);
  // One request carrying the page's own range shows that the ten bytes were asked of the storage
  // as such, not cut from a download of the whole object.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("range"), "bytes=1000-1009");
  fs::remove_all(dir);
}
