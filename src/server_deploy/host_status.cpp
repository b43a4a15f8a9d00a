/*
 * Turns the "key=value" lines printed by the status script into a HostStatus, and that struct into
 * JSON. read_host_status runs the script over ssh and hands its output to parse_host_status, which
 * works on plain text alone and needs no host. A key that is absent leaves its field at the
 * default, so a missing tag and an empty one look the same to callers, and host_status_json writes
 * both as null.
 */
#include "host_status.h"

#include <algorithm>

#include "deploy_scripts.h"
#include "tovel/core/text.h"

namespace tovel::deploy {

namespace {

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < s.size()) {
    while (i < s.size() && is_ws(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_ws(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<std::string> non_empty(std::string_view v) {
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

HostStatus parse_host_status(std::string_view text) {
  HostStatus s;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Without a final newline, end is the text's size, so start passes it and the loop stops.
    start = end + 1;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    // Only the first "=" splits the line, so "tag=a=b" gives "a=b".
    std::string_view value = trim_unicode_ws(line.substr(eq + 1));
    if (key == "compose") {
      s.compose = value == "yes";
    } else if (key == "project") {
      s.project = value == "yes";
    } else if (key == "tag") {
      s.tag = non_empty(value);
    } else if (key == "prev") {
      s.prevTag = non_empty(value);
    } else if (key == "legacy") {
      // This key may repeat, and each line adds a container: "web|repo:1" becomes name "web" and
      // image "repo:1". A value without a bar is dropped.
      std::size_t bar = value.find('|');
      if (bar != std::string_view::npos)
        s.legacy.push_back({std::string(value.substr(0, bar)), std::string(value.substr(bar + 1))});
    } else if (key == "running") {
      s.runningImage = non_empty(value);
    } else if (key == "images") {
      s.images = split_ws(value);
    } else if (key == "backups") {
      s.backups = split_ws(value);
      // HostStatus promises newest first, so the reported order is turned round: "a b c" becomes
      // c, b, a.
      std::reverse(s.backups.begin(), s.backups.end());
    }
  }
  return s;
}

Json host_status_json(const HostStatus& s) {
  Json j = Json::object();
  j["compose"] = s.compose;
  j["project"] = s.project;
  j["tag"] = opt_json(s.tag);
  j["prevTag"] = opt_json(s.prevTag);
  Json legacy = Json::array();
  for (const auto& c : s.legacy) {
    Json e = Json::object();
    e["name"] = c.name;
    e["image"] = c.image;
    legacy.push_back(std::move(e));
  }
  j["legacy"] = std::move(legacy);
  j["runningImage"] = opt_json(s.runningImage);
  j["images"] = s.images;
  j["backups"] = s.backups;
  return j;
}

std::expected<HostStatus, ApiError> read_host_status(JobContext& ctx) {
  auto out = run_remote_script(ctx, status_script(ctx.target.projectDir), "Couldn't read the server host");
  if (!out) return std::unexpected(out.error());
  return parse_host_status(*out);
}

}  // namespace tovel::deploy
