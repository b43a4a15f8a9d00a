#include "ingest/cloud_route.h"

namespace tovel::ingest {

// Until the cloud's plug-in file transfers land, the cloud route answers
// that it is not available.
std::expected<Json, ApiError> upload_bundle_to_cloud(App&, const std::string&, const std::string&, const std::string&,
                                                     const std::string&, const std::filesystem::path&,
                                                     const std::string&, const std::string&, bool) {
  return std::unexpected(internal_error("cloud plug-in files are not available"));
}

std::expected<std::filesystem::path, ApiError> fetch_cloud_plugin_file(App&, const std::string&, const std::string&,
                                                                       const std::string&, const std::string&,
                                                                       std::optional<std::int64_t>) {
  return std::unexpected(internal_error("cloud plug-in files are not available"));
}

}  // namespace tovel::ingest
