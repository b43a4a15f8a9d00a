/*
 * Registers the caps_files commands of the vault and installs the scan and sync registries they
 * depend on. Each handler decodes its arguments first and returns at the first one that fails, so
 * the vault function that does the work only runs on a fully decoded call. Argument errors are
 * already rejections and are returned unchanged, while an ApiError from the vault functions goes
 * through reject. Values that must follow the state document's own reading rules pass through
 * read_exact, and the handlers share done and answer for plain outcomes.
 */
#include "vault_commands.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "asset_detail.h"
#include "asset_grid.h"
#include "asset_lookup.h"
#include "asset_query.h"
#include "bake_preview.h"
#include "import_files.h"
#include "vault_library.h"
#include "scan_state.h"
#include "scanner.h"
#include "sync_state.h"
#include "tovel/core/exact_json.h"
#include "tovel/core/unique_fd.h"
#include "vault_edits.h"
#include "vault_roots.h"

namespace tovel {

namespace {

// A command argument read by the state document's own rules (a missing
// "set", a repeated key): the argument is taken through its text.
template <class T>
std::expected<T, std::string> read_exact(const Json& v, std::expected<T, std::string> (*read)(const xjson::Value&)) {
  // Each of the three steps can fail with a text: writing the value out, parsing it again, and the
  // reader itself. The first failure is handed back as it is, so the caller sees the reader's own
  // wording for a bad field.
  auto text = to_compact(v);
  if (!text) return std::unexpected(text.error());
  auto parsed = xjson::parse(*text);
  if (!parsed) return std::unexpected(parsed.error());
  return read(*parsed);
}

// Builds the reply form of a material. The maps object is present even when it is empty, whereas
// packing and normalConvention are left out when there is nothing to say, so a reader of the reply
// must accept their absence.
Json material_json(const VaultMaterial& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["key"] = m.key;
  j["name"] = m.name;
  Json maps = Json::object();
  for (const auto& [k, v] : m.maps) maps[k] = v;
  j["maps"] = std::move(maps);
  if (!m.packing.empty()) {
    Json packing = Json::object();
    for (const auto& [tex, ch] : m.packing) {
      // Only channels that are set get a key: a texture with just r and g packed yields an object
      // with those two keys, with no null for b or a.
      Json c = Json::object();
      if (ch.r) c["r"] = *ch.r;
      if (ch.g) c["g"] = *ch.g;
      if (ch.b) c["b"] = *ch.b;
      if (ch.a) c["a"] = *ch.a;
      packing[tex] = std::move(c);
    }
    j["packing"] = std::move(packing);
  }
  j["source"] = m.source;
  if (m.normalConvention) j["normalConvention"] = *m.normalConvention;
  return j;
}

// For commands that have no result of their own: success becomes a JSON null, failure a rejection.
Reply done(const std::expected<void, ApiError>& r) {
  if (!r) return reject(r.error());
  return Json(nullptr);
}

// Takes the result by value so that a large listing can be moved into the reply.
Reply answer(std::expected<Json, ApiError> r) {
  if (!r) return reject(r.error());
  return std::move(*r);
}

// The error type is Rejection, not ApiError, so callers return it directly without reject.
std::expected<vault::VaultAssetQuery, Rejection> query_arg(const Call& call) {
  return call.arg_with<vault::VaultAssetQuery>("query", &vault::parse_vault_asset_query);
}

// The asset commands: the library's records, grid, detail, bytes, previews
// and imports.
void register_asset_commands(CommandTable& t) {
  t.add("caps_files_file_path", CommandKind::Sync, [](Call& call) -> Reply {
    static const char* const keys[] = {"pluginId", "id"};
    // The values come back in the order of keys, so (*a)[0] is the plugin id and (*a)[1] the asset
    // id. Changing the order of keys means changing these positions too.
    auto a = text_args(call, keys);
    if (!a) return std::unexpected(a.error());
    // The lookup below runs in the scope that this check returns, so the check has to come first.
    auto scope = vault::check_vault_access(call.app(), (*a)[0]);
    if (!scope) return reject(scope.error());
    auto info = vault::find_asset(call.app(), *scope, (*a)[1]);
    if (!info) return reject(info.error());
    // A path that now meets a link leads somewhere the scan never saw.
    if (!info->path.empty() && info->hydration != Hydration::placeholder) {
      // O_PATH gives a descriptor to examine without opening the file's contents, and the
      // descriptor closes itself when this block ends.
      UniqueFd fd(vault::open_asset_beneath(info->root_path, info->rel_path, O_PATH, vault::AssetLinks::None));
      struct stat st {};
      // A link shows up in two ways: as a descriptor whose own status says link, or as an open
      // refused with ELOOP or EXDEV. Any other failure does not count as a link; with ENOENT, for
      // example, linked is false and the command goes on to answer with a path.
      const bool linked = fd.valid() ? ::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode)
                                     : errno == ELOOP || errno == EXDEV;
      if (linked) {
        return reject(ApiError{ApiErrorCode::NotFound, "asset " + (*a)[1] + " is not on disk", false});
      }
    }
    Json j = Json::object();
    // The file as the disk spells its name, which the stored text may not.
    auto on_disk = info->path.empty() ? std::nullopt : vault::asset_disk_path(info->root_path, info->rel_path);
    // When the disk lookup yields nothing, the indexed path is the answer. An asset with an empty
    // path skips the lookup and is reported with that empty path and its hydration.
    j["path"] = on_disk ? vault::path_text(*on_disk) : info->path;
    j["hydration"] = to_string(info->hydration);
    return j;
  });

