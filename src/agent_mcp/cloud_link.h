#pragma once
// What agent access needs of the cloud session, as a small interface the
// cloud client registers with App::manage<CloudLink>. Without one, nobody is
// signed in to the cloud.
//
// The cloud client, for its part, calls mcp_on_session_change (lifecycle.h)
// after every change of its session (after emitting cloudSessionChanged),
// and start_app_mcp from its cloud_session command when a user is signed in.
#include <expected>
#include <optional>
#include <string>

namespace tovel {

struct CloudUser {
  std::string id;
  std::optional<std::string> email;
};

struct CloudAnswer {
  long status = 0;
  std::string body;
};

class CloudLink {
 public:
  virtual ~CloudLink() = default;
  // The current cloud session's user, read under the session's lock.
  virtual std::optional<CloudUser> signed_in_user() = 0;
  // GET "{cloud}/auth/v1/{resource}" with the publishable key and the
  // session's access token (renewed first when due): the status and body of
  // any answer, or a text when no answer arrives or no session is at hand.
  virtual std::expected<CloudAnswer, std::string> fetch_user(const std::string& resource) = 0;
  // The cloud endpoint's base URL.
  virtual std::string base_url() = 0;
};

}  // namespace tovel
