// SPDX-License-Identifier: Apache-2.0
// Accepted public keys, the pinned release-channel key list, and revocation.
// Pure functions (the pinned list is rebuilt on each call); thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/error.hpp>

namespace korvane_proto::crypto {

// One accepted Ed25519 public key. Only from_hex makes one, so `pubkey()`
// always decodes to a curve point.
class RuntimePubKey {
 public:
  // key_text: decode_key_32 rules (64 hex digits or Base64). Errors of
  // decode_key_32 unchanged; bytes that are no curve point are ProtoError::Crypto
  // "invalid ed25519 pubkey: signature error: Cannot decompress Edwards point".
  [[nodiscard]] static std::expected<RuntimePubKey, ProtoError> from_hex(std::string_view kid, bool may_revoke,
                                                                         std::string_view key_text);

  [[nodiscard]] const std::string& kid() const noexcept { return kid_; }
  [[nodiscard]] const std::array<std::uint8_t, 32>& pubkey() const noexcept { return pubkey_; }
  // A channel head signed by this key may revoke keys.
  [[nodiscard]] bool may_revoke() const noexcept { return may_revoke_; }

  friend bool operator==(const RuntimePubKey&, const RuntimePubKey&) = default;

 private:
  RuntimePubKey(std::string kid, const std::array<std::uint8_t, 32>& pk, bool may_revoke)
      : kid_(std::move(kid)), pubkey_(pk), may_revoke_(may_revoke) {}
  std::string kid_;
  std::array<std::uint8_t, 32> pubkey_{};
  bool may_revoke_ = false;
};

inline constexpr std::string_view kReleaseKid = "rel-202612";
inline constexpr std::string_view kRevocationKid = "rec-2026";

// The build's pinned keys, in order: "rel-202612" (may_revoke false), then
// "rec-2026" (may_revoke true) unless an earlier entry has that kid. An error of
// RuntimePubKey::from_hex is returned unchanged.
[[nodiscard]] std::expected<std::vector<RuntimePubKey>, ProtoError> pinned_manifest_pubkeys();

// A copy of `kids` when the head's signer may revoke, an empty list otherwise.
[[nodiscard]] std::vector<std::string> effective_revoked_kids(bool may_revoke, std::span<const std::string> kids);

// Strips white space; a 64-byte text that is valid hex is taken as hex,
// anything else as Base64 (ProtoError::Base64 on failure). A result other than
// 32 bytes is ProtoError::InvalidFormat "expected 32 key bytes, got {n}".
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, ProtoError> decode_key_32(std::string_view text);
// decode_key_32 for secret key material (seeds): the same rules and errors,
// the 32 bytes in a wiping container and no unwiped copy left anywhere else.
[[nodiscard]] std::expected<SecretBytes, ProtoError> decode_secret_key_32(std::string_view text);

}  // namespace korvane_proto::crypto