  t.add("caps_files_read_file", CommandKind::Sync, [](Call& call) -> Reply {
    static const char* const keys[] = {"pluginId", "id"};
    auto a = text_args(call, keys);
    if (!a) return std::unexpected(a.error());
    auto r = vault::read_asset_file(call.app(), (*a)[0], (*a)[1]);
    if (!r) return reject(r.error());
    return Json(std::move(*r));
  });

  t.add("caps_files_list_assets", CommandKind::Sync, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto q = query_arg(call);
    if (!q) return std::unexpected(q.error());
    return answer(vault::list_assets(call.app(), *plugin, *q));
  });

  t.add("caps_files_list_grid", CommandKind::Sync, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    // Only rootId is passed on, but the whole query is parsed, so a fault elsewhere in it rejects
    // the call as well.
    auto q = query_arg(call);
    if (!q) return std::unexpected(q.error());
    return answer(vault::list_grid(call.app(), *plugin, q->rootId));
  });

  t.add("caps_files_get_asset", CommandKind::Sync, [](Call& call) -> Reply {
    static const char* const keys[] = {"pluginId", "id"};
    auto a = text_args(call, keys);
    if (!a) return std::unexpected(a.error());
    return answer(vault::get_asset(call.app(), (*a)[0], (*a)[1]));
  });

  t.add("caps_files_get_merged_state", CommandKind::Sync, [](Call& call) -> Reply {
    static const char* const keys[] = {"pluginId", "id"};
    auto a = text_args(call, keys);
    if (!a) return std::unexpected(a.error());
    return answer(vault::get_merged_state(call.app(), (*a)[0], (*a)[1]));
  });

  t.add("caps_files_bake_preview", CommandKind::Sync, [](Call& call) -> Reply {
    static const char* const keys[] = {"pluginId", "id", "pngBase64"};
    auto a = text_args(call, keys);
    if (!a) return std::unexpected(a.error());
    // The result has two layers: the outer one fails when stats cannot be read, the inner one is
    // empty when no stats were given. The inner one goes to bake_preview as it is.
    auto stats = call.opt_with<VaultBakedStats>("stats", [](const Json& v) { return read_exact(v, &read_baked_stats); });
    if (!stats) return std::unexpected(stats.error());
    return done(vault::bake_preview(call.app(), (*a)[0], (*a)[1], (*a)[2], *stats));
  });

  t.add("caps_files_import_files", CommandKind::Sync, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto paths = call.arg<std::vector<std::string>>("paths");
    if (!paths) return std::unexpected(paths.error());
    auto separate = call.opt<bool>("separate");
    if (!separate) return std::unexpected(separate.error());
    // An absent flag counts as false.
    return answer(vault::import_files(call.app(), *plugin, *paths, separate->value_or(false)));
  });
}

}  // namespace

// Must run before the first command or sync that needs a registry: sync_state, for one, uses the
// SyncRegistry it gets from the application without testing it. Each application gets registries
// of its own, and the timer threads in the SyncRegistry are joined when it is destroyed.
void install_vault_services(App& app) {
  app.manage<vault::ScanRegistry>(std::make_shared<vault::ScanRegistry>());
  app.manage<vault::SyncRegistry>(std::make_shared<vault::SyncRegistry>());
}

