#include "cloud/range_fetch.h"

#include "cloud/client.h"
#include "cloud/errors.h"
#include "cloud/storage.h"

namespace tovel {

namespace {

// Of a refusal only its head is kept, for the storage's own message.
constexpr std::size_t kRefusalBodyMax = 65536;

ApiError wrong_stored_size() { return cloud_failure(ApiErrorCode::InvalidArgument, kWrongStoredSize, false); }

// A 2xx answer serves the asked bytes of an object of the recorded size: a
// 200 only when the whole object was asked, a 206 only with the matching
// "content-range".
bool serves_asked_range(long status, const HttpHeaders& headers, const StoredObject& object, std::uint64_t first,
                        std::uint64_t last) {
  if (status == 200) return first == 0 && object.size > 0 && last == object.size - 1;
  if (status != 206) return false;
  HttpResponse head;
  head.headers = headers;
  auto range = head.header("content-range");
  auto readable = range ? readable_header_value(*range) : std::nullopt;
  return readable && *readable == "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                      std::to_string(object.size);
}

}  // namespace

ApiError download_stopped_early() { return storage_error_text(502, "the download stopped early"); }

std::expected<std::string, ApiError> accept_range_answer(HttpResponse answer, const StoredObject& object,
                                                         std::uint64_t first, std::uint64_t last) {
  if (!is_success(answer.status)) return std::unexpected(storage_error(answer.status, answer.body));
  if (!serves_asked_range(answer.status, answer.headers, object, first, last)) {
    return std::unexpected(wrong_stored_size());
  }
  if (answer.body.size() != last - first + 1) {
    return std::unexpected(download_stopped_early());
  }
  return std::move(answer.body);
}

std::expected<void, ApiError> fetch_cloud_range_into(App& app, const HttpClient& client, const StoredObject& object,
                                                     std::uint64_t first, std::uint64_t last, std::string& body) {
  // The status comes first: a refusal of any length is read to its end (a
  // 401 is then renewed) and keeps its head for the storage's message; only
  // a 2xx body is measured. A 2xx answer that is not exactly the asked range
  // is refused as soon as its head is there, and one that runs long one byte
  // past the range, so neither is read on.
  const std::uint64_t want = last - first + 1;
  std::string* into = &body;
  long status = 0;
  std::optional<ApiError> judged;
  auto answer = send_storage_request_with(app, client, "download", [&](const CloudConfig& config) {
    status = 0;
    judged.reset();
    into->clear();
    HttpRequest r;
    r.on_status = [&status](long s) { status = s; };
    r.on_headers = [&, into, want](const HttpHeaders& headers) {
      if (!is_success(status)) return;
      if (!serves_asked_range(status, headers, object, first, last)) {
        judged = wrong_stored_size();
      } else {
        into->reserve(want);
      }
    };
    r.on_body = [&, into, want](const char* data, std::size_t len) {
      if (!is_success(status)) {
        into->append(data, std::min(len, kRefusalBodyMax - std::min(kRefusalBodyMax, into->size())));
        return true;
      }
      if (judged) return false;
      const std::size_t room = static_cast<std::size_t>(want + 1 - std::min<std::uint64_t>(into->size(), want + 1));
      into->append(data, std::min(len, room));
      if (into->size() > want) judged = download_stopped_early();
      return !judged;
    };
    r.url = authenticated_object_url(config, object.bucket, object.path);
    r.headers.emplace_back("range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
    return r;
  });
  if (!answer) {
    std::string refusal = std::move(body);
    body.clear();
    if (judged) return std::unexpected(*judged);
    // A refusal whose body broke off is the storage's refusal all the same.
    if (status != 0 && !is_success(status)) return std::unexpected(storage_error(status, refusal));
    // Content that began and then broke off is a body that could not be
    // read; only no answer at all is the network error (which is retried).
    if (status != 0 && answer.error().message.starts_with("cloud:network:")) {
      return std::unexpected(body_broke_off("download body", answer.error()));
    }
    return std::unexpected(answer.error());
  }
  answer->body = std::move(body);
  auto accepted = accept_range_answer(std::move(*answer), object, first, last);
  if (!accepted) {
    body.clear();
    return std::unexpected(accepted.error());
  }
  body = std::move(*accepted);
  return {};
}

std::expected<std::string, ApiError> fetch_cloud_range(App& app, const StoredObject& object, std::uint64_t first,
                                                       std::uint64_t last) {
  auto client = transfer_http_client();
  if (!client) return std::unexpected(client.error());
  std::string body;
  if (auto fetched = fetch_cloud_range_into(app, *client, object, first, last, body); !fetched) {
    return std::unexpected(fetched.error());
  }
  return body;
}

}  // namespace tovel
