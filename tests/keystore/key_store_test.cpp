/*
 * Runs the system key store against a live Secret Service, writing, reading, listing and removing
 * items keyed by service and account under one test schema. The listing test compares the full
 * result, so it needs a store with no other items under "app.test/"; the first test removes what
 * it wrote. That test also calls secret-tool, which must be installed. The last test needs an
 * unreachable session bus, so it can't share an environment with the others.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "tovel/keystore/key_store.h"

using namespace tovel;

namespace {
const char* kSchema = "com.tovel.test.KeyItem";
}

TEST(SecretServiceKeyStore, WriteReadReplaceDelete) {
  auto ks = open_system_key_store(kSchema);
  ASSERT_TRUE(ks->write("app.test/plugin/chip.a", "token", "v1"));
  ASSERT_TRUE(ks->write("app.test/plugin/chip.a", "token", "v2 \xE2\x82\xAC"));
  auto v = ks->read("app.test/plugin/chip.a", "token");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "v2 \xE2\x82\xAC");
  // Items are per service and account.
  EXPECT_EQ(*ks->read("app.test/plugin/chip.b", "token"), std::nullopt);
  // The outer result tells whether the store could be asked, the inner optional whether the item
  // exists. An absent item is therefore a success holding nullopt.
  EXPECT_EQ(*ks->read("app.test/plugin/chip.a", "other"), std::nullopt);
  ASSERT_TRUE(ks->remove("app.test/plugin/chip.a", "token"));
  EXPECT_EQ(*ks->read("app.test/plugin/chip.a", "token"), std::nullopt);
  EXPECT_TRUE(ks->remove("app.test/plugin/chip.a", "token")) << "an absent item counts as removed";
}

TEST(SecretServiceKeyStore, ListingByPrefixSeesOnlyOurItems) {
  auto ks = open_system_key_store(kSchema);
  ASSERT_TRUE(ks->write("app.test/cloud", "session", "s"));
  ASSERT_TRUE(ks->write("app.test/plugin/x", "oauth:google", "t"));
  // Shares the letters "app.test" but not the slash after them, so the prefix "app.test/" must not
  // match it.
  ASSERT_TRUE(ks->write("app.testing/cloud", "session", "not ours"));
  // Another program's item under a different schema is never ours to list or remove.
  ASSERT_EQ(system("printf other-program | secret-tool store --label=other service app.test/other account x"), 0);
  auto listed = ks->list_with_prefix("app.test/");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::pair<std::string, std::string>>{{"app.test/cloud", "session"},
                                                                       {"app.test/plugin/x", "oauth:google"}}));
  EXPECT_EQ(ks->list_with_prefix("app.test/plugin/")->size(), 1u);
  EXPECT_EQ(*ks->read("app.testing/cloud", "session"), "not ours");
  EXPECT_EQ(system("test \"$(secret-tool lookup service app.test/other account x)\" = other-program"), 0);
}

// Run by its own test entry with the session bus pointing nowhere.
TEST(UnreachableKeyStore, IsAnOpenErrorNotAFallback) {
  auto ks = open_system_key_store(kSchema);
  auto w = ks->write("app.test/cloud", "session", "s");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().stage, KeyStoreError::Stage::Open);
  EXPECT_FALSE(w.error().text.empty());
  // The outer result must fail here; a nullopt inside a success would pass off an unreachable
  // store as a missing item.
  EXPECT_FALSE(ks->read("app.test/cloud", "session"));
}
