// 2000 sequential engine_api_version calls in the real webview, in blocks
// that alternate between the shell's callEngine and the raw bridge, and
// the ratio of the two totals. Prints one JSON line.
#include <glib.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "program_page.h"

using namespace tovel;
namespace fs = std::filesystem;

namespace {

// Twenty untimed calls on each path come first, so start-up cost stays out of the totals. Even
// blocks then go through callEngine and odd ones through T.invoke: ten blocks of 200 give each
// path 1000 timed calls, spread over the run so that slow drift touches both. A throw is sent as
// `crashed` through the same command, so the program need not wait for the timeout.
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

int main() {
  // A writable array, because mkdtemp replaces the X's in place with the name it created.
  char tmpl[] = "/tmp/tovel-web-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("tovel-web-bench: a working folder in /tmp");
    return 1;
  }
  fs::path dir = tmpl;
  setenv("TOVEL_DATA_DIR", dir.c_str(), 1);
  auto program = tovel::testing::ProgramPage::open("tovel-web-bench",
                                                  {.app_id = "com.tovel.bench", .shell_host = true, .page_report = false});
  if (!program) {
    std::fprintf(stderr, "%s\n", program.error().c_str());
    return 1;
  }
  auto& p = **program;
  p.serve("/bench.html", kPage);
  Json& results = p.results;
  // Stores the page's results, then asks the main loop to end with 0; a `crashed` report takes
  // this path too, so only the printed JSON tells them apart.
  p.table->add("bench_report", CommandKind::Sync, [&](Call& c) -> Reply {
    if (auto r = c.arg<Json>("results")) results = *r;
    p.desktop->exit(0);
    return Json(nullptr);
  });
  p.connect();
  // Ends a run whose page never reports, asking for exit code 3 after 300 seconds. The callback
  // captures nothing, as a C function pointer requires, and gets the application through its data
  // argument.
  g_timeout_add_seconds(300, +[](gpointer d) -> gboolean {
    static_cast<desktop::Application*>(d)->exit(3);
    return G_SOURCE_REMOVE;
  }, p.desktop.get());
  auto spec = tovel::testing::ProgramPage::window("main", "/bench.html", "bench");
  int code = p.desktop->run([&p, spec] { p.desktop->create_window(spec); }, nullptr);
  std::printf("%s\n", results.dump().c_str());
  fs::remove_all(dir);
  return code;
}
