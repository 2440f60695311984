// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/crypto/keygen.hpp>

#include <algorithm>

#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/random.hpp>
#include <korvane_proto/result.hpp>

namespace korvane_proto::crypto {

// Produces Ed25519 seeds, keypairs and random text tokens, all drawn from fill_random. Each seed
// object wipes its bytes when it is destroyed or moved from, so a move leaves one live copy. Key
// generation fills the seed first and derives the public key from it. The text functions draw into
// a self-wiping buffer and then encode it, and a failed draw returns its error before anything is
// encoded.
Ed25519Seed Ed25519Seed::copy_of(std::span<const std::uint8_t, kEd25519SeedSize> bytes) noexcept {
  Ed25519Seed s;
  std::copy(bytes.begin(), bytes.end(), s.bytes_.begin());
  return s;
}

Ed25519Seed::Ed25519Seed(Ed25519Seed&& other) noexcept : bytes_(other.bytes_) { secure_wipe(other.bytes_); }

Ed25519Seed& Ed25519Seed::operator=(Ed25519Seed&& other) noexcept {
  // Without this check a self-move would wipe the seed it is meant to keep.
  if (this != &other) {
    bytes_ = other.bytes_;
    secure_wipe(other.bytes_);
  }
  return *this;
}

Ed25519Seed::~Ed25519Seed() { secure_wipe(bytes_); }

std::expected<Ed25519Keypair, ProtoError> generate_ed25519_keypair() {
  Ed25519Keypair pair;
  // The seed is filled in place inside the pair, so no second copy needs wiping. On failure the
  // partly built pair is destroyed and its seed wiped.
  KV_TRY_VOID(fill_random(pair.seed.bytes()));
  pair.public_key = verifying_key_bytes_from_seed(pair.seed.bytes());
  return pair;
}

Ed25519PublicKey verifying_key_bytes_from_seed(std::span<const std::uint8_t, kEd25519SeedSize> seed) {
  return signing_key_from_bytes(seed).public_key();
}

namespace {

template <std::size_t N>
struct RandomBytes {
  std::array<std::uint8_t, N> bytes{};
  // Runs on the early error return of KV_TRY_VOID as well as after encoding.
  ~RandomBytes() { secure_wipe(bytes); }
};

}  // namespace

std::expected<std::string, ProtoError> random_hex_16() {
  RandomBytes<16> r;
  KV_TRY_VOID(fill_random(r.bytes));
  return hex_encode(r.bytes);
}

std::expected<std::string, ProtoError> random_b64url_32() {
  RandomBytes<32> r;
  KV_TRY_VOID(fill_random(r.bytes));
  return base64_encode(r.bytes);
}

std::expected<std::string, ProtoError> random_uuid_v4_string() {
  RandomBytes<16> r;
  KV_TRY_VOID(fill_random(r.bytes));
  // Keeps the low four bits and forces the high digit: 0xAB becomes 0x4B. In byte 8 below two bits
  // are forced, so 0xFF becomes 0xBF and the first digit is 8, 9, a or b.
  r.bytes[6] = static_cast<std::uint8_t>((r.bytes[6] & 0x0F) | 0x40);  // version 4
  r.bytes[8] = static_cast<std::uint8_t>((r.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string h = hex_encode(r.bytes);
  std::string out;
  out.reserve(36);
  // Cuts the 32 hex digits into 8-4-4-4-12, which with four dashes makes 36 characters.
  out.append(h, 0, 8).append(1, '-').append(h, 8, 4).append(1, '-').append(h, 12, 4).append(1, '-');
  out.append(h, 16, 4).append(1, '-').append(h, 20, 12);
  return out;
}

}  // namespace korvane_proto::crypto
