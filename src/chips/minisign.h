#pragma once
// minisign signatures of cloud chips, checked with libsodium. Only the
// pre-hashed form ("ED": Ed25519 over the BLAKE2b-512 digest of the bytes) is
// accepted; the legacy form that signs the bytes themselves is refused.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tovel::chips {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public key file: an untrusted comment line, then the Base64
// key line.
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view file_text);
// The text of a ".minisig" file: untrusted comment, signature line, trusted
// comment, global signature.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text);

// True when the signature was made by the key over `data` in the pre-hashed
// form and its trusted comment carries the key's global signature.
bool minisign_verify(const MinisignKey& key, const MinisignSignature& sig, std::string_view data);

enum class ChipSignatureFailure { BadKey, BadSignature, Mismatch };
struct ChipSignatureError {
  ChipSignatureFailure failure;
  std::string text;  // the message the install ends with
};

// Both texts are Base64 of the minisign files, as the configuration and the
// catalogue carry them.
std::expected<void, ChipSignatureError> verify_chip_signature(std::string_view pubkey_base64,
                                                              std::string_view signature_base64,
                                                              std::string_view package);

}  // namespace tovel::chips
