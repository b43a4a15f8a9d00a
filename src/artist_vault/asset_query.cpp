/*
 * Turns a JSON query into a VaultAssetQuery and answers it with one page of a scope's assets.
 * Parsing goes field by field through small readers that say where a value went wrong. Listing
 * then walks the scope's indexes, drops deleted and filtered records, sorts what is left and cuts
 * the page out of it. The collected rows point into the index lists, the root list and the merged
 * state instead of copying them, so the store's lock is held from reading the roots until the last
 * item is rendered.
 */
#include "asset_query.h"

#include <algorithm>
#include <mutex>

#include "asset_lookup.h"
#include "tovel/core/unicode.h"
#include "tovel/stores/vault_index.h"
#include "tovel/stores/vault_merge.h"
#include "vault_library.h"

namespace tovel::vault {

namespace {

constexpr AssetKind kKinds[] = {AssetKind::image,     AssetKind::texture, AssetKind::model, AssetKind::layered,
                                AssetKind::vector,    AssetKind::substance, AssetKind::video,
                                AssetKind::metahuman};
constexpr Hydration kHydrations[] = {Hydration::hydrated, Hydration::placeholder, Hydration::pinned};

// Matches the exact spelling of to_string, case included. The list of accepted names is built
// while searching, so a miss ends with a message such as "unknown variant `x`, expected one of
// `a`, `b`".
template <class E, std::size_t N>
std::expected<E, std::string> read_variant(const Json& v, const E (&all)[N]) {
  auto text = read_string(v);
  if (!text) return std::unexpected(text.error());
  std::string expected;
  for (E e : all) {
    if (to_string(e) == *text) return e;
    expected += (expected.empty() ? "`" : ", `") + std::string(to_string(e)) + "`";
  }
  return std::unexpected("unknown variant `" + *text + "`, expected one of " + expected);
}


std::string in_field(std::string_view key, const std::string& why) {
  return "field `" + std::string(key) + "`: " + why;
}

template <class T, class F>
std::expected<void, std::string> opt_field(const Json& obj, std::string_view key, std::optional<T>& out, F read) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return {};
  auto r = read(*it);
  if (!r) return std::unexpected(in_field(key, r.error()));
  out = std::move(*r);
  return {};
}

template <class T, class F>
std::expected<void, std::string> list_field(const Json& obj, std::string_view key, std::vector<T>& out, F read) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return std::unexpected(in_field(key, invalid_type(*it, "a sequence")));
  // The position counts from 0 and joins the key, so a bad second tag is reported as field
  // `tags.1`.
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto r = read((*it)[i]);
    if (!r) return std::unexpected(in_field(std::string(key) + "." + std::to_string(i), r.error()));
    out.push_back(std::move(*r));
  }
  return {};
}

// True when the ASCII letters match regardless of case and every other byte exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    if (lo(static_cast<unsigned char>(a[i])) != lo(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view file_name(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// One collected record while the listing is built.
struct Row {
  const IndexEntry* entry;
  const std::string* rootId;
  const MergedAssetState* merged;  // nullptr without merged state
  std::string name;                // the lower-cased file name, when sorting by name
};

// The tests are joined by "and", and one the query leaves out lets the row through. `text` must
// arrive lower-cased, since only the record's side is lowered here.
bool passes(const Row& r, const VaultAssetQuery& q, const std::optional<std::string>& text) {
  const IndexEntry& e = *r.entry;
  if (text) {
    bool hit = to_lower_full(e.relPath).find(*text) != std::string::npos;
    if (!hit && r.merged != nullptr) {
      for (const auto& t : r.merged->tags) {
        if (to_lower_full(t).find(*text) != std::string::npos) {
          hit = true;
          break;
        }
      }
      if (!hit && r.merged->description) hit = to_lower_full(*r.merged->description).find(*text) != std::string::npos;
    }
    if (!hit) return false;
  }
  if (!q.kinds.empty() && std::find(q.kinds.begin(), q.kinds.end(), e.kind) == q.kinds.end()) return false;
  if (!q.exts.empty() &&
      std::none_of(q.exts.begin(), q.exts.end(), [&](const std::string& x) { return ascii_iequal(x, e.ext); })) {
    return false;
  }
  if (q.hydration && e.hydration != *q.hydration) return false;
  if (q.rootId && *r.rootId != *q.rootId) return false;
  if (q.materialKey && (!e.materialKey || *e.materialKey != *q.materialKey)) return false;
  // An unknown dimension counts as 0: it fails a minimum of 1 or more and passes a maximum, so
  // maxWidth 1024 keeps a record without a width. The bounds themselves are allowed.
  const std::uint32_t w = e.width.value_or(0), h = e.height.value_or(0);
  if ((q.minWidth && w < *q.minWidth) || (q.maxWidth && w > *q.maxWidth) || (q.minHeight && h < *q.minHeight) ||
      (q.maxHeight && h > *q.maxHeight)) {
    return false;
  }
  if (!q.tags.empty()) {
    if (r.merged == nullptr) return false;
    // Each wanted tag must be present with the same spelling and case, unlike the text search,
    // which accepts part of a tag whatever its case.
    for (const auto& t : q.tags) {
      if (std::find(r.merged->tags.begin(), r.merged->tags.end(), t) == r.merged->tags.end()) return false;
    }
  }
  return true;
}

enum class SortKey { name, size, mtime, resolution };

std::uint64_t pixels(const IndexEntry& e) {
  // Widened before multiplying: 65536 x 65536 is 2^32, which 32 bits would wrap to 0.
  return static_cast<std::uint64_t>(e.width.value_or(0)) * static_cast<std::uint64_t>(e.height.value_or(0));
}

