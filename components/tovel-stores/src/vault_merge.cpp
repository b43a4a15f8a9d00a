#include "tovel/stores/vault_merge.h"

#include "tovel/stores/state_doc.h"
#include "tovel/stores/vault_manifest.h"

namespace tovel {

std::vector<StateDoc> load_library_docs(const VaultStore& store) {
  std::vector<StateDoc> docs;
  const VaultRoot* lib = find_library_root(store.roots);
  if (lib == nullptr) return docs;
  std::error_code ec;
  fs::directory_iterator it(library_state_dir(lib->path), ec);
  if (ec) return docs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    DocOwner owner = p.stem() == store.identity.deviceId ? DocOwner::ThisDevice : DocOwner::OtherDevice;
    if (auto doc = load_state_doc(p, owner)) docs.push_back(std::move(*doc));
  }
  return docs;
}

MergedState load_merged_state(const VaultStore& store) { return merge_state_docs(load_library_docs(store)); }

}  // namespace tovel
