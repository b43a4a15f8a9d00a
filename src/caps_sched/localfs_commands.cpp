// Folder packing, archive install and backup bundles: what a chip's web part
// may do with files it never gets a path to.
#include <fstream>
#include <iterator>
#include <set>

#include "chip_services.h"
#include "dialogs/dialogs.h"
#include "plugins/plugins_app.h"
#include "tovel/caps/blob_pool.h"
#include "tovel/caps/capability.h"
#include "tovel/caps/chip_archive.h"
#include "tovel/caps/data_store.h"
#include "tovel/core/base64.h"
#include "tovel/core/time.h"
#include "tovel/stores/store_io.h"

namespace tovel {

namespace fs = std::filesystem;

// Lets a chip work with files through content and ids instead of paths. The folder commands check
// the "localfs" capability, have the user pick a folder, then pack it or unpack an archive into
// it. The backup commands turn a chip's stored collections into one JSON bundle in the blob pool
// and put such a bundle back, provided it names the same chip. Both backup directions leave out
// collections with the reserved prefix, so the host's own records neither leave nor enter that
// way.
void register_localfs_commands(CommandTable& t);

namespace {

ApiError fail(ApiErrorCode code, std::string message) { return ApiError{code, std::move(message), false}; }

// Tells the host's collections from the chip's own by prefix: "__schedules", where the timers are
// kept, is reserved, while "_notes" is not. Export and restore must use the same test.
bool is_reserved_collection(std::string_view name) { return name.starts_with("__"); }

void register_localfs(CommandTable& t) {
  // The dialog blocks its thread until the user answers, so both bodies run
  // on the blocking pool.
  t.add("caps_localfs_pick_folder_pack", CommandKind::Blocking, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    App& app = call.app();
    // Checked before the dialog opens, so a chip without the capability cannot make one appear.
    if (auto g = caps::check_capability(*plugin_registry(app), *plugin, "localfs"); !g) return reject(g.error());
    auto picked = dialog_pick_folder(app);
    if (!picked) return reject(picked.error());
    // The dialog has two levels of result: an error is reported, while an empty value means no
    // folder was chosen and gives null, which the chip can tell from a failure.
    if (!*picked) return Json(nullptr);
    auto packed = caps::pack_folder(**picked);
    if (!packed) return reject(packed.error());
    return caps::to_json(*packed);
  });
  t.add("caps_localfs_install_archive", CommandKind::Blocking, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto subdir = call.arg<std::string>("subdir");
    if (!subdir) return std::unexpected(subdir.error());
    auto format = call.arg<std::string>("format");
    if (!format) return std::unexpected(format.error());
    auto data = call.arg<std::string>("dataB64");
    if (!data) return std::unexpected(data.error());
    auto overwrite = call.arg<bool>("overwrite");
    if (!overwrite) return std::unexpected(overwrite.error());
    App& app = call.app();
    if (auto g = caps::check_capability(*plugin_registry(app), *plugin, "localfs"); !g) return reject(g.error());
    // Format and base64 are both checked before the dialog, so the user is not asked for a folder
    // for an archive that cannot be used.
    if (*format != "targz") {
      return reject(fail(ApiErrorCode::InvalidArgument, "unsupported archive format (expected targz)"));
    }
    auto bytes = base64_decode(*data);
    if (!bytes) return reject(fail(ApiErrorCode::InvalidArgument, "bad base64 archive: " + bytes.error()));
    // The chip's wish for a folder name is reduced to a slug first; the raw text is not passed on
    // to the install step.
    std::string slug = caps::slugify_name(*subdir);
    auto picked = dialog_pick_folder(app);
    if (!picked) return reject(picked.error());
    if (!*picked) return Json(nullptr);
    auto r = caps::install_archive(**picked, slug, *bytes, *overwrite);
    if (!r) return reject(r.error());
    return std::move(*r);
  });
}

