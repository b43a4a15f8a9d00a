#pragma once
// The four commands that reach a deploy host: the status read and the three
// changes (install, rollback, adoption), each run as one blocking job.
#include <expected>
#include <string>

#include "app.h"
#include "deploy_frame.h"
#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel::deploy {

std::expected<Json, ApiError> server_status(App& app, const std::string& id);
std::expected<std::string, ApiError> server_install(App& app, const std::string& id);
std::expected<std::string, ApiError> server_rollback(App& app, const std::string& id);
std::expected<std::string, ApiError> server_adopt(App& app, const std::string& id, const std::string& container);

// 1-128 bytes of ASCII letters, digits, "_", ".", "-", and not beginning with
// "-" (docker would read such a name as an option even when quoted).
bool is_safe_container_name(const std::string& name);

// Streams the image file into "$D load" on the host in 256 KiB chunks,
// sending "upload" progress once per whole percent.
std::expected<void, ApiError> upload_image(JobContext& ctx, const PickedImage& image);

}  // namespace tovel::deploy
