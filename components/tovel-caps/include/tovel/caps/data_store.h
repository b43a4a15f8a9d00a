#pragma once
// A chip's private JSON documents: <plugins-data>/<pluginId>/data/<collection>/<key>.json,
// one file per document, no index and no cache.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/caps/capability.h"
#include "tovel/core/json.h"

namespace tovel::caps {

struct DataDoc {
  std::string id;
  Json body;
};

// Denied "invalid data segment {quoted}" unless the name passes is_valid_segment.
std::expected<void, FsError> check_segment(std::string_view segment);

namespace DataStore {
std::expected<std::optional<Json>, FsError> get(const std::filesystem::path& root, std::string_view plugin_id,
                                               std::string_view collection, std::string_view key);
// Written compactly with object members in name order, through a temporary
// sibling and a rename: a reader sees the old or the new document, never part.
std::expected<void, FsError> put(const std::filesystem::path& root, std::string_view plugin_id,
                                 std::string_view collection, std::string_view key, const Json& body);
// Every document of the collection, by key in byte order; one unreadable
// document fails the whole query.
std::expected<std::vector<DataDoc>, FsError> query(const std::filesystem::path& root, std::string_view plugin_id,
                                                   std::string_view collection);
std::expected<bool, FsError> del(const std::filesystem::path& root, std::string_view plugin_id,
                                 std::string_view collection, std::string_view key);
}  // namespace DataStore

// The compact JSON array of {"id", "body"} that both the host function and
// the command answer.
std::expected<std::string, FsError> data_docs_compact(const std::vector<DataDoc>& docs);

// A copy whose objects list their members in name order (as documents,
// payloads and other values the host re-writes are stored and answered).
Json sorted_keys(const Json& v);

}  // namespace tovel::caps
