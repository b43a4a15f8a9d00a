// Notifications, installs from the team server and the cloud bucket, and
// side-loads, against servers on 127.0.0.1.
#include <future>

#include "chip_fixture.h"
#include "chips/chips.h"
#include "chips/minisign.h"
#include "tovel/plugins/digest.h"
#include "tovel/plugins/package.h"

using namespace chip_tests;
using tovel::Json;
using tovel::testing_support::TestHttpServer;
using tovel::testing_support::TestRequest;
using tovel::testing_support::TestResponse;
namespace chips = tovel::chips;

namespace {

// A header that is absent and one sent empty both give "". Tests that must tell "no header" from
// "no request" start their variable at "unset", which only a request can overwrite.
std::string header_of(const TestRequest& r, const char* name) {
  auto it = r.find(name);
  return it == r.end() ? "" : std::string(it->value());
}

}  // namespace

// ---- signatures ----

TEST_F(TempDataDir, ChipSignaturesAcceptOnlyThePrehashedFormOfTheTrustedKey) {
  // Each key gets its own directory, because TestKey writes fixed names (k.pub, k.key, data,
  // data.sig) and a second key in the same place would collide with the first.
  TestKey mine(path("k1")), other(path("k2"));
  const std::string data = "package bytes";
  const std::string good = mine.sign(data);
  // sign() wraps the whole signature file in Base64, so it is decoded before the edit and encoded
  // again in the table. The replacement has the same nine characters in length, so just the
  // trusted comment differs. Minisign's second signature covers that comment, which is why the
  // change must be refused although the package bytes still match.
  std::string tampered_comment = *tovel::plugins::decode_base64_text(good);
  tampered_comment.replace(tampered_comment.find("chip test"), 9, "chip TEST");
  struct Case {
    const char* name;
    std::string key, sig, data;
    std::optional<std::string> error;  // prefix of the failure text
  } cases[] = {
      {"good", mine.pubkey_base64(), good, data, std::nullopt},
      {"other key", mine.pubkey_base64(), other.sign(data), data, "chip signature does not match"},
      {"legacy form", mine.pubkey_base64(), mine.sign(data, true), data, "chip signature does not match"},
      {"changed bytes", mine.pubkey_base64(), good, data + "!", "chip signature does not match"},
      {"changed trusted comment", mine.pubkey_base64(), tovel::base64_encode(tampered_comment), data,
       "chip signature does not match"},
      {"not base64", mine.pubkey_base64(), "%%%", data, "chip signature is unreadable: "},
      {"not a signature file", mine.pubkey_base64(), tovel::base64_encode("hello"), data,
       "chip signature is unreadable: "},
      {"bad key", tovel::base64_encode("untrusted comment: x\nAAAA\n"), good, data, "chip signing key is invalid: "},
  };
  // The failure text is compared by its start, since the unreadable and invalid cases end in a
  // detail that the table does not fix. The ASSERT matters: r.error() may not be read from a
  // result that holds success, so a wrongly accepted case has to end the test there.
  for (const auto& c : cases) {
    auto r = chips::verify_chip_signature(c.key, c.sig, c.data);
    if (!c.error) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().text.starts_with(*c.error)) << c.name << ": " << r.error().text;
    }
  }
}

// Takes the same two steps as a key in the settings needs, Base64 to text and text to key, so a
// mistyped built-in key shows here and not at a user's first cloud install.
TEST(ChipSignatures, BuiltInKeyReads) {
  auto text = tovel::plugins::decode_base64_text(chips::default_install_settings().signing_pubkey);
  ASSERT_TRUE(text);
  EXPECT_TRUE(chips::parse_minisign_key(*text));
}

// ---- notifications ----

