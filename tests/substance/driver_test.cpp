// The renderer driver against the stand-in: the program search, runs that
// fail, hang, die or chatter, cancellation, and the plain render.
#include <gtest/gtest.h>

#include <thread>

#include "standin.h"
#include "substance/sbs_render.h"

using namespace tovel;
using namespace tovel::substance;
using namespace tovel::substance::testing;

namespace {

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_dir("driver");
    standin_ = std::make_unique<Standin>(root_ / "ctl");
    env_ = std::make_unique<ScopedEnv>("SBS_STANDIN_DIR", standin_->dir().c_str());
  }
  // The variable's scope ends before the folder it names is removed.
  void TearDown() override {
    env_.reset();
    fs::remove_all(root_);
  }
  SbsCommand render_cmd() const {
    return {Standin::program(), {"render", "--input", "x.sbsar", "--output-path", (root_ / "o").string(), "--no-report"}};
  }
  fs::path root_;
  std::unique_ptr<Standin> standin_;
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(Driver, SearchTakesTheVariableThenOnlyAbsolutePathEntries) {
  const fs::path bin = root_ / "bin", here = root_ / "cwd";
  fs::create_directories(bin / "folder" / "sbsrender");
  fs::create_directories(here);
  // A plain file without the execute bit is enough to be found; the last part of the test relies
  // on that when it tries to start it.
  put(bin / "sbsrender", "not even executable");
  put(here / "sbsrender", "planted");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(here);
  {
    // A missing file and a folder are passed over; a relative PATH entry
    // ("" and ".") would find the planted program and is skipped.
    ScopedEnv path("PATH", (std::string(":.:") + bin.string()).c_str());
    // Each of the three values falls through to PATH: a path that does not exist, a folder, and
    // the empty string. The folder even holds an entry called sbsrender, which must not be picked
    // up either.
    for (std::string v : {(root_ / "missing").string(), (bin / "folder").string(), std::string()}) {
      ScopedEnv var("TOVEL_SBSRENDER", v.c_str());
      EXPECT_EQ(find_sbsrender(), bin / "sbsrender") << v;
    }
    // The variable may be relative: it is the user's own choice.
    ScopedEnv var("TOVEL_SBSRENDER", "sbsrender");
    // The value comes back as written, not made absolute. It resolves here only because the
    // current folder holds a file of that name.
    EXPECT_EQ(find_sbsrender(), fs::path("sbsrender"));
  }
  {
    ScopedEnv path("PATH", nullptr);
    ScopedEnv var("TOVEL_SBSRENDER", nullptr);
    // With both variables unset the answer is nullopt, although the current folder still holds an
    // sbsrender.
    EXPECT_EQ(find_sbsrender(), std::nullopt);
  }
  // The current folder belongs to the whole process, so it is put back before TearDown removes the
  // folder it points into. The checks above are EXPECTs, so a failed one still reaches this line.
  fs::current_path(old_cwd);
  // A regular file that cannot run wins the search and fails to start.
  auto r = run_sbsrender({(bin / "sbsrender").string(), {}}, std::chrono::seconds(5), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ApiErrorCode::Io);
  EXPECT_EQ(r.error().retryable, false);
}

TEST_F(Driver, FailuresQuoteTheStartOfStandardError) {
  struct Case {
    const char* mode;
    std::string err;
    std::string message;
  };
  // Blank text is trimmed to nothing and leaves the bare prefix. The limit counts characters, not
  // bytes: "bad graph: é" is 12 characters, so 388 of the 500 y's fit into 400. An invalid byte
  // becomes U+FFFD, and death by a signal is reported like a failing exit.
  const std::vector<Case> cases = {
      {"fail", "  \n", "sbsrender failed: "},
      {"fail", "\n  bad graph: é" + std::string(500, 'y') + "\n", "sbsrender failed: bad graph: é" + std::string(388, 'y')},
      {"fail", std::string("bad \xff byte"), "sbsrender failed: bad \xEF\xBF\xBD byte"},
      // Megabytes of diagnostics: drained to the end, 400 characters quoted.
      {"chatty", "", "sbsrender failed: " + std::string(400, 'x')},
      {"signal", "", "sbsrender failed: "},
  };
  for (const auto& c : cases) {
    standin_->mode(c.mode);
    standin_->stderr_text(c.err);
    auto r = run_sbsrender(render_cmd(), std::chrono::seconds(30), nullptr);
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().code, ApiErrorCode::Internal) << c.mode;
    EXPECT_EQ(r.error().message, c.message) << c.mode;
  }
  EXPECT_FALSE(standin_->any_left());
}

