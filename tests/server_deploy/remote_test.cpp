/*
 * Runs the status, install, rollback and adopt commands over ssh against a host on the loopback
 * address and checks what they leave behind. Each test brings the host up first, which also
 * creates the key and saves the target, and then lays out a project or a hand-started container as
 * files. Files in the host's state folder steer what its docker reports, and the health stub
 * answers with the tag in "live". Results are read from three places: the command's answer, the
 * progress events and the project's .env.
 */
#include <gtest/gtest.h>

#include "fake_host.h"

using namespace tovel;
using namespace tovel::testing_support;

// This is a macro because GTEST_SKIP returns from the function it stands in, which has to be the
// test itself. It must come before anything that uses the target's id or the key, since up()
// creates them.
#define HOST_UP(f) \
  if (!(f).up()) GTEST_SKIP() << (f).host.skip_reason

TEST(ServerStatus, ReadsTheHostThroughTheOwnKnownHosts) {
  RemoteFixture f;
  HOST_UP(f);
  f.managed("1.0.0", "0.9.0");
  // The older backup is created first, while the answer below must list the newer one first.
  fs::create_directories(f.project / "backups" / "20260110-101010-0.8.0");
  fs::create_directories(f.project / "backups" / "20260310-101010-0.9.0");
  const char* home = std::getenv("HOME");
  const fs::path personal = fs::path(home ? home : "/nonexistent") / ".ssh" / "known_hosts";
  const std::string personal_before = fs::exists(personal) ? read_text(personal) : "<none>";

  auto a = f.call("server_deploy_status", Json{{"id", f.id}});
  ASSERT_TRUE(a.ok) << a.value;
  // Comparing the text and not the parsed value fixes the order of the fields as well.
  EXPECT_EQ(a.value.dump(),
            R"({"host":{"compose":true,"project":true,"tag":"1.0.0","prevTag":"0.9.0","legacy":[],)"
            R"("runningImage":"tovel-server:1.0.0","images":["0.9.0","1.0.0"],)"
            R"("backups":["20260310-101010-0.9.0","20260110-101010-0.8.0"]},"liveTag":"1.0.0"})");
  // ssh-keygen -F exits with 0 when it finds the host. The name needs brackets and the port
  // because the host doesn't listen on 22.
  const std::string lookup = "ssh-keygen -F '[127.0.0.1]:" + std::to_string(f.host.port) + "' -f '" +
                             (f.deploy_dir() / "known_hosts").string() + "' >/dev/null";
  EXPECT_EQ(std::system(lookup.c_str()), 0);
  EXPECT_EQ(fs::exists(personal) ? read_text(personal) : "<none>", personal_before);
  // Reading the status changes nothing on the host and sends no progress.
  EXPECT_TRUE(f.steps().empty());

  // Without a project the hand-started containers are listed; the team
  // server being down is no failure.
  fs::remove(f.project / ".env");
  // With no live tag the health stub answers 503, so liveTag becomes null while the call still
  // succeeds.
  fs::remove(f.host.state / "live");
  // Each line is a name and an image. Just the images that start with "tovel-server:" are listed,
  // so nginx and the one with a registry prefix drop out, and the order of the rest is kept.
  write_text(f.host.state / "ps", "tovel-server|tovel-server:1.2.0\nother|nginx:1\nold|reg.io/tovel-server:1\n"
                                  "stopped|tovel-server:1.1.0\n");
  auto b = f.call("server_deploy_status", Json{{"id", f.id}});
  ASSERT_TRUE(b.ok) << b.value;
  EXPECT_EQ(b.value["host"]["project"], false);
  EXPECT_EQ(b.value["host"]["legacy"],
            Json::parse(R"([{"name":"tovel-server","image":"tovel-server:1.2.0"},)"
                        R"({"name":"stopped","image":"tovel-server:1.1.0"}])"));
  EXPECT_TRUE(b.value["liveTag"].is_null());
  EXPECT_TRUE(b.value["host"]["runningImage"].is_null());
}