class Notify : public ChipApp {
 protected:
  // The base SetUp comes first because it creates app_, which the reload at the end uses. The
  // plug-in is laid out as an installed one: a directory per version, and a "current" file that
  // names the version in use. Its manifest declares the scope "self" and no other, which the
  // refusals in the test depend on.
  void SetUp() override {
    ChipApp::SetUp();
    write_file(path("plugins/notes/1.0.0/manifest.json"),
               web_manifest("notes", "1.0.0", {{"notify", {{"scopes", {"self"}}}}}).dump());
    write_file(path("plugins/notes/1.0.0/ui.js"), "export {};\n");
    write_file(path("plugins/notes/current"), R"({"version":"1.0.0"})");
    // The app was opened before these files were written, so the registry has to read the
    // directory again before it can answer for "notes".
    tovel::plugin_registry(*app_->app)->reload();
  }
};

// Goes through the checks in the order the command makes them: declared scope, installed plug-in,
// session, and then the server's own answer. The handler keeps each body, so that the test can
// also show which calls never got that far.
TEST_F(Notify, ScopeIsCheckedAgainstTheManifestBeforeTheServer) {
  std::mutex mu;
  std::vector<Json> bodies;
  int status = 201;
  TestHttpServer server([&](const TestRequest& r) {
    std::lock_guard l(mu);
    bodies.push_back(Json::parse(r.body()));
    EXPECT_EQ(header_of(r, "Authorization"), "Bearer team-token-1234");
    return TestHttpServer::reply(status, status == 201 ? "" : "nope");
  });
  // The whole error object is compared, so a change of code, message or retryable flag is noticed.
  // The argument is the scope that the recipient needs, not the recipient itself.
  auto denied = [](const std::string& scope) {
    return Json{{"code", "permissionDenied"}, {"message", "plugin 'notes' did not declare notify:" + scope},
                {"retryable", false}};
  };
  // Before signing in: the scope check still comes first.
  EXPECT_EQ(call("caps_notify_send", {{"pluginId", "notes"}, {"req", {{"to", "@team"}}}}).value, denied("team"));
  // "@ME" is not taken for "@me": the match is case-sensitive, so this counts as a named recipient
  // and needs "targeted", which the manifest lacks.
  EXPECT_EQ(call("caps_notify_send", {{"pluginId", "notes"}, {"req", {{"to", "@ME"}}}}).value, denied("targeted"));
  EXPECT_EQ(call("caps_notify_send", {{"pluginId", "ghost"}, {"req", Json::object()}}).value["message"],
            "plugin 'ghost' is not installed / not compatible");
  // Blanks around "@me" are ignored, so this one needs just "self" and passes the scope check.
  // What stops it is the missing session, and that error is marked retryable, unlike a scope
  // refusal.
  auto unsigned_in = call("caps_notify_send", {{"pluginId", "notes"}, {"req", {{"to", " @me "}}}});
  EXPECT_EQ(unsigned_in.value["code"], "invalidState");
  EXPECT_EQ(unsigned_in.value["retryable"], true);

  sign_in(server.url());
  auto sent = call("caps_notify_send", {{"pluginId", "notes"}, {"req", {{"to", "@me"}, {"pluginId", "spoof"}, {"title", "t"}}}});
  EXPECT_TRUE(sent.ok) << sent.value.dump();
  {
    std::lock_guard l(mu);
    // One body in all: the four calls before the sign-in sent nothing to the server.
    ASSERT_EQ(bodies.size(), 1u);
    // The caller's "pluginId":"spoof" has been replaced by the id given to the command, so a
    // plug-in cannot send under another's name through its request body.
    EXPECT_EQ(bodies[0], (Json{{"to", "@me"}, {"pluginId", "notes"}, {"title", "t"}}));
  }
  status = 403;
  // A request without "to" gets past a manifest that declares only "self", and the server's 403
  // comes back as a retryable internal error with the reply body at its end.
  EXPECT_EQ(call("caps_notify_send", {{"pluginId", "notes"}, {"req", Json::object()}}).value,
            (Json{{"code", "internal"}, {"message", "notify send failed (403 Forbidden): nope"}, {"retryable", true}}));
  // The server would still answer 403 here, so this different message shows that a request that is
  // not an object is stopped before it is sent.
  EXPECT_EQ(call("caps_notify_send", {{"pluginId", "notes"}, {"req", "text"}}).value["message"],
            "notify request must be a JSON object");
}

