/*
 * Reads cook requests from JSON, writes cook results back to JSON, and turns a single input value
 * into the text the renderer is given. The readers return plain text errors and stop at the first
 * bad field, while the checks on request ids and input values return invalidArgument errors.
 * Request fields that are null count as absent, and unset optionals are left out when writing.
 * read_cook_request looks at JSON types and integer ranges only; sbs_value_text does the checking
 * that needs a description of the input.
 */
#include "sbs_types.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "sbs_render.h"

namespace tovel::substance {

namespace {

// The one error for every shape that fits neither target form, so it does not tell which key was
// wrong.
constexpr const char* kNoVariant = "data did not match any variant of untagged enum SbsTarget";

ApiError invalid(std::string message) { return sbs_error(ApiErrorCode::InvalidArgument, std::move(message)); }

// The key's value when present and not null.
const Json* present(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::expected<std::int64_t, std::string> read_i64(const Json& v) {
  // Must come first: is_number_integer is true for unsigned numbers too, and reading
  // 9223372036854775808 as int64 would turn it negative. Floats are refused, even 3.0.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected("invalid value: integer `" + std::to_string(n) + "`, expected i64");
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(invalid_type(v, "i64"));
}

// Leaves out untouched for a missing or null key, which is not an error. A failed read also leaves
// it alone, and its message is prefixed with the key so that the bad field can be told.
template <class T, class F>
std::expected<void, std::string> field(const Json& obj, const char* key, std::optional<T>& out, F read) {
  const Json* v = present(obj, key);
  if (v == nullptr) return {};
  auto r = read(*v);
  if (!r) return std::unexpected(std::string(key) + ": " + r.error());
  out = std::move(*r);
  return {};
}

}  // namespace

std::expected<SbsTarget, std::string> read_sbs_target(const Json& v) {
  if (!v.is_object()) return std::unexpected(kNoVariant);
  // A string assetId wins even when coll and fileId are also there. An assetId of another type is
  // ignored, and the server form is still tried.
  if (const Json* a = present(v, "assetId"); a != nullptr && a->is_string()) return AssetTarget{a->get<std::string>()};
  const Json* c = present(v, "coll");
  const Json* f = present(v, "fileId");
  if (c == nullptr || f == nullptr || !c->is_string() || !f->is_string()) return std::unexpected(kNoVariant);
  ServerTarget t{c->get<std::string>(), f->get<std::string>(), std::nullopt};
  // A missing or null version leaves the field empty, but one that is negative, fractional or a
  // string rejects the whole target.
  if (const Json* ver = present(v, "version")) {
    if (!ver->is_number_unsigned()) {
      // A non-negative integer parsed as signed still counts.
      if (!ver->is_number_integer() || ver->get<std::int64_t>() < 0) return std::unexpected(kNoVariant);
    }
    t.version = ver->get<std::uint64_t>();
  }
  return t;
}

std::expected<SbsCookRequest, std::string> read_cook_request(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct SbsCookRequest"));
  const Json* target = present(v, "target");
  if (target == nullptr) return std::unexpected("missing field `target`");
  auto t = read_sbs_target(*target);
  if (!t) return std::unexpected(t.error());
  SbsCookRequest r;
  r.target = *t;
  auto text = [](const Json& j) { return read_string(j); };
  std::expected<void, std::string> ok;
  if (!(ok = field(v, "graph", r.graph, text))) return std::unexpected(ok.error());
  if (!(ok = field(v, "preset", r.preset, text))) return std::unexpected(ok.error());
  ok = field(v, "values", r.values, [](const Json& j) -> std::expected<std::map<std::string, Json>, std::string> {
    if (!j.is_object()) return std::unexpected(invalid_type(j, "a map"));
    std::map<std::string, Json> m;
    // Values stay as raw JSON, nulls included, because their expected types depend on the
    // package's inputs.
    for (auto it = j.begin(); it != j.end(); ++it) m[it.key()] = it.value();
    return m;
  });
  if (!ok) return std::unexpected(ok.error());
  if (!(ok = field(v, "seed", r.seed, read_i64))) return std::unexpected(ok.error());
  if (!(ok = field(v, "sizeLog2", r.size_log2, [](const Json& j) { return read_u32(j); })))
    return std::unexpected(ok.error());
  ok = field(v, "outputs", r.outputs, [](const Json& j) -> std::expected<std::vector<std::string>, std::string> {
    if (!j.is_array()) return std::unexpected(invalid_type(j, "a sequence"));
    std::vector<std::string> out;
    for (const auto& e : j) {
      if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
      out.push_back(e.get<std::string>());
    }
    return out;
  });
  if (!ok) return std::unexpected(ok.error());
  if (!(ok = field(v, "requestId", r.request_id, text))) return std::unexpected(ok.error());
  if (!(ok = field(v, "timeoutMs", r.timeout_ms, [](const Json& j) { return read_u64(j); })))
    return std::unexpected(ok.error());
  return r;
}

Json to_json(const SbsCookMap& m) {
  Json j = Json::object();
  j["usage"] = m.usage;
  j["width"] = m.width;
  j["height"] = m.height;
  if (m.png_b64) j["pngB64"] = *m.png_b64;
  if (m.path) j["path"] = *m.path;
  return j;
}

Json to_json(const SbsCookResult& r) {
  Json j = Json::object();
  if (r.request_id) j["requestId"] = *r.request_id;
  j["sizeLog2"] = r.size_log2;
  Json maps = Json::array();
  for (const auto& m : r.maps) maps.push_back(to_json(m));
  j["maps"] = std::move(maps);
  j["cached"] = r.cached;
  j["ms"] = r.ms;
  return j;
}

std::expected<void, ApiError> validate_request_id(std::string_view id) {
  // The length is in bytes. Any byte of a non-ASCII character fails the test below, so in an
  // accepted id bytes and characters are the same count.
  bool ok = !id.empty() && id.size() <= 128;
  for (char c : id) {
    bool good = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == ':' || c == '-';
    ok = ok && good;
  }
  if (!ok) return std::unexpected(invalid("requestId must be 1-128 chars of [A-Za-z0-9_.:-]"));
  return {};
}

// Accepts JSON numbers only: "1" and true are refused. Integers beyond 2^53 may be rounded to a
// nearby double.
std::expected<double, ApiError> finite_number(std::string_view id, const Json& value) {
  double x = 0;
  if (value.is_number_unsigned()) x = static_cast<double>(value.get<std::uint64_t>());
  else if (value.is_number_integer()) x = static_cast<double>(value.get<std::int64_t>());
  else if (value.is_number_float()) x = value.get<double>();
  else return std::unexpected(invalid(std::string(id) + ": expected a finite number"));
  if (!std::isfinite(x)) return std::unexpected(invalid(std::string(id) + ": expected a finite number"));
  return x;
}

// The renderer reads plain decimals only, so never exponent form: the
// shortest fixed-point digits that read back to the same double. The
// widest such text (a denormal) is about 330 characters.
std::string shortest_number(double x) {
  // In fixed form 1e-7 is written as 0.0000001 and 2.0 as 2.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

// Image, string and bool inputs are settled on their own. All other types go through a list of
// numbers, which is checked for whole numbers, range and enum options before it is joined with
// commas. Ids starting with $ are refused here because they are set through other request fields.
std::expected<std::string, ApiError> sbs_value_text(const sbsar::SbsInput& in, const Json& value) {
  const std::string& id = in.id;
  if (id.starts_with("$")) return std::unexpected(invalid(id + ": set it through sizeLog2 / seed"));
  if (in.type == "image") return std::unexpected(invalid(id + ": image inputs are read-only"));
  if (in.type == "string") {
    if (!value.is_string()) return std::unexpected(invalid(id + ": expected a string"));
    std::string s = value.get<std::string>();
    // 1024 counts bytes, so 512 two-byte characters just fit.
    bool bad = s.size() > 1024;
    // C0 controls and DEL are single bytes; C1 controls are U+0080..U+009F,
    // written as C2 80..C2 9F.
    for (std::size_t i = 0; i < s.size() && !bad; ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == 0x7F) bad = true;
      // U+0085 is C2 85 and refused, while U+00A0 is C2 A0 and passes.
      if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
          static_cast<unsigned char>(s[i + 1]) <= 0x9F)
        bad = true;
    }
    if (bad) return std::unexpected(invalid(id + ": string too long or has control characters"));
    return s;
  }
  if (in.type == "bool") {
    if (value.is_boolean()) return std::string(value.get<bool>() ? "1" : "0");
    // Besides true and false, the numbers 0 and 1 count, also written as 0.0 and 1.0.
    if (value.is_number()) {
      double x = value.is_number_float() ? value.get<double>()
                 : value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                              : static_cast<double>(value.get<std::int64_t>());
      if (x == 0) return std::string("0");
      if (x == 1) return std::string("1");
    }
    return std::unexpected(invalid(id + ": expected a boolean"));
  }
  std::vector<double> numbers;
  // A single-component input takes a bare number; an array such as [0.5] is refused.
  if (in.components < 2) {
    auto x = finite_number(id, value);
    if (!x) return std::unexpected(x.error());
    numbers.push_back(*x);
  } else {
    const std::string n = std::to_string(in.components);
    if (!value.is_array()) return std::unexpected(invalid(id + ": expected " + n + " numbers"));
    if (value.size() != in.components)
      return std::unexpected(invalid(id + ": expected " + n + " numbers, got " + std::to_string(value.size())));
    for (const auto& e : value) {
      auto x = finite_number(id, e);
      if (!x) return std::unexpected(x.error());
      numbers.push_back(*x);
    }
  }
  for (double x : numbers) {
    if (in.integer && (std::fabs(x) > 2147483647.0 || std::trunc(x) != x))
      return std::unexpected(invalid(id + ": expected an integer"));
    // The small margin forgives rounding: with a maximum of 1, 1.0000005 passes and 1.00001 does
    // not. A value within the margin is sent as it is, not pulled to the limit. A missing bound is
    // left blank in the message, as in "2 is outside ..1".
    if ((in.min && x < *in.min - 0.000001) || (in.max && x > *in.max + 0.000001)) {
      std::string lo = in.min ? shortest_number(*in.min) : "";
      std::string hi = in.max ? shortest_number(*in.max) : "";
      return std::unexpected(invalid(id + ": " + shortest_number(x) + " is outside " + lo + ".." + hi));
    }
  }
  if (in.type == "enum" && !in.enum_items.empty()) {
    bool found = false;
    // Options are compared exactly, without the margin above. numbers[0] exists, as both branches
    // that fill the list add at least one entry.
    for (const auto& item : in.enum_items) found = found || static_cast<double>(item.value) == numbers[0];
    if (!found) return std::unexpected(invalid(id + ": " + shortest_number(numbers[0]) + " is not one of its options"));
  }
  std::string text;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) text += ",";
    // Going through an integer prints -0.0 as 0. A two-component float input given [0.5, 1] ends
    // up as "0.5,1".
    if (in.integer) text += std::to_string(static_cast<std::int64_t>(std::trunc(numbers[i])));
    else text += shortest_number(numbers[i]);
  }
  return text;
}

}  // namespace tovel::substance
