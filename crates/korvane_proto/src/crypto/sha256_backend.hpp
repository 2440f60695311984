// The per-platform half of SHA-256 (sha256_posix.cpp: OpenSSL EVP,
// sha256_win.cpp: CNG) under the portable front end in sha256.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/error.hpp>

// Internal to the library: not exported from a shared build.
#pragma GCC visibility push(hidden)
namespace korvane_proto::crypto::detail {

// One digest computation. The platform's hash provider failing (not a
// property of the input) terminates the process. Not thread-safe; one
// computation per object.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Hands the file's content to `piece` in order, at most 64 KiB at a time. An
// open or read failure is ProtoError::Io (not retried).
[[nodiscard]] std::expected<void, ProtoError> read_file_pieces(
    const std::filesystem::path& path, const std::function<void(std::span<const std::uint8_t>)>& piece);

}  // namespace korvane_proto::crypto::detail
#pragma GCC visibility pop