TEST(ServerStatus, AChangedHostKeyIsRefusedUntilForgotten) {
  RemoteFixture f;
  HOST_UP(f);
  f.managed("1.0.0", "");
  // This first connection records the host key that the restarted host no longer matches.
  ASSERT_TRUE(f.call("server_deploy_status", Json{{"id", f.id}}).ok);
  f.host.stop();
  ASSERT_TRUE(f.host.new_host_key());
  ASSERT_EQ(f.host.start(f.call("server_deploy_public_key").value.get<std::string>()), "");
  auto a = f.call("server_deploy_status", Json{{"id", f.id}});
  EXPECT_EQ(a.value["code"], "io");
  EXPECT_EQ(a.value["message"],
            "Couldn't read the server host: the host's identity changed since Tovel last connected. If that's "
            "expected (the host was reinstalled), use Forget host key and connect again.");
  // Forgetting removes the recorded key, so the next connection meets an unknown host and accepts
  // its new key.
  ASSERT_TRUE(f.call("server_deploy_forget_host", Json{{"id", f.id}}).ok);
  auto b = f.call("server_deploy_status", Json{{"id", f.id}});
  ASSERT_TRUE(b.ok) << b.value;
  // An empty previous tag in .env is reported as null, not as "".
  EXPECT_TRUE(b.value["host"]["prevTag"].is_null());
}

TEST(ServerStatus, ARefusedKeyAndAHostWithoutDocker) {
  RemoteFixture f;
  HOST_UP(f);
  f.host.stop();
  // The host is restarted with a different key authorized, so it turns Tovel's own key away.
  ASSERT_EQ(f.host.start("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE6pJ5l6Hr0V0cbnPzvP4mN4gQ3sHc5hOgbK8xQfVWWi other"), "");
  auto a = f.call("server_deploy_status", Json{{"id", f.id}});
  EXPECT_EQ(a.value["message"],
            "Couldn't read the server host: the host refused Tovel's key. Add the key from Connect to its "
            "authorized_keys.");
  f.host.stop();
  ASSERT_EQ(f.host.start(f.call("server_deploy_public_key").value.get<std::string>()), "");
  // A docker that fails on every call gives the same result as an SSH user who may not run it.
  write_text(f.host.dir / "bin" / "docker", "#!/bin/sh\nexit 1\n");
  auto b = f.call("server_deploy_status", Json{{"id", f.id}});
  EXPECT_TRUE(b.value["message"].get<std::string>().starts_with(
      "Couldn't read the server host: this SSH user can't run docker."))
      << b.value;
}

