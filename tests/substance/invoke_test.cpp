// The Substance commands from outside, through the headless driver: the
// stand-in renderer as TOVEL_SBSRENDER, a loopback team server, a scanned
// vault, stand-ins for xdg-open and Designer, and a private TMPDIR.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "invoke_driver.h"
#include "sbsar_fixtures.h"
#include "standin.h"
#include "team_server.h"
#include "tovel/core/base64.h"
#include "tovel/stores/index_entry.h"
#include "ui_chip.h"

using namespace tovel;
using namespace tovel::substance::testing;
using tovel::testing_support::DriverProcess;
namespace fx = tovel::sbsar::fixtures;
using OJson = nlohmann::ordered_json;

namespace {

// Each output covers one case. "diffuse" gets its usage from its channel, while "Normal" has no
// channel and is known by its identifier. "../up" would leave the output folder if used as a file
// name, and a request for Height is refused below. "spec" has a usage the default cook leaves out.
// The inputs are a single number, a pair, and the seed, which callers may set only through its own
// field.
const char* kWood = R"(<sbsdescription><graphs>
<graph pkgurl="pkg://mats/wood" label="Wood">
 <inputs>
  <input identifier="roughness" type="0" default="0.5"/>
  <input identifier="tiling" type="1" default="1,1"/>
  <input identifier="$randomseed" type="4" default="0"/>
 </inputs>
 <outputs>
  <output identifier="diffuse"><outputgui label="Diffuse"><channels><channel names="baseColor"/></channels></outputgui></output>
  <output identifier="Normal"/>
  <output identifier="../up"><outputgui><channels><channel names="height"/></channels></outputgui></output>
  <output identifier="spec"><outputgui><channels><channel names="specular"/></channels></outputgui></output>
 </outputs>
 <sbspresets><sbspreset label="Worn"/></sbspresets>
</graph></graphs></sbsdescription>)";

// Packs the description as the archive's single member, so the package can be described without
// running the renderer.
std::string wood_package() {
  auto bytes = fx::archive_bytes(fx::pack_files({{"wood.xml", std::string(kWood)}}, fx::Method::lzma2));
  return std::string(bytes.begin(), bytes.end());
}


