#pragma once
// The vault's life in the application: each scope's store from the
// registry, the library root and its shared folder, content roots, and the
// two things every change ends with: opening the roots to the webview and
// telling the interface that the vault changed.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "tovel/core/api_error.h"
#include "tovel/stores/vault_store.h"

namespace tovel::vault {

// The webview's allow list of local folders it may load files from
// (thumbnails, asset files). The desktop program registers one with
// App::manage; without one (headless) allowing does nothing.
class FolderAllowList {
 public:
  virtual ~FolderAllowList() = default;
  // Allows the folder and everything below it. Folders are only ever added.
  virtual void allow_recursive(const std::filesystem::path& folder) = 0;
};

// The first steps of every vault command: the chip's "files:library" grant,
// then its scope (its plug-in id; never "main"). Answers the scope.
std::expected<std::string, ApiError> check_vault_access(App& app, std::string_view plugin_id);

// The scope's store handle (opened on first use).
std::shared_ptr<StoreHandle> scope_store(App& app, std::string_view scope);
// "main", then every other open scope in byte order.
std::vector<std::string> vault_scopes(App& app);

// Adds one to the vault revision and emits storeChanged ("artistVault").
void bump_vault_revision(App& app);

// Opens every root of every open scope, and "thumbs-local", to the webview.
// Locks one store at a time; never fails.
void allow_vault_thumb_dirs(App& app);

// Makes the folder the scope's library root, creating ".artistvault" (its
// manifest and this device's state document) as needed; a previous library
// root becomes a content root. Answers a copy of the library root.
// invalidArgument "not a folder: {path}", and for the file system's root or
// the home folder itself (a root is opened to the webview with everything
// below it); io for a manifest of a newer format and for folders or files
// that cannot be written. This device's document that does not parse is
// left in place and not written: OnRequest (a command asked for this
// library) refuses with io "state document {path} is corrupt ({err})";
// InBackground logs that text and opens the library without it.
enum class LibraryOpen { OnRequest, InBackground };
std::expected<VaultRoot, ApiError> open_vault_library(App& app, std::string_view scope, std::string_view path,
                                                      LibraryOpen how);

// Adds the folder as a content root, or answers the root that already has
// exactly this path. The same refusals as open_vault_library; io when
// "roots.json" cannot be written.
std::expected<VaultRoot, ApiError> add_content_root(App& app, std::string_view scope, std::string_view path);

}  // namespace tovel::vault
