// SPDX-License-Identifier: Apache-2.0
// The backends of dpapi_protect / dpapi_unprotect, called after the portable
// size checks of dpapi.cpp (every length fits in 32 bits, the ciphertext is
// not empty).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/error.hpp>

// Internal to the library: not exported from a shared build.
#pragma GCC visibility push(hidden)
namespace korvane_proto::win_sec::detail {

[[nodiscard]] std::expected<std::vector<std::uint8_t>, ProtoError> protect_data(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> entropy);
[[nodiscard]] std::expected<crypto::SecretBytes, ProtoError> unprotect_data(std::span<const std::uint8_t> ciphertext,
                                                                            std::span<const std::uint8_t> entropy);

// "CryptProtectData failed with Win32 error {code}" and its unprotect twin.
[[nodiscard]] ProtoError protect_failed(std::uint32_t code);
[[nodiscard]] ProtoError unprotect_failed(std::uint32_t code);

// POSIX: where the protection key lives (see dpapi.hpp); nothing when no
// home folder can be found.
[[nodiscard]] std::optional<std::filesystem::path> protect_key_path();

}  // namespace korvane_proto::win_sec::detail
#pragma GCC visibility pop
