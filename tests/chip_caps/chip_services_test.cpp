// Chips reaching folder roots, assets, blobs and the bus through the real
// application: commands through the handler, host functions through
// plugin_call with the WAT-built proxy chip.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

#include "fixtures.h"
#include "handler.h"
#include "plugins/plugins_app.h"
#include "tovel/assets/sniff.h"
#include "tovel/caps/roots_file.h"
#include "tovel/stores/modules_store.h"

using tovel::Json;

namespace {

// Collects the events the application emits so that a test can look at them. Emits may come from
// other threads than the one that reads, so both sides take the mutex. Channel messages are
// dropped, since no test here looks at them.
class RecordingSink final : public tovel::EventSink {
 public:
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(event, payload);
  }
  void channel_send(std::uint32_t, const Json&) override {}
  std::vector<std::pair<std::string, Json>> take() {
    std::lock_guard lock(mu);
    // Exchanging with an empty vector both reads and clears, so a later take() holds only what was
    // emitted since this one. Tests use that to discard the events of their own preparation.
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
};

// Runs a posted job at once on the posting thread, before post() returns. The tests have no event
// loop, so a job that was only queued would never run.
class InlineMainThread final : public tovel::MainThread {
 public:
  void post(std::function<void()> job) override { job(); }
};

struct Answer {
  bool ok;
  Json value;
};

// Turns the responder's two callbacks into one future. Both outcomes fulfil the same promise and
// the ok flag tells them apart. A promise can be set only once and gives out its future only once,
// so each command needs a responder of its own.
class PromiseResponder final : public tovel::Responder {
 public:
  std::future<Answer> future() { return promise_.get_future(); }

 protected:
  // Success arrives as JSON text and is parsed here, while a rejection arrives as a Json value
  // already, so callers compare both in the same form.
  void on_resolve(std::string text) override { promise_.set_value({true, Json::parse(text)}); }
  void on_reject(Json value) override { promise_.set_value({false, std::move(value)}); }

