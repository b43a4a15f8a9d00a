/*
 * Runs the cloud commands in process against a fake server on loopback, so a test can check both
 * the answer and the requests behind it. SetUp registers the commands and then builds the
 * application on the fake's address; call() sends a command through that table. What a command
 * leaves behind is read from the key store and the recorded events. Both the fake and the key
 * store belong to the fixture, so a second application made by make_app shares the same stored
 * session.
 */
#pragma once
// An application pointed at a loopback fake cloud through its settings, with
// an in-memory key store and recorded events.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/cloud_commands.h"
#include "cloud/session.h"
#include "fake_cloud.h"
#include "test_app.h"
#include "tovel/keystore/key_store.h"

namespace tovel::testing_support {

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_cloud_commands(table);
    t = make_app(fake.url(), FakeCloud::kKey);
  }

  // The settings are filled in before TestApp is built on the core, so the application starts with
  // its cloud address already set.
  std::unique_ptr<TestApp> make_app(const std::string& url, const std::string& key) {
    auto core = std::make_shared<AppCore>();
    core->settings.value.cloudUrl = url;
    core->settings.value.cloudPublishableKey = key;
    auto a = std::make_unique<TestApp>(core);
    a->app->manage<KeyStore>(keys);
    return a;
  }
  App& app() { return *t->app; }

  Answer call(const std::string& name, Json args = Json::object()) {
    // No answer at all fails the test here, and an empty Answer is returned so that the caller can
    // go on.
    auto a = t->call(table, name, std::move(args));
    EXPECT_TRUE(a.has_value()) << name;
    return a.value_or(Answer{});
  }
  // Signs in through the commands, as the interface does.
  void sign_in() {
    Answer a = call("cloud_verify_code", {{"email", fake.email}, {"code", FakeCloud::kSignInCode}});
    ASSERT_TRUE(a.ok) << a.value.dump();
  }
  std::optional<std::string> stored_item() {
    // A failed read and a missing item both come back as nullopt.
    auto v = keys->read(cloud_keychain_service(), kCloudKeychainAccount);
    return v ? *v : std::nullopt;
  }
  std::vector<Json> session_events() {
    std::lock_guard l(t->sink->mu);
    std::vector<Json> out;
    for (auto& [name, payload] : t->sink->events) {
      if (name == "engine-event" && payload.value("type", "") == "cloudSessionChanged") out.push_back(payload["session"]);
    }
    return out;
  }
  static std::string message(const Answer& a) { return a.value.value("message", std::string()); }

  FakeCloud fake;
  std::shared_ptr<KeyStore> keys = make_memory_key_store();
  CommandTable table;
  // Declared last, so destroyed first: the application is gone before the table, key store and
  // fake server that it uses.
  std::unique_ptr<TestApp> t;
};

}  // namespace tovel::testing_support
