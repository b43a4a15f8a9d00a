/*
 * Drives the saved-server commands through DeployFixture and compares both the answers and the
 * targets.json they leave behind. A save runs the field checks, then the role check, then the
 * write, and answers with the whole list. The tests pin that order by looking for requests and
 * files that must not exist. Loading applies the field rules again, so some tests write the file
 * by hand and then list it.
 */
#include <gtest/gtest.h>

#include "deploy_fixture.h"
#include "deploy_targets.h"
#include "tovel/core/log.h"

using namespace tovel;
using namespace tovel::testing_support;

// One fixture serves all rows, so the request counter and the folder check after the loop cover
// the whole table. The row with host a@b also has an empty label and shows that the label is
// checked before the host.
TEST(DeployTargets, SaveRulesRefuseBadFieldsBeforeAnyRequest) {
  DeployFixture f;
  const std::string ok_url = "https://nas:8787";
  struct Case {
    Json args;
    std::string message;
  };
  // The arguments run host, port, user, address, folder, id, label, and the defaults for the last
  // two pass the checks. The long rows give a host of 254 characters and a folder of 257, one
  // slash and 256 letters. Port 0 fits the argument type and is refused by the body. HTTPS fails
  // because the scheme is compared by case, and U+00A0 counts as a blank.
  std::vector<Case> cases = {
      {target_args("-oProxyCommand=touch${IFS}/tmp/x", 22, "u", ok_url, "/srv/t"),
       "The SSH host contains characters that aren't allowed"},
      {target_args("h", 22, "u", ok_url, "/srv/t", "", "  \t "), "Give the server a name."},
      // The checks stop at the first failure.
      {target_args("a@b", 22, "u", ok_url, "/srv/t", "", ""), "Give the server a name."},
      {target_args("[fe80::1]", 22, "u", ok_url, "/srv/t"), "The SSH host contains characters that aren't allowed"},
      {target_args(std::string(254, 'h'), 22, "u", ok_url, "/srv/t"),
       "The SSH host contains characters that aren't allowed"},
      {target_args("h", 22, "", ok_url, "/srv/t"), "The SSH user contains characters that aren't allowed"},
      {target_args("h", 22, "u:x", ok_url, "/srv/t"), "The SSH user contains characters that aren't allowed"},
      {target_args("h", 22, "u", ok_url, "/"), "The project folder contains characters that aren't allowed"},
      {target_args("h", 22, "u", ok_url, "srv/t"), "The project folder contains characters that aren't allowed"},
      {target_args("h", 22, "u", ok_url, "/srv/../etc"), "The project folder contains characters that aren't allowed"},
      {target_args("h", 22, "u", ok_url, "/srv/a b"), "The project folder contains characters that aren't allowed"},
      {target_args("h", 22, "u", ok_url, "/" + std::string(256, 'd')),
       "The project folder contains characters that aren't allowed"},
      {target_args("h", 0, "u", ok_url, "/srv/t"), "The SSH port must be 1-65535."},
      {target_args("h", 22, "u", "HTTPS://nas", "/srv/t"), "The server address must start with http:// or https://"},
      {target_args("h", 22, "u", "https://na s", "/srv/t"), "The server address must start with http:// or https://"},
      {target_args("h", 22, "u", "https://na\u00a0s", "/srv/t"),
       "The server address must start with http:// or https://"},
  };
  for (auto& c : cases) {
    auto a = f.call("server_deploy_save_target", c.args);
    EXPECT_FALSE(a.ok) << c.args.dump();
    EXPECT_EQ(a.value, (Json{{"code", "invalidArgument"}, {"message", c.message}, {"retryable", false}}))
        << c.args.dump();
  }
  EXPECT_EQ(f.me_requests.load(), 0);
  EXPECT_FALSE(fs::exists(f.deploy_dir()));
  // Ports outside 0-65535 never reach the body.
  Json args = target_args("h", 22, "u", ok_url, "/srv/t");
  // 65536 is one more than 16 bits hold, so decoding the arguments fails and the answer is a plain
  // text instead of the object with code and message.
  args["target"]["sshPort"] = 65536;
  auto refused = f.call("server_deploy_save_target", args);
  ASSERT_TRUE(refused.value.is_string());
  EXPECT_TRUE(refused.value.get<std::string>().starts_with("invalid args `target`")) << refused.value;
}

