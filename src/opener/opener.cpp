/*
 * Turns a caller's text into a URI and passes it to the application's Opener. open_with_os takes
 * links as well as paths and only rewrites paths, without asking whether they exist. reveal_path
 * takes paths alone and resolves them on disk first, so a missing item fails before the file
 * manager is asked. Failures come back as Internal errors.
 */
#include "opener.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "app.h"

namespace tovel {

namespace fs = std::filesystem;

bool looks_like_url(std::string_view t) {
  auto colon = t.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  // "mailto:x" passes, while "/tmp/a:b" already fails at its first character.
  if (!std::isalpha(static_cast<unsigned char>(t[0]))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = t[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string file_uri(const fs::path& absolute) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Taken as unsigned so that bytes from 0x80 up give valid indexes into kHex. A space, 0x20,
  // becomes "%20", and "é" in UTF-8 becomes "%C3%A9".
  for (unsigned char c : absolute.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

std::shared_ptr<Opener> opener_of(App& app) {
  if (auto o = app.get<Opener>()) return o;
  // Built once, on the first call that finds no registered Opener, then shared.
  static auto fallback = make_system_opener();
  return fallback;
}

}  // namespace

std::expected<void, ApiError> open_with_os(App& app, std::string_view path) {
  std::string target;
  if (looks_like_url(path)) {
    target = std::string(path);
  } else {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(std::string(path)), ec);
    if (ec) return std::unexpected(command_error(ApiErrorCode::Internal, ec.message()));
    // "." and ".." are folded by text alone, so symbolic links stay as written.
    target = file_uri(p.lexically_normal());
  }
  if (auto r = opener_of(app)->open_uri(target); !r) {
    return std::unexpected(command_error(ApiErrorCode::Internal, r.error()));
  }
  return {};
}

std::expected<void, ApiError> reveal_path(App& app, std::string_view path) {
  // realpath stops at the first NUL and would resolve a shorter path than the one given.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(
        command_error(ApiErrorCode::Internal, "nul byte found in provided data at position: " +
                                                  std::to_string(path.find('\0'))));
  }
  std::string p(path);
  char resolved[PATH_MAX];
  if (::realpath(p.c_str(), resolved) == nullptr) {
    // Saved at once, since building the message may change errno.
    int e = errno;
    return std::unexpected(command_error(ApiErrorCode::Internal, std::string(std::strerror(e)) + " (os error " +
                                                                     std::to_string(e) + ")"));
  }
  if (auto r = opener_of(app)->show_item(file_uri(resolved)); !r) {
    return std::unexpected(command_error(ApiErrorCode::Internal, r.error()));
  }
  return {};
}

}  // namespace tovel
