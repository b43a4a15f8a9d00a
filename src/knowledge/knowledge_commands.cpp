/*
 * Answers the commands by which a plug-in reads and changes the knowledge store: its documents,
 * its watched folders and the graph drawn from both texts and tags. A handler parses its
 * arguments, checks the plug-in's grant and only then touches the store; publishing leaves the
 * grant check to publish_knowledge. The store is shared, so its lists are read and changed under
 * knowledge_mu. Folder changes are also saved inside that lock and undone in memory when the save
 * fails. Starting or stopping a watch and announcing a new revision come after the lock is
 * released, once the change has held.
 */
#include "knowledge_commands.h"

#include <dirent.h>
#include <unistd.h>

#include <filesystem>

#include "knowledge_import.h"
#include "knowledge_publish.h"
#include "knowledge_state.h"
#include "knowledge_watch.h"
#include "plugins/plugins_app.h"
#include "tovel/caps/capability.h"
#include "tovel/core/ids.h"
#include "tovel/core/knowledge_graph.h"
#include "tovel/core/text.h"

namespace tovel {

namespace {

namespace fs = std::filesystem;

// The one grant asked for by every command here except publishing, whether it lists, adds, removes
// or draws the graph.
constexpr const char* kRead = "knowledge:read";

std::expected<void, ApiError> gate(App& app, const std::string& plugin) {
  return caps::check_capability(*plugin_registry(app), plugin, kRead);
}

ApiError io_error(const StoreError& e) { return command_error(ApiErrorCode::Io, to_text(e)); }

// Deletes the copies a single import left in "docs": every entry whose name
// begins with the document id.
void delete_copies(const fs::path& docs, const std::string& id) {
  DIR* h = ::opendir(docs.c_str());
  if (h == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(h)) {
    // The comparison uses the name with invalid bytes replaced, but the name kept for deletion is
    // the raw one, since only the raw bytes still name the file on disk. An empty id would match
    // every entry, so the caller must rule it out.
    std::string name = replace_invalid_utf8(e->d_name);
    if (name.size() >= id.size() && name.starts_with(id)) names.emplace_back(e->d_name);
  }
  ::closedir(h);
  // Deletion waits until the listing is closed, so the folder does not change while it is being
  // read. Each failure lands in its own ec and is dropped; the remaining copies are still tried.
  for (const auto& n : names) {
    std::error_code ec;
    fs::remove(docs / n, ec);
  }
}

Reply docs_command(Call& call) {
  auto plugin = call.arg<std::string>("pluginId");
  if (!plugin) return std::unexpected(plugin.error());
  App& app = call.app();
  if (auto g = gate(app, *plugin); !g) return reject(g.error());
  Json rows = Json::array();
  // Held until the reply is built: the loop walks the live list, and an import or removal on
  // another thread could otherwise move its elements meanwhile.
  std::lock_guard lock(app.core().knowledge_mu);
  for (const auto& d : app.core().knowledge.docs) rows.push_back(knowledge_doc_view(d));
  return rows;
}

Reply folders_command(Call& call) {
  auto plugin = call.arg<std::string>("pluginId");
  if (!plugin) return std::unexpected(plugin.error());
  App& app = call.app();
  if (auto g = gate(app, *plugin); !g) return reject(g.error());
  Json rows = Json::array();
  std::lock_guard lock(app.core().knowledge_mu);
  for (const auto& f : app.core().knowledge.folders) rows.push_back(watched_folder_view(f));
  return rows;
}

// Adds a folder to the watched list, or finds the entry that has the same path already and answers
// with that one. Paths are compared as written, without normalizing, so "/a/b" and "/a/b/" count
// as two folders. Both cases go on to the watch, the revision and the reconcile below, so adding a
// known folder again also brings its documents up to date.
Reply add_folder_command(Call& call) {
  static const char* const keys[] = {"pluginId", "path"};
  auto a = text_args(call, keys);
  if (!a) return std::unexpected(a.error());
  auto& [plugin, path] = *a;
  App& app = call.app();
  if (auto g = gate(app, plugin); !g) return reject(g.error());
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return reject(command_error(ApiErrorCode::InvalidArgument, "not a folder"));
  WatchedFolder candidate{new_uuid(), path, knowledge_now()};
  WatchedFolder folder;
  {
    std::lock_guard lock(app.core().knowledge_mu);
    KnowledgeStore& store = app.core().knowledge;
    auto it = std::find_if(store.folders.begin(), store.folders.end(),
                           [&path = path](const WatchedFolder& f) { return f.path == path; });
    if (it != store.folders.end()) {
      folder = *it;
    } else {
      store.folders.push_back(candidate);
      if (auto w = save_watched_folders(store.folders, store.folders_path); !w) {
        // The lock has been held since the push, so the last element is still the candidate and
        // popping it restores the earlier list exactly.
        store.folders.pop_back();
        return reject(io_error(w.error()));
      }
      folder = candidate;
    }
  }
  // These calls work on the local copy of the record, outside the lock. The reconcile may read
  // many files, and holding the store that long would stall the other commands.
  watch_knowledge_folder(app, folder);
  bump_knowledge_revision(app);
  reconcile_knowledge_folder(app, folder);
  return watched_folder_view(folder);
}

// Drops a folder and all documents whose folderID names it, as one change: either both files are
// saved or the lists in memory return to what they were. An id that matches nothing is no error;
// the lists stay the same, are saved again, and the answer is null.
Reply remove_folder_command(Call& call) {
  static const char* const keys[] = {"pluginId", "id"};
  auto a = text_args(call, keys);
  if (!a) return std::unexpected(a.error());
  auto& [plugin, id] = *a;
  App& app = call.app();
  if (auto g = gate(app, plugin); !g) return reject(g.error());
  KnowledgeStore& store = app.core().knowledge;
  // A copy of the record, taken before it is erased, because the unwatch at the end still needs
  // it.
  std::optional<WatchedFolder> found;
  {
    std::lock_guard lock(app.core().knowledge_mu);
    for (const auto& f : store.folders) {
      if (f.id == id) {
        found = f;
        break;
      }
    }
  }
  {
    std::lock_guard lock(app.core().knowledge_mu);
    std::vector<WatchedFolder> old_folders = store.folders;
    std::erase_if(store.folders, [&id = id](const WatchedFolder& f) { return f.id == id; });
    std::vector<KnowledgeDocument> dropped;
    std::vector<KnowledgeDocument> kept;
    // The original index of each dropped document, in ascending order; the rollback depends on
    // that order.
    std::vector<std::size_t> dropped_at;
    for (std::size_t i = 0; i < store.docs.size(); ++i) {
      if (store.docs[i].folderID == id) {
        dropped_at.push_back(i);
        dropped.push_back(std::move(store.docs[i]));
      } else {
        kept.push_back(std::move(store.docs[i]));
      }
    }
    store.docs = std::move(kept);
    auto w = save_watched_folders(store.folders, store.folders_path);
    // The index is written only after the folder list was saved, so a failure here can leave the
    // new folder list on disk with the old index. That is the case the second save below is for.
    if (w) w = save_store_index(store);
    if (!w) {
      // Taken back in memory, and on disk as far as the disk lets us.
      bool folders_written = store.folders != old_folders;
      store.folders = std::move(old_folders);
      // Inserting in ascending order puts each document back at its old index. With A B C D and B,
      // C dropped at 1 and 2, kept is A D; B at 1 gives A B D, then C at 2 gives A B C D.
      for (std::size_t k = 0; k < dropped.size(); ++k) {
        store.docs.insert(store.docs.begin() + static_cast<std::ptrdiff_t>(dropped_at[k]), std::move(dropped[k]));
      }
      if (folders_written) (void)save_watched_folders(store.folders, store.folders_path);
      return reject(io_error(w.error()));
    }
  }
  if (found) unwatch_knowledge_folder(app, *found);
  bump_knowledge_revision(app);
  return Json(nullptr);
}

Reply import_file_command(Call& call) {
  static const char* const keys[] = {"pluginId", "path"};
  auto a = text_args(call, keys);
  if (!a) return std::unexpected(a.error());
  auto& [plugin, path] = *a;
  App& app = call.app();
  if (auto g = gate(app, plugin); !g) return reject(g.error());
  if (!is_supported_knowledge_file(path)) {
    return reject(command_error(ApiErrorCode::InvalidArgument, "unsupported file type"));
  }
  // No folder id and copy set: the document belongs to no watched folder, so removing a folder
  // never takes it along, and the file is kept under "docs".
  auto doc = import_knowledge_file(app, path, std::nullopt, true);
  if (!doc) return reject(doc.error());
  return knowledge_doc_view(*doc);
}

Reply remove_doc_command(Call& call) {
  static const char* const keys[] = {"pluginId", "id"};
  auto a = text_args(call, keys);
  if (!a) return std::unexpected(a.error());
  auto& [plugin, id] = *a;
  App& app = call.app();
  if (auto g = gate(app, plugin); !g) return reject(g.error());
  std::expected<bool, StoreError> removed;
  {
    std::lock_guard lock(app.core().knowledge_mu);
    removed = remove_document(app.core().knowledge, id);
  }
  if (!removed) return reject(io_error(removed.error()));
  // An unknown id is answered like a success, but nothing changed, so no copies are looked for and
  // no new revision is announced.
  if (!*removed) return Json(nullptr);
  // Copies go only after the store has reported the removal; after an error they are left in
  // place.
  if (!id.empty()) delete_copies(knowledge_docs_dir(app), id);
  bump_knowledge_revision(app);
  return Json(nullptr);
}

Reply graph_command(Call& call) {
  static const char* const keys[] = {"pluginId", "mode"};
  auto a = text_args(call, keys);
  if (!a) return std::unexpected(a.error());
  auto& [plugin, mode] = *a;
  App& app = call.app();
  if (auto g = gate(app, plugin); !g) return reject(g.error());
  graph::KnowledgeGraph built;
  {
    // The views point into the stored documents, so the lock must last until the graph is built.
    // Only the finished graph is turned into JSON after it is released.
    std::lock_guard lock(app.core().knowledge_mu);
    const auto& docs = app.core().knowledge.docs;
    std::vector<graph::GraphDocument> views;
    views.reserve(docs.size());
    // Documents past the limit only count: their texts stay out.
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const auto& d = docs[i];
      graph::GraphDocument v;
      v.name = d.name;
      // Null stands for a value the document does not have, which keeps it distinct from an empty
      // one.
      v.source_path = d.sourcePath ? &*d.sourcePath : nullptr;
      v.source_key = d.sourceKey ? &*d.sourceKey : nullptr;
      v.tags = d.tags ? &*d.tags : nullptr;
      if (i < graph::kMaxGraphDocuments) {
        for (const auto& c : d.chunks) v.chunk_texts.push_back(c.text);
      }
      views.push_back(std::move(v));
    }
    built = graph::build_knowledge_graph(views, mode);
  }
  return graph::to_json(built);
}

// Both arguments are parsed before any store work, so one malformed source rejects the whole call
// and nothing is published.
Reply publish_command(Call& call) {
  auto plugin = call.arg<std::string>("pluginId");
  if (!plugin) return std::unexpected(plugin.error());
  auto docs = call.arg_with<std::vector<KnowledgeSource>>("docs", knowledge_sources_from_json);
  if (!docs) return std::unexpected(docs.error());
  if (auto r = publish_knowledge(call.app(), *plugin, *docs); !r) return reject(r.error());
  return Json(nullptr);
}

}  // namespace

void register_knowledge_commands(CommandTable& t) {
  t.add("caps_knowledge_docs", CommandKind::Sync, docs_command);
  t.add("caps_knowledge_folders", CommandKind::Sync, folders_command);
  // The commands that read files or walk folders block on the disk, and the
  // graph holds the store while it compares every text: all of them run on
  // the blocking pool, off the main thread.
  t.add("caps_knowledge_add_folder", CommandKind::Blocking, add_folder_command);
  t.add("caps_knowledge_remove_folder", CommandKind::Sync, remove_folder_command);
  t.add("caps_knowledge_import_file", CommandKind::Blocking, import_file_command);
  t.add("caps_knowledge_remove_doc", CommandKind::Sync, remove_doc_command);
  t.add("caps_knowledge_graph", CommandKind::Blocking, graph_command);
  t.add("caps_knowledge_publish", CommandKind::Blocking, publish_command);
}

void install_knowledge_services(App& app) { app.manage<WatcherState>(new_watcher_state()); }

}  // namespace tovel
