/*
 * Derives stored names, ids and texture channels from a file's relative path and numbers, without
 * touching the disk. The functions keep no state, so equal input gives equal output.
 * placeholder_asset_id hashes the text made by normalize_rel_path, while guess_channel splits the
 * file name into tokens and looks them up in the role table.
 */
#include "asset_names.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "tovel/core/text.h"
#include "tovel/core/unicode.h"
#include "tovel/stores/stored_names.h"

namespace tovel::vault {

namespace {

struct RoleRow {
  std::string_view token;
  std::string_view role;
};

// Matching is exact, so tokens must be lower case here; guess_channel lowers the stem before it
// looks them up.
constexpr RoleRow kRoles[] = {
    {"d", "baseColor"},        {"bc", "baseColor"},       {"col", "baseColor"},     {"color", "baseColor"},
    {"albedo", "baseColor"},   {"diffuse", "baseColor"},  {"basecolor", "baseColor"}, {"n", "normal"},
    {"nrm", "normal"},         {"nor", "normal"},         {"nml", "normal"},        {"normal", "normal"},
    {"r", "roughness"},        {"rough", "roughness"},    {"roughness", "roughness"}, {"m", "metallic"},
    {"metal", "metallic"},     {"metallic", "metallic"},  {"metalness", "metallic"}, {"ao", "ao"},
    {"occlusion", "ao"},       {"ambientocclusion", "ao"}, {"h", "height"},         {"disp", "height"},
    {"height", "height"},      {"displacement", "height"}, {"e", "emissive"},       {"emit", "emissive"},
    {"emissive", "emissive"},  {"emission", "emissive"},  {"s", "specular"},        {"spec", "specular"},
    {"specular", "specular"},  {"alpha", "opacity"},      {"opacity", "opacity"},   {"orm", "orm"},
    {"arm", "orm"},            {"rma", "rma"},            {"mra", "mra"},
};

std::optional<std::string_view> role_of(std::string_view token) {
  // The longest token in the table, "ambientocclusion", has 16 characters; a longer row would need
  // this bound raised.
  if (token.size() > 16) return std::nullopt;
  for (const auto& row : kRoles) {
    if (row.token == token) return row.role;
  }
  return std::nullopt;
}

}  // namespace

std::string normalize_rel_path(std::string_view rel) {
  std::string s(rel);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return to_nfc(s);
}

std::string stored_rel_path(std::string_view raw_rel) { return stored_name_form(raw_rel); }

std::string ext_of_rel_path(std::string_view rel) {
  auto dot = rel.rfind('.');
  if (dot == std::string_view::npos) return {};
  return to_lower_full(rel.substr(dot + 1));
}

std::string placeholder_asset_id(std::string_view rel, std::uint64_t size) {
  std::string t = to_lower_full(normalize_rel_path(rel));
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](unsigned char b) {
    h ^= b;
    h *= 0x100000001b3ULL;
  };
  for (unsigned char c : t) mix(c);
  // The 0x01 byte marks where the text ends and the size begins. The shifts fix the byte order on
  // any machine: size 258 is mixed as 2, 1 and six zeros.
  mix(0x01);
  for (int k = 0; k < 8; ++k) mix(static_cast<unsigned char>((size >> (8 * k)) & 0xFF));
  char buf[24];
  std::snprintf(buf, sizeof buf, "pv1:%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string file_identity(std::uint64_t dev, std::uint64_t ino) {
  // Keeps the low 32 bits and extends their sign: 2049 stays 2049, but 0xFFFFFFFF becomes -1 and
  // prints as 18446744073709551615.
  auto widened = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(dev)));
  return "ino:" + std::to_string(widened) + "/" + std::to_string(ino);
}

std::optional<ChannelGuess> guess_channel(std::string_view rel) {
  auto slash = rel.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  auto dot = name.rfind('.');
  std::string stem = to_lower_full(dot == std::string_view::npos ? name : name.substr(0, dot));

  std::vector<std::string_view> tokens;
  std::string_view rest(stem);
  std::size_t start = 0;
  // Runs one step past the end so that the last token is closed too; k > start skips the empty
  // token between adjacent separators.
  for (std::size_t k = 0; k <= rest.size(); ++k) {
    if (k == rest.size() || rest[k] == '_' || rest[k] == '-' || rest[k] == '.' || rest[k] == ' ') {
      if (k > start) tokens.push_back(rest.substr(start, k - start));
      start = k + 1;
    }
  }
  // Searches from the right, since earlier words may belong to the material's name:
  // "Props/Metal_Panel_N.png" takes "n" as normal and gives the key "props/metal_panel".
  // "Metal_Panel_Rough.png" in that folder gets the same key, which ties the two textures
  // together.
  for (std::size_t k = tokens.size(); k-- > 0;) {
    auto role = role_of(tokens[k]);
    if (!role) continue;
    std::string joined;
    for (std::size_t j = 0; j < tokens.size(); ++j) {
      if (j == k) continue;
      if (!joined.empty()) joined += '_';
      joined.append(tokens[j]);
    }
    ChannelGuess g;
    g.role = std::string(*role);
    g.materialKey = folder.empty() ? joined : to_lower_full(folder) + "/" + joined;
    return g;
  }
  return std::nullopt;
}

}  // namespace tovel::vault
