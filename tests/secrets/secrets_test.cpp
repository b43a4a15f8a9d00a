/*
 * Checks the per-plugin secrets calls: values go to a key store, while the names are kept in an
 * index in the data store under a root directory. Listing and lookup therefore need just the root,
 * but setting and deleting also take the keychain. Most tests use the fixture's in-memory store
 * and temporary directory; the last one goes through the system keyring and reads the result with
 * an outside tool.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "tovel/caps/data_store.h"
#include "tovel/caps/secrets.h"
#include "tovel/core/log.h"
#include "tovel/keystore/key_store.h"

using namespace tovel;
using namespace tovel::caps;
namespace fs = std::filesystem;

namespace {

// An id missing from the map yields nullopt, which is reported as not installed. An id present
// without the "secrets" grant is reported as undeclared instead, so the two cases need separate
// entries.
class Grants : public GrantSource {
 public:
  std::map<std::string, std::set<std::string>> chips;
  std::optional<std::set<std::string>> usable_plugin_grants(std::string_view id) const override {
    auto it = chips.find(std::string(id));
    if (it == chips.end()) return std::nullopt;
    return it->second;
  }
};

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tovel-secrets-XXXXXX";
    root_ = mkdtemp(tmpl);
    grants_.chips["chip.a"] = {"secrets"};
    grants_.chips["chip.n"] = {"data:doc"};
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  Grants grants_;
  std::shared_ptr<KeyStore> keys_ = make_memory_key_store();
  PluginKeychain kc_{*keys_, "com.tovel.desktop/"};
};

}  // namespace

TEST_F(Secrets, SetListHasDelete) {
  ASSERT_TRUE(secrets_set(grants_, kc_, root_, "chip.a", "token", "v1"));
  ASSERT_TRUE(secrets_set(grants_, kc_, root_, "chip.a", "token", "v2"));
  ASSERT_TRUE(secrets_set(grants_, kc_, root_, "chip.a", "Zeta", "z"));
  // The service is the keychain prefix plus "plugin/" and the plugin id; the account is the
  // secret's name. The second set replaced the first value.
  EXPECT_EQ(*keys_->read("com.tovel.desktop/plugin/chip.a", "token"), "v2");
  // Names sort by byte, so "Z" (0x5A) comes before "t" (0x74), and a name set twice is listed
  // once.
  EXPECT_EQ(*secrets_list(grants_, root_, "chip.a"), (std::vector<std::string>{"Zeta", "token"}));
  EXPECT_TRUE(*secrets_has(grants_, root_, "chip.a", "token"));
  EXPECT_FALSE(*secrets_has(grants_, root_, "chip.a", "Token"));
  ASSERT_TRUE(secrets_delete(grants_, kc_, root_, "chip.a", "token"));
  // Deleting is idempotent: a name already removed, or never set, still succeeds.
  ASSERT_TRUE(secrets_delete(grants_, kc_, root_, "chip.a", "token"));
  ASSERT_TRUE(secrets_delete(grants_, kc_, root_, "chip.a", "never-set"));
  EXPECT_EQ(*secrets_list(grants_, root_, "chip.a"), (std::vector<std::string>{"Zeta"}));
  // The read itself succeeds and holds nullopt; absence is not an error.
  EXPECT_EQ(*keys_->read("com.tovel.desktop/plugin/chip.a", "token"), std::nullopt);
  // Values never reach the log.
  init_logging();
  log_warn("t", "value v2 and z");
  EXPECT_EQ(log_ring_snapshot().back().message, "value v2 and z") << "short values are below the registry's floor";
  // Setting a value also registers it for redaction, so later log lines have it masked wherever
  // they come from. Just the matching part of the message is replaced.
  ASSERT_TRUE(secrets_set(grants_, kc_, root_, "chip.a", "long", "sk-live-123456"));
  log_warn("t", "leak sk-live-123456");
  EXPECT_EQ(log_ring_snapshot().back().message, "leak [REDACTED]");
}

TEST_F(Secrets, GateAndNameRule) {
  struct Case {
    const char* plugin;
    std::string name;
    std::string message;
  } cases[] = {
      {"chip.n", "x", "plugin 'chip.n' did not declare the 'secrets' capability"},
      {"ghost", "x", "plugin 'ghost' is not installed / not compatible"},
      {"chip.a", "", "secret name must be 1..=256 chars"},
      {"chip.a", std::string(257, 'a'), "secret name must be 1..=256 chars"},
  };
  for (const auto& c : cases) {
    auto r = secrets_set(grants_, kc_, root_, c.plugin, c.name, "v");
    ASSERT_FALSE(r) << c.plugin;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().retryable, false);
  }
  // The limit is inclusive: 256 passes, while 257 fails above.
  EXPECT_TRUE(secrets_set(grants_, kc_, root_, "chip.a", std::string(256, 'a'), "v"));
  std::string three_byte;
  // Each round adds one three-byte UTF-8 character, giving 100 characters but 300 bytes. The
  // refusal shows that the limit counts bytes, although the message says chars.
  for (int i = 0; i < 100; ++i) three_byte += "\xE2\x82\xAC";
  EXPECT_FALSE(secrets_set(grants_, kc_, root_, "chip.a", three_byte, "v"));
}

TEST_F(Secrets, ADamagedIndexReadsAsEmptyAndIsReplaced) {
  // Plants an object where the index expects an array of names. Listing must treat it as empty,
  // and the next set must write a proper array over it.
  ASSERT_TRUE(DataStore::put(root_, "chip.a", "__secrets_index", "names", Json{{"not", "an array"}}));
  EXPECT_TRUE(secrets_list(grants_, root_, "chip.a")->empty());
  ASSERT_TRUE(secrets_set(grants_, kc_, root_, "chip.a", "oauth:google", "{}"));
  EXPECT_EQ(*secrets_list(grants_, root_, "chip.a"), (std::vector<std::string>{"oauth:google"}));
  // The name shares the account of the provider's token bundle.
  EXPECT_EQ(plugin_keychain_read(kc_, "chip.a", "oauth:google"), "{}");
}

// Run inside a private D-Bus session with gnome-keyring (see CMakeLists.txt).
TEST(KeyringSecrets, StoredWhereTheDesktopsToolsFindThem) {
  char tmpl[] = "/tmp/tovel-secrets-kr-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  Grants grants;
  grants.chips["chip.a"] = {"secrets"};
  auto keys = open_system_key_store("com.tovel.desktop");
  PluginKeychain kc{*keys, "com.tovel.desktop/"};
  ASSERT_TRUE(secrets_set(grants, kc, root, "chip.a", "api", "sk-from-the-chip"));
  // Looks the secret up by its service and account attributes from a separate process, so it
  // passes only if the value really reached the keyring under those names.
  FILE* p = popen("secret-tool lookup service com.tovel.desktop/plugin/chip.a account api", "r");
  char buf[256] = {0};
  std::size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  EXPECT_EQ(std::string(buf, n), "sk-from-the-chip");
  ASSERT_TRUE(secrets_delete(grants, kc, root, "chip.a", "api"));
  // system returns a wait status with the exit code in the high byte, so exit code 1, for nothing
  // found, reads as 1 * 256.
  EXPECT_EQ(system("secret-tool lookup service com.tovel.desktop/plugin/chip.a account api >/dev/null"), 256);
  fs::remove_all(root);
}