class Invoke : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_dir("invoke");
    tmp_ = root_ / "tmp";
    data_ = root_ / "data";
    fs::create_directories(tmp_);
    standin_ = std::make_unique<Standin>(root_ / "ctl");
    // Three chips with different grants: vault may use the Substance commands, mediagrab may not
    // and serves to test the gate, and toolbox holds only the grant for the Fernwick tools.
    tovel::testing_support::write_ui_chip(data_, "vault", {"substance", "files:library"});
    tovel::testing_support::write_ui_chip(data_, "mediagrab", {"media"});
    tovel::testing_support::write_ui_chip(data_, "toolbox", {"tools:fernwick"});
    // xdg-open and Designer stand-ins record their arguments.
    put(root_ / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (root_ / "opened").string() + "'\n");
    // "$*" joins the arguments into one line and >> appends it, so the file holds one line per
    // start.
    put(root_ / "designer", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (root_ / "designed").string() + "'\n");
    // The scripts are started directly, so they need the execute bit.
    for (auto p : {root_ / "bin/xdg-open", root_ / "designer"}) fs::permissions(p, fs::perms::owner_all);
    env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", tmp_.c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("SBS_STANDIN_DIR", standin_->dir().c_str()));
    // The test's own folder comes first, so its xdg-open is found before one installed on the
    // machine. The system folders stay for what the scripts need.
    env_.push_back(std::make_unique<ScopedEnv>("PATH", ((root_ / "bin").string() + ":/usr/bin:/bin").c_str()));
    // Unset, so that a Designer configured on the machine cannot change a result; the test that
    // needs one sets its own.
    env_.push_back(std::make_unique<ScopedEnv>("TOVEL_SBS_DESIGNER", nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("TOVEL_SBSRENDER", Standin::program().c_str()));
  }
  // The process goes first, since it works in these folders and was started with these variables.
  // The folders are removed last.
  void TearDown() override {
    driver_.reset();
    env_.clear();
    fs::remove_all(root_);
  }
  // The arguments count only when a process is started. While one is running they are ignored and
  // the running one is returned, so reset driver_ before asking for others.
  DriverProcess& driver(std::vector<std::string> args = {}) {
    if (!driver_) driver_ = std::make_unique<DriverProcess>(TOVEL_INVOKE_BIN, root_, data_, std::move(args));
    return *driver_;
  }
  // One request's answer: {"ok": ...} or {"err": ...}.
  OJson call(const std::string& cmd, const OJson& args) {
    // No answer within 60 seconds is recorded as a failure and yields a null value, so the caller
    // goes on and its own check fails as well.
    auto a = driver().request(OJson({{"cmd", cmd}, {"args", args}}).dump(), std::chrono::seconds(60));
    EXPECT_TRUE(a) << cmd;
    return a ? *a : OJson();
  }
  // Reduces an answer to text that can be compared with an expected error. An error may be an
  // object with a message or a plain string. A success comes back as "(ok) " and its content, so a
  // test that expected a refusal fails and shows what it got instead.
  static std::string message(const OJson& answer) {
    if (!answer.contains("err")) return "(ok) " + answer.dump();
    const auto& e = answer["err"];
    return e.is_object() ? e.value("message", "") : e.is_string() ? e.get<std::string>() : e.dump();
  }
  // Needed again after each restart of the driver. The ASSERT only leaves this helper, not the
  // test that called it.
  void sign_in() {
    auto a = call("set_server_session", {{"serverUrl", server_.url()}, {"token", server_.token}});
    ASSERT_TRUE(a.contains("ok")) << a.dump();
  }
  std::string bundle_path(const std::string& file) { return VersionedServer::path("vault", "bundles", file); }
  // Folders the renderer's runs left in the temporary folder.
  std::vector<std::string> working_folders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      std::string name = e.path().filename().string();
      // The cache and player folders are meant to outlast a run and are left out by exact name. A
      // name such as tovel-sbs-player-x still counts, because only the bare name is exempt.
      if ((name.starts_with("tovel-sbs-") && name != "tovel-sbs-cache" && name != "tovel-sbs-player") ||
          name.starts_with("tovel-sf-"))
        out.push_back(name);
    }
    return out;
  }
  // A scanned vault library holding the file; the asset's id.
  std::string vault_asset(const std::string& rel, const std::string& bytes) {
    const fs::path art = root_ / "art";
    put(art / rel, bytes);
    // Dated an hour back so that the file does not look freshly written when the scan meets it.
    fs::last_write_time(art / rel, fs::file_time_type::clock::now() - std::chrono::hours(1));
    // The root's id matters: the scan's index for it is read back as r1.json in asset_id.
    put(data_ / "artistvault/scopes/vault/roots.json",
        OJson::array({{{"id", "r1"}, {"path", art.string()}, {"kind", "library"}, {"addedAtMs", 1}}}).dump());
    // Sent without waiting for its reply, because what counts is the later event that the scan is
    // complete; the index is read only after that. Other files a test needs in the library must be
    // in place before this call.
    driver().send(R"({"cmd":"caps_files_scan","args":{"pluginId":"vault"}})");
    auto done = driver().wait_for(
        [](const OJson& j) {
          // The event name is tested first because [] on a constant JSON object requires the key
          // to exist, and other lines from the driver need not have a payload.
          return j.value("event", "") == "engine-event" && j["payload"]["type"] == "taskProgress" &&
                 j["payload"]["task"]["label"] == "Scan complete";
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(done);
    return asset_id(rel);
  }
  // The id of a file of the scanned library.
  std::string asset_id(const std::string& rel) {
    // The relative path must match exactly. If the file is not in the index, a failure is recorded
    // and an empty id is returned.
    auto list = parse_vault_index(slurp(data_ / "artistvault/scopes/vault/index/r1.json"));
    EXPECT_TRUE(list);
    if (list)
      for (const auto& e : *list)
        if (e.relPath == rel) return e.id;
    ADD_FAILURE() << "no asset " << rel;
    return "";
  }

  // tmp_ is the driver's TMPDIR, where caches and working folders appear; data_ holds the chips
  // and the vault's index. Both lie under root_, so removing that clears everything.
  fs::path root_, tmp_, data_;
  std::unique_ptr<Standin> standin_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  // Lives in the test process, so its files and its download count carry over when the driver is
  // restarted.
  VersionedServer server_;
  // Declared last and therefore destroyed first, before the server and the environment it depends
  // on.
  std::unique_ptr<DriverProcess> driver_;
};

TEST_F(Invoke, AvailabilityAndTheGate) {
  // Comparing the dumped text also fixes the order of the keys, not only their values.
  EXPECT_EQ(call("caps_substance_available", {{"pluginId", "vault"}}).dump(),
            OJson({{"ok", {{"ok", true}, {"path", Standin::program()}}}}).dump());
  EXPECT_EQ(message(call("caps_substance_available", {{"pluginId", "mediagrab"}})),
            "plugin 'mediagrab' did not declare the 'substance' capability");
  // The running process already has its copy of the environment, so it must end before the
  // variable is unset; the next call starts a new one.
  driver_->finish();
  driver_.reset();
  ScopedEnv none("TOVEL_SBSRENDER", nullptr);
  // An absent renderer is an ordinary answer here, not an error. It stays absent for the loop
  // below, whose arguments are also unusable in themselves, such as "!" as base64. The capability
  // message still has to win over all of that.
  EXPECT_EQ(call("caps_substance_available", {{"pluginId", "vault"}}).dump(),
            OJson({{"ok", {{"ok", false}, {"path", nullptr}}}}).dump());
  // Every command gates first.
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, OJson>>{
           {"caps_substance_render", {{"pluginId", "mediagrab"}, {"sbsarB64", "!"}}},
           {"caps_substance_cook", {{"pluginId", "mediagrab"}, {"req", {{"target", {{"assetId", "a"}}}}}}},
           {"caps_substance_cancel", {{"pluginId", "mediagrab"}, {"requestId", "a:1"}}},
           {"caps_substance_describe", {{"pluginId", "mediagrab"}, {"target", {{"coll", "bundles"}, {"fileId", "f"}}}}},
           {"caps_substance_open_in_player", {{"pluginId", "mediagrab"}, {"name", "x"}, {"sbsarB64", ""}}}})
    EXPECT_EQ(message(call(cmd, args)), "plugin 'mediagrab' did not declare the 'substance' capability") << cmd;
  // The gate looks at the single grant: vault may use Substance but not the Fernwick tools.
  EXPECT_EQ(message(call("caps_tools_fernwick_setup", {{"pluginId", "vault"}})),
            "plugin 'vault' did not declare the 'tools:fernwick' capability");
}

