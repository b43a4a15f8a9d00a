// Describing a package file: our reader, the renderer's listing for what
// it refuses, and the cache of descriptions by path, size and time.
#include <gtest/gtest.h>

#include "sbsar_fixtures.h"
#include "standin.h"
#include "substance/sbs_describe.h"

using namespace tovel;
using namespace tovel::substance;
using namespace tovel::substance::testing;
namespace fx = tovel::sbsar::fixtures;

namespace {

class Describe : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_dir("describe");
    standin_ = std::make_unique<Standin>(root_ / "ctl");
    env_.push_back(std::make_unique<ScopedEnv>("SBS_STANDIN_DIR", standin_->dir().c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("TOVEL_SBSRENDER", Standin::program().c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", root_.c_str()));
  }
  void TearDown() override {
    env_.clear();
    fs::remove_all(root_);
  }
  // Success becomes "(ok)", so a test that expects a failure prints something readable when there
  // is none.
  std::string message(const fs::path& p) {
    auto d = sbs_describe(p);
    return d ? "(ok)" : d.error().message;
  }
  fs::path root_;
  std::unique_ptr<Standin> standin_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(Describe, UnchangedFilesAreReadOnce) {
  const fs::path odd = root_ / "odd.sbsar";
  // This text is no package, so our reader refuses it and the renderer is asked. That makes the
  // number of runs equal to the number of cache misses.
  put(odd, "refused by the reader");
  auto first = sbs_describe(odd);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)->source, "sbsrender");
  auto second = sbs_describe(odd);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());  // the same shared description
  EXPECT_EQ(standin_->runs().size(), 1u);
  // The contents stay the same; the changed time alone must cause a new run.
  fs::last_write_time(odd, fs::file_time_type::clock::now() - std::chrono::hours(2));
  ASSERT_TRUE(sbs_describe(odd));
  EXPECT_EQ(standin_->runs().size(), 2u);
  put(odd, "refused by the reader, longer");
  ASSERT_TRUE(sbs_describe(odd));
  EXPECT_EQ(standin_->runs().size(), 3u);

  // Past 64 entries the cache starts again with the new one.
  auto pkg = fx::archive_bytes(fx::pack_files({{"d.xml", std::string("<sbsdescription><graphs><graph pkgurl='pkg://g'/></graphs></sbsdescription>")}}, fx::Method::lzma2));
  // Runs until the cache is full, not a fixed number of times, because odd.sbsar has already taken
  // room in it. The same bytes under different paths count as separate entries.
  for (int i = 0; describe_cache_size() < 64; ++i) {
    fx::write_file(root_ / ("p" + std::to_string(i) + ".sbsar"), pkg);
    ASSERT_TRUE(sbs_describe(root_ / ("p" + std::to_string(i) + ".sbsar")));
  }
  fx::write_file(root_ / "last.sbsar", pkg);
  auto last = sbs_describe(root_ / "last.sbsar");
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)->source, "xml");
  EXPECT_EQ(describe_cache_size(), 1u);
}

// The file is rewritten at a new length between stages, so nothing remembered from the stage
// before can answer for it.
TEST_F(Describe, FallbackFailures) {
  const fs::path odd = root_ / "odd.sbsar";
  put(odd, "not a 7z archive");
  EXPECT_EQ(message(root_ / "missing.sbsar"), "No such file or directory");
  standin_->mode("fail");
  EXPECT_EQ(message(odd), "sbsrender info failed");
  standin_->mode("ok");
  // Neither line opens a graph, so the renderer succeeds yet there is nothing to describe; the
  // message then also carries our reader's 7z error.
  standin_->listing("PRESET before any graph\nOUTPUT x\n");
  put(odd, "not a 7z archive either");
  const std::string no_graph = message(odd);
  EXPECT_TRUE(no_graph.starts_with("sbsrender info described no graph (7z: ")) << no_graph;
  {
    // Both ways to find a renderer are closed, the explicit setting and the search through PATH.
    ScopedEnv none("TOVEL_SBSRENDER", nullptr);
    ScopedEnv path("PATH", "/nonexistent");
    put(odd, "still not a 7z archive");
    const std::string m = message(odd);
    EXPECT_TRUE(m.starts_with("cannot read the .sbsar description (7z: ")) << m;
    EXPECT_TRUE(m.ends_with(") and sbsrender is not installed")) << m;
  }
  EXPECT_EQ(standin_->runs().size(), 2u);  // the missing file never reached the renderer
  for (const auto& e : fs::directory_iterator(root_))
    EXPECT_FALSE(e.path().filename().string().starts_with("tovel-sbs-info-")) << e.path();
}

}  // namespace
