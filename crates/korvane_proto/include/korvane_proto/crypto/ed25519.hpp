// SPDX-License-Identifier: Apache-2.0
// Ed25519 (RFC 8032, pure, no context) on libsodium. Every signature check of
// the library goes through ed25519_verify_strict. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string_view>

#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/error.hpp>

namespace korvane_proto::crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

// True if the 32 bytes decode to a point of the curve (compressed Edwards
// form; the point may still be of small order or carry a torsion part).
[[nodiscard]] bool ed25519_point_decodes(std::span<const std::uint8_t> encoded) noexcept;

// Strict verification: a 32-byte key and a 64-byte signature, S below the group
// order, neither the key nor R of small order (key encoding canonical), and
// [S]B = R + [k]A compared on the encoding of R. Any failure, including a wrong
// length, is ProtoError::InvalidSignature.
[[nodiscard]] std::expected<void, ProtoError> ed25519_verify_strict(std::span<const std::uint8_t> public_key,
                                                                   std::span<const std::uint8_t> message,
                                                                   std::span<const std::uint8_t> signature) noexcept;

class Ed25519SigningKey;

// The signing key of any 32-byte seed; cannot fail.
[[nodiscard]] Ed25519SigningKey signing_key_from_bytes(std::span<const std::uint8_t, kEd25519SeedSize> seed);

// A signing key derived from a 32-byte seed (the RFC 8032 secret key). Its
// secret half lives in a SecretBytes; its text form is "[REDACTED]". Move-only.
class Ed25519SigningKey {
 public:
  // A seed other than 32 bytes is ProtoError::Crypto "ed25519 seed must be 32 bytes, got {n}".
  [[nodiscard]] static std::expected<Ed25519SigningKey, ProtoError> from_seed(std::span<const std::uint8_t> seed);
  // Seed text as 64 hex digits or Base64 (decode_key_32 rules), decoded
  // straight into a wiping container; no unwiped copy is left behind.
  [[nodiscard]] static std::expected<Ed25519SigningKey, ProtoError> from_seed_text(std::string_view text);

  [[nodiscard]] const Ed25519PublicKey& public_key() const noexcept { return public_key_; }
  // Deterministic RFC 8032 signature of `message`.
  [[nodiscard]] Ed25519Signature sign(std::span<const std::uint8_t> message) const noexcept;

  friend std::ostream& operator<<(std::ostream& os, const Ed25519SigningKey&) { return os << "[REDACTED]"; }

 private:
  friend Ed25519SigningKey signing_key_from_bytes(std::span<const std::uint8_t, kEd25519SeedSize> seed);

  Ed25519SigningKey(SecretBytes secret, const Ed25519PublicKey& pk) : secret_(std::move(secret)), public_key_(pk) {}
  SecretBytes secret_;  // libsodium's 64-byte form: seed || public key
  Ed25519PublicKey public_key_{};
};

// Convenience for a one-off: the public key of `seed` (32 bytes).
[[nodiscard]] std::expected<Ed25519PublicKey, ProtoError> ed25519_public_key_from_seed(std::span<const std::uint8_t> seed);

}  // namespace korvane_proto::crypto
