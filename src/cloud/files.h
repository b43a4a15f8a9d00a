#pragma once
// Whole-file storage transfers: company images ("org-assets") and their
// signed URLs, chip blobs ("plugin-blobs", named by BLAKE3), and the reads
// and sweeps of flow files ("flow-files") and plug-in files
// ("plugin-files"), every read checked against the hash its name carries.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel {

class App;

// "image/png" -> "png", "image/jpeg" and "image/jpg" -> "jpg",
// "image/webp" -> "webp"; nothing else.
std::optional<std::string> image_extension_for_mime(std::string_view mime);

// 1 to 8 lower-case ASCII letters or digits.
bool is_blob_extension(std::string_view ext);
// "{company lower-cased}/{chip}/{blob id}" ("bad company id", "bad chip id",
// "bad file id").
std::expected<std::string, ApiError> blob_object_path(std::string_view company, std::string_view chip,
                                                      std::string_view blob_id);

// A decoded data URL image ready to store.
struct AssetImage {
  std::string mime;  // lower case, as sent
  std::string bytes;
};
// The checks that need no network, in their order.
std::expected<AssetImage, ApiError> read_asset_data_url(std::string_view data_url);
std::expected<Json, ApiError> cloud_upload_asset(App& app, std::string_view company, std::string_view kind,
                                                 const AssetImage& image);
// The asset path rule ("cloud: bad asset path").
bool is_asset_path(std::string_view path);
std::expected<Json, ApiError> cloud_asset_url(App& app, std::string_view path);

struct BlobUpload {
  std::string path;
  std::string blob_id;
  std::string bytes;
};
std::expected<BlobUpload, ApiError> prepare_blob_upload(std::string_view company, std::string_view chip,
                                                        std::string_view ext, std::string_view data);
std::expected<Json, ApiError> cloud_blob_upload(App& app, const BlobUpload& blob);
std::expected<Json, ApiError> cloud_blob_download(App& app, std::string_view path, std::string_view blob_id);

// A checked read of a company file: the canonical path and the hash.
struct FileRead {
  std::string bucket;
  std::string path;
  std::string hash;
  std::optional<std::uint32_t> width;  // flow-file renditions only (clamped)
};
// "file path does not match its hash" when the hash argument (trimmed,
// any case) is not the path's.
std::expected<FileRead, ApiError> check_file_read(std::string_view bucket, std::string_view company,
                                                  std::string_view path, std::string_view sha256);
std::expected<std::vector<std::uint8_t>, ApiError> download_company_file(App& app, const FileRead& read);

// The first 100 paths, each checked; nothing is sent when one fails.
std::expected<std::vector<std::string>, ApiError> check_sweep_paths(std::string_view bucket, std::string_view company,
                                                                    const std::vector<std::string>& paths);
std::expected<Json, ApiError> sweep_company_files(App& app, std::string_view bucket,
                                                  const std::vector<std::string>& paths);

}  // namespace tovel
