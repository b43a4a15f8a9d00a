/*
 * Passes a packed bundle on to the cloud's plug-in file upload and, in the other direction,
 * fetches a stored file into a temporary one. A download first asks the cloud by RPC for the
 * object's path and hash, checks both, and then streams the body to disk while hashing it. The
 * request's callbacks share the status, the error text and any local write failure with the code
 * after the transfer, which sorts out the result. The caller gets a path, and with it the file,
 * after a 2xx status, a matching digest and a successful close; other outcomes delete the
 * temporary file.
 */
#include "ingest/cloud_route.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cloud/errors.h"
#include "cloud/plugin_files.h"
#include "cloud/rpc.h"
#include "cloud/sha256.h"
#include "cloud/storage.h"
#include "cloud/storage_ids.h"
#include "ingest/server_files.h"
#include "tovel/core/text.h"
#include "tovel/stores/store_io.h"

namespace tovel::ingest {

namespace fs = std::filesystem;

namespace {

// Hex digests may come in either case, so both sides go through here before they are compared. The
// cast matters because std::tolower is undefined for negative char values.
std::string lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A non-object, a missing key and a value that is not a string all give an empty string, so a
// malformed reply does not throw here.
std::string text_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::expected<Json, ApiError> upload_bundle_to_cloud(App& app, const std::string& company_id,
                                                     const std::string& plugin_id, const std::string& coll,
                                                     const std::string& file_id, const fs::path& bundle,
                                                     const std::string& name, const std::string& note, bool team) {
  return cloud_upload_plugin_file(app, company_id, plugin_id, coll, file_id, bundle, name, note, team);
}

std::expected<fs::path, ApiError> fetch_cloud_plugin_file(App& app, const std::string& company_id,
                                                          const std::string& plugin_id, const std::string& coll,
                                                          const std::string& file_id,
                                                          std::optional<std::int64_t> version) {
  // Keys in ascending order, as every body to the cloud.
  Json args = Json::object();
  args["p_collection"] = coll;
  args["p_file_id"] = file_id;
  args["p_org"] = company_id;
  args["p_plugin"] = plugin_id;
  // Without a version the key is still sent, as null.
  args["p_v"] = version ? Json(*version) : Json(nullptr);
  auto reply = call_cloud_rpc(app, "pf_download", args);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->is_object() || !reply->contains("storage")) {
    return std::unexpected(internal_error("cloud: pf_download sent no storage"));
  }
  const Json& storage = (*reply)["storage"];
  auto object = check_company_file_path(company_id, std::string("*"), text_member(storage, "path"));
  if (!object) return std::unexpected(object.error());
  // The hash is named twice, in the object's path and in its own member, and both must agree
  // before anything is downloaded. Returns up to this point need no cleanup because no temporary
  // file exists yet.
  if (lower_ascii(object->hash) != lower_ascii(std::string(trim_unicode_ws(text_member(storage, "sha256"))))) {
    return std::unexpected(ApiError{ApiErrorCode::InvalidArgument, "file path does not match its hash", false});
  }

  auto temp = create_server_temp_file("download", ".tar.gz");
  if (!temp) return std::unexpected(temp.error());
  auto drop = [&] {
    ::close(temp->fd);
    ::unlink(temp->path.c_str());
  };
  // The body streams into the temporary file and the hash; a resend after
  // a renewed session starts both again.
  Sha256 hash;
  long status = 0;
  std::string error_body;
  // Kept outside the callbacks because on_body can only answer false. It is looked at before the
  // response, so a full disk is reported as such and not as a broken transfer.
  std::optional<ApiError> write_failure;
  auto build = [&](const CloudConfig& config) {
    hash = Sha256();
    status = 0;
    error_body.clear();
    // Both calls are needed: truncating does not move the file offset, so a resend without the
    // seek would leave a hole at the start.
    if (::ftruncate(temp->fd, 0) != 0 || ::lseek(temp->fd, 0, SEEK_SET) != 0) {
      write_failure = ApiError{ApiErrorCode::Io, os_error_text(std::error_code(errno, std::generic_category())), false};
    }
    HttpRequest req;
    req.url = authenticated_object_url(config, "plugin-files", object->path);
    req.on_status = [&](long s) { status = s; };
    req.on_body = [&](const char* data, std::size_t len) {
      if (write_failure) return false;
      // A refusal's body is kept apart from the file and the hash. Past 65536 bytes the text is
      // dropped but the transfer goes on.
      if (status < 200 || status > 299) {
        if (error_body.size() < 65536) error_body.append(data, std::min(len, 65536 - error_body.size()));
        return true;
      }
      hash.update(data, len);
      // write may take less than it was given: if it accepts 10000 of 16384 bytes, the next round
      // passes the remaining 6384.
      for (std::size_t off = 0; off < len;) {
        ssize_t n = ::write(temp->fd, data + off, len - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          write_failure = ApiError{ApiErrorCode::Io, os_error_text(std::error_code(errno, std::generic_category())), false};
          return false;
        }
        off += static_cast<std::size_t>(n);
      }
      return true;
    };
    return req;
  };
  auto resp = send_storage_request(app, "download", build);
  if (write_failure) {
    drop();
    return std::unexpected(*write_failure);
  }
  if (!resp) {
    drop();
    // A refusal whose body broke off is the storage's refusal all the same;
    // content that broke off is a body that could not be read.
    if (status != 0 && (status < 200 || status > 299)) {
      return std::unexpected(storage_error(status, error_body));
    }
    // A status that is not 0 shows that the response had begun, so a network error now means the
    // content broke off midway.
    if (status != 0 && resp.error().message.starts_with("cloud:network:")) {
      return std::unexpected(body_broke_off("download body", resp.error()));
    }
    return std::unexpected(resp.error());
  }
  if (resp->status < 200 || resp->status > 299) {
    drop();
    return std::unexpected(storage_error(resp->status, error_body));
  }
  if (hash.hex() != lower_ascii(object->hash)) {
    drop();
    return std::unexpected(
        ApiError{ApiErrorCode::InvalidArgument, "the stored file does not match its hash - refusing it", false});
  }
  // close can report a delayed write error. The errno is saved before unlink can change it, and
  // drop is not used because the descriptor must not be closed twice.
  if (::close(temp->fd) != 0) {
    int err = errno;
    ::unlink(temp->path.c_str());
    return std::unexpected(ApiError{ApiErrorCode::Io, os_error_text(std::error_code(err, std::generic_category())), false});
  }
  return temp->path;
}

}  // namespace tovel::ingest
