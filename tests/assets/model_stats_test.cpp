/*
 * Checks triangle and mesh counting for STL, glTF/GLB and OBJ files, and the exact or leading
 * error text when a file is refused. Tests write small fixtures into a temporary folder, run the
 * counter on them and hand the answer to a shared checker. OBJ files take a second route as well:
 * their bytes are counted from memory and must agree with the count from the path. FBX is accepted
 * without any counts, and other extensions are errors.
 */
#include <gtest/gtest.h>

#include <fixtures.h>
#include <tovel/assets/model_stats.h>

#include <fstream>
#include <iterator>

#include "temp_dir.h"

namespace tovel::assets {
namespace {

using testing::TempDir;

// The ASSERT leaves just this helper, so the calling test goes on to its next file after a
// failure. It also keeps the lines below from reading the value of an error.
void expect_counts(const std::expected<ModelStats, std::string>& got, std::uint64_t tris, std::uint32_t meshes,
                   const std::string& what) {
  ASSERT_TRUE(got) << what << ": " << got.error();
  EXPECT_EQ(got->triCount, tris) << what;
  EXPECT_EQ(got->meshCount, meshes) << what;
}

TEST(ModelStats, Stl) {
  TempDir dir;
  fixtures::write_bytes(dir / "bin.stl", fixtures::stl_binary(12));
  auto longer = fixtures::stl_binary(12);
  // Binary STL takes 84 bytes plus 50 per triangle, so 12 triangles need 684. One byte more breaks
  // that equality, and the file is refused instead of being counted with its tail ignored.
  longer.push_back(0);
  fixtures::write_bytes(dir / "longer.stl", longer);
  // The matching length has to win over the leading word: this header begins like an ASCII file,
  // yet its 3 triangles must be counted as binary.
  fixtures::write_bytes(dir / "solidhead.stl", fixtures::stl_binary(3, "solid but binary"));
  fixtures::write_bytes(dir / "ascii.stl", "  \n\t" + fixtures::stl_ascii(5));
  // U+00A0 and U+3000 separate words too; "endfacet" and "Facet" are not "facet".
  fixtures::write_bytes(dir / "unicode.stl",
                        std::string_view("solid x facet\xC2\xA0" "facet\xE3\x80\x80" "facet endfacet Facet facets\n"));
  fixtures::write_bytes(dir / "junk.stl", std::string_view("not a model"));
  // Four bytes are less than the word "solid" itself, so this covers input that ends inside the
  // keyword.
  fixtures::write_bytes(dir / "short.stl", std::string_view("soli"));

  expect_counts(model_stats(dir / "bin.stl", "stl"), 12, 1, "binary");
  expect_counts(model_stats(dir / "solidhead.stl", "STL"), 3, 1, "binary header starting with solid");
  expect_counts(model_stats(dir / "ascii.stl", "stl"), 5, 1, "ascii after white space");
  expect_counts(model_stats(dir / "unicode.stl", "stl"), 3, 1, "unicode white space");
  const std::string unrecognized = "model_stats: unrecognized STL (neither valid binary nor ASCII 'solid')";
  for (const char* f : {"longer.stl", "junk.stl", "short.stl"}) {
    auto got = model_stats(dir / f, "stl");
    ASSERT_FALSE(got) << f;
    EXPECT_EQ(got.error(), unrecognized) << f;
  }
  auto missing = model_stats(dir / "none.stl", "stl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "model_stats: open: No such file or directory");
}

TEST(ModelStats, GltfAndGlb) {
  TempDir dir;
  // Two meshes with 36 indices each give 2 * 36 / 3 = 24 triangles, the number expected from both
  // the text and the binary container.
  const std::string doc = fixtures::gltf_json(2, 36);
  fixtures::write_bytes(dir / "a.gltf", doc);
  fixtures::write_bytes(dir / "a.glb", fixtures::glb_bytes(doc));
  // Without indices the POSITION accessor counts; the mode is not looked at;
  // a primitive with neither adds nothing.
  fixtures::write_bytes(dir / "pos.gltf", std::string_view(R"({"asset":{"version":"2.0"},
    "accessors":[{"componentType":5126,"count":9,"type":"VEC3"},{"componentType":5126,"count":7,"type":"VEC3"}],
    "meshes":[{"primitives":[{"attributes":{"POSITION":0}},{"attributes":{"POSITION":1},"mode":1},
                             {"attributes":{"NORMAL":0}}]}]})"));
  fixtures::write_bytes(dir / "empty.gltf", std::string_view(R"({"asset":{"version":"2.0"}})"));

  expect_counts(model_stats(dir / "a.gltf", "gltf"), 24, 2, "gltf");
  expect_counts(model_stats(dir / "a.glb", "GLB"), 24, 2, "glb");
  expect_counts(model_stats(dir / "a.glb", "gltf"), 24, 2, "binary decided by content");
  // Each primitive is divided by three on its own and rounded down: 9 / 3 = 3 and 7 / 3 = 2. The
  // sum is 5, with the three primitives still forming one mesh.
  expect_counts(model_stats(dir / "pos.gltf", "gltf"), 3 + 2, 1, "position counts");
  expect_counts(model_stats(dir / "empty.gltf", "gltf"), 0, 0, "no meshes");
}

TEST(ModelStats, GltfRefusals) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
  };
  auto glb = fixtures::glb_bytes(fixtures::gltf_json(1, 3));
  std::string glb_text(glb.begin(), glb.end());
  std::string glb_v1 = glb_text;
  // Byte 4 is the low byte of the little-endian version field that follows the GLB magic.
  glb_v1[4] = 1;
  // 30 bytes keep the 12-byte file header and the 8-byte chunk header but just 10 bytes of the
  // JSON, so the declared lengths run past the end.
  std::string glb_cut = glb_text.substr(0, 30);
  // Refusal does not depend on a bad part being used: no_count has no meshes at all, yet its
  // accessor without a count is enough. missing_accessor points at index 4 where no accessors
  // exist.
  const Case cases[] = {
      {"json", "{not json"},
      {"array", "[1,2]"},
      {"noasset", R"({"meshes":[]})"},
      {"missing_accessor",
       R"({"asset":{"version":"2.0"},"meshes":[{"primitives":[{"attributes":{"POSITION":4}}]}]})"},
      {"no_count",
       R"({"asset":{"version":"2.0"},"accessors":[{"componentType":5126,"type":"VEC3"}],"meshes":[]})"},
      {"no_primitives", R"({"asset":{"version":"2.0"},"meshes":[{}]})"},
      {"glb_v1", glb_v1},
      {"glb_cut", glb_cut},
  };
  for (const auto& c : cases) {
    // The GLB cases get the gltf extension too; content selects the binary reader, and its
    // failures carry the same error prefix.
    auto file = dir / (std::string(c.name) + ".gltf");
    fixtures::write_bytes(file, c.bytes);
    auto got = model_stats(file, "gltf");
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().starts_with("model_stats: gltf parse: ")) << c.name << ": " << got.error();
  }
}