// ---- install ----

class Install : public ChipApp {
 protected:
  // Calls the install function directly and not through the command, because the tests need their
  // own size cap, signing key and stall limit. An error here means that no task was started;
  // faults found later arrive in the task's final record, read with wait_final().
  std::expected<tovel::TaskProgress, tovel::ApiError> install(const chips::InstallRequest& r) {
    return chips::start_plugin_install(*app_->app, r, settings);
  }
  // Leaves download_path and signature unset, which makes this a team server install. The package
  // is then checked against the sha256 alone, so tests that expect success must pass the hash of
  // the bytes that the server really sends.
  chips::InstallRequest from_server(const std::string& url, const std::string& version, const std::string& sha) {
    chips::InstallRequest r;
    r.id = "notes";
    r.version = version;
    r.sha256 = sha;
    r.server_url = url;
    r.token = "team-token-1234";
    return r;
  }
  // Leaves server_url and token unset, which makes this a cloud install. The path has to be the id
  // and version joined as "notes/1.4.0.chip"; a test that changes one of these fields without the
  // others is refused before any download.
  chips::InstallRequest from_cloud(const std::string& sig, const std::string& sha) {
    chips::InstallRequest r;
    r.id = "notes";
    r.version = "1.4.0";
    r.sha256 = sha;
    r.download_path = "notes/1.4.0.chip";
    r.signature = sig;
    return r;
  }
  // A fresh copy for each test, since gtest builds a new fixture object every time. Within one
  // test a change stays in force for all later installs.
  chips::InstallSettings settings = chips::default_install_settings();
};

TEST_F(Install, FromTheTeamServerWithProgressAndOneInstallPerVersion) {
  const std::string pkg = web_package("notes", "1.4.0");
  std::promise<void> release;
  // Shared, because the handler waits on it again for the second install of 1.4.0 at the end of
  // the test. By then it is ready and the wait returns at once.
  std::shared_future<void> released = release.get_future().share();
  TestHttpServer server([&](const TestRequest& r) {
    EXPECT_EQ(header_of(r, "Authorization"), "Bearer team-token-1234");
    if (r.target() == "/v1/plugins/notes/download/1.4.0") {
      // Holds the first download so that its install is surely still running when the second is
      // tried. The limit of ten seconds keeps an early ASSERT return from leaving the handler
      // blocked for good. The 1.5.0 request must be answered meanwhile, so the server has to serve
      // requests side by side.
      released.wait_for(std::chrono::seconds(10));
      return TestHttpServer::reply(200, pkg, "application/octet-stream");
    }
    return TestHttpServer::reply(404, "no such chip");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto first = install(from_server(base, "1.4.0", tovel::sha256_hex(pkg)));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, tovel::TaskState::Running);
  EXPECT_EQ(first->label, "Installing notes\xE2\x80\xA6");
  EXPECT_EQ(first->id.size(), 36u);

  auto busy = install(from_server(base, "1.4.0", tovel::sha256_hex(pkg)));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), (tovel::ApiError{tovel::ApiErrorCode::Busy, "notes@1.4.0 is already installing", true}));
  // The hash is that of the 1.4.0 package, which does no harm: this download ends in a 404 before
  // there are bytes to compare.
  auto other_version = install(from_server(base, "1.5.0", tovel::sha256_hex(pkg)));
  ASSERT_TRUE(other_version) << "another version is another install";
  Json missing = wait_final(other_version->id);
  EXPECT_EQ(missing["state"], "failed");
  EXPECT_TRUE(missing["error"].get<std::string>().starts_with("downloading " + base + "/v1/plugins/notes/download/1.5.0: "))
      << missing;

  release.set_value();
  Json done = wait_final(first->id);
  // Compared as a whole, so the record of a finished install must not carry further keys, such as
  // an error.
  EXPECT_EQ(done, (Json{{"id", first->id}, {"kind", "pluginInstall"}, {"label", "Installed notes 1.4.0"},
                        {"fraction", 1.0}, {"state", "done"}}));
  // pluginsChanged comes before the final record.
  auto evs = events();
  // Both positions start at evs.size(), meaning not found. The first pluginsChanged and the last
  // "done" are kept; with these at 3 and 5 the check is 3 < 5. If pluginsChanged never came, its
  // position stays at the end and the check fails.
  std::size_t changed = evs.size(), final_at = evs.size();
  for (std::size_t i = 0; i < evs.size(); ++i) {
    if (evs[i].second["type"] == "pluginsChanged" && changed == evs.size()) changed = i;
    if (evs[i].second["type"] == "taskProgress" && evs[i].second["task"]["state"] == "done") final_at = i;
  }
  EXPECT_LT(changed, final_at);
  EXPECT_EQ(status_of("notes")["status"], "ok");
  // The busy mark has to be gone by the time the final record can be seen, or this call would be
  // refused. It also shows that a version already on disk can be installed over itself.
  auto again = install(from_server(base, "1.4.0", tovel::sha256_hex(pkg)));
  ASSERT_TRUE(again) << "the key is free again";
  EXPECT_EQ(wait_final(again->id)["state"], "done");
}

