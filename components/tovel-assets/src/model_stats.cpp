/*
 * Counts the triangles and meshes of a 3D model read from a path, an open descriptor or bytes
 * already in memory. The lower-cased extension picks a reader, and the content then decides the
 * variant: binary container or plain JSON for glTF, binary or ASCII for STL. The glTF and STL
 * readers may load a whole file, while OBJ goes through in chunks to a counter that keeps only
 * totals and the highest index seen. The readers start wherever the descriptor stands, so it must
 * be at the file's start before they are called. Failures come back as text prefixed with the
 * stage that failed.
 */
#include "tovel/assets/model_stats.h"

#include <cstring>
#include <sys/stat.h>

#include "ascii.h"
#include "io.h"

namespace tovel::assets {
namespace {

using detail::errno_text;
using Answer = std::expected<ModelStats, std::string>;

// Whole-file reads of model documents stop here; the vault itself only asks
// for files of at most 64 MiB.
constexpr std::size_t kMaxWholeRead = std::size_t{1} << 30;

// Builds the value byte by byte, so neither the host's byte order nor the alignment of p matters.
// Four bytes must be readable at p.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The test subtracts instead of adding, because a + b could already have wrapped before it was
// compared. Forged counts thus stop at the maximum instead of coming out small.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// ---------------------------------------------------------------- glTF

std::expected<std::size_t, std::string> index_field(const Json& obj, const char* key, std::size_t limit,
                                                    const std::string& where) {
  // Callers check that the key is present first, since looking up an absent key in a const object
  // is not allowed.
  const Json& v = obj[key];
  if (!v.is_number_unsigned()) return std::unexpected(where + "." + key + " is not an index");
  // Read at 64 bits and compared with the limit before narrowing, so a huge index can't be cut
  // down to a valid one.
  auto i = v.get<std::uint64_t>();
  if (i >= limit) return std::unexpected(where + "." + key + " refers to missing accessor " + std::to_string(i));
  return static_cast<std::size_t>(i);
}

// Counts from a parsed glTF 2.0 document, after checking the parts counted:
// every mesh has primitives, every referenced accessor exists and has a count.
Answer count_gltf(const Json& doc) {
  if (!doc.is_object()) return std::unexpected("document is not a JSON object");
  auto asset = doc.find("asset");
  if (asset == doc.end() || !asset->is_object() || !asset->contains("version") || !(*asset)["version"].is_string()) {
    return std::unexpected("missing asset.version");
  }
  auto version = (*asset)["version"].get<std::string>();
  if (!version.starts_with("2.")) return std::unexpected("unsupported glTF version " + version);

  // Static because pick hands out its address. An absent array then reads as an empty one, and a
  // document without meshes counts as 0 triangles in 0 meshes instead of failing.
  static const Json kEmpty = Json::array();
  auto pick = [&](const char* key) -> std::expected<const Json*, std::string> {
    auto it = doc.find(key);
    if (it == doc.end()) return &kEmpty;
    if (!it->is_array()) return std::unexpected(std::string(key) + " is not an array");
    return &*it;
  };
  auto accessors = pick("accessors");
  if (!accessors) return std::unexpected(accessors.error());
  auto meshes = pick("meshes");
  if (!meshes) return std::unexpected(meshes.error());

  // Stays parallel to the accessors array: entry i is the count of accessor i, so an index checked
  // against counts.size() can be used here directly. All accessors are checked, even those no
  // primitive refers to.
  std::vector<std::uint64_t> counts;
  counts.reserve((*accessors)->size());
  for (std::size_t i = 0; i < (*accessors)->size(); ++i) {
    const Json& a = (**accessors)[i];
    std::string where = "accessors[" + std::to_string(i) + "]";
    if (!a.is_object()) return std::unexpected(where + " is not an object");
    auto c = a.find("count");
    if (c == a.end() || !c->is_number_unsigned()) return std::unexpected(where + ".count is missing or invalid");
    if (!a.contains("componentType") || !a["componentType"].is_number_integer()) {
      return std::unexpected(where + ".componentType is missing or invalid");
    }
    if (!a.contains("type") || !a["type"].is_string()) return std::unexpected(where + ".type is missing or invalid");
    counts.push_back(c->get<std::uint64_t>());
  }

  ModelStats stats;
  std::uint64_t tris = 0;
  for (std::size_t m = 0; m < (*meshes)->size(); ++m) {
    const Json& mesh = (**meshes)[m];
    std::string where = "meshes[" + std::to_string(m) + "]";
    if (!mesh.is_object()) return std::unexpected(where + " is not an object");
    auto prims = mesh.find("primitives");
    if (prims == mesh.end() || !prims->is_array()) return std::unexpected(where + ".primitives is missing");
    for (std::size_t p = 0; p < prims->size(); ++p) {
      const Json& prim = (*prims)[p];
      std::string pwhere = where + ".primitives[" + std::to_string(p) + "]";
      if (!prim.is_object()) return std::unexpected(pwhere + " is not an object");
      auto attrs = prim.find("attributes");
      if (attrs == prim.end() || !attrs->is_object()) return std::unexpected(pwhere + ".attributes is missing");
      // The accessor whose count gives the triangles. Indices win over POSITION because shared
      // vertices are stored once but drawn several times: a cube with 24 positions and 36 indices
      // has 12 triangles, not 8.
      std::optional<std::size_t> counted;
      if (prim.contains("indices")) {
        auto i = index_field(prim, "indices", counts.size(), pwhere);
        if (!i) return std::unexpected(i.error());
        counted = *i;
      }
      // POSITION is checked even when indices already supplied the count, so a dangling reference
      // still fails the document.
      if (attrs->contains("POSITION")) {
        auto i = index_field(*attrs, "POSITION", counts.size(), pwhere + ".attributes");
        if (!i) return std::unexpected(i.error());
        if (!counted) counted = *i;
      }
      // Whole triangles only: a count of 7 gives 2. A primitive with neither indices nor POSITION
      // adds nothing.
      if (counted) tris = add_saturating(tris, counts[*counted] / 3);
    }
  }
  stats.triCount = tris;
  stats.meshCount = static_cast<std::uint32_t>(std::min<std::size_t>((*meshes)->size(), UINT32_MAX));
  return stats;
}

// The JSON of a binary container: a 12-byte header (magic, version 2, total
// length) and a first chunk of type JSON. The binary chunk is never read.
std::expected<std::string, std::string> glb_json(int fd, std::uint64_t file_size, const std::uint8_t* header) {
  // The caller has already consumed the 12 header bytes, so the descriptor stands at the first
  // chunk when this starts.
  if (le32(header + 4) != 2) return std::unexpected("unsupported GLB version " + std::to_string(le32(header + 4)));
  std::uint64_t total = le32(header + 8);
  if (total > file_size) return std::unexpected("GLB length exceeds the file");
  std::uint8_t chunk[8];
  auto got = detail::read_full(fd, chunk, sizeof chunk);
  if (!got) return std::unexpected(errno_text(got.error()));
  if (*got < sizeof chunk) return std::unexpected("GLB ends before its JSON chunk");
  std::uint64_t len = le32(chunk);
  if (le32(chunk + 4) != 0x4E4F534A) return std::unexpected("first GLB chunk is not JSON");
  // 20 is the 12-byte header plus this chunk's own 8 bytes, so a total of 100 leaves room for at
  // most 80 bytes of JSON. The sum is done in 64 bits and can't wrap. Since total was held to the
  // file size, this also bounds the allocation below by what the file really holds.
  if (20 + len > total) return std::unexpected("GLB JSON chunk exceeds the container");
  std::string json;
  try {
    json.resize(static_cast<std::size_t>(len));
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory");
  }
  got = detail::read_full(fd, json.data(), json.size());
  if (!got) return std::unexpected(errno_text(got.error()));
  if (*got < json.size()) return std::unexpected("GLB ends inside its JSON chunk");
  return json;
}

// Each reader below takes a descriptor at the start of the file.

Answer gltf_stats(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected("model_stats: open: " + errno_text(errno));
  std::uint8_t header[12];
  auto got = detail::read_full(fd, header, sizeof header);
  if (!got) return std::unexpected("model_stats: open: " + errno_text(got.error()));

  std::string text;
  // The leading bytes decide, not the extension, so a binary container named .gltf still reads
  // correctly. A file shorter than the header goes to the JSON parser.
  if (*got == sizeof header && std::memcmp(header, "glTF", 4) == 0) {
    auto json = glb_json(fd, static_cast<std::uint64_t>(st.st_size), header);
    if (!json) return std::unexpected("model_stats: gltf parse: " + json.error());
    text = std::move(*json);
  } else {
    auto data = detail::read_rest(fd, kMaxWholeRead);
    if (!data) return std::unexpected("model_stats: open: " + errno_text(data.error()));
    // The bytes taken while looking for the magic are part of the JSON text, so they go back in
    // front of the rest.
    text.reserve(*got + data->size());
    text.assign(header, header + *got);
    text.append(data->begin(), data->end());
  }
  auto doc = parse_json_strict(text);
  if (!doc) return std::unexpected("model_stats: gltf parse: " + doc.error());
  auto stats = count_gltf(*doc);
  if (!stats) return std::unexpected("model_stats: gltf parse: " + stats.error());
  return stats;
}

// ---------------------------------------------------------------- OBJ

// Streams an OBJ line by line, counting without storing geometry. Faces are
// triangulated as fans (n corners give n - 2 triangles); points and lines
// count as one degenerate triangle each. A model is an object or group that
// holds at least one element.
class ObjCounter {
 public:
  std::expected<void, std::string> line(std::string_view s) {
    // Counted before anything can fail, so errors name lines from 1. Blank and unknown lines count
    // too.
    ++line_no_;
    std::size_t i = 0;
    auto skip_ws = [&] {
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v')) ++i;
    };
    auto token = [&]() -> std::string_view {
      skip_ws();
      std::size_t start = i;
      while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v')) ++i;
      return s.substr(start, i - start);
    };
    // Keywords not handled below, comments among them, are ignored without an error.
    std::string_view key = token();
    if (key == "v") {
      ++counts_[0];
    } else if (key == "vt") {
      ++counts_[1];
    } else if (key == "vn") {
      ++counts_[2];
    } else if (key == "f" || key == "l" || key == "p") {
      std::uint64_t corners = 0;
      for (std::string_view ref = token(); !ref.empty(); ref = token()) {
        if (auto ok = vertex_ref(ref); !ok) return ok;
        ++corners;
      }
      if (corners == 0) return fail("element without vertices");
      // A quad has 4 corners and gives 2 triangles. Anything under 3 corners counts as 1, which
      // also keeps the subtraction from wrapping.
      tris_ += corners >= 3 ? corners - 2 : 1;
      has_elements_ = true;
    } else if (key == "o" || key == "g") {
      // Closes the model before this line. In "o a", "g b", "f 1 2 3" the first two close nothing,
      // as no element has been seen, and the result is one model.
      close_model();
    }
    return {};
  }

