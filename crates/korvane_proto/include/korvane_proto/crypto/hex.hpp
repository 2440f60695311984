// SPDX-License-Identifier: Apache-2.0
// Hexadecimal text. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/error.hpp>

namespace korvane_proto::crypto {

// Lower-case digits, two per byte.
[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes);
// The same text for secret bytes (seeds, private keys), in a wiping buffer.
[[nodiscard]] SecretString hex_encode_secret(std::span<const std::uint8_t> bytes);

// Upper and lower case accepted, nothing trimmed. Fails with ProtoError::Hex:
//   "Odd number of digits"
//   "Invalid character {c} at position {i}"  (c quoted, e.g. 'z'; i the byte index)
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ProtoError> hex_decode(std::string_view text);
// The same for secret text (seeds): the bytes are decoded straight into a
// wiping container, which a failure wipes with whatever was decoded so far.
[[nodiscard]] std::expected<SecretBytes, ProtoError> hex_decode_secret(std::string_view text);

// Strips surrounding (Unicode) white space, then hex_decode; a result other
// than 32 bytes is ProtoError::InvalidFormat "expected 32 hex bytes, got {n}".
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, ProtoError> decode_hex_32(std::string_view text);

// The one 32-byte size rule of the key texts: a size other than 32 is
// ProtoError::InvalidFormat "expected 32 {what} bytes, got {n}" ("hex", "key").
[[nodiscard]] std::expected<void, ProtoError> require_32_bytes(std::size_t n, std::string_view what);
// `bytes` as a 32-byte array, under require_32_bytes.
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, ProtoError> to_array_32(std::span<const std::uint8_t> bytes,
                                                                                 std::string_view what);

// `text` without leading and trailing Unicode white space (as UTF-8).
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

}  // namespace korvane_proto::crypto
