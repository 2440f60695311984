// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/crypto/ed25519.hpp>

#include "crypto/sodium_init.hpp"

#include <sodium.h>

namespace korvane_proto::crypto {
namespace {

constexpr std::uint8_t kIdentity[32] = {1};

}  // namespace

void ensure_sodium() noexcept {
  // Safe to call repeatedly and from several threads; failure only disables
  // CPU-specific code paths, none of which these functions need.
  static const int init = sodium_init();
  (void)init;
}

// libsodium has no bare decompress; point addition decodes both operands
// (accepting any y that yields a curve point, small order and torsion
// included) and fails only when one is not a point.
bool ed25519_point_decodes(std::span<const std::uint8_t> encoded) noexcept {
  if (encoded.size() != kEd25519PublicKeySize) return false;
  ensure_sodium();
  std::uint8_t sum[32];
  return crypto_core_ed25519_add(sum, encoded.data(), kIdentity) == 0;
}

// crypto_sign_ed25519_verify_detached, which crypto_sign_verify_detached
// forwards to, called directly: crypto_sign_verify_detached's object also
// holds the signer, and the installer, which only verifies, should not link
// it. (libsodium >= 1.0.16, built without ED25519_COMPAT) rejects S >= L, a small-order R or key, a non-canonical key
// encoding, and compares the recomputed R byte for byte.
std::expected<void, ProtoError> ed25519_verify_strict(std::span<const std::uint8_t> public_key,
                                                      std::span<const std::uint8_t> message,
                                                      std::span<const std::uint8_t> signature) noexcept {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize)
    return std::unexpected(ProtoError::InvalidSignature{});
  ensure_sodium();
  if (crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) != 0)
    return std::unexpected(ProtoError::InvalidSignature{});
  return {};
}

}  // namespace korvane_proto::crypto