// model_stats of the file; a file that can be read is also counted from its
// bytes, as the scan does with a file the hash read whole, and where that
// answers it must answer the same.
std::expected<ModelStats, std::string> stats_both(const std::filesystem::path& file, std::string_view ext) {
  auto got = model_stats(file, ext);
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened has no bytes to compare, so the answer for the path stands alone.
  if (!in) return got;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto held = model_stats_held(bytes, ext);
  // An empty outer optional means the in-memory counter declined to answer, which is no
  // disagreement. A refusal is different: it is an answer holding an error, and its text is
  // compared below.
  if (!held) return got;
  EXPECT_EQ(held->has_value(), got.has_value()) << file;
  if (held->has_value() && got.has_value()) {
    EXPECT_EQ((*held)->triCount, got->triCount) << file;
    EXPECT_EQ((*held)->meshCount, got->meshCount) << file;
  } else if (!held->has_value() && !got.has_value()) {
    EXPECT_EQ(held->error(), got.error()) << file;
  }
  // The path's answer is returned, so callers still check it against fixed numbers; agreement
  // alone would let both routes be wrong together.
  return got;
}

TEST(ModelStats, Obj) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t tris;
    std::uint32_t meshes;
  };
  // A face with n corners gives n - 2 triangles, so a quad gives 2 and a pentagon 3, while the
  // line and the point count as 1. Objects or groups without elements add no mesh. In two_objects,
  // -3 -2 -1 name the last three vertices read so far, the same ones as 1 2 3.
  const Case cases[] = {
      {"quad", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n", 2, 1},
      {"line", "v 0 0 0\nv 1 0 0\nl 1 2\n", 1, 1},
      {"point", "v 0 0 0\np 1\n", 1, 1},
      {"two_objects", "v 0 0 0\nv 1 0 0\nv 1 1 0\no a\nf 1 2 3\no b\nf -3 -2 -1\n", 2, 2},
      {"groups_and_crlf", "v 0 0 0\r\nv 1 0 0\r\nv 1 1 0\r\ng a\r\nf 1/1/1 2//1 3\r\ng b\r\nf 1 2 3\r\n"
                          "vt 0 0\r\nvn 0 0 1\r\n", 2, 2},
      {"pentagon", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 2 0\nf 1 2 3 4 5\n", 3, 1},
      {"empty_groups", "o a\no b\ng c\n# nothing\n", 0, 0},
      {"no_final_newline", "v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 3", 1, 1},
  };
  for (const auto& c : cases) {
    auto file = dir / (std::string(c.name) + ".obj");
    fixtures::write_bytes(file, c.text);
    expect_counts(stats_both(file, "obj"), c.tris, c.meshes, c.name);
  }
  // Many lines, so that lines cross the reader's buffer boundaries.
  fixtures::write_bytes(dir / "big.obj", fixtures::obj_text(3, 20000));
  // Three meshes of 20000 faces at two triangles each make 120000.
  expect_counts(stats_both(dir / "big.obj", "OBJ"), 3 * 20000 * 2, 3, "big");
}

TEST(ModelStats, ObjRefusals) {
  TempDir dir;
  // Indices start at 1, and negative ones count back from the latest vertex, so with one vertex 0,
  // -2 and 2 are all out of range. Normals have their own range: 1//2 fails because just one vn
  // was given.
  const std::pair<const char*, const char*> cases[] = {
      {"past_end", "v 0 0 0\nf 1 2 3\n"},
      {"zero", "v 0 0 0\nf 0 1 1\n"},
      {"relative_before_start", "v 0 0 0\nf -2 1 1\n"},
      {"not_number", "v 0 0 0\nf 1 a 1\n"},
      {"empty_face", "v 0 0 0\nf\n"},
      {"normal_past_end", "v 0 0 0\nvn 0 0 1\nf 1//2 1//1 1//1\n"},
  };
  for (const auto& [name, text] : cases) {
    auto file = dir / (std::string(name) + ".obj");
    fixtures::write_bytes(file, std::string_view(text));
    auto got = stats_both(file, "obj");
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(got.error().starts_with("model_stats: obj parse: ")) << name << ": " << got.error();
  }
  // A missing OBJ is reported under the parse prefix, unlike a missing STL, whose message says
  // "open".
  auto missing = model_stats(dir / "none.obj", "obj");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "model_stats: obj parse: No such file or directory");
}

TEST(ModelStats, ExtensionsDecide) {
  // The path does not exist, so success shows that FBX is answered from the extension alone, with
  // both counts left unset.
  for (const char* ext : {"fbx", "FBX", "Fbx"}) {
    auto got = model_stats("/nonexistent/file.fbx", ext);
    ASSERT_TRUE(got) << ext;
    EXPECT_FALSE(got->triCount);
    EXPECT_FALSE(got->meshCount);
  }
  auto blend = model_stats("/nonexistent/file.blend", "Blend");
  ASSERT_FALSE(blend);
  // The message quotes the extension after case folding: "Blend" comes back as 'blend'.
  EXPECT_EQ(blend.error(), "model_stats: not a model extension 'blend'");
  EXPECT_EQ(model_stats("x", "").error(), "model_stats: not a model extension ''");
  // Unset counts are written as null, so a reader can tell "not known" from zero.
  EXPECT_EQ(to_json(ModelStats{}).dump(), R"({"triCount":null,"meshCount":null})");
  EXPECT_EQ(to_json(ModelStats{12, 1}).dump(), R"({"triCount":12,"meshCount":1})");
}

}  // namespace
}  // namespace tovel::assets
