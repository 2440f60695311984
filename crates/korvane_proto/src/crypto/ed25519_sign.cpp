// SPDX-License-Identifier: Apache-2.0
// The signing half of Ed25519, in an object of its own so that programs that
// only verify (the installer) never link it.
#include <korvane_proto/crypto/ed25519.hpp>

#include <korvane_proto/crypto/keys.hpp>
#include <korvane_proto/result.hpp>

#include <sodium.h>

#include "crypto/sodium_init.hpp"

namespace korvane_proto::crypto {

Ed25519SigningKey signing_key_from_bytes(std::span<const std::uint8_t, kEd25519SeedSize> seed) {
  ensure_sodium();
  SecretBytes secret(crypto_sign_ed25519_SECRETKEYBYTES);
  Ed25519PublicKey pk{};
  // Always succeeds; libsodium wipes its SHA-512 of the seed itself.
  (void)crypto_sign_ed25519_seed_keypair(pk.data(), secret.data(), seed.data());
  return Ed25519SigningKey(std::move(secret), pk);
}

std::expected<Ed25519SigningKey, ProtoError> Ed25519SigningKey::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kEd25519SeedSize)
    return std::unexpected(ProtoError::Crypto{"ed25519 seed must be 32 bytes, got " + std::to_string(seed.size())});
  return signing_key_from_bytes(seed.first<kEd25519SeedSize>());
}

std::expected<Ed25519SigningKey, ProtoError> Ed25519SigningKey::from_seed_text(std::string_view text) {
  KV_TRY(const SecretBytes seed, decode_secret_key_32(text));
  return from_seed(seed.span());
}

Ed25519Signature Ed25519SigningKey::sign(std::span<const std::uint8_t> message) const noexcept {
  Ed25519Signature sig{};
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

std::expected<Ed25519PublicKey, ProtoError> ed25519_public_key_from_seed(std::span<const std::uint8_t> seed) {
  KV_TRY(Ed25519SigningKey key, Ed25519SigningKey::from_seed(seed));
  return key.public_key();
}

}  // namespace korvane_proto::crypto
