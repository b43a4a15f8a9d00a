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
// Removes the documents of each key in order under one hold of the lock; the
// first failed write is returned (its removal is taken back) and the later
// keys are still tried.
std::expected<void, StoreError> remove_sources_by_keys(App& app, const std::vector<std::string>& keys);

}  // namespace tovel
