#pragma once
// What the cook commands exchange with the interface: the material target,
// the cook request and its result, the request-id rule and the check and
// text of one parameter value for the renderer.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovel/core/api_error.h"
#include "tovel/core/json.h"
#include "tovel/sbsar/description.h"

namespace tovel::substance {

struct AssetTarget {
  std::string asset_id;
};
struct ServerTarget {
  std::string coll;
  std::string file_id;
  std::optional<std::uint64_t> version;
};
using SbsTarget = std::variant<AssetTarget, ServerTarget>;

// {"assetId"} first, then {"coll","fileId","version"?}; otherwise
// "data did not match any variant of untagged enum SbsTarget".
std::expected<SbsTarget, std::string> read_sbs_target(const Json& v);

struct SbsCookRequest {
  SbsTarget target;
  std::optional<std::string> graph;
  std::optional<std::string> preset;
  std::optional<std::map<std::string, Json>> values;  // ascending key order
  std::optional<std::int64_t> seed;
  std::optional<std::uint32_t> size_log2;
  std::optional<std::vector<std::string>> outputs;
  std::optional<std::string> request_id;
  std::optional<std::uint64_t> timeout_ms;
};

// The argument "req"; the error is the reader's message for the first bad key.
std::expected<SbsCookRequest, std::string> read_cook_request(const Json& v);

struct SbsCookMap {
  std::string usage;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> png_b64;
  std::optional<std::string> path;
};

struct SbsCookResult {
  std::optional<std::string> request_id;
  std::uint32_t size_log2 = 9;
  std::vector<SbsCookMap> maps;
  bool cached = false;
  std::uint64_t ms = 0;
};

Json to_json(const SbsCookMap& m);
Json to_json(const SbsCookResult& r);

// 1 to 128 of [A-Za-z0-9_.:-].
std::expected<void, ApiError> validate_request_id(std::string_view id);

std::expected<double, ApiError> finite_number(std::string_view id, const Json& value);

// The shortest text that reads back to the same double ("1", "0.25").
std::string shortest_number(double x);

// The value's text for "--set-value {id}@{text}", checked against the input.
std::expected<std::string, ApiError> sbs_value_text(const sbsar::SbsInput& input, const Json& value);

}  // namespace tovel::substance
