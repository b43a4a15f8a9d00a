#include "cloud/agent_link.h"

#include <memory>

#include "agent_mcp/cloud_link.h"
#include "agent_mcp/lifecycle.h"
#include "cloud/account.h"
#include "cloud/config.h"
#include "cloud/session.h"
#include "handler.h"

namespace tovel {

namespace {

class SessionCloudLink final : public CloudLink {
 public:
  explicit SessionCloudLink(App& app) : app_(app) {}

  std::optional<CloudUser> signed_in_user() override {
    auto user = cloud_signed_in_user(app_);
    if (!user) return std::nullopt;
    return CloudUser{user->first, user->second};
  }

  std::expected<CloudAnswer, std::string> fetch_user(const std::string& resource) override {
    // Renews first when due, and once more after a 401; a refused renewal
    // signs out, which the session hook reports to agent access.
    auto reply = cloud_auth_request(app_, "GET", resource);
    if (!reply) return std::unexpected(reply.error().message);
    return CloudAnswer{reply->status, reply->body};
  }

  std::string base_url() override { return cloud_config(app_).url; }

 private:
  App& app_;
};

}  // namespace

void install_cloud_services(App& app) {
  app.manage<CloudLink>(std::make_shared<SessionCloudLink>(app));
  set_cloud_agent_hooks(app, CloudAgentHooks{[](App& a) { mcp_on_session_change(a); },
                                             [](App& a) { start_app_mcp(a); }});
}

}  // namespace tovel
