#include "vault_commands.h"

#include "scan_state.h"
#include "scanner.h"
#include "sync_state.h"
#include "tovel/core/exact_json.h"
#include "vault_edits.h"
#include "vault_roots.h"

namespace tovel {

namespace {

// A command argument read by the state document's own rules (a missing
// "set", a repeated key): the argument is taken through its text.
template <class T>
std::expected<T, std::string> read_exact(const Json& v, std::expected<T, std::string> (*read)(const xjson::Value&)) {
  auto text = to_compact(v);
  if (!text) return std::unexpected(text.error());
  auto parsed = xjson::parse(*text);
  if (!parsed) return std::unexpected(parsed.error());
  return read(*parsed);
}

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

Reply done(const std::expected<void, ApiError>& r) {
  if (!r) return reject(r.error());
  return Json(nullptr);
}

}  // namespace

void install_vault_services(App& app) {
  app.manage<vault::ScanRegistry>(std::make_shared<vault::ScanRegistry>());
  app.manage<vault::SyncRegistry>(std::make_shared<vault::SyncRegistry>());
}

void register_vault_commands(CommandTable& t) {
  t.add("caps_files_scan", CommandKind::Sync, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto root = call.opt<std::string>("rootId");
    if (!root) return std::unexpected(root.error());
    auto mode = call.opt<std::string>("mode");
    if (!mode) return std::unexpected(mode.error());
    auto action = call.opt<std::string>("action");
    if (!action) return std::unexpected(action.error());
    auto r = vault::scan_control(call.app(), *plugin, *root, *mode, *action);
    if (!r) return reject(r.error());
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
    return material_json(*material);
  });
}

}  // namespace tovel
