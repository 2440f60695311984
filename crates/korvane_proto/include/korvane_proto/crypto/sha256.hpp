// SPDX-License-Identifier: Apache-2.0
// SHA-256 (FIPS 180-4) on the platform's implementation (OpenSSL EVP on POSIX,
// CNG on Windows). Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include <korvane_proto/error.hpp>

namespace korvane_proto::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// One digest computed piece by piece, for bytes hashed as they arrive (while
// they are still in cache). The platform hash provider failing terminates the
// process. Not thread-safe; one computation per object.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given to update(); call once.
  [[nodiscard]] Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest. The platform hash provider failing (not a property of the input)
// terminates the process: there is no sound value to return.
[[nodiscard]] Sha256Digest sha256_bytes(std::span<const std::uint8_t> bytes) noexcept;

// The digest as 64 lower-case hex digits.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The file's digest as 64 lower-case hex digits, read in 64 KiB pieces. An
// open or read failure is ProtoError::Io (not retried).
[[nodiscard]] std::expected<std::string, ProtoError> sha256_file(const std::filesystem::path& path);

}  // namespace korvane_proto::crypto
