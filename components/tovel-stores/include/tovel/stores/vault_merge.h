#pragma once
// The merged view of a store's library, read afresh from its state folder.
// Callers hold the store's lock (they read its roots).
#include <sys/types.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tovel/core/state_merge.h"
#include "tovel/stores/vault_store.h"

namespace tovel {

// The documents of the library root's state folder ("*.json", in listing
// order), merged. Empty without a library root or a readable folder. A
// document of this device that does not parse is moved aside; another
// device's is skipped.
//
// A document is parsed again only when its file changed (another inode, size,
// modification or change time), and the merge is redone only when some
// document changed, came or went: listings and the merged state of every
// grid tile then cost no reading at all. A document that does not parse is
// never kept, so it is reported and read again every time.
MergedState load_merged_state(const VaultStore& store);
// The same without a copy; the result stays valid after later calls.
std::shared_ptr<const MergedState> load_merged_state_shared(const VaultStore& store);

// The documents themselves, in the same order.
std::vector<StateDoc> load_library_docs(const VaultStore& store);

// What identifies one version of a document file.
struct DocFileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const DocFileStamp& o) const;
};

struct MergeCache {
  struct Doc {
    DocFileStamp stamp;
    StateDoc doc;
  };
  std::map<fs::path, Doc> docs;
  // The documents (path and stamp, in listing order) that `merged` was made of.
  std::vector<std::pair<fs::path, DocFileStamp>> merged_from;
  std::shared_ptr<const MergedState> merged;
};

}  // namespace tovel
