#pragma once
// The cloud side of plug-in files for ingest and the transfers: a bundle
// uploaded as a plug-in file of a cloud company, and a plug-in file fetched
// from the cloud, checked against its hash.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app.h"
#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel::ingest {

std::expected<Json, ApiError> upload_bundle_to_cloud(App& app, const std::string& company_id,
                                                     const std::string& plugin_id, const std::string& coll,
                                                     const std::string& file_id, const std::filesystem::path& bundle,
                                                     const std::string& name, const std::string& note, bool team);

// Downloads the plug-in file (optionally one version) into a new temporary
// "download" file whose SHA-256 matched the stored hash; its path.
std::expected<std::filesystem::path, ApiError> fetch_cloud_plugin_file(App& app, const std::string& company_id,
                                                                       const std::string& plugin_id,
                                                                       const std::string& coll,
                                                                       const std::string& file_id,
                                                                       std::optional<std::int64_t> version);

}  // namespace tovel::ingest
