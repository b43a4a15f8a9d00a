// sideload_plugin: a package the user picked, installed into
// "plugins-sideload" when the team server allows side-loading.
#include <archive.h>
#include <archive_entry.h>

#include <optional>

#include "chips.h"
#include "download.h"
#include "plugins/plugins_app.h"
#include "session.h"
#include "tovel/core/identifiers.h"
#include "tovel/core/ids.h"
#include "tovel/core/text.h"
#include "tovel/http/http_client.h"
#include "tovel/plugins/digest.h"
#include "tovel/plugins/manifest.h"
#include "tovel/plugins/package.h"
#include "tovel/plugins/registry.h"

namespace tovel::chips {

namespace {

ApiError denied(std::string message) { return ApiError{ApiErrorCode::PermissionDenied, std::move(message), false}; }

struct Reader {
  archive* a = archive_read_new();
  ~Reader() { archive_read_free(a); }
  std::string error() const {
    const char* e = archive_error_string(a);
    return e != nullptr ? e : "unknown archive error";
  }
};

// Where an entry's path names a "manifest.json": at the package's top (after
// the leading "/" and "." parts the installer drops too), deeper, or not.
enum class ManifestPlace { None, Top, Nested };

ManifestPlace manifest_place(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  for (;;) {
    if (path.starts_with("/")) {
      path.remove_prefix(1);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else {
      break;
    }
  }
  if (path == "manifest.json") return ManifestPlace::Top;
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.substr(slash + 1) == "manifest.json") return ManifestPlace::Nested;
  return ManifestPlace::None;
}

std::expected<std::string, std::string> read_entry_text(Reader& in) {
  std::string text;
  char buf[16384];
  for (;;) {
    la_ssize_t n = archive_read_data(in.a, buf, sizeof buf);
    if (n < 0) return std::unexpected("io error: " + in.error());
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > (std::size_t{4} << 20)) return std::unexpected(std::string("package invalid: manifest.json too large"));
  }
  if (!is_valid_utf8(text)) return std::unexpected(std::string("io error: stream did not contain valid UTF-8"));
  return text;
}

// The "manifest.json" a package names itself by: the one at its top, which
// is the one the installer checks, whatever other files of that name (an
// asset folder's own, say) come before it. Without one at the top the first
// at any depth is read, so that such a package is still named by its own id
// and version and then refused by the installer's own check.
std::expected<std::string, std::string> manifest_text(std::string_view package) {
  // libarchive would read a plain tar too; a ".chip" is gzip-compressed.
  if (package.size() < 2 || static_cast<unsigned char>(package[0]) != 0x1f ||
      static_cast<unsigned char>(package[1]) != 0x8b) {
    return std::unexpected(std::string("extract failed: invalid gzip header"));
  }
  Reader in;
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  archive_read_support_format_gnutar(in.a);
  if (archive_read_open_memory(in.a, package.data(), package.size()) != ARCHIVE_OK) {
    return std::unexpected("extract failed: " + in.error());
  }
  std::optional<std::expected<std::string, std::string>> nested;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(in.a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected("extract failed: " + in.error());
    const char* name = archive_entry_pathname(e);
    if (name == nullptr || archive_entry_filetype(e) != AE_IFREG) continue;
    ManifestPlace place = manifest_place(name);
    if (place == ManifestPlace::Top) return read_entry_text(in);
    if (place == ManifestPlace::Nested && !nested) nested = read_entry_text(in);
  }
  if (nested) return std::move(*nested);
  return std::unexpected(std::string("package invalid: no manifest.json in archive"));
}

// The staged manifest of a package, or the installer-style text of why not.
std::expected<plugins::StagedManifest, std::string> peek_manifest(std::string_view package) {
  auto text = manifest_text(package);
  if (!text) return std::unexpected(text.error());
  auto doc = parse_json_strict(*text);
  if (!doc) return std::unexpected("package invalid: manifest.json invalid: " + doc.error());
  auto m = plugins::staged_manifest_from_json(*doc);
  if (!m) return std::unexpected("package invalid: manifest.json invalid: " + m.error());
  if (m->schemaVersion != 1) {
    return std::unexpected("package invalid: unsupported schemaVersion " + std::to_string(m->schemaVersion));
  }
  return m;
}

}  // namespace

std::expected<void, ApiError> sideload_gate(const ServerSession& session) {
  auto client = make_http_client(15);
  if (!client) return std::unexpected(internal_error(client.error()));
  HttpRequest req;
  req.url = normalize_base_url(session.server_url) + "/v1/me/can-sideload";
  with_bearer_header(req, session.token);
  req.max_body = std::size_t{1} << 20;
  auto resp = client->send(req);
  if (!resp) return std::unexpected(denied("could not verify sideload permission with the server: " + resp.error().text));
  if (resp->status < 200 || resp->status > 299) {
    return std::unexpected(denied("could not verify sideload permission: HTTP " + status_with_reason(resp->status)));
  }
  auto doc = parse_json_strict(resp->body);
  if (!doc) return std::unexpected(denied("malformed can-sideload reply: " + doc.error()));
  auto it = doc->is_object() ? doc->find("canSideload") : doc->end();
  if (it != doc->end() && it->is_boolean() && it->get<bool>()) return {};
  return std::unexpected(denied(
      "sideloading local chips is not enabled for this account (ask an admin: Studio Admin > Plugins > Sideloading)"));
}

std::expected<Json, ApiError> sideload_plugin(App& app, std::string_view package) {
  auto session = require_server_session(app.state());
  if (!session) return std::unexpected(session.error());
  if (auto gate = sideload_gate(*session); !gate) return std::unexpected(gate.error());
  auto m = peek_manifest(package);
  if (!m) return std::unexpected(ApiError{ApiErrorCode::InvalidArgument, "not a valid .chip: " + m.error(), false});
  if (auto v = validate_identifier(m->id, "plugin id"); !v) return std::unexpected(v.error());
  if (auto v = validate_identifier(m->version, "plugin version"); !v) return std::unexpected(v.error());
  auto installed = plugins::install_package(plugins::default_plugin_folders().sideload, m->id, m->version,
                                            sha256_hex(package), package);
  if (!installed) return std::unexpected(ApiError{ApiErrorCode::Io, plugins::to_text(installed.error()), false});
  auto registry = plugin_registry(app);
  registry->reload();
  emit_engine_event(app, ev::PluginsChanged{});
  // With the same chip installed from both sources, the side-loaded one is
  // the one in use and the one reported.
  std::optional<Json> found;
  for (const auto& rec : registry->list_plugin_status()) {
    if (!rec.is_object() || rec.value("id", std::string()) != m->id) continue;
    if (!found || rec.value("sideload", false)) found = rec;
  }
  if (!found) {
    return std::unexpected(ApiError{ApiErrorCode::Io, "sideloaded " + m->id + " did not register (see status)", false});
  }
  return *found;
}

}  // namespace tovel::chips
