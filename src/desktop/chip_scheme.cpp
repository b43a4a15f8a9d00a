#include "chip_scheme.h"

#include <map>
#include <string_view>

#include "app_context.h"
#include "chips/chips.h"
#include "substance/allowed_folders.h"
#include "tovel/desktop/assets.h"

namespace tovel {

namespace {

// "tovel-plugin://asset/..." names a file below a folder the page was
// allowed to load from; everything else is chip content.
std::optional<std::string_view> asset_request_path(std::string_view uri) {
  constexpr std::string_view kAssetHost = "tovel-plugin://asset/";
  if (!uri.starts_with(kAssetHost)) return std::nullopt;
  std::string_view rest = uri.substr(kAssetHost.size() - 1);
  return rest.substr(0, rest.find_first_of("?#"));
}

// The program's own pages (the interface, chip content, streamed files)
// may read these answers; a page of any other origin may not, so a remote
// page in a frame cannot fetch a vault file or a chip's package.
bool own_origin(std::string_view origin) {
  for (std::string_view scheme : {"tovel://", "tovel-plugin://", "tovel-file://"}) {
    if (origin.starts_with(scheme)) return true;
  }
  return false;
}

std::map<std::string, std::string> cors_headers(const desktop::SchemeRequest& req,
                                                std::map<std::string, std::string> headers = {}) {
  headers["Vary"] = "Origin";
  if (auto it = req.headers.find("origin"); it != req.headers.end() && own_origin(it->second)) {
    headers["Access-Control-Allow-Origin"] = it->second;
  }
  return headers;
}

// A vault file is a person's content, protected as the scheme's other
// content is.
std::map<std::string, std::string> asset_headers(const desktop::SchemeRequest& req) {
  return cors_headers(req, chips::content_headers());
}

}  // namespace

void register_chip_scheme(desktop::Application& desktop, App& app) {
  App* a = &app;
  desktop::Application* d = &desktop;
  auto allowed = std::make_shared<vault::AllowedFolders>();
  app.manage<vault::FolderAllowList>(allowed);
  desktop.register_scheme("tovel-plugin", [a, d, allowed](const desktop::SchemeRequest& req,
                                                       std::shared_ptr<desktop::SchemeResponder> out) {
    if (auto asset = asset_request_path(req.uri)) {
      auto opened = allowed->open_file(*asset);
      if (!opened) {
        out->respond(404, "", {}, {});
        return;
      }
      // Sent through the descriptor it was opened with, typed by its name.
      auto file = std::make_shared<caps::RootFile>(std::move(*opened));
      out->respond_file(200, chips::content_mime(desktop::mime_for_path(file->path().string())), asset_headers(req),
                        file->fd_path().string());
      d->post([hold = std::move(file)] {});
      return;
    }
    chips::SchemeReply r = chips::serve_plugin_scheme(*a, req.uri);
    if (r.status != 200) {
      out->respond(404, "", {}, {});
      return;
    }
    out->respond_file(200, std::move(r.mime), cors_headers(req, std::move(r.headers)), r.file.string());
    // The responder opens the file in a job on the main thread; a job posted
    // after it runs after it, so the descriptor stays open until then.
    if (r.hold) d->post([hold = std::move(r.hold)] {});
  });
}

}  // namespace tovel
