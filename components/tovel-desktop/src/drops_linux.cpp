/*
 * Converts dropped URIs to local file paths and describes a drop as JSON text.
 */
#include "tovel/desktop/drops.h"

#include <glib.h>

#include <nlohmann/json.hpp>

namespace tovel::desktop {

std::vector<std::string> dropped_paths(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const auto& uri : uris) {
    if (uri.empty() || uri[0] == '#') continue;  // comment lines of a text/uri-list
    gchar* host = nullptr;
    GError* err = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, &err);
    if (err != nullptr) g_error_free(err);
    const bool local = host == nullptr || std::string_view(host) == "localhost";
    // A URI that does not convert, or that names another host, is skipped without failing the
    // rest.
    if (path != nullptr && local && *path != '\0') out.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return out;
}

std::string drop_payload(const std::vector<std::string>& paths, double x, double y) {
  nlohmann::json j = {{"type", "drop"}, {"paths", paths}, {"position", {{"x", x}, {"y", y}}}};
  // File names need not be UTF-8; invalid bytes become U+FFFD, where the default handler would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tovel::desktop