// Each case gets as far as a running task and then fails, so the reason is read from the final
// record. The second server stands for a foreign origin that a redirect leads to.
TEST_F(Install, RefusalsLeaveNothingInstalled) {
  const std::string pkg = web_package("notes", "1.4.0");
  // Counted by the server's handler and read by the test, hence atomic. The header variable starts
  // at "unset", so the later comparison with "" holds only if a request came and had no
  // Authorization.
  std::atomic<int> to_other{0};
  std::string other_auth = "unset";
  TestHttpServer other([&](const TestRequest& r) {
    ++to_other;
    other_auth = header_of(r, "Authorization");
    return TestHttpServer::reply(200, pkg, "application/octet-stream");
  });
  TestHttpServer server([&](const TestRequest& r) {
    if (r.target().starts_with("/v1/plugins/notes/download/9.0.0")) {
      // "localhost" is another origin than "127.0.0.1".
      TestResponse res = TestHttpServer::reply(302, "");
      res.set("Location", "http://localhost:" + std::to_string(other.port()) + "/pkg");
      return res;
    }
    return TestHttpServer::reply(200, pkg, "application/octet-stream");
  });
  const std::string base = server.url("").substr(0, server.url("").size());
  // Each case carries its own size cap. The caps are copied when the table is built, before the
  // loop below starts to change the settings, so the three ordinary cases keep the default.
  struct Case {
    const char* name;
    chips::InstallRequest req;
    std::size_t cap;
    std::string error_prefix;
  } cases[] = {
      {"wrong sha256", from_server(server.url(""), "1.4.0", std::string(64, '0')), settings.max_package_bytes,
       "sha256 mismatch: expected " + std::string(64, '0') + ", got " + tovel::sha256_hex(pkg)},
      {"empty sha256", from_server(server.url(""), "1.4.0", ""), settings.max_package_bytes, "sha256 mismatch: expected , got "},
      {"too large", from_server(server.url(""), "1.4.0", tovel::sha256_hex(pkg)), 100, "downloading "},
      {"redirect elsewhere", from_server(server.url(""), "9.0.0", tovel::sha256_hex(pkg)), settings.max_package_bytes,
       "package invalid: manifest version"},
  };
  // The cap is set on every pass because it stays in the fixture: without that, the 100 bytes of
  // "too large" would also stop "redirect elsewhere". An empty sha256 is treated as a mismatch and
  // does not switch the check off.
  for (auto& c : cases) {
    settings.max_package_bytes = c.cap;
    auto t = install(c.req);
    ASSERT_TRUE(t) << c.name;
    Json final = wait_final(t->id);
    EXPECT_EQ(final["state"], "failed") << c.name;
    // For the redirect, the text shows how far the install got. The bytes came from the other
    // server and their hash was right, but the manifest inside says 1.4.0 while 9.0.0 was asked
    // for.
    EXPECT_TRUE(final["error"].get<std::string>().starts_with(c.error_prefix)) << c.name << ": " << final;
    EXPECT_EQ(final["label"], "Install failed: " + final["error"].get<std::string>());
    // A failed record has no fraction key at all, so a reader of these records must not count on
    // finding one.
    EXPECT_FALSE(final.contains("fraction"));
    EXPECT_FALSE(fs::exists(path("plugins/notes/1.4.0"))) << c.name;
  }
  EXPECT_EQ(to_other.load(), 1) << "the redirect was followed";
  EXPECT_EQ(other_auth, "") << "without the bearer token";
  EXPECT_TRUE(status_of("notes").is_null());
}

