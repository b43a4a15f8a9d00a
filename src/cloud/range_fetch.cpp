#include "cloud/range_fetch.h"

#include "cloud/client.h"
#include "cloud/errors.h"
#include "cloud/storage.h"

namespace tovel {

ApiError download_stopped_early() { return storage_error_text(502, "the download stopped early"); }

std::expected<std::string, ApiError> accept_range_answer(HttpResponse answer, const StoredObject& object,
                                                         std::uint64_t first, std::uint64_t last) {
  if (!is_success(answer.status)) return std::unexpected(storage_error(answer.status, answer.body));
  bool accepted = false;
  if (answer.status == 200) {
    accepted = first == 0 && object.size > 0 && last == object.size - 1;
  } else if (answer.status == 206) {
    auto range = answer.header("content-range");
    auto readable = range ? readable_header_value(*range) : std::nullopt;
    accepted = readable && *readable == "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                            std::to_string(object.size);
  }
  if (!accepted) return std::unexpected(cloud_failure(ApiErrorCode::InvalidArgument, kWrongStoredSize, false));
  if (answer.body.size() != last - first + 1) {
    return std::unexpected(download_stopped_early());
  }
  return std::move(answer.body);
}

std::expected<std::string, ApiError> fetch_cloud_range(App& app, const StoredObject& object, std::uint64_t first,
                                                       std::uint64_t last) {
  auto answer = send_storage_request(app, "download", [&](const CloudConfig& config) {
    HttpRequest r;
    r.url = authenticated_object_url(config, object.bucket, object.path);
    r.headers.emplace_back("range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
    return r;
  });
  if (!answer) return std::unexpected(answer.error());
  return accept_range_answer(std::move(*answer), object, first, last);
}

}  // namespace tovel