  // Positive indices can only be judged here, because a face may name vertices defined further
  // down. Keeping the highest one per kind is enough: if it exists, so do all the lower ones.
  std::expected<ModelStats, std::string> finish() {
    for (int k = 0; k < 3; ++k) {
      if (max_ref_[k] > counts_[k]) {
        return std::unexpected("index " + std::to_string(max_ref_[k]) + " refers past the last " + kNames[k]);
      }
    }
    close_model();
    ModelStats stats;
    stats.triCount = tris_;
    stats.meshCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(models_, UINT32_MAX));
    return stats;
  }

 private:
  static constexpr const char* kNames[3] = {"position", "texture coordinate", "normal"};

  std::unexpected<std::string> fail(const std::string& what) const {
    return std::unexpected("line " + std::to_string(line_no_) + ": " + what);
  }

  // Clearing the flag makes a second call harmless, so finish can close the last model without
  // knowing whether one is open.
  void close_model() {
    if (has_elements_) ++models_;
    has_elements_ = false;
  }

  // "v", "v/vt", "v//vn" or "v/vt/vn"; indices are 1-based, negative ones
  // count back from the last element defined so far.
  std::expected<void, std::string> vertex_ref(std::string_view ref) {
    // k is both the place in the reference and the kind of element. For "5//7" it checks 5 as a
    // position, skips the empty middle and checks 7 as a normal. The position can't be left out:
    // an empty first part goes to index and fails there.
    for (int k = 0; k < 3; ++k) {
      std::size_t slash = ref.find('/');
      std::string_view part = ref.substr(0, slash);
      if (!part.empty() || k == 0) {
        if (auto ok = index(part, k); !ok) return ok;
      }
      if (slash == std::string_view::npos) break;
      ref.remove_prefix(slash + 1);
      // A slash after the third part means a fourth one follows, as in "1/2/3/4".
      if (k == 2) return fail("malformed vertex reference");
    }
    return {};
  }

