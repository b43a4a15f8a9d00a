// 2000 sequential engine_api_version calls in the real webview, in blocks
// that alternate between the shell's callEngine and the raw bridge, and
// the ratio of the two totals. Prints one JSON line.
#include <glib.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "app_context.h"
#include "desktop_bridge.h"
#include "startup.h"
#include "tovel/desktop/application.h"
#include "web_assets.h"
#include "test_page.h"

using namespace tovel;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bench</title></head><body>
<script type="module">
const T = window.__TOVEL__;
try {
  const s = await import("/testing/shell.js");
  const blocks = 10, per = 200;
  let client = 0, raw = 0;
  for (let i = 0; i < 20; i++) { await s.callEngine("engine_api_version"); await T.invoke("engine_api_version"); }
  for (let b = 0; b < blocks; b++) {
    const viaClient = b % 2 === 0;
    const t0 = performance.now();
    for (let i = 0; i < per; i++) {
      if (viaClient) await s.callEngine("engine_api_version"); else await T.invoke("engine_api_version");
    }
    const ms = performance.now() - t0;
    if (viaClient) client += ms; else raw += ms;
  }
  await T.invoke("bench_report", { results: { calls: blocks * per, clientMs: client, rawMs: raw, ratio: client / raw } });
} catch (e) {
  await T.invoke("bench_report", { results: { crashed: String(e) } });
}
</script></body></html>)HTML";

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/tovel-web-bench-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  setenv("TOVEL_DATA_DIR", dir.c_str(), 1);
  auto created = desktop::Application::create({"com.tovel.bench", "Tovel", "0.0.0"}, argc, argv);
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return 1;
  }
  desktop::Application& d = **created;
  d.set_permissions(app_permissions());
  tovel::testing::serve_test_page(d, "/bench.html", kPage);
  auto state = std::make_shared<AppState>();
  state->core = open_app_core();
  App app(state, std::make_shared<DesktopEventSink>(d), std::make_shared<DesktopMainThread>(d),
          std::make_shared<Runtime>(2, 2));
  app.manage<ShellHost>(std::make_shared<DesktopShellHost>(d));
  install_app_services(app);
  auto table = build_command_table();
  Json results;
  table->add("bench_report", CommandKind::Sync, [&](Call& c) -> Reply {
    if (auto r = c.arg<Json>("results")) results = *r;
    d.exit(0);
    return Json(nullptr);
  });
  d.set_invoke_handler(make_invoke_handler(table, app));
  g_timeout_add_seconds(300, +[](gpointer p) -> gboolean {
    static_cast<desktop::Application*>(p)->exit(3);
    return G_SOURCE_REMOVE;
  }, &d);
  desktop::WindowSpec spec;
  spec.label = "main";
  spec.title = "bench";
  spec.url = std::string(kAppScheme) + "://localhost/bench.html";
  int code = d.run([&d, spec] { d.create_window(spec); }, nullptr);
  std::printf("%s\n", results.dump().c_str());
  fs::remove_all(dir);
  return code;
}