// No server runs here. Each fault must be found from the request alone and returned as an error,
// before a task exists.
TEST_F(Install, ArgumentsAreRefusedBeforeAnyTask) {
  TestKey key(path("k"));
  chips::InstallRequest no_source;
  no_source.id = "notes";
  no_source.version = "1.4.0";
  // A signature of blanks counts as none. The sha256 "x" is no hash either, but that is not what
  // these cases are refused for.
  auto blank_sig = from_cloud("  ", "x");
  auto wrong_path = from_cloud("sig", "x");
  wrong_path.download_path = "notes/1.4.0.zip";
  // The path still says "notes", so it does not fit the id "a/b" either. The expected message is
  // about the id, which means that the id is checked before the path.
  auto bad_id = from_cloud("sig", "x");
  bad_id.id = "a/b";
  const std::pair<chips::InstallRequest, std::string> cases[] = {
      {no_source, "install_plugin needs a studio server session or a cloud download path"},
      {blank_sig, "a cloud chip must carry its signature"},
      {wrong_path, "cloud chip path must be notes/1.4.0.chip"},
      {bad_id, "invalid plugin id 'a/b'"},
  };
  for (const auto& [req, message] : cases) {
    auto r = install(req);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().code, tovel::ApiErrorCode::InvalidArgument);
    EXPECT_EQ(r.error().message, message);
  }
  // Not even a first progress record was sent for the four refused requests.
  EXPECT_TRUE(events().empty());
  // Through the command: a missing required key is the dispatcher's.
  EXPECT_EQ(call("install_plugin", {{"id", "notes"}, {"version", "1.4.0"}}).value,
            Json("command install_plugin missing required key sha256"));
  // All required keys are there, but nobody is signed in and no download path is given, so the
  // command ends in the same refusal as no_source above.
  auto via_command = call("install_plugin", {{"id", "notes"}, {"version", "1.4.0"}, {"sha256", "x"}});
  EXPECT_EQ(via_command.value["code"], "invalidArgument");
}

