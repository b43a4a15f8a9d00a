#pragma once
// The knowledge base inside the application: the store in AppCore behind its
// lock, the revision announced to the interface, and the source-key
// operations that take the lock themselves.
#include <string>
#include <vector>

#include "app.h"

namespace tovel {

// Raises the knowledge revision and announces it as storeChanged
// "knowledge". Call it with the store lock released.
void bump_knowledge_revision(App& app);
// The sourceKey of every stored document that has one, in store order.
std::vector<std::string> list_source_keys(App& app);
// Removes the documents of every key under one hold of the lock, in one
// write; a failed write takes the removal back (IndexWrite::Now).
std::expected<void, StoreError> remove_sources_by_keys(App& app, const std::vector<std::string>& keys,
                                                       IndexWrite write = IndexWrite::Now);

// The changes of one pass over a folder (a reconcile), made with
// IndexWrite::Later: the index is written when they have waited long enough
// (`index_save_due`) and once at the end, not once per change. A crash in
// the pass loses at most what came since the last write; the folder still
// holds it, and the next reconcile brings it back.
class KnowledgeWriteBatch {
 public:
  explicit KnowledgeWriteBatch(App& app) : app_(app) {}
  // With the store lock held, after a change made with IndexWrite::Later.
  void changed(KnowledgeStore& store);
  // Writes whatever is still unsaved; the error of that write (the changes
  // then stay in memory, and the next successful write keeps them).
  std::expected<void, StoreError> finish();

 private:
  App& app_;
};

}  // namespace tovel
