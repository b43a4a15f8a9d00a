/*
 * Turns filter lists from JSON into typed values and forwards panel requests to the DialogHost
 * registered with the app. The host reports plain strings as errors; they are wrapped here as
 * Internal command errors. An empty selection is a cancelled panel, not a failure, and the single
 * pickers turn it into nullopt.
 */
#include "dialogs.h"

#include "app.h"

namespace tovel {

std::expected<DialogFilter, std::string> dialog_filter_from_json(const Json& v) {
  // Accepts exactly two elements, such as ["Images", ["png", "jpg"]]; a missing or a third element
  // is an error, and so is any extension that is not a string.
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a tuple of size 2"));
  if (v.size() != 2) return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected a tuple of size 2");
  auto label = read_string(v[0]);
  if (!label) return std::unexpected(label.error());
  if (!v[1].is_array()) return std::unexpected(invalid_type(v[1], "a sequence"));
  DialogFilter f{*label, {}};
  for (const auto& e : v[1]) {
    auto ext = read_string(e);
    if (!ext) return std::unexpected(ext.error());
    f.extensions.push_back(*ext);
  }
  return f;
}

// The first bad filter rejects the whole list, so a panel never opens with part of its filters. An
// empty array is valid.
std::expected<std::vector<DialogFilter>, std::string> dialog_filters_from_json(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<DialogFilter> out;
  for (const auto& e : v) {
    auto f = dialog_filter_from_json(e);
    if (!f) return std::unexpected(f.error());
    out.push_back(std::move(*f));
  }
  return out;
}

namespace {

// Shared by the three open panels. The host is looked up on each call, so a program running
// without one gets an error instead of a panel.
std::expected<std::vector<std::string>, ApiError> pick(App& app, DialogHost::Kind kind,
                                                       const std::vector<DialogFilter>& filters) {
  auto host = app.get<DialogHost>();
  if (!host) return std::unexpected(command_error(ApiErrorCode::Internal, "file dialogs need the desktop window"));
  auto r = host->pick(kind, filters);
  if (!r) return std::unexpected(command_error(ApiErrorCode::Internal, r.error()));
  return std::move(*r);
}

}  // namespace

std::expected<std::optional<std::string>, ApiError> dialog_pick_file(App& app, const std::vector<DialogFilter>& filters) {
  auto r = pick(app, DialogHost::Kind::OneFile, filters);
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::optional<std::string>{};
  return std::optional<std::string>(r->front());
}

std::expected<std::optional<std::string>, ApiError> dialog_pick_folder(App& app) {
  // A folder panel has no file types to narrow, hence the empty filter list.
  auto r = pick(app, DialogHost::Kind::Folder, {});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::optional<std::string>{};
  return std::optional<std::string>(r->front());
}

std::expected<std::vector<std::string>, ApiError> dialog_pick_files(App& app, const std::vector<DialogFilter>& filters) {
  return pick(app, DialogHost::Kind::Files, filters);
}

// Does not go through pick, because the host's save answers with an optional path and not a list.
// A host that keeps the default save ends up here as an Internal error.
std::expected<std::optional<std::string>, ApiError> dialog_save_file(App& app, const std::string& name,
                                                                     const std::optional<std::string>& folder) {
  auto host = app.get<DialogHost>();
  if (!host) return std::unexpected(command_error(ApiErrorCode::Internal, "file dialogs need the desktop window"));
  auto r = host->save(name, folder);
  if (!r) return std::unexpected(command_error(ApiErrorCode::Internal, r.error()));
  return std::move(*r);
}

}  // namespace tovel
