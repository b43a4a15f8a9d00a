#include "cloud/range_fetch.h"

#include "cloud/errors.h"
#include "cloud/storage_request.h"
#include "tovel/core/text.h"

namespace tovel {

namespace {

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

ApiError download_stopped_early() {
  return cloud_failure(ApiErrorCode::Internal, "storage:502: the download stopped early", true);
}

std::expected<std::string, ApiError> accept_range_answer(HttpResponse answer, const StoredObject& object,
                                                         std::uint64_t first, std::uint64_t last) {
  if (!is_success(answer.status)) return std::unexpected(storage_error(answer.status, answer.body));
  bool accepted = false;
  if (answer.status == 200) {
    accepted = first == 0 && object.size > 0 && last == object.size - 1;
  } else if (answer.status == 206) {
    auto range = answer.header("content-range");
    accepted = range && usable_header_value(*range) &&
               trim_blank(*range) == "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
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
    HttpRequest r = cloud_request(config, "GET",
                                  "/storage/v1/object/authenticated/" + object.bucket + "/" + object.path);
    r.headers.emplace_back("range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
    return r;
  });
  if (!answer) return std::unexpected(answer.error());
  return accept_range_answer(std::move(*answer), object, first, last);
}

}  // namespace tovel