 private:
  std::promise<Answer> promise_;
};

// The three chips all declare this same export list. What one can do and another cannot therefore
// comes from their declared capabilities, not from a missing export.
Json all_exports() {
  Json e = Json::array();
  for (const char* name :
       {"echo", "log", "kv_get", "kv_set", "store_read", "llm_generate", "emit", "notify_send", "fs_scan", "fs_stat",
        "fs_read_chunk", "assets_hash", "assets_sniff", "assets_model_stats", "assets_thumb", "blob_put", "data_put",
        "data_get", "data_query", "data_del", "bus_publish", "bus_subscribe", "bus_poll", "bus_request", "bus_offer",
        "bus_pull", "wait_request"}) {
    e.push_back(name);
  }
  return e;
}

// Gets the expected digest from an external program, so the application's hashing is checked
// against a second implementation and not against itself. When the program cannot be started or
// prints nothing the result is an empty string, which then fails the comparison in the test.
std::string b3sum(const fs::path& file) {
  std::string cmd = std::string(TOVEL_B3SUM) + " --no-names '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  std::string out = p && std::fgets(buf, sizeof buf, p) ? std::string(buf) : std::string();
  if (p) ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The size of 40 by 20 is what the sniff case expects back, and the text itself is what the chunk
// reads are compared with, so a change here must agree with those cases.
const char* kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"><rect width="40" height="20" fill="#c00"/></svg>)";

}  // namespace

// Writes three chips and a photo folder to disk and then starts the application over them. The
// chip art holds most of the grants, relay is its partner on the bus, and bare declares no
// capabilities. Tests go in through invoke(), the way the interface does, or through chip(), which
// runs an export that calls a host function.
class ChipServices : public TempDataDir {
 protected:
  void SetUp() override {
    TempDataDir::SetUp();
    Json art = chip_manifest("art");
    art["wasm"] = {{"exports", all_exports()}};
    // The gaps matter as much as the entries. The root refs is declared without a matching
    // fs:read:refs grant, so it can be listed and bound but not read. There is no right to publish
    // news, only to subscribe to it. The grant bus:rpc:art lets a request to itself get past the
    // grant check and reach the rule against self calls.
    art["capabilities"] = {
        {"grants",
         {"fs:read:photos", "assets:hash", "assets:sniff", "assets:thumb", "blob:write", "bus:sub:news", "bus:rpc:relay",
          "bus:rpc:art", "data:doc"}},
        {"fsRoots", {{{"alias", "photos"}, {"prompt", "Your photos"}}, {{"alias", "refs"}}}},
        {"bus", {{"serves", {"echo"}}}}};
    write_chip(path("plugins/art/1.0.0"), art);
    Json relay = chip_manifest("relay");
    relay["wasm"] = {{"exports", all_exports()}};
    // The grants name no publishing right; the topic news is declared under topics instead, and
    // relay is expected to be able to publish it. Serving bus_request as a method is what lets a
    // test build the loop from art through relay back to art.
    relay["capabilities"] = {{"grants", {"bus:rpc:art"}},
                             {"bus", {{"serves", {"echo", "bus_request"}}, {"topics", {"news"}}}}};
    write_chip(path("plugins/relay/1.0.0"), relay);
    // Exports everything and declares no capabilities, so a host function that needs a grant must
    // refuse this chip.
    Json bare = chip_manifest("bare");
    bare["wasm"] = {{"exports", all_exports()}};
    write_chip(path("plugins/bare/1.0.0"), bare);

    // The folder the user binds: assets, and what a scan must never show.
    photos = path("photos");
    write_file(photos / "a.svg", kSvg);
    // Three vertices and one face, which is the single mesh with a single triangle that the model
    // statistics case expects.
    write_file(photos / "sub/b.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    write_file(photos / ".hidden.png", "h");
    write_file(photos / "~$lock.psd", "l");
    write_file(photos / ".git/objects/x.png", "g");
    write_file(path("secret.txt"), "outside");
    // The link lies inside the folder but its target lies outside, so it must be missing from a
    // scan and refused as an escape when named directly.
    fs::create_symlink(path("secret.txt"), photos / "out-link.png");

    state = std::make_shared<tovel::AppState>();
    state->core = std::make_shared<tovel::AppCore>();
    // The chips must be entered here as well as written to disk. RequestsBetweenChips later drops
    // relay from this list and expects moduleDisabled although its files are still in place.
    state->core->modules.value.modules = {{"art", std::nullopt}, {"relay", std::nullopt}, {"bare", std::nullopt}};
    sink = std::make_shared<RecordingSink>();
    runtime = std::make_shared<tovel::Runtime>(2, 2);
    app = std::make_unique<tovel::App>(state, sink, std::make_shared<InlineMainThread>(), runtime);
    tovel::install_plugin_services(*app);
    table = tovel::build_command_table();
  }
  void TearDown() override {
    // The runtime is stopped while the app still exists, and the base class cleans up last, after
    // the app that worked on the data folder is gone.
    runtime->stop();
    app.reset();
    TempDataDir::TearDown();
  }

  Answer invoke(const std::string& cmd, Json args) {
    auto responder = std::make_shared<PromiseResponder>();
    // The future is taken before the command is handed over, because the answer may already be set
    // by the time handler_invoke returns. The get() below has no time limit, so a command that
    // never answers would hang the test.
    auto f = responder->future();
    tovel::Invocation inv;
    inv.command = cmd;
    inv.payload = std::move(args);
    inv.responder = responder;
    EXPECT_TRUE(tovel::handler_invoke(*table, *app, std::move(inv))) << cmd;
    return f.get();
  }
  // Like err() below, this reports a wrong outcome but still returns the value, so the caller's
  // own checks run and show what came back. ASSERT macros could not be used here, since they need
  // a function that returns void.
  Json ok(const std::string& cmd, Json args) {
    Answer a = invoke(cmd, std::move(args));
    EXPECT_TRUE(a.ok) << cmd << ": " << a.value.dump();
    return a.value;
  }
  Json err(const std::string& cmd, Json args) {
    Answer a = invoke(cmd, std::move(args));
    EXPECT_FALSE(a.ok) << cmd << ": " << a.value.dump();
    return a.value;
  }
  // The chip's export with the input text: the output text, or "!" and the
  // host function's failure text.
  std::string chip(const std::string& id, const std::string& func, const std::string& input) {
    auto entry = tovel::plugin_registry(*app)->find_installed_plugin(id);
    EXPECT_TRUE(entry) << id;
    // A chip that is not installed gives a question mark, which cannot be confused with the
    // exclamation mark of a failed call.
    if (!entry) return "?";
    // The engine is called directly on the test's thread and not through a command.
    // NoPermissionOverride depends on this, as it changes only the thread it is created on.
    auto r = tovel::plugin_engine(*app)->call(*entry, func, input);
    if (r) return *r;
    std::string t = tovel::plugins::to_text(r.error());
    const std::string prefix = "plugin call failed: ";
    // The prefix is cut only where the text begins with it, so an error of another kind stays
    // whole and shows up in a comparison.
    return "!" + (t.rfind(prefix, 0) == 0 ? t.substr(prefix.size()) : t);
  }

  fs::path photos;
  std::shared_ptr<tovel::AppState> state;
  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<tovel::Runtime> runtime;
  std::unique_ptr<tovel::App> app;
  std::shared_ptr<tovel::CommandTable> table;
};

TEST_F(ChipServices, ListAndBindRoots) {
  // Comparing the dumped text also fixes the order of the keys, the order of the roots as in the
  // manifest, and that a missing prompt or path is written as null and not left out.
  EXPECT_EQ(ok("caps_list_roots", {{"pluginId", "art"}}).dump(),
            R"([{"alias":"photos","prompt":"Your photos","path":null},{"alias":"refs","prompt":null,"path":null}])");
  // Listing for an unknown chip gives an empty list, whereas binding for the same id further down
  // is an error.
  EXPECT_EQ(ok("caps_list_roots", {{"pluginId", "ghost"}}), Json::array());

  Json file = err("caps_bind_root", {{"pluginId", "art"}, {"alias", "photos"}, {"path", (photos / "a.svg").string()}});
  EXPECT_EQ(file["code"], "invalidArgument");
  EXPECT_EQ(file["message"], "denied: root '" + (photos / "a.svg").string() + "' is not a directory");
  // The folder exists, so only the undeclared alias can be the reason for this refusal. The whole
  // error object is compared, including that a retry is not suggested.
  EXPECT_EQ(err("caps_bind_root", {{"pluginId", "art"}, {"alias", "music"}, {"path", photos.string()}}),
            (Json{{"code", "invalidArgument"}, {"message", "plugin 'art' does not declare fs root 'music'"},
                  {"retryable", false}}));
  EXPECT_EQ(err("caps_bind_root", {{"pluginId", "ghost"}, {"alias", "photos"}, {"path", photos.string()}})["code"],
            "pluginFailed");
  EXPECT_FALSE(fs::exists(tovel::caps::roots_file_path("art"))) << "refusals leave no file";

  // A damaged file counts as empty; the binding then stands alone.
  write_file(tovel::caps::roots_file_path("art"), "[1,2]");
  // The damaged content is valid JSON but an array where an object is needed. A bind answers with
  // the updated list in manifest order, so photos is at index 0 and refs at index 1 although refs
  // is the one bound here.
  Json listed = ok("caps_bind_root", {{"pluginId", "art"}, {"alias", "refs"}, {"path", path("photos/sub").string()}});
  EXPECT_EQ(listed[1]["path"], path("photos/sub").string());
  EXPECT_EQ(listed[0]["path"], nullptr);
  ok("caps_bind_root", {{"pluginId", "art"}, {"alias", "photos"}, {"path", photos.string()}});
  // The file is written with two spaces of indentation, no newline at the end and its keys sorted:
  // refs was bound first, yet photos stands before it.
  EXPECT_EQ(read_file(tovel::caps::roots_file_path("art")),
            "{\n  \"photos\": \"" + photos.string() + "\",\n  \"refs\": \"" + path("photos/sub").string() + "\"\n}");

  // A file that names an alias twice (edited by hand): the later entry is
  // the binding, the other aliases still count (an alias the manifest no
  // longer declares is not listed but kept), and the next bind replaces its
  // own alias and writes one key per alias.
  write_file(tovel::caps::roots_file_path("art"), "{\"photos\": \"/gone\", \"old\": \"/kept\", \"refs\": \"" +
                                                      path("photos/sub").string() + "\", \"photos\": \"" +
                                                      path("photos/sub").string() + "\"}");
  listed = ok("caps_list_roots", {{"pluginId", "art"}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["path"], path("photos/sub").string());
  EXPECT_EQ(listed[1]["path"], path("photos/sub").string());
  ok("caps_bind_root", {{"pluginId", "art"}, {"alias", "refs"}, {"path", photos.string()}});
  EXPECT_EQ(read_file(tovel::caps::roots_file_path("art")),
            "{\n  \"old\": \"/kept\",\n  \"photos\": \"" + path("photos/sub").string() + "\",\n  \"refs\": \"" +
                photos.string() + "\"\n}");
}

TEST_F(ChipServices, ChipWorksInsideItsBoundRoot) {
  ok("caps_bind_root", {{"pluginId", "art"}, {"alias", "photos"}, {"path", photos.string()}});
  Json scan = Json::parse(chip("art", "fs_scan", R"({"alias":"photos"})"));
  std::set<std::string> rels;
  // The names go into a set because the order in which a scan finds files is not part of what is
  // checked.
  for (const auto& e : scan) rels.insert(e["rel"].get<std::string>());
  EXPECT_EQ(rels, (std::set<std::string>{"a.svg", "sub/b.obj"}));
  ASSERT_FALSE(scan.empty());
  std::vector<std::string> keys;
  // The keys are gathered in the order the entry gives them, so this also fails when a field is
  // renamed, added or moved.
  for (auto& [k, v] : scan[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"rel", "sizeBytes", "mtimeMs", "ext", "hydration"}));
  // The filter is matched in lower case; one written with its dot matches nothing.
  Json svgs = Json::parse(chip("art", "fs_scan", R"({"alias":"photos","opts":{"exts":["SVG"]}})"));
  ASSERT_EQ(svgs.size(), 1u);
  EXPECT_EQ(svgs[0]["rel"], "a.svg");
  EXPECT_EQ(chip("art", "fs_scan", R"({"alias":"photos","opts":{"exts":[".svg"]}})"), "[]");
  // Written only after the scans above, as it would otherwise appear in their expected names. The
  // sniff case for a name without a dot needs it.
  write_file(photos / "noext", "n");

  const std::string svg = kSvg;
  // A leading exclamation mark in want is a failure, as chip() returns it, and a leading asterisk
  // asks only for the ending. Arguments may be an object or an array in field order: in
  // ["photos","a.svg",null,65536] the null offset reads from the start, and the length is larger
  // than the file, so the whole text comes back. Offset 1 with length 4 gives the characters "svg"
  // and a space.
  struct Case {
    const char* func;
    std::string input, want;
  } cases[] = {
      {"fs_read_chunk", R"({"alias":"photos","rel":"a.svg","offset":1,"len":4})", svg.substr(1, 4)},
      {"fs_read_chunk", R"(["photos","a.svg",null,65536])", svg},
      {"fs_read_chunk", R"({"alias":"photos","rel":"a.svg","offset":100000,"len":10})", ""},
      {"fs_read_chunk", R"({"alias":"photos","rel":"sub","len":10})", "!io: Is a directory (os error 21)"},
      {"fs_read_chunk", R"({"alias":"photos","rel":"out-link.png","len":10})",
       "!denied: \"out-link.png\" escapes root 'photos'"},
      {"fs_stat", R"({"alias":"photos","rel":"out-link.png"})", "!denied: \"out-link.png\" escapes root 'photos'"},
      {"fs_stat", R"({"alias":"photos","rel":"../secret.txt"})",
       "!denied: rel \"../secret.txt\" is not a plain relative path"},
      {"fs_stat", R"({"alias":"refs","rel":"a.svg"})", "!capability 'fs:read:refs' not granted to plugin 'art'"},
      {"assets_hash", R"({"alias":"photos","rel":"a.svg"})", b3sum(photos / "a.svg")},
      {"assets_sniff", R"({"alias":"photos","rel":"a.svg"})", R"({"bitDepth":8,"channels":4,"hdr":false,"height":20,"width":40})"},
      {"assets_sniff", R"({"alias":"photos","rel":"sub/b.obj"})", "null"},
      {"assets_model_stats", R"({"alias":"photos","rel":"sub/b.obj"})", R"({"meshCount":1,"triCount":1})"},
      // Without a dot the whole rel is the extension the probe is asked for.
      {"assets_sniff", R"({"alias":"photos","rel":"noext"})", "!sniff: unsupported extension 'noext'"},
      {"blob_put", "blob bytes\n.BIN", "*.bin"},
  };
  for (const auto& c : cases) {
    std::string got = chip("art", c.func, c.input);
    if (c.want.front() == '*') {
      // The digest is not spelled out, only its length. For "*.bin" the name must have 64 + 5 - 1
      // = 68 characters, which is 64 for the digest and 4 for ".bin". The input said ".BIN", so
      // the dot is not doubled and the letters are lowered.
      EXPECT_TRUE(got.ends_with(c.want.substr(1)) && got.size() == 64 + c.want.size() - 1) << c.func << " " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.func << " " << c.input;
    }
  }
  std::string stat = chip("art", "fs_stat", R"({"alias":"photos","rel":"sub/"})");
  // Only the last fields are compared, since the size and time of a folder differ from run to run.
  // The trailing slash in the request is accepted.
  EXPECT_NE(stat.find(R"("isDir":true,"hydration":"hydrated"})"), std::string::npos) << stat;

  std::string thumb = chip("art", "assets_thumb", R"({"alias":"photos","rel":"a.svg","maxEdge":4})");
  // The name begins with the digest of the source picture, not of the thumbnail's own bytes. This
  // is an ASSERT because the next check builds a path from the name.
  ASSERT_EQ(thumb.rfind(b3sum(photos / "a.svg") + ".", 0), 0u) << thumb;
  EXPECT_TRUE(fs::is_regular_file(path("plugins-data/blobs") / thumb.substr(0, 2) / thumb));
  std::string blob = chip("art", "blob_put", "blob bytes\npng");
  // The input is split at the newline: the text before it is the content and the text after it the
  // extension, so neither the newline nor "png" may end up in the stored file. Files lie in a
  // subfolder named after the first two characters of their id.
  EXPECT_EQ(read_file(path("plugins-data/blobs") / blob.substr(0, 2) / blob), "blob bytes");

  // A cloud placeholder is listed and described, never read.
  setenv("TOVEL_VAULT_FAKE_PLACEHOLDER", "/sub/", 1);
  EXPECT_NE(chip("art", "fs_stat", R"({"alias":"photos","rel":"sub/b.obj"})").find(R"("hydration":"placeholder")"),
            std::string::npos);
  // The message names the resolved path, so the expected text needs the canonical folder in case
  // the temporary directory is itself reached through a link.
  EXPECT_EQ(chip("art", "assets_hash", R"({"alias":"photos","rel":"sub/b.obj"})"),
            "!'" + (fs::canonical(photos) / "sub/b.obj").string() + "' is a cloud placeholder \u2014 reading would hydrate it");
  // The variable belongs to the whole process and would turn files of later tests into
  // placeholders. The checks above are EXPECTs, which do not leave the test on failure, so this
  // line is still reached.
  unsetenv("TOVEL_VAULT_FAKE_PLACEHOLDER");
}

// While alive, this thread cannot pass file permissions by privilege (as
// root can), so a file with mode 0 cannot be opened here whoever runs the
// tests. Capabilities are per thread, and host functions run on the thread
// that calls the chip.
class NoPermissionOverride {
 public:
  NoPermissionOverride() {
    // Version 3 of the interface spreads the capability sets over two 32-bit halves, hence the
    // arrays of two. A pid of 0 means the calling thread.
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    // When the sets cannot be read nothing is lowered, and active_ stays false so that the
    // destructor does not write back the zeroes in saved_.
    if (::syscall(SYS_capget, &h, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Only the effective set is lowered. The permitted set keeps both bits, and without them there
    // the destructor would not be allowed to raise them again. Both capabilities have numbers
    // below 32, so the first half is the only one to change.
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &h, lowered) == 0;
  }
  ~NoPermissionOverride() {
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    // Restores the sets of whichever thread runs this, so the object must be destroyed on the
    // thread that created it.
    if (active_) ::syscall(SYS_capset, &h, saved_);
  }

 private:
  __user_cap_data_struct saved_[2] = {};
  bool active_ = false;
};

// What each file function answers for a file it cannot read as content: a
// folder in each function's own words, a FIFO refused without waiting for a
// writer, an offset the system cannot seek to, and a placeholder refused
// before it is opened, even when it could not be opened at all.
TEST_F(ChipServices, FilesThatCannotBeReadAsContent) {
  ok("caps_bind_root", {{"pluginId", "art"}, {"alias", "photos"}, {"path", photos.string()}});
  // The folders and FIFOs carry the extensions .png and .obj so that the functions that choose by
  // extension accept the name and get as far as the file itself.
  fs::create_directories(photos / "dir.png");
  fs::create_directories(photos / "dir.obj");
  ASSERT_EQ(::mkfifo((photos / "pipe.png").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((photos / "pipe.obj").c_str(), 0644), 0);
  const std::string eisdir = "Is a directory";
  // The functions word the same failure differently: only fs_read_chunk adds the system's error
  // number. The offsets at the end are 2^40, which a seek accepts, then 2^63, one more than a
  // signed 64-bit offset can hold, and 2^64 - 1, which must fail even though no bytes are asked
  // for.
  struct Case {
    const char* func;
    std::string input, want;
  } cases[] = {
      {"fs_read_chunk", R"({"alias":"photos","rel":"dir.png","len":10})", "!io: " + eisdir + " (os error 21)"},
      {"assets_hash", R"({"alias":"photos","rel":"dir.png"})", "!assets_hash: " + eisdir},
      {"assets_sniff", R"({"alias":"photos","rel":"dir.png"})", "!sniff read: " + eisdir},
      {"assets_model_stats", R"({"alias":"photos","rel":"dir.obj"})", "!model_stats: obj parse: " + eisdir},
      {"assets_thumb", R"({"alias":"photos","rel":"dir.png"})", "!io: " + eisdir},
      {"fs_read_chunk", R"({"alias":"photos","rel":"pipe.png","len":10})", "!io: not a regular file"},
      {"assets_hash", R"({"alias":"photos","rel":"pipe.png"})", "!assets_hash: not a regular file"},
      {"assets_sniff", R"({"alias":"photos","rel":"pipe.png"})", "!sniff: not a regular file"},
      {"assets_model_stats", R"({"alias":"photos","rel":"pipe.obj"})", "!model_stats: not a regular file"},
      {"assets_thumb", R"({"alias":"photos","rel":"pipe.png"})", "!io: not a regular file"},
      // Far past the end seeks and reads nothing; past the largest file
      // offset the seek itself fails.
      {"fs_read_chunk", R"({"alias":"photos","rel":"a.svg","offset":1099511627776,"len":10})", ""},
      {"fs_read_chunk", R"({"alias":"photos","rel":"a.svg","offset":9223372036854775808,"len":10})",
       "!io: Invalid argument (os error 22)"},
      {"fs_read_chunk", R"({"alias":"photos","rel":"a.svg","offset":18446744073709551615,"len":0})",
       "!io: Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) EXPECT_EQ(chip("art", c.func, c.input), c.want) << c.func << " " << c.input;

  write_file(photos / "cloud/locked.png", "x");
  fs::permissions(photos / "cloud/locked.png", fs::perms::none);
  const std::string placeholder =
      "!'" + (fs::canonical(photos) / "cloud/locked.png").string() + "' is a cloud placeholder \u2014 reading would hydrate it";
  {
    // Lasts to the end of the block, so the lowered rights cover both the check that the file
    // cannot be opened and the placeholder cases after it.
    NoPermissionOverride unprivileged;
    EXPECT_EQ(chip("art", "fs_read_chunk", R"({"alias":"photos","rel":"cloud/locked.png","len":1})"),
              "!io: Permission denied (os error 13)")
        << "the file must be unopenable for the case below to mean anything";
    setenv("TOVEL_VAULT_FAKE_PLACEHOLDER", "/cloud/", 1);
    for (const char* func : {"fs_read_chunk", "assets_hash", "assets_sniff", "assets_model_stats", "assets_thumb"}) {
      // One input serves all five functions, so those that take no length must put up with the
      // extra field. The name ends in .png for assets_model_stats too, and the placeholder answer
      // must still come out there.
      EXPECT_EQ(chip("art", func, R"({"alias":"photos","rel":"cloud/locked.png","len":1})"), placeholder) << func;
    }
    unsetenv("TOVEL_VAULT_FAKE_PLACEHOLDER");
  }
}

// The thumbnail's longest side: the requested edge held to 16 to 2048, 512
// when none is asked for. Each case has its own picture, since a thumbnail
// is kept by the content's digest.
TEST_F(ChipServices, ThumbnailEdgeIsClampedAtBothEnds) {
  ok("caps_bind_root", {{"pluginId", "art"}, {"alias", "photos"}, {"path", photos.string()}});
  // The value is kept as text because it is pasted into the request unquoted, so "null" arrives as
  // a JSON null and not as a string. The cases 2048 and 2049 stand on either side of the upper
  // limit, and both must give 2048.
  struct Case {
    const char* max_edge;
    std::uint32_t want;
  } cases[] = {{"4", 16}, {"null", 512}, {"2048", 2048}, {"2049", 2048}, {"99999", 2048}};
  for (const auto& c : cases) {
    std::string name = std::string("wide-") + c.max_edge + ".svg";
    // The edge value in the SVG comment changes the bytes but not the drawing. With equal bytes
    // the later cases would find the thumbnail kept for the first one, 16 pixels wide.
    write_file(photos / name, std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" width="4000" height="1000">)") +
                                  "<!-- " + c.max_edge + R"( --><rect width="4000" height="1000" fill="#0c0"/></svg>)");
    std::string thumb = chip("art", "assets_thumb",
                             std::string(R"({"alias":"photos","rel":")") + name + R"(","maxEdge":)" + c.max_edge + "}");
    ASSERT_EQ(thumb.front() == '!', false) << thumb;
    fs::path file = path("plugins-data/blobs") / thumb.substr(0, 2) / thumb;
    auto info = tovel::assets::sniff(file, thumb.substr(thumb.rfind('.') + 1));
    // Two things are tested: that the sniff did not fail, and that it recognised the file, since
    // it can also succeed with no result.
    ASSERT_TRUE(info && *info) << c.max_edge;
    EXPECT_EQ((*info)->width, c.want) << c.max_edge;
    // The source is 4000 by 1000, so the height must be a quarter of the width: 16 gives 4, and
    // 2048 gives 512.
    EXPECT_EQ((*info)->height, c.want / 4) << c.max_edge;
  }
}

TEST_F(ChipServices, EveryHostFunctionNeedsItsGrant) {
  // Many grants are built from the request itself: the store x needs store:x:read, and the alias
  // photos needs fs:read:photos. No root is bound here and the file a and the target x do not
  // exist, so the answers also show that the grant is checked before the things named are looked
  // up.
  struct Case {
    const char* func;
    const char* input;
    const char* grant;
  } cases[] = {
      {"kv_get", "k", "kv"},
      {"kv_set", "k\nv", "kv"},
      {"store_read", "x", "store:x:read"},
      {"llm_generate", "hi", "llm"},
      {"emit", "{}", "events"},
      {"notify_send", "{}", "notify:self"},
      {"fs_scan", R"({"alias":"photos"})", "fs:read:photos"},
      {"fs_stat", R"({"alias":"photos","rel":"a"})", "fs:read:photos"},
      {"fs_read_chunk", R"({"alias":"photos","rel":"a","len":1})", "fs:read:photos"},
      {"assets_hash", R"({"alias":"photos","rel":"a"})", "assets:hash"},
      {"assets_sniff", R"({"alias":"photos","rel":"a"})", "assets:sniff"},
      {"assets_model_stats", R"({"alias":"photos","rel":"a"})", "assets:sniff"},
      {"assets_thumb", R"({"alias":"photos","rel":"a"})", "assets:thumb"},
      {"blob_put", "x\npng", "blob:write"},
      {"data_put", R"({"collection":"c","id":"i","body":1})", "data:doc"},
      {"data_get", R"({"collection":"c","id":"i"})", "data:doc"},
      {"data_query", R"({"collection":"c"})", "data:doc"},
      {"data_del", R"({"collection":"c","id":"i"})", "data:doc"},
      {"bus_publish", R"({"topic":"t"})", "bus:pub:t"},
      {"bus_subscribe", "t", "bus:sub:t"},
      {"bus_request", R"({"target":"x","method":"m"})", "bus:rpc:x"},
      {"bus_offer", R"({"datasetId":"d","blobId":"ab.png"})", "bus:serve:d"},
      {"bus_pull", R"({"source":"x","datasetId":"d"})", "bus:rpc:x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chip("bare", c.func, c.input), "!capability '" + std::string(c.grant) + "' not granted to plugin 'bare'")
        << c.func;
  }
  EXPECT_EQ(chip("bare", "bus_poll", ""), "[]") << "a chip always reads its own queue";
}

TEST_F(ChipServices, MalformedRequestsAnswerBadRequest) {
  // The field is named by its path, as in opts.maxEntries, and in the array form by its position,
  // so the false in ["photos",false] is reported for rel. The chip art has no grant for
  // notify_send or for offering the dataset d, yet it gets the bad request text there, so a
  // request is parsed before its grant is checked.
  struct Case {
    const char* func;
    const char* input;
    const char* want;
  } cases[] = {
      {"fs_scan", R"({"opts":{}})", "fs_scan: bad request: missing field `alias`"},
      {"fs_scan", R"({"alias":"photos","opts":{"maxEntries":-1}})",
       "fs_scan: bad request: field `opts.maxEntries`: invalid value: integer `-1`, expected u64"},
      {"fs_scan", R"({"alias":"photos","opts":{"exts":[1]}})",
       "fs_scan: bad request: field `opts.exts`: invalid type: integer `1`, expected a string"},
      {"fs_scan", R"({"alias":"photos","opts":"all"})",
       "fs_scan: bad request: field `opts`: invalid type: string \"all\", expected struct ScanOptions"},
      {"fs_stat", R"({"alias":"photos","rel":7})", "fs_stat: bad request: field `rel`: invalid type: integer `7`, expected a string"},
      {"fs_read_chunk", R"({"alias":"photos","rel":"a","offset":"0","len":1})",
       "fs_read_chunk: bad request: field `offset`: invalid type: string \"0\", expected u64"},
      {"fs_stat", R"({"alias":"photos"})", "fs_stat: bad request: missing field `rel`"},
      {"fs_read_chunk", R"({"alias":"photos","rel":"a"})", "fs_read_chunk: bad request: missing field `len`"},
      {"assets_hash", R"({"rel":"a"})", "assets_hash: bad request: missing field `alias`"},
      {"assets_sniff", R"({"alias":"photos"})", "assets_sniff: bad request: missing field `rel`"},
      {"assets_model_stats", R"({"rel":"a"})", "assets_model_stats: bad request: missing field `alias`"},
      {"assets_thumb", R"({"alias":"photos","rel":"a","maxEdge":"big"})",
       "assets_thumb: bad request: field `maxEdge`: invalid type: string \"big\", expected u32"},
      {"assets_hash", R"(["photos",false])", "assets_hash: bad request: field `rel`: invalid type: boolean `false`, expected a string"},
      {"data_put", R"({"collection":"c","id":"i"})", "data_put: bad request: missing field `body`"},
      {"data_get", R"({"collection":"c"})", "data_get: bad request: missing field `id`"},
      {"data_query", R"({})", "data_query: bad request: missing field `collection`"},
      {"data_del", R"({"id":"i"})", "data_del: bad request: missing field `collection`"},
      {"data_put", R"({"collection":1,"id":"a","body":1})",
       "data_put: bad request: field `collection`: invalid type: integer `1`, expected a string"},
      {"data_query", R"({"collection":null})", "data_query: bad request: field `collection`: invalid type: null, expected a string"},
      {"bus_publish", R"({"payload":1})", "bus_publish: bad request: missing field `topic`"},
      {"bus_request", R"({"target":"relay"})", "bus_request: bad request: missing field `method`"},
      {"bus_offer", R"({"datasetId":"d"})", "bus_offer: bad request: missing field `blobId`"},
      {"bus_pull", R"({"source":"relay"})", "bus_pull: bad request: missing field `datasetId`"},
      {"bus_publish", R"({"topic":["t"]})", "bus_publish: bad request: field `topic`: invalid type: sequence, expected a string"},
      {"bus_request", R"({"target":"relay","method":{}})", "bus_request: bad request: field `method`: invalid type: map, expected a string"},
      {"bus_offer", R"({"datasetId":"d","blobId":5})", "bus_offer: bad request: field `blobId`: invalid type: integer `5`, expected a string"},
      {"notify_send", R"({"to":5})", "notify_send: bad request: field `to`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    std::string got = chip("art", c.func, c.input);
    EXPECT_EQ(got, std::string("!") + c.want) << c.func;
  }
}

TEST_F(ChipServices, PublishPollAndTheInterface) {
  EXPECT_EQ(chip("art", "bus_subscribe", "news"), "");
  // Drops whatever was emitted so far, so that the count of one below belongs to the publish
  // alone.
  sink->take();
  EXPECT_EQ(chip("relay", "bus_publish", R"({"topic":"news","payload":{"b":1,"a":2}})"), "");
  // The payload was sent with b before a and comes back sorted, while the envelope around it keeps
  // its own order of topic, from and payload. The sender's id comes from the host, as the request
  // does not contain it.
  EXPECT_EQ(chip("art", "bus_poll", ""), R"([{"topic":"news","from":"relay","payload":{"a":2,"b":1}}])");
  // Polling takes the messages out of the queue, so a second poll finds none.
  EXPECT_EQ(chip("art", "bus_poll", ""), "[]");
  auto events = sink->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "engine-event");
  // The same publish also reaches the interface, as an event addressed to the subscriber art and
  // not to the sender. The __tovelBus wrapper sets it apart from a chip's own payload.
  EXPECT_EQ(events[0].second.dump(),
            R"({"type":"pluginEvent","pluginId":"art","payload":{"__tovelBus":{"topic":"news","from":"relay","payload":{"a":2,"b":1}}}})");

  // The web part publishes under the same id; a queue never drained keeps the newest 256.
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(ok("caps_bus_publish", {{"pluginId", "relay"}, {"topic", "news"}, {"payload", i}}), nullptr);
  }
  // The limit applies to the queue that the chip polls and not to the interface, which got an
  // event for each of the 300 messages.
  EXPECT_EQ(sink->take().size(), 300u);
  Json queued = Json::parse(chip("art", "bus_poll", ""));
  ASSERT_EQ(queued.size(), 256u);
  // Of the payloads 0 to 299 the oldest 300 - 256 = 44 are dropped, so the first one left is 44.
  EXPECT_EQ(queued.front()["payload"], 44);
  EXPECT_EQ(queued.back()["payload"], 299);

  EXPECT_EQ(err("caps_bus_publish", {{"pluginId", "art"}, {"topic", "news"}, {"payload", nullptr}})["message"],
            "plugin 'art' did not declare the 'bus:pub:news' capability");
  EXPECT_EQ(ok("caps_bus_unsubscribe", {{"pluginId", "art"}, {"topic", "news"}}), nullptr);
  // Leaving a topic that was never joined counts as success, but an unknown chip in the next check
  // is an error.
  EXPECT_EQ(ok("caps_bus_unsubscribe", {{"pluginId", "art"}, {"topic", "never"}}), nullptr);
  EXPECT_EQ(err("caps_bus_unsubscribe", {{"pluginId", "ghost"}, {"topic", "news"}})["code"], "invalidArgument");
  ok("caps_bus_publish", {{"pluginId", "relay"}, {"topic", "news"}, {"payload", 1}});
  EXPECT_TRUE(sink->take().empty()) << "no subscriber left";
  // Being allowed to publish a topic does not include reading it: relay declares news as its own
  // topic and is still refused as a subscriber.
  EXPECT_EQ(err("caps_bus_subscribe", {{"pluginId", "relay"}, {"topic", "news"}})["code"], "permissionDenied");
}

TEST_F(ChipServices, OffersAndPulls) {
  EXPECT_EQ(err("caps_bus_offer", {{"pluginId", "art"}, {"datasetId", "set"}, {"blobId", "ab.png"}, {"meta", nullptr}})
                ["message"],
            "plugin 'art' did not declare the 'bus:serve:set' capability");
  // The dataset is called echo because relay lists that name under serves, which is what allows
  // the offer. No blob was stored in this test, so an offer is taken without the blob being there.
  ok("caps_bus_offer", {{"pluginId", "relay"}, {"datasetId", "echo"}, {"blobId", "ab.png"}, {"meta", {{"n", 1}}}});
  ok("caps_bus_offer", {{"pluginId", "relay"}, {"datasetId", "echo"}, {"blobId", "cd.png"}, {"meta", nullptr}});
  Json want = {{"blobId", "cd.png"}, {"meta", nullptr}};
  // The second offer for the same dataset replaced the first, including its meta, so nothing of
  // ab.png or {"n":1} may be left.
  EXPECT_EQ(ok("caps_bus_pull", {{"pluginId", "art"}, {"source", "relay"}, {"datasetId", "echo"}}), want);
  EXPECT_EQ(chip("art", "bus_pull", R"(["relay","echo"])"), R"({"blobId":"cd.png","meta":null})");
  // A dataset nobody has offered gives null and not an error, so a puller can tell it from a
  // refusal.
  EXPECT_EQ(ok("caps_bus_pull", {{"pluginId", "art"}, {"source", "relay"}, {"datasetId", "other"}}), nullptr);
}

TEST_F(ChipServices, RequestsBetweenChips) {
  EXPECT_EQ(chip("art", "bus_request", R"({"target":"relay","method":"echo","payload":{"x":1}})"), R"({"x":1})");
  // The grant bus:rpc:art is there, so this refusal comes from the rule against self calls and not
  // from a missing capability. The command below gives the same text without the function's name
  // in front.
  EXPECT_EQ(chip("art", "bus_request", R"({"target":"art","method":"echo"})"),
            "!bus_request: a plugin cannot RPC itself");
  EXPECT_EQ(ok("caps_bus_request", {{"pluginId", "relay"}, {"target", "art"}, {"method", "echo"}, {"payload", {{"y", 2}}}}),
            (Json{{"y", 2}}));
  EXPECT_EQ(err("caps_bus_request", {{"pluginId", "art"}, {"target", "art"}, {"method", "echo"}, {"payload", nullptr}}),
            (Json{{"code", "invalidArgument"}, {"message", "a plugin cannot RPC itself"}, {"retryable", false}}));
  // The method "ech" is a beginning of the served "echo", so a comparison by prefix would wrongly
  // let it through.
  EXPECT_EQ(err("caps_bus_request", {{"pluginId", "art"}, {"target", "relay"}, {"method", "ech"}, {"payload", nullptr}})
                ["message"],
            "bus target 'relay' does not serve 'ech'");

  // art -> relay -> art on one thread: the inner call into art is refused and
  // the outer call ends with that failure instead of hanging.
  std::string loop = chip("art", "bus_request",
                          R"({"target":"relay","method":"bus_request","payload":{"target":"art","method":"echo"}})");
  EXPECT_NE(loop.find("cannot make reentrant calls into plugin"), std::string::npos) << loop;
  // Shows that the refused inner call did not leave art marked as busy.
  EXPECT_EQ(chip("art", "echo", "after"), "after");

  {
    // The application reads this list from other threads, so it is changed under its mutex, and
    // the lock is released before the next command needs it.
    std::lock_guard lock(state->core->modules_mu);
    state->core->modules.value.modules = {{"art", std::nullopt}};
  }
  EXPECT_EQ(err("caps_bus_request", {{"pluginId", "art"}, {"target", "relay"}, {"method", "echo"}, {"payload", nullptr}})
                ["code"],
            "moduleDisabled");
}

TEST_F(ChipServices, CrossRequestsFromTwoThreadsDoNotDeadlock) {
  // Each thread holds one chip and then requests the other.
  auto first = std::async(std::launch::async, [&] {
    return chip("art", "wait_request", R"({"target":"relay","method":"echo","payload":1})");
  });
  auto second = std::async(std::launch::async, [&] {
    return chip("relay", "wait_request", R"({"target":"art","method":"echo","payload":2})");
  });
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::string a = first.get(), b = second.get();
  int refused = 0;
  for (const std::string* r : {&a, &b}) {
    if (r->find("request cycle across threads") != std::string::npos) ++refused;
  }
  // Exactly one must give way. If neither did, both would wait for the chip the other holds; if
  // both did, a request that could have completed would be lost. The refused call ends and thereby
  // lets go of its chip, and the other one can go on.
  EXPECT_EQ(refused, 1) << a << " | " << b;
  // The request that gets through returns its own payload, 1 for art's thread or 2 for relay's.
  // Which of them it is depends on timing, so either is accepted.
  EXPECT_TRUE(a == "1" || b == "2") << "the other request completes: " << a << " | " << b;
}
