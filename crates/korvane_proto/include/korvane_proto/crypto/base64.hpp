// SPDX-License-Identifier: Apache-2.0
// The library's Base64 form: RFC 4648 base64url alphabet (A-Z a-z 0-9 - _),
// no padding. Used by envelopes, tickets, device-request signatures and tokens.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/error.hpp>

namespace korvane_proto::crypto {

// Never writes padding.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

// Fails with ProtoError::Base64 and one of:
//   "Invalid symbol {byte}, offset {index}."       a byte outside the alphabet ("+", "/", whitespace, ...)
//   "Invalid input length: {n}"                    a length no Base64 text can have
//   "Invalid last symbol {byte}, offset {index}."  unused low bits of the last symbol not zero
//   "Invalid padding"                              "=" padding
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ProtoError> base64_decode(std::string_view text);
// The same for secret text (seeds): decoded straight into wiping containers;
// no unwiped copy of any decoded byte is left behind, on failure either.
[[nodiscard]] std::expected<SecretBytes, ProtoError> base64_decode_secret(std::string_view text);

}  // namespace korvane_proto::crypto
