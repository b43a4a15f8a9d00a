#pragma once
// One ranged read of a stored object, accepted only when the storage serves
// exactly the requested bytes of an object of the recorded size.
#include <cstdint>
#include <expected>
#include <string>

#include "tovel/core/api_error.h"
#include "tovel/http/http_client.h"

namespace tovel {

class App;

struct StoredObject {
  std::string bucket;
  std::string path;        // the canonical object path
  std::uint64_t size = 0;  // from the caller's record, not from the storage
};

inline constexpr const char* kWrongStoredSize = "the stored file is not the size its record says - refusing it";

// GET "{base}/storage/v1/object/authenticated/{bucket}/{path}" with
// "range: bytes={first}-{last}" (label "download"). The status decides
// first: a non-2xx answer, whatever its length, is the storage's error
// (after a 401 the session is renewed once). A 200 answer counts only for
// the whole object, a 206 only with "content-range" "bytes
// {first}-{last}/{size}"; any other 2xx is invalidArgument kWrongStoredSize
// at once; an accepted body of another length is "storage:502: the download
// stopped early"; one that breaks off is io "download body: {}".
std::expected<std::string, ApiError> fetch_cloud_range(App& app, const StoredObject& object, std::uint64_t first,
                                                       std::uint64_t last);

// The same through `client` (its connections kept for the next range), with
// the body collected into `body`, whose room is reused from one range to the
// next; on success `body` holds exactly the asked bytes.
std::expected<void, ApiError> fetch_cloud_range_into(App& app, const HttpClient& client, const StoredObject& object,
                                                     std::uint64_t first, std::uint64_t last, std::string& body);

// "storage:502: the download stopped early", internal, retryable.
ApiError download_stopped_early();

// The acceptance rule on an answer already received.
std::expected<std::string, ApiError> accept_range_answer(HttpResponse answer, const StoredObject& object,
                                                         std::uint64_t first, std::uint64_t last);

}  // namespace tovel
