#include <korvane_proto/crypto/ed25519.hpp>

#include <korvane_proto/crypto/keys.hpp>
#include <korvane_proto/result.hpp>

#include <sodium.h>

namespace korvane_proto::crypto {
namespace {

void ensure_sodium() noexcept {
  // Safe to call repeatedly and from several threads; failure only disables
  // CPU-specific code paths, none of which these functions need.
  static const int init = sodium_init();
  (void)init;
}

constexpr std::uint8_t kIdentity[32] = {1};

}  // namespace

// libsodium has no bare decompress; point addition decodes both operands
// (accepting any y that yields a curve point, small order and torsion
// included) and fails only when one is not a point.
bool ed25519_point_decodes(std::span<const std::uint8_t> encoded) noexcept {
  if (encoded.size() != kEd25519PublicKeySize) return false;
  ensure_sodium();
  std::uint8_t sum[32];
  return crypto_core_ed25519_add(sum, encoded.data(), kIdentity) == 0;
}

// crypto_sign_verify_detached (libsodium >= 1.0.16, built without
// ED25519_COMPAT) rejects S >= L, a small-order R or key, a non-canonical key
// encoding, and compares the recomputed R byte for byte.
std::expected<void, ProtoError> ed25519_verify_strict(std::span<const std::uint8_t> public_key,
                                                      std::span<const std::uint8_t> message,
                                                      std::span<const std::uint8_t> signature) noexcept {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize)
    return std::unexpected(ProtoError::InvalidSignature{});
  ensure_sodium();
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) != 0)
    return std::unexpected(ProtoError::InvalidSignature{});
  return {};
}

Ed25519SigningKey signing_key_from_bytes(std::span<const std::uint8_t, kEd25519SeedSize> seed) {
  ensure_sodium();
  SecretBytes secret(crypto_sign_SECRETKEYBYTES);
  Ed25519PublicKey pk{};
  // Always succeeds; libsodium wipes its SHA-512 of the seed itself.
  (void)crypto_sign_seed_keypair(pk.data(), secret.data(), seed.data());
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
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

std::expected<Ed25519PublicKey, ProtoError> ed25519_public_key_from_seed(std::span<const std::uint8_t> seed) {
  KV_TRY(Ed25519SigningKey key, Ed25519SigningKey::from_seed(seed));
  return key.public_key();
}

}  // namespace korvane_proto::crypto
