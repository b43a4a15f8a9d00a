/*
 * Reads, checks and writes the list of deploy targets. read_deploy_target checks the JSON shape
 * and check_target the values, and load_targets runs both on stored entries, so an entry edited by
 * hand meets the same rules as a saved one. save_targets writes the list as given, so
 * normalize_target and then check_target have to run before it.
 */
#include "deploy_targets.h"

#include "tovel/core/log.h"
#include "tovel/core/text.h"
#include "tovel/core/unicode.h"
#include "tovel/stores/store_io.h"

namespace tovel::deploy {

namespace fs = std::filesystem;

fs::path server_deploy_dir() { return data_dir() / "server-deploy"; }
fs::path targets_path() { return server_deploy_dir() / "targets.json"; }

// The mode is replaced, not added to, so a folder that already existed with wider access is
// narrowed to its owner as well.
std::expected<void, std::error_code> ensure_deploy_dir() {
  if (auto r = ensure_dir(server_deploy_dir()); !r) return r;
  std::error_code ec;
  fs::permissions(server_deploy_dir(), fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

namespace {

ApiError invalid(std::string message) {
  return ApiError{ApiErrorCode::InvalidArgument, std::move(message), false};
}

std::string not_allowed(std::string_view what) { return std::string(what) + " contains characters that aren't allowed"; }

// Decodes UTF-8 code points; an invalid byte counts as itself.
bool holds_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Starts as the single byte and is widened when a lead byte has enough bytes after it: E3 80
    // 80 gives 0x3000, the ideographic space, which an ASCII test would miss. A sequence cut off
    // by the end of the text is read byte by byte, so the index stays in range.
    char32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xC0 && c < 0xE0 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if (c >= 0xE0 && c < 0xF0 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else if (c >= 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      len = 4;
    }
    if (is_unicode_white_space(cp)) return true;
    i += len;
  }
  return false;
}

// White space goes first, or a slash before a trailing blank would be left: "/srv/tovel/ " becomes
// "/srv/tovel". A lone "/" becomes empty, and is_safe_project_dir then refuses it.
std::string trim_slashes(std::string_view s) {
  std::string out(trim_unicode_ws(s));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool is_alnum_ascii(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_safe_ssh_field(std::string_view s, bool allow_colon) {
  // With a leading "-", ssh could take the value for an option.
  if (s.empty() || s.size() > 253 || s.front() == '-') return false;
  for (unsigned char c : s) {
    if (is_alnum_ascii(c) || c == '.' || c == '_' || c == '-' || (allow_colon && c == ':')) continue;
    return false;
  }
  return true;
}

bool is_safe_project_dir(std::string_view s) {
  if (s.empty() || s.size() > 256 || s.front() != '/') return false;
  for (unsigned char c : s) {
    if (!(is_alnum_ascii(c) || c == '/' || c == '_' || c == '.' || c == '-')) return false;
  }
  // Compares whole path parts with "..": "/srv/../etc" is refused, "/srv/a..b" passes. The <= lets
  // the loop look at the part after the last slash, even an empty one; start = end + 1 then goes
  // past the size and ends it.
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('/', start);
    if (end == std::string_view::npos) end = s.size();
    if (s.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool is_safe_server_url(std::string_view s) {
  return (s.starts_with("http://") || s.starts_with("https://")) && !holds_white_space(s);
}

std::expected<DeployTarget, std::string> read_deploy_target(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct DeployTarget"));
  DeployTarget t;
  auto text = [&](const char* key, std::string& out) -> std::expected<void, std::string> {
    auto it = v.find(key);
    if (it == v.end()) return std::unexpected(missing_field(key));
    auto s = read_string(*it);
    if (!s) return std::unexpected("field `" + std::string(key) + "`: " + s.error());
    out = std::move(*s);
    return {};
  };
  // The order here decides which error is reported when several of these fields are wrong.
  for (auto [key, out] : {std::pair<const char*, std::string*>{"id", &t.id},
                          {"label", &t.label},
                          {"sshHost", &t.sshHost},
                          {"sshUser", &t.sshUser},
                          {"serverUrl", &t.serverUrl},
                          {"projectDir", &t.projectDir}}) {
    if (auto r = text(key, *out); !r) return std::unexpected(r.error());
  }
  auto it = v.find("sshPort");
  if (it == v.end()) return std::unexpected(missing_field("sshPort"));
  auto port = read_u64(*it);
  if (!port) return std::unexpected("field `sshPort`: " + port.error());
  // Must come before the cast, which would wrap: 65558 would turn into port 22. Port 0 passes here
  // and is refused by check_target.
  if (*port > 65535) return std::unexpected("field `sshPort`: invalid value: integer `" + std::to_string(*port) +
                                            "`, expected u16");
  t.sshPort = static_cast<std::uint16_t>(*port);
  return t;
}

Json deploy_target_json(const DeployTarget& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["label"] = t.label;
  j["sshHost"] = t.sshHost;
  j["sshPort"] = t.sshPort;
  j["sshUser"] = t.sshUser;
  j["serverUrl"] = t.serverUrl;
  j["projectDir"] = t.projectDir;
  return j;
}

// The id is left as it is, and check_target doesn't look at it either.
DeployTarget normalize_target(DeployTarget t) {
  t.label = std::string(trim_unicode_ws(t.label));
  t.sshHost = std::string(trim_unicode_ws(t.sshHost));
  t.sshUser = std::string(trim_unicode_ws(t.sshUser));
  t.serverUrl = trim_slashes(t.serverUrl);
  t.projectDir = trim_slashes(t.projectDir);
  return t;
}

// Expects normalized texts: a blank around the host fails the character test instead of being
// trimmed. The tests run in a fixed order, and the first that fails gives the message.
std::optional<ApiError> check_target(const DeployTarget& t) {
  if (is_blank(t.label)) return invalid("Give the server a name.");
  // Colons are allowed for the host because IPv6 addresses need them.
  if (!is_safe_ssh_field(t.sshHost, true)) return invalid(not_allowed("The SSH host"));
  if (!is_safe_ssh_field(t.sshUser, false)) return invalid(not_allowed("The SSH user"));
  if (!is_safe_project_dir(t.projectDir)) return invalid(not_allowed("The project folder"));
  if (t.sshPort == 0) return invalid("The SSH port must be 1-65535.");
  if (!is_safe_server_url(t.serverUrl)) return invalid("The server address must start with http:// or https://");
  return std::nullopt;
}

std::vector<DeployTarget> load_targets() {
  // A file that cannot be read or parsed is moved aside by the store rule,
  // so the next save starts a new list without overwriting it.
  const fs::path path = targets_path();
  auto text = read_store_text(path);
  if (!text) return {};
  auto parsed = parse_store_text(path, *text);
  if (!parsed) return {};
  if (!parsed->is_array()) {
    report_corrupt(path, invalid_type(*parsed, "a sequence"));
    return {};
  }
  // Each entry on its own: one bad entry is left out and logged; the others
  // stay, and the next save keeps them.
  std::vector<DeployTarget> out;
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    auto t = read_deploy_target((*parsed)[i]);
    if (!t) {
      log_warn("server_deploy", "ignoring entry " + std::to_string(i) + " of " + path.string() + ": " + t.error());
      continue;
    }
    // What reaches ssh's argument list must pass the same rules as a save.
    if (auto refused = check_target(*t)) {
      // Nothing is trimmed on loading: a stored host with a blank at its end is dropped, not
      // repaired.
      log_warn("server_deploy", "ignoring entry " + std::to_string(i) + " of " + path.string() + ": " + refused->message);
      continue;
    }
    out.push_back(std::move(*t));
  }
  return out;
}

// The file gets the list as a whole, so a caller that changes one target passes the others too.
// The folder is made first, since the first save may find none.
std::expected<void, ApiError> save_targets(const std::vector<DeployTarget>& list) {
  auto io = [](const std::error_code& ec) { return ApiError{ApiErrorCode::Io, os_error_text(ec), false}; };
  if (auto r = ensure_deploy_dir(); !r) return std::unexpected(io(r.error()));
  Json arr = Json::array();
  for (const auto& t : list) arr.push_back(deploy_target_json(t));
  if (auto w = write_json_store(targets_path(), arr); !w) {
    return std::unexpected(ApiError{ApiErrorCode::Io, to_text(w.error()), false});
  }
  return {};
}

}  // namespace tovel::deploy
