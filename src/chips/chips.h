#pragma once
// Chips reaching users: notifications through the team server, installs
// from the team server or the cloud bucket, side-loads, and the
// "tovel-plugin" scheme that serves chip content to the webviews.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app.h"
#include "handler.h"
#include "tovel/core/api_error.h"
#include "tovel/core/engine_event.h"

namespace tovel::chips {

// What an install of a cloud chip trusts, and how big a package may be. The
// cloud's address is the one of every cloud call (cloud_config).
struct InstallSettings {
  std::string signing_pubkey;       // Base64 of the minisign public key file
  std::size_t max_package_bytes = std::size_t{512} << 20;
  // A package download, from the team server or the cloud, ends once no
  // byte has come for this long; the whole transfer has no limit.
  std::uint64_t stall_timeout_secs = 60;
};
// The built-in configuration's values.
InstallSettings default_install_settings();

struct InstallRequest {
  std::string id;
  std::string version;
  std::string sha256;
  std::optional<std::string> server_url;
  std::optional<std::string> token;
  std::optional<std::string> download_path;
  std::optional<std::string> signature;
};

// Checks the request, announces the task and starts the install on a thread
// of its own; the outcome arrives as taskProgress (and pluginsChanged). The
// application must outlive the install.
std::expected<TaskProgress, ApiError> start_plugin_install(App& app, const InstallRequest& request,
                                                           const InstallSettings& settings);

// The team server's yes to side-loading for this session, or the refusal.
std::expected<void, ApiError> sideload_gate(const ServerSession& session);
// Side-loads a ".chip" package: the gate, the manifest, the install into
// "plugins-sideload"; answers the chip's status record.
std::expected<Json, ApiError> sideload_plugin(App& app, std::string_view package);

// One response of the "tovel-plugin" scheme: 200 with a file to stream, or
// 404 with nothing.
struct SchemeReply {
  int status = 404;
  std::string mime;
  std::map<std::string, std::string> headers;
  std::filesystem::path file;  // the file to send (status 200)
  // Keeps open what `file` names when it is a descriptor's path; held until
  // the file has been opened for sending.
  std::shared_ptr<const void> hold;
};
SchemeReply serve_plugin_scheme(App& app, std::string_view url);
std::string mime_for_extension(const std::filesystem::path& path);

// A person's own files (a blob, a file in a bound folder, a vault file) are
// not the program's: shown as a document (an SVG framed or opened) they run
// in a sandbox without scripts and with an origin of their own, so they can
// reach neither the interface, nor a chip's files, nor other content; their
// type is never sniffed and a script is typed as plain text, so no page runs
// one. Images still show. A chip's own package files are its code and keep
// their types.
std::map<std::string, std::string> content_headers();
std::string content_mime(std::string_view mime);

// caps_notify_send, install_plugin, sideload_plugin.
void register_chips_commands(CommandTable& table);

}  // namespace tovel::chips