// The hash matches in every case, so the signature alone decides between refusal and install.
TEST_F(Install, CloudChipsMustCarryTheTrustedSignature) {
  TestKey trusted(path("trusted")), stranger(path("stranger"));
  const std::string pkg = web_package("notes", "1.4.0");
  std::string seen_auth = "unset";
  TestHttpServer bucket([&](const TestRequest& r) {
    seen_auth = header_of(r, "Authorization");
    if (r.target() == "/storage/v1/object/public/chips/notes/1.4.0.chip") {
      return TestHttpServer::reply(200, pkg, "application/octet-stream");
    }
    return TestHttpServer::reply(404, "");
  });
  // The package comes from the cloud the settings name, like every cloud call.
  {
    // The lock is held because the app reads these settings from other threads too. The URL is
    // given a slash at its end on purpose: the handler matches the target exactly, so a doubled
    // slash would end in its 404.
    std::lock_guard lock(app_->app->core().settings_mu);
    app_->app->core().settings.value.cloudUrl = bucket.url("") + "/";
    app_->app->core().settings.value.cloudPublishableKey = "sb_publishable_loopback_test_key_000000000000";
  }
  // Must be set before the first install. With the built-in key, even the good signature below
  // would be refused, since the test holds no matching secret key.
  settings.signing_pubkey = trusted.pubkey_base64();
  const std::string sha = tovel::sha256_hex(pkg);
  const std::pair<std::string, const char*> refused[] = {
      {stranger.sign(pkg), "another key"},
      {trusted.sign(pkg, true), "the legacy form"},
  };
  // Both rounds install the same id and version, so a failed install must free its busy mark as a
  // finished one does. The check covers all of plugins/notes, so not even an empty version
  // directory may stay behind.
  for (const auto& [sig, name] : refused) {
    auto t = install(from_cloud(sig, sha));
    ASSERT_TRUE(t) << name;
    Json final = wait_final(t->id);
    EXPECT_EQ(final["error"], "chip signature does not match \xE2\x80\x94 refusing to install") << name;
    EXPECT_FALSE(fs::exists(path("plugins/notes"))) << name;
  }
  auto t = install(from_cloud(trusted.sign(pkg), sha));
  ASSERT_TRUE(t);
  EXPECT_EQ(wait_final(t->id)["state"], "done");
  // The bucket was asked, since "unset" is gone, and it got no Authorization header.
  EXPECT_EQ(seen_auth, "");
  EXPECT_EQ(status_of("notes")["status"], "ok");
}

TEST_F(Install, ATeamServerPackageMayTakeLongButNotStall) {
  const std::string pkg = web_package("notes", "1.4.0");
  TestHttpServer server([&](const TestRequest& r) {
    if (r.target().ends_with("/missing")) {
      return TestHttpServer::reply(404, "<html>" + std::string(4096, ' ') + "no such chip</html>", "text/html");
    }
    auto res = TestHttpServer::reply(200, pkg, "application/octet-stream");
    // 1.4.0 comes in ten pieces 300 ms apart, three seconds in all: longer
    // than the stall limit, but never a second without bytes. 1.5.0 sends
    // its head and then nothing.
    res.set(TestHttpServer::kTrickleHeader, r.target().ends_with("/1.4.0") ? "10/300" : "1/60000");
    return res;
  });
  // The limit is on the time without bytes and not on the whole download. Ten pieces 300 ms apart
  // take about 3 s, yet no gap reaches 1 s, so 1.4.0 must succeed under it.
  settings.stall_timeout_secs = 1;
  const std::string sha = tovel::sha256_hex(pkg);
  // Gives null when the install is refused outright, so the checks on the result fail with a
  // message and the test does not read through an empty result.
  auto final_of = [&](const chips::InstallRequest& req) {
    auto t = install(req);
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    return t ? wait_final(t->id) : Json(nullptr);
  };

  EXPECT_EQ(final_of(from_server(server.url(""), "1.4.0", sha))["state"], "done");
  EXPECT_EQ(status_of("notes")["status"], "ok");

  // The server would wait 60 s before going on and wait_final() gives up after ten, so only the
  // stall limit can bring a final record in time.
  Json stalled = final_of(from_server(server.url(""), "1.5.0", sha));
  EXPECT_EQ(stalled["state"], "failed");
  EXPECT_TRUE(stalled["error"].get<std::string>().starts_with("downloading " + server.url("") +
                                                              "/v1/plugins/notes/download/1.5.0: "))
      << stalled;

  // A refusal whose page is longer than the package cap is its status.
  settings.max_package_bytes = 100;
  // The version "missing" makes the target end in "/missing", which selects the 404 page of more
  // than 4096 bytes. With a cap of 100 the status must still be reported, not the size. The cap is
  // lowered last, as the installs above need room for the real package.
  Json refused = final_of(from_server(server.url(""), "missing", sha));
  const std::string missing = server.url("") + "/v1/plugins/notes/download/missing";
  EXPECT_EQ(refused["error"], "downloading " + missing + ": HTTP status 404 Not Found for url (" + missing + ")")
      << refused;
}

