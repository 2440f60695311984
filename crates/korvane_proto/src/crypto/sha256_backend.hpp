// SPDX-License-Identifier: Apache-2.0
// The per-platform half of SHA-256 (sha256_posix.cpp: OpenSSL EVP,
// sha256_win.cpp: CNG) under the portable front end in sha256.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>

#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/error.hpp>

// Internal to the library: not exported from a shared build.
#pragma GCC visibility push(hidden)
namespace korvane_proto::crypto::detail {

using Sha256Hasher = crypto::Sha256Hasher;

// Hands the file's content to `piece` in order, at most 64 KiB at a time. An
// open or read failure is ProtoError::Io (not retried).
[[nodiscard]] std::expected<void, ProtoError> read_file_pieces(
    const std::filesystem::path& path, const std::function<void(std::span<const std::uint8_t>)>& piece);

}  // namespace korvane_proto::crypto::detail
#pragma GCC visibility pop
