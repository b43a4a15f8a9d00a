#pragma once
// Plug-in files on the studio's file servers (the user's team server or the
// company's file server): the temporary transfer files, the file URL, the
// upload and download requests and how their replies become errors, and the
// names under which downloads are saved. Shared by the ingest runner, the
// plug-in file commands and the Substance archive cache.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app.h"
#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel::ingest {

// "{tmp}/tovel-sf-{kind}-{pid}-{nanoseconds}{suffix}": the name of a
// temporary transfer file; nothing is created.
std::filesystem::path server_temp_path(std::string_view kind, std::string_view suffix);

// A new temporary transfer file, open for writing: created exclusively,
// never through an existing name or link, readable by the user only (0600).
// A name that exists already is passed over for a fresh one.
struct TempFile {
  std::filesystem::path path;
  int fd = -1;
};
std::expected<TempFile, ApiError> create_server_temp_file(std::string_view kind, std::string_view suffix);
// A new temporary folder (mode 0700) under the same rule.
std::expected<std::filesystem::path, ApiError> create_server_temp_dir(std::string_view kind);

// Removes the "bundle" files that processes no longer running left in the
// temporary folder (a process killed while it uploaded); files of live
// processes, other users' files and every other kind are left alone. The
// number removed.
std::size_t sweep_dead_process_bundles();

// Percent-encodes every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~).
std::string encode_path_segment(std::string_view text);

// "{base}/v1/plugin-files/{plugin}/{coll}/{fileId}", each identifier checked
// (kinds "plugin id", "collection", "fileId") and encoded as one segment.
std::expected<std::string, ApiError> plugin_file_url(std::string_view server_url, std::string_view plugin_id,
                                                     std::string_view coll, std::string_view file_id);

// A reply outside 2xx as an error, by status, with the body's "error" text
// (else its first 300 characters) as detail. Area: "upload", "download",
// "set acl".
ApiError server_reply_error(std::string_view area, long status, std::string_view body);
// A 2xx upload reply: its JSON, or internal "upload response: {}".
std::expected<Json, ApiError> parse_upload_reply(std::string_view body);

// POSTs the file (streamed, with its length) as the plug-in file's new
// version; the server's JSON reply.
std::expected<Json, ApiError> upload_to_studio_server(const ServerSession& session, std::string_view plugin_id,
                                                      std::string_view coll, std::string_view file_id,
                                                      std::string_view name, std::string_view note,
                                                      const std::filesystem::path& file);

// PUTs {"mode": mode} to the file's "/acl".
std::expected<void, ApiError> set_server_file_acl(const ServerSession& session, std::string_view plugin_id,
                                                  std::string_view coll, std::string_view file_id,
                                                  std::string_view mode);

// GETs the file (optionally one version) into a new temporary "download"
// file and answers its path; the caller removes it. After a failure no
// temporary file remains. The body is not checked against any hash.
std::expected<std::filesystem::path, ApiError> fetch_server_file(const ServerSession& session,
                                                                 std::string_view plugin_id, std::string_view coll,
                                                                 std::string_view file_id,
                                                                 std::optional<std::int64_t> version);

// folder/name when nothing is there, else "{stem} ({n}){ext}" for n = 2, 3,
// ... (".tar.gz" counts as one extension; a leading dot starts no extension).
std::filesystem::path unique_download_path(const std::filesystem::path& folder, std::string_view name);

// The user's Downloads folder; else "Downloads" under $USERPROFILE or $HOME;
// else the temporary folder.
std::filesystem::path downloads_dir();

// Where a chip's plug-in files go.
struct TeamServerRoute {
  ServerSession session;
};
struct CloudRoute {
  std::string company_id;
};
struct CompanyRoute {
  ServerSession session;
};
using FileServerRoute = std::variant<TeamServerRoute, CloudRoute, CompanyRoute>;

// The chip's "files:library" grant, then the team-server session, else the
// company connection of a chip with company storage ("the company file
// server is not connected" without one), else the cloud company given, else
// invalidState "not signed in to a team server".
std::expected<FileServerRoute, ApiError> company_file_server_for_plugin(App& app, const std::string& plugin_id,
                                                                        const std::optional<std::string>& cloud_org);

}  // namespace tovel::ingest