// ---- side-loading ----

class Sideload : public ChipApp {
 protected:
  // Goes through the command, with the package as a JSON array of byte values, so the decoding of
  // the argument and the permission question are both part of each test.
  tovel::testing_support::Answer sideload(const std::string& package) {
    return call("sideload_plugin", {{"bytes", std::vector<std::uint8_t>(package.begin(), package.end())}});
  }
};

TEST_F(Sideload, TheTeamServerDecidesAndFailsClosed) {
  std::string reply = R"({"canSideload":false})";
  unsigned status = 200;
  TestHttpServer server([&](const TestRequest& r) {
    EXPECT_EQ(r.target(), "/v1/me/can-sideload");
    EXPECT_EQ(header_of(r, "Authorization"), "Bearer team-token-1234");
    return TestHttpServer::reply(status, reply, "application/json");
  });
  const std::string pkg = web_package("side", "2.0.0");
  // Without a session there is no server to ask, and the answer is a refusal, not a permission
  // taken for granted.
  EXPECT_EQ(sideload(pkg).value["message"], "not signed in to a team server");
  sign_in(server.url("/"));
  const std::string refusal =
      "sideloading local chips is not enabled for this account (ask an admin: Studio Admin > Plugins > Sideloading)";
  // Only the JSON value true grants the permission. A missing key, the string "true", an error
  // status and a reply that is not JSON all refuse.
  struct Case {
    unsigned status;
    std::string body;
    std::string message;
  } cases[] = {
      {200, R"({"canSideload":false})", refusal},
      {200, R"({})", refusal},
      {200, R"({"canSideload":"true"})", refusal},
      {403, "", "could not verify sideload permission: HTTP 403 Forbidden"},
      {200, "not json", "malformed can-sideload reply: "},
  };
  for (const auto& c : cases) {
    status = c.status;
    reply = c.body;
    // These bytes are no package, yet each answer is about the permission: the server is asked
    // before the bytes are looked at.
    auto a = sideload("broken package");
    EXPECT_EQ(a.value["code"], "permissionDenied") << c.body;
    EXPECT_TRUE(a.value["message"].get<std::string>().starts_with(c.message)) << a.value;
  }
  EXPECT_FALSE(fs::exists(path("plugins-sideload")));
}

