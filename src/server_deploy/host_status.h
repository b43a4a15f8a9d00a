#pragma once
// What runs on a deploy host, as the status script reports it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy_frame.h"

namespace tovel::deploy {

struct LegacyContainer {
  std::string name;
  std::string image;
};

struct HostStatus {
  bool compose = false;
  bool project = false;
  std::optional<std::string> tag;
  std::optional<std::string> prevTag;
  std::vector<LegacyContainer> legacy;
  std::optional<std::string> runningImage;
  std::vector<std::string> images;
  std::vector<std::string> backups;  // newest first
};

HostStatus parse_host_status(std::string_view stdout_text);
Json host_status_json(const HostStatus& s);
std::expected<HostStatus, ApiError> read_host_status(JobContext& ctx);

}  // namespace tovel::deploy