TEST(ServerRollback, ConfirmedSwapsTheTagsAndCancelledChangesNothing) {
  RemoteFixture f;
  HOST_UP(f);
  f.managed("1.0.0", "0.9.0");
  f.confirm->answer = false;
  auto c = f.call("server_deploy_rollback", Json{{"id", f.id}});
  EXPECT_EQ(c.value, (Json{{"code", "invalidArgument"}, {"message", "Cancelled."}, {"retryable", false}}));
  // Declining the dialog is not reported as a failed step: the command's error is the whole
  // answer.
  EXPECT_TRUE(f.steps().empty());
  EXPECT_EQ(f.env_line("TOVEL_SERVER_TAG"), "1.0.0");
  ASSERT_EQ(f.confirm->titles.size(), 1u);
  EXPECT_EQ(f.confirm->messages[0],
            "Switch Studio back to 0.9.0?\n\nData written since the update is kept. Everyone is disconnected for a "
            "few seconds.");
  EXPECT_EQ(f.confirm->ok_labels[0], "Switch back");

  // The guard is free again.
  f.confirm->answer = true;
  // This call also proves that the cancelled one gave up the guard against parallel changes, or it
  // would be refused as busy.
  auto a = f.call("server_deploy_rollback", Json{{"id", f.id}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, "0.9.0");
  EXPECT_EQ(f.env_line("TOVEL_SERVER_TAG"), "0.9.0");
  // The two tags trade places: 1.0.0 with 0.9.0 behind it becomes 0.9.0 with 1.0.0 behind it. That
  // is why rolling back twice ends where it began.
  EXPECT_EQ(f.env_line("TOVEL_SERVER_PREV_TAG"), "1.0.0");
  // A rollback has neither an upload nor a backup step, in keeping with the dialog's promise that
  // newer data is kept.
  EXPECT_EQ(f.steps(), (std::vector<std::string>{"start", "health", "done"}));
  EXPECT_EQ(f.progress().back(), (Json{{"targetId", f.id}, {"step", "done"}, {"message", "Studio is on 0.9.0"}}));
  // A second rollback switches forward again.
  EXPECT_EQ(f.call("server_deploy_rollback", Json{{"id", f.id}}).value, "1.0.0");
}

TEST(ServerRollback, NoPreviousVersionIsReportedAsFailed) {
  RemoteFixture f;
  HOST_UP(f);
  f.managed("1.0.0", "");
  auto a = f.call("server_deploy_rollback", Json{{"id", f.id}});
  EXPECT_EQ(a.value["message"], "There is no previous version to go back to.");
  // The missing version is noticed before the user is asked. Unlike a cancel, it does send a
  // "failed" step.
  EXPECT_TRUE(f.confirm->titles.empty());
  EXPECT_EQ(f.progress(), (std::vector<Json>{Json{{"targetId", f.id},
                                                  {"step", "failed"},
                                                  {"message", "There is no previous version to go back to."}}}));
}

namespace {

// A saved image of `total` bytes whose manifest names tovel-server:{tag}.
fs::path make_image(const fs::path& dir, const std::string& tag, std::size_t total) {
  // The total must be a multiple of 512 and more than 2560, because the layer's size is what
  // remains after five blocks, and a smaller total would wrap around. The manifest must fit into
  // one block.
  fs::create_directories(dir / "img");
  write_text(dir / "img" / "manifest.json", R"([{"Config":"c.json","RepoTags":["tovel-server:)" + tag + R"("]}])");
  // Two 512-byte headers, the manifest's block and the two closing blocks.
  write_text(dir / "img" / "layer.tar", std::string(total - 5 * 512, 'x'));
  const fs::path out = dir / ("server-" + tag + ".tar");
  // "-b 1" stops tar from padding the end to its usual larger record, and the ustar format adds no
  // extended headers. So 1 MiB comes out exactly: a layer of 2043 blocks and the five others make
  // 2048.
  std::string cmd = "tar -b 1 --format=ustar -cf '" + out.string() + "' -C '" + (dir / "img").string() +
                    "' manifest.json layer.tar";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return out;
}

}  // namespace

TEST(ServerInstall, UploadsInPercentStepsBacksUpAndPrunes) {
  RemoteFixture f;
  HOST_UP(f);
  f.managed("1.0.0", "0.9.0");
  write_text(f.srvdata / "tovel-server.db", "db-1");
  // The first ten names differ in their last date digit. The eleventh repeats the first date with
  // the time 000001, which keeps it a folder of its own.
  for (int i = 0; i < 11; ++i) fs::create_directories(f.project / "backups" / ("2025010" + std::to_string(i % 10) + "-00000" + std::to_string(i / 10) + "-old"));
  const fs::path image = make_image(f.root, "2.0.0", 1 << 20);
  // The progress figures below rest on this exact size.
  ASSERT_EQ(fs::file_size(image), 1u << 20);
  write_text(f.host.state / "load-tag", "2.0.0");
  f.picker->answer = {image.string()};
  auto pick = f.call("server_deploy_pick_image");
  ASSERT_TRUE(pick.ok) << pick.value;
  EXPECT_EQ(pick.value, (Json{{"name", "server-2.0.0.tar"}, {"size", 1 << 20}, {"tag", "2.0.0"}}));

  auto a = f.call("server_deploy_install", Json{{"id", f.id}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, "2.0.0");
  EXPECT_EQ(f.confirm->messages.at(0),
            "Update Studio (127.0.0.1) from 1.0.0 to 2.0.0?\n\nEveryone is disconnected for about a minute. The "
            "databases are backed up first, and if 2.0.0 doesn't start, Tovel restores them and 1.0.0.");
  std::vector<std::uint64_t> sent;
  for (auto& p : f.progress())
    if (p["step"] == "upload") {
      EXPECT_EQ(p["total"], 1u << 20);
      EXPECT_EQ(p["message"], "Uploading 2.0.0");
      sent.push_back(p["sent"].get<std::uint64_t>());
    }
  // The 1 MiB image is reported in four steps of 256 KiB, 25 percent each. The figure is the
  // running sum, so the last one equals the total.
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{1u << 18, 2u << 18, 3u << 18, 4u << 18}));
  EXPECT_EQ(f.steps(), (std::vector<std::string>{"upload", "upload", "upload", "upload", "backup", "health", "done"}));
  EXPECT_EQ(f.env_line("TOVEL_SERVER_TAG"), "2.0.0");
  EXPECT_EQ(f.env_line("TOVEL_SERVER_PREV_TAG"), "1.0.0");
  // Eleven old backups and the new one: ten are kept, the new one among them.
  std::vector<std::string> kept;
  // Twelve folders less the two that were pruned leave ten. The iterator has no fixed order, so
  // the new backup is searched for by name.
  for (auto& e : fs::directory_iterator(f.project / "backups")) kept.push_back(e.path().filename().string());
  EXPECT_EQ(kept.size(), 10u);
  bool found = false;
  // A backup is named after the version it was taken from, 1.0.0, and not after the one being
  // installed.
  for (auto& k : kept)
    if (k.ends_with("-1.0.0")) {
      found = true;
      EXPECT_EQ(read_text(f.project / "backups" / k / "tovel-server.db"), "db-1");
    }
  EXPECT_TRUE(found);

  // The same tag again is not uploaded a second time.
  f.clear_events();
  ASSERT_TRUE(f.call("server_deploy_install", Json{{"id", f.id}}).ok);
  EXPECT_EQ(f.progress().at(0)["message"], "2.0.0 is already on the host");
  // Without a byte count the event is a plain message, which shows that no transfer took place.
  EXPECT_FALSE(f.progress().at(0).contains("sent"));
}