TEST_F(Invoke, DescribingTeamServerFiles) {
  // The package sits in a subfolder beside another file, so the member has to be found by its
  // extension.
  server_.put(bundle_path("wood"), 2, tar_gz({{"README.txt", "x"}, {"mats/Wood.sbsar", wood_package()}}));
  server_.put(bundle_path("odd"), 1, tar_gz({{"odd.sbsar", "not a 7z archive at all"}}));
  server_.put(bundle_path("none"), 1, tar_gz({{"README.txt", "x"}}));
  standin_->listing("GRAPH-URL pkg://odd/g\nINPUT size INTEGER2\nOUTPUT out_a baseColor\nPRESET Shiny\n");
  const OJson target = {{"coll", "bundles"}, {"fileId", "wood"}};
  EXPECT_EQ(message(call("caps_substance_describe", {{"pluginId", "vault"}, {"target", target}})),
            "not signed in to a team server");
  sign_in();
  auto wood = call("caps_substance_describe", {{"pluginId", "vault"}, {"target", target}});
  ASSERT_TRUE(wood.contains("ok")) << wood.dump();
  // Read from the package itself, without a renderer; the run count checked below confirms it.
  EXPECT_EQ(wood["ok"]["source"], "xml");
  EXPECT_EQ(wood["ok"]["maxSizeLog2"], 13);
  EXPECT_EQ(wood["ok"]["engine"], nullptr);
  EXPECT_EQ(wood["ok"]["graphs"][0]["url"], "pkg://mats/wood");
  auto odd = call("caps_substance_describe",
                  {{"pluginId", "vault"}, {"target", {{"coll", "bundles"}, {"fileId", "odd"}, {"version", 1}}}});
  ASSERT_TRUE(odd.contains("ok")) << odd.dump();
  EXPECT_EQ(odd["ok"]["source"], "sbsrender");
  EXPECT_EQ(odd["ok"]["graphs"][0]["inputs"][0]["type"], "int2");
  EXPECT_EQ(odd["ok"]["graphs"][0]["outputs"][0]["usage"], "basecolor");
  // The single run belongs to the odd file; describing the wood package added none.
  ASSERT_EQ(standin_->runs().size(), 1u);
  const auto info = standin_->runs()[0];
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0], "info");
  EXPECT_EQ(info[1], "--input");
  // The renderer is given the cached download: the file lies in an entry folder, which lies
  // directly in the cache folder.
  EXPECT_TRUE(fs::path(info[2]).parent_path().parent_path() == tmp_ / "tovel-sbs-cache") << info[2];
  // Unchanged files: no second download, no second listing, same answer.
  const auto downloads = server_.downloads();
  EXPECT_EQ(call("caps_substance_describe", {{"pluginId", "vault"}, {"target", target}}), wood);
  auto again = call("caps_substance_describe",
                    {{"pluginId", "vault"}, {"target", {{"coll", "bundles"}, {"fileId", "odd"}, {"version", 1}}}});
  EXPECT_EQ(again, odd);
  EXPECT_EQ(server_.downloads(), downloads);
  // The listing's result is kept as well as the download, so the second question about the odd
  // file starts nothing.
  EXPECT_EQ(standin_->runs().size(), 1u);
  // The download itself succeeds; the refusal comes from looking through the archive.
  EXPECT_EQ(message(call("caps_substance_describe",
                         {{"pluginId", "vault"}, {"target", {{"coll", "bundles"}, {"fileId", "none"}}}})),
            "server file none has no .sbsar member");
  // A target is either an asset id or a collection with a file id. A file id alone fits neither
  // form.
  EXPECT_EQ(message(call("caps_substance_describe", {{"pluginId", "vault"}, {"target", {{"fileId", "x"}}}})),
            "invalid args `target` for command `caps_substance_describe`: data did not match any variant of untagged "
            "enum SbsTarget");
  // The listing file is gone.
  for (const auto& e : fs::directory_iterator(tmp_))
    EXPECT_FALSE(e.path().filename().string().starts_with("tovel-sbs-info-")) << e.path();
}

