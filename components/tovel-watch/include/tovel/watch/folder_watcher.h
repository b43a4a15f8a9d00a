#pragma once
// Recursive watching of folders: every change at any depth below a watched
// root is reported with its path, on the watcher's own thread. Knows nothing
// of what the folders hold; the knowledge base and the vault both use it.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tovel::watch {

// One report: the changed paths, each beginning with the canonical path of
// the root it lies under (a file or folder that changed, or a root itself
// when the system lost track and everything below it may have changed), or
// the text of an error.
using WatchResult = std::expected<std::vector<std::string>, std::string>;
using WatchCallback = std::function<void(const WatchResult&)>;

class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;
  // Watches the existing folder and everything below it; folders that appear
  // later are watched as they appear, and the files already inside them are
  // reported. Watching the same root again counts once more.
  virtual std::expected<void, std::string> watch(const std::filesystem::path& root) = 0;
  // Takes back one watch of the root; the last one stops it.
  virtual std::expected<void, std::string> unwatch(const std::filesystem::path& root) = 0;
};

// The watcher's thread starts here and is joined when the watcher is dropped;
// the callback is never called after that.
std::expected<std::unique_ptr<FolderWatcher>, std::string> make_folder_watcher(WatchCallback callback);

}  // namespace tovel::watch
