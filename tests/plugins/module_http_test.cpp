// The modules' outbound HTTP: the host check, and a real request to a
// server on 127.0.0.1 made by a chip.
#include "fixtures.h"
#include "plugins/module_http.h"
#include "raw_http_server.h"
#include "tovel/plugins/engine.h"

// Covers outbound HTTP at two levels. The table calls the host check directly with URLs and
// patterns. The fixture then runs a chip through the engine with the real request function plugged
// in, so a capability in the manifest decides which hosts the chip reaches. Refusals have to come
// back as the error text of the plug-in call.
TEST(ModuleHttp, HostPatterns) {
  struct Case {
    const char* url;
    std::vector<std::string> patterns;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8080/x", {"127.0.0.1"}, true},
      {"https://API.example.com/v1", {"api.example.com"}, true},
      {"https://a.b.example.com/", {"*.example.com"}, true},
      {"https://example.com/", {"*.example.com"}, false},
      {"https://evil-example.com/", {"*.example.com"}, false},
      {"http://anything.test/", {"*"}, true},
      {"http://127.0.0.1:9/", {"127.0.0.1:8080"}, false},
      {"http://127.0.0.1:8080/", {"127.0.0.1:8080"}, true},
      {"http://127.0.0.1@evil.test/", {"127.0.0.1"}, false},
      {"http://evil.test/?next=127.0.0.1", {"127.0.0.1"}, false},
      {"ftp://127.0.0.1/", {"*"}, false},
      {"http://[::1]:80/", {"::1"}, true},
      {"http://localhost/", {}, false},
  };
  // A pattern without a port accepts any port, and one with a port demands it. "*.example.com"
  // needs a label in front of the dot, so neither the bare domain nor "evil-example.com" fits.
  // Text before "@" or in the query is not the host, and "*" still does not admit ftp.
  for (const auto& c : cases) EXPECT_EQ(tovel::host_allowed(c.url, c.patterns), c.ok) << c.url;
}

namespace {

// Fills the host services the engine asks for with empty, successful answers. The calls below use
// HTTP alone, which reaches the engine through a separate facility.
class NoHost final : public tovel::plugins::HostServices {
 public:
  std::expected<std::string, std::string> store_read(std::string_view) override { return ""; }
  std::expected<std::string, std::string> llm_generate(std::string_view) override { return ""; }
  void emit(std::string_view, const tovel::Json&) override {}
  std::expected<void, std::string> notify(std::string_view, const tovel::Json&) override { return {}; }
  std::vector<std::pair<std::string, std::string>> roots(std::string_view) override { return {}; }
  std::expected<tovel::Json, std::string> bus_request(std::string_view, std::string_view, std::string_view,
                                                      const tovel::Json&) override {
    return tovel::Json();
  }
  void bus_publish(std::string_view, const tovel::caps::BusMessage&) override {}
};

}  // namespace

class ModuleHttpCall : public TempDataDir {};

TEST_F(ModuleHttpCall, AChipReachesAnAllowedLoopbackServer) {
  OneShotServer server;
  tovel::Json m = chip_manifest("web");
  // The capability supplies the allowed host. It names no port, so the port the system picked for
  // the server is accepted too.
  m["wasm"] = {{"exports", {"http"}}, {"capabilities", {"http:127.0.0.1"}}};
  fs::path folder = write_chip(path("plugins/web/1.0.0"), m);
  tovel::plugins::InstalledPlugin p{tovel::plugins::load_plugin_dir(folder, "web"), "web", "1.0.0", folder, false, false};
  tovel::plugins::PluginEngine engine(std::make_shared<NoHost>(), path("plugins-data"));
  // The request function is handed in from outside, so this is the line that puts real network
  // access behind the chip's http_request.
  engine.set_http_facility(&tovel::module_http_request);

  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/hook";
  auto r = engine.call(p, "http", tovel::Json{{"method", "POST"}, {"url", url}, {"body", "ping"}}.dump());
  ASSERT_TRUE(r) << tovel::plugins::to_text(r.error());
  auto reply = tovel::Json::parse(*r);
  EXPECT_EQ(reply["status"], 201);
  EXPECT_EQ(reply["body"], "hello chip");
  // The reply carries header names in lower case, which spares a chip from trying several
  // spellings.
  EXPECT_EQ(reply["headers"]["content-type"], "text/plain");
  EXPECT_EQ(server.request().rfind("POST /hook HTTP/1.1", 0), 0u) << server.request();

  // A header that would break the request's lines never leaves the host.
  tovel::testing_support::RawHttpServer raw;
  // Sent as written, this value would end the X-A line and add a second header, X-B. The host of
  // raw.url() is not what fails here: the error names the header.
  auto broken = engine.call(p, "http", tovel::Json{{"url", raw.url()}, {"headers", {{"X-A", "1\r\nX-B: 2"}}}}.dump());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(tovel::plugins::to_text(broken.error()).starts_with("plugin call failed: http_request: header X-A "))
      << tovel::plugins::to_text(broken.error());
  // No connection was counted, so the refusal came before the network was touched and not after a
  // half-sent request.
  EXPECT_EQ(raw.connections(), 0);

  auto refused = engine.call(p, "http", tovel::Json{{"url", "http://localhost:" + std::to_string(server.port())}}.dump());
  ASSERT_FALSE(refused);
  EXPECT_EQ(tovel::plugins::to_text(refused.error()),
            "plugin call failed: http_request: host of http://localhost:" + std::to_string(server.port()) +
                " is not allowed for this plugin");
}
