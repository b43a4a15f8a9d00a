#pragma once
// The scope's followers on disk: the root watcher (a change under a root
// scans that root once things have been quiet for 1.5 s) and the library's
// state-folder watcher (another device's edit arriving through the shared
// folder syncs the scope after 1.5 s of quiet). Both replace what an earlier
// call started; they stop when the application handle goes.
#include <string_view>

#include "app.h"

namespace tovel::vault {

inline constexpr auto kQuietPeriod = std::chrono::milliseconds(1500);

// (Re)starts the watchers of the scope's roots and their listener.
void spawn_scan_watcher(App& app, std::string_view scope);
// (Re)starts the watcher of the library's state folder (none without a
// library root) and, once, the scope's sync timer.
void spawn_sync_worker(App& app, std::string_view scope);

}  // namespace tovel::vault