  std::expected<void, std::string> index(std::string_view text, int kind) {
    bool negative = false;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Catches both an empty text and a lone sign.
    if (i == text.size()) return fail("bad index '" + std::string(text) + "'");
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (c < '0' || c > '9') return fail("bad index '" + std::string(text) + "'");
      // Tested before multiplying: at or below this bound, value * 10 + 9 still fits in 64 bits.
      if (value > (UINT64_MAX - 9) / 10) return fail("index out of range");
      value = value * 10 + std::uint64_t(c - '0');
    }
    if (value == 0) return fail("index 0 is not allowed");
    if (negative) {
      // Relative indices are settled at once, because they count from this point in the file. With
      // 4 positions defined, -4 is the first one and -5 fails.
      if (value > counts_[kind]) return fail("relative index -" + std::to_string(value) + " before the first " + kNames[kind]);
    } else {
      max_ref_[kind] = std::max(max_ref_[kind], value);
    }
    return {};
  }

  std::uint64_t line_no_ = 0;
  std::uint64_t counts_[3] = {0, 0, 0};
  std::uint64_t max_ref_[3] = {0, 0, 0};
  std::uint64_t tris_ = 0;
  std::uint64_t models_ = 0;
  bool has_elements_ = false;
};

// Feeds the counter the lines of one chunk; a line cut by the chunk's end
// waits in carry for the next chunk (or the end).
std::expected<void, std::string> obj_chunk(ObjCounter& counter, std::string_view chunk, std::string& carry) {
  std::size_t nl;
  while ((nl = chunk.find('\n')) != std::string_view::npos) {
    std::string_view line = chunk.substr(0, nl);
    std::expected<void, std::string> ok;
    // If one chunk ends in "f 1 2" and the next begins with " 3", the two are joined and counted
    // as one line. Lines that lie whole in the chunk are passed without copying.
    if (!carry.empty()) {
      carry.append(line);
      ok = counter.line(carry);
      carry.clear();
    } else {
      ok = counter.line(line);
    }
    if (!ok) return std::unexpected("model_stats: obj parse: " + ok.error());
    chunk.remove_prefix(nl + 1);
  }
  // A line longer than a chunk keeps growing here until its newline arrives. When the chunk ends
  // on a newline, this adds nothing.
  carry.append(chunk);
  return {};
}

