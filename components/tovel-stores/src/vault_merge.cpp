/*
 * Collects the state documents that devices leave in a library and merges them into one
 * MergedState, reusing earlier work for files that have not changed. load_library_docs parses the
 * listed files afresh, while load_merged_state_shared keeps parsed documents and the last merge in
 * store.merge_cache, keyed by path and checked by file stamp. load_merged_state copies that shared
 * result. The cache is changed without a lock here, so calls on the same store must not overlap.
 */
#include "tovel/stores/vault_merge.h"

#include <sys/stat.h>

#include "tovel/core/log.h"
#include "tovel/stores/state_doc.h"
#include "tovel/stores/vault_manifest.h"

namespace tovel {

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The "*.json" files of the library's state folder, in listing order.
std::vector<fs::path> state_doc_files(const VaultStore& store) {
  std::vector<fs::path> out;
  const VaultRoot* lib = find_library_root(store.roots);
  if (lib == nullptr) return out;
  if (auto real = check_library_folders(lib->path, LibraryUse::Read); !real) {
    log_warn("artist_vault", real.error());
    return out;
  }
  std::error_code ec;
  fs::directory_iterator it(library_state_dir(lib->path), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that fails partway keeps the files found so far.
    if (ec) break;
    if (it->path().extension() == ".json") out.push_back(it->path());
  }
  return out;
}

// The file name decides, not the document's content: with deviceId "d1", "d1.json" is this
// device's and "d2.json" is another's.
DocOwner owner_of(const VaultStore& store, const fs::path& p) {
  return p.stem() == store.identity.deviceId ? DocOwner::ThisDevice : DocOwner::OtherDevice;
}

}  // namespace

// Size and mtime alone could match after a change. A file replaced by rename normally has another
// inode, and ctime moves even when mtime is set back.
bool DocFileStamp::operator==(const DocFileStamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && same_time(mtime, o.mtime) && same_time(ctime, o.ctime);
}

std::vector<StateDoc> load_library_docs(const VaultStore& store) {
  std::vector<StateDoc> docs;
  for (const auto& p : state_doc_files(store)) {
    if (auto doc = load_state_doc(p, owner_of(store, p))) docs.push_back(std::move(*doc));
  }
  return docs;
}

std::shared_ptr<const MergedState> load_merged_state_shared(const VaultStore& store) {
  if (!store.merge_cache) store.merge_cache = std::make_shared<MergeCache>();
  const auto cache = store.merge_cache;
  std::vector<std::pair<fs::path, DocFileStamp>> from;
  std::vector<const StateDoc*> docs;
  // Takes over only the entries met in this pass, so documents of vanished files leave the cache
  // when it replaces the old map.
  std::map<fs::path, MergeCache::Doc> kept;
  for (const auto& p : state_doc_files(store)) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;  // gone since the listing: as if unreadable
    const DocFileStamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    if (auto it = cache->docs.find(p); it != cache->docs.end() && it->second.stamp == stamp) {
      auto& slot = kept[p] = std::move(it->second);
      from.emplace_back(p, stamp);
      docs.push_back(&slot.doc);
      continue;
    }
    auto doc = load_state_doc(p, owner_of(store, p));
    if (!doc) continue;
    // The stamp taken before the read: a write during the read changes the
    // file's stamp, so the next call reads it again.
    auto& slot = kept[p] = MergeCache::Doc{stamp, std::move(*doc)};
    from.emplace_back(p, stamp);
    docs.push_back(&slot.doc);
  }
  cache->docs = std::move(kept);  // map nodes move whole: the pointers stay valid
  // Equal paths and stamps in equal order mean the merge input is the same. A removed file, a new
  // stamp or another listing order leads to a fresh merge.
  if (cache->merged && from == cache->merged_from) return cache->merged;
  // A new object is made instead of changing the old one, so a caller still holding the earlier
  // result sees it unchanged.
  cache->merged = std::make_shared<const MergedState>(merge_state_doc_ptrs(docs));
  cache->merged_from = std::move(from);
  return cache->merged;
}

MergedState load_merged_state(const VaultStore& store) { return *load_merged_state_shared(store); }

}  // namespace tovel