TEST_F(Driver, AHangingRunIsKilledAtItsLimitWithWhatItStarted) {
  standin_->mode("hang-child");
  // The child keeps the renderer's stderr open, so waiting for end of file alone would outlast the
  // 300 ms limit. The limit has to end the whole group.
  auto r = run_sbsrender(render_cmd(), std::chrono::milliseconds(300), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ApiError{ApiErrorCode::Internal, "sbsrender timed out after 300 ms", false}));
  ASSERT_EQ(standin_->pids().size(), 2u);  // the renderer and the child holding its stderr
  // Reaped by the driver; the grandchild is reaped by init, give it time.
  for (int i = 0; i < 250 && standin_->any_left(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop above polls up to 250 times at 20 ms, about 5 seconds, and stops early once nothing
  // is left.
  EXPECT_FALSE(standin_->any_left());
}

TEST_F(Driver, ACancelFlagStopsTheRunWithinAPoll) {
  standin_->mode("hang");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::thread setter([&] {
    standin_->wait_runs(1);
    flag->store(true, std::memory_order_release);
  });
  auto r = run_sbsrender(render_cmd(), std::chrono::seconds(60), flag);
  // Joined before the ASSERT, which returns on failure; destroying a thread that is still joinable
  // would terminate the test program.
  setter.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ApiError{ApiErrorCode::Busy, kCookCancelled, false}));
  EXPECT_FALSE(standin_->any_left());
}

// The word after the last underscore decides, or the whole stem if there is none: mat_base_color
// ends in "color", which is no usage. Letter case is ignored in the word, but of the extension
// only png and PNG pass, not Png.
TEST(RenderUsage, FileNamesToUsageWords) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"mat_BaseColor.png", "basecolor"}, {"mat_basecolor.PNG", "basecolor"}, {"mat_base_color.png", std::nullopt},
      {"mat_ambient_occlusion.png", std::nullopt}, {"mat_normal.Png", std::nullopt}, {"mat_metalness.png", "metallic"},
      {"mat_alpha.png", "opacity"}, {"AO.png", "ao"}, {"x_displacement.png", "height"}, {"x_emission.png", "emissive"},
      {"x_normal.jpg", std::nullopt},
  };
  for (const auto& [name, usage] : cases) EXPECT_EQ(render_map_usage(name), usage) << name;
}

TEST_F(Driver, PlainRenderAsksTheClampedSizeAndKeepsTheFirstFileOfAUsage) {
  // Five files are written but three maps are expected: BaseColor and basecolor share one usage,
  // and base_color has none.
  standin_->usages("BaseColor\nbasecolor\nmetalness\nbase_color\nnormal\n");
  // Sizes are powers of two and are clamped, not refused: 3 is raised to 5 and 12 is lowered to
  // 11. Each size gets its own output folder, so files of the first run cannot count in the
  // second.
  for (auto [asked, used] : {std::pair{3u, 5u}, {12u, 11u}}) {
    fs::path out = root_ / ("out" + std::to_string(asked));
    auto maps = sbsrender_render(Standin::program(), root_ / "mat.sbsar", out, asked);
    ASSERT_TRUE(maps) << maps.error().message;
    const std::string n = std::to_string(used);
    EXPECT_EQ(standin_->runs().back(),
              (std::vector<std::string>{"render", "--input", (root_ / "mat.sbsar").string(), "--output-path",
                                        out.string(), "--output-format", "png", "--set-value",
                                        "$outputsize@" + n + "," + n, "--no-report"}));
    // A multiset, so that a usage returned twice would show up instead of being merged.
    std::multiset<std::string> usages;
    for (const auto& m : *maps) usages.insert(m.usage);
    EXPECT_EQ(usages, (std::multiset<std::string>{"basecolor", "metallic", "normal"}));
  }
  // Nothing recognisable is no error.
  standin_->mode("nothing");
  auto maps = sbsrender_render(Standin::program(), root_ / "mat.sbsar", root_ / "empty", 9);
  ASSERT_TRUE(maps);
  EXPECT_TRUE(maps->empty());
}

}  // namespace