// Counts a last line that has no newline, then runs the checks that need the whole file.
Answer obj_finish(ObjCounter& counter, const std::string& carry) {
  if (!carry.empty()) {
    if (auto ok = counter.line(carry); !ok) return std::unexpected("model_stats: obj parse: " + ok.error());
  }
  auto stats = counter.finish();
  if (!stats) return std::unexpected("model_stats: obj parse: " + stats.error());
  return stats;
}

Answer obj_stats(int fd) {
  ObjCounter counter;
  char buf[64 * 1024];
  std::string carry;
  for (;;) {
    // Short reads are fine here, as lines are rejoined across chunks whatever their size. Only 0
    // means the end.
    long n = detail::read_some(fd, buf, sizeof buf);
    if (n < 0) return std::unexpected("model_stats: obj parse: " + errno_text(errno));
    if (n == 0) break;
    if (auto ok = obj_chunk(counter, std::string_view(buf, static_cast<std::size_t>(n)), carry); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return obj_finish(counter, carry);
}

// ---------------------------------------------------------------- STL

// Length in bytes of the UTF-8 sequence at s[i] and whether it is one of
// Unicode's White_Space characters. Invalid bytes count as one non-space
// character (they would read as U+FFFD).
std::pair<std::size_t, bool> next_char(const std::uint8_t* s, std::size_t n, std::size_t i) {
  // The length returned is at least 1, even for invalid bytes, so loops that step by it always
  // advance. The caller must keep i below n.
  std::uint8_t c = s[i];
  if (c < 0x80) return {1, c == ' ' || (c >= 0x09 && c <= 0x0D)};
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > n) return {1, false};
  // Keeps the payload bits of the lead byte. For E2 80 83 the mask is 0x0F, leaving 2, and the two
  // following bytes make it 0x2003, a space of length 3.
  std::uint32_t cp = c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return {1, false};
    cp = cp << 6 | (s[i + k] & 0x3F);
  }
  bool ws = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
            cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return {len, ws};
}