void register_vault_commands(CommandTable& t) {
  register_asset_commands(t);
  t.add("caps_files_scan", CommandKind::Sync, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto root = call.opt<std::string>("rootId");
    if (!root) return std::unexpected(root.error());
    auto mode = call.opt<std::string>("mode");
    if (!mode) return std::unexpected(mode.error());
    auto action = call.opt<std::string>("action");
    if (!action) return std::unexpected(action.error());
    // The three optionals are passed on even when empty, so a call with only pluginId reaches
    // scan_control with no root, mode or action, which is a request to scan all roots.
    auto r = vault::scan_control(call.app(), *plugin, *root, *mode, *action);
    if (!r) return reject(r.error());
    // The reply is the task's progress as scan_control returned it. The scan itself continues on
    // its own thread, and later progress arrives as events.
    return to_json(*r);
  });

  t.add("caps_files_status", CommandKind::Sync, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto r = vault::files_status(call.app(), *plugin);
    if (!r) return reject(r.error());
    return *r;
  });

  t.add("caps_files_add_root", CommandKind::Sync, [](Call& call) -> Reply {
    static const char* const keys[] = {"pluginId", "path"};
    auto a = text_args(call, keys);
    if (!a) return std::unexpected(a.error());
    auto r = vault::files_add_root(call.app(), (*a)[0], (*a)[1]);
    if (!r) return reject(r.error());
    return vault_root_json(*r);
  });

  t.add("caps_files_remove_root", CommandKind::Sync, [](Call& call) -> Reply {
    static const char* const keys[] = {"pluginId", "id"};
    auto a = text_args(call, keys);
    if (!a) return std::unexpected(a.error());
    return done(vault::files_remove_root(call.app(), (*a)[0], (*a)[1]));
  });

  t.add("caps_files_set_library_root", CommandKind::Sync, [](Call& call) -> Reply {
    static const char* const keys[] = {"pluginId", "path"};
    auto a = text_args(call, keys);
    if (!a) return std::unexpected(a.error());
    auto r = vault::files_set_library_root(call.app(), (*a)[0], (*a)[1]);
    if (!r) return reject(r.error());
    return *r;
  });

  t.add("caps_files_set_asset_meta", CommandKind::Sync, [](Call& call) -> Reply {
    static const char* const keys[] = {"pluginId", "id"};
    auto a = text_args(call, keys);
    if (!a) return std::unexpected(a.error());
    // An argument that was not given stays an empty optional in the edit, which keeps it distinct
    // from a given false, 0 or empty text. All three are decoded before set_asset_meta is called,
    // so an unreadable rating also stops a valid favorite from being applied.
    vault::MetaEdit m;
    auto fav = call.opt<bool>("favorite");
    if (!fav) return std::unexpected(fav.error());
    auto rating = call.opt<std::uint8_t>("rating");
    if (!rating) return std::unexpected(rating.error());
    auto desc = call.opt<std::string>("description");
    if (!desc) return std::unexpected(desc.error());
    m.favorite = *fav;
    m.rating = *rating;
    m.description = *desc;
    return done(vault::set_asset_meta(call.app(), (*a)[0], (*a)[1], m));
  });

  t.add("caps_files_set_tags", CommandKind::Sync, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    // The ids and both tag lists are read as required arguments, so a caller that only adds tags
    // sends an empty remove list.
    auto ids = call.arg<std::vector<std::string>>("assetIds");
    if (!ids) return std::unexpected(ids.error());
    auto add = call.arg<std::vector<std::string>>("add");
    if (!add) return std::unexpected(add.error());
    auto remove = call.arg<std::vector<std::string>>("remove");
    if (!remove) return std::unexpected(remove.error());
    return done(vault::set_asset_tags(call.app(), *plugin, *ids, *add, *remove));
  });

  t.add("caps_files_set_slots", CommandKind::Sync, [](Call& call) -> Reply {
    static const char* const keys[] = {"pluginId", "id"};
    auto a = text_args(call, keys);
    if (!a) return std::unexpected(a.error());
    // The map is decoded as a whole before the edit, so one unreadable slot rejects the call and
    // no slot is changed.
    auto slots = call.arg_with<std::map<std::string, SlotConfig>>(
        "slots", [](const Json& v) { return read_exact(v, &read_slot_map); });
    if (!slots) return std::unexpected(slots.error());
    return done(vault::set_asset_slots(call.app(), (*a)[0], (*a)[1], *slots));
  });

  t.add("caps_files_update_material", CommandKind::Sync, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto material =
        call.arg_with<VaultMaterial>("material", [](const Json& v) { return read_exact(v, &read_vault_material); });
    if (!material) return std::unexpected(material.error());
    if (auto r = vault::update_material(call.app(), *plugin, *material); !r) return reject(r.error());
    // The answer is built from the decoded argument, not from a record read back from the store.
    return material_json(*material);
  });
}

}  // namespace tovel
