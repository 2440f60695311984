#include "download.hpp"

#include <sodium.h>

namespace korvane::installer {

std::string sha256_hex(std::span<const std::uint8_t> data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, data.data(), data.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> download_root_launcher() {
  return std::unexpected(std::string("Network install is not available in this build; use --payload-dir"));
}

std::expected<VerifiedPayload, std::string> download_verified_payload(std::optional<std::uint64_t>) {
  return std::unexpected(std::string("Network install is not available in this build; use --payload-dir"));
}

}  // namespace korvane::installer