Answer stl_stats(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected("model_stats: open: " + errno_text(errno));
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Only a file of at least 84 bytes can hold the binary header and its triangle count.
  if (size > 83) {
    std::uint8_t header[84];
    auto got = detail::read_full(fd, header, sizeof header);
    if (!got) return std::unexpected("model_stats: open: " + errno_text(got.error()));
    std::uint64_t n = le32(header + 80);
    // The exact size identifies a binary file: 2 triangles need 84 + 100 = 184 bytes. This comes
    // before the text test because a binary header may itself begin with "solid". n is 64 bits
    // wide, so the product can't overflow.
    if (*got == sizeof header && size == 84 + 50 * n) return ModelStats{n, 1};
    // The text path needs the file from its first byte, and the header read has moved the
    // position.
    if (!detail::rewind_fd(fd)) return std::unexpected("model_stats: open: " + errno_text(errno));
  }
  auto data = detail::read_rest(fd, kMaxWholeRead);
  if (!data) return std::unexpected("model_stats: open: " + errno_text(data.error()));
  const std::uint8_t* s = data->data();
  const std::size_t len = data->size();
  std::size_t i = 0;
  while (i < len) {
    auto [step, ws] = next_char(s, len, i);
    if (!ws) break;
    i += step;
  }
  // The length is tested first, so memcmp stays inside the data. An empty file ends here too.
  if (len - i < 5 || std::memcmp(s + i, "solid", 5) != 0) {
    return std::unexpected("model_stats: unrecognized STL (neither valid binary nor ASCII 'solid')");
  }
  std::uint64_t facets = 0;
  std::size_t word_start = i;
  // Runs one step past the last byte so that the end of the file closes the final word like a
  // space would. No byte is read in that step.
  while (i <= len) {
    bool boundary = i == len;
    std::size_t step = 1;
    if (!boundary) {
      auto [st_len, ws] = next_char(s, len, i);
      step = st_len;
      boundary = ws;
    }
    if (boundary) {
      // Only a whole word counts, so "endfacet" does not add a second facet for the same triangle.
      if (i - word_start == 5 && std::memcmp(s + word_start, "facet", 5) == 0) ++facets;
      word_start = i + step;
    }
    i += step;
  }
  return ModelStats{facets, 1};
}

}  // namespace

namespace {

enum class Format { gltf, obj, stl };

// Three outcomes: a format to read, nullopt for a model type accepted without being counted, or an
// error for anything that isn't a model. Expects the extension in lower case and without a dot.
std::expected<std::optional<Format>, std::string> format_of(const std::string& ext) {
  if (ext == "gltf" || ext == "glb") return Format::gltf;
  if (ext == "obj") return Format::obj;
  if (ext == "stl") return Format::stl;
  if (ext == "fbx") return std::nullopt;
  return std::unexpected("model_stats: not a model extension '" + ext + "'");
}

Answer stats_at_start(int fd, Format format) {
  switch (format) {
    case Format::gltf: return gltf_stats(fd);
    case Format::obj: return obj_stats(fd);
    case Format::stl: return stl_stats(fd);
  }
  return ModelStats{};
}

}  // namespace

Answer model_stats(const std::filesystem::path& path, std::string_view ext_in) {
  auto format = format_of(detail::ascii_lower(ext_in));
  if (!format) return std::unexpected(format.error());
  // Returns before the file is opened, so a missing or unreadable file of this type gives no
  // error.
  if (!*format) return ModelStats{};
  auto fd = detail::open_read(path);
  if (!fd) {
    const char* what = **format == Format::obj ? "model_stats: obj parse: " : "model_stats: open: ";
    return std::unexpected(what + errno_text(fd.error()));
  }
  return stats_at_start(fd->get(), **format);
}

// The descriptor stays open and remains the caller's, but its position is moved. It has to be
// seekable, or the rewind fails.
Answer model_stats_fd(int fd, std::string_view ext_in) {
  auto format = format_of(detail::ascii_lower(ext_in));
  if (!format) return std::unexpected(format.error());
  if (!*format) return ModelStats{};
  if (!detail::rewind_fd(fd)) {
    const char* what = **format == Format::obj ? "model_stats: obj parse: " : "model_stats: open: ";
    return std::unexpected(what + errno_text(errno));
  }
  return stats_at_start(fd, **format);
}

// An outer nullopt means this format isn't counted from memory, which is different from an error.
// For OBJ the whole buffer is passed as a single chunk.
std::optional<Answer> model_stats_held(std::span<const std::uint8_t> file, std::string_view ext_in) {
  auto format = format_of(detail::ascii_lower(ext_in));
  if (!format) return Answer(std::unexpected(format.error()));
  if (!*format) return Answer(ModelStats{});
  if (**format != Format::obj) return std::nullopt;
  ObjCounter counter;
  std::string carry;
  if (auto ok = obj_chunk(counter, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()), carry);
      !ok) {
    return Answer(std::unexpected(ok.error()));
  }
  return obj_finish(counter, carry);
}

// Both keys are always present. An unknown count becomes null, while a known count of 0 stays 0.
Json to_json(const ModelStats& stats) {
  Json j = Json::object();
  j["triCount"] = stats.triCount ? Json(*stats.triCount) : Json(nullptr);
  j["meshCount"] = stats.meshCount ? Json(*stats.meshCount) : Json(nullptr);
  return j;
}

}  // namespace tovel::assets
