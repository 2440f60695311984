// SPDX-License-Identifier: Apache-2.0
// Device key material and random texts. Key derivation is RFC 8032 (SHA-512
// of the seed, clamped scalar); randomness comes from fill_random (the OS
// source). Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>

#include <korvane_proto/crypto/ed25519.hpp>
#include <korvane_proto/error.hpp>

namespace korvane_proto::crypto {

// A 32-byte Ed25519 seed (the RFC 8032 private key). Its bytes are wiped when
// it is released and when it is moved from; its text form is "[REDACTED]".
// Move-only; one owner at a time.
class Ed25519Seed {
 public:
  Ed25519Seed() noexcept = default;  // all zeros
  // A copy of `bytes`; the caller still wipes its own copy.
  [[nodiscard]] static Ed25519Seed copy_of(std::span<const std::uint8_t, kEd25519SeedSize> bytes) noexcept;

  Ed25519Seed(Ed25519Seed&& other) noexcept;
  Ed25519Seed& operator=(Ed25519Seed&& other) noexcept;
  Ed25519Seed(const Ed25519Seed&) = delete;
  Ed25519Seed& operator=(const Ed25519Seed&) = delete;
  ~Ed25519Seed();

  [[nodiscard]] std::span<const std::uint8_t, kEd25519SeedSize> bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::span<std::uint8_t, kEd25519SeedSize> bytes() noexcept { return bytes_; }

  [[nodiscard]] std::string debug_string() const { return "[REDACTED]"; }
  friend std::ostream& operator<<(std::ostream& os, const Ed25519Seed&) { return os << "[REDACTED]"; }

 private:
  std::array<std::uint8_t, kEd25519SeedSize> bytes_{};
};

struct Ed25519Keypair {
  Ed25519Seed seed;
  Ed25519PublicKey public_key{};
};

// A fresh device key pair: 32 bytes from the OS random source, the public
// key derived from them. Failure: ProtoError::Crypto "csprng failed: {source's text}".
[[nodiscard]] std::expected<Ed25519Keypair, ProtoError> generate_ed25519_keypair();

// signing_key_from_bytes (ed25519.hpp): the signing key of any 32-byte seed.
// Only the public key of `seed`; the expanded secret is wiped before returning.
[[nodiscard]] Ed25519PublicKey verifying_key_bytes_from_seed(std::span<const std::uint8_t, kEd25519SeedSize> seed);

// 16 random bytes as 32 lower-case hex digits.
[[nodiscard]] std::expected<std::string, ProtoError> random_hex_16();
// 32 random bytes in the library's Base64 form (43 characters).
[[nodiscard]] std::expected<std::string, ProtoError> random_b64url_32();
// A version 4 UUID (RFC 4122 variant), lower-case 8-4-4-4-12 text.
[[nodiscard]] std::expected<std::string, ProtoError> random_uuid_v4_string();
// Each fails only as the random source does: ProtoError::Crypto "csprng failed: ...".

}  // namespace korvane_proto::crypto