TEST_F(Invoke, CookingAVaultAsset) {
  const std::string id = vault_asset("mats/wood.sbsar", wood_package());
  const fs::path file = root_ / "art/mats/wood.sbsar";
  const OJson target = {{"assetId", id}};
  // The request is taken by value, so adding the target leaves the caller's object alone.
  auto cook = [&](OJson req) {
    req["target"] = target;
    return call("caps_substance_cook", {{"pluginId", "vault"}, {"req", req}});
  };
  // Refusals come before any process starts.
  const std::vector<std::pair<OJson, std::string>> refusals = {
      {{{"sizeLog2", 4}}, "sizeLog2 must be 5..=13"},
      {{{"sizeLog2", 14}}, "sizeLog2 must be 5..=13"},
      {{{"graph", "pkg://nope"}}, "unknown graph pkg://nope"},
      {{{"preset", "Shiny"}}, "unknown preset 'Shiny'"},
      {{{"values", {{"b", 1}, {"a", 1}}}}, "unknown input 'a'"},
      {{{"values", {{"tiling", 2}}}}, "tiling: expected 2 numbers"},
      {{{"values", {{"$randomseed", 2}}}}, "$randomseed: set it through sizeLog2 / seed"},
      {{{"seed", -1}}, "seed must be 0..=2147483647"},
      {{{"outputs", OJson::array()}}, "outputs must name at least one usage"},
      {{{"outputs", {"Height"}}}, "the graph has no 'Height' output"},
      {{{"requestId", "a b"}}, "requestId must be 1-128 chars of [A-Za-z0-9_.:-]"},
  };
  // 4 and 14 lie just outside the allowed range. With two unknown inputs the error names "a"
  // although "b" was written first, so the message does not depend on the order in the request.
  // Names are quoted back as the caller spelled them, as in 'Height'.
  for (const auto& [req, text] : refusals) EXPECT_EQ(message(cook(req)), text) << req.dump();
  // Every refusal above must have come before the renderer was started, or a run would be recorded
  // here.
  EXPECT_TRUE(standin_->runs().empty());

  // The default cook: first graph, 512 px, PBR outputs only, no seed.
  auto plain = cook(OJson::object());
  ASSERT_TRUE(plain.contains("ok")) << plain.dump();
  const auto run = standin_->runs().back();
  // Five arguments follow the output folder: --output-name, its value, --output-format, png and
  // --no-report. That puts the folder sixth from the end.
  const std::string out_dir = run[run.size() - 6];
  // The checked file, kept open for the renderer and named as a package.
  EXPECT_TRUE(run.at(2).ends_with(".sbsar") && run.at(2).find("tovel-sbs-input-") != std::string::npos) << run.at(2);
  // The path given to the renderer is not the library's own, so the content is compared to show
  // that it leads to the asset.
  EXPECT_EQ(standin_->input_seen(), slurp(file));
  // The input path and the output folder differ from run to run and are copied from the run
  // itself; every other argument and its position is fixed. Size 9 stands for 2^9, the 512 pixels
  // checked below.
  EXPECT_EQ(run, (std::vector<std::string>{"render", "--input", run[2], "--input-graph", "pkg://mats/wood",
                                           "--set-value", "$outputsize@9,9", "--input-graph-output", "diffuse",
                                           "--input-graph-output", "Normal", "--output-path", out_dir, "--output-name",
                                           "{outputNodeName}", "--output-format", "png", "--no-report"}));
  EXPECT_TRUE(fs::path(out_dir).filename().string().starts_with("tovel-sbs-cook-"));
  const auto& maps = plain["ok"]["maps"];
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0]["usage"], "basecolor");
  EXPECT_EQ(maps[0]["width"], 512);
  EXPECT_EQ(maps[0]["height"], 512);
  EXPECT_TRUE(base64_decode(maps[0]["pngB64"].get<std::string>())->size() > 24);
  // Maps of this size travel inside the answer. The large cooks below are the reverse, with a path
  // and no bytes.
  EXPECT_FALSE(maps[0].contains("path"));
  EXPECT_EQ(plain["ok"]["cached"], false);
  // The id is returned only if the request had one.
  EXPECT_FALSE(plain["ok"].contains("requestId"));

  // Everything at once: values in the description's order, preset, seed.
  auto full = cook({{"sizeLog2", 5}, {"preset", "Worn"}, {"seed", 7}, {"outputs", {"normal", "BaseColor", "baseColor"}},
                    {"values", {{"tiling", {2, 2}}, {"roughness", 0.25}}}, {"requestId", "vault-sbs:a:1.5"}});
  ASSERT_TRUE(full.contains("ok")) << full.dump();
  auto args = standin_->runs().back();
  // Removes the seven arguments from --output-path to --no-report, which the default cook has
  // already checked.
  args.erase(args.end() - 7, args.end());
  // The request names tiling before roughness, but the values follow the package's order. Outputs
  // keep the order asked for, so Normal comes before diffuse, and BaseColor and baseColor together
  // select diffuse once. The size and seed come after the ordinary values.
  EXPECT_EQ(args, (std::vector<std::string>{"render", "--input", args.at(2), "--input-graph", "pkg://mats/wood",
                                            "--use-preset", "Worn", "--set-value", "roughness@0.25", "--set-value",
                                            "tiling@2,2", "--set-value", "$outputsize@5,5", "--set-value",
                                            "$randomseed@7", "--input-graph-output", "Normal", "--input-graph-output",
                                            "diffuse"}));
  EXPECT_EQ(full["ok"]["requestId"], "vault-sbs:a:1.5");
  EXPECT_EQ(full["ok"]["maps"][0]["usage"], "normal");

  // Above 2048 px the maps stay on disk under the material's entry; two kept.
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    // 2^12 is 4096 pixels, above the 2048 up to which maps are sent inside the answer.
    auto big = cook({{"sizeLog2", 12}, {"outputs", {"basecolor"}}});
    ASSERT_TRUE(big.contains("ok")) << big.dump();
    const auto& m = big["ok"]["maps"][0];
    EXPECT_EQ(m["width"], 4096);
    EXPECT_FALSE(m.contains("pngB64"));
    paths.push_back(m["path"]);
    // Keeps the cooks apart in time, because the checks below expect the oldest one to be dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // From the map upwards the levels are the cook's own folder, "cooks", the material's entry, and
  // the cache folder.
  const fs::path cooks = fs::path(paths[0]).parent_path().parent_path();
  EXPECT_EQ(cooks.filename(), "cooks");
  EXPECT_EQ(cooks.parent_path().parent_path(), tmp_ / "tovel-sbs-cache");
  // The third cook pushed out the first; the two newer ones must still be readable.
  EXPECT_FALSE(fs::exists(paths[0]));
  EXPECT_TRUE(fs::exists(paths[1]) && fs::exists(paths[2]));
  EXPECT_EQ(std::distance(fs::directory_iterator(cooks), fs::directory_iterator()), 2);

  // Failures of the renderer, and none leaves a working folder.
  standin_->mode("nothing");
  // For a cook an empty result is an error, whereas the plain render returns an empty list.
  EXPECT_EQ(message(cook(OJson::object())), "sbsrender produced no maps");
  standin_->mode("fail");
  standin_->stderr_text("graph exploded\n");
  EXPECT_EQ(message(cook(OJson::object())), "sbsrender failed: graph exploded");
  // A large cook this time, whose maps would be kept on disk. The count that follows must still be
  // two: the failed cook leaves no folder behind and pushes out neither of the good ones.
  EXPECT_EQ(message(cook({{"sizeLog2", 13}})), "sbsrender failed: graph exploded");
  EXPECT_EQ(std::distance(fs::directory_iterator(cooks), fs::directory_iterator()), 2);
  EXPECT_TRUE(working_folders().empty());
}