// Negative, zero or positive as a sorts before, with or after b (ascending).
int compare_rows(const Row& a, const Row& b, SortKey key) {
  // Compares instead of subtracting, as an unsigned 3 - 5 would wrap to a huge positive number.
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  int c = 0;
  switch (key) {
    case SortKey::size: c = cmp(a.entry->sizeBytes, b.entry->sizeBytes); break;
    case SortKey::mtime: c = cmp(a.entry->mtimeMs, b.entry->mtimeMs); break;
    case SortKey::resolution: c = cmp(pixels(*a.entry), pixels(*b.entry)); break;
    // Byte order, not number order: `img10` comes before `img2`.
    case SortKey::name: c = a.name.compare(b.name); break;
  }
  if (c != 0) return c;
  return a.entry->relPath.compare(b.entry->relPath);
}

}  // namespace

std::expected<VaultAssetQuery, std::string> parse_vault_asset_query(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct VaultAssetQuery"));
  VaultAssetQuery q;
  auto text = [](const Json& x) { return read_string(x); };
  auto u32 = [](const Json& x) { return read_u32(x); };
  // The braces run the calls in the order written and finish them all before the loop starts. With
  // several bad fields the error is therefore the first in this order, and the partly filled query
  // is dropped.
  for (auto r : {opt_field(v, "text", q.text, text),
                 list_field(v, "tags", q.tags, text),
                 list_field(v, "kinds", q.kinds, [](const Json& x) { return read_variant(x, kKinds); }),
                 list_field(v, "exts", q.exts, text),
                 opt_field(v, "minWidth", q.minWidth, u32),
                 opt_field(v, "maxWidth", q.maxWidth, u32),
                 opt_field(v, "minHeight", q.minHeight, u32),
                 opt_field(v, "maxHeight", q.maxHeight, u32),
                 opt_field(v, "hydration", q.hydration, [](const Json& x) { return read_variant(x, kHydrations); }),
                 opt_field(v, "rootId", q.rootId, text),
                 opt_field(v, "materialKey", q.materialKey, text),
                 opt_field(v, "sort", q.sort, text),
                 opt_field(v, "sortDir", q.sortDir, text)}) {
    if (!r) return std::unexpected(r.error());
  }
  // Unlike every other field, a null offset is no offset at all.
  if (auto it = v.find("offset"); it != v.end()) {
    auto o = read_u64(*it);
    if (!o) return std::unexpected(in_field("offset", o.error()));
    q.offset = *o;
  }
  if (auto r = opt_field(v, "limit", q.limit, u32); !r) return std::unexpected(r.error());
  return q;
}

std::expected<Json, ApiError> list_assets(App& app, std::string_view plugin_id, const VaultAssetQuery& q) {
  auto scope = check_vault_access(app, plugin_id);
  if (!scope) return std::unexpected(scope.error());

  std::optional<std::string> text;
  if (q.text) {
    std::string lower = to_lower_full(*q.text);
    // An empty search would match every path, so it is dropped, which spares lowering them all.
    if (!lower.empty()) text = std::move(lower);
  }
  SortKey key = SortKey::name;
  if (q.sort == "size") key = SortKey::size;
  if (q.sort == "mtime") key = SortKey::mtime;
  if (q.sort == "resolution") key = SortKey::resolution;
  const bool desc = q.sortDir == "desc";

  auto h = scope_store(app, *scope);
  std::lock_guard lock(h->mu);
  // Rows keep pointers to the ids in this copy, so it has to outlive them.
  const std::vector<VaultRoot> roots = h->store.roots;
  const auto thumbs = library_thumbs_dir(roots);
  const auto merged = load_merged_state_shared(h->store);

  std::vector<Row> rows;
  for (const auto& root : roots) {
    if (q.rootId && root.id != *q.rootId) continue;
    for (const auto& e : load_vault_index(h->store, root.id)) {
      const MergedAssetState* m = merged_state_of(*merged, e.id);
      if (m != nullptr && m->deleted) continue;
      Row r{&e, &root.id, m, {}};
      if (!passes(r, q, text)) continue;
      // Lowered once per row here rather than in each comparison of the sort.
      if (key == SortKey::name) r.name = to_lower_full(file_name(e.relPath));
      rows.push_back(std::move(r));
    }
  }
  // Descending asks for c > 0 instead of negating the ascending test, because equal rows must
  // compare false both ways for the sort to work. It also turns the path tie-break around. Rows
  // from two roots that are equal in key and path still tie and keep the order of the roots.
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    const int c = compare_rows(a, b, key);
    return desc ? c > 0 : c < 0;
  });

  const std::uint64_t total = rows.size();
  // An offset past the end becomes the total, which gives an empty page and keeps start + length
  // from overflowing. With 950 matches, offset 800 and no limit, the page runs from 800 to
  // min(950, 1000) = 950, so 150 items; a limit of 1000 is cut to 500.
  const std::uint64_t start = std::min(q.offset, total);
  const std::uint64_t length = q.limit ? std::min(*q.limit, kMaxPageLimit) : kDefaultPageLimit;
  const std::uint64_t end = std::min(total, start + length);
  Json items = Json::array();
  for (std::uint64_t i = start; i < end; ++i) {
    const Row& r = rows[i];
    VaultAsset a = vault_asset_from_entry(*r.entry, *r.rootId, thumbs);
    if (r.merged != nullptr) a.tags = r.merged->tags;
    items.push_back(vault_asset_json(a));
  }
  Json out = Json::object();
  out["items"] = std::move(items);
  out["total"] = total;
  out["offset"] = start;
  return out;
}

}  // namespace tovel::vault
