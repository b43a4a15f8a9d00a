#pragma once
// The built-in configuration of the desktop program: identity, the main
// window, the permissions of the pages' built-in operations and the embedded
// web interface. Built once at start-up and never changed.
#include <expected>
#include <memory>
#include <string>

#include "app_config.h"
#include "tovel/desktop/application.h"
#include "tovel/desktop/assets.h"

namespace tovel {

// The application's own content scheme, on which the embedded interface is
// served ("tovel://localhost/index.html").
inline constexpr const char* kAppScheme = "tovel";
inline constexpr const char* kMainWindow = "main";

struct AppContext {
  desktop::AppInfo info;
  desktop::WindowSpec main_window;
  desktop::Permissions permissions;
  const desktop::AssetTable* assets = nullptr;
};

AppContext build_app_context(const desktop::AssetTable& assets);
// The demo studio's main window (`scripts/run --demo`): the JSON file at
// `path` gives the window's title and the local-storage entries the page
// finds on its first load (the stand-in server's address and session), so
// the program opens signed in to the sample studio. Bad input is an error.
std::expected<void, std::string> apply_demo_window(desktop::WindowSpec& w, const std::string& path);
// Answers a request of the application's own scheme from the asset table.
// Pages are served as built: no content security policy is configured.
void serve_app_asset(const desktop::AssetTable& assets, const desktop::SchemeRequest& req,
                     const std::shared_ptr<desktop::SchemeResponder>& out);
desktop::Permissions app_permissions();

}  // namespace tovel
