/*
 * Creates, reads and protects the SSH key pair in the fixture's deploy folder, and removes single
 * hosts from the known_hosts file beside it. The public half decides whether a key counts as
 * created, while connecting also needs the private half. Key creation and forgetting a host are
 * checked by their effect on the files as well as by the commands' answers.
 */
#include <gtest/gtest.h>

#include "deploy_fixture.h"
#include "deploy_key.h"

using namespace tovel;
using namespace tovel::testing_support;

TEST(DeployKey, CreatedOnceByRealSshKeygen) {
  DeployFixture f;
  // With COMPUTERNAME gone the key's comment takes its host part from HOSTNAME. Once both are
  // unset, nothing follows the "@".
  unsetenv("COMPUTERNAME");
  setenv("HOSTNAME", "studio-pc", 1);
  EXPECT_TRUE(f.call("server_deploy_public_key").value.is_null());
  auto a = f.call("server_deploy_create_key");
  ASSERT_TRUE(a.ok) << a.value;
  const std::string pub = a.value.get<std::string>();
  EXPECT_TRUE(pub.starts_with("ssh-ed25519 "));
  EXPECT_TRUE(pub.ends_with(" tovel-server-update@studio-pc")) << pub;
  // ssh refuses a private key that others can read, so the mode matters for connecting and not
  // just for secrecy.
  EXPECT_EQ(file_mode(f.deploy_dir() / "id_ed25519"), 0600u);
  EXPECT_EQ(file_mode(f.deploy_dir()), 0700u);
  // A second create returns the stored key. A new one would lock Tovel out of hosts that already
  // list the old one.
  EXPECT_EQ(f.call("server_deploy_create_key").value, pub);
  EXPECT_EQ(f.call("server_deploy_public_key").value, pub);
  unsetenv("HOSTNAME");
  EXPECT_EQ(deploy::deploy_key_comment(), "tovel-server-update@");
}

TEST(DeployKey, AnExistingPublicHalfIsNeverReplaced) {
  DeployFixture f;
  // Even an empty public file counts as existing: reading gives "" and not null, and create leaves
  // the folder without a private key.
  write_text(f.deploy_dir() / "id_ed25519.pub", "");
  EXPECT_EQ(f.call("server_deploy_public_key").value, "");
  EXPECT_EQ(f.call("server_deploy_create_key").value, "");
  EXPECT_FALSE(fs::exists(f.deploy_dir() / "id_ed25519"));
  // Without the private half no ssh run starts.
  ASSERT_TRUE(f.call("server_deploy_save_target", target_args("h", 22, "u", "http://h", "/h")).ok);
  auto id = f.call("server_deploy_targets").value[0]["id"];
  auto s = f.call("server_deploy_status", Json{{"id", id}});
  EXPECT_EQ(s.value, (Json{{"code", "invalidArgument"}, {"message", "Create Tovel's SSH key first (Connect)."},
                           {"retryable", false}}));
}

TEST(DeployKey, ForgettingAHostUsesItsKnownHostsName) {
  DeployFixture f;
  // The two targets differ just in their port. known_hosts writes a port other than 22 as
  // "[nas]:2222" and port 22 as plain "nas", so forgetting one must not touch the other.
  ASSERT_TRUE(f.call("server_deploy_save_target", target_args("nas", 2222, "u", "http://h", "/h")).ok);
  ASSERT_TRUE(f.call("server_deploy_save_target", target_args("nas", 22, "u", "http://h", "/h")).ok);
  auto list = f.call("server_deploy_targets").value;
  // Nothing to forget before the first connection.
  EXPECT_TRUE(f.call("server_deploy_forget_host", Json{{"id", list[0]["id"]}}).value.is_null());
  EXPECT_FALSE(fs::exists(f.deploy_dir() / "known_hosts"));

  auto pub = f.call("server_deploy_create_key").value.get<std::string>();
  // Cuts the comment off at the last blank, leaving the key type and the key itself, as a
  // known_hosts line needs them.
  const std::string key = pub.substr(0, pub.rfind(' '));
  write_text(f.deploy_dir() / "known_hosts", "[nas]:2222 " + key + "\nnas " + key + "\n");
  auto a = f.call("server_deploy_forget_host", Json{{"id", list[0]["id"]}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(read_text(f.deploy_dir() / "known_hosts"), "nas " + key + "\n");
  EXPECT_EQ(f.call("server_deploy_forget_host", Json{{"id", "srv-gone"}}).value["message"],
            "That server isn't in the list any more.");
}
