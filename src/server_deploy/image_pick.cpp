/*
 * Lets the user choose a saved Docker image and finds the single tovel-server tag inside it.
 * pick_server_image shows the dialog, read_server_image walks the tar to its manifest, and
 * server_image_tags collects the tags from the parsed JSON. The pick is stored in DeployState only
 * after every check has passed, so a failed or cancelled pick leaves the earlier one in place.
 */
#include "image_pick.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "deploy_frame.h"
#include "dialogs/dialogs.h"
#include "ssh_runner.h"
#include "tovel/core/text.h"
#include "tovel/stores/store_io.h"

namespace tovel::deploy {

namespace {

ApiError invalid(std::string m) { return ApiError{ApiErrorCode::InvalidArgument, std::move(m), false}; }
constexpr std::string_view kRepo = "tovel-server:";

}  // namespace

// Entries of the wrong shape are skipped, not reported. "tovel-server:1.4" yields "1.4", while
// "other/tovel-server:1.4" is left out because the match is at the start. Duplicates are kept, so
// a tag listed twice counts as two for read_server_image.
std::vector<std::string> server_image_tags(const Json& manifest) {
  std::vector<std::string> out;
  if (!manifest.is_array()) return out;
  for (const auto& e : manifest) {
    if (!e.is_object()) continue;
    auto it = e.find("RepoTags");
    if (it == e.end() || !it->is_array()) continue;
    for (const auto& t : *it) {
      if (!t.is_string()) continue;
      const auto& s = t.get_ref<const std::string&>();
      if (s.starts_with(kRepo)) out.push_back(s.substr(kRepo.size()));
    }
  }
  return out;
}

std::expected<ImageInfo, ApiError> read_server_image(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  ImageInfo info;
  info.size = fs::file_size(path, ec);
  if (ec) return std::unexpected(ApiError{ApiErrorCode::Io, os_error_text(ec), false});
  info.name = replace_invalid_utf8(fs::path(path).filename().string());
  // Opening the file once first gives the system's own reason for an unreadable file, before
  // libarchive's failure would be worded as a wrong kind of file.
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
  } else {
    return std::unexpected(
        ApiError{ApiErrorCode::Io, os_error_text(std::error_code(errno, std::generic_category())), false});
  }
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  // With this format on, an empty file opens as an archive without entries and ends in the "no
  // manifest.json" message.
  archive_read_support_format_empty(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) {
    const char* why = archive_error_string(a.get());
    return std::unexpected(invalid(std::string("This file isn't a saved Docker image: ") + (why ? why : "unreadable")));
  }
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return std::unexpected(invalid("This file isn't a saved Docker image (no manifest.json inside)."));
    // A warning still delivers a usable header, so the walk goes on.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      const char* why = archive_error_string(a.get());
      return std::unexpected(invalid(std::string("This file isn't a saved Docker image: ") + (why ? why : "unreadable")));
    }
    const char* name = archive_entry_pathname(entry);
    // Stopping here leaves the reader at this entry's data, which the loop below reads; another
    // header call would skip it.
    if (name && std::string_view(name) == "manifest.json") break;
  }
  std::string content;
  char buf[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
    if (n < 0) {
      const char* why = archive_error_string(a.get());
      return std::unexpected(invalid(std::string("This file isn't a saved Docker image: ") + (why ? why : "unreadable")));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  auto parsed = parse_json(content);
  if (!parsed) return std::unexpected(invalid("This file isn't a saved Docker image: " + parsed.error()));
  Json manifest = std::move(*parsed);
  auto tags = server_image_tags(manifest);
  if (tags.empty()) return std::unexpected(invalid("This image isn't a tovel-server build."));
  if (tags.size() != 1 || !is_safe_name(tags[0]))
    return std::unexpected(invalid("This file holds several tovel-server images; save just one."));
  info.tag = tags[0];
  return info;
}

std::expected<Json, ApiError> pick_server_image(App& app) {
  auto chosen = dialog_pick_file(app, {DialogFilter{"Server image", {"tar"}}});
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return Json(nullptr);
  auto info = read_server_image(**chosen);
  if (!info) return std::unexpected(info.error());
  {
    auto& state = deploy_state(app);
    // The lock covers only the assignment, as the dialog and the file read are already over.
    std::lock_guard lock(state.mu);
    state.picked = PickedImage{**chosen, info->tag};
  }
  Json j = Json::object();
  j["name"] = info->name;
  j["size"] = info->size;
  j["tag"] = info->tag;
  return j;
}

}  // namespace tovel::deploy
