// SPDX-License-Identifier: Apache-2.0
// Device-request signatures: Ed25519 over the build's 15-byte device-request
// context string followed by
//   part_a LF part_b LF timestamp LF part_c LF body_sha256_hex
// (timestamp in plain decimal, "-" when negative; no trailing line feed; the
// texts copied byte for byte, nothing trimmed, escaped or checked). The
// signature text is the 64-byte signature in the library's Base64 form.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <korvane_proto/crypto/ed25519.hpp>
#include <korvane_proto/error.hpp>

namespace korvane_proto::crypto {

// The values a request is described by, named so that they cannot be
// swapped unnoticed: build one with designated initializers,
//   sign_device_request(key, {.part_a = "POST", .part_b = path, .timestamp = now, .part_c = device}, body)
// The views must outlive the call.
struct DeviceRequestParts {
  std::string_view part_a;
  std::string_view part_b;
  std::int64_t timestamp = 0;
  std::string_view part_c;
};

// The signed bytes, allocated once at their total length (the five value
// lengths plus 19).
[[nodiscard]] std::vector<std::uint8_t> build_device_req_signing_bytes(const DeviceRequestParts& request,
                                                                       std::string_view body_sha256_hex);

// Deterministic: the same key and values give the same text. Never fails.
[[nodiscard]] std::string sign_device_request_with_hash(const Ed25519SigningKey& key,
                                                        const DeviceRequestParts& request,
                                                        std::string_view body_sha256_hex);
// The same with the body's SHA-256 as 64 lower-case hex digits.
[[nodiscard]] std::string sign_device_request(const Ed25519SigningKey& key, const DeviceRequestParts& request,
                                              std::span<const std::uint8_t> body);

// The signature text is stripped of surrounding (Unicode) white space, then
// must be the Base64 form of 64 bytes that strictly verify under `public_key`.
// Every failure, a malformed text or a key that is no curve point included,
// is ProtoError::InvalidSignature.
[[nodiscard]] std::expected<void, ProtoError> verify_device_request_with_hash(const Ed25519PublicKey& public_key,
                                                                              const DeviceRequestParts& request,
                                                                              std::string_view body_sha256_hex,
                                                                              std::string_view signature);
[[nodiscard]] std::expected<void, ProtoError> verify_device_request(const Ed25519PublicKey& public_key,
                                                                    const DeviceRequestParts& request,
                                                                    std::span<const std::uint8_t> body,
                                                                    std::string_view signature);

}  // namespace korvane_proto::crypto
