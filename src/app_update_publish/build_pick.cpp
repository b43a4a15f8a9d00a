/*
 * Lets the user pick a signed build for a target and later returns that file's bytes. The pick
 * command demands a signature file beside the build, remembers the path under its target and
 * answers with the details. The read command takes only a target and looks up that path, so a pick
 * must have succeeded first. Both share one PickedBuilds held by the app, whose map is used under
 * its own mutex.
 */
#include "build_pick.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dialogs/dialogs.h"
#include "tovel/core/text.h"
#include "tovel/stores/store_io.h"

namespace tovel {

namespace fs = std::filesystem;

namespace {

// The lock spans both the lookup and the registration, so two commands arriving together cannot
// each set up a map of their own. The returned reference relies on the app holding on to the
// shared object.
PickedBuilds& picked_builds(App& app) {
  static std::mutex init_mu;
  std::lock_guard lock(init_mu);
  auto s = app.get<PickedBuilds>();
  if (!s) {
    s = std::make_shared<PickedBuilds>();
    app.manage<PickedBuilds>(s);
  }
  return *s;
}

ApiError invalid(std::string m) { return ApiError{ApiErrorCode::InvalidArgument, std::move(m), false}; }
ApiError io_error(const std::error_code& ec) { return ApiError{ApiErrorCode::Io, os_error_text(ec), false}; }

// An empty run is refused, which rules out names like "1..2".
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A missing, unreadable or non-UTF-8 file all give none, and pick_build answers each with the same
// message.
std::optional<std::string> read_utf8(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = ss.str();
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::expected<Json, ApiError> pick_build(App& app, const std::string& target) {
  DialogFilter filter = target.starts_with("windows") ? DialogFilter{"Tovel installer", {"exe"}}
                                                      : DialogFilter{"Tovel app archive", {"gz", "tgz"}};
  auto chosen = dialog_pick_file(app, {filter});
  if (!chosen) return std::unexpected(chosen.error());
  // A cancelled dialog is a null answer, not an error, and leaves an earlier pick in place.
  if (!*chosen) return Json(nullptr);
  const std::string path = **chosen;
  // The suffix is added to the whole name: "a.tar.gz" needs "a.tar.gz.sig".
  const fs::path sig_path = path + ".sig";
  const std::string sig_name = replace_invalid_utf8(sig_path.filename().string());
  auto sig = read_utf8(sig_path);
  if (!sig)
    return std::unexpected(
        invalid("No signature next to this build (expected " + sig_name + "). Sign it first with the updater key."));
  std::string signature(trim_unicode_ws(*sig));
  if (signature.empty()) return std::unexpected(invalid(sig_name + " is empty"));
  std::error_code ec;
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return std::unexpected(io_error(ec));
  const std::string name = replace_invalid_utf8(fs::path(path).filename().string());
  {
    // Stored only after the signature and size were read, so a failed pick keeps the target's
    // previous path; a successful one replaces it.
    auto& builds = picked_builds(app);
    std::lock_guard lock(builds.mu);
    builds.paths[target] = path;
  }
  Json j = Json::object();
  j["name"] = name;
  j["size"] = size;
  auto version = version_from_file_name(name);
  j["version"] = version ? Json(*version) : Json(nullptr);
  j["signature"] = signature;
  return j;
}

}  // namespace

std::optional<std::string> version_from_file_name(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of(" _-", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view token = name.substr(start, end - start);
    std::size_t a = token.find('.');
    std::size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
    // Exactly two dots are allowed. "Tovel_1.4.0_x86_64.tar.gz" splits into "Tovel", "1.4.0" and
    // so on, and the second token matches. In "Tovel_1.4.0.exe" the token is "1.4.0.exe", whose
    // third dot rules it out, and "v1.4.0" fails on the letter.
    if (b != std::string_view::npos && token.find('.', b + 1) == std::string_view::npos &&
        is_digits(token.substr(0, a)) && is_digits(token.substr(a + 1, b - a - 1)) && is_digits(token.substr(b + 1)))
      return std::string(token);
    start = end + 1;
  }
  return std::nullopt;
}

void register_app_update_publish_commands(CommandTable& t) {
  t.add("app_update_pick_build", CommandKind::Blocking, [](Call& call) -> Reply {
    auto target = call.arg<std::string>("target");
    if (!target) return std::unexpected(target.error());
    auto r = pick_build(call.app(), *target);
    if (!r) return reject(r.error());
    return std::move(*r);
  });
  t.add_bytes("app_update_read_build", CommandKind::Sync, [](Call& call) -> BytesReply {
    auto target = call.arg<std::string>("target");
    if (!target) return std::unexpected(target.error());
    // The path is copied out under the lock, so that reading a large file does not hold up other
    // picks.
    std::optional<std::string> path;
    {
      auto& builds = picked_builds(call.app());
      std::lock_guard lock(builds.mu);
      auto it = builds.paths.find(*target);
      if (it != builds.paths.end()) path = it->second;
    }
    if (!path) return reject(command_error(ApiErrorCode::InvalidArgument, "Pick the build first"));
    std::ifstream in(*path, std::ios::binary);
    if (!in) return reject(io_error(std::error_code(errno, std::generic_category())));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return reject(io_error(std::error_code(errno, std::generic_category())));
    return bytes;
  });
}

}  // namespace tovel
