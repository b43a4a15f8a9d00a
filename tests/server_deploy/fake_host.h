#pragma once
// The deployment tests' fixture around the loopback host.
#include "deploy_fixture.h"
#include "fake_ssh_host.h"

namespace tovel::testing_support {

// A fixture with a key, a running host and one saved target pointing at it;
// the health stub answers with the fake's running tag.
struct RemoteFixture : DeployFixture {
  FakeHost host{root};
  fs::path project = root / "proj";
  fs::path srvdata = root / "srvdata";
  std::string id;

  bool up() {
    if (!host.skip_reason.empty()) return false;
    health = [this](const TestRequest&) {
      std::string tag = host.live();
      if (tag.empty()) return TestHttpServer::reply(503, "down");
      return TestHttpServer::reply(200, Json{{"imageTag", tag}}.dump(), "application/json");
    };
    auto pub = call("server_deploy_create_key");
    EXPECT_TRUE(pub.ok) << pub.value;
    const std::string started = host.start(pub.value.get<std::string>());
    EXPECT_EQ(started, "");
    auto saved = call("server_deploy_save_target",
                      target_args("127.0.0.1", host.port, host.user, server.url(""), project.string()));
    EXPECT_TRUE(saved.ok) << saved.value;
    id = saved.value.back()["id"].get<std::string>();
    return true;
  }

  // A managed project running `tag` with `prev` to go back to.
  void managed(const std::string& tag, const std::string& prev) {
    fs::create_directories(srvdata);
    write_text(project / "compose.yaml", "services: {}\n");
    write_text(project / ".env", "TOVEL_SERVER_TAG=" + tag + "\nTOVEL_SERVER_PREV_TAG=" + prev +
                                     "\nTOVEL_SERVER_DATA=" + srvdata.string() + "\nTOVEL_SERVER_PORT=8787\n");
    write_text(host.state / "images", prev + "\n" + tag + "\n");
    write_text(host.state / "live", tag);
  }

  std::string env_line(const std::string& key) {
    std::istringstream in(read_text(project / ".env"));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    return "<missing>";
  }
};

}  // namespace tovel::testing_support
