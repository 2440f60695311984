// SPDX-License-Identifier: Apache-2.0
// The SHA-256 front end, over the platform's hasher (sha256_backend.hpp).
#include <korvane_proto/crypto/sha256.hpp>

#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/result.hpp>

#include "crypto/sha256_backend.hpp"

namespace korvane_proto::crypto {

// Hashes a buffer or a whole file with the same hasher: construct, update any number of times,
// finish once. The file version feeds pieces in as they are read, so memory use doesn't grow with
// the file.
Sha256Digest sha256_bytes(std::span<const std::uint8_t> bytes) noexcept {
  detail::Sha256Hasher h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_encode(sha256_bytes(bytes)); }

std::expected<std::string, ProtoError> sha256_file(const std::filesystem::path& path) {
  detail::Sha256Hasher h;
  // A read error returns here, so no digest is given for a partly read file.
  KV_TRY_VOID(detail::read_file_pieces(path, [&](std::span<const std::uint8_t> piece) { h.update(piece); }));
  return hex_encode(h.finish());
}

}  // namespace korvane_proto::crypto