// The renderer replaces the asset with a link to an outside file as it
// starts (a swap after the check): it still reads the checked file.
TEST_F(Invoke, TheRendererReadsTheCheckedFileNotALinkSwappedInAfter) {
  const std::string pkg = wood_package();
  const std::string id = vault_asset("m/swap.sbsar", pkg);
  const fs::path file = root_ / "art/m/swap.sbsar";
  put(root_ / "outside.sbsar", "outside bytes");
  // The link is removed first. Writing to the path while it is still a link would follow it and
  // overwrite the outside file.
  auto restore = [&] {
    fs::remove(file);
    put(file, pkg);
  };
  standin_->swap(file, root_ / "outside.sbsar");
  auto render = call("caps_substance_render_asset", {{"pluginId", "vault"}, {"assetId", id}, {"sizeLog2", 5}});
  ASSERT_TRUE(render.contains("ok")) << render.dump();
  // Without a swap that really took place, the comparison on the next line would prove nothing.
  ASSERT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(standin_->input_seen(), pkg);

  restore();
  // The swap is set again for the cook, which is a separate command and has to hold to the same
  // rule.
  standin_->swap(file, root_ / "outside.sbsar");
  auto cook = call("caps_substance_cook", {{"pluginId", "vault"}, {"req", {{"target", {{"assetId", id}}}}}});
  ASSERT_TRUE(cook.contains("ok")) << cook.dump();
  ASSERT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(standin_->input_seen(), pkg);
  // A link in place before the check: refused, no renderer run.
  const auto runs = standin_->runs().size();
  // The link left by the cook's swap is deliberately not restored, so this time the check itself
  // meets it.
  EXPECT_EQ(message(call("caps_substance_render_asset", {{"pluginId", "vault"}, {"assetId", id}})),
            "asset " + id + " is not on disk");
  EXPECT_EQ(standin_->runs().size(), runs);
}

TEST_F(Invoke, SupersedeCancelAndTimeLimitsFromOutside) {
  const std::string id = vault_asset("w.sbsar", wood_package());
  auto& d = driver();
  // The scan is done with an ordinary driver. The rest needs one that takes new requests while
  // earlier ones still run, so it is restarted with --parallel.
  d.finish();
  driver_.reset();
  auto& par = driver({"--parallel"});
  // Only runs with this argument hang, so seed 7 gives a cook that stays busy and any other seed
  // one that finishes.
  standin_->hang_on("$randomseed@7");
  // Sends without waiting. Answers are matched by sequence number, which counts the requests sent
  // to this driver from 0, so an extra send anywhere shifts the numbers noted below.
  auto cook = [&](const std::string& req_id, int seed, std::optional<int> timeout = std::nullopt) {
    OJson req = {{"target", {{"assetId", id}}}, {"seed", seed}, {"requestId", req_id}};
    if (timeout) req["timeoutMs"] = *timeout;
    par.send(OJson({{"cmd", "caps_substance_cook"}, {"args", {{"pluginId", "vault"}, {"req", req}}}}).dump());
  };
  // Answers can arrive out of order and may already have been read while waiting for another one,
  // so those seen are searched first. Events without a number count as -1 and never match.
  auto answer_of = [&](long seq) {
    for (const auto& j : par.seen)
      if (j.value("seq", -1L) == seq) return j;
    auto a = par.wait_for([&](const OJson& j) { return j.value("seq", -1L) == seq; }, std::chrono::seconds(60));
    EXPECT_TRUE(a) << seq;
    return a ? *a : OJson();
  };
  // seq 0 hangs until seq 1 of its family supersedes it.
  cook("vault-sbs:a:1", 7);
  // Waits until the first cook is in the renderer, so the second one has to stop a running
  // process.
  ASSERT_TRUE(standin_->wait_runs(1));
  cook("vault-sbs:a:2", 8);
  EXPECT_EQ(message(answer_of(0)), "sbsrender cook cancelled (superseded or cancelled)");
  // The family is the id without its last part: vault-sbs:a:1 and vault-sbs:a:2 share vault-sbs:a,
  // and the newer request wins.
  EXPECT_EQ(answer_of(1)["ok"]["requestId"], "vault-sbs:a:2");

  // Another family and another chip's same id run on; a cancel stops
  // exactly its id.
  cook("vault-sbs:b:1", 7);  // seq 2
  cook("vault-sbs:c:1", 7);  // seq 3
  // Runs are counted from the start of the test: two from the first family and one for each of the
  // new ones.
  ASSERT_TRUE(standin_->wait_runs(4));
  // Names a family, not a request. Cancelling needs the full id, so this one matches nothing and
  // is still answered with a plain null.
  par.send(R"({"cmd":"caps_substance_cancel","args":{"pluginId":"vault","requestId":"vault-sbs:b"}})");  // seq 4
  par.send(R"({"cmd":"caps_substance_cancel","args":{"pluginId":"vault","requestId":"vault-sbs:c:1"}})");  // seq 5
  EXPECT_EQ(answer_of(4)["ok"], nullptr);
  EXPECT_EQ(answer_of(5)["ok"], nullptr);
  EXPECT_EQ(message(answer_of(3)), "sbsrender cook cancelled (superseded or cancelled)");
  par.send(R"({"cmd":"caps_substance_cancel","args":{"pluginId":"vault","requestId":"vault-sbs:b:1"}})");  // seq 6
  EXPECT_EQ(message(answer_of(2)), "sbsrender cook cancelled (superseded or cancelled)");
  // Takes the cancel's own answer, so it is read before the next request goes out.
  answer_of(6);

  // A hanging renderer is killed at the time limit; 0 counts as 1000 ms.
  cook("vault-sbs:t:1", 7, 0);  // seq 7
  EXPECT_EQ(message(answer_of(7)), "sbsrender timed out after 1000 ms");
  // The driver is ended before the checks, so a process or folder found afterwards has really been
  // left over.
  par.finish();
  EXPECT_FALSE(standin_->any_left());
  EXPECT_TRUE(working_folders().empty());
}