TEST(ServerInstall, AFailingStartRestoresThePreviousVersionAndItsDatabases) {
  RemoteFixture f;
  HOST_UP(f);
  f.managed("1.0.0", "0.9.0");
  write_text(f.srvdata / "tovel-server.db", "good");
  // The host already has 2.0.0, so there is a single upload step and the failure comes from
  // starting the container.
  write_text(f.host.state / "images", "1.0.0\n2.0.0\n");
  // The file's presence is enough to make the start of 2.0.0 fail.
  write_text(f.host.state / "fail-up-2.0.0", "");
  f.picker->answer = {make_image(f.root, "2.0.0", 100 * 512).string()};
  ASSERT_TRUE(f.call("server_deploy_pick_image").ok);
  auto a = f.call("server_deploy_install", Json{{"id", f.id}});
  EXPECT_EQ(a.value["code"], "io");
  const std::string want =
      "Starting the new version failed: container tovel-server exited (1), so Tovel restored 1.0.0 and its "
      "databases. Nothing was lost.";
  EXPECT_EQ(a.value["message"], want);
  // The health step follows the restore, so it belongs to the restored 1.0.0. The run still ends
  // as failed although the server is up again.
  EXPECT_EQ(f.steps(), (std::vector<std::string>{"upload", "backup", "restore", "health", "failed"}));
  EXPECT_EQ(f.progress().back()["message"], want);
  EXPECT_EQ(f.env_line("TOVEL_SERVER_TAG"), "1.0.0");
  // Going back swaps the tags as a rollback does, so the version that failed now stands as the
  // previous one.
  EXPECT_EQ(f.env_line("TOVEL_SERVER_PREV_TAG"), "2.0.0");
  EXPECT_EQ(read_text(f.srvdata / "tovel-server.db"), "good");
}

