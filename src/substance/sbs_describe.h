#pragma once
// A package's description: read by our own reader, or for a package it
// refuses from the renderer's "info" listing; kept in a small process-wide
// cache keyed by path, size and modification time.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "artist_vault/asset_lookup.h"
#include "tovel/core/api_error.h"
#include "tovel/sbsar/description.h"

namespace tovel::substance {

using SharedDescription = std::shared_ptr<const sbsar::SbsDescription>;

// With fd >= 0 the package is that open file (read through it, handed to
// the renderer as "/dev/fd/N"), and the path names it for the cache.
std::expected<SharedDescription, ApiError> sbs_describe(const std::filesystem::path& path, int fd = -1);

// The graphs of an "info" listing.
std::vector<sbsar::SbsGraph> parse_info_listing(std::string_view text);

// The vault asset's file in the chip's scope, opened as it was checked; its
// name must end in ".sbsar" (any letter case), else invalidArgument
// "asset {} is not a .sbsar".
std::expected<vault::OpenedAsset, ApiError> open_sbsar_asset(App& app, const std::string& plugin_id,
                                                             const std::string& asset_id);

// How many descriptions the cache holds now (for tests).
std::size_t describe_cache_size();

}  // namespace tovel::substance
