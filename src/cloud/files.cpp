/*
 * Checks files and paths and moves the files between the app and cloud storage, holding each one
 * whole in memory. The work comes in two halves: functions without network access turn caller
 * input into a checked value, such as a BlobUpload, a FileRead or a list of paths, and the cloud
 * functions send it. The blob, read and sweep senders do not repeat those checks, so the checking
 * half has to run first. Blobs and original company files are hashed again on arrival and refused
 * on a mismatch. Failures travel back as ApiError values inside std::expected.
 */
#include "cloud/files.h"

#include <algorithm>

#include "app.h"
#include "cloud/client.h"
#include "cloud/config.h"
#include "cloud/errors.h"
#include "cloud/session.h"
#include "cloud/storage.h"
#include "cloud/storage_ids.h"
#include "tovel/assets/hash.h"
#include "tovel/caps/capability.h"
#include "tovel/core/base64.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"
#include "tovel/core/time.h"
#include "tovel/plugins/digest.h"

namespace tovel {

namespace {

// 5 * 1024 * 1024 bytes. The limit applies to the decoded image, not to its base64 text, which is
// about a third longer.
constexpr std::size_t kAssetMax = 5242880;
constexpr std::size_t kBlobMax = 10485760;
constexpr std::size_t kSweepMax = 100;

// Changes A to Z alone and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// through as they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Capital hex digits are refused rather than converted, so one hash has one accepted spelling.
bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Copies by range, not as a C string, so zero bytes inside the data are kept.
std::string as_string(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

ApiError refused_stored_file() {
  return storage_argument_error("the stored file does not match its hash - refusing it");
}

}  // namespace

// The comparison is exact: the caller lower-cases first, as read_asset_data_url does, and a type
// followed by parameters finds no extension.
std::optional<std::string> image_extension_for_mime(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg" || mime == "image/jpg") return "jpg";
  if (mime == "image/webp") return "webp";
  return std::nullopt;
}

// Neither a dot nor a slash is allowed, so an extension can add no second suffix and no further
// path segment.
bool is_blob_extension(std::string_view ext) {
  return !ext.empty() && ext.size() <= 8 &&
         std::all_of(ext.begin(), ext.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::expected<std::string, ApiError> blob_object_path(std::string_view company, std::string_view chip,
                                                      std::string_view blob_id) {
  if (!parses_as_uuid(company)) return std::unexpected(storage_argument_error("bad company id"));
  if (!caps::is_valid_segment(chip)) return std::unexpected(storage_argument_error("bad chip id"));
  // Splits at the first dot. In "{hash}.tar.gz" the extension would be "tar.gz", which fails
  // because of its own dot, so an accepted blob id has exactly one.
  auto dot = blob_id.find('.');
  if (dot == std::string_view::npos || !is_lower_hex64(blob_id.substr(0, dot)) ||
      !is_blob_extension(blob_id.substr(dot + 1))) {
    return std::unexpected(storage_argument_error("bad file id"));
  }
  // Lower-casing gives a company one folder however its id was capitalised. The blob id needs no
  // conversion, as both of its parts were just checked to be lower case.
  return lower_ascii(company) + "/" + std::string(chip) + "/" + std::string(blob_id);
}

// Cuts the URL into type and data. For "data:image/PNG;base64,iVBO" the part after "data:" has its
// comma at index 16; dropping the 7 characters of ";base64" from those 16 leaves 9, "image/PNG",
// which is stored as "image/png".
std::expected<AssetImage, ApiError> read_asset_data_url(std::string_view url) {
  if (url.size() < 5 || !url.starts_with("data:")) return std::unexpected(storage_argument_error("image must be a data URL"));
  std::string_view rest = url.substr(5);
  auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::unexpected(storage_argument_error("malformed data URL"));
  std::string_view head = rest.substr(0, comma);
  // The marker must end the head and be in lower case. Another parameter before it stays in the
  // type, so "image/png;name=x;base64" is refused by the next check.
  if (head.size() < 7 || !head.ends_with(";base64")) return std::unexpected(storage_argument_error("image must be base64"));
  std::string mime = lower_ascii(head.substr(0, head.size() - 7));
  // The type is tested before decoding, so an unsupported image costs no decoding work.
  if (!image_extension_for_mime(mime)) return std::unexpected(storage_argument_error("use a PNG, JPEG or WebP image"));
  auto bytes = base64_decode_strict(trim_unicode_ws(rest.substr(comma + 1)));
  if (!bytes) return std::unexpected(storage_argument_error("image data is not valid base64"));
  // An empty image gets the same message as one that is too large. Exactly 5242880 bytes still
  // pass.
  if (bytes->empty() || bytes->size() > kAssetMax) return std::unexpected(storage_argument_error("image must be under 5 MB"));
  return AssetImage{std::move(mime), as_string(*bytes)};
}

// Stores the image and answers its object path, not a link; cloud_asset_url turns such a path into
// one. The user id is fetched first for each kind, though only a photo has it in its path, so
// without a user nothing else is checked or sent.
std::expected<Json, ApiError> cloud_upload_asset(App& app, std::string_view company, std::string_view kind,
                                                 const AssetImage& image) {
  auto user = cloud_user_id(app);
  if (!user) return std::unexpected(user.error());
  // The time in whole seconds makes a new name for a later upload. Two uploads of the same kind,
  // folder and extension within one second share a path, and x-upsert asks the storage to let the
  // second replace the first.
  const std::string stamp = std::to_string(now_secs());
  // The company id is written as the caller passed it (any UUID form).
  if (!parses_as_uuid(company)) return std::unexpected(storage_argument_error("bad company id"));
  auto ext = image_extension_for_mime(image.mime);
  if (!ext) return std::unexpected(storage_argument_error("use a PNG, JPEG or WebP image"));
  const std::string org(company);
  std::string path;
  if (kind == "logo") {
    path = org + "/logo/logo-" + stamp + "." + *ext;
  } else if (kind == "photo") {
    // The user id becomes a folder name here, so it must have the form of a UUID too.
    if (!parses_as_uuid(*user)) return std::unexpected(storage_argument_error("bad user id"));
    path = org + "/people/" + *user + "/photo-" + stamp + "." + *ext;
  } else if (kind == "letterhead_header" || kind == "letterhead_footer" || kind == "letterhead_page") {
    // Drops the 11 characters of "letterhead_": "letterhead_header" as a PNG at second 1700000000
    // is stored as "{company}/letterhead/header-1700000000.png".
    std::string part(kind.substr(std::string_view("letterhead_").size()));
    path = org + "/letterhead/" + part + "-" + stamp + "." + *ext;
  } else {
    return std::unexpected(storage_argument_error("asset kind must be logo, photo or a letterhead part"));
  }
  auto client = cloud_http_client();
  if (!client) return std::unexpected(client.error());
  // The callback takes its base URL from the config it is handed and captures path and image by
  // reference, so both must stay alive while the request is being sent.
  auto resp = send_storage_request_with(app, *client, "upload", [&](const CloudConfig& c) {
    HttpRequest r;
    r.method = "POST";
    r.url = c.url + "/storage/v1/object/org-assets/" + path;
    r.headers.emplace_back("content-type", image.mime);
    r.headers.emplace_back("x-upsert", "true");
    r.body = image.bytes;
    return r;
  });
  if (!resp) return std::unexpected(resp.error());
  if (!is_success(resp->status)) return std::unexpected(storage_error(resp->status, resp->body));
  return Json(path);
}

// Splits on "/" by hand and keeps empty pieces, so a doubled, leading or trailing slash shows up
// as an empty segment and is refused. "{uuid}/logo/logo-1.png" gives three segments; from 2 to 9
// are accepted, the company id included.
bool is_asset_path(std::string_view path) {
  std::vector<std::string_view> seg;
  std::size_t start = 0;
  for (;;) {
    auto at = path.find('/', start);
    seg.push_back(path.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (seg.size() < 2 || seg.size() > 9 || !parses_as_uuid(seg[0])) return false;
  // Starts at 1 because the UUID check has already covered the first segment.
  for (std::size_t i = 1; i < seg.size(); ++i) {
    std::string_view s = seg[i];
    // Refusing a leading dot rules out "." and ".." as well as hidden names, so a path cannot
    // climb out of its company folder.
    if (s.empty() || s.size() > 128 || s.front() == '.') return false;
    for (char c : s) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_';
      if (!ok) return false;
    }
  }
  return true;
}

// Asks the storage for a signed link to an asset. The path goes into the request URL as given, so
// is_asset_path belongs before this call.
std::expected<Json, ApiError> cloud_asset_url(App& app, std::string_view path) {
  CloudConfig config = cloud_config(app);
  auto client = cloud_http_client();
  if (!client) return std::unexpected(client.error());
  auto token = ensure_fresh_session(app);
  if (!token) return std::unexpected(token.error());
  // One request, no renewal after a 401: a signed URL is asked for again by
  // the interface when it needs one.
  HttpRequest req = cloud_request(config, "POST", "/storage/v1/object/sign/org-assets/" + std::string(path),
                                  Json{{"expiresIn", 3600}});
  with_bearer(req, *token);
  auto resp = client->send(req);
  if (!resp) return std::unexpected(network_error("signed url", resp.error().text));
  if (!is_success(resp->status)) return std::unexpected(storage_error(resp->status, resp->body));
  auto parsed = parse_json_strict(resp->body);
  if (!parsed) return std::unexpected(cloud_failure(ApiErrorCode::Internal, "cloud: sign json: " + parsed.error(), false));
  const Json* signed_value = nullptr;
  if (parsed->is_object()) {
    // Both spellings of the key are accepted, "signedURL" first. If that one is present but not a
    // string, the other is not tried and the call fails.
    if (auto it = parsed->find("signedURL"); it != parsed->end()) {
      signed_value = &*it;
    } else if (auto it2 = parsed->find("signedUrl"); it2 != parsed->end()) {
      signed_value = &*it2;
    }
  }
  if (signed_value == nullptr || !signed_value->is_string()) {
    return std::unexpected(cloud_failure(ApiErrorCode::Internal, "cloud: no signed URL returned", false));
  }
  // The storage answers a link relative to its API root, so the root is put in front. The same
  // config copy serves the request and the link, which keeps both on one host.
  return Json(config.url + "/storage/v1" + signed_value->get<std::string>());
}

// Names the blob by the hash of its decoded bytes, so the same content with the same extension,
// company and chip gets the same path each time. Checks run from data to extension to ids, and the
// first failure decides the message.
std::expected<BlobUpload, ApiError> prepare_blob_upload(std::string_view company, std::string_view chip,
                                                        std::string_view ext, std::string_view data) {
  auto bytes = base64_decode_strict(trim_unicode_ws(data));
  if (!bytes) return std::unexpected(storage_argument_error("file data is not valid base64"));
  if (bytes->empty()) return std::unexpected(storage_argument_error("empty upload body"));
  // Checked before hashing, so oversized data is not hashed. 10485760 bytes pass and 10485761 are
  // refused, with both numbers in the message.
  if (bytes->size() > kBlobMax) {
    return std::unexpected(storage_argument_error("file too large: " + std::to_string(bytes->size()) + " bytes (cap " +
                                                  std::to_string(kBlobMax) + ")"));
  }
  const std::string hash = assets::hash_bytes_hex(*bytes);
  // " PDF " becomes "pdf" before the check, while ".pdf" fails because of its dot.
  const std::string extension = lower_ascii(trim_unicode_ws(ext));
  if (!is_blob_extension(extension)) return std::unexpected(storage_argument_error("ext must be 1-8 letters or digits"));
  std::string blob_id = hash + "." + extension;
  auto path = blob_object_path(company, chip, blob_id);
  if (!path) return std::unexpected(path.error());
  return BlobUpload{std::move(*path), std::move(blob_id), as_string(*bytes)};
}

// Answers the blob id rather than the path, since blob_object_path can rebuild the path from it.
// The size counts decoded bytes.
std::expected<Json, ApiError> cloud_blob_upload(App& app, const BlobUpload& blob) {
  auto client = cloud_http_client();
  if (!client) return std::unexpected(client.error());
  if (auto put = upload_small_object(app, *client, "plugin-blobs", blob.path, blob.bytes); !put) {
    return std::unexpected(put.error());
  }
  return Json{{"blobId", blob.blob_id}, {"size", blob.bytes.size()}};
}

// The path says where to look and the blob id what to expect there, so the two must belong to the
// same blob. The reply is base64 because JSON strings cannot carry raw bytes.
std::expected<Json, ApiError> cloud_blob_download(App& app, std::string_view path, std::string_view blob_id) {
  auto client = cloud_http_client();
  if (!client) return std::unexpected(client.error());
  auto got = get_storage_object(app, *client, authenticated_object_url(cloud_config(app), "plugin-blobs", path));
  if (!got) return std::unexpected(got.error());
  if (!is_success(got->status)) return std::unexpected(storage_error(got->status, got->body));
  // The id names the content: bytes that do not hash to it are refused.
  const std::string_view hash = blob_id.substr(0, blob_id.find('.'));
  const auto* data = reinterpret_cast<const std::uint8_t*>(got->body.data());
  if (assets::hash_bytes_hex({data, got->body.size()}) != hash) return std::unexpected(refused_stored_file());
  return Json(base64_encode(data, got->body.size()));
}

// Ties the path to the hash the caller expects before anything is fetched. The result keeps the
// canonical path and hash from the path check, not the caller's spelling.
std::expected<FileRead, ApiError> check_file_read(std::string_view bucket, std::string_view company,
                                                  std::string_view path, std::string_view sha256) {
  std::optional<std::string> pattern;
  if (bucket == "plugin-files") pattern = "*";
  auto checked = check_company_file_path(company, pattern, path);
  if (!checked) return std::unexpected(checked.error());
  std::string_view given = trim_unicode_ws(sha256);
  // Comparing lengths first means an overlong argument is turned away without being copied.
  if (given.size() != checked->hash.size() || lower_ascii(given) != checked->hash) {
    return std::unexpected(storage_argument_error("file path does not match its hash"));
  }
  // The width starts out empty, so the original is fetched unless the caller sets a width
  // afterwards.
  return FileRead{std::string(bucket), std::move(checked->path), std::move(checked->hash), std::nullopt};
}

// Tries the resized rendition when a width is set, then the original. Only a refusal by status
// leads on to the original; a request that fails outright returns its error at once.
std::expected<std::vector<std::uint8_t>, ApiError> download_company_file(App& app, const FileRead& read) {
  const CloudConfig config = cloud_config(app);
  auto client = transfer_http_client();
  if (!client) return std::unexpected(client.error());
  if (read.width) {
    const std::string rendition = config.url + "/storage/v1/render/image/authenticated/" + read.bucket + "/" +
                                  read.path + "?width=" + std::to_string(*read.width) + "&resize=contain";
    auto got = get_storage_object(app, *client, rendition);
    if (!got) return std::unexpected(got.error());
    // Returned without a hash check: resizing changes the bytes, so they cannot match the hash of
    // the original.
    if (is_success(got->status)) return std::vector<std::uint8_t>(got->body.begin(), got->body.end());
    log_warn("cloud.files", "thumbnail render refused (" + std::to_string(got->status) + "); fetching the original");
  }
  auto got = get_storage_object(app, *client, authenticated_object_url(config, read.bucket, read.path));
  if (!got) return std::unexpected(got.error());
  if (!is_success(got->status)) return std::unexpected(storage_error(got->status, got->body));
  // Company files are named by SHA-256, unlike the blobs above, so the two checks cannot share a
  // hash function.
  if (sha256_hex(got->body) != read.hash) return std::unexpected(refused_stored_file());
  return std::vector<std::uint8_t>(got->body.begin(), got->body.end());
}

// Of 150 paths the first 100 are checked and the other 50 dropped without an error or a look at
// them. An empty list gives an empty list.
std::expected<std::vector<std::string>, ApiError> check_sweep_paths(std::string_view bucket, std::string_view company,
                                                                    const std::vector<std::string>& paths) {
  std::optional<std::string> pattern;
  if (bucket == "plugin-files") pattern = "*";
  std::vector<std::string> out;
  for (std::size_t i = 0; i < paths.size() && i < kSweepMax; ++i) {
    auto checked = check_company_file_path(company, pattern, paths[i]);
    if (!checked) return std::unexpected(checked.error());
    out.push_back(std::move(checked->path));
  }
  return out;
}

// Sends the paths on unchecked, so they must come from check_sweep_paths for the same bucket.
std::expected<Json, ApiError> sweep_company_files(App& app, std::string_view bucket,
                                                  const std::vector<std::string>& paths) {
  // Flow sweeps are small requests on the cloud client; plug-in sweeps use
  // the transfer client.
  auto client = bucket == "flow-files" ? cloud_http_client() : transfer_http_client();
  if (!client) return std::unexpected(client.error());
  auto removed = delete_storage_objects(app, *client, bucket, paths);
  if (!removed) return std::unexpected(removed.error());
  return Json(*removed);
}

}  // namespace tovel