TEST(DeployTargets, SavedTrimmedInFileFormAndEditedInPlace) {
  DeployFixture f;
  // Outer blanks go from all five texts. The address loses its three end slashes and the folder
  // its one, but the inside of the folder stays as typed: /srv//./tovel/ becomes /srv//./tovel.
  auto a = f.call("server_deploy_save_target",
                  target_args(" fe80::1 ", 65535, " root ", " https://nas:8787/// ", " /srv//./tovel/ ", "", " Studio "));
  ASSERT_TRUE(a.ok) << a.value;
  ASSERT_EQ(a.value.size(), 1u);
  Json t = a.value[0];
  EXPECT_TRUE(t["id"].get<std::string>().starts_with("srv-"));
  // The save makes up the id, so it is copied from the answer and just its prefix is checked.
  EXPECT_EQ(t, (Json{{"id", t["id"]},
                     {"label", "Studio"},
                     {"sshHost", "fe80::1"},
                     {"sshPort", 65535},
                     {"sshUser", "root"},
                     {"serverUrl", "https://nas:8787"},
                     {"projectDir", "/srv//./tovel"}}));
  const std::string file = read_text(f.deploy_dir() / "targets.json");
  EXPECT_EQ(file, a.value.dump(2));
  EXPECT_NE(file.back(), '\n');

  // An empty id adds a record at the end, so the list becomes Studio, B, C and B sits at index 1
  // for the edit below.
  ASSERT_TRUE(f.call("server_deploy_save_target", target_args("b", 22, "u", "http://b", "/b", "", "B")).ok);
  ASSERT_TRUE(f.call("server_deploy_save_target", target_args("c", 22, "u", "http://c", "/c", "", "C")).ok);
  auto list = f.call("server_deploy_targets").value;
  ASSERT_EQ(list.size(), 3u);
  // Editing the second keeps it second.
  auto edited = f.call("server_deploy_save_target",
                       target_args("b2", 2222, "u", "http://b", "/b", list[1]["id"].get<std::string>(), "B2"));
  ASSERT_TRUE(edited.ok);
  EXPECT_EQ(edited.value[1]["sshHost"], "b2");
  EXPECT_EQ(edited.value[1]["id"], list[1]["id"]);
  // An unknown id changes nothing.
  const std::string before = read_text(f.deploy_dir() / "targets.json");
  auto gone = f.call("server_deploy_save_target", target_args("x", 22, "u", "http://x", "/x", "srv-1", "X"));
  EXPECT_EQ(gone.value["message"], "That server isn't in the list any more.");
  EXPECT_EQ(read_text(f.deploy_dir() / "targets.json"), before);

  auto removed = f.call("server_deploy_remove_target", Json{{"id", list[0]["id"]}});
  ASSERT_TRUE(removed.ok);
  EXPECT_EQ(removed.value.size(), 2u);
  // Removing an id that isn't there is no error and answers with the same two records.
  EXPECT_EQ(f.call("server_deploy_remove_target", Json{{"id", "srv-none"}}).value.size(), 2u);
}

TEST(DeployTargets, AddressRuleTestsOnlyTheSchemeAndBlanks) {
  EXPECT_TRUE(deploy::is_safe_server_url("http://"));
  EXPECT_TRUE(deploy::is_safe_server_url("https://x/y?z"));
  EXPECT_FALSE(deploy::is_safe_server_url("ftp://x"));
  // U+2003 is a blank outside ASCII, so a search for plain spaces and tabs would miss it.
  EXPECT_FALSE(deploy::is_safe_server_url("http://a\u2003b"));
}

// The fields are all valid here, so the refusal comes from the role. Together with the first test,
// where bad fields are refused without a request, this fixes the order of the two checks.
TEST(DeployTargets, AdminGateComesAfterTheChecks) {
  DeployFixture f;
  f.role = "Admin";
  auto a = f.call("server_deploy_save_target", target_args("h", 22, "u", "http://h", "/h"));
  EXPECT_EQ(a.value, (Json{{"code", "permissionDenied"}, {"message", "Server Update is for server admins."},
                           {"retryable", false}}));
  EXPECT_FALSE(fs::exists(f.deploy_dir() / "targets.json"));
}

