/*
 * Decides whether a package was signed with the configured minisign key. The key and the signature
 * arrive as Base64 of whole text files; each is decoded, split into lines and copied into
 * fixed-size fields, and the check then runs over the package bytes with both. Parsing judges form
 * alone, so a parsed signature proves nothing until minisign_verify has returned true. The only
 * state kept between calls is the result of libsodium's initialisation.
 */
#include "minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "tovel/core/base64.h"
#include "tovel/plugins/package.h"

namespace tovel::chips {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Returns views into text, which must outlive them. Line ends may be LF or CRLF, and empty lines
// are dropped at the end only: "a\r\nb\n\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Needed for a last line without a newline: npos + 1 wraps to 0, so nothing would be removed
    // and the loop would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The exact size check is what lets the callers copy from fixed offsets without looking at the
// length again.
std::expected<std::vector<std::uint8_t>, std::string> decode_line(std::string_view line, std::size_t size,
                                                                  std::string_view what) {
  auto bytes = base64_decode(line);
  if (!bytes) return std::unexpected(std::string(what) + " is not Base64: " + bytes.error());
  if (bytes->size() != size) {
    return std::unexpected(std::string(what) + " has " + std::to_string(bytes->size()) + " bytes, expected " +
                           std::to_string(size));
  }
  return bytes;
}

bool sodium_ready() {
  // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure. The static
  // keeps the answer, so a failure is not retried.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 2) return std::unexpected(std::string("a public key file has two lines"));
  if (!lines[0].starts_with(kUntrusted)) return std::unexpected(std::string("missing untrusted comment"));
  // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the Ed25519 public key.
  auto bytes = decode_line(lines[1], 42, "key line");
  if (!bytes) return std::unexpected(bytes.error());
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected(std::string("unsupported key algorithm"));
  MinisignKey k;
  std::memcpy(k.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(k.public_key.data(), bytes->data() + 10, 32);
  return k;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 4) return std::unexpected(std::string("a signature file has four lines"));
  if (!lines[0].starts_with(kUntrusted)) return std::unexpected(std::string("missing untrusted comment"));
  if (!lines[2].starts_with(kTrusted)) return std::unexpected(std::string("missing trusted comment"));
  // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature. The global signature
  // below is a bare 64 bytes.
  auto sig = decode_line(lines[1], 74, "signature line");
  if (!sig) return std::unexpected(sig.error());
  auto global = decode_line(lines[3], 64, "global signature");
  if (!global) return std::unexpected(global.error());
  MinisignSignature s;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    s.prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    s.prehashed = false;  // readable, but refused by the check
  } else {
    return std::unexpected(std::string("unsupported signature algorithm"));
  }
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  // Kept exactly as it stands after the prefix, since the global signature is computed over these
  // bytes.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

bool minisign_verify(const MinisignKey& key, const MinisignSignature& sig, std::string_view data) {
  if (!sodium_ready()) return false;
  if (!sig.prehashed) return false;
  // Refuses a signature made with another key early. The id is only a label; the proof is in the
  // two checks below.
  if (sig.key_id != key.key_id) return false;
  std::uint8_t digest[crypto_generichash_BYTES_MAX];
  // The full 64 bytes are required: BLAKE2b mixes the output length into the hash, so a shorter
  // digest would not be a prefix of this one. A null key of length 0 means unkeyed hashing.
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                     0);
  if (crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.public_key.data()) != 0) {
    return false;
  }
  // The global signature covers the 64 signature bytes followed by the comment, so a 20-byte
  // comment makes an 84-byte message. This ties the comment to this signature; one taken from
  // another file fails.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  return crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                     key.public_key.data()) == 0;
}

// The failure kind tells where to look: BadKey at the configured key, BadSignature at the
// signature text. Mismatch covers whatever minisign_verify refuses, including the legacy form, a
// different key id and a libsodium that did not start.
std::expected<void, ChipSignatureError> verify_chip_signature(std::string_view pubkey_base64,
                                                              std::string_view signature_base64,
                                                              std::string_view package) {
  auto key_text = plugins::decode_base64_text(pubkey_base64);
  if (!key_text) {
    return std::unexpected(ChipSignatureError{ChipSignatureFailure::BadKey, "chip signing key is invalid: " + key_text.error()});
  }
  auto key = parse_minisign_key(*key_text);
  if (!key) {
    return std::unexpected(ChipSignatureError{ChipSignatureFailure::BadKey, "chip signing key is invalid: " + key.error()});
  }
  auto sig_text = plugins::decode_base64_text(signature_base64);
  if (!sig_text) {
    return std::unexpected(
        ChipSignatureError{ChipSignatureFailure::BadSignature, "chip signature is unreadable: " + sig_text.error()});
  }
  auto sig = parse_minisign_signature(*sig_text);
  if (!sig) {
    return std::unexpected(
        ChipSignatureError{ChipSignatureFailure::BadSignature, "chip signature is unreadable: " + sig.error()});
  }
  if (!minisign_verify(*key, *sig, package)) {
    return std::unexpected(
        ChipSignatureError{ChipSignatureFailure::Mismatch, "chip signature does not match \xE2\x80\x94 refusing to install"});
  }
  return {};
}

}  // namespace tovel::chips
