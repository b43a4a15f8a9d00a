#include "app_context.h"

#include "app_config.h"

namespace tovel {

AppContext build_app_context(const desktop::AssetTable& assets) {
  AppContext c;
  c.info = desktop::AppInfo{app_identifier(), "Tovel", kAppVersion};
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
  c.assets = &assets;
  return c;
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