TEST(DeployTargets, LoadingRechecksWhatTheFileHolds) {
  DeployFixture f;
  EXPECT_EQ(f.call("server_deploy_targets").value, Json::array());
  EXPECT_FALSE(fs::exists(f.deploy_dir()));
  auto good = deploy::deploy_target_json({"srv-1", "A", "a", 22, "u", "http://a", "/a"});
  // A save refuses this host, so the record is put into the file directly. The listing drops it
  // and keeps the good one.
  auto evil = deploy::deploy_target_json({"srv-2", "B", "-oProxyCommand=sh", 22, "u", "http://b", "/b"});
  write_text(f.deploy_dir() / "targets.json", Json::array({good, evil}).dump(2));
  EXPECT_EQ(f.call("server_deploy_targets").value, Json::array({good}));
  // A file that does not read as a list reads as an empty one and is moved
  // aside whole, so the next save cannot overwrite it.
  std::string deep(200'000, '[');
  // In order: an object instead of a list, a text cut after 20 bytes, extra text after the list, a
  // record with the key id twice, the deep nesting behind a good record, and a byte that isn't
  // UTF-8. Good records inside are not rescued.
  for (std::string damaged : std::vector<std::string>{std::string("{}"), Json::array({good}).dump().substr(0, 20),
                              Json::array({good}).dump() + "x", "[{\"id\":\"x\"," + good.dump().substr(1) + "]",
                              "[" + good.dump() + "," + deep + "]", "[\xff]"}) {
    // Clears the copy of the round before, so the checks below can't pass on an old file.
    fs::remove(f.deploy_dir() / "targets.json.corrupt");
    write_text(f.deploy_dir() / "targets.json", damaged);
    EXPECT_EQ(f.call("server_deploy_targets").value, Json::array()) << damaged.substr(0, 80);
    EXPECT_FALSE(fs::exists(f.deploy_dir() / "targets.json"));
    EXPECT_EQ(read_text(f.deploy_dir() / "targets.json.corrupt"), damaged);
  }
  ASSERT_TRUE(f.call("server_deploy_save_target", target_args("c", 22, "u", "http://c", "/c", "", "C")).ok);
  EXPECT_EQ(read_text(f.deploy_dir() / "targets.json.corrupt"), "[\xff]");
}

// A list with single bad entries stays in use, unlike a file that isn't a list: nothing is moved
// aside, and the next save writes the readable entries plus the new one.
TEST(DeployTargets, OneBadEntryIsLeftOutAndTheOthersSurviveTheNextSave) {
  DeployFixture f;
  init_logging();
  auto a = deploy::deploy_target_json({"srv-1", "A", "a", 22, "u", "http://a", "/a"});
  auto c = deploy::deploy_target_json({"srv-3", "C", "c", 22, "u", "http://c", "/c"});
  Json text_port = deploy::deploy_target_json({"srv-2", "B", "b", 22, "u", "http://b", "/b"});
  text_port["sshPort"] = "22";
  // Entries count from 0: entry 1 has its port as a text, entry 2 is a bare number, 0 and 3 are
  // good.
  write_text(f.deploy_dir() / "targets.json", Json::array({a, text_port, 7, c}).dump(2));
  EXPECT_EQ(f.call("server_deploy_targets").value, Json::array({a, c}));
  std::vector<std::string> logged;
  for (const auto& e : log_ring_snapshot())
    if (e.module == "server_deploy") logged.push_back(e.message);
  // The ring may hold older lines of this module, so the test asks for at least two and reads the
  // last two.
  ASSERT_GE(logged.size(), 2u);
  EXPECT_NE(logged[logged.size() - 2].find("entry 1 of"), std::string::npos);
  EXPECT_NE(logged[logged.size() - 2].find("field `sshPort`: invalid type: string \"22\", expected u64"),
            std::string::npos)
      << logged[logged.size() - 2];
  EXPECT_NE(logged.back().find("entry 2 of"), std::string::npos);

  auto saved = f.call("server_deploy_save_target", target_args("d", 22, "u", "http://d", "/d", "", "D"));
  ASSERT_TRUE(saved.ok) << saved.value;
  ASSERT_EQ(saved.value.size(), 3u);
  EXPECT_EQ(saved.value[0], a);
  EXPECT_EQ(saved.value[1], c);
  EXPECT_EQ(Json::parse(read_text(f.deploy_dir() / "targets.json")), saved.value);
  EXPECT_FALSE(fs::exists(f.deploy_dir() / "targets.json.corrupt"));
}