void register_backup(CommandTable& t) {
  t.add("caps_backup_export", CommandKind::Sync, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    if (auto g = caps::check_capability(*plugin_registry(call.app()), *plugin, "backup"); !g) return reject(g.error());
    // The id becomes a directory name in the path below, so it must be a single valid segment
    // before it is joined.
    if (!caps::is_valid_segment(*plugin)) return reject(fail(ApiErrorCode::InvalidArgument, "invalid pluginId"));
    fs::path data = plugins_data_dir() / *plugin / "data";
    // A set keeps the names sorted, so the order of the directory listing does not affect the
    // order in which collections are read.
    std::set<std::string> names;
    std::error_code ec;
    // A chip that has stored nothing has no such directory. That is not an error: the export then
    // yields a bundle with no collections and a document count of 0.
    if (fs::is_directory(data, ec)) {
      fs::directory_iterator it(data, ec);
      if (ec) return reject(fail(ApiErrorCode::Internal, "backup export: read_dir: " + ec.message()));
      for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return reject(fail(ApiErrorCode::Internal, "backup export: dir entry: " + ec.message()));
        bool dir = it->is_directory(ec);
        if (ec) return reject(fail(ApiErrorCode::Internal, "backup export: file_type: " + ec.message()));
        std::string name = it->path().filename().string();
        // A collection is a directory, so loose files at this level are ignored along with the
        // reserved names.
        if (dir && !is_reserved_collection(name)) names.insert(name);
      }
    }
    Json collections = Json::object();
    std::uint64_t docs = 0;
    for (const auto& name : names) {
      // One unreadable collection fails the whole export. The pool is written after this loop, so
      // no incomplete bundle is left there.
      auto q = caps::DataStore::query(plugins_data_dir(), *plugin, name);
      if (!q) {
        return reject(fail(ApiErrorCode::Internal, "backup export: query " + name + ": " + caps::to_text(q.error())));
      }
      Json arr = Json::array();
      for (const auto& d : *q) {
        Json doc = Json::object();
        doc["body"] = caps::sorted_keys(d.body);
        doc["id"] = d.id;
        arr.push_back(std::move(doc));
        ++docs;
      }
      collections[name] = std::move(arr);
    }
    Json bundle = Json::object();
    bundle["collections"] = std::move(collections);
    bundle["createdAt"] = now_ms();
    bundle["pluginId"] = *plugin;
    // Stored with the bundle, though the restore below does not read it.
    bundle["version"] = 1;
    auto text = to_compact(bundle);
    if (!text) return reject(fail(ApiErrorCode::Internal, "backup export: encode bundle: " + text.error()));
    // A view of the text's bytes without a copy; text has to stay alive and unchanged until
    // blob_put returns.
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    auto id = caps::blob_put(caps::blobs_dir(), bytes, "json");
    if (!id) return reject(fail(ApiErrorCode::Internal, "backup export: pool write: " + caps::to_text(id.error())));
    Json out = Json::object();
    out["blobId"] = *id;
    // The size of the compact JSON in bytes, not a number of documents. Two collections with 3 and
    // 4 documents report collections 2 and docs 7.
    out["bytes"] = text->size();
    out["collections"] = names.size();
    out["docs"] = docs;
    return out;
  });
  t.add("caps_backup_restore", CommandKind::Sync, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto blob = call.arg<std::string>("blobId");
    if (!blob) return std::unexpected(blob.error());
    if (auto g = caps::check_capability(*plugin_registry(call.app()), *plugin, "backup"); !g) return reject(g.error());
    auto path = caps::blob_resolve(caps::blobs_dir(), *blob);
    if (!path) return reject(fail(ApiErrorCode::Internal, "backup restore: pool read: " + caps::to_text(path.error())));
    std::ifstream in(*path, std::ios::binary);
    // The extra parentheses around the first argument are needed: without them C++ would read the
    // line as a function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened has its fail bit set without end of file, and is reported
    // here instead of as invalid JSON further down.
    if (!in.good() && !in.eof()) {
      return reject(fail(ApiErrorCode::Internal, "backup restore: pool read: io error: cannot read " + path->string()));
    }
    auto bundle = parse_json_strict(text);
    if (!bundle) {
      return reject(fail(ApiErrorCode::InvalidArgument, "backup restore: bundle is not valid JSON: " + bundle.error()));
    }
    if (!caps::is_valid_segment(*plugin)) return reject(fail(ApiErrorCode::InvalidArgument, "invalid pluginId"));
    // Set only if the bundle carries a string pluginId. The restore goes on only when that equals
    // the calling chip's id, so knowing another chip's blob id is not enough to load its data.
    std::string owner;
    if (bundle->is_object() && bundle->contains("pluginId") && (*bundle)["pluginId"].is_string()) {
      owner = (*bundle)["pluginId"].get<std::string>();
    }
    if (owner != *plugin) {
      return reject(fail(ApiErrorCode::PermissionDenied, "backup bundle belongs to '" + owner + "', not '" + *plugin +
                                                             "' — a plugin can only restore its own data"));
    }
    if (!bundle->contains("collections") || !(*bundle)["collections"].is_object()) {
      return reject(fail(ApiErrorCode::InvalidArgument, "backup bundle has no `collections` object"));
    }
    const Json& cols = (*bundle)["collections"];
    std::vector<std::string> names;
    for (auto it = cols.begin(); it != cols.end(); ++it) names.push_back(it.key());
    // Sorted so that documents are written in a fixed order, whatever order the bundle lists its
    // collections in.
    std::sort(names.begin(), names.end());
    std::uint64_t written = 0;
    for (const auto& name : names) {
      const Json& arr = cols[name];
      // Tested before the reserved names are skipped, so a reserved collection that is not an
      // array still fails the restore.
      if (!arr.is_array()) {
        return reject(fail(ApiErrorCode::InvalidArgument, "collection '" + name + "' is not an array"));
      }
      // The host's own records are never taken from a bundle.
      if (is_reserved_collection(name)) continue;
      for (const auto& doc : arr) {
        if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_string()) {
          return reject(fail(ApiErrorCode::InvalidArgument, "bundle doc is missing a string `id`"));
        }
        std::string key = doc["id"].get<std::string>();
        // A document without a body is stored with null; a missing id, in contrast, stops the
        // restore.
        Json body = doc.contains("body") ? doc["body"] : Json(nullptr);
        // Documents go in one at a time and nothing is deleted: stored documents the bundle does
        // not mention stay, and an error returns with the earlier documents already written.
        auto put = caps::DataStore::put(plugins_data_dir(), *plugin, name, key, body);
        if (!put) {
          return reject(fail(ApiErrorCode::Internal,
                             "backup restore: put " + name + "/" + key + ": " + caps::to_text(put.error())));
        }
        ++written;
      }
    }
    Json out = Json::object();
    out["collections"] = names.size();
    out["docs"] = written;
    return out;
  });
}

}  // namespace

// The two groups are independent, so their order here does not matter.
void register_localfs_commands(CommandTable& t) {
  register_localfs(t);
  register_backup(t);
}

}  // namespace tovel