TEST_F(Invoke, PreviewRenders) {
  const std::string pkg = wood_package();
  const std::string b64 = base64_encode(pkg);
  // Written before vault_asset runs its scan, so that one scan indexes both files.
  put(root_ / "art/m/graph.sbs", "not a package");
  fs::last_write_time(root_ / "art/m/graph.sbs", fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The upper-case extension must still count as a package.
  const std::string id = vault_asset("m/stone.SBSAR", pkg);
  const std::string sbs = asset_id("m/graph.sbs");
  // base_color is no usage, so the three files written give two maps.
  standin_->usages("basecolor\nNormal\nbase_color\n");
  // Previews clamp the size where a cook refuses it: 12 is lowered to 11, and the 3 used further
  // down is raised to 5.
  auto render = call("caps_substance_render", {{"pluginId", "vault"}, {"sbsarB64", b64}, {"sizeLog2", 12}});
  ASSERT_TRUE(render.contains("ok")) << render.dump();
  ASSERT_EQ(render["ok"].size(), 1u);
  std::set<std::string> usages;
  for (const auto& m : render["ok"]["maps"]) {
    usages.insert(m["usage"]);
    ASSERT_EQ(m.size(), 2u);
  }
  EXPECT_EQ(usages, (std::set<std::string>{"basecolor", "normal"}));
  auto run = standin_->runs().back();
  // The plain render's arguments have fixed places: the input path is at 2, the output folder at
  // 4, and the size at 8.
  EXPECT_EQ(run[8], "$outputsize@11,11");
  EXPECT_EQ(fs::path(run[2]).filename(), "material.sbsar");
  EXPECT_EQ(fs::path(run[4]).filename(), "out");
  // The decoder is strict. These lack the padding, carry a line break, use the URL alphabet, and
  // have leftover bits that are not zero: "aGk=" would be valid, but the l in "aGl=" sets a bit
  // beyond the last byte.
  for (const char* bad : {"aGk", "aGk=\n", "a-k=", "aGl="}) {
    auto a = call("caps_substance_render", {{"pluginId", "vault"}, {"sbsarB64", bad}});
    EXPECT_TRUE(message(a).starts_with("bad base64 sbsar: ")) << bad << " " << a.dump();
  }
  const auto runs = standin_->runs().size();
  auto asset = call("caps_substance_render_asset", {{"pluginId", "vault"}, {"assetId", id}, {"sizeLog2", 3}});
  ASSERT_TRUE(asset.contains("ok")) << asset.dump();
  // The checked file itself, kept open for the renderer and named as a package.
  EXPECT_TRUE(standin_->runs().back()[2].ends_with(".sbsar")) << standin_->runs().back()[2];
  EXPECT_EQ(standin_->input_seen(), pkg);
  EXPECT_EQ(standin_->runs().back()[8], "$outputsize@5,5");
  EXPECT_EQ(standin_->runs().size(), runs + 1);
  // The file is in the index, so this refusal is about its type; the next one is about an id the
  // index does not hold.
  EXPECT_EQ(message(call("caps_substance_render_asset", {{"pluginId", "vault"}, {"assetId", sbs}})),
            "asset " + sbs + " is not a .sbsar");
  EXPECT_EQ(message(call("caps_substance_render_asset", {{"pluginId", "vault"}, {"assetId", "blake3:none"}})),
            "no asset blake3:none");

  server_.put(bundle_path("s"), 1, tar_gz({{"s.sbsar", pkg}}));
  EXPECT_EQ(message(call("caps_substance_render_server_file", {{"pluginId", "vault"}, {"coll", "bundles"}, {"fileId", "s"}})),
            "not signed in to a team server");
  sign_in();
  for (int i = 0; i < 2; ++i) {
    auto s = call("caps_substance_render_server_file", {{"pluginId", "vault"}, {"coll", "bundles"}, {"fileId", "s"}});
    ASSERT_TRUE(s.contains("ok")) << s.dump();
    EXPECT_EQ(standin_->runs().back()[8], "$outputsize@9,9");
  }
  // Two renders, two downloads: previews of server files are not cached, unlike descriptions, and
  // the cache folder is never created.
  EXPECT_EQ(server_.downloads(), 2u);
  EXPECT_FALSE(fs::exists(tmp_ / "tovel-sbs-cache"));
  EXPECT_TRUE(working_folders().empty());
  // Without a renderer nothing is downloaded.
  driver_->finish();
  driver_.reset();
  ScopedEnv none("TOVEL_SBSRENDER", nullptr);
  // The new driver has no session. Signing in leaves the renderer as the only thing lacking, and
  // the unchanged count shows it is looked for before the download.
  sign_in();
  EXPECT_EQ(message(call("caps_substance_render_server_file", {{"pluginId", "vault"}, {"coll", "bundles"}, {"fileId", "s"}})),
            "sbsrender not found (install Substance 3D Designer or the Automation Toolkit)");
  EXPECT_EQ(server_.downloads(), 2u);
}

TEST_F(Invoke, CompanyStorageStandsInForTheTeamServer) {
  const fs::path dir = data_ / "plugins/vaultco/1.0.0";
  // The storage entry makes this chip keep its files on the company's server. Its files lie under
  // its own id there, not under vault's.
  put(dir / "manifest.json", OJson({{"schemaVersion", 1}, {"id", "vaultco"}, {"version", "1.0.0"},
                                    {"engineApiRange", "0.25.0"}, {"entry", {{"ui", "ui.js"}}},
                                    {"capabilities", {{"grants", {"substance"}}, {"storage", {{"server", "company"}}}}}})
                                 .dump());
  put(dir / "ui.js", "export default {};\n");
  server_.put(VersionedServer::path("vaultco", "bundles", "s"), 1, tar_gz({{"s.sbsar", wood_package()}}));
  // Sets the storage session only; no team server session is opened in this test.
  auto storage = call("set_storage_session", {{"serverUrl", server_.url()}, {"token", server_.token}});
  ASSERT_TRUE(storage.contains("ok")) << storage.dump();
  const OJson file = {{"coll", "bundles"}, {"fileId", "s"}};
  OJson args = file;
  args["pluginId"] = "vaultco";
  EXPECT_TRUE(call("caps_substance_render_server_file", args).contains("ok"));
  // The two commands take the file differently, one as plain arguments and the other as a target.
  // The plain ones stay in place and do no harm.
  args["target"] = file;
  EXPECT_TRUE(call("caps_substance_describe", args).contains("ok"));
  // The same file and the same session, but vault does not declare company storage, so it still
  // needs the team server.
  args["pluginId"] = "vault";
  EXPECT_EQ(message(call("caps_substance_describe", args)), "not signed in to a team server");
}

TEST_F(Invoke, PlayerAndDesigner) {
  const std::string pkg = wood_package();
  const std::string id = vault_asset("a/brick.sbsar", pkg);
  // The blanks around the name are trimmed and the one inside becomes a hyphen, giving
  // Rock-Wall.sbsar below.
  auto p = call("caps_substance_open_in_player", {{"pluginId", "vault"}, {"name", "  Rock Wall "}, {"sbsarB64", base64_encode(pkg)}});
  ASSERT_TRUE(p.contains("ok")) << p.dump();
  server_.put(bundle_path("oak"), 5, tar_gz({{"Oak Bark.sbsar", pkg}}));
  sign_in();
  // The collection name becomes part of a path, so one with a slash is refused.
  EXPECT_EQ(message(call("caps_substance_open_server_file_in_player", {{"pluginId", "vault"}, {"coll", "a/b"}, {"fileId", "oak"}})),
            "invalid collection 'a/b'");
  // Opened twice on purpose: the checks at the end expect two starts of the player but a single
  // file on disk.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(call("caps_substance_open_server_file_in_player", {{"pluginId", "vault"}, {"coll", "bundles"}, {"fileId", "oak"}})
                    .contains("ok"));
  ASSERT_TRUE(call("caps_substance_open_asset_in_player", {{"pluginId", "vault"}, {"assetId", id}}).contains("ok"));
  // Designer: not found comes first, before any download or identifier check.
  const auto downloads = server_.downloads();
  EXPECT_EQ(message(call("caps_substance_open_server_file_in_designer", {{"pluginId", "vault"}, {"coll", "a/b"}, {"fileId", "oak"}})),
            "Substance 3D Designer not found");
  EXPECT_EQ(server_.downloads(), downloads);
  // The driver must be restarted to see the new variable, and then needs to be signed in again.
  driver_->finish();
  driver_.reset();
  ScopedEnv designer("TOVEL_SBS_DESIGNER", (root_ / "designer").c_str());
  sign_in();
  ASSERT_TRUE(call("caps_substance_open_server_file_in_designer", {{"pluginId", "vault"}, {"coll", "bundles"}, {"fileId", "oak"}})
                  .contains("ok"));
  driver_->finish();
  driver_.reset();

  // The stand-ins got files: xdg-open a file:// URI each, Designer a path.
  // Neither is waited for, so give them time to write.
  auto lines_in = [](const fs::path& p) {
    std::string t = slurp(p);
    return std::count(t.begin(), t.end(), '\n');
  };
  // Waits up to 500 times 20 ms, 10 seconds in all. Four player lines are expected: one for the
  // inline package, two for the server file and one for the asset.
  for (int i = 0; i < 500 && !(lines_in(root_ / "designed") >= 1 && lines_in(root_ / "opened") >= 4); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<std::string> opened;
  std::istringstream lines(slurp(root_ / "opened"));
  for (std::string l; std::getline(lines, l);) opened.push_back(l);
  // The openers run unwaited, so their lines land in any order.
  ASSERT_EQ(opened.size(), 4u);
  std::sort(opened.begin(), opened.end());
  // The folder is made of the collection and the file id, and the blank in the member's name
  // becomes a hyphen. The asset, by contrast, is opened where it lies in the library.
  const std::string bundle = "file://" + tmp_.string() + "/tovel-sbs-player/bundles-oak/Oak-Bark.sbsar";
  const std::string asset = "file://" + (root_ / "art/a/brick.sbsar").string();
  // The hyphen after "player" tells the inline package's own folder from the shared one, which
  // continues with a slash.
  const auto inline_one = std::find_if(opened.begin(), opened.end(), [&](const std::string& l) {
    return l.starts_with("file://" + tmp_.string() + "/tovel-sbs-player-");
  });
  ASSERT_NE(inline_one, opened.end());
  EXPECT_TRUE(inline_one->ends_with("/Rock-Wall.sbsar")) << *inline_one;
  EXPECT_EQ(std::count(opened.begin(), opened.end(), bundle), 2);
  EXPECT_EQ(std::count(opened.begin(), opened.end(), asset), 1);
  // The second opening used the same folder and left no second file in it.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_ / "tovel-sbs-player/bundles-oak"), fs::directory_iterator()), 1);
  std::string designed = slurp(root_ / "designed");
  // Designer is given the cached download, not the copy made for the player.
  EXPECT_TRUE(designed.starts_with((tmp_ / "tovel-sbs-cache").string())) << designed;
  EXPECT_TRUE(designed.ends_with("/Oak-Bark.sbsar\n")) << designed;
}

TEST_F(Invoke, FernwickStatusAndSetup) {
  const fs::path tools = root_ / "tools" / "fernwick";
  put(tools / "studio.mod", "+ Fernwick 1.0 .\n");
  // Keys are lowered in case and the last one wins, so "Commit: abc" gives way to "commit: def". A
  // key without a value is kept as an empty string.
  put(tools / "version.txt", "Commit: abc\ncommit: def\nbranch:\n");
  // Only the first colon separates key and value, so "synced: 3 files" stays whole, as does the
  // time of day. The carriage returns must not end up in the values.
  put(tools / "logs/last_sync_status.txt", "time: 2026-12-01 10:00\r\nstatus: ok\ndetail: synced: 3 files\n");
  // With FERNWICK_DEV_ROOT unset, the development folder is found beside the root, even with this
  // mixed spelling.
  fs::create_directories(root_ / "tools" / "fernWick_Dev");
  // The entries are separated by semicolons, and the slash at the end must not keep the entry from
  // matching the root. Set before the first call, which starts the driver.
  ScopedEnv maya("MAYA_MODULE_PATH", ("/other;" + tools.string() + "/").c_str());
  ScopedEnv dev("FERNWICK_DEV_ROOT", nullptr);
  // The blanks around the root are trimmed; the answer gives it without them.
  auto s = call("caps_tools_fernwick_status", {{"pluginId", "toolbox"}, {"root", "  " + tools.string() + "  "}});
  ASSERT_TRUE(s.contains("ok")) << s.dump();
  EXPECT_EQ(s["ok"].dump(),
            OJson({{"root", tools.string()},
                   {"rootExists", true},
                   {"hasModuleFile", true},
                   {"version", {{"branch", ""}, {"commit", "def"}}},
                   {"lastSync", {{"detail", "synced: 3 files"}, {"status", "ok"}, {"time", "2026-12-01 10:00"}}},
                   {"modulePathMachine", nullptr},
                   {"modulePathUser", nullptr},
                   {"modulePathIncludesRoot", false},
                   {"processModulePathIncludesRoot", true},
                   {"loginSyncRegistered", false},
                   {"devRoot", (root_ / "tools" / "fernWick_Dev").string()},
                   {"devRootExists", true}})
                .dump());
  // A folder that does not exist is still a valid question: the answer says so and its version is
  // an empty object. The next call shows that a path that is not absolute here, such as one with a
  // drive letter, is an error.
  auto missing = call("caps_tools_fernwick_status", {{"pluginId", "toolbox"}, {"root", "/nowhere/at/all"}});
  EXPECT_EQ(missing["ok"]["rootExists"], false);
  EXPECT_EQ(missing["ok"]["version"].dump(), "{}");
  EXPECT_EQ(message(call("caps_tools_fernwick_status", {{"pluginId", "toolbox"}, {"root", "C:\\Fernwick"}})),
            "the Fernwick folder must be an absolute path");
  // Takes no root: the setup file is looked for at one fixed place, which does not exist here, so
  // nothing is started.
  auto setup = call("caps_tools_fernwick_setup", {{"pluginId", "toolbox"}});
  EXPECT_EQ(setup["err"].dump(), OJson({{"code", "notFound"},
                                        {"message", "The Fernwick setup file was not found at "
                                                    "S:\\Fernwick\\setup\\artist\\artist_setup.bat"}})
                                     .dump());
}

}  // namespace