TEST(ServerInstall, FrameRefusalsSendNoProgress) {
  RemoteFixture f;
  HOST_UP(f);
  // Nothing has been picked in this fixture yet, so the install stops before the dialog and before
  // any connection.
  auto none = f.call("server_deploy_install", Json{{"id", f.id}});
  EXPECT_EQ(none.value["message"], "Choose a server image first.");
  f.picker->answer = {};
  EXPECT_TRUE(f.call("server_deploy_pick_image").value.is_null());
  auto gone = f.call("server_deploy_rollback", Json{{"id", "srv-0"}});
  EXPECT_EQ(gone.value["message"], "That server isn't in the list any more.");
  // The role changes last because the earlier calls need an admin to get as far as their own
  // refusals.
  f.role = "member";
  EXPECT_EQ(f.call("server_deploy_status", Json{{"id", f.id}}).value["message"], "Server Update is for server admins.");
  EXPECT_TRUE(f.steps().empty());
}

TEST(ServerAdopt, AHandStartedContainerBecomesTheManagedProject) {
  RemoteFixture f;
  HOST_UP(f);
  fs::create_directories(f.srvdata);
  // One folder per container describes it to the host's docker: its image, data folder, port and
  // environment.
  const fs::path c = f.host.state / "c" / "tovel-server";
  write_text(c / "image", "tovel-server:1.2.0");
  write_text(c / "data", f.srvdata.string());
  write_text(c / "port", "9000");
  write_text(c / "env", "A=1\nPATH=/bin\nSECRET=s3\n");
  // These are the variables the image brings along. Adoption keeps just what the container adds to
  // them, so A and PATH drop out and SECRET alone reaches server.env.
  write_text(f.host.state / "imgenv", "A=1\nPATH=/bin\n");
  write_text(f.host.state / "live", "1.2.0");

  // The last name has 129 characters, one more than is allowed. A leading dash is refused because
  // docker would read the name as an option.
  for (std::string bad : std::vector<std::string>{"-oops", "", "a b", std::string(129, 'c')}) {
    auto r = f.call("server_deploy_adopt", Json{{"id", f.id}, {"container", bad}});
    EXPECT_EQ(r.value["message"], "The container name contains characters that aren't allowed") << bad;
  }
  auto a = f.call("server_deploy_adopt", Json{{"id", f.id}, {"container", "tovel-server"}});
  ASSERT_TRUE(a.ok) << a.value << read_text(f.host.state / "docker.log");
  EXPECT_EQ(a.value, "1.2.0");
  EXPECT_EQ(f.env_line("TOVEL_SERVER_PORT"), "9000");
  EXPECT_EQ(f.env_line("TOVEL_SERVER_TAG"), "1.2.0");
  EXPECT_EQ(f.env_line("TOVEL_SERVER_PREV_TAG"), "");
  EXPECT_EQ(f.env_line("TOVEL_SERVER_DATA"), f.srvdata.string());
  EXPECT_EQ(read_text(f.project / "server.env"), "SECRET=s3\n");
  EXPECT_EQ(file_mode(f.project / "server.env"), 0600u);
  // The scratch copy of the container's environment holds the secret too, so it must not stay
  // behind.
  EXPECT_FALSE(fs::exists(f.project / ".container.env"));
  // The old container is set aside under the "-pre-tovel" name during the change and is removed
  // once the new one is healthy.
  EXPECT_FALSE(fs::exists(f.host.state / "c" / "tovel-server-pre-tovel"));
  EXPECT_EQ(f.steps(), (std::vector<std::string>{"start", "health", "done"}));
  EXPECT_EQ(f.progress().back()["message"], "Tovel now manages this server (1.2.0)");

  // A second adoption stops before touching anything.
  auto again = f.call("server_deploy_adopt", Json{{"id", f.id}, {"container", "tovel-server"}});
  // The .env written by the first adoption marks the folder as taken.
  EXPECT_EQ(again.value["message"],
            "Setting up the managed project failed: " + f.project.string() + " already holds a Tovel project.");
}

