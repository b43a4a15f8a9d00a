#pragma once
// One cook: a graph of a package rendered with a preset, values, a seed, a
// size and chosen outputs, checked against the package's description before
// the renderer starts; maps up to 2048 px answered inline, larger ones kept
// under the material's cache entry ("cooks", two kept) and answered as paths.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app.h"
#include "sbs_cache.h"
#include "sbs_render.h"
#include "sbs_types.h"

namespace tovel::substance {

struct CookJob {
  SbsCookRequest request;
  std::string plugin_id;
  std::chrono::milliseconds limit{120000};
  CancelFlag cancel;  // null when the request has no id
};

inline constexpr const char* kPbrUsages[] = {"basecolor", "normal", "roughness", "metallic",
                                              "height",    "ao",     "emissive",  "opacity"};

std::expected<CachedSbsar, ApiError> resolve_sbs_target(App& app, const std::string& plugin_id,
                                                        const SbsTarget& target);

// Selected outputs are (identifier, usage) pairs.
std::expected<std::vector<SbsCookMap>, ApiError> collect_sbs_maps(
    const std::filesystem::path& folder, const std::vector<std::pair<std::string, std::string>>& selected,
    bool keep_on_disk);

void prune_sbs_cooks(const std::filesystem::path& entry_dir);

// An output id the renderer can turn into a file name inside its folder:
// no "/", "\", NUL, and neither empty, "." nor "..".
bool safe_output_id(std::string_view id);

std::expected<SbsCookResult, ApiError> sbs_cook(App& app, const CookJob& job);

// Lets the page load files below the folder (no-op without a desktop).
void allow_page_folder(App& app, const std::filesystem::path& folder);

}  // namespace tovel::substance
