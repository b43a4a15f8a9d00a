/*
 * Checks the text that goes to ssh and the text that comes back, without connecting to a host. On
 * the way out, a script is quoted into the argument list for ssh. On the way back, its output is
 * split into values and status fields, or its exit code and error text become a message for the
 * user. The adoption scripts are checked as text too, for the order of their steps and their
 * quoting.
 */
#include <gtest/gtest.h>

#include "deploy_scripts.h"
#include "host_status.h"
#include "ssh_runner.h"

using namespace tovel;
using namespace tovel::deploy;

TEST(SshRunner, ArgumentsInTheirFixedOrderWithEscapedPaths) {
  DeployConnection c{"nas", "admin", "/d/100%/id_ed25519", "/d/App Support/100%/known_hosts", 2222};
  auto args = ssh_args(c, "echo 'hi'");
  // ssh expands percent signs in both paths, so each is doubled. The known_hosts path also needs
  // double quotes, because that option takes a list separated by blanks. "accept-new" takes an
  // unknown host but refuses a changed key.
  std::vector<std::string> want = {"-i", "/d/100%%/id_ed25519", "-p", "2222",
                                   "-o", "UserKnownHostsFile=\"/d/App Support/100%%/known_hosts\"",
                                   "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                                   "-o", "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=10",
                                   "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4",
                                   "admin@nas", "--", "sh -c 'echo '\\''hi'\\'''"};
  EXPECT_EQ(args, want);
  // A single quote can't be escaped inside single quotes, so the text is closed, an escaped quote
  // added and the text opened again.
  EXPECT_EQ(shell_quote("a'b"), "'a'\\''b'");
  EXPECT_NE(script_prelude("/srv/a'b").find("DIR='/srv/a'\\''b'\n"), std::string::npos);
}

TEST(SshRunner, FailureTexts) {
  const std::string L = "Couldn't read the server host";
  struct Case {
    std::optional<int> code;
    std::string err;
    std::string want;
  };
  // Exit code 90 has a fixed text and ignores stderr. 255 is ssh's own failure, and two known
  // texts get an explanation. Other output is passed on, but just its last four lines, so six
  // lines become 3 to 6. Blank output leaves the exit code, or "None" if there is none.
  std::vector<Case> cases = {
      {90, "x", L + ": this SSH user can't run docker. Add it to a `docker` group on the host, or allow it `sudo docker` "
                    "without a password."},
      {255, "root@h: Permission denied (publickey).",
       L + ": the host refused Tovel's key. Add the key from Connect to its authorized_keys."},
      {255, "@@@\nWARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!\n@@@",
       L + ": the host's identity changed since Tovel last connected. If that's expected (the host was reinstalled), "
           "use Forget host key and connect again."},
      {255, " \n", L + " failed (exit 255)"},
      {std::nullopt, "", L + " failed (exit None)"},
      {91, "No Tovel project in /srv yet.\n", L + ": No Tovel project in /srv yet."},
      {1, "1\n2\n3\n4\n5\n6\n", L + ": 3\n4\n5\n6"},
  };
  for (auto& c : cases) {
    auto e = ssh_failure_error(L, SshOutput{"", c.err, c.code});
    EXPECT_EQ(e.code, ApiErrorCode::Io);
    EXPECT_EQ(e.retryable, false);
    EXPECT_EQ(e.message, c.want) << c.err;
  }
}

TEST(SshRunner, OutputValuesAndNames) {
  // The name must match right up to the "=", so "tagline" isn't taken for "tag". The first match
  // decides and is trimmed: if it is empty there is no value, even when a later line has one.
  EXPECT_EQ(output_value("tagline=x\ntag= 1.2 \ntag=2\n", "tag"), "1.2");
  EXPECT_EQ(output_value("tag=\ntag=2\n", "tag"), std::nullopt);
  EXPECT_EQ(output_value("backup=/b\n", "tag"), std::nullopt);
  for (std::string ok : std::vector<std::string>{"1.4.2", "a", "A_b-c.d", std::string(128, 'x')}) EXPECT_TRUE(is_safe_name(ok)) << ok;
  // Colon and slash are refused because they would change the meaning of an image name or a path.
  for (std::string bad : std::vector<std::string>{"", ".x", "-x", "a b", "a:b", "a/b", std::string(129, 'x')})
    EXPECT_FALSE(is_safe_name(bad)) << bad;
}

TEST(HostStatusParse, LinesBecomeFields) {
  // A legacy line without a "|" is dropped. For a repeated field the last line counts, so the
  // empty tag overrides "x" and becomes null, the reverse of output_value. Double blanks between
  // images give no empty entry.
  auto s = parse_host_status(
      "compose=yes\nproject=no\nnoise\nlegacy=old|tovel-server:1.0\nlegacy=bad\nlegacy=b|tovel-server:0.9\n"
      "tag=x\ntag=\nprev=\nrunning=\nimages=1.0  0.9 \nbackups=20260110-000000-a 20260310-000000-b \n");
  EXPECT_TRUE(s.compose);
  EXPECT_FALSE(s.project);
  EXPECT_EQ(s.tag, std::nullopt);
  EXPECT_EQ(s.prevTag, std::nullopt);
  ASSERT_EQ(s.legacy.size(), 2u);
  EXPECT_EQ(s.legacy[1].name, "b");
  EXPECT_EQ(s.legacy[1].image, "tovel-server:0.9");
  EXPECT_EQ(s.runningImage, std::nullopt);
  EXPECT_EQ(s.images, (std::vector<std::string>{"1.0", "0.9"}));
  // Names begin with the date, so sorting them in descending order puts the newest backup first.
  EXPECT_EQ(s.backups, (std::vector<std::string>{"20260310-000000-b", "20260110-000000-a"}));
  EXPECT_EQ(host_status_json(s).dump(),
            R"({"compose":true,"project":false,"tag":null,"prevTag":null,"legacy":[{"name":"old","image":"tovel-server:1.0"},{"name":"b","image":"tovel-server:0.9"}],"runningImage":null,"images":["1.0","0.9"],"backups":["20260310-000000-b","20260110-000000-a"]})");
}

TEST(AdoptScript, SecretsAreWrittenUnderAStrictMask) {
  const std::string s = adopt_script("/srv/t", "old");
  const auto umask_at = s.find("umask 077");
  ASSERT_NE(umask_at, std::string::npos);
  // The mask covers files created after it, so it has to be set before the first environment file
  // is written.
  EXPECT_LT(umask_at, s.find(".image.env\""));
  EXPECT_NE(s.find("OLD='old'\n"), std::string::npos);
  EXPECT_NE(s.find("# Managed by Tovel (Studio Admin > Server Update). Edit .env / server.env, not this file.\n"
                   "services:\n"),
            std::string::npos);
  // The heredoc's end mark must stand alone at the start of its line, or the shell would go on
  // reading the script into the compose file.
  EXPECT_NE(s.find("      - server.env\nTOVEL_COMPOSE\n"), std::string::npos);
  // The cleanup starts with the shared prelude, which is cut off here by its length to compare the
  // one command that follows it.
  EXPECT_EQ(adopt_cleanup_script("/d", "old").substr(script_prelude("/d").size()), "$D rm 'old-pre-tovel' >/dev/null\n");
}