TEST(ServerAdopt, ADataFolderWithShellCharactersIsRefused) {
  RemoteFixture f;
  HOST_UP(f);
  const fs::path c = f.host.state / "c" / "old";
  write_text(c / "image", "tovel-server:1.2.0");
  // A shell that expanded this path would run the command inside it, and the blank would split it
  // in two.
  write_text(c / "data", "/srv/$(touch /tmp/x) data");
  write_text(c / "env", "");
  write_text(f.host.state / "imgenv", "");
  auto a = f.call("server_deploy_adopt", Json{{"id", f.id}, {"container", "old"}});
  // (ssh's first-connection notice may come before the script's line.)
  const std::string m = a.value["message"].get<std::string>();
  EXPECT_TRUE(m.starts_with("Setting up the managed project failed: ")) << m;
  EXPECT_TRUE(m.ends_with("\nold mounts /data from a folder whose name holds blanks or shell characters; move it to a "
                          "plain path first."))
      << m;
  EXPECT_FALSE(fs::exists(f.project / ".env"));
  // The refusal comes before the old container is renamed, so it is still there under its own
  // name.
  EXPECT_TRUE(fs::exists(c));
  EXPECT_EQ(f.steps().back(), "failed");
}

TEST(ServerRollback, TheHeadlessDriverAnswersConfirmationsFromTheRequest) {
  RemoteFixture f;
  HOST_UP(f);
  f.managed("1.0.0", "0.9.0");
  // The driver is a process of its own and doesn't share the fixture's session, so every run has
  // to open one before the rollback.
  const std::string session =
      Json{{"cmd", "set_server_session"}, {"args", {{"serverUrl", f.server.url("")}, {"token", "tok"}}}}.dump();
  const std::string rollback = Json{{"cmd", "server_deploy_rollback"}, {"args", {{"id", f.id}}}}.dump();
  auto run = [&](const std::string& extra) {
    std::string req = rollback;
    // Inserting before the last brace places the extra text at the top level of the request,
    // beside "cmd" and "args". With an empty text the request stays as it was.
    req.insert(req.size() - 1, extra);
    write_text(f.root / "in.jsonl", session + "\n" + req + "\n");
    std::string cmd = std::string(TOVEL_INVOKE_BIN) + " < '" + (f.root / "in.jsonl").string() + "' > '" +
                      (f.root / "out.jsonl").string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_text(f.root / "out.jsonl");
  };
  // A request that doesn't mention the confirmation counts as a no, just like an explicit false.
  // Both come before the confirmed run because they leave the tags alone.
  for (const std::string& extra : {std::string(""), std::string(",\"confirm\":false")}) {
    const std::string out = run(extra);
    EXPECT_NE(out.find(R"({"err":{"code":"invalidArgument","message":"Cancelled.","retryable":false}})"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("server-deploy-progress"), std::string::npos) << out;
  }
  const std::string out = run(",\"confirm\":true");
  EXPECT_NE(out.find(R"({"ok":"0.9.0"})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("step":"start")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("step":"done")"), std::string::npos) << out;
  EXPECT_EQ(f.env_line("TOVEL_SERVER_TAG"), "0.9.0");
}

TEST(ServerRollback, OneChangeAtATimeWhileADialogIsOpen) {
  RemoteFixture f;
  HOST_UP(f);
  f.managed("1.0.0", "0.9.0");
  std::promise<void> release;
  // The hook may be stored in a std::function, which needs copyable captures. A shared future can
  // be copied where a plain one can't.
  std::shared_future<void> released = release.get_future().share();
  f.confirm->hold = [released] { released.wait(); };
  // The first rollback blocks inside its dialog, so it needs a thread of its own while this one
  // tries the other commands.
  std::thread first([&] { f.call("server_deploy_rollback", Json{{"id", f.id}}); });
  // Waits up to 30 seconds, 600 times 50 milliseconds, because the rollback reads the host before
  // it asks.
  for (int i = 0; i < 600 && f.confirm->shown() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(f.confirm->shown(), 1u);
  auto busy = f.call("server_deploy_adopt", Json{{"id", f.id}, {"container", "tovel-server"}});
  // This error has no "retryable" field, and comparing the whole object checks that too.
  EXPECT_EQ(busy.value, (Json{{"code", "busy"}, {"message", "Another server change is still running."}}));
  // A status read runs regardless.
  EXPECT_TRUE(f.call("server_deploy_status", Json{{"id", f.id}}).ok);
  // The dialog is let go before the join, which would otherwise wait forever. The .env is read
  // after it, when the rollback has finished.
  release.set_value();
  first.join();
  EXPECT_EQ(f.env_line("TOVEL_SERVER_TAG"), "0.9.0");
}
