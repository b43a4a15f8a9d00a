/*
 * Describes the program and its main window, can reshape that window for a demo, and answers page
 * requests from the embedded assets. The context is filled from constants and app_config, and it
 * borrows the asset table instead of owning it. A demo changes the finished window description, so
 * it has to be applied before the window is created from it. Asset requests use the table they are
 * given and touch no other state.
 */
#include "app_context.h"

#include <fstream>
#include <sstream>

#include "app_config.h"
#include "tovel/core/json.h"

namespace tovel {

AppContext build_app_context(const desktop::AssetTable& assets) {
  AppContext c;
  c.info = desktop::AppInfo{app_identifier(), "Tovel", app_version()};
  desktop::WindowSpec& w = c.main_window;
  w.label = kMainWindow;
  w.title = "Tovel";
  w.url = std::string(kAppScheme) + "://localhost/index.html";
  w.width = 1280;
  w.height = 820;
  w.min_width = 760;
  w.min_height = 580;
  w.background = desktop::Rgba{11, 13, 17, 255};
  w.visible = true;
  w.resizable = true;
  c.permissions = app_permissions();
  // Only the address is stored, so the table must outlive the context.
  c.assets = &assets;
  return c;
}

std::expected<void, std::string> apply_demo_window(desktop::WindowSpec& w, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("the demo window file " + path + " cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, a syntax error gives a discarded value. The next check refuses it
  // together with valid JSON of another shape, such as [1].
  Json j = Json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("the demo window file " + path + " is not a JSON object");
  auto title = j.find("title");
  if (title == j.end() || !title->is_string() || title->get<std::string>().empty()) {
    return std::unexpected("the demo window file has no \"title\"");
  }
  auto storage = j.find("storage");
  if (storage == j.end() || !storage->is_object()) return std::unexpected("the demo window file has no \"storage\" object");
  // Local storage holds only strings, so a number or nested object is refused. Every check comes
  // before the first write to w, so an error leaves the window as it was.
  for (const auto& [k, v] : storage->items()) {
    if (!v.is_string()) return std::unexpected("the demo window file's storage entry \"" + k + "\" is not a string");
  }
  w.title = title->get<std::string>();
  // Once per demo: a reload (or a sign-out and reload) keeps what the page
  // has made of it since. The entries are JSON, which is valid script.
  const std::string entries = storage->dump(-1, ' ', true);
  // The marker is written after the loop: if setItem throws part way, the catch swallows it and
  // the next load seeds again. An entry {"a":"1"} becomes localStorage.setItem("a", "1").
  w.init_script =
      "(() => { try { if (localStorage.getItem(\"tovel.demo.seeded\") === null) {"
      " for (const [k, v] of Object.entries(" + entries + ")) localStorage.setItem(k, v);"
      " localStorage.setItem(\"tovel.demo.seeded\", \"1\"); } } catch (e) {} })();";
  return {};
}

void serve_app_asset(const desktop::AssetTable& assets, const desktop::SchemeRequest& req,
                     const std::shared_ptr<desktop::SchemeResponder>& out) {
  auto served = desktop::serve_asset(assets, req.path);
  if (!served) {
    out->fail(served.error());
    return;
  }
  out->respond(200, served->mime, {}, std::move(served->body));
}

}  // namespace tovel