// The server grants the permission every time, so what is refused here is refused for the package
// itself.
TEST_F(Sideload, PackagesAreReadBeforeAnythingIsWritten) {
  TestHttpServer server([](const TestRequest&) {
    return TestHttpServer::reply(200, R"({"canSideload":true})", "application/json");
  });
  sign_in(server.url());
  // Also installed from the cloud: the side-loaded copy is the one reported.
  write_file(path("plugins/side/1.0.0/manifest.json"), web_manifest("side", "1.0.0").dump());
  write_file(path("plugins/side/1.0.0/ui.js"), "export {};\n");
  write_file(path("plugins/side/current"), R"({"version":"1.0.0"})");

  // Each bad manifest is a valid one with a single change, so the expected message can have only
  // that cause.
  Json bad_schema = web_manifest("side", "2.0.0");
  bad_schema["schemaVersion"] = 2;
  Json bad_id = web_manifest("a/b", "2.0.0");
  Json no_ui = web_manifest("side", "2.0.0");
  no_ui["entry"]["ui"] = "missing.js";
  auto tar_only = [] {
    // The same entries without gzip: written through libarchive's raw tar.
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    std::vector<char> buf(1 << 16);
    size_t used = 0;
    // libarchive writes straight into buf and counts the bytes in `used`, so both must outlive the
    // archive handle. The count is final only after archive_write_close(), which adds the end of
    // the tar; the string is therefore cut from the buffer after that.
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    const std::string text = web_manifest("side", "2.0.0").dump();
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, "manifest.json");
    archive_entry_set_filetype(en, AE_IFREG);
    archive_entry_set_perm(en, 0644);
    // The size belongs to the tar header, so it has to be set before the header is written.
    archive_entry_set_size(en, static_cast<la_int64_t>(text.size()));
    archive_write_header(a, en);
    archive_write_data(a, text.data(), text.size());
    archive_entry_free(en);
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buf.data(), used);
  };
  // The code tells which stage refused. Faults found while the manifest is read give
  // "invalidArgument"; those that the installer finds afterwards, such as a missing UI file or a
  // manifest that is not at the top, give "io".
  struct Case {
    const char* name;
    std::string package;
    std::string code, message_prefix;
  } cases[] = {
      {"plain tar", tar_only(), "invalidArgument", "not a valid .chip: extract failed: "},
      {"no manifest", make_tar_gz({{"ui.js", "x"}}), "invalidArgument",
       "not a valid .chip: package invalid: no manifest.json in archive"},
      {"schema 2", make_tar_gz({{"manifest.json", bad_schema.dump()}}), "invalidArgument",
       "not a valid .chip: package invalid: unsupported schemaVersion 2"},
      {"bad json", make_tar_gz({{"manifest.json", "{"}}), "invalidArgument",
       "not a valid .chip: package invalid: manifest.json invalid: "},
      {"bad id", make_tar_gz({{"manifest.json", bad_id.dump()}}), "invalidArgument", "invalid plugin id 'a/b'"},
      {"ui missing", make_tar_gz({{"manifest.json", no_ui.dump()}}), "io", "package invalid: UI entry"},
      // Found at any depth; the installer wants it at the top.
      {"nested manifest", web_package("side", "2.0.0", "pkg/"), "io", "package invalid: manifest.json unreadable"},
  };
  for (const auto& c : cases) {
    auto a = sideload(c.package);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.value["code"], c.code) << c.name;
    EXPECT_TRUE(a.value["message"].get<std::string>().starts_with(c.message_prefix)) << c.name << ": " << a.value;
  }
  // The installer's refusals also have to clean up: two of the cases name side 2.0.0 and pass the
  // first reading.
  EXPECT_FALSE(fs::exists(path("plugins-sideload/side/2.0.0")));

  auto a = sideload(web_package("side", "2.0.0"));
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["id"], "side");
  EXPECT_EQ(a.value["version"], "2.0.0");
  // Version 1.0.0 from the cloud is still on disk under the same id, so this shows that the
  // side-loaded copy takes its place in the status.
  EXPECT_EQ(a.value["sideload"], true);
  EXPECT_EQ(a.value["status"], "ok");

  // The package is named by the manifest at its top, whatever file of that
  // name an asset folder lists before it.
  const std::string assets_first =
      make_tar_gz({{"assets/manifest.json", R"({"sprites":[]})"},
                   {"manifest.json", web_manifest("side", "2.1.0").dump()},
                   {"ui.js", "export {};\n"}});
  a = sideload(assets_first);
  ASSERT_TRUE(a.ok) << a.value;
  // The asset's manifest.json has no version at all, so 2.1.0 can only come from the one at the
  // top.
  EXPECT_EQ(a.value["version"], "2.1.0");
  EXPECT_EQ(a.value["status"], "ok");
  // The asset of the same name is still unpacked, unchanged, in its own folder.
  EXPECT_EQ(read_file(path("plugins-sideload/side/2.1.0/assets/manifest.json")), R"({"sprites":[]})");

  // Installed, but a hidden folder is never listed: the answer says so.
  a = sideload(web_package(".hidden", "1.0.0"));
  // The status is looked up after the install, and for this id there is none, so the command
  // answers with an error.
  EXPECT_EQ(a.value, (Json{{"code", "io"}, {"message", "sideloaded .hidden did not register (see status)"},
                           {"retryable", false}}));
  // Here an error does not mean that nothing was written: the unpacked files stay on disk.
  EXPECT_TRUE(fs::exists(path("plugins-sideload/.hidden/1.0.0/manifest.json")));
}
