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

std::expected<void, ApiError> fetch_cloud_range_into(App& app, const HttpClient& client, const StoredObject& object,
                                                     std::uint64_t first, std::uint64_t last, std::string& body) {
  // The body is collected into room for exactly the asked bytes; an answer
  // that runs long is cut off one byte past them (it is refused anyway).
  const std::uint64_t want = last - first + 1;
  std::string* into = &body;
  bool answered = false;
  auto answer = send_storage_request_with(app, client, "download", [&](const CloudConfig& config) {
    answered = false;
    HttpRequest r;
    r.on_status = [&answered](long) { answered = true; };
    r.url = authenticated_object_url(config, object.bucket, object.path);
    r.headers.emplace_back("range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
    into->clear();
    into->reserve(want);
    r.on_body = [into, want](const char* data, std::size_t len) {
      const std::size_t room = static_cast<std::size_t>(want + 1 - std::min<std::uint64_t>(into->size(), want + 1));
      into->append(data, std::min(len, room));
      return into->size() <= want;
    };
    return r;
  });
  if (!answer) {
    // A body cut off for running long is an answer with too many bytes.
    if (body.size() > want) return std::unexpected(download_stopped_early());
    // An answer that began and then broke off is a body that could not be
    // read; only no answer at all is the network error (which is retried).
    const std::string& message = answer.error().message;
    if (answered && message.starts_with("cloud:network:")) {
      const std::size_t cut = message.find("): ");
      const std::string why = cut == std::string::npos ? message : message.substr(cut + 3);
      body.clear();
      return std::unexpected(cloud_failure(ApiErrorCode::Io, "download body: " + why, false));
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
